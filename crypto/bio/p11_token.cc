// Token choice, sessions and login of the PKCS#11 storage; the token
// questions (presence, label, serial number, logout).
#include <string.h>

#include "crypto/bio/p11_int.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/x509/x509.h"
#include "include/nordaio.h"
#include "platform/platform.h"

// File name that P11_PUSH_RV records with each pushed CK_RV.
#define ERR_FILE "crypto/bio/p11_token"

namespace nordaio {
namespace p11 {
namespace {

// The slots that hold a token, in the module's order.
class SlotList {
 public:
  // 1 on success (reasons queued otherwise).
  int Fill(CK_FUNCTION_LIST *f) {
    // The first try uses the 16 inline entries, with n as the in/out count; a module with at most
    // 16 token slots needs no allocation.
    CK_ULONG n = kInline;
    CK_RV rv = f->C_GetSlotList(CK_TRUE, inline_, &n);
    if (rv == CKR_OK) {
      slots_ = inline_;
      count_ = n;
      return 1;
    }
    // More slots than the inline room: ask for the count, then the list
    // (tokens may come and go in between: try a few times).
    for (int attempt = 0; attempt < 3 && rv == CKR_BUFFER_TOO_SMALL; ++attempt) {
      // A call with a null list asks only for the count. If a token appears before the next call,
      // that call fails with CKR_BUFFER_TOO_SMALL again and the loop retries, up to three times in
      // all.
      rv = f->C_GetSlotList(CK_TRUE, nullptr, &n);
      if (rv != CKR_OK) break;
      // Room for n + 1 entries, so the request is never zero bytes even when the count is 0.
      if (!heap_.Alloc((n + 1) * sizeof(CK_SLOT_ID), false)) {
        ERR_PUT(ERR_LIB_PKCS11, P11_F_OPEN_TOKEN, P11_R_MALLOC_FAILURE);
        return 0;
      }
      rv = f->C_GetSlotList(CK_TRUE, static_cast<CK_SLOT_ID *>(heap_.get()), &n);
      if (rv == CKR_OK) {
        slots_ = static_cast<CK_SLOT_ID *>(heap_.get());
        count_ = n;
        return 1;
      }
    }
    // Reached after three size races, or after the first other failure; that last rv is pushed.
    // For example, CKR_DEVICE_ERROR from the inline call skips the loop and lands here.
    P11_PUSH_RV(P11_F_C_GETSLOTLIST, rv);
    return 0;
  }
  CK_ULONG count() const { return count_; }
  // No bounds check is made: i must be below count() after a successful Fill.
  CK_SLOT_ID operator[](CK_ULONG i) const { return slots_[i]; }

 private:
  static constexpr CK_ULONG kInline = 16;
  CK_SLOT_ID inline_[kInline];
  Block heap_;
  // Points into inline_ or into heap_, so it is valid only while this object lives.
  CK_SLOT_ID *slots_ = nullptr;
  CK_ULONG count_ = 0;
};

// Trims the blank padding from a token field and compares the result exactly with want. The padded
// label "ABC" followed by 29 blanks matches "ABC" but not "abc". n must not exceed
// P11_FIELD_LABEL, the size of have.
bool FieldMatches(const CK_UTF8CHAR *field, size_t n, const char *want) {
  char have[P11_FIELD_LABEL + 1];
  TrimField(field, n, have);
  return strcmp(have, want) == 0;
}

// Tokens not yet initialised never match. Each attribute the path names must match exactly, and
// absent ones are ignored, so a path naming none matches any initialised token.
bool Matches(const P11_PATH &p, const CK_TOKEN_INFO &t) {
  if (!(t.flags & CKF_TOKEN_INITIALIZED)) return false;
  if (p.has_label && !FieldMatches(t.label, sizeof(t.label), p.label)) return false;
  if (p.has_serial && !FieldMatches(t.serialNumber, sizeof(t.serialNumber), p.serial)) return false;
  if (p.has_manufacturer && !FieldMatches(t.manufacturerID, sizeof(t.manufacturerID), p.manufacturer))
    return false;
  if (p.has_model && !FieldMatches(t.model, sizeof(t.model), p.model)) return false;
  return true;
}

// Parses the path and makes sure the module is there. 1 on success.
int Prepare(const char *path, P11_PATH *p, int func) {
  // A parse failure queues two entries: the parser's reason under P11_parse_path, then
  // P11_R_BAD_PATH under the caller's operation.
  int r = P11_parse_path(path, p);
  if (r != 0) {
    ERR_PUT(ERR_LIB_PKCS11, P11_F_PARSE_PATH, r);
    ERR_PUT(ERR_LIB_PKCS11, func, P11_R_BAD_PATH);
    return 0;
  }
  return P11_available() ? 1 : 0;
}

// The first token that the path's selection matches (any initialised
// token for the first-token form). 1 with slot and info filled.
int SelectToken(CK_FUNCTION_LIST *f, const P11_PATH &p, int func, CK_SLOT_ID *slot,
                CK_TOKEN_INFO *info) {
  // Slots whose token is absent or unrecognised are skipped; any other info failure stops the
  // search. info is overwritten on every slot, so after a failure it holds the last token queried.
  SlotList slots;
  if (!slots.Fill(f)) return 0;
  for (CK_ULONG i = 0; i < slots.count(); ++i) {
    CK_RV rv = f->C_GetTokenInfo(slots[i], info);
    if (rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_TOKEN_NOT_RECOGNIZED) continue;
    if (rv != CKR_OK) {
      P11_PUSH_RV(P11_F_C_GETTOKENINFO, rv);
      return 0;
    }
    if (Matches(p, *info)) {
      *slot = slots[i];
      return 1;
    }
  }
  // Also reached when the module reports no slot with a token.
  ERR_PUT(ERR_LIB_PKCS11, func, P11_R_TOKEN_NOT_FOUND);
  return 0;
}

}  // namespace

// The PIN area is wiped whether or not a PIN was ever taken.
Session::~Session() {
  Close();
  SecureZero(pin_, sizeof(pin_));
}

int Session::Close() {
  // open_ is cleared first, so a second Close (such as the destructor's after an explicit Close)
  // does nothing and returns 1.
  if (!open_) return 1;
  open_ = false;
  // Logout runs only with CADB_ARG_LOGOUT. A logout failure is queued but does not change the
  // result, which depends on the close alone.
  if (options_ & CADB_ARG_LOGOUT) {
    CK_RV rv = f_->C_Logout(h_);
    if (rv != CKR_OK && rv != CKR_USER_NOT_LOGGED_IN) P11_PUSH_RV(P11_F_C_LOGOUT, rv);
  }
  // A handle reported as invalid or closed is not retried, but it still counts as a failure below
  // and returns 0.
  CK_RV rv = f_->C_CloseSession(h_);
  // A close that failed is tried once more: a session must not outlive
  // its operation.
  if (rv != CKR_OK && rv != CKR_SESSION_HANDLE_INVALID && rv != CKR_SESSION_CLOSED)
    rv = f_->C_CloseSession(h_);
  h_ = CK_INVALID_HANDLE;
  if (rv != CKR_OK) {
    P11_PUSH_RV(P11_F_C_CLOSESESSION, rv);
    return 0;
  }
  return 1;
}

int Session::Login(int func) {
  CK_RV rv;
  // A protected-path token gets a NULL PIN only when no PIN was supplied; a PIN taken from the
  // arguments is sent even to such a token.
  if ((token_.flags & CKF_PROTECTED_AUTHENTICATION_PATH) && pin_[0] == '\0') {
    // The token's own PIN pad or reader takes the PIN.
    rv = f_->C_Login(h_, CKU_USER, nullptr, 0);
  } else {
    // A nonzero result means no usable PIN. CADB_PIN_R_BAD_RESULT becomes P11_R_BAD_PIN_RESULT and
    // any other result becomes P11_R_LOGIN_FAILED, followed by a login failure under the caller's
    // operation.
    int r = CADB_token_obtain_pin(pin_, CADB_token_passwd_callback(), cb_data_, path_text_);
    if (r != 0) {
      ERR_PUT(ERR_LIB_PKCS11, P11_F_LOGIN,
              r == CADB_PIN_R_BAD_RESULT ? P11_R_BAD_PIN_RESULT : P11_R_LOGIN_FAILED);
      ERR_PUT(ERR_LIB_PKCS11, func, P11_R_LOGIN_FAILED);
      return 0;
    }
    // PKCS#11 takes PINs in UTF-8; text already in UTF-8 goes unchanged.
    int n = 0;
    unsigned char *utf8 = platform::AnsiCodePage() == platform::kCodePageUtf8
                              ? X509_text_dup(pin_, 0, &n)
                              : X509_ansi_to_utf8(pin_, -1, &n);
    if (utf8 == nullptr) {
      ERR_PUT(ERR_LIB_PKCS11, P11_F_LOGIN, P11_R_MALLOC_FAILURE);
      return 0;
    }
    // n is the byte length of the UTF-8 text; no terminating NUL is counted.
    rv = f_->C_Login(h_, CKU_USER, utf8, static_cast<CK_ULONG>(n));
    X509_text_clear_free(utf8, n);
  }
  // CKR_USER_ALREADY_LOGGED_IN counts as success, since the application may already be logged in
  // through another session on the token.
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return 1;
  // A PIN the token refused is never offered again, to this token or the
  // next: one wrong try per operation.
  SecureZero(pin_, sizeof(pin_));
  P11_PUSH_RV(P11_F_C_LOGIN, rv);
  ERR_PUT(ERR_LIB_PKCS11, func, P11_R_LOGIN_FAILED);
  // The thread's last error is set only when the token refused the login, not when no PIN could be
  // obtained.
  ERR_set_thread_last_error(LAST_ERROR_LOGIN);
  return 0;
}

int Session::OpenOn(CK_SLOT_ID slot, bool write, bool login, int func) {
  // Every session is serial; it is opened read/write only when the operation writes.
  CK_FLAGS flags = CKF_SERIAL_SESSION | (write ? CKF_RW_SESSION : 0);
  CK_RV rv = f_->C_OpenSession(slot, flags, nullptr, nullptr, &h_);
  if (rv != CKR_OK) {
    P11_PUSH_RV(P11_F_C_OPENSESSION, rv);
    return 0;
  }
  // open_ is set before login so that the Close on a failed login really closes the session.
  open_ = true;
  slot_ = slot;
  if (login && !Login(func)) {
    Close();
    return 0;
  }
  return 1;
}

int Session::Open(const char *path, const CADB_BIO_ARGS *args, bool write, bool login, int func,
                  Probe probe, void *probe_ctx) {
  // Any earlier session is closed first, so one Session object can be opened again. path_text_ is
  // read only by Login, which runs inside this call.
  Close();
  if (!Prepare(path, &path_, func)) return 0;
  f_ = Functions();
  path_text_ = path;
  options_ = args != nullptr ? args->options : 0;
  CADB_token_take_args(args, pin_, &cb_data_);
  // For paths naming a token, or when there is no probe, the first matching token is opened
  // directly.
  if (path_.form != P11_FORM_FIRST || probe == nullptr) {
    if (!SelectToken(f_, path_, func, &slot_, &token_)) return 0;
    return OpenOn(slot_, write, login, func);
  }
  // First-token form: the first token that holds the file, else the first
  // usable token.
  SlotList slots;
  if (!slots.Fill(f_)) return 0;
  bool have_first = false;
  CK_SLOT_ID first = 0;
  CK_TOKEN_INFO first_info{};
  for (CK_ULONG i = 0; i < slots.count(); ++i) {
    CK_RV rv = f_->C_GetTokenInfo(slots[i], &token_);
    if (rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_TOKEN_NOT_RECOGNIZED) continue;
    if (rv != CKR_OK) {
      P11_PUSH_RV(P11_F_C_GETTOKENINFO, rv);
      return 0;
    }
    if (!Matches(path_, token_)) continue;
    // A write-protected token is searched too: a file found there is not
    // written anywhere else.
    bool read_only = write && (token_.flags & CKF_WRITE_PROTECTED);
    // The first matching writable token is remembered as the fallback when no probe succeeds.
    if (!have_first && !read_only) {
      have_first = true;
      first = slots[i];
      first_info = token_;
    }
    // Each matching token gets its own session and login; after a refused PIN, Login has already
    // failed and the search stops here.
    if (!OpenOn(slots[i], write && !read_only, login, func)) return 0;
    // The probe answers above 0 for found, 0 for absent, and below 0 for error. Found on a
    // writable token returns with the session open. Found on a write-protected token during a
    // write pushes CKR_TOKEN_WRITE_PROTECTED, closes the session and fails. Absent closes the
    // session and moves on to the next slot.
    int found = probe(*this, probe_ctx);
    if (found > 0 && !read_only) return 1;
    if (found > 0) P11_PUSH_RV(P11_F_C_OPENSESSION, CKR_TOKEN_WRITE_PROTECTED);
    if (found != 0) {
      Close();
      return 0;
    }
    // A close that fails stops the search.
    if (!Close()) return 0;
  }
  // Also reached when every matching token is write-protected for a write.
  if (!have_first) {
    ERR_PUT(ERR_LIB_PKCS11, func, P11_R_TOKEN_NOT_FOUND);
    return 0;
  }
  // token_ holds the last slot queried, so the fallback's info is put back before opening it.
  token_ = first_info;
  return OpenOn(first, write, login, func);
}

// The label is cut to CADB_PATH_MAX bytes, then the suffix is copied with its NUL. For example
// "certs/ca" becomes "certs/ca/..".
void TmpLabel(const char *label, char *out) {
  size_t n = strlen(label);
  if (n > CADB_PATH_MAX) n = CADB_PATH_MAX;
  memcpy(out, label, n);
  memcpy(out + n, kTmpSuffix, kTmpSuffixLen + 1);
}

int FindByLabel(Session &s, const char *label, CK_OBJECT_HANDLE *out, size_t cap, size_t *count) {
  const char *application = kApplication;
  *count = 0;
  // The template matches token-resident data objects of this layer's application. The label entry
  // must stay last, because a NULL label drops it by passing only three entries, so that every
  // object of the layer matches.
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof(cls)},
      {CKA_TOKEN, &yes, sizeof(yes)},
      {CKA_APPLICATION, const_cast<char *>(application), static_cast<CK_ULONG>(strlen(application))},
      {CKA_LABEL, const_cast<char *>(label), static_cast<CK_ULONG>(label != nullptr ? strlen(label) : 0)},
  };
  CK_FUNCTION_LIST *f = s.f();
  CK_ULONG n_tmpl = label != nullptr ? 4 : 3;
  CK_RV rv = f->C_FindObjectsInit(s.handle(), tmpl, n_tmpl);
  if (rv != CKR_OK) {
    P11_PUSH_RV(P11_F_C_FINDOBJECTSINIT, rv);
    return 0;
  }
  CK_ULONG got = 0;
  // A single call returns at most cap handles; further matches are never seen. The search is ended
  // even when this call fails, and that call's error is reported first.
  rv = f->C_FindObjects(s.handle(), out, static_cast<CK_ULONG>(cap), &got);
  CK_RV rv_final = f->C_FindObjectsFinal(s.handle());
  if (rv != CKR_OK) {
    P11_PUSH_RV(P11_F_C_FINDOBJECTS, rv);
    return 0;
  }
  if (rv_final != CKR_OK) {
    P11_PUSH_RV(P11_F_C_FINDOBJECTSFINAL, rv_final);
    return 0;
  }
  *count = got > cap ? cap : static_cast<size_t>(got);
  return 1;
}

int FindFile(Session &s, const char *label, Found *found, bool with_tmp) {
  // Zeroing the record leaves tmp_count at 0 whenever the temporary label is not searched.
  memset(found, 0, sizeof(*found));
  if (!FindByLabel(s, label, found->main, kMaxFound, &found->main_count)) return 0;
  // Example: no main object means the temporary label is searched; one main object with with_tmp
  // false leaves tmp unsearched.
  if (found->main_count == 0 || with_tmp) {
    char tmp[kLabelBuf];
    TmpLabel(label, tmp);
    if (!FindByLabel(s, tmp, found->tmp, kMaxFound, &found->tmp_count)) return 0;
  }
  return 1;
}

}  // namespace p11
}  // namespace nordaio

using nordaio::p11::Functions;

// Returns 1 only when a token matching the path is present. The queue is cleared on every result,
// so a bad path, a missing module or a missing token all quietly give 0.
int P11_token_inserted(const char *path) {
  P11_PATH p;
  int result = 0;
  if (P11_parse_path(path, &p) == 0 && P11_available()) {
    CK_SLOT_ID slot;
    CK_TOKEN_INFO info;
    result = nordaio::p11::SelectToken(Functions(), p, P11_F_OPEN_TOKEN, &slot, &info);
  }
  ERR_clear_queue();
  return result;
}

namespace {

// A null len fails with P11_R_BUFFER_TOO_SMALL. A null buf is a size query: *len receives the
// length without the NUL, and the call returns 1. *len is overwritten even when the buffer is too
// small. Example: the label "ABC" with *len 3 fails and leaves *len at 3, because 4 bytes are
// needed.
int TokenField(const char *path, char *buf, int *len, int func, bool serial) {
  if (len == nullptr) {
    ERR_PUT(ERR_LIB_PKCS11, func, P11_R_BUFFER_TOO_SMALL);
    return 0;
  }
  P11_PATH p;
  if (!nordaio::p11::Prepare(path, &p, func)) return 0;
  CK_SLOT_ID slot;
  CK_TOKEN_INFO info;
  if (!nordaio::p11::SelectToken(Functions(), p, func, &slot, &info)) return 0;
  char value[P11_FIELD_LABEL + 1];
  if (serial)
    nordaio::p11::TrimField(info.serialNumber, sizeof(info.serialNumber), value);
  else
    nordaio::p11::TrimField(info.label, sizeof(info.label), value);
  int n = static_cast<int>(strlen(value));
  int room = *len;
  *len = n;
  if (buf == nullptr) return 1;
  if (room < n + 1) {
    ERR_PUT(ERR_LIB_PKCS11, func, P11_R_BUFFER_TOO_SMALL);
    return 0;
  }
  memcpy(buf, value, static_cast<size_t>(n) + 1);
  return 1;
}

}  // namespace

int P11_get_label(const char *path, char *buf, int *len) {
  return TokenField(path, buf, len, P11_F_GET_LABEL, false);
}

int P11_get_id(const char *path, char *buf, int *len) {
  return TokenField(path, buf, len, P11_F_GET_ID, true);
}

// The session is opened without write or login. CKR_USER_NOT_LOGGED_IN counts as success, and a
// failed close turns the result to 0. The queue is cleared, so the only report is the returned
// value.
int P11_logout(const char *path) {
  nordaio::p11::Session s;
  int result = 0;
  if (s.Open(path, nullptr, false, false, P11_F_OPEN_TOKEN)) {
    CK_RV rv = s.f()->C_Logout(s.handle());
    if (rv == CKR_OK || rv == CKR_USER_NOT_LOGGED_IN) {
      result = 1;
    } else {
      P11_PUSH_RV(P11_F_C_LOGOUT, rv);
    }
    if (!s.Close()) result = 0;
  }
  ERR_clear_queue();
  return result;
}
