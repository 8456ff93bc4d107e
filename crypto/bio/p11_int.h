// Inside the PKCS#11 storage: the loaded function list, error pushes, and
// the token session that every operation opens (p11_token.cc).
#ifndef NORDAIO_CRYPTO_BIO_P11_INT_H
#define NORDAIO_CRYPTO_BIO_P11_INT_H

#include "crypto/bio/p11.h"
#include "crypto/bio/p11_abi.h"
#include "crypto/cadb/token.h"  // CADB_PIN_AREA

namespace nordaio {
namespace p11 {

// The function list of the loaded module, NULL when none is loaded
// (P11_available loads it).
CK_FUNCTION_LIST *Functions();

// Pushes (81, func, rv as reason) from `file`/`line`.
void PushRv(int func, CK_RV rv, const char *file, int line);
#define P11_PUSH_RV(func, rv) ::nordaio::p11::PushRv((func), (rv), ERR_FILE, __LINE__)

// The label text of a token field: the field's bytes without the padding
// blanks, NUL-ended, into out (n + 1 bytes).
void TrimField(const CK_UTF8CHAR *field, size_t n, char *out);

// Application name of the objects this layer keeps ("nordaio"), and the
// suffix of a label under which a replacement is prepared ("/..").
extern const char kApplication[];
extern const char kTmpSuffix[];
constexpr size_t kTmpSuffixLen = 3;
// Room for a label: a path or its temporary label, and the NUL.
constexpr size_t kLabelBuf = CADB_PATH_BUF + kTmpSuffixLen;

// A session on the token a path selects, closed when the object goes.
class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // Parses the path, finds its token, opens a session (read/write when
  // `write`) and, when `login`, logs in as the user. For the first-token
  // form the token is the first one (in slot order) on which `probe`
  // answers 1 (a probe answering -1 stops the search with failure); with
  // no probe, or when no token answers 1, the first usable token. 1 on
  // success, 0 on failure (reasons queued, last error set where the rules
  // say so). `func` names the operation in the pushes.
  using Probe = int (*)(Session &s, void *ctx);
  int Open(const char *path, const CADB_BIO_ARGS *args, bool write, bool login, int func,
           Probe probe = nullptr, void *probe_ctx = nullptr);
  // Closes the session (logging out first with CADB_ARG_LOGOUT); 1 when
  // the close succeeded (failures are queued).
  int Close();

  CK_FUNCTION_LIST *f() const { return f_; }
  CK_SESSION_HANDLE handle() const { return h_; }
  CK_SLOT_ID slot() const { return slot_; }
  const P11_PATH &path() const { return path_; }
  const CK_TOKEN_INFO &token() const { return token_; }

 private:
  int OpenOn(CK_SLOT_ID slot, bool write, bool login, int func);
  int Login(int func);

  CK_FUNCTION_LIST *f_ = nullptr;
  CK_SLOT_ID slot_ = 0;
  CK_SESSION_HANDLE h_ = CK_INVALID_HANDLE;
  bool open_ = false;
  uint32_t options_ = 0;
  void *cb_data_ = nullptr;
  const char *path_text_ = nullptr;
  P11_PATH path_{};
  CK_TOKEN_INFO token_{};
  char pin_[CADB_PIN_AREA] = {};
};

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
// Finds the main objects and, only when there is none, the temporary
// ones (`with_tmp` also when there is one). 1 on success.
int FindFile(Session &s, const char *label, Found *found, bool with_tmp);

}  // namespace p11
}  // namespace nordaio

#endif  // NORDAIO_CRYPTO_BIO_P11_INT_H
