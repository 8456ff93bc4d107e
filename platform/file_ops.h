// The table of file operations behind the disk-file stream.
//
// Everything the disk stream does to the file system goes through one
// table, so that a test can put a wrapper in front of the real one and make
// any call fail the way a full disk or a failing device would. Every table
// implements every operation; each operation takes the table itself first,
// so a wrapper can reach its own state and the table it wraps.
//
// Paths are the library's ('\' or '/' separated). Failing operations leave
// the cause as the platform's last error (LastError(), LastErrorText()).
#ifndef NORDAIO_PLATFORM_FILE_OPS_H
#define NORDAIO_PLATFORM_FILE_OPS_H

#include <stddef.h>
#include <stdio.h>

#include "platform/platform.h"

namespace nordaio {
namespace platform {

// Room for any path the operations hand back (resolved names, temporary
// names), terminator included.
constexpr size_t kFilePathCap = 4096;

struct FileOps {
  // fopen: the modes that work on the file in place (read, update, append;
  // and writing over something that is not a regular file).
  FILE *(*open)(const FileOps *self, const char *path, const char *mode);
  // The name under which new content for `path` must be stored: `path`
  // itself, or where it leads when it is a symbolic link (POSIX); the full
  // name as the system completes it (Windows). Fails for a name the system
  // would not open for writing (wildcards on Windows). 0 on success.
  int (*resolve)(const FileOps *self, const char *path, char *out, size_t cap);
  // Creates a new, empty file for the next content of `target`, in the
  // same directory, under a name nobody can guess, never over an existing
  // name, readable and writable by the owner only; opened for binary
  // writing. With `old` (the target exists) the target must be writable as
  // opening it for writing requires, and the new file gets the target's
  // permission bits. The new file's name goes to `temp` (cap bytes).
  // NULL on failure, and then no file was left behind.
  FILE *(*create_temp)(const FileOps *self, const char *target, const FileStatus *old,
                       char *temp, size_t cap);
  // fwrite of all n bytes; 0 on success, -1 when not all reached the file.
  int (*write)(const FileOps *self, FILE *f, const void *data, size_t n);
  // fread; the count read (short at the end of the file or on an error).
  size_t (*read)(const FileOps *self, FILE *f, void *buf, size_t n);
  // Pushes the stream's buffered bytes and the file's data to the medium
  // (fflush, then fsync / FlushFileBuffers). 0 on success.
  int (*sync)(const FileOps *self, FILE *f);
  // fclose; 0 on success. The stream is gone either way.
  int (*close)(const FileOps *self, FILE *f);
  // stat; 0 on success.
  int (*stat)(const FileOps *self, const char *path, FileStatus *st);
  // Puts the file `from` in place of `to` in one step: readers see the old
  // file or the new one, never a mixture. An existing `to` keeps its
  // security settings and attributes where the system has such (Windows
  // ReplaceFile; a new name: MoveFileEx with write-through; POSIX rename).
  // 0 on success; on failure `to` is as it was.
  int (*replace)(const FileOps *self, const char *from, const char *to);
  // Removes a file (never a directory); 0 on success.
  int (*remove)(const FileOps *self, const char *path);
  // Makes the directory entry of `path` durable (POSIX: fsync of the
  // directory holding it; Windows: the replace already wrote through).
  // 0 on success.
  int (*sync_dir)(const FileOps *self, const char *path);
  // For wrappers: whatever they need (the table they wrap, counters).
  void *state;
};

// The system's own table.
const FileOps *SystemFileOps();
// The table in force (the system's unless a test installed another).
const FileOps *CurrentFileOps();
// Installs a table (NULL: the system's again); returns the one it
// replaces. For tests: the caller keeps the table alive while installed.
const FileOps *InstallFileOps(const FileOps *ops);

// The text of the system's last error ("No space left on device"), into
// buf (size bytes, always terminated). Read it before anything else can
// change the last error.
void LastErrorText(char *buf, size_t size);

}  // namespace platform
}  // namespace nordaio

#endif  // NORDAIO_PLATFORM_FILE_OPS_H
