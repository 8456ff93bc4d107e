// Inside the PKCS#11 storage: the loaded function list, the layer's lock,
// error pushes, and the session an operation works in (p11_session.cc,
// p11_token.cc).
#ifndef NORDAIO_CRYPTO_P11_P11_INT_H
#define NORDAIO_CRYPTO_P11_P11_INT_H

#include "crypto/p11/p11.h"
#include "crypto/p11/p11_abi.h"

namespace nordaio {
namespace p11 {

// The function list of the loaded module, NULL when none is loaded
// (P11_available loads it).
CK_FUNCTION_LIST *Functions();

// The layer's recursive lock (made with the module; a no-op without one).
void LockLayer();
void UnlockLayer();
class LayerLock {
 public:
  LayerLock() { LockLayer(); }
  ~LayerLock() { UnlockLayer(); }
  LayerLock(const LayerLock &) = delete;
  LayerLock &operator=(const LayerLock &) = delete;
};

// Pushes (81, func, rv as reason) from `file`/`line`.
void PushRv(int func, CK_RV rv, const char *file, int line);
#define P11_PUSH_RV(func, rv) ::nordaio::p11::PushRv((func), (rv), ERR_FILE, __LINE__)

// True for the answers that say the connection to the token, the token or
// the session went away (the outcome of the call is unknown).
bool ConnectionLost(CK_RV rv);

// Percent-encodes `n` bytes of `in` as an RFC 7512 attribute value
// (everything but letters, digits and "-._~" escaped), NUL-ended, into
// out (cap bytes). False when it does not fit.
bool EncodeValue(const char *in, size_t n, char *out, size_t cap);

// The label text of a token field: the field's bytes without the padding
// blanks, NUL-ended, into out (n + 1 bytes).
void TrimField(const CK_UTF8CHAR *field, size_t n, char *out);

// Application name of the objects this layer keeps ("nordaio"), and the
// suffix of a label under which a replacement is prepared ("/..").
extern const char kApplication[];
extern const char kTmpSuffix[];
constexpr size_t kTmpSuffixLen = 3;
// Room for a label: a path or its temporary label, and the NUL.
constexpr size_t kLabelBuf = P11_PATH_BUF + kTmpSuffixLen;

// The slots that hold a token, in the module's order.
class SlotList {
 public:
  SlotList() = default;
  ~SlotList();
  SlotList(const SlotList &) = delete;
  SlotList &operator=(const SlotList &) = delete;
  // 1 on success (reasons queued otherwise).
  int Fill(CK_FUNCTION_LIST *f);
  CK_ULONG count() const { return count_; }
  CK_SLOT_ID operator[](CK_ULONG i) const { return slots_[i]; }

 private:
  static constexpr CK_ULONG kInline = 16;
  CK_SLOT_ID inline_[kInline];
  CK_SLOT_ID *heap_ = nullptr;
  CK_SLOT_ID *slots_ = nullptr;
  CK_ULONG count_ = 0;
};

// True when the token matches the path's selection (and is initialised).
bool Matches(const P11_PATH &p, const CK_TOKEN_INFO &t);

// The kept state of one token (p11_session.cc).
struct TokenEntry;

// One operation's hold on a token: the layer's lock, the token's kept
// session, logged in where needed. Release gives the session back (kept).
class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // Parses the path, finds its token, makes sure of its session (writable
  // when `write`) and, when `login`, of the user's login (where the token
  // wants one). For the forms that search tokens the token is the first
  // one (in slot order) on which `probe` answers 1 (a probe answering -1
  // stops the search with failure); with no probe, or when no token
  // answers 1, the first usable token. 1 on success, 0 on failure (reasons
  // queued, last error set where the rules say so). `func` names the
  // operation in the pushes.
  using Probe = int (*)(Session &s, void *ctx);
  int Open(const char *path, const P11_ARGS *args, bool write, bool login, int func,
           Probe probe = nullptr, void *probe_ctx = nullptr);
  // Ends the operation: with CADB_ARG_LOGOUT logs out and closes the
  // token's session; otherwise the session stays for the next operation.
  // 1 unless that logout or close failed (queued).
  int Close();
  // A call of the operation failed with `rv`: a session or login the
  // token lost is dropped, so that the next operation starts afresh.
  void Failed(CK_RV rv);

  CK_FUNCTION_LIST *f() const { return f_; }
  CK_SESSION_HANDLE handle() const { return h_; }
  CK_SLOT_ID slot() const { return slot_; }
  const P11_PATH &path() const { return path_; }
  const CK_TOKEN_INFO &token() const { return token_; }

 private:
  int Use(CK_SLOT_ID slot, bool write, bool login, bool may_use_pin, int func);
  int Login(TokenEntry *e, bool may_use_pin, int func);

  CK_FUNCTION_LIST *f_ = nullptr;
  CK_SLOT_ID slot_ = 0;
  CK_SESSION_HANDLE h_ = CK_INVALID_HANDLE;
  TokenEntry *entry_ = nullptr;
  bool locked_ = false;
  uint32_t options_ = 0;
  void *cb_data_ = nullptr;
  const char *path_text_ = nullptr;
  P11_PATH path_{};
  CK_TOKEN_INFO token_{};
  char pin_[P11_PIN_AREA] = {};
};

// Kept sessions: closes every one (detach, unload) or forgets them
// (the module went without a finalise).
void CloseAllSessions();
void ForgetSessions();
// Logs out of the token in `slot` and forgets its session and refused
// PIN. 1 on success.
int LogoutToken(CK_FUNCTION_LIST *f, CK_SLOT_ID slot, const CK_TOKEN_INFO &info);

// Objects of one file. `main` holds the objects of its label, `tmp` those
// of its temporary label, up to kMaxFound each.
constexpr size_t kMaxFound = 4;
struct Found {
  CK_OBJECT_HANDLE main[kMaxFound];
  size_t main_count;
  CK_OBJECT_HANDLE tmp[kMaxFound];
  size_t tmp_count;
};
// Finds this layer's objects of `label` (NULL: every one). 1 on success.
int FindByLabel(Session &s, const char *label, CK_OBJECT_HANDLE *out, size_t cap, size_t *count);
// The temporary label of `label` into out (kLabelBuf bytes).
void TmpLabel(const char *label, char *out);
// The labels of the last listing (p11_file.cc): dropped by every write,
// erase, logout and unload. CachedFile: 1 with the one object a fresh
// listing saw under `label` (checked against the object's label now), 0
// when the listing saw `label` only as a directory, -1 when the token
// must be searched.
void DropLabelCache();
int CachedFile(Session &s, const char *label, CK_OBJECT_HANDLE *out);

// Finds the main objects and, only when there is none, the temporary
// ones (`with_tmp` also when there is one). 1 on success.
int FindFile(Session &s, const char *label, Found *found, bool with_tmp);

}  // namespace p11
}  // namespace nordaio

#endif  // NORDAIO_CRYPTO_P11_P11_INT_H
