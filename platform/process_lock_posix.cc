// Locks between processes on POSIX: flock of the store's directory, or of
// a lock file in the user's runtime directory.
//
// flock has no timed wait, so a waiter tries again every few milliseconds.
// Alone, that would let a holder that ends its turn and at once starts the
// next take the lock again before a sleeping waiter looks: a waiter could
// wait out its whole time behind a busy writer. So every lock has a
// turnstile, a second lock file "<name>.wait" beside it: whoever wants the
// lock passes the turnstile first and holds it while it waits, and lets go
// of it once it has the lock. A holder that comes back for its next turn
// finds the turnstile held by the waiter and waits behind it.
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
constexpr unsigned long kInvalidParameter = 87;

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

// Tries the exclusive lock of `h` until the deadline.
int Poll(const FileOps *ops, Handle h, long long deadline) {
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
// <temporary directory>/nordaio-<uid>. The level the library makes is
// created 0700 and opened without following a link, and it must be the
// user's own and closed to others; so must the runtime directory.
int OpenLockDir(const FileOps *ops, Handle *out, LockFailure *why) {
  *out = kNoHandle;
  char base[kFilePathCap];
  char sub[32];
  Setting runtime_setting = ReadUserSetting("XDG_RUNTIME_DIR", base, sizeof(base));
  if (runtime_setting == Setting::kTooLong) {
    SetLastError(kPathNotFound);
    Note(why, "use the runtime directory (XDG_RUNTIME_DIR is too long)", "");
    return -1;
  }
  bool runtime = runtime_setting == Setting::kSet;
  if (runtime) {
    snprintf(sub, sizeof(sub), "nordaio");
    if (base[0] != '/') {
      SetLastError(kPathNotFound);
      Note(why, "use the runtime directory (XDG_RUNTIME_DIR is not an absolute path)", base);
      return -1;
    }
  } else {
    if (ReadUserSetting("TMPDIR", base, sizeof(base)) != Setting::kSet || base[0] != '/') snprintf(base, sizeof(base), "/tmp");
    snprintf(sub, sizeof(sub), "nordaio-%lld", EffectiveUser());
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
  // The temporary directory is shared by design; only the level below it
  // is the user's.
  if (runtime && !Private(st)) {
    SetLastError(kAccessDenied);
    Note(why, "use the runtime directory (another user owns it, or others may write to it)", base);
    return -1;
  }
  char shown[kFilePathCap + 40];
  snprintf(shown, sizeof(shown), "%s/%s", base, sub);
  // Made the first time (0700): an existing one is opened as it is, and
  // then has to pass the same checks.
  const unsigned kAsDir = kOpenRead | kOpenDirectory | kOpenNoFollow;
  Handle dir;
  if (ops->open_at(ops, top, sub, kAsDir, 0, &dir) != 0) {
    if (LastError() != kNotFound) {
      Note(why, "open the lock directory (a link or no directory is refused)", shown);
      return -1;
    }
    if (ops->mkdir_at(ops, top, sub) != 0 && errno != EEXIST) {
      Note(why, "create the lock directory", shown);
      return -1;
    }
    if (ops->open_at(ops, top, sub, kAsDir, 0, &dir) != 0) {
      Note(why, "open the lock directory (a link or no directory is refused)", shown);
      return -1;
    }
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

// Opens (creating 0600) the lock file `name`, a regular file of the
// user's own, never through a link.
int OpenLockFile(const FileOps *ops, Handle dir, const char *name, Handle *out, LockFailure *why) {
  Handle h;
  if (ops->open_at(ops, dir, name, kOpenRead | kOpenCreate | kOpenNoFollow, 0600, &h) != 0) {
    Note(why, "open the lock file", name);
    return -1;
  }
  FileStatus st;
  if (ops->stat_handle(ops, h, &st) != 0 || (st.mode & 0x8000) == 0 || st.owner != EffectiveUser()) {
    ops->close(ops, h);
    SetLastError(kAccessDenied);
    Note(why, "use the lock file (not a file of the user's own)", name);
    return -1;
  }
  *out = h;
  return 0;
}

// The turnstile of a lock (see the top of this file), opened; kNoHandle
// when there is none to open.
struct Turnstile {
  const FileOps *ops = nullptr;
  Handle h = kNoHandle;
  ~Turnstile() {
    if (h != kNoHandle) {
      ops->lock(ops, h, kLockRelease);
      ops->close(ops, h);
    }
  }
};

// Takes `h` through the turnstile: the turnstile first (held while this
// caller waits), then the lock, then the turnstile is let go.
int TakeInTurn(const FileOps *ops, Handle h, Turnstile *gate, long long deadline) {
  if (gate->h != kNoHandle) {
    int r = Poll(gate->ops, gate->h, deadline);
    if (r != kLockHeld) return r;
  }
  int r = Poll(ops, h, deadline);
  if (gate->h != kNoHandle) {
    gate->ops->lock(gate->ops, gate->h, kLockRelease);
    gate->ops->close(gate->ops, gate->h);
    gate->h = kNoHandle;
  }
  return r;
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
  const long long deadline = NowMs() + wait_ms;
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
    // The directory's turnstile is a file of the user's lock directory,
    // named after the directory's identity. It only keeps the turns fair
    // among the user's own processes; the lock is the directory's, so a
    // turnstile that cannot be had (no usable lock directory) costs the
    // fairness, never the exclusion. The system's own table: what a test
    // makes the file operations do concerns the store, not this aid.
    Turnstile gate;
    gate.ops = SystemFileOps();
    Handle gate_dir;
    if (OpenLockDir(gate.ops, &gate_dir, nullptr) == 0) {
      char gate_name[80];
      snprintf(gate_name, sizeof(gate_name), "pse-dir-%llx-%llx.wait", st.device, st.inode);
      if (OpenLockFile(gate.ops, gate_dir, gate_name, &gate.h, nullptr) != 0) gate.h = kNoHandle;
      gate.ops->close_dir(gate.ops, gate_dir);
    }
    int r = TakeInTurn(ops, dir, &gate, deadline);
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
      lock->ops = ops;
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
  if (name == nullptr || !NameAllowed(name) || strlen(name) > 64 - 5) {
    SetLastError(kInvalidParameter);
    Note(why, "name the lock", name);
    return kLockFailed;
  }
  const long long deadline = NowMs() + wait_ms;
  const FileOps *ops = CurrentFileOps();
  Handle dir;
  if (OpenLockDir(ops, &dir, why) != 0) return kLockFailed;
  DirCloser close_dir(ops, dir);
  Handle h;
  if (OpenLockFile(ops, dir, name, &h, why) != 0) return kLockFailed;
  Turnstile gate;
  gate.ops = ops;
  char gate_name[72];
  snprintf(gate_name, sizeof(gate_name), "%s.wait", name);
  if (OpenLockFile(ops, dir, gate_name, &gate.h, why) != 0) {
    ops->close(ops, h);
    return kLockFailed;
  }
  int r = TakeInTurn(ops, h, &gate, deadline);
  if (r != kLockHeld) {
    if (r == kLockFailed) Note(why, "lock the lock file", name);
    unsigned long e = LastError();
    ops->close(ops, h);
    SetLastError(e);
    return r;
  }
  lock->handle = h;
  lock->ops = ops;
  return kLockHeld;
}

void Unlock(ProcessLock *lock) {
  if (lock == nullptr) return;
  if (lock->handle != kNoHandle) {
    const FileOps *ops = lock->ops != nullptr ? lock->ops : CurrentFileOps();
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
