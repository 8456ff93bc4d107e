// The name matcher of the disk file search on POSIX (platform/posix.cc),
// open to the tests: Windows wildcard rules, as FindFirst describes them.
#ifndef NORDAIO_PLATFORM_WILDCARD_H
#define NORDAIO_PLATFORM_WILDCARD_H

namespace nordaio {
namespace platform {

// '*' any run (also empty), '?' exactly one character, other characters
// compared without regard to ASCII letter case; a run of '.' and '*' left
// over at the end of the pattern matches the end of the name ("*.*" matches
// every name, "abc.*" matches "abc").
bool WildcardMatch(const char *pattern, const char *name);

}  // namespace platform
}  // namespace nordaio

#endif  // NORDAIO_PLATFORM_WILDCARD_H
