// The file operations on Linux: descriptors and the *at calls.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/file_ops.h"
#include "platform/platform.h"
#include "platform/posix_path.h"
#include "platform/process_lock.h"

namespace nordaio {
namespace platform {

// Builds the platform's mode from the stat type bits: directory 0x4000, regular file 0x8000,
// character device 0x2000, pipe 0x1000, and 0 for links, sockets and block devices, plus the 0777
// bits; `perm` also keeps setuid, setgid and sticky. A directory with mode 0755 gives mode
// 0x4000|0755 and perm 0755. `is_link` can only be true when `s` came from a stat that does not
// follow links.
void FillStatusPosix(const struct stat &s, FileStatus *st) {
  unsigned int type = 0;
  if (S_ISDIR(s.st_mode)) {
    type = 0x4000;
  } else if (S_ISREG(s.st_mode)) {
    type = 0x8000;
  } else if (S_ISCHR(s.st_mode)) {
    type = 0x2000;
  } else if (S_ISFIFO(s.st_mode)) {
    type = 0x1000;
  }
  st->size = static_cast<long long>(s.st_size);
  st->mode = type | static_cast<unsigned int>(s.st_mode & 0777);
  st->perm = static_cast<unsigned int>(s.st_mode & 07777);
  st->is_link = S_ISLNK(s.st_mode);
  st->links = static_cast<unsigned int>(s.st_nlink);
  st->owner = static_cast<long long>(s.st_uid);
  st->group = static_cast<long long>(s.st_gid);
  st->device = static_cast<unsigned long long>(s.st_dev);
  st->inode = static_cast<unsigned long long>(s.st_ino);
}

namespace {

// A Handle on this platform holds the descriptor number itself.
int Fd(Handle h) { return static_cast<int>(h); }

// A null or empty name fails with ENOENT before any *at call, so callers see it as a missing file.
bool ValidName(const char *name) {
  if (name == nullptr || name[0] == '\0') {
    errno = ENOENT;
    return false;
  }
  return true;
}

int SysOpenDir(const FileOps *, const char *path, Handle *dir) {
  char p[kPathCap];
  if (dir == nullptr) {
    errno = EINVAL;
    return -1;
  }
  *dir = kNoHandle;
  if (!NativePath(path, p)) return -1;
  // An empty native path means the current directory: "" is opened as ".".
  if (p[0] == '\0') {
    p[0] = '.';
    p[1] = '\0';
  }
  // O_DIRECTORY makes the open fail when the path names anything but a directory.
  int fd = open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  *dir = fd;
  return 0;
}

int SysOpenAt(const FileOps *, Handle dir, const char *name, unsigned flags, unsigned perm, Handle *out) {
  if (out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  *out = kNoHandle;
  if (!ValidName(name)) return -1;
  int f = O_CLOEXEC;
  // Read and write gives O_RDWR, write alone O_WRONLY, and anything else, including no access
  // bits, O_RDONLY.
  if ((flags & kOpenRead) && (flags & kOpenWrite)) {
    f |= O_RDWR;
  } else if (flags & kOpenWrite) {
    f |= O_WRONLY;
  } else {
    f |= O_RDONLY;
  }
  if (flags & kOpenCreate) f |= O_CREAT;
  if (flags & kOpenExclusive) f |= O_EXCL;
  if (flags & kOpenTruncate) f |= O_TRUNC;
  if (flags & kOpenAppend) f |= O_APPEND;
  if (flags & kOpenNoFollow) f |= O_NOFOLLOW;
  if (flags & kOpenDirectory) f |= O_DIRECTORY;
  // A device or a pipe must not hold the open up.
  if (!(flags & kOpenCreate)) f |= O_NONBLOCK;
  // `perm` is used only when O_CREAT creates the file, and the process umask still narrows it.
  int fd = openat(Fd(dir), name, f, static_cast<mode_t>(perm & 07777));
  if (fd < 0) return -1;
  // O_NONBLOCK was only for the open; it is dropped again so reads and writes on the descriptor
  // block as usual.
  if (!(flags & kOpenCreate)) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  *out = fd;
  return 0;
}

int SysStatAt(const FileOps *, Handle dir, const char *name, FileStatus *st) {
  struct stat s;
  if (st == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (!ValidName(name)) return -1;
  // The name is described as itself, not as a link's target, which is what lets RemoveFile and
  // ChangeMode refuse links.
  if (fstatat(Fd(dir), name, &s, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  FillStatusPosix(s, st);
  return 0;
}

int SysStatHandle(const FileOps *, Handle h, FileStatus *st) {
  struct stat s;
  if (st == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (fstat(Fd(h), &s) != 0) return -1;
  FillStatusPosix(s, st);
  return 0;
}

// Loops until `n` bytes arrive or end of file; EINTR is retried. A 10-byte file read with n = 16
// returns 0 with *got = 10; on an error *got still holds the bytes read so far.
int SysRead(const FileOps *, Handle h, void *buf, size_t n, size_t *got) {
  size_t total = 0;
  while (total < n) {
    ssize_t r = read(Fd(h), static_cast<char *>(buf) + total, n - total);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (got != nullptr) *got = total;
      return -1;
    }
    if (r == 0) break;
    total += static_cast<size_t>(r);
  }
  if (got != nullptr) *got = total;
  return 0;
}

int SysWrite(const FileOps *, Handle h, const void *data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(Fd(h), static_cast<const char *>(data) + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A write that takes nothing would loop forever, so it is reported as a full device.
    if (w == 0) {
      errno = ENOSPC;
      return -1;
    }
    done += static_cast<size_t>(w);
  }
  return 0;
}

int SysSync(const FileOps *, Handle h) { return fsync(Fd(h)) == 0 ? 0 : -1; }

int SysClose(const FileOps *, Handle h) { return close(Fd(h)) == 0 ? 0 : -1; }

int SysLock(const FileOps *, Handle h, int how) {
  // A directory whose key-store lock this thread holds is the thread's
  // alone: its own locks of it are granted at once (flock would make the
  // thread wait for itself, each open description holding apart).
  struct stat s;
  if (ThreadHoldsAnyDirectory() && fstat(Fd(h), &s) == 0 && S_ISDIR(s.st_mode) &&
      ThreadHoldsDirectory(static_cast<unsigned long long>(s.st_dev), static_cast<unsigned long long>(s.st_ino)))
    return 0;
  // Release wins over the other bits, then exclusive over shared; kLockExclusive|kLockTry gives
  // LOCK_EX|LOCK_NB.
  int op = (how & kLockRelease) ? LOCK_UN : (how & kLockExclusive) ? LOCK_EX : LOCK_SH;
  if (how & kLockTry) op |= LOCK_NB;
  for (;;) {
    if (flock(Fd(h), op) == 0) return 0;
    if (errno == EINTR) continue;
    // A try-lock held elsewhere is reported as EBUSY.
    if (errno == EWOULDBLOCK) errno = EBUSY;
    return -1;
  }
}

int SysSetMode(const FileOps *, Handle h, unsigned perm, const FileStatus *owner) {
  // The owner changes before the mode, since a change of owner can clear the set-user and
  // set-group bits that fchmod then sets.
  if (owner != nullptr && fchown(Fd(h), static_cast<uid_t>(owner->owner), static_cast<gid_t>(owner->group)) != 0)
    return -1;
  return fchmod(Fd(h), static_cast<mode_t>(perm & 07777)) == 0 ? 0 : -1;
}

int SysReadLinkAt(const FileOps *, Handle dir, const char *name, char *out, size_t cap) {
  if (out == nullptr || cap == 0) {
    errno = EINVAL;
    return -1;
  }
  if (!ValidName(name)) return -1;
  ssize_t n = readlinkat(Fd(dir), name, out, cap);
  if (n < 0) return -1;
  // readlinkat never adds a terminator and cuts long targets, so a result that fills `cap` is
  // refused: with cap 8 and an 8-character target, n is 8 and the call fails with ENAMETOOLONG.
  if (static_cast<size_t>(n) >= cap) {
    errno = ENAMETOOLONG;
    return -1;
  }
  out[n] = '\0';
  return 0;
}

int SysRenameAt(const FileOps *, Handle from_dir, const char *from, Handle to_dir, const char *to, bool no_replace) {
  if (!ValidName(from) || !ValidName(to)) return -1;
  if (no_replace) {
#ifdef SYS_renameat2
    long r = syscall(SYS_renameat2, Fd(from_dir), from, Fd(to_dir), to, 1 /* RENAME_NOREPLACE */);
    if (r == 0) return 0;
    // ENOSYS or EINVAL means the kernel or file system lacks the no-replace rename, so the check
    // below takes over; any other error is final.
    if (errno != ENOSYS && errno != EINVAL) return -1;
#endif
    // Without the kernel's help: a name that is there is refused, the
    // rest is left to the names nobody can predict.
    struct stat s;
    if (fstatat(Fd(to_dir), to, &s, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return -1;
    }
  }
  return renameat(Fd(from_dir), from, Fd(to_dir), to) == 0 ? 0 : -1;
}

int SysUnlinkAt(const FileOps *, Handle dir, const char *name, bool directory) {
  if (!ValidName(name)) return -1;
  return unlinkat(Fd(dir), name, directory ? AT_REMOVEDIR : 0) == 0 ? 0 : -1;
}

int SysMkdirAt(const FileOps *, Handle dir, const char *name) {
  if (!ValidName(name)) return -1;
  return mkdirat(Fd(dir), name, 0700) == 0 ? 0 : -1;  // private to the owner, whatever the umask
}

int SysAccessAt(const FileOps *, Handle dir, const char *name, int mode) {
  if (!ValidName(name)) return -1;
  // Only the read and write bits are checked; a mode of X_OK alone becomes 0, an existence check.
  return faccessat(Fd(dir), name, mode & (R_OK | W_OK), 0) == 0 ? 0 : -1;
}

int SysList(const FileOps *, Handle dir, int (*each)(void *ctx, const DirEntry *entry), void *ctx) {
  // The listing reads its own descriptor of the directory, from its start.
  int fd = openat(Fd(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  // On success the DIR owns `fd` and closedir closes it; on failure it is closed here with errno
  // kept.
  DIR *d = fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  int result = 0;
  DirEntry entry;
  for (;;) {
    // errno is cleared so a null from readdir can be told apart: end of listing leaves it 0, an
    // error sets it.
    errno = 0;
    struct dirent *e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) result = -1;
      break;
    }
    // "." and ".." are never passed on; the search adds its own.
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    size_t n = strlen(e->d_name);
    // Names that do not fit a DirEntry are skipped silently.
    if (n >= sizeof(entry.name)) continue;
    memcpy(entry.name, e->d_name, n + 1);
    unsigned char type = e->d_type;
    // Some file systems give no type in the entry; a no-follow stat fills it in, and if that fails
    // the entry is neither directory nor link.
    if (type == DT_UNKNOWN) {
      struct stat s;
      if (fstatat(Fd(dir), e->d_name, &s, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISLNK(s.st_mode) ? DT_LNK : S_ISDIR(s.st_mode) ? DT_DIR : DT_REG;
      }
    }
    entry.is_link = type == DT_LNK;
    entry.is_dir = type == DT_DIR;
    if (entry.is_link) {
      // A link to a directory is listed as one, and never entered.
      struct stat s;
      // Stat with flags 0 follows the link, so a link whose target is missing is listed as not a
      // directory.
      entry.is_dir = fstatat(Fd(dir), e->d_name, &s, 0) == 0 && S_ISDIR(s.st_mode);
    }
    // A callback that answers 0 ends the listing early, and the listing still returns 0.
    if (each(ctx, &entry) == 0) break;
  }
  int e = errno;
  closedir(d);
  errno = e;
  return result;
}

int SysSyncDir(const FileOps *, Handle dir) {
  if (fsync(Fd(dir)) == 0) return 0;
  // Some file systems have nothing to sync for a directory and say so.
  return errno == EINVAL ? 0 : -1;
}

int SysCloseDir(const FileOps *, Handle dir) { return close(Fd(dir)) == 0 ? 0 : -1; }

// The order of these functions must match the order of the FileOps fields.
const FileOps kSystemFileOps = {
    SysOpenDir, SysOpenAt,   SysStatAt,     SysStatHandle, SysRead,    SysWrite,   SysSync,
    SysClose,   SysLock,     SysSetMode,    SysReadLinkAt, SysRenameAt, SysUnlinkAt, SysMkdirAt,
    SysAccessAt, SysList,    SysSyncDir,    SysCloseDir,   nullptr,
};

}  // namespace

const FileOps *SystemFileOps() { return &kSystemFileOps; }

// The handle is used up either way: on failure its descriptor is closed here with errno kept. The
// stream is unbuffered, so each write goes straight to the descriptor.
FILE *StreamOfHandle(Handle h, const char *mode) {
  FILE *f = fdopen(Fd(h), mode);
  if (f == nullptr) {
    int e = errno;
    close(Fd(h));
    errno = e;
    return nullptr;
  }
  setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

Handle HandleOfStream(FILE *f) {
  int fd = f != nullptr ? fileno(f) : -1;
  return fd < 0 ? kNoHandle : static_cast<Handle>(fd);
}

// Fills `out` with "~nd", 8 characters and a terminator, 12 bytes. getrandom may return fewer
// bytes than asked, so it loops; each byte picks r % 36 from the alphabet, so a byte of 200 gives
// index 20, 'u'.
bool NewTemporaryName(char out[12]) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char r[8];
  size_t got = 0;
  while (got < sizeof(r)) {
    ssize_t n = getrandom(r + got, sizeof(r) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  memcpy(out, "~nd", 3);
  for (int i = 0; i < 8; ++i) out[3 + i] = kAlphabet[r[i] % 36];
  out[11] = '\0';
  return true;
}

long long EffectiveUser() { return static_cast<long long>(geteuid()); }

void LastErrorText(char *buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  int e = errno;
  // The GNU strerror_r may answer with a static text instead of filling buf.
  char local[256];
  local[0] = '\0';
  const char *s = strerror_r(e, local, sizeof(local));
  if (s == nullptr) s = "unknown error";
  size_t n = strlen(s);
  // The text is cut to size - 1 bytes to leave room for the terminator.
  if (n >= size) n = size - 1;
  memmove(buf, s, n);
  buf[n] = '\0';
  // errno is restored so the caller can still read the error it asked about.
  errno = e;
}

}  // namespace platform
}  // namespace nordaio
