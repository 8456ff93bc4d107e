// Token choice of the PKCS#11 storage, the object searches, and the token
// questions (presence, label, serial number, logout, the token list).
#include <string.h>

#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"
#include "crypto/p11/p11_int.h"

#define ERR_FILE "crypto/p11/p11_token"

namespace nordaio {
namespace p11 {

// Frees only the heap list that Fill may allocate; the inline array lives inside the object.
SlotList::~SlotList() { LIB_free(heap_); }

// Tries the inline array first. If the module answers CKR_BUFFER_TOO_SMALL, it asks for the count
// and then the list, up to three rounds. Returns 1 with slots_ and count_ set, else 0 with the
// module's answer pushed.
int SlotList::Fill(CK_FUNCTION_LIST *f) {
  CK_ULONG n = kInline;
  CK_RV rv = f->C_GetSlotList(CK_TRUE, inline_, &n);
  if (rv == CKR_OK) {
    slots_ = inline_;
    // The count is capped at the room actually offered, so count() never indexes past the inline
    // array.
    count_ = n > kInline ? kInline : n;
    return 1;
  }
  // More slots than the inline room: ask for the count, then the list
  // (tokens may come and go in between: try a few times).
  for (int attempt = 0; attempt < 3 && rv == CKR_BUFFER_TOO_SMALL; ++attempt) {
    rv = f->C_GetSlotList(CK_TRUE, nullptr, &n);
    if (rv != CKR_OK) break;
    LIB_free(heap_);
    // One spare entry: if the module reports 10 slots and an 11th token arrives before the second
    // call, room 11 still holds the list.
    heap_ = static_cast<CK_SLOT_ID *>(LIB_malloc((n + 1) * sizeof(CK_SLOT_ID)));
    if (heap_ == nullptr) {
      ERR_PUT(ERR_LIB_PKCS11, P11_F_OPEN_TOKEN, P11_R_MALLOC_FAILURE);
      return 0;
    }
    CK_ULONG room = n + 1;
    rv = f->C_GetSlotList(CK_TRUE, heap_, &room);
    if (rv == CKR_OK) {
      slots_ = heap_;
      // Capped like the inline case, so count_ never exceeds the n + 1 entries allocated.
      count_ = room > n + 1 ? n + 1 : room;
      return 1;
    }
  }
  // Reached after three CKR_BUFFER_TOO_SMALL rounds, or at once for any other first answer, since
  // the loop runs only while the list is too small.
  P11_PUSH_RV(P11_F_C_GETSLOTLIST, rv);
  return 0;
}

namespace {

// Blank padding is trimmed first and the rest must match exactly, so " Office " in a field matches
// "Office" but not "office".
bool FieldMatches(const CK_UTF8CHAR *field, size_t n, const char *want) {
  char have[P11_FIELD_LABEL + 1];
  TrimField(field, n, have);
  return strcmp(have, want) == 0;
}

// Parses the path and makes sure the module is there. 1 on success.
int Prepare(const char *path, P11_PATH *p, int func) {
  int r = P11_parse_path(path, p);
  if (r != 0) {
    // The parser's reason is pushed first and the caller's BAD_PATH on top. An absent module
    // returns 0 without a push here.
    ERR_PUT(ERR_LIB_PKCS11, P11_F_PARSE_PATH, r);
    ERR_PUT(ERR_LIB_PKCS11, func, P11_R_BAD_PATH);
    return 0;
  }
  return P11_available() ? 1 : 0;
}

// The first token that the path's selection matches (any initialised
// token for the forms that search). 1 with slot and info filled.
int SelectToken(CK_FUNCTION_LIST *f, const P11_PATH &p, int func, CK_SLOT_ID *slot, CK_TOKEN_INFO *info) {
  // Only slots holding a token are listed. A token that vanished or is unrecognised is skipped,
  // but any other error ends the choice instead of trying later slots.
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
  // Also reached when no slot holds a token at all.
  ERR_PUT(ERR_LIB_PKCS11, func, P11_R_TOKEN_NOT_FOUND);
  return 0;
}

}  // namespace

bool Matches(const P11_PATH &p, const CK_TOKEN_INFO &t) {
  // Uninitialised tokens never match, so a path with no label, serial, maker or model selects the
  // first initialised token.
  if (!(t.flags & CKF_TOKEN_INITIALIZED)) return false;
  if (p.has_label && !FieldMatches(t.label, sizeof(t.label), p.label)) return false;
  if (p.has_serial && !FieldMatches(t.serialNumber, sizeof(t.serialNumber), p.serial)) return false;
  if (p.has_manufacturer && !FieldMatches(t.manufacturerID, sizeof(t.manufacturerID), p.manufacturer))
    return false;
  if (p.has_model && !FieldMatches(t.model, sizeof(t.model), p.model)) return false;
  return true;
}

int Session::Open(const char *path, const P11_ARGS *args, bool write, bool login, int func, Probe probe,
                  void *probe_ctx) {
  // Releases any earlier lock and clears the kept PIN before this open. Prepare runs before the
  // lock, so its failures need no unlock.
  Close();
  if (!Prepare(path, &path_, func)) return 0;
  f_ = Functions();
  LockLayer();
  // From here on, every early return leaves the lock to Close, which the destructor also calls.
  locked_ = true;
  path_text_ = path;
  options_ = args != nullptr ? args->options : 0;
  cb_data_ = nullptr;
  if (args != nullptr && args->param != nullptr) {
    // When both options are set, the PIN wins and the callback data stays null.
    if (args->options & CADB_ARG_PIN)
      CopyString(pin_, P11_PIN_SIZE, static_cast<const char *>(args->param));
    else if (args->options & CADB_ARG_CB_DATA)
      cb_data_ = args->param;
  }
  // A fixed selection, or a search without a probe, takes the first matching token with no
  // probing.
  if (!P11_searches_tokens(path_) || probe == nullptr) {
    CK_SLOT_ID slot;
    if (!SelectToken(f_, path_, func, &slot, &token_)) return 0;
    return Use(slot, write, login, true, func);
  }
  // A search: the first token that holds the path, else the first usable
  // token. A PIN given with the arguments goes to the first token that
  // needs a login, and to no other.
  SlotList slots;
  if (!slots.Fill(f_)) return 0;
  bool have_first = false, first_may_pin = false, pin_placed = false;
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
    // Before the flag is set, tokens keep the PIN. With A needing no login, then B and C needing
    // one, A and B may use it and C may not. With login false the flag is never set.
    bool may_pin = !pin_placed;
    if (login && (token_.flags & CKF_LOGIN_REQUIRED)) pin_placed = true;
    // A write-protected token is searched too: a file found there is not
    // written anywhere else.
    bool read_only = write && (token_.flags & CKF_WRITE_PROTECTED);
    // The fallback is the first matching token that is writable for this call, together with its
    // PIN permission.
    if (!have_first && !read_only) {
      have_first = true;
      first = slots[i];
      first_info = token_;
      first_may_pin = may_pin;
    }
    // A failed open or login on any matching token ends the whole search with 0; later tokens are
    // not tried.
    if (!Use(slots[i], write && !read_only, login, may_pin, func)) return 0;
    // The probe answers above 0 for found, 0 for absent (search on), and below 0 for an error
    // (stop).
    int found = probe(*this, probe_ctx);
    if (found > 0 && !read_only) return 1;
    // A file found on a write-protected token fails the open with CKR_TOKEN_WRITE_PROTECTED, so
    // the write is not redirected to another token.
    if (found > 0) P11_PUSH_RV(P11_F_C_OPENSESSION, CKR_TOKEN_WRITE_PROTECTED);
    if (found != 0) return 0;
  }
  if (!have_first) {
    ERR_PUT(ERR_LIB_PKCS11, func, P11_R_TOKEN_NOT_FOUND);
    return 0;
  }
  // The loop overwrote token_ with the last token it examined. Use and Login read its flags, so
  // the fallback's info must be restored first.
  token_ = first_info;
  return Use(first, write, login, first_may_pin, func);
}

// The label is cut to P11_PATH_MAX characters before the suffix and its terminator are added. out
// needs P11_PATH_MAX + kTmpSuffixLen + 1 bytes.
void TmpLabel(const char *label, char *out) {
  size_t n = strlen(label);
  if (n > P11_PATH_MAX) n = P11_PATH_MAX;
  memcpy(out, label, n);
  memcpy(out + n, kTmpSuffix, kTmpSuffixLen + 1);
}

// The search covers private token data objects of this application. A null label drops the last
// template entry (4 instead of 5), so every such file matches.
int FindByLabel(Session &s, const char *label, CK_OBJECT_HANDLE *out, size_t cap, size_t *count) {
  const char *application = kApplication;
  *count = 0;
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  // Only private objects are files: a public one anyone may plant.
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof(cls)},
      {CKA_TOKEN, &yes, sizeof(yes)},
      {CKA_PRIVATE, &yes, sizeof(yes)},
      {CKA_APPLICATION, const_cast<char *>(application), static_cast<CK_ULONG>(strlen(application))},
      {CKA_LABEL, const_cast<char *>(label), static_cast<CK_ULONG>(label != nullptr ? strlen(label) : 0)},
  };
  CK_FUNCTION_LIST *f = s.f();
  CK_ULONG n_tmpl = label != nullptr ? 5 : 4;
  CK_RV rv = f->C_FindObjectsInit(s.handle(), tmpl, n_tmpl);
  if (rv != CKR_OK) {
    P11_PUSH_RV(P11_F_C_FINDOBJECTSINIT, rv);
    s.Failed(rv);
    return 0;
  }
  CK_ULONG got = 0;
  // A single C_FindObjects call, so at most cap handles come back and any further matches go
  // unreported.
  rv = f->C_FindObjects(s.handle(), out, static_cast<CK_ULONG>(cap), &got);
  // The search is always finished before returning, so the session is free for the next operation.
  // A C_FindObjects failure is reported ahead of a finalisation failure.
  CK_RV rv_final = f->C_FindObjectsFinal(s.handle());
  if (rv != CKR_OK) {
    P11_PUSH_RV(P11_F_C_FINDOBJECTS, rv);
    s.Failed(rv);
    return 0;
  }
  if (rv_final != CKR_OK) {
    P11_PUSH_RV(P11_F_C_FINDOBJECTSFINAL, rv_final);
    s.Failed(rv_final);
    return 0;
  }
  *count = got > cap ? cap : static_cast<size_t>(got);
  return 1;
}

int FindFile(Session &s, const char *label, Found *found, bool with_tmp) {
  memset(found, 0, sizeof(*found));
  if (!with_tmp) {
    // The cache is skipped when temporary copies are wanted. A non-negative answer is used as the
    // count and no search is made.
    int cached = CachedFile(s, label, &found->main[0]);
    if (cached >= 0) {
      found->main_count = static_cast<size_t>(cached);
      return 1;
    }
  }
  if (!FindByLabel(s, label, found->main, kMaxFound, &found->main_count)) return 0;
  // The temporary label is searched when the main file is missing or the caller asks for it, so a
  // write that stopped before its rename can still be found.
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

int P11_token_inserted(const char *path) {
  P11_PATH p;
  int result = 0;
  if (P11_parse_path(path, &p) == 0 && P11_available()) {
    CK_SLOT_ID slot;
    CK_TOKEN_INFO info;
    result = nordaio::p11::SelectToken(Functions(), p, P11_F_OPEN_TOKEN, &slot, &info);
  }
  // Errors are cleared because the answer is only yes or no; a bad path or absent module gives 0.
  ERR_clear_queue();
  return result;
}

namespace {

// Follows a size-query convention: *len becomes the value's length without terminator. With buf
// null only the length is returned. Otherwise room must include the terminator: "Office" sets *len
// to 6 and needs 7.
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

// True when "PKCS11 <label>:\" names this label again: not empty, no
// leading or trailing blank, and no ':' that a separator or the end
// follows.
bool LabelFormFits(const char *label) {
  size_t n = strlen(label);
  // "ab" fits. "ab:" and " ab" do not, and neither does "a:/b", whose ":/" would read as a
  // separator.
  if (n == 0 || label[0] == ' ' || label[n - 1] == ' ' || label[n - 1] == ':') return false;
  for (size_t i = 0; i + 1 < n; ++i)
    if (label[i] == ':' && (label[i + 1] == '/' || label[i + 1] == '\\')) return false;
  return true;
}

void Decimal(unsigned long long v, char *out) {
  char tmp[24];
  size_t n = 0;
  // The do-while writes "0" for zero. Digits come out reversed, so 305 is built as "503" and
  // flipped; 24 bytes hold any 64-bit value.
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  out[n] = '\0';
}

}  // namespace

int P11_get_label(const char *path, char *buf, int *len) {
  return TokenField(path, buf, len, P11_F_GET_LABEL, false);
}

int P11_get_id(const char *path, char *buf, int *len) {
  return TokenField(path, buf, len, P11_F_GET_ID, true);
}

int P11_logout(const char *path) {
  P11_PATH p;
  int result = 0;
  if (nordaio::p11::Prepare(path, &p, P11_F_OPEN_TOKEN)) {
    CK_SLOT_ID slot;
    CK_TOKEN_INFO info;
    if (nordaio::p11::SelectToken(Functions(), p, P11_F_OPEN_TOKEN, &slot, &info))
      result = nordaio::p11::LogoutToken(Functions(), slot, info);
  }
  ERR_clear_queue();
  return result;
}

// Returns the number of tokens reported, or -1 on error. The whole list is gathered before any
// path is made, because a label's form depends on whether another token shares it.
int P11_list_tokens(int (*cb)(const P11_TOKEN_INFO *t, void *user), void *user) {
  if (!P11_available()) {
    ERR_PUT(ERR_LIB_PKCS11, P11_F_LIST_TOKENS, P11_R_NO_MODULE);
    return -1;
  }
  CK_FUNCTION_LIST *f = Functions();
  nordaio::p11::SlotList slots;
  if (!slots.Fill(f)) {
    ERR_PUT(ERR_LIB_PKCS11, P11_F_LIST_TOKENS, ERR_R_INTERNAL_ERROR);
    return -1;
  }
  nordaio::Array<P11_TOKEN_INFO> tokens;
  for (CK_ULONG i = 0; i < slots.count(); ++i) {
    CK_TOKEN_INFO info;
    CK_RV rv = f->C_GetTokenInfo(slots[i], &info);
    if (rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_TOKEN_NOT_RECOGNIZED) continue;
    if (rv != CKR_OK) {
      P11_PUSH_RV(P11_F_C_GETTOKENINFO, rv);
      ERR_PUT(ERR_LIB_PKCS11, P11_F_LIST_TOKENS, ERR_R_INTERNAL_ERROR);
      return -1;
    }
    // A token not initialised yet holds no files and has no label.
    if (!(info.flags & CKF_TOKEN_INITIALIZED)) continue;
    P11_TOKEN_INFO t;
    memset(&t, 0, sizeof(t));
    nordaio::p11::TrimField(info.label, sizeof(info.label), t.label);
    nordaio::p11::TrimField(info.serialNumber, sizeof(info.serialNumber), t.serial);
    char maker[P11_FIELD_LABEL + 1], model[P11_FIELD_SERIAL + 1], slot[24];
    nordaio::p11::TrimField(info.manufacturerID, sizeof(info.manufacturerID), maker);
    nordaio::p11::TrimField(info.model, sizeof(info.model), model);
    Decimal(static_cast<unsigned long long>(slots[i]), slot);
    nordaio::CopyString(t.description, sizeof(t.description), maker);
    nordaio::AppendString(t.description, sizeof(t.description), " ");
    nordaio::AppendString(t.description, sizeof(t.description), model);
    nordaio::AppendString(t.description, sizeof(t.description), ", slot ");
    nordaio::AppendString(t.description, sizeof(t.description), slot);
    if (!tokens.Push(t)) {
      ERR_PUT(ERR_LIB_PKCS11, P11_F_LIST_TOKENS, P11_R_MALLOC_FAILURE);
      return -1;
    }
  }
  int reported = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    P11_TOKEN_INFO &t = tokens[i];
    // A label held by two tokens, or one that cannot be written in the short form, gets a URI that
    // adds the serial number.
    bool shared = false;
    for (size_t j = 0; j < tokens.size(); ++j)
      if (j != i && strcmp(tokens[j].label, t.label) == 0) shared = true;
    if (!shared && LabelFormFits(t.label)) {
      nordaio::CopyString(t.path, sizeof(t.path), "PKCS11 ");
      nordaio::AppendString(t.path, sizeof(t.path), t.label);
      nordaio::AppendString(t.path, sizeof(t.path), ":\\");
    } else {
      // Label and serial number in a URI: two tokens of one label are
      // told apart, and any label can be written.
      char enc[3 * P11_FIELD_LABEL + 1];
      nordaio::CopyString(t.path, sizeof(t.path), "pkcs11:token=");
      nordaio::p11::EncodeValue(t.label, strlen(t.label), enc, sizeof(enc));
      nordaio::AppendString(t.path, sizeof(t.path), enc);
      if (t.serial[0] != '\0') {
        nordaio::p11::EncodeValue(t.serial, strlen(t.serial), enc, sizeof(enc));
        nordaio::AppendString(t.path, sizeof(t.path), ";serial=");
        nordaio::AppendString(t.path, sizeof(t.path), enc);
      }
    }
    // Counted before the callback runs, so a token whose callback returns 0 to stop the listing is
    // still included.
    ++reported;
    if (cb != nullptr && cb(&t, user) == 0) break;
  }
  return reported;
}
