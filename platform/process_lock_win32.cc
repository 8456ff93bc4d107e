// Locks between processes on Windows: named mutexes. A directory takes no
// byte-range lock, so a store's directory is locked under a name made of
// its volume's serial number and its file index, which every path to it
// shares. A mutex belongs to the thread that waited for it: the threads of
// one process are kept apart as processes are, and the same thread may
// take it again (each take released once).
#include <windows.h>
#undef CreateMutex
#undef RemoveDirectory
#undef FreeModule

#include <stdio.h>
#include <string.h>

#include "platform/file_ops.h"
#include "platform/platform.h"
#include "platform/process_lock.h"

namespace nordaio {
namespace platform {
namespace {

void Note(LockFailure *why, const char *step, const char *object) {
  if (why == nullptr) return;
  why->step = step;
  snprintf(why->object, sizeof(why->object), "%s", object != nullptr ? object : "");
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Waits for the mutex of that name. The global namespace: a store or a
// token is shared by every session of the machine. A mutex that another
// user made, and that this user may not open, counts as held by that user.
int WaitNamed(const char *name, unsigned wait_ms, ProcessLock *lock, LockFailure *why) {
  const ULONGLONG deadline = GetTickCount64() + wait_ms;
  for (;;) {
    HANDLE m = CreateMutexA(nullptr, FALSE, name);
    if (m == nullptr) {
      DWORD e = GetLastError();
      if (e != ERROR_ACCESS_DENIED) {
        Note(why, "create the lock", name);
        return kLockFailed;
      }
      ULONGLONG now = GetTickCount64();
      if (now >= deadline) return kLockBusy;
      Sleep(static_cast<DWORD>(deadline - now < 5 ? deadline - now : 5));
      continue;
    }
    ULONGLONG now = GetTickCount64();
    DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    DWORD r = WaitForSingleObject(m, left);
    // An abandoned mutex: its holder ended in the middle; the store's own
    // recovery deals with what it left.
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
      lock->handle = reinterpret_cast<Handle>(m);
      return kLockHeld;
    }
    DWORD e = GetLastError();
    CloseHandle(m);
    if (r == WAIT_TIMEOUT) return kLockBusy;
    SetLastError(e);
    Note(why, "wait for the lock", name);
    return kLockFailed;
  }
}

}  // namespace

long long LockClockMs() { return static_cast<long long>(GetTickCount64()); }

bool ThreadHoldsAnyDirectory() { return false; }
bool ThreadHoldsDirectory(unsigned long long, unsigned long long) { return false; }

int LockDirectoryOf(const char *file_path, unsigned wait_ms, ProcessLock *lock, LockFailure *why) {
  *lock = ProcessLock();
  if (file_path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    Note(why, "open the directory of", "");
    return kLockFailed;
  }
  size_t len = strlen(file_path);
  if (len == 0 || len >= kFilePathCap) {
    SetLastError(len == 0 ? ERROR_FILE_NOT_FOUND : ERROR_FILENAME_EXCED_RANGE);
    Note(why, "open the directory of", file_path);
    return kLockFailed;
  }
  char dir[kFilePathCap];
  size_t cut = len;
  while (cut > 0 && !IsSeparator(file_path[cut - 1])) --cut;
  if (cut == 0 && len >= 2 && file_path[1] == ':') cut = 2;
  size_t dir_len = cut;
  bool root = dir_len == 1 || (dir_len == 3 && file_path[1] == ':');
  if (dir_len > 1 && IsSeparator(file_path[dir_len - 1]) && !root) --dir_len;
  if (dir_len == 0) {
    dir[0] = '.';
    dir_len = 1;
  } else {
    memcpy(dir, file_path, dir_len);
  }
  dir[dir_len] = '\0';
  if (dir_len == 2 && dir[1] == ':') {
    dir[2] = '.';
    dir[3] = '\0';
  }
  HANDLE h = CreateFileA(dir, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return kLockAbsent;
    Note(why, "open the directory of", file_path);
    return kLockFailed;
  }
  BY_HANDLE_FILE_INFORMATION info;
  BOOL ok = GetFileInformationByHandle(h, &info);
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    SetLastError(ok ? ERROR_DIRECTORY : e);
    Note(why, "examine the directory of", file_path);
    return kLockFailed;
  }
  char name[96];
  snprintf(name, sizeof(name), "Global\\nordaio-pse-dir-%08lx-%08lx%08lx",
           static_cast<unsigned long>(info.dwVolumeSerialNumber), static_cast<unsigned long>(info.nFileIndexHigh),
           static_cast<unsigned long>(info.nFileIndexLow));
  return WaitNamed(name, wait_ms, lock, why);
}

int LockName(const char *name, unsigned wait_ms, ProcessLock *lock, LockFailure *why) {
  *lock = ProcessLock();
  size_t n = name != nullptr ? strlen(name) : 0;
  bool allowed = n > 0 && n <= 64 && name[0] != '.';
  for (size_t i = 0; allowed && i < n; ++i) {
    char c = name[i];
    allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  }
  if (!allowed) {
    SetLastError(ERROR_INVALID_PARAMETER);
    Note(why, "name the lock", name);
    return kLockFailed;
  }
  char full[96];
  snprintf(full, sizeof(full), "Global\\nordaio-%s", name);
  return WaitNamed(full, wait_ms, lock, why);
}

void Unlock(ProcessLock *lock) {
  if (lock == nullptr) return;
  if (lock->handle != kNoHandle) {
    HANDLE m = reinterpret_cast<HANDLE>(lock->handle);
    ReleaseMutex(m);
    CloseHandle(m);
  }
  *lock = ProcessLock();
}

}  // namespace platform
}  // namespace nordaio
