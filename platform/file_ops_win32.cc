// The file operations on Windows.
//
// A directory handle is the directory opened with no delete sharing (so
// nobody can rename, remove or swap it for a junction while it is held)
// together with its full path; names below it are reached through that
// path while the handle pins it. Names that must not be followed are
// opened as themselves (FILE_FLAG_OPEN_REPARSE_POINT). Locks are byte-range
// locks over the whole file (LockFileEx); the new file of a write is opened
// without write sharing, so that no clean-up can take a live one.
#define _CRT_RAND_S
#include <stdlib.h>

#include <windows.h>
#undef CreateMutex
#undef RemoveDirectory
#undef FreeModule

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <string.h>

#include "crypto/internal.h"
#include "platform/file_ops.h"

namespace nordaio {
namespace platform {
namespace {

constexpr DWORD kErrorInvalidParameter = 87;
constexpr DWORD kErrorFilenameTooLong = 206;
constexpr DWORD kErrorCantResolve = 1921;

// A directory handle: a tagged pointer (bit 0 set; HANDLE values are
// multiples of four).
struct WinDir {
  HANDLE h;
  char path[kFilePathCap];
};

bool IsDirHandle(Handle h) { return h != kNoHandle && (h & 1) != 0; }
WinDir *DirOf(Handle h) { return IsDirHandle(h) ? reinterpret_cast<WinDir *>(h & ~static_cast<Handle>(1)) : nullptr; }
HANDLE Native(Handle h) {
  WinDir *d = DirOf(h);
  return d != nullptr ? d->h : reinterpret_cast<HANDLE>(h);
}

// dir's path + '\' + name into out; false (too long) otherwise.
bool Compose(Handle dir, const char *name, char *out) {
  WinDir *d = DirOf(dir);
  if (d == nullptr || name == nullptr || name[0] == '\0') {
    SetLastError(d == nullptr ? ERROR_INVALID_HANDLE : ERROR_FILE_NOT_FOUND);
    return false;
  }
  size_t dl = strlen(d->path);
  size_t nl = strlen(name);
  bool sep = dl > 0 && d->path[dl - 1] != '\\' && d->path[dl - 1] != '/';
  if (strcmp(name, ".") == 0) {
    if (dl + 1 > kFilePathCap) return false;
    memcpy(out, d->path, dl + 1);
    return true;
  }
  if (dl + (sep ? 1 : 0) + nl + 1 > kFilePathCap) {
    SetLastError(kErrorFilenameTooLong);
    return false;
  }
  memcpy(out, d->path, dl);
  if (sep) out[dl++] = '\\';
  memcpy(out + dl, name, nl + 1);
  return true;
}

void FillInfo(const BY_HANDLE_FILE_INFORMATION &info, FileStatus *st) {
  bool dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  bool ro = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  st->size = dir ? 0 : static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  st->perm = dir ? 0777u : (ro ? 0444u : 0666u);
  st->mode = (dir ? 0x4000u : 0x8000u) | st->perm;
  st->is_link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  st->links = info.nNumberOfLinks;
  st->owner = -1;
  st->group = -1;
  st->device = info.dwVolumeSerialNumber;
  st->inode = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// Opens a directory by its full path; without `follow` a junction or
// link there is not entered (as O_NOFOLLOW, the open fails).
int OpenDirectory(const char *path, bool follow, Handle *dir) {
  if (dir == nullptr || path == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return -1;
  }
  *dir = kNoHandle;
  if (strpbrk(path, "*?") != nullptr) {
    SetLastError(ERROR_INVALID_NAME);
    return -1;
  }
  WinDir *d = static_cast<WinDir *>(LIB_malloc(sizeof(WinDir)));
  if (d == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  DWORD n = GetFullPathNameA(path[0] == '\0' ? "." : path, static_cast<DWORD>(sizeof(d->path)), d->path, nullptr);
  if (n == 0 || n >= sizeof(d->path)) {
    if (n != 0) SetLastError(kErrorFilenameTooLong);
    LIB_free(d);
    return -1;
  }
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  d->h = CreateFileA(d->path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
  if (d->h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    LIB_free(d);
    SetLastError(e == ERROR_DIRECTORY ? ERROR_PATH_NOT_FOUND : e);
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info;
  DWORD why = ERROR_PATH_NOT_FOUND;
  bool ok = GetFileInformationByHandle(d->h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (ok && !follow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ok = false;
    why = kErrorCantResolve;
  }
  if (!ok) {
    CloseHandle(d->h);
    LIB_free(d);
    SetLastError(why);
    return -1;
  }
  *dir = reinterpret_cast<Handle>(d) | 1;
  return 0;
}

int SysOpenDir(const FileOps *, const char *path, Handle *dir) { return OpenDirectory(path, true, dir); }

int SysCloseDir(const FileOps *, Handle dir) {
  WinDir *d = DirOf(dir);
  if (d == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  BOOL ok = CloseHandle(d->h);
  LIB_free(d);
  return ok ? 0 : -1;
}

int SysOpenAt(const FileOps *, Handle dir, const char *name, unsigned flags, unsigned perm, Handle *out) {
  char p[kFilePathCap];
  if (out == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return -1;
  }
  *out = kNoHandle;
  if (!Compose(dir, name, p)) return -1;
  if (flags & kOpenDirectory) return OpenDirectory(p, (flags & kOpenNoFollow) == 0, out);
  DWORD access = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
  if (flags & kOpenRead) access |= GENERIC_READ;
  if (flags & kOpenAppend) {
    access |= FILE_APPEND_DATA;
  } else if (flags & kOpenWrite) {
    access |= GENERIC_WRITE;
  }
  DWORD share = (flags & kOpenPrivate) ? (FILE_SHARE_READ | FILE_SHARE_DELETE)
                                       : (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  DWORD disposition = OPEN_EXISTING;
  if ((flags & kOpenCreate) && (flags & kOpenExclusive)) {
    disposition = CREATE_NEW;
  } else if ((flags & kOpenCreate) && (flags & kOpenTruncate)) {
    disposition = CREATE_ALWAYS;
  } else if (flags & kOpenCreate) {
    disposition = OPEN_ALWAYS;
  } else if (flags & kOpenTruncate) {
    disposition = TRUNCATE_EXISTING;
  }
  DWORD attrs = (perm != 0 && (perm & 0200) == 0) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  if (flags & kOpenNoFollow) attrs |= FILE_FLAG_OPEN_REPARSE_POINT;
  // A new file inherits the directory's access rules, which on Windows are
  // those of the user's own directories.
  HANDLE h = CreateFileA(p, access, share, nullptr, disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    DWORD e = GetLastError();
    CloseHandle(h);
    SetLastError(e);
    return -1;
  }
  if ((flags & kOpenNoFollow) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // The name is a link: as O_NOFOLLOW, no open.
    CloseHandle(h);
    SetLastError(kErrorCantResolve);
    return -1;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(h);
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  *out = reinterpret_cast<Handle>(h);
  return 0;
}

int SysStatAt(const FileOps *, Handle dir, const char *name, FileStatus *st) {
  char p[kFilePathCap];
  if (st == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return -1;
  }
  if (name != nullptr && strcmp(name, ".") == 0 && DirOf(dir) != nullptr) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(DirOf(dir)->h, &info)) return -1;
    FillInfo(info, st);
    return 0;
  }
  if (!Compose(dir, name, p)) return -1;
  // Attributes only: a file that may not be read still has a status.
  HANDLE h = CreateFileA(p, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  BOOL ok = GetFileInformationByHandle(h, &info);
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) {
    SetLastError(e);
    return -1;
  }
  FillInfo(info, st);
  return 0;
}

int SysStatHandle(const FileOps *, Handle h, FileStatus *st) {
  BY_HANDLE_FILE_INFORMATION info;
  if (st == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return -1;
  }
  if (!GetFileInformationByHandle(Native(h), &info)) return -1;
  FillInfo(info, st);
  return 0;
}

int SysRead(const FileOps *, Handle h, void *buf, size_t n, size_t *got) {
  size_t total = 0;
  while (total < n) {
    DWORD chunk = n - total > 0x10000000 ? 0x10000000 : static_cast<DWORD>(n - total);
    DWORD r = 0;
    if (!ReadFile(Native(h), static_cast<char *>(buf) + total, chunk, &r, nullptr)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      if (got != nullptr) *got = total;
      return -1;
    }
    if (r == 0) break;
    total += r;
  }
  if (got != nullptr) *got = total;
  return 0;
}

int SysWrite(const FileOps *, Handle h, const void *data, size_t n) {
  size_t done = 0;
  while (done < n) {
    DWORD chunk = n - done > 0x10000000 ? 0x10000000 : static_cast<DWORD>(n - done);
    DWORD w = 0;
    if (!WriteFile(Native(h), static_cast<const char *>(data) + done, chunk, &w, nullptr)) return -1;
    if (w == 0) {
      SetLastError(ERROR_DISK_FULL);
      return -1;
    }
    done += w;
  }
  return 0;
}

int SysSync(const FileOps *, Handle h) { return FlushFileBuffers(Native(h)) ? 0 : -1; }

int SysClose(const FileOps *, Handle h) { return CloseHandle(Native(h)) ? 0 : -1; }

int SysLock(const FileOps *, Handle h, int how) {
  // A directory takes no byte-range lock; a new file is private from its
  // creation on (its share mode), which is what a directory lock is for.
  if (IsDirHandle(h)) return 0;
  OVERLAPPED ov;
  memset(&ov, 0, sizeof(ov));
  if (how & kLockRelease) return UnlockFileEx(Native(h), 0, MAXDWORD, MAXDWORD, &ov) ? 0 : -1;
  DWORD flags = 0;
  if (how & kLockExclusive) flags |= LOCKFILE_EXCLUSIVE_LOCK;
  if (how & kLockTry) flags |= LOCKFILE_FAIL_IMMEDIATELY;
  return LockFileEx(Native(h), flags, 0, MAXDWORD, MAXDWORD, &ov) ? 0 : -1;
}

// The read-only attribute stands for the owner's write bit; owners are
// the system's business.
int SysSetMode(const FileOps *, Handle h, unsigned perm, const FileStatus *) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(Native(h), FileBasicInfo, &basic, sizeof(basic))) return -1;
  DWORD attrs = basic.FileAttributes;
  if (perm & 0200) {
    attrs &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  } else {
    attrs |= FILE_ATTRIBUTE_READONLY;
  }
  if (attrs == basic.FileAttributes) return 0;
  basic.FileAttributes = attrs == 0 ? FILE_ATTRIBUTE_NORMAL : attrs;
  return SetFileInformationByHandle(Native(h), FileBasicInfo, &basic, sizeof(basic)) ? 0 : -1;
}

// Where a link leads, as the full path the system gives the file it opens
// through it.
int SysReadLinkAt(const FileOps *, Handle dir, const char *name, char *out, size_t cap) {
  char p[kFilePathCap];
  if (out == nullptr || cap == 0) {
    SetLastError(kErrorInvalidParameter);
    return -1;
  }
  if (!Compose(dir, name, p)) return -1;
  HANDLE h = CreateFileA(p, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  DWORD limit = cap > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(cap);
  DWORD n = GetFinalPathNameByHandleA(h, out, limit, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  DWORD e = GetLastError();
  CloseHandle(h);
  if (n == 0 || n >= limit) {
    SetLastError(n == 0 ? e : kErrorFilenameTooLong);
    return -1;
  }
  // "\\?\C:\dir\file" -> "C:\dir\file"; "\\?\UNC\server\share" -> "\\server\share".
  if (strncmp(out, "\\\\?\\UNC\\", 8) == 0) {
    memmove(out + 2, out + 8, strlen(out + 8) + 1);
  } else if (strncmp(out, "\\\\?\\", 4) == 0) {
    memmove(out, out + 4, strlen(out + 4) + 1);
  }
  return 0;
}

int SysRenameAt(const FileOps *, Handle from_dir, const char *from, Handle to_dir, const char *to, bool no_replace) {
  char f[kFilePathCap], t[kFilePathCap];
  if (!Compose(from_dir, from, f) || !Compose(to_dir, to, t)) return -1;
  if (no_replace) return MoveFileExA(f, t, MOVEFILE_WRITE_THROUGH) ? 0 : -1;
  DWORD attrs = GetFileAttributesA(t);
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // The old file's security descriptor, attributes and creation time
    // pass to the new content where the system can do so.
    if (ReplaceFileA(t, f, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) return 0;
    DWORD e = GetLastError();
    // The new file is held open (and so may not be opened again as
    // ReplaceFile opens it): a plain move replaces the old one.
    if (e != ERROR_SHARING_VIOLATION && e != ERROR_ACCESS_DENIED && e != ERROR_UNABLE_TO_REMOVE_REPLACED) {
      SetLastError(e);
      return -1;
    }
  }
  // A reader that holds the old file open keeps it from being replaced
  // for that moment: wait a little for it.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExA(f, t, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    DWORD e = GetLastError();
    if (attempt == 200 || (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION)) return -1;
    Sleep(5);
  }
}

int SysUnlinkAt(const FileOps *, Handle dir, const char *name, bool directory) {
  char p[kFilePathCap];
  if (!Compose(dir, name, p)) return -1;
  if (!directory) return DeleteFileA(p) ? 0 : -1;
  // The directory itself (never where a junction leads), through its own
  // handle: a read-only mark is cleared on it and put back when the
  // removal fails.
  HANDLE h = CreateFileA(p, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  int rc = -1;
  FILE_BASIC_INFO basic;
  bool unmarked = false;
  do {
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof(basic))) break;
    if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      SetLastError(ERROR_DIRECTORY);
      break;
    }
    if (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) {
      FILE_BASIC_INFO writable = basic;
      writable.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
      if (!SetFileInformationByHandle(h, FileBasicInfo, &writable, sizeof(writable))) break;
      unmarked = true;
    }
    FILE_DISPOSITION_INFO del;
    del.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof(del))) break;
    rc = 0;
  } while (false);
  DWORD e = GetLastError();
  if (rc != 0 && unmarked) SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof(basic));
  CloseHandle(h);
  SetLastError(e);
  return rc;
}

int SysMkdirAt(const FileOps *, Handle dir, const char *name) {
  char p[kFilePathCap];
  if (!Compose(dir, name, p)) return -1;
  return CreateDirectoryA(p, nullptr) ? 0 : -1;
}

int SysAccessAt(const FileOps *, Handle dir, const char *name, int mode) {
  char p[kFilePathCap];
  if (!Compose(dir, name, p)) return -1;
  DWORD attrs = GetFileAttributesA(p);
  if (attrs == INVALID_FILE_ATTRIBUTES) return -1;
  if ((mode & 2) != 0 && (attrs & FILE_ATTRIBUTE_READONLY) != 0 && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  return 0;
}

int SysList(const FileOps *, Handle dir, int (*each)(void *ctx, const DirEntry *entry), void *ctx) {
  char p[kFilePathCap];
  if (!Compose(dir, "*", p)) return -1;
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA(p, &fd);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_NO_MORE_FILES ? 0 : -1;
  }
  int result = 0;
  DirEntry entry;
  for (;;) {
    size_t n = strlen(fd.cFileName);
    if (strcmp(fd.cFileName, ".") != 0 && strcmp(fd.cFileName, "..") != 0 && n < sizeof(entry.name)) {
      memcpy(entry.name, fd.cFileName, n + 1);
      entry.is_dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      entry.is_link = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      if (each(ctx, &entry) == 0) break;
    }
    if (!FindNextFileA(h, &fd)) {
      if (GetLastError() != ERROR_NO_MORE_FILES) result = -1;
      break;
    }
  }
  DWORD e = GetLastError();
  ::FindClose(h);
  SetLastError(e);
  return result;
}

// The renames wrote through; nothing more to make durable.
int SysSyncDir(const FileOps *, Handle) { return 0; }

const FileOps kSystemFileOps = {
    SysOpenDir, SysOpenAt,   SysStatAt,     SysStatHandle, SysRead,    SysWrite,   SysSync,
    SysClose,   SysLock,     SysSetMode,    SysReadLinkAt, SysRenameAt, SysUnlinkAt, SysMkdirAt,
    SysAccessAt, SysList,    SysSyncDir,    SysCloseDir,   nullptr,
};

}  // namespace

const FileOps *SystemFileOps() { return &kSystemFileOps; }

FILE *StreamOfHandle(Handle h, const char *mode) {
  int flags = _O_BINARY;
  if (mode[0] == 'a') {
    flags |= _O_APPEND;
  } else if (mode[0] == 'r' && strchr(mode, '+') == nullptr) {
    flags |= _O_RDONLY;
  }
  int fd = _open_osfhandle(h, flags);
  if (fd < 0) {
    CloseHandle(reinterpret_cast<HANDLE>(h));
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  FILE *f = _fdopen(fd, mode);
  if (f == nullptr) {
    _close(fd);
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

Handle HandleOfStream(FILE *f) {
  int fd = f != nullptr ? _fileno(f) : -1;
  if (fd < 0) return kNoHandle;
  intptr_t os = _get_osfhandle(fd);
  return os == -1 ? kNoHandle : static_cast<Handle>(os);
}

bool NewTemporaryName(char out[12]) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  memcpy(out, "~nd", 3);
  for (int i = 0; i < 8; ++i) {
    unsigned int r = 0;
    if (rand_s(&r) != 0) return false;
    out[3 + i] = kAlphabet[r % 36];
  }
  out[11] = '\0';
  return true;
}

void LastErrorText(char *buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  DWORD code = GetLastError();
  DWORD cap = size > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(size);
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buf, cap, nullptr);
  if (n == 0) {
    const char kUnknown[] = "unknown error";
    size_t k = sizeof(kUnknown) - 1;
    if (k >= size) k = size - 1;
    memcpy(buf, kUnknown, k);
    n = static_cast<DWORD>(k);
  }
  if (n >= size) n = static_cast<DWORD>(size - 1);
  buf[n] = '\0';
  // The system's texts end in a line break.
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ')) buf[--n] = '\0';
  ::SetLastError(code);
}

}  // namespace platform
}  // namespace nordaio
