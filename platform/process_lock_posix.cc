// Locks between processes on POSIX: flock of the store's directory, or of
// a lock file in the user's runtime directory.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "platform/file_ops.h"
#include "platform/platform.h"
#include "platform/process_lock.h"

namespace nordaio {
namespace platform {
namespace {

// Windows numbering, as LastError() reports.
constexpr unsigned long kNotFound = 2;
constexpr unsigned long kPathNotFound = 3;
constexpr unsigned long kAccessDenied = 5;
constexpr unsigned long kAlreadyExists = 183;
constexpr unsigned long kFileExists = 80;

// Directories whose key-store lock this thread holds: a thread works on
// one store at a time; a password callback that opens a second store from
// inside a token operation is the deepest nesting there is.
constexpr int kHeldMax = 4;
struct HeldDir {
  unsigned long long device, inode;
};
thread_local HeldDir t_held[kHeldMax];
thread_local int t_held_count = 0;

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Note(LockFailure *why, const char *step, const char *object) {
  if (why == nullptr) return;
  why->step = step;
  snprintf(why->object, sizeof(why->object), "%s", object != nullptr ? object : "");
}

// Takes the exclusive lock of `h`, trying again until the deadline. The
// waits are short: a holder's turn ends at an instant nobody announces,
// and a waiter that sleeps long lets the holder take its next turn first.
int Acquire(const FileOps *ops, Handle h, unsigned wait_ms) {
  const long long deadline = NowMs() + wait_ms;
  for (unsigned pause = 1;; pause = pause < 4 ? pause * 2 : 5) {
    if (ops->lock(ops, h, kLockExclusive | kLockTry) == 0) return kLockHeld;
    if (errno != EBUSY && errno != EWOULDBLOCK && errno != EINTR) return kLockFailed;
    long long left = deadline - NowMs();
    if (left <= 0) return kLockBusy;
    SleepMilliseconds(static_cast<unsigned>(left < pause ? left : pause));
  }
}

bool Register(const FileStatus &st) {
  if (t_held_count == kHeldMax) return false;
  t_held[t_held_count].device = st.device;
  t_held[t_held_count].inode = st.inode;
  ++t_held_count;
  return true;
}

void Unregister(unsigned long long device, unsigned long long inode) {
  for (int i = t_held_count - 1; i >= 0; --i) {
    if (t_held[i].device == device && t_held[i].inode == inode) {
      for (int k = i; k + 1 < t_held_count; ++k) t_held[k] = t_held[k + 1];
      --t_held_count;
      return;
    }
  }
}

// A directory of the user's own that nobody else may write to.
bool Private(const FileStatus &st) {
  return (st.mode & 0x4000) != 0 && st.owner == EffectiveUser() && (st.perm & 022) == 0;
}

// Opens the directory of the lock files: $XDG_RUNTIME_DIR/nordaio, or
// <temporary directory>/nordaio-<uid>; each level that the library makes
// is created 0700 and opened without following a link, and every level
// must be the user's own and closed to others.
int OpenLockDir(const FileOps *ops, Handle *out, LockFailure *why) {
  *out = kNoHandle;
  char base[kFilePathCap];
  char sub[32];
  bool runtime = ReadUserSetting("XDG_RUNTIME_DIR", base, sizeof(base));
  if (runtime) {
    snprintf(sub, sizeof(sub), "nordaio");
  } else {
    if (!ReadUserSetting("TMPDIR", base, sizeof(base)) || base[0] != '/') snprintf(base, sizeof(base), "/tmp");
    snprintf(sub, sizeof(sub), "nordaio-%lld", EffectiveUser());
  }
  if (base[0] != '/') {
    SetLastError(kPathNotFound);
    Note(why, "use the runtime directory (XDG_RUNTIME_DIR is not an absolute path)", base);
    return -1;
  }
  Handle top;
  if (ops->open_dir(ops, base, &top) != 0) {
    Note(why, runtime ? "open the runtime directory" : "open the temporary directory", base);
    return -1;
  }
  DirCloser close_top(ops, top);
  FileStatus st;
  if (ops->stat_handle(ops, top, &st) != 0) {
    Note(why, "examine the runtime directory", base);
    return -1;
  }
  // The runtime directory is the user's own; the temporary directory is
  // shared by design, and only the level below it is the user's.
  if (runtime && !Private(st)) {
    SetLastError(kAccessDenied);
    Note(why, "use the runtime directory (another user owns it, or others may write to it)", base);
    return -1;
  }
  char shown[kFilePathCap + 40];
  snprintf(shown, sizeof(shown), "%s/%s", base, sub);
  if (ops->mkdir_at(ops, top, sub) != 0) {
    unsigned long e = LastError();
    if (e != kAlreadyExists && e != kFileExists) {
      Note(why, "create the lock directory", shown);
      return -1;
    }
  }
  Handle dir;
  if (ops->open_at(ops, top, sub, kOpenRead | kOpenDirectory | kOpenNoFollow, 0, &dir) != 0) {
    Note(why, "open the lock directory (a link or no directory is refused)", shown);
    return -1;
  }
  if (ops->stat_handle(ops, dir, &st) != 0) {
    Note(why, "examine the lock directory", shown);
    ops->close_dir(ops, dir);
    return -1;
  }
  if (!Private(st)) {
    ops->close_dir(ops, dir);
    SetLastError(kAccessDenied);
    Note(why, "use the lock directory (another user owns it, or others may write to it)", shown);
    return -1;
  }
  *out = dir;
  return 0;
}

bool NameAllowed(const char *name) {
  size_t n = 0;
  for (; name[n] != '\0'; ++n) {
    char c = name[n];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok || n == 64) return false;
  }
  return n > 0 && name[0] != '.';
}

}  // namespace

long long LockClockMs() { return NowMs(); }

bool ThreadHoldsAnyDirectory() { return t_held_count > 0; }

bool ThreadHoldsDirectory(unsigned long long device, unsigned long long inode) {
  for (int i = 0; i < t_held_count; ++i)
    if (t_held[i].device == device && t_held[i].inode == inode) return true;
  return false;
}

int LockDirectoryOf(const char *file_path, unsigned wait_ms, ProcessLock *lock, LockFailure *why) {
  *lock = ProcessLock();
  const FileOps *ops = CurrentFileOps();
  const long long start = NowMs();
  // The path is resolved again once the lock is had: a directory renamed
  // or swapped meanwhile is not the store's any more, and the lock is
  // taken again on the one the path names now.
  for (int attempt = 0;; ++attempt) {
    Handle dir;
    char name[kFileNameCap];
    if (OpenParent(ops, file_path, &dir, name) != 0) {
      unsigned long e = LastError();
      if (e == kNotFound || e == kPathNotFound) return kLockAbsent;
      Note(why, "open the directory of", file_path);
      return kLockFailed;
    }
    FileStatus st;
    if (ops->stat_handle(ops, dir, &st) != 0) {
      Note(why, "examine the directory of", file_path);
      ops->close_dir(ops, dir);
      return kLockFailed;
    }
    if (ThreadHoldsDirectory(st.device, st.inode)) {
      ops->close_dir(ops, dir);
      lock->nested = true;
      return kLockHeld;
    }
    long long spent = NowMs() - start;
    unsigned left = spent >= wait_ms ? 0u : static_cast<unsigned>(wait_ms - spent);
    int r = Acquire(ops, dir, left);
    if (r != kLockHeld) {
      if (r == kLockFailed) Note(why, "lock the directory of", file_path);
      unsigned long e = LastError();
      ops->close_dir(ops, dir);
      SetLastError(e);
      return r;
    }
    Handle again;
    char again_name[kFileNameCap];
    FileStatus now;
    bool same = OpenParent(ops, file_path, &again, again_name) == 0;
    if (same) {
      same = ops->stat_handle(ops, again, &now) == 0 && SameFile(now, st);
      ops->close_dir(ops, again);
    }
    if (same) {
      if (!Register(st)) {
        ops->lock(ops, dir, kLockRelease);
        ops->close_dir(ops, dir);
        SetLastError(kAccessDenied);
        Note(why, "lock the directory of (this thread holds too many key-store locks)", file_path);
        return kLockFailed;
      }
      lock->handle = dir;
      lock->device = st.device;
      lock->inode = st.inode;
      lock->directory = true;
      return kLockHeld;
    }
    ops->lock(ops, dir, kLockRelease);
    ops->close_dir(ops, dir);
    if (attempt == 8) {
      SetLastError(kNotFound);
      Note(why, "lock the directory of (it keeps being replaced)", file_path);
      return kLockFailed;
    }
  }
}

int LockName(const char *name, unsigned wait_ms, ProcessLock *lock, LockFailure *why) {
  *lock = ProcessLock();
  if (name == nullptr || !NameAllowed(name)) {
    SetLastError(87);
    Note(why, "name the lock", name);
    return kLockFailed;
  }
  const FileOps *ops = CurrentFileOps();
  Handle dir;
  if (OpenLockDir(ops, &dir, why) != 0) return kLockFailed;
  DirCloser close_dir(ops, dir);
  Handle h;
  if (ops->open_at(ops, dir, name, kOpenRead | kOpenCreate | kOpenNoFollow, 0600, &h) != 0) {
    Note(why, "open the lock file", name);
    return kLockFailed;
  }
  FileStatus st;
  if (ops->stat_handle(ops, h, &st) != 0 || (st.mode & 0x8000) == 0 || st.owner != EffectiveUser()) {
    ops->close(ops, h);
    SetLastError(kAccessDenied);
    Note(why, "use the lock file (not a file of the user's own)", name);
    return kLockFailed;
  }
  int r = Acquire(ops, h, wait_ms);
  if (r != kLockHeld) {
    if (r == kLockFailed) Note(why, "lock the lock file", name);
    unsigned long e = LastError();
    ops->close(ops, h);
    SetLastError(e);
    return r;
  }
  lock->handle = h;
  return kLockHeld;
}

void Unlock(ProcessLock *lock) {
  if (lock == nullptr) return;
  if (lock->handle != kNoHandle) {
    const FileOps *ops = CurrentFileOps();
    if (lock->directory) {
      Unregister(lock->device, lock->inode);
      ops->lock(ops, lock->handle, kLockRelease);
      ops->close_dir(ops, lock->handle);
    } else {
      ops->lock(ops, lock->handle, kLockRelease);
      ops->close(ops, lock->handle);
    }
  }
  *lock = ProcessLock();
}

}  // namespace platform
}  // namespace nordaio
