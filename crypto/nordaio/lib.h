// Library frame: attach and detach, the numbered locks, the thread id and
// the locked add. Module crypto/nordaio/nordaio.
#ifndef NORDAIO_CRYPTO_NORDAIO_LIB_H
#define NORDAIO_CRYPTO_NORDAIO_LIB_H

#include <stdint.h>

#include "crypto/internal.h"

// Lock numbers (the others exist only to keep the numbering).
enum {
  LOCK_ERR = 1,
  LOCK_ERR_HASH = 2,
  LOCK_DEBUG_MALLOC = 18,
  LOCK_BIO = 19,
  LOCK_PSE = 25,
  LOCK_ETOKEN = 31,
  LOCK_RUTOKEN = 35,
  LOCK_PKCS11 = 36,
  LOCK_COUNT = 38,
};

// Lock mode bits.
enum {
  LOCK_MODE_LOCK = 1,
  LOCK_MODE_UNLOCK = 2,
  LOCK_MODE_READ = 4,
  LOCK_MODE_WRITE = 8,
};

using LIB_locking_cb = void (*)(int mode, int lock, const char *file, int line);

int LIB_attach();
void LIB_detach();
// True between a successful attach and the detach. Exports that find it
// false return their failure value and touch nothing (POSIX cannot refuse
// a load the way DllMain can).
bool LIB_is_ready();
// Process detach: LIB_detach when the library is unloaded from a running
// process; when the whole process is ending, LIB_detach_at_exit, which
// takes no lock and releases nothing, and only marks the library detached.
void LIB_process_detach(bool process_exiting);
void LIB_detach_at_exit();

int LIB_create_locks();
void LIB_destroy_locks();
void LIB_set_locking_callback(LIB_locking_cb cb);
void LIB_lock(int mode, int lock, const char *file, int line);
void LIB_lock_callback(int mode, int lock, const char *file, int line);
uint32_t LIB_thread_id();
int LIB_add_locked(int *value, int amount, int lock, const char *file, int line);

// Thread detach: drops the detaching thread's error queue.
void LIB_thread_detach();

#define LIB_W_LOCK(n) LIB_lock(LOCK_MODE_LOCK | LOCK_MODE_WRITE, (n), __FILE__, __LINE__)
#define LIB_W_UNLOCK(n) LIB_lock(LOCK_MODE_UNLOCK | LOCK_MODE_WRITE, (n), __FILE__, __LINE__)
#define LIB_R_LOCK(n) LIB_lock(LOCK_MODE_LOCK | LOCK_MODE_READ, (n), __FILE__, __LINE__)
#define LIB_R_UNLOCK(n) LIB_lock(LOCK_MODE_UNLOCK | LOCK_MODE_READ, (n), __FILE__, __LINE__)

namespace nordaio {

// Holds one numbered lock for a scope.
class ScopedLock {
 public:
  ScopedLock(int lock, bool write) : lock_(lock), write_(write) {
    LIB_lock(LOCK_MODE_LOCK | (write ? LOCK_MODE_WRITE : LOCK_MODE_READ), lock_, __FILE__, __LINE__);
  }
  ~ScopedLock() {
    LIB_lock(LOCK_MODE_UNLOCK | (write_ ? LOCK_MODE_WRITE : LOCK_MODE_READ), lock_, __FILE__,
             __LINE__);
  }
  ScopedLock(const ScopedLock &) = delete;
  ScopedLock &operator=(const ScopedLock &) = delete;

 private:
  int lock_;
  bool write_;
};

}  // namespace nordaio

#endif  // NORDAIO_CRYPTO_NORDAIO_LIB_H
