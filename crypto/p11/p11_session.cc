// The kept sessions and logins of the PKCS#11 storage, and the memory of
// refused PINs (see p11.h). Everything here runs under the layer's lock.
#include <stdio.h>
#include <string.h>

#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/pin_memory.h"
#include "crypto/p11/p11_int.h"
#include "crypto/x509/x509.h"
#include "platform/platform.h"

#define ERR_FILE "crypto/p11/p11_session"

namespace nordaio {
namespace p11 {

// What identifies a token: its label, maker, model and serial number as
// the token reports them (blank-padded fields).
constexpr size_t kIdentity = 32 + 32 + 16 + 16;
// Refused PINs remembered per token (the latest ones).
constexpr int kRefusedKept = 4;

struct TokenEntry {
  bool used;
  CK_SLOT_ID slot;
  unsigned char id[kIdentity];
  bool open;
  bool rw;
  CK_SESSION_HANDLE h;
  int refused_count;
  uint64_t refused[kRefusedKept];
};

namespace {

constexpr size_t kEntries = 32;
TokenEntry g_entries[kEntries];
size_t g_victim = 0;
P11_PIN_HOOKS g_hooks = {nullptr, nullptr};

void Identity(const CK_TOKEN_INFO &t, unsigned char *out) {
  memcpy(out, t.label, 32);
  memcpy(out + 32, t.manufacturerID, 32);
  memcpy(out + 64, t.model, 16);
  memcpy(out + 80, t.serialNumber, 16);
}

// What is kept of a refused PIN: its keyed digest together with the
// token's identity (crypto/nordaio/pin_memory.h).
uint64_t PinDigest(const TokenEntry &e, const char *pin) { return nordaio::PinDigest(e.id, kIdentity, pin); }

bool WasRefused(const TokenEntry &e, uint64_t d) {
  for (int i = 0; i < e.refused_count; ++i)
    if (e.refused[i] == d) return true;
  return false;
}

void RememberRefused(TokenEntry *e, uint64_t d) {
  if (WasRefused(*e, d)) return;
  if (e->refused_count == kRefusedKept) {
    memmove(e->refused, e->refused + 1, sizeof(e->refused[0]) * (kRefusedKept - 1));
    --e->refused_count;
  }
  e->refused[e->refused_count++] = d;
}

void ForgetRefused(TokenEntry *e) {
  SecureZero(e->refused, sizeof(e->refused));
  e->refused_count = 0;
}

bool HandleGone(CK_RV rv) { return rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED; }

void DropSession(CK_FUNCTION_LIST *f, TokenEntry *e, bool close) {
  if (e->open && close && f != nullptr) {
    // A close that failed is tried once more: the session must not stay
    // open in the module when this layer forgets it.
    CK_RV rv = f->C_CloseSession(e->h);
    if (rv != CKR_OK && !HandleGone(rv)) (void)f->C_CloseSession(e->h);
  }
  e->open = false;
  e->rw = false;
  e->h = CK_INVALID_HANDLE;
}

// The entry of the token now in `slot`: found by the token's identity (a
// token that moved to another slot keeps its refused PINs), else made
// (a slot that now holds another token loses its session).
TokenEntry *EntryFor(CK_FUNCTION_LIST *f, CK_SLOT_ID slot, const CK_TOKEN_INFO &info) {
  unsigned char id[kIdentity];
  Identity(info, id);
  TokenEntry *free_entry = nullptr;
  for (TokenEntry &e : g_entries) {
    if (!e.used) {
      if (free_entry == nullptr) free_entry = &e;
      continue;
    }
    if (memcmp(e.id, id, kIdentity) == 0) {
      if (e.slot != slot) {
        DropSession(f, &e, true);
        e.slot = slot;
      }
      return &e;
    }
  }
  // The slot's earlier token is gone from it.
  for (TokenEntry &e : g_entries) {
    if (e.used && e.slot == slot) {
      DropSession(f, &e, true);
      ForgetRefused(&e);
      memcpy(e.id, id, kIdentity);
      return &e;
    }
  }
  TokenEntry *e = free_entry;
  if (e == nullptr) {
    e = &g_entries[g_victim];
    g_victim = (g_victim + 1) % kEntries;
    DropSession(f, e, true);
  }
  memset(e, 0, sizeof(*e));
  e->used = true;
  e->slot = slot;
  memcpy(e->id, id, kIdentity);
  e->h = CK_INVALID_HANDLE;
  return e;
}

bool UserState(CK_STATE s) { return s == CKS_RO_USER_FUNCTIONS || s == CKS_RW_USER_FUNCTIONS; }

// The reason for a refused PIN, from the token's flags after the refusal.
int RefusalReason(CK_FUNCTION_LIST *f, CK_SLOT_ID slot, CK_RV rv) {
  if (rv == CKR_PIN_LOCKED) return P11_R_PIN_LOCKED;
  CK_TOKEN_INFO t;
  if (f->C_GetTokenInfo(slot, &t) == CKR_OK) {
    if (t.flags & CKF_USER_PIN_LOCKED) return P11_R_PIN_LOCKED;
    if (t.flags & CKF_USER_PIN_FINAL_TRY) return P11_R_WRONG_PIN_FINAL_TRY;
    if (t.flags & CKF_USER_PIN_COUNT_LOW) return P11_R_WRONG_PIN_COUNT_LOW;
  }
  return P11_R_WRONG_PIN;
}

void NoteRefused() {
  if (g_hooks.refused != nullptr) g_hooks.refused();
  ERR_set_thread_last_error(LAST_ERROR_LOGIN);
}

}  // namespace

Session::~Session() { Close(); }

void Session::Failed(CK_RV rv) {
  if (entry_ == nullptr) return;
  // Only answers that say the session (or the token, or the connection)
  // is gone drop it: a refused call leaves the session and its login.
  bool gone = HandleGone(rv) || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_REMOVED || rv == CKR_DEVICE_ERROR ||
              rv == CKR_CRYPTOKI_NOT_INITIALIZED;
  if (gone) DropSession(f_, entry_, !HandleGone(rv));
}

int Session::Close() {
  SecureZero(pin_, sizeof(pin_));
  if (!locked_) return 1;
  int result = 1;
  if (entry_ != nullptr && entry_->open && (options_ & CADB_ARG_LOGOUT)) {
    CK_RV rv = f_->C_Logout(entry_->h);
    if (rv != CKR_OK && rv != CKR_USER_NOT_LOGGED_IN) {
      P11_PUSH_RV(P11_F_C_LOGOUT, rv);
      result = 0;
    }
    rv = f_->C_CloseSession(entry_->h);
    if (rv != CKR_OK && rv != CKR_SESSION_HANDLE_INVALID && rv != CKR_SESSION_CLOSED) {
      P11_PUSH_RV(P11_F_C_CLOSESESSION, rv);
      result = 0;
    }
    DropSession(f_, entry_, false);
  }
  entry_ = nullptr;
  h_ = CK_INVALID_HANDLE;
  locked_ = false;
  UnlockLayer();
  return result;
}

int Session::Login(TokenEntry *e, bool may_use_pin, int func) {
  if (token_.flags & CKF_USER_PIN_LOCKED) {
    ERR_PUT(ERR_LIB_PKCS11, P11_F_LOGIN, P11_R_PIN_LOCKED);
    ERR_PUT(ERR_LIB_PKCS11, func, P11_R_LOGIN_FAILED);
    NoteRefused();
    return 0;
  }
  CK_RV rv;
  uint64_t digest = 0;
  bool have_digest = false;
  bool given = may_use_pin && pin_[0] != '\0';
  if ((token_.flags & CKF_PROTECTED_AUTHENTICATION_PATH) && !given) {
    // The token's own PIN pad or reader takes the PIN.
    rv = f_->C_Login(h_, CKU_USER, nullptr, 0);
  } else {
    char pin[P11_PIN_AREA];
    memset(pin, 0, sizeof(pin));
    int r = P11_PIN_NONE;
    if (given) {
      memcpy(pin, pin_, sizeof(pin));
      r = 0;
    } else if (g_hooks.obtain != nullptr) {
      // Each token that needs a login gets its own answer of the
      // callback, with the caller's user data unchanged.
      char label[33], serial[17], name[96];
      TrimField(token_.label, sizeof(token_.label), label);
      TrimField(token_.serialNumber, sizeof(token_.serialNumber), serial);
      snprintf(name, sizeof(name), "PKCS#11 token '%s' (serial %s)", label, serial);
      r = g_hooks.obtain(pin, cb_data_, path_text_, name);
      pin[P11_PIN_SIZE] = '\0';
    }
    if (r != 0 || pin[0] == '\0') {
      SecureZero(pin, sizeof(pin));
      ERR_PUT(ERR_LIB_PKCS11, P11_F_LOGIN, r == P11_PIN_BAD_RESULT ? P11_R_BAD_PIN_RESULT : P11_R_NO_PIN);
      ERR_PUT(ERR_LIB_PKCS11, func, P11_R_LOGIN_FAILED);
      return 0;
    }
    digest = PinDigest(*e, pin);
    have_digest = true;
    if (WasRefused(*e, digest)) {
      // Offered again it would cost the token another try.
      SecureZero(pin, sizeof(pin));
      ERR_PUT(ERR_LIB_PKCS11, P11_F_LOGIN, P11_R_PIN_REFUSED_BEFORE);
      ERR_PUT(ERR_LIB_PKCS11, func, P11_R_LOGIN_FAILED);
      NoteRefused();
      return 0;
    }
    // PKCS#11 takes PINs in UTF-8; text already in UTF-8 goes unchanged.
    int n = 0;
    unsigned char *utf8 = platform::AnsiCodePage() == platform::kCodePageUtf8 ? X509_text_dup(pin, 0, &n)
                                                                            : X509_ansi_to_utf8(pin, -1, &n);
    SecureZero(pin, sizeof(pin));
    if (utf8 == nullptr) {
      ERR_PUT(ERR_LIB_PKCS11, P11_F_LOGIN, P11_R_MALLOC_FAILURE);
      return 0;
    }
    rv = f_->C_Login(h_, CKU_USER, utf8, static_cast<CK_ULONG>(n));
    X509_text_clear_free(utf8, n);
  }
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
    ForgetRefused(e);
    return 1;
  }
  // A token with no user login at all (a trust store): its objects are
  // searched without one.
  if (rv == CKR_USER_TYPE_INVALID) return 1;
  P11_PUSH_RV(P11_F_C_LOGIN, rv);
  if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE || rv == CKR_PIN_LOCKED) {
    if (have_digest) RememberRefused(e, digest);
    ERR_PUT(ERR_LIB_PKCS11, P11_F_LOGIN, RefusalReason(f_, slot_, rv));
    ERR_PUT(ERR_LIB_PKCS11, func, P11_R_LOGIN_FAILED);
    NoteRefused();
    return 0;
  }
  Failed(rv);
  ERR_PUT(ERR_LIB_PKCS11, func, P11_R_LOGIN_FAILED);
  ERR_set_thread_last_error(LAST_ERROR_LOGIN);
  return 0;
}

int Session::Use(CK_SLOT_ID slot, bool write, bool login, bool may_use_pin, int func) {
  TokenEntry *e = EntryFor(f_, slot, token_);
  CK_SESSION_INFO si;
  memset(&si, 0, sizeof(si));
  if (e->open) {
    // The module may have dropped the session (or the token forgot the
    // login): asked once per operation.
    CK_RV rv = f_->C_GetSessionInfo(e->h, &si);
    if (rv != CKR_OK || si.slotID != slot)
      DropSession(f_, e, !HandleGone(rv));
    else if (write && !e->rw)
      DropSession(f_, e, true);
  }
  if (!e->open) {
    bool rw = (token_.flags & CKF_WRITE_PROTECTED) == 0 || write;
    CK_RV rv = f_->C_OpenSession(slot, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &e->h);
    if (rv == CKR_TOKEN_WRITE_PROTECTED && rw && !write) {
      rw = false;
      rv = f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &e->h);
    }
    if (rv != CKR_OK) {
      e->h = CK_INVALID_HANDLE;
      P11_PUSH_RV(P11_F_C_OPENSESSION, rv);
      return 0;
    }
    e->open = true;
    e->rw = rw;
    rv = f_->C_GetSessionInfo(e->h, &si);
    if (rv != CKR_OK) {
      P11_PUSH_RV(P11_F_C_OPENSESSION, rv);
      DropSession(f_, e, true);
      return 0;
    }
  }
  slot_ = slot;
  h_ = e->h;
  entry_ = e;
  if (login && (token_.flags & CKF_LOGIN_REQUIRED) && !UserState(si.state)) return Login(e, may_use_pin, func);
  return 1;
}

void CloseAllSessions() {
  DropLabelCache();
  CK_FUNCTION_LIST *f = Functions();
  for (TokenEntry &e : g_entries) {
    if (e.used) DropSession(f, &e, true);
  }
  SecureZero(g_entries, sizeof(g_entries));
}

void ForgetSessions() {
  DropLabelCache();
  SecureZero(g_entries, sizeof(g_entries));
}

int LogoutToken(CK_FUNCTION_LIST *f, CK_SLOT_ID slot, const CK_TOKEN_INFO &info) {
  LayerLock lock;
  DropLabelCache();
  TokenEntry *e = EntryFor(f, slot, info);
  ForgetRefused(e);
  int result = 1;
  if (e->open) {
    CK_RV rv = f->C_Logout(e->h);
    if (rv != CKR_OK && rv != CKR_USER_NOT_LOGGED_IN && rv != CKR_SESSION_HANDLE_INVALID) {
      P11_PUSH_RV(P11_F_C_LOGOUT, rv);
      result = 0;
    }
    DropSession(f, e, true);
  }
  return result;
}

}  // namespace p11
}  // namespace nordaio

void P11_set_pin_hooks(const P11_PIN_HOOKS *hooks) {
  nordaio::p11::g_hooks = hooks != nullptr ? *hooks : P11_PIN_HOOKS{nullptr, nullptr};
}
