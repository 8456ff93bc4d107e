// The file operations on Windows.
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

#include "platform/file_ops.h"

namespace nordaio {
namespace platform {
namespace {

constexpr DWORD kErrorInvalidParameter = 87;
constexpr DWORD kErrorFilenameTooLong = 206;

FILE *SysOpen(const FileOps *, const char *path, const char *mode) { return OpenFile(path, mode); }

int SysResolve(const FileOps *, const char *path, char *out, size_t cap) {
  if (path == nullptr || out == nullptr || cap == 0) {
    ::SetLastError(kErrorInvalidParameter);
    return -1;
  }
  // Creating a file refuses wildcards; renaming onto such a name need not.
  if (strpbrk(path, "*?") != nullptr) {
    ::SetLastError(ERROR_INVALID_NAME);
    return -1;
  }
  // The name as opening it would complete it (current directory, trailing
  // dots and blanks): the rename must reach that same file.
  DWORD limit = cap > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(cap);
  DWORD n = GetFullPathNameA(path, limit, out, nullptr);
  if (n == 0) return -1;
  if (n >= limit) {
    ::SetLastError(kErrorFilenameTooLong);
    return -1;
  }
  // Nothing left of the file's name ("dir\ " is "dir\"): a directory, which
  // opening for writing refuses.
  if (out[n - 1] == '\\' || out[n - 1] == '/') {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  return 0;
}

// Eight letters or digits that nobody can predict.
bool RandomName(char out[9]) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < 8; ++i) {
    unsigned int r = 0;
    if (rand_s(&r) != 0) return false;
    out[i] = kAlphabet[r % 36];
  }
  out[8] = '\0';
  return true;
}

FILE *SysCreateTemp(const FileOps *, const char *target, const FileStatus *old, char *temp,
                    size_t cap) {
  if (target == nullptr || temp == nullptr) {
    ::SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  // Replacing a file must be refused where writing into it would be.
  if (old != nullptr) {
    DWORD attrs = GetFileAttributesA(target);
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0) {
      ::SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
  }
  const char *slash = strrchr(target, '\\');
  const char *fwd = strrchr(target, '/');
  if (fwd != nullptr && (slash == nullptr || fwd > slash)) slash = fwd;
  if (slash == nullptr) {
    const char *colon = strchr(target, ':');  // "C:name"
    if (colon != nullptr && colon == target + 1) slash = colon;
  }
  size_t dir_len = slash == nullptr ? 0 : static_cast<size_t>(slash - target) + 1;
  if (dir_len + 12 > cap) {
    ::SetLastError(kErrorFilenameTooLong);
    return nullptr;
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[9];
    if (!RandomName(name)) {
      ::SetLastError(ERROR_GEN_FAILURE);
      return nullptr;
    }
    memcpy(temp, target, dir_len);
    memcpy(temp + dir_len, "~nd", 3);
    memcpy(temp + dir_len + 3, name, 9);
    // A new file inherits the directory's access rules, which on Windows
    // are those of the user's own directories.
    HANDLE h = CreateFileA(temp, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) continue;
      return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
      CloseHandle(h);
      DeleteFileA(temp);
      ::SetLastError(ERROR_TOO_MANY_OPEN_FILES);
      return nullptr;
    }
    FILE *f = _fdopen(fd, "wb");
    if (f == nullptr) {
      _close(fd);
      DeleteFileA(temp);
      ::SetLastError(ERROR_TOO_MANY_OPEN_FILES);
      return nullptr;
    }
    // The content goes out whole; the C runtime's buffer would keep a copy
    // of key bytes in memory freed without zeroing.
    setvbuf(f, nullptr, _IONBF, 0);
    return f;
  }
  ::SetLastError(ERROR_FILE_EXISTS);
  return nullptr;
}

// The C runtime reports a failed write in errno; the system's own code is
// usually still there, but make sure a full disk is never reported as
// success of the last call.
void KeepCrtError() {
  if (GetLastError() != 0) return;
  ::SetLastError(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
}

int SysWrite(const FileOps *, FILE *f, const void *data, size_t n) {
  if (f == nullptr) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  if (n == 0) return 0;
  ::SetLastError(0);
  if (fwrite(data, n, 1, f) == 1) return 0;
  KeepCrtError();
  return -1;
}

size_t SysRead(const FileOps *, FILE *f, void *buf, size_t n) {
  if (f == nullptr) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return fread(buf, 1, n, f);
}

int SysSync(const FileOps *, FILE *f) {
  ::SetLastError(0);
  if (SyncFile(f) == 0) return 0;
  KeepCrtError();
  return -1;
}

int SysClose(const FileOps *, FILE *f) {
  if (f == nullptr) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  ::SetLastError(0);
  if (fclose(f) == 0) return 0;
  KeepCrtError();
  return -1;
}

// A name that is not there reads as such (2 or 3), whatever call the C
// runtime made last.
int SysStat(const FileOps *, const char *path, FileStatus *st) {
  ::SetLastError(0);
  if (Stat(path, st) == 0) return 0;
  DWORD e = GetLastError();
  if (errno == ENOENT && e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) {
    ::SetLastError(ERROR_FILE_NOT_FOUND);
  } else if (e == 0) {
    ::SetLastError(ERROR_ACCESS_DENIED);
  }
  return -1;
}

int SysReplace(const FileOps *, const char *from, const char *to) {
  if (from == nullptr || to == nullptr) {
    ::SetLastError(kErrorInvalidParameter);
    return -1;
  }
  DWORD attrs = GetFileAttributesA(to);
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    // The old file's security descriptor, attributes and creation time
    // pass to the new content.
    if (ReplaceFileA(to, from, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
      return 0;
    }
    return -1;
  }
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

int SysRemove(const FileOps *, const char *path) {
  if (path == nullptr) {
    ::SetLastError(kErrorInvalidParameter);
    return -1;
  }
  return DeleteFileA(path) ? 0 : -1;
}

// The replace wrote through; nothing more to make durable.
int SysSyncDir(const FileOps *, const char *) { return 0; }

const FileOps kSystemFileOps = {
    SysOpen,  SysResolve, SysCreateTemp, SysWrite,  SysRead,    SysSync,
    SysClose, SysStat,    SysReplace,    SysRemove, SysSyncDir, nullptr,
};

}  // namespace

const FileOps *SystemFileOps() { return &kSystemFileOps; }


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
