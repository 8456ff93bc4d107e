// The lock of a key store: PSE_CTX_read and PSE_CTX_write hold it for the
// whole transfer, so that two processes (or two threads) never work on one
// store at the same time: a write never meets another write, and a read
// (which renews or drops the random state, so it writes too) never sees a
// write half done. Module crypto/nordaio/nordaio.
//
// The store is the one whose master-key file the context names (its
// explicit path, else the file of the PSE directory); components placed
// elsewhere go under that same lock.
//   disk    the directory that holds the master-key file, locked itself
//           (no entry is added to it); a write makes the directory first
//           when it is missing, as the write of the file would.
//   token   a lock named after the token, in the user's runtime directory
//           (platform/process_lock.h): ruToken, eToken and PKCS#11 by the
//           token's serial number, iButton by the adapter port, eToken R2
//           by the reader (each of the ten readers a path without one may
//           reach).
// A second caller waits up to 10 seconds (NORDAIO_PSE_LOCK_WAIT_MS sets
// the wait in milliseconds), then fails with reason PSE_R_IN_USE. A lock
// that cannot be made fails the call with its cause: the transfer never
// runs unlocked.
#ifndef NORDAIO_CRYPTO_NORDAIO_PSE_LOCK_H
#define NORDAIO_CRYPTO_NORDAIO_PSE_LOCK_H

#include "crypto/nordaio/norda.h"
#include "platform/process_lock.h"

// Reasons (library 66) of a lock that could not be had.
#define PSE_R_IN_USE 140       // "the key store is in use by another process"
#define PSE_R_LOCK_FAILED 141  // "the key store could not be locked"

// The wait when NORDAIO_PSE_LOCK_WAIT_MS does not set one.
#define PSE_LOCK_WAIT_MS 10000u

// Locks of one store at most (the eToken R2 readers), and room for a name.
#define PSE_LOCK_MAX 10
#define PSE_LOCK_NAME_CAP 72

namespace nordaio {

class PseLock {
 public:
  PseLock() = default;
  ~PseLock() { Release(); }
  PseLock(const PseLock &) = delete;
  PseLock &operator=(const PseLock &) = delete;

  // Takes the lock of the store that `ctx` names, for the export `func`
  // (PSE_F_PSE_CTX_READ or PSE_F_PSE_CTX_WRITE). True when it is held, or
  // when the transfer reads and writes no file at all (a read with every
  // component and the random state in memory, or a context that names no
  // file the transfer could use); false with the cause queued.
  bool Acquire(const PSE_CTX *ctx, int func);
  void Release();

 private:
  platform::ProcessLock locks_[PSE_LOCK_MAX];
  int count_ = 0;
};

// The names of the locks that stand for the token of a token path, in the
// order they are taken, into `names`; their count. Made without a login.
int PseTokenLockNames(const char *path, char names[PSE_LOCK_MAX][PSE_LOCK_NAME_CAP]);

}  // namespace nordaio

#endif  // NORDAIO_CRYPTO_NORDAIO_PSE_LOCK_H
