// The file operations on Linux.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/file_ops.h"
#include "platform/platform.h"

namespace nordaio {
namespace platform {
namespace {

// '\' becomes '/'. False, with errno set, for NULL or a path that does not
// fit `cap` bytes.
bool Native(const char *path, char *out, size_t cap) {
  if (path == nullptr || cap == 0) {
    errno = EINVAL;
    return false;
  }
  size_t i = 0;
  for (; path[i] != '\0'; ++i) {
    if (i + 1 >= cap) {
      errno = ENAMETOOLONG;
      return false;
    }
    out[i] = path[i] == '\\' ? '/' : path[i];
  }
  out[i] = '\0';
  return true;
}

FILE *SysOpen(const FileOps *, const char *path, const char *mode) {
  char p[kFilePathCap];
  if (mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (!Native(path, p, sizeof(p))) return nullptr;
  return OpenNative(p, mode);
}

int SysResolve(const FileOps *, const char *path, char *out, size_t cap) {
  char p[kFilePathCap];
  if (out == nullptr || !Native(path, p, sizeof(p))) return -1;
  struct stat s;
  if (lstat(p, &s) == 0 && S_ISLNK(s.st_mode)) {
    // The new content goes where the link leads; the link itself stays.
    // A link that leads nowhere is replaced itself.
    char real[PATH_MAX];
    if (realpath(p, real) != nullptr) return Native(real, out, cap) ? 0 : -1;
  }
  return Native(p, out, cap) ? 0 : -1;
}

// Eight letters or digits that nobody can predict.
bool RandomName(char out[9]) {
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
  for (int i = 0; i < 8; ++i) out[i] = kAlphabet[r[i] % 36];
  out[8] = '\0';
  return true;
}

FILE *SysCreateTemp(const FileOps *, const char *target, const FileStatus *old, char *temp,
                    size_t cap) {
  char t[kFilePathCap];
  if (temp == nullptr || !Native(target, t, sizeof(t))) return nullptr;
  // Replacing a file must be refused where writing into it would be.
  if (old != nullptr && faccessat(AT_FDCWD, t, W_OK, AT_EACCESS) != 0) return nullptr;
  const char *slash = strrchr(t, '/');
  size_t dir_len = slash == nullptr ? 0 : static_cast<size_t>(slash - t) + 1;
  // "<dir>/~nd" and eight random characters.
  if (dir_len + 12 > cap) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[9];
    if (!RandomName(name)) return nullptr;
    memcpy(temp, t, dir_len);
    memcpy(temp + dir_len, "~nd", 3);
    memcpy(temp + dir_len + 3, name, 9);
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return nullptr;
    }
    if (old != nullptr && fchmod(fd, static_cast<mode_t>(old->mode & 0777)) != 0) {
      int e = errno;
      unlink(temp);
      close(fd);
      errno = e;
      return nullptr;
    }
    FILE *f = fdopen(fd, "wb");
    if (f == nullptr) {
      int e = errno;
      unlink(temp);
      close(fd);
      errno = e;
      return nullptr;
    }
    // The content goes out whole; the C runtime's buffer would keep a copy
    // of key bytes in memory freed without zeroing.
    setvbuf(f, nullptr, _IONBF, 0);
    return f;
  }
  errno = EEXIST;
  return nullptr;
}

int SysWrite(const FileOps *, FILE *f, const void *data, size_t n) {
  if (f == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (n == 0) return 0;
  return fwrite(data, n, 1, f) == 1 ? 0 : -1;
}

size_t SysRead(const FileOps *, FILE *f, void *buf, size_t n) {
  if (f == nullptr) {
    errno = EBADF;
    return 0;
  }
  return fread(buf, 1, n, f);
}

int SysSync(const FileOps *, FILE *f) { return SyncFile(f); }

int SysClose(const FileOps *, FILE *f) {
  if (f == nullptr) {
    errno = EBADF;
    return -1;
  }
  return fclose(f) == 0 ? 0 : -1;
}

int SysStat(const FileOps *, const char *path, FileStatus *st) { return Stat(path, st); }

int SysReplace(const FileOps *, const char *from, const char *to) {
  char f[kFilePathCap], t[kFilePathCap];
  if (!Native(from, f, sizeof(f)) || !Native(to, t, sizeof(t))) return -1;
  return rename(f, t) == 0 ? 0 : -1;
}

int SysRemove(const FileOps *, const char *path) { return RemoveFile(path); }

int SysSyncDir(const FileOps *, const char *path) {
  char p[kFilePathCap];
  if (!Native(path, p, sizeof(p))) return -1;
  char *slash = strrchr(p, '/');
  if (slash == nullptr) {
    p[0] = '.';
    p[1] = '\0';
  } else if (slash == p) {
    p[1] = '\0';
  } else {
    *slash = '\0';
  }
  int fd = open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  int e = errno;
  close(fd);
  // Some file systems have nothing to sync for a directory and say so.
  if (rc != 0 && e == EINVAL) rc = 0;
  errno = e;
  return rc == 0 ? 0 : -1;
}

const FileOps kSystemFileOps = {
    SysOpen, SysResolve, SysCreateTemp, SysWrite, SysRead,    SysSync,
    SysClose, SysStat,   SysReplace,    SysRemove, SysSyncDir, nullptr,
};

}  // namespace

const FileOps *SystemFileOps() { return &kSystemFileOps; }


void LastErrorText(char *buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  int e = errno;
  // The GNU strerror_r may answer with a static text instead of filling buf.
  char local[256];
  local[0] = '\0';
  const char *s = strerror_r(e, local, sizeof(local));
  if (s == nullptr) s = "unknown error";
  size_t n = strlen(s);
  if (n >= size) n = size - 1;
  memmove(buf, s, n);
  buf[n] = '\0';
  errno = e;
}

}  // namespace platform
}  // namespace nordaio
