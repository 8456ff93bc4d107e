// Paths of the Linux layer, shared by its files.
#ifndef NORDAIO_PLATFORM_POSIX_PATH_H
#define NORDAIO_PLATFORM_POSIX_PATH_H

#include <limits.h>
#include <stddef.h>

namespace nordaio {
namespace platform {

// Longest path handed to the file system, terminator included.
constexpr size_t kPathCap = PATH_MAX;

// Copies `path` into `out` (kPathCap bytes) with every '\' turned into '/'.
// False, with errno set, for NULL (EINVAL) or a path that does not fit
// (ENAMETOOLONG).
bool NativePath(const char *path, char *out);

}  // namespace platform
}  // namespace nordaio

#endif  // NORDAIO_PLATFORM_POSIX_PATH_H
