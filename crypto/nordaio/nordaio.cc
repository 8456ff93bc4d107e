// The library frame: attach and detach, the table of numbered locks, the
// thread id, the locked add, and the memory-release exports.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "crypto/bio/bio.h"
#include "crypto/bio/bss_et.h"
#include "crypto/bio/bss_sdk.h"
#include "crypto/bio/bss_tm.h"
#include "crypto/p11/p11.h"
#include "crypto/buffer/buffer.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"
#include "crypto/nordaio/norda.h"
#include "include/nordaio.h"
#include "platform/platform.h"

namespace plat = nordaio::platform;

// Error-string loaders of the modules (their tables live beside their code).
void ETOKEN_add_error_strings();
void RTSDK_add_error_strings();
void CADB_add_error_strings();

namespace {

plat::Mutex *g_locks[LOCK_COUNT] = {};
std::atomic<LIB_locking_cb> g_locking_cb{nullptr};
std::atomic<bool> g_initialised{false};
// Why the library is not ready (NDLIB_attach_error); NULL once attached.
std::atomic<const char *> g_attach_failure{"the library has not been attached to this process"};

}  // namespace

// ---- Locks ----------------------------------------------------------------

void LIB_lock_callback(int mode, int lock, const char *, int) {
  if (lock < 0 || lock >= LOCK_COUNT || g_locks[lock] == nullptr) return;
  if (mode & LOCK_MODE_LOCK)
    plat::LockMutex(g_locks[lock]);
  else
    plat::UnlockMutex(g_locks[lock]);
}

void LIB_set_locking_callback(LIB_locking_cb cb) { g_locking_cb.store(cb); }

void LIB_lock(int mode, int lock, const char *file, int line) {
  LIB_locking_cb cb = g_locking_cb.load();
  if (cb != nullptr) cb(mode, lock, file, line);
}

int LIB_create_locks() {
  for (int i = 0; i < LOCK_COUNT; ++i) {
    g_locks[i] = plat::CreateMutex();
    if (g_locks[i] == nullptr) return 0;
  }
  LIB_set_locking_callback(LIB_lock_callback);
  return 1;
}

void LIB_destroy_locks() {
  LIB_set_locking_callback(nullptr);
  for (auto &m : g_locks) {
    if (m != nullptr) {
      plat::DestroyMutex(m);
      m = nullptr;
    }
  }
}

uint32_t LIB_thread_id() { return plat::CurrentThreadId(); }

int LIB_add_locked(int *value, int amount, int lock, const char *file, int line) {
  LIB_lock(LOCK_MODE_LOCK | LOCK_MODE_WRITE, lock, file, line);
  int result = (*value += amount);
  LIB_lock(LOCK_MODE_UNLOCK | LOCK_MODE_WRITE, lock, file, line);
  return result;
}

// ---- Attach and detach ------------------------------------------------------

bool LIB_is_ready() { return g_initialised.load(std::memory_order_acquire); }

void LIB_thread_detach() {
  if (LIB_is_ready()) ERR_drop_queue(0);
}

int LIB_attach() {
  if (g_initialised.load()) return 1;

  // Every lock must exist before any shared state is touched: a library
  // running with a missing mutex would leave that state unguarded, so a
  // failed creation fails the attach.
  if (!LIB_create_locks()) {
    LIB_destroy_locks();
    g_attach_failure.store("the library could not create its locks (the system is out of resources)");
    return 0;
  }
  if (!plat::InstallThreadExitHook(LIB_thread_detach)) {
    LIB_destroy_locks();
    g_attach_failure.store("the library could not watch thread ends (the system is out of resources)");
    return 0;
  }
  LIB_W_LOCK(LOCK_PSE);
  if (!NORDA_bind()) {
    plat::RemoveThreadExitHook();
    LIB_destroy_locks();
    g_attach_failure.store(NORDA_bind_failure());
    return 0;
  }
  LIB_set_mem_functions(malloc, realloc, free);

  // Token vendors' libraries: each optional, in this order: eToken R2,
  // eToken SDK, ruToken, Touch Memory.
  ETR2_load();
  ETSDK_load();
  RTSDK_load();
  IBUTTON_load();
  CADB_p11_register();

  BIO_add_error_strings();
  ETOKEN_add_error_strings();
  RTSDK_add_error_strings();
  CADB_add_error_strings();
  BUF_add_error_strings();
  PKCS11_add_error_strings();

  g_attach_failure.store(nullptr);
  g_initialised.store(true, std::memory_order_release);
  LIB_W_UNLOCK(LOCK_PSE);
  return 1;
}

void LIB_detach() {
  if (!g_initialised.load()) return;
  LIB_W_LOCK(LOCK_PSE);
  ERR_release_maps();
  // Token vendors' libraries: Touch Memory, eToken R2, eToken SDK, ruToken.
  IBUTTON_unload();
  ETR2_unload();
  ETSDK_unload();
  RTSDK_unload();
  CADB_p11_unregister();
  P11_unload();
  NORDA_unbind();
  plat::RemoveThreadExitHook();
  LIB_destroy_locks();
  g_attach_failure.store("the library has been detached from this process");
  g_initialised.store(false, std::memory_order_release);
}

// The process is ending (Windows: DllMain's reserved argument is not
// NULL). The other threads are gone, perhaps in the middle of a locked
// section, and the modules this library loaded may have been detached
// already: waiting for a lock could hang the exit and calling into or
// freeing a module could crash it. Nothing is waited for and nothing is
// released (the system takes back the memory, handles and modules); the
// library only stops serving the calls that the rest of the shutdown may
// still make.
void LIB_detach_at_exit() {
  if (!g_initialised.load()) return;
  g_attach_failure.store("the process is ending");
  g_initialised.store(false, std::memory_order_release);
  LIB_set_locking_callback(nullptr);
}

void LIB_process_detach(bool process_exiting) {
  if (process_exiting)
    LIB_detach_at_exit();
  else
    LIB_detach();
}

// ---- Memory exports ---------------------------------------------------------

extern "C" NORDAIO_API void NORDAIO_CALL NDLIB_mem_free(void *block) {
  if (!LIB_is_ready() || block == nullptr) return;
  LIB_free(block);
}

extern "C" NORDAIO_API void NORDAIO_CALL NDLIB_mem_clear_free(void *block, unsigned int length) {
  if (!LIB_is_ready() || block == nullptr) return;
  nordaio::SecureZero(block, length);
  LIB_free(block);
}

extern "C" NORDAIO_API const char *NORDAIO_CALL NDLIB_attach_error(void) { return g_attach_failure.load(); }

// ---- Error exports: this library's queue merged with the crypto library's --

extern "C" NORDAIO_API int NORDAIO_CALL ERR_get_last_error(void) {
  if (!LIB_is_ready()) return 0;
  int n = nordaio::Norda().ERR_get_last_error();
  if (n != 0) return n;
  return ERR_get_thread_last_error();
}

extern "C" NORDAIO_API void NORDAIO_CALL ERR_set_last_error(int number) {
  if (!LIB_is_ready()) return;
  nordaio::Norda().ERR_set_last_error(number);
  ERR_set_thread_last_error(number);
}

extern "C" NORDAIO_API char *NORDAIO_CALL ERR_get_errors(void) {
  if (!LIB_is_ready()) return nullptr;
  const nordaio::NordaApi &norda = nordaio::Norda();
  BIO *mem = BIO_new(BIO_s_memory_buffer());
  if (mem == nullptr) return nullptr;

  char *theirs = norda.ERR_get_errors();
  if (theirs != nullptr) {
    BIO_write(mem, theirs, static_cast<int>(strlen(theirs)));
    norda.NDLIB_mem_free(theirs);
  }
  norda.ERR_remove_state(0);

  char *ours = ERR_queue_text();
  if (ours != nullptr) {
    BIO_write(mem, ours, static_cast<int>(strlen(ours)));
    LIB_free(ours);
  }
  ERR_drop_queue(0);

  char *result = nullptr;
  BUF_MEM *bm = nullptr;
  BIO_ctrl(mem, BIO_C_GET_BUF_MEM_PTR, 0, &bm);
  if (bm != nullptr && bm->length > 0) {
    result = static_cast<char *>(LIB_malloc(static_cast<size_t>(bm->length) + 1));
    if (result != nullptr) {
      memcpy(result, bm->data, static_cast<size_t>(bm->length));
      result[bm->length] = '\0';
    }
  }
  BIO_free(mem);
  return result;
}

extern "C" NORDAIO_API void NORDAIO_CALL ERR_print_errors_file(const char *path) {
  if (!LIB_is_ready() || path == nullptr) return;
  FILE *f = plat::OpenFile(path, "w");
  if (f == nullptr) return;
  const nordaio::NordaApi &norda = nordaio::Norda();
  char *theirs = norda.ERR_get_errors();
  if (theirs != nullptr) {
    fprintf(f, "%s", theirs);
    norda.NDLIB_mem_free(theirs);
  }
  ERR_print_queue(f);
  fclose(f);
}

extern "C" NORDAIO_API void NORDAIO_CALL ERR_remove_state(unsigned int thread_id) {
  if (!LIB_is_ready()) return;
  nordaio::Norda().ERR_remove_state(thread_id);
  ERR_drop_queue(thread_id);
}

// The same function under a name of its own, which the header makes programs
// call: OpenSSL's libcrypto exports an ERR_remove_state too, and a program
// linked with both would otherwise reach whichever library comes first.
extern "C" NORDAIO_API void NORDAIO_CALL nordaio_ERR_remove_state(unsigned int thread_id) {
  ERR_remove_state(thread_id);
}
