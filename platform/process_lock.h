// Locks between processes, for the key stores: one process (and one
// thread) at a time works on a store.
//
// A store on disk is locked on its directory itself, so the lock leaves no
// entry behind: POSIX an exclusive flock of the open directory (which holds
// between the threads of one process too, each lock being its own open
// description); Windows a named mutex keyed by the directory's volume and
// file index (a mutex belongs to a thread, so threads are kept apart too).
// A store on a token is locked under a name that stands for the token:
// POSIX a lock file in the user's runtime directory ($XDG_RUNTIME_DIR/
// nordaio), or when none is set in a private directory of the user under
// the temporary directory ($TMPDIR or /tmp, "nordaio-<uid>"); Windows a
// named mutex.
//
// Nothing here allocates. The file-system steps go through the table of
// file operations (platform/file_ops.h), so tests see and fail them.
#ifndef NORDAIO_PLATFORM_PROCESS_LOCK_H
#define NORDAIO_PLATFORM_PROCESS_LOCK_H

#include <stddef.h>
#include <stdint.h>

#include "platform/file_ops.h"

namespace nordaio {
namespace platform {

// One held lock. Zero-initialised: none.
struct ProcessLock {
  Handle handle = kNoHandle;  // POSIX: the locked descriptor; Windows: the mutex
  const FileOps *ops = nullptr;  // the table it was opened through (POSIX)
  unsigned long long device = 0, inode = 0;  // a directory held for this thread
  bool directory = false;  // registered as held by this thread (POSIX)
  bool nested = false;     // this thread held it already: nothing to release
};

// What a lock that could not be had was doing, for the message.
struct LockFailure {
  const char *step = nullptr;  // "open the directory", ...
  char object[512] = {};       // the path or name it concerned
};

enum LockOutcome {
  kLockHeld = 0,
  kLockBusy = 1,     // another process (or thread) held it for the whole wait
  kLockAbsent = 2,   // the store's directory is not there (LockDirectoryOf)
  kLockFailed = -1,  // it could not be made; LastError() and `why` say why
};

// Locks the directory that holds `file_path` (the library's path text;
// links on the way are followed as a read follows them). Waits at most
// wait_ms milliseconds for another holder. A thread that holds the lock of
// that directory already gets it again at once (`nested`).
int LockDirectoryOf(const char *file_path, unsigned wait_ms, ProcessLock *lock, LockFailure *why);

// Locks the name (letters, digits, '-', '.'; at most 64 characters) in the
// user's runtime directory, waiting at most wait_ms milliseconds.
int LockName(const char *name, unsigned wait_ms, ProcessLock *lock, LockFailure *why);

// A clock of milliseconds that only goes forward (for shared deadlines).
long long LockClockMs();

// Releases a lock that LockDirectoryOf or LockName gave (a lock not held
// is left alone); the record is empty afterwards.
void Unlock(ProcessLock *lock);

// True when the calling thread holds the key-store lock of the directory
// with this identity (the file operations grant that thread the
// directory's own locks at once: it has the directory to itself).
bool ThreadHoldsDirectory(unsigned long long device, unsigned long long inode);
// True when the calling thread holds any such lock (a cheap first test).
bool ThreadHoldsAnyDirectory();

}  // namespace platform
}  // namespace nordaio

#endif  // NORDAIO_PLATFORM_PROCESS_LOCK_H
