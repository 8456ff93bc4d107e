// A wrapping PKCS#11 module. C_GetFunctionList hands out the function list
// of the module named by P11WRAP_MODULE (an absolute path), with the calls
// below routed through this module first: each is counted, and the call
// chosen with p11wrap_fail_at (the n-th counted call from then on) or
// every call of a function named with p11wrap_refuse fails with the given
// CK_RV without reaching the wrapped module. Open sessions are counted.
//
// Control (for test programs, found with dlsym on the same module):
//   void p11wrap_reset()                         counters to 0, no faults
//   void p11wrap_fail_at(unsigned long n, CK_RV rv)   0: none
//   void p11wrap_refuse(const char *fn, CK_RV rv)     NULL: none
//   unsigned long p11wrap_calls()                counted calls since reset
//   long p11wrap_open_sessions()                 sessions open now
//   unsigned long p11wrap_count(const char *fn)  calls of one function since reset
//   void p11wrap_no_login(int on)                tokens report CKF_LOGIN_REQUIRED clear
//
// For tests that run whole programs (the tool, p11-kit's server):
//   P11WRAP_LOG=<file>   each counted call's function name is appended as a
//                        line (C_Login counted per command)
//   P11WRAP_DIE=<fn>:before|after   the process ends (_exit, no clean-up) at
//                        the first call of fn, before or after it reached the
//                        wrapped module: a server killed at that instant
//   P11WRAP_DIE_AT=<n>   the process ends (_exit) at its n-th counted call,
//                        before it reaches the module: a kill at any instant.
//                        Calls count from the first that sees the variable,
//                        so a forked child that sets it ends at its own n-th.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "p11-kit/pkcs11.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_mu;
void *g_handle = nullptr;
CK_FUNCTION_LIST *g_real = nullptr;
CK_FUNCTION_LIST g_list;
std::atomic<unsigned long> g_calls{0};
std::atomic<long> g_sessions{0};
unsigned long g_fail_at = 0;
CK_RV g_fail_rv = CKR_DEVICE_ERROR;
char g_refuse[64] = "";
CK_RV g_refuse_rv = CKR_FUNCTION_FAILED;

constexpr int kNames = 32;
const char *g_names[kNames];
unsigned long g_counts[kNames];

void Log(const char *name) {
  const char *log = getenv("P11WRAP_LOG");
  if (log == nullptr || log[0] != '/') return;
  FILE *f = fopen(log, "a");
  if (f == nullptr) return;
  fprintf(f, "%s\n", name);
  fclose(f);
}

// Ends the process at the chosen call (P11WRAP_DIE).
void MaybeDie(const char *name, const char *when) {
  const char *die = getenv("P11WRAP_DIE");
  if (die == nullptr) return;
  size_t n = strlen(name);
  if (strncmp(die, name, n) == 0 && die[n] == ':' && strcmp(die + n + 1, when) == 0) _exit(9);
}

// Ends the process at the chosen call (P11WRAP_DIE_AT), read at each call.
void MaybeDieAt() {
  static std::atomic<unsigned long> seen{0};
  const char *at = getenv("P11WRAP_DIE_AT");
  if (at == nullptr || at[0] == '\0') return;
  unsigned long k = strtoul(at, nullptr, 10);
  if (k > 0 && ++seen == k) _exit(9);
}

// Counts the call; true (with *rv) when it is to fail.
bool Fault(const char *name, CK_RV *rv) {
  unsigned long n = ++g_calls;
  Log(name);
  MaybeDie(name, "before");
  MaybeDieAt();
  std::lock_guard<std::mutex> l(g_mu);
  for (int i = 0; i < kNames; ++i) {
    if (g_names[i] == nullptr) g_names[i] = name;
    if (g_names[i] == name || strcmp(g_names[i], name) == 0) {
      ++g_counts[i];
      break;
    }
  }
  if (g_fail_at != 0 && n == g_fail_at) {
    *rv = g_fail_rv;
    return true;
  }
  if (g_refuse[0] != '\0' && strcmp(g_refuse, name) == 0) {
    *rv = g_refuse_rv;
    return true;
  }
  return false;
}

#define FORWARD(name, params, args)   \
  CK_RV W_##name params {             \
    CK_RV rv;                         \
    if (Fault(#name, &rv)) return rv; \
    rv = g_real->name args;           \
    MaybeDie(#name, "after");         \
    return rv;                        \
  }

FORWARD(C_Initialize, (void *a), (a))
FORWARD(C_Finalize, (void *a), (a))
FORWARD(C_GetSlotList, (CK_BBOOL p, CK_SLOT_ID *l, CK_ULONG *n), (p, l, n))
std::atomic<bool> g_no_login{false};

// A token that needs no login (a trust store) when g_no_login is set.
CK_RV W_C_GetTokenInfo(CK_SLOT_ID s, CK_TOKEN_INFO *i) {
  CK_RV rv;
  if (Fault("C_GetTokenInfo", &rv)) return rv;
  rv = g_real->C_GetTokenInfo(s, i);
  if (rv == CKR_OK && g_no_login) i->flags &= ~static_cast<CK_FLAGS>(CKF_LOGIN_REQUIRED);
  return rv;
}
FORWARD(C_Login, (CK_SESSION_HANDLE h, CK_USER_TYPE u, CK_UTF8CHAR *p, CK_ULONG n), (h, u, p, n))
FORWARD(C_Logout, (CK_SESSION_HANDLE h), (h))
FORWARD(C_FindObjectsInit, (CK_SESSION_HANDLE h, CK_ATTRIBUTE *t, CK_ULONG n), (h, t, n))
FORWARD(C_FindObjects, (CK_SESSION_HANDLE h, CK_OBJECT_HANDLE *o, CK_ULONG m, CK_ULONG *n),
        (h, o, m, n))
FORWARD(C_FindObjectsFinal, (CK_SESSION_HANDLE h), (h))
FORWARD(C_GetAttributeValue, (CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE *t, CK_ULONG n),
        (h, o, t, n))
FORWARD(C_SetAttributeValue, (CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE *t, CK_ULONG n),
        (h, o, t, n))
FORWARD(C_CreateObject, (CK_SESSION_HANDLE h, CK_ATTRIBUTE *t, CK_ULONG n, CK_OBJECT_HANDLE *o),
        (h, t, n, o))
FORWARD(C_CopyObject,
        (CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE *t, CK_ULONG n, CK_OBJECT_HANDLE *c),
        (h, o, t, n, c))
FORWARD(C_DestroyObject, (CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o), (h, o))
FORWARD(C_GetSessionInfo, (CK_SESSION_HANDLE h, CK_SESSION_INFO *i), (h, i))

CK_RV W_C_OpenSession(CK_SLOT_ID s, CK_FLAGS f, void *app, CK_NOTIFY notify, CK_SESSION_HANDLE *h) {
  CK_RV rv;
  if (Fault("C_OpenSession", &rv)) return rv;
  rv = g_real->C_OpenSession(s, f, app, notify, h);
  if (rv == CKR_OK) ++g_sessions;
  return rv;
}

CK_RV W_C_CloseSession(CK_SESSION_HANDLE h) {
  CK_RV rv;
  if (Fault("C_CloseSession", &rv)) return rv;
  rv = g_real->C_CloseSession(h);
  if (rv == CKR_OK) --g_sessions;
  return rv;
}

CK_RV W_C_CloseAllSessions(CK_SLOT_ID s) {
  CK_RV rv;
  if (Fault("C_CloseAllSessions", &rv)) return rv;
  rv = g_real->C_CloseAllSessions(s);
  if (rv == CKR_OK) g_sessions = 0;
  return rv;
}

}  // namespace

EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST **out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  std::lock_guard<std::mutex> l(g_mu);
  if (g_real == nullptr) {
    const char *path = getenv("P11WRAP_MODULE");
    if (path == nullptr || path[0] != '/') return CKR_GENERAL_ERROR;
    g_handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (g_handle == nullptr) return CKR_GENERAL_ERROR;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(g_handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST *real = nullptr;
    if (get == nullptr || get(&real) != CKR_OK || real == nullptr) return CKR_GENERAL_ERROR;
    g_real = real;
    g_list = *real;
#define ROUTE(name) g_list.name = W_##name
    ROUTE(C_Initialize);
    ROUTE(C_Finalize);
    ROUTE(C_GetSlotList);
    ROUTE(C_GetTokenInfo);
    ROUTE(C_OpenSession);
    ROUTE(C_CloseSession);
    ROUTE(C_CloseAllSessions);
    ROUTE(C_Login);
    ROUTE(C_Logout);
    ROUTE(C_FindObjectsInit);
    ROUTE(C_FindObjects);
    ROUTE(C_FindObjectsFinal);
    ROUTE(C_GetAttributeValue);
    ROUTE(C_SetAttributeValue);
    ROUTE(C_CreateObject);
    ROUTE(C_CopyObject);
    ROUTE(C_DestroyObject);
    ROUTE(C_GetSessionInfo);
#undef ROUTE
  }
  *out = &g_list;
  return CKR_OK;
}

EXPORT void p11wrap_reset() {
  std::lock_guard<std::mutex> l(g_mu);
  g_calls = 0;
  g_fail_at = 0;
  g_refuse[0] = '\0';
  for (unsigned long &c : g_counts) c = 0;
}

EXPORT void p11wrap_no_login(int on) { g_no_login = on != 0; }

EXPORT unsigned long p11wrap_count(const char *fn) {
  std::lock_guard<std::mutex> l(g_mu);
  for (int i = 0; i < kNames && g_names[i] != nullptr; ++i)
    if (strcmp(g_names[i], fn) == 0) return g_counts[i];
  return 0;
}

EXPORT void p11wrap_fail_at(unsigned long n, CK_RV rv) {
  std::lock_guard<std::mutex> l(g_mu);
  g_calls = 0;
  g_fail_at = n;
  g_fail_rv = rv;
}

EXPORT void p11wrap_refuse(const char *fn, CK_RV rv) {
  std::lock_guard<std::mutex> l(g_mu);
  g_refuse[0] = '\0';
  if (fn != nullptr && strlen(fn) < sizeof(g_refuse)) memcpy(g_refuse, fn, strlen(fn) + 1);
  g_refuse_rv = rv;
}

EXPORT unsigned long p11wrap_calls() { return g_calls.load(); }
EXPORT long p11wrap_open_sessions() { return g_sessions.load(); }
