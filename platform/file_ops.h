// The table of file operations behind every disk call of the library.
//
// Everything the disk back-end and the disk-file stream do to the file
// system goes through one table, so that a test can put a wrapper in front
// of the real one and make any call fail (or end the process) the way a
// full disk, a failing device or a power cut would. Every table implements
// every operation; each operation takes the table itself first, so a
// wrapper can reach its own state and the table it wraps.
//
// The table works on directory handles and names relative to them: a path
// is resolved once, when its directory is opened (OpenParent), and every
// later step of an operation names its file relative to that directory, so
// no step can land in another directory than the first one did, whatever is
// renamed or swapped for a link in between. POSIX: descriptors and the *at
// calls. Windows: an open directory handle that nobody may rename or delete
// while it is held (no delete sharing), with the names below it opened as
// themselves (FILE_FLAG_OPEN_REPARSE_POINT) wherever a link must not be
// followed.
//
// Failing operations return -1 and leave the cause as the platform's last
// error (LastError(), LastErrorText()).
#ifndef NORDAIO_PLATFORM_FILE_OPS_H
#define NORDAIO_PLATFORM_FILE_OPS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "platform/platform.h"

namespace nordaio {
namespace platform {

// Room for any path the operations hand back, terminator included.
constexpr size_t kFilePathCap = 4096;
// Room for one name inside a directory, terminator included.
constexpr size_t kFileNameCap = 256;

// An open file or directory: a descriptor (POSIX), a HANDLE or the
// platform's directory record (Windows). kNoHandle: none.
typedef intptr_t Handle;
constexpr Handle kNoHandle = -1;

// open_at flags.
enum : unsigned {
  kOpenRead = 1,
  kOpenWrite = 2,
  kOpenCreate = 4,      // create; with kOpenExclusive only a new name
  kOpenExclusive = 8,   // fail when the name exists
  kOpenTruncate = 16,
  kOpenAppend = 32,
  kOpenNoFollow = 64,   // a link at the name is not followed: the open fails
  kOpenDirectory = 128, // only a directory opens
  kOpenPrivate = 256,   // nobody else may open the file while it is open
                        // (Windows share mode none; POSIX: nothing, use lock)
};

// lock modes.
enum : int {
  kLockShared = 1,
  kLockExclusive = 2,
  kLockTry = 4,  // with one of the above: fail at once when another holds it
  kLockRelease = 8,
};

// A directory entry as a listing sees it.
struct DirEntry {
  char name[kFileNameCap];
  bool is_dir;   // a directory (a link to one counts only with follow)
  bool is_link;  // a symbolic link or junction
};

struct FileOps {
  // Opens a directory by path (the only step that resolves a path by
  // name; links on the way are followed as the system follows them). An
  // empty path is the current directory.
  int (*open_dir)(const FileOps *self, const char *path, Handle *dir);
  // Opens `name` in `dir` (kOpen* flags); a new file gets `perm`
  // (POSIX permission bits; Windows: the directory's rules).
  int (*open_at)(const FileOps *self, Handle dir, const char *name, unsigned flags, unsigned perm, Handle *out);
  // Status of `name` in `dir`, a link not followed (is_link tells).
  int (*stat_at)(const FileOps *self, Handle dir, const char *name, FileStatus *st);
  // Status of an open file or directory.
  int (*stat_handle)(const FileOps *self, Handle h, FileStatus *st);
  // Reads at most n bytes at the current position: the count in *got
  // (0 at the end). 0 on success.
  int (*read)(const FileOps *self, Handle h, void *buf, size_t n, size_t *got);
  // Writes all n bytes; 0 on success, -1 when not all reached the file.
  int (*write)(const FileOps *self, Handle h, const void *data, size_t n);
  // Pushes the file's data to the medium (fsync / FlushFileBuffers).
  int (*sync)(const FileOps *self, Handle h);
  // Closes a file opened by open_at; 0 on success (the handle is gone
  // either way).
  int (*close)(const FileOps *self, Handle h);
  // Advisory lock of an open file or directory (kLock*): POSIX flock,
  // which holds between the threads of one process too; Windows: a
  // byte-range lock over the whole file (a directory: nothing, 0).
  int (*lock)(const FileOps *self, Handle h, int how);
  // Permission bits of an open file (fchmod; Windows: the read-only
  // attribute from the owner's write bit). With `owner` (a status record)
  // the file also gets that owner and group first (fchown; Windows:
  // nothing).
  int (*set_mode)(const FileOps *self, Handle h, unsigned perm, const FileStatus *owner);
  // Where the link `name` in `dir` leads (readlinkat): the text into out.
  int (*read_link_at)(const FileOps *self, Handle dir, const char *name, char *out, size_t cap);
  // Renames within the file system (renameat; with no_replace, never over
  // an existing name). An existing `to` is replaced in one step: readers
  // see the old file or the new one. Windows: both handles must be the
  // same directory.
  int (*rename_at)(const FileOps *self, Handle from_dir, const char *from, Handle to_dir, const char *to,
                   bool no_replace);
  // Removes the name (a file or a link; with directory, an empty
  // directory). Never follows a link.
  int (*unlink_at)(const FileOps *self, Handle dir, const char *name, bool directory);
  // Creates a directory (POSIX 0700).
  int (*mkdir_at)(const FileOps *self, Handle dir, const char *name);
  // access() of `name` in `dir` (mode 0 exists, 2 write, 4 read), links
  // followed as access() follows them.
  int (*access_at)(const FileOps *self, Handle dir, const char *name, int mode);
  // Calls `each` for every entry of the directory ("." and ".." left out)
  // in the directory's order; a result of 0 from `each` stops the listing.
  // 0 when the listing ran to its end or was stopped, -1 when the
  // directory could not be read to its end.
  int (*list)(const FileOps *self, Handle dir, int (*each)(void *ctx, const DirEntry *entry), void *ctx);
  // Makes the directory's entries durable (fsync of the directory;
  // Windows: the renames wrote through).
  int (*sync_dir)(const FileOps *self, Handle dir);
  // Closes a directory opened by open_dir or open_at(kOpenDirectory).
  int (*close_dir)(const FileOps *self, Handle dir);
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

// ---- Built on the table ------------------------------------------------

// Splits `path` (the library's separators) into its directory and its
// last name, opens the directory through `ops` and copies the name into
// `name` (kFileNameCap bytes). A path without a name ("dir\", "\", "C:\")
// has the name "." of the directory itself. 0 on success.
int OpenParent(const FileOps *ops, const char *path, Handle *dir, char *name);

// Closes a directory handle on scope exit.
class DirCloser {
 public:
  DirCloser(const FileOps *ops, Handle h) : ops_(ops), h_(h) {}
  ~DirCloser() {
    if (h_ != kNoHandle) ops_->close_dir(ops_, h_);
  }
  DirCloser(const DirCloser &) = delete;
  DirCloser &operator=(const DirCloser &) = delete;

 private:
  const FileOps *ops_;
  Handle h_;
};

// Follows links from (dir, name) on: while the name is a link, the
// directory and name become where it leads (the old handle closed); the
// status of the last name goes to st. At most 40 links. 0 on success.
int FollowLinks(const FileOps *ops, Handle *dir, char *name, FileStatus *st);

// Steps once through the link `name` in `dir`: the directory and name
// become where it leads (the old handle closed). 0 on success.
int StepThroughLink(const FileOps *ops, Handle *dir, char *name);

// Opens an existing file by path for reading, update or append (kOpen*
// flags; with kOpenCreate a missing file is created 0600), following links
// as a read does. A regular file is held under a shared lock until it is
// closed, and is the file its name still names once the lock is had (an
// erase that took it away meanwhile reads as "no such file"). Its status
// goes to st (may be NULL). 0 on success.
int OpenExisting(const FileOps *ops, const char *path, unsigned flags, Handle *out, FileStatus *st);

// Status of a path through the table: following links (`follow`: the
// status of what a link leads to; a link without target reads as absent)
// or of the name itself. 0 on success.
int StatPath(const FileOps *ops, const char *path, FileStatus *st, bool follow);

// A C stream over a handle from open_at (the handle then belongs to the
// stream); unbuffered, so that the stream and the table's read and write
// agree on the position. NULL on failure (the handle is closed).
FILE *StreamOfHandle(Handle h, const char *mode);
// The handle under a C stream (kNoHandle when it has none).
Handle HandleOfStream(FILE *f);

// The library's temporary names: "~nd" and eight lower-case letters or
// digits. True for such a name.
bool IsLibraryTemporaryName(const char *name);
// A new temporary name nobody can predict (12 bytes with the terminator).
bool NewTemporaryName(char out[12]);

}  // namespace platform
}  // namespace nordaio

#endif  // NORDAIO_PLATFORM_FILE_OPS_H
