// Choosing, loading and initialising the PKCS#11 module (see p11.h).
#include <string.h>

#include <atomic>

#include "crypto/p11/p11_int.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"
#include "platform/platform.h"

#define ERR_FILE "crypto/p11/p11_module"

namespace plat = nordaio::platform;

#ifndef NORDAIO_P11_PROXY
#ifdef _WIN32
#define NORDAIO_P11_PROXY "p11-kit-proxy.dll"
#else
#define NORDAIO_P11_PROXY ""
#endif
#endif

namespace {

// Written under lock 36 only; read without it once published.
std::atomic<CK_FUNCTION_LIST *> g_functions{nullptr};
plat::Module *g_module = nullptr;
bool g_we_initialised = false;
// The reason of the last failed load; 0 while no load was tried.
std::atomic<int> g_failure{0};
// The layer's recursive lock: made once, with the first load, and kept
// for the life of the process.
std::atomic<plat::Mutex *> g_layer{nullptr};
// The initialisation arguments' reserved text (NORDAIO_PKCS11_INIT_ARGS);
// the module may keep the pointer, so it lives as long as the module.
char g_init_reserved[1024];

// The load itself; returns 0 or a reason (pushes C_ failures itself).
int Load() {
  // The settings first: one that cannot be honoured loads nothing (a module
  // started without the arguments it was given fails anyway, for a
  // misleading cause; another module than the one named is never loaded).
  memset(g_init_reserved, 0, sizeof(g_init_reserved));
  plat::Setting init_args =
      plat::ReadUserSetting("NORDAIO_PKCS11_INIT_ARGS", g_init_reserved, sizeof(g_init_reserved));
  if (init_args == plat::Setting::kTooLong) return P11_R_BAD_INIT_ARGS;
  char path[1024];
  plat::Setting named = plat::ReadUserSetting("NORDAIO_PKCS11_MODULE", path, sizeof(path));
  if (named == plat::Setting::kTooLong) return P11_R_MODULE_LOAD;
  plat::Module *m = nullptr;
  if (named == plat::Setting::kSet) {
    m = plat::LoadModuleFile(path);
    if (m == nullptr) {
      // Either not absolute or not loadable; an absolute path that fails
      // to load is a different answer from a relative one.
#ifdef _WIN32
      bool absolute = (path[0] != '\0' && path[1] == ':') || (path[0] == '\\' && path[1] == '\\');
#else
      bool absolute = path[0] == '/';
#endif
      return absolute ? P11_R_MODULE_LOAD : P11_R_MODULE_PATH;
    }
  } else {
    const char *proxy = NORDAIO_P11_PROXY;
    if (proxy[0] == '\0') return P11_R_NO_MODULE;
#ifdef _WIN32
    m = plat::LoadModule(proxy);
#else
    m = plat::LoadModuleFile(proxy);
#endif
    if (m == nullptr) return P11_R_NO_MODULE;
  }

  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(plat::FindSymbol(m, "C_GetFunctionList"));
  if (get_list == nullptr) {
    plat::FreeModule(m);
    return P11_R_MODULE_LOAD;
  }
  CK_FUNCTION_LIST *list = nullptr;
  CK_RV rv = get_list(&list);
  if (rv != CKR_OK || list == nullptr || list->C_Initialize == nullptr) {
    if (rv != CKR_OK) P11_PUSH_RV(P11_F_C_GETFUNCTIONLIST, rv);
    plat::FreeModule(m);
    return P11_R_MODULE_LOAD;
  }
  if (g_layer.load(std::memory_order_acquire) == nullptr) {
    plat::Mutex *mu = plat::CreateMutex();
    if (mu == nullptr) {
      plat::FreeModule(m);
      return P11_R_MALLOC_FAILURE;
    }
    g_layer.store(mu, std::memory_order_release);
  }
  CK_C_INITIALIZE_ARGS init;
  memset(&init, 0, sizeof(init));
  init.flags = CKF_OS_LOCKING_OK;
  // Some modules take their configuration here (NSS's softoken, say).
  if (init_args == plat::Setting::kSet) init.pReserved = g_init_reserved;
  rv = list->C_Initialize(&init);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    P11_PUSH_RV(P11_F_C_INITIALIZE, rv);
    plat::FreeModule(m);
    return P11_R_MODULE_LOAD;
  }
  g_we_initialised = rv == CKR_OK;
  g_module = m;
  g_functions.store(list, std::memory_order_release);
  return 0;
}

}  // namespace

namespace nordaio {
namespace p11 {

const char kApplication[] = "nordaio";
const char kTmpSuffix[] = "/..";

CK_FUNCTION_LIST *Functions() { return g_functions.load(std::memory_order_acquire); }

void LockLayer() {
  plat::Mutex *mu = g_layer.load(std::memory_order_acquire);
  if (mu != nullptr) plat::LockMutex(mu);
}

void UnlockLayer() {
  plat::Mutex *mu = g_layer.load(std::memory_order_acquire);
  if (mu != nullptr) plat::UnlockMutex(mu);
}

bool ConnectionLost(CK_RV rv) {
  switch (rv) {
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_GENERAL_ERROR:
    case CKR_FUNCTION_FAILED:
    case CKR_CRYPTOKI_NOT_INITIALIZED:
      return true;
    default:
      return false;
  }
}

void PushRv(int func, CK_RV rv, const char *file, int line) {
  int reason = rv < static_cast<CK_RV>(P11_R_MALLOC_FAILURE) ? static_cast<int>(rv) : P11_R_VENDOR_DEFINED;
  ERR_push_error(ERR_LIB_PKCS11, func, reason, file, line);
}

void TrimField(const CK_UTF8CHAR *field, size_t n, char *out) {
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == '\0')) --n;
  memcpy(out, field, n);
  out[n] = '\0';
}

}  // namespace p11
}  // namespace nordaio

bool P11_available() {
  if (g_functions.load(std::memory_order_acquire) != nullptr) return true;
  int failure = g_failure.load(std::memory_order_acquire);
  if (failure == 0) {
    nordaio::ScopedLock lock(LOCK_PKCS11, true);
    if (g_functions.load(std::memory_order_acquire) != nullptr) return true;
    failure = g_failure.load(std::memory_order_acquire);
    if (failure == 0) {
      failure = Load();
      if (failure == 0) return true;
      g_failure.store(failure, std::memory_order_release);
    }
  }
  ERR_PUT(ERR_LIB_PKCS11, P11_F_LOAD, failure);
  return false;
}

void P11_forget_module() {
  // At unload no other thread calls in; the locks may be gone already.
  nordaio::p11::ForgetSessions();
  g_functions.store(nullptr, std::memory_order_release);
  g_we_initialised = false;
  g_module = nullptr;
  g_failure.store(0, std::memory_order_release);
}

void P11_unload() {
  nordaio::ScopedLock lock(LOCK_PKCS11, true);
  {
    nordaio::p11::LayerLock layer;
    if (g_functions.load(std::memory_order_acquire) != nullptr) nordaio::p11::CloseAllSessions();
  }
  CK_FUNCTION_LIST *list = g_functions.exchange(nullptr, std::memory_order_acq_rel);
  // At detach nobody reads a queued failure of C_Finalize: none is queued.
  if (list != nullptr && g_we_initialised) (void)list->C_Finalize(nullptr);
  g_we_initialised = false;
  plat::FreeModule(g_module);
  g_module = nullptr;
  g_failure.store(0, std::memory_order_release);
}
