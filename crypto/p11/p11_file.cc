// File and directory operations of the PKCS#11 storage (see p11.h for the
// mapping and the replacement rule).
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "crypto/p11/p11_int.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"

#define ERR_FILE "crypto/p11/p11_file"

namespace nordaio {
namespace p11 {
namespace {

bool IsRoot(const P11_PATH &p) { return p.object[0] == '/' && p.object[1] == '\0'; }

// Probe of the first-token form for file operations: the token holds the
// file. The search result is kept for the operation.
struct FileProbe {
  bool with_tmp;
  bool done;
  Found found;
};

int ProbeFile(Session &s, void *ctx) {
  auto *p = static_cast<FileProbe *>(ctx);
  p->done = true;
  if (!FindFile(s, s.path().object, &p->found, p->with_tmp)) return -1;
  return p->found.main_count + p->found.tmp_count > 0 ? 1 : 0;
}

// Opens the session for a file operation and finds the file's objects.
int OpenFile(Session &s, const char *path, const P11_ARGS *args, bool write, int func,
             FileProbe *probe) {
  probe->done = false;
  if (!s.Open(path, args, write, true, func, ProbeFile, probe)) return 0;
  if (IsRoot(s.path())) {
    ERR_PUT(ERR_LIB_PKCS11, func, P11_R_NOT_A_FILE);
    return 0;
  }
  if (!probe->done && !FindFile(s, s.path().object, &probe->found, probe->with_tmp)) return 0;
  return 1;
}

// The one object that is the file: the main object, else the temporary
// one. 1 found, 0 none, -1 several (queued).
int TheObject(const Found &f, int func, CK_OBJECT_HANDLE *out) {
  size_t n = f.main_count > 0 ? f.main_count : f.tmp_count;
  if (n == 0) return 0;
  if (n > 1) {
    ERR_PUT(ERR_LIB_PKCS11, func, P11_R_AMBIGUOUS);
    return -1;
  }
  *out = f.main_count > 0 ? f.main[0] : f.tmp[0];
  return 1;
}

// The length of an object's value; false on failure (queued).
bool ValueLength(Session &s, CK_OBJECT_HANDLE h, CK_ULONG *len) {
  CK_ATTRIBUTE a = {CKA_VALUE, nullptr, 0};
  CK_RV rv = s.f()->C_GetAttributeValue(s.handle(), h, &a, 1);
  if (rv == CKR_ATTRIBUTE_TYPE_INVALID) {
    // An empty file is stored without a value.
    *len = 0;
    return true;
  }
  if (rv != CKR_OK) {
    P11_PUSH_RV(P11_F_C_GETATTRIBUTEVALUE, rv);
    s.Failed(rv);
    return false;
  }
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    P11_PUSH_RV(P11_F_C_GETATTRIBUTEVALUE, CKR_ATTRIBUTE_SENSITIVE);
    return false;
  }
  *len = a.ulValueLen;
  return true;
}

// Destroys without queueing (clean-up after a failure, leftovers).
bool DestroyQuietly(Session &s, CK_OBJECT_HANDLE h) {
  return s.f()->C_DestroyObject(s.handle(), h) == CKR_OK;
}

bool Destroy(Session &s, CK_OBJECT_HANDLE h) {
  CK_RV rv = s.f()->C_DestroyObject(s.handle(), h);
  if (rv != CKR_OK) {
    P11_PUSH_RV(P11_F_C_DESTROYOBJECT, rv);
    s.Failed(rv);
    return false;
  }
  return true;
}

// Creates the data object of `label`.
bool Create(Session &s, const char *label, const void *data, size_t len, CK_OBJECT_HANDLE *out,
            CK_RV *rv_out = nullptr) {
  const char *application = kApplication;
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof(cls)},
      {CKA_TOKEN, &yes, sizeof(yes)},
      {CKA_PRIVATE, &yes, sizeof(yes)},
      {CKA_MODIFIABLE, &yes, sizeof(yes)},
      {CKA_APPLICATION, const_cast<char *>(application), static_cast<CK_ULONG>(strlen(application))},
      {CKA_LABEL, const_cast<char *>(label), static_cast<CK_ULONG>(strlen(label))},
      {CKA_VALUE, const_cast<void *>(data), static_cast<CK_ULONG>(len)},
  };
  // An empty file has no value at all: some modules refuse an empty one.
  CK_ULONG n = sizeof(tmpl) / sizeof(tmpl[0]) - (len == 0 ? 1 : 0);
  CK_RV rv = s.f()->C_CreateObject(s.handle(), tmpl, n, out);
  if (rv != CKR_OK) {
    P11_PUSH_RV(P11_F_C_CREATEOBJECT, rv);
    s.Failed(rv);
    if (rv_out != nullptr) *rv_out = rv;
    return false;
  }
  return true;
}

// Makes the temporary object `h` the file: it gets the file's label; when
// the token refuses that, a copy is made under the file's label and the
// temporary object destroyed. Nothing is queued (after the commit point
// the temporary object already is the file); the result is CKR_OK or the
// copy's failure.
CK_RV Promote(Session &s, CK_OBJECT_HANDLE h, const char *label) {
  CK_ATTRIBUTE app = {CKA_LABEL, const_cast<char *>(label), static_cast<CK_ULONG>(strlen(label))};
  if (s.f()->C_SetAttributeValue(s.handle(), h, &app, 1) == CKR_OK) return CKR_OK;
  CK_OBJECT_HANDLE copy = CK_INVALID_HANDLE;
  CK_RV rv = s.f()->C_CopyObject(s.handle(), h, &app, 1, &copy);
  if (rv != CKR_OK) return rv;
  DestroyQuietly(s, h);
  return CKR_OK;
}

}  // namespace
}  // namespace p11
}  // namespace nordaio

using namespace nordaio::p11;

int P11_read_file(const char *path, const P11_ARGS *args, uint8_t **data, size_t *len) {
  if (data == nullptr || len == nullptr) return 0;
  *data = nullptr;
  *len = 0;
  Session s;
  FileProbe probe{false, false, {}};
  if (!OpenFile(s, path, args, false, P11_F_READ_FILE, &probe)) return 0;
  CK_OBJECT_HANDLE h;
  int which = TheObject(probe.found, P11_F_READ_FILE, &h);
  if (which <= 0) {
    if (which == 0) ERR_PUT(ERR_LIB_PKCS11, P11_F_READ_FILE, P11_R_FILE_NOT_FOUND);
    return 0;
  }
  CK_ULONG n = 0;
  if (!ValueLength(s, h, &n)) return 0;
  if (n == 0) {
    *data = static_cast<uint8_t *>(LIB_malloc(1));
    if (*data == nullptr) {
      ERR_PUT(ERR_LIB_PKCS11, P11_F_READ_FILE, P11_R_MALLOC_FAILURE);
      return 0;
    }
    s.Close();
    return 1;
  }
  nordaio::Block buf;
  if (!buf.Alloc(static_cast<size_t>(n), true)) {
    ERR_PUT(ERR_LIB_PKCS11, P11_F_READ_FILE, P11_R_MALLOC_FAILURE);
    return 0;
  }
  CK_ATTRIBUTE a = {CKA_VALUE, buf.get(), n};
  CK_RV rv = s.f()->C_GetAttributeValue(s.handle(), h, &a, 1);
  if (rv != CKR_OK || a.ulValueLen != n) {
    // A value that changed its length between the two calls is read again
    // by the caller's next try; this one fails.
    P11_PUSH_RV(P11_F_C_GETATTRIBUTEVALUE, rv != CKR_OK ? rv : CKR_DATA_LEN_RANGE);
    return 0;
  }
  s.Close();
  *len = static_cast<size_t>(n);
  *data = buf.bytes();
  buf.release();
  return 1;
}

int P11_write_file(const char *path, const P11_ARGS *args, const void *data, size_t len) {
  if (data == nullptr && len > 0) return 0;
  struct DropAtEnd {
    ~DropAtEnd() { DropLabelCache(); }
  } drop_at_end;
  if (static_cast<CK_ULONG>(len) != len) {
    ERR_PUT(ERR_LIB_PKCS11, P11_F_WRITE_FILE, P11_R_TOO_LARGE);
    return 0;
  }
  Session s;
  FileProbe probe{true, false, {}};
  if (!OpenFile(s, path, args, true, P11_F_WRITE_FILE, &probe)) return 0;
  Found f = probe.found;
  const char *label = s.path().object;
  if (f.main_count > 1 || (f.main_count == 0 && f.tmp_count > 1)) {
    ERR_PUT(ERR_LIB_PKCS11, P11_F_WRITE_FILE, P11_R_AMBIGUOUS);
    return 0;
  }
  CK_OBJECT_HANDLE fresh = CK_INVALID_HANDLE;
  if (f.main_count == 0 && f.tmp_count == 0) {
    // A new file: one creation, which either happens whole or not at all
    // (a connection that breaks meanwhile leaves that unknown).
    CK_RV rv = CKR_OK;
    if (!Create(s, label, data, len, &fresh, &rv)) {
      if (ConnectionLost(rv)) ERR_PUT(ERR_LIB_PKCS11, P11_F_WRITE_FILE, P11_R_COMMIT_UNKNOWN);
      return 0;
    }
    s.Close();
    return 1;
  }
  if (f.main_count == 0) {
    // Only the temporary object of a replacement cut short holds the file:
    // it gets the file's label first (one relabel), so that at no instant
    // two temporary objects stand for the file.
    CK_RV rv = Promote(s, f.tmp[0], label);
    if (rv != CKR_OK) {
      P11_PUSH_RV(P11_F_C_COPYOBJECT, rv);
      s.Failed(rv);
      if (ConnectionLost(rv)) ERR_PUT(ERR_LIB_PKCS11, P11_F_WRITE_FILE, P11_R_COMMIT_UNKNOWN);
      return 0;
    }
    if (!FindFile(s, label, &f, true)) return 0;
    if (f.main_count != 1) {
      ERR_PUT(ERR_LIB_PKCS11, P11_F_WRITE_FILE, f.main_count == 0 ? P11_R_FILE_NOT_FOUND : P11_R_AMBIGUOUS);
      return 0;
    }
  }
  // Leftovers of an earlier replacement go first, so that the new
  // temporary object is never one of two.
  for (size_t i = 0; i < f.tmp_count; ++i)
    if (!Destroy(s, f.tmp[i])) return 0;
  // Then the new content, under the temporary label.
  char tmp_label[kLabelBuf];
  TmpLabel(label, tmp_label);
  if (!Create(s, tmp_label, data, len, &fresh)) return 0;
  // The commit: from here on the new content is the file.
  CK_RV rv = s.f()->C_DestroyObject(s.handle(), f.main[0]);
  if (rv != CKR_OK) {
    P11_PUSH_RV(P11_F_C_DESTROYOBJECT, rv);
    if (ConnectionLost(rv)) {
      // Whether the old object went is unknown here; the next access
      // finds exactly one of the two contents.
      s.Failed(rv);
      ERR_PUT(ERR_LIB_PKCS11, P11_F_WRITE_FILE, P11_R_COMMIT_UNKNOWN);
      return 0;
    }
    DestroyQuietly(s, fresh);
    return 0;
  }
  // A relabel that fails leaves the temporary object, which is the file.
  Promote(s, fresh, label);
  s.Close();
  return 1;
}

int P11_erase_file(const char *path, const P11_ARGS *args) {
  struct DropAtEnd {
    ~DropAtEnd() { DropLabelCache(); }
  } drop_at_end;
  Session s;
  FileProbe probe{true, false, {}};
  if (!OpenFile(s, path, args, true, P11_F_ERASE_FILE, &probe)) return 0;
  const Found &f = probe.found;
  CK_OBJECT_HANDLE all[2 * kMaxFound];
  size_t n = 0;
  for (size_t i = 0; i < f.main_count; ++i) all[n++] = f.main[i];
  for (size_t i = 0; i < f.tmp_count; ++i) all[n++] = f.tmp[i];
  for (size_t i = 0; i < n; ++i) {
    // Zeros over the value first, where the token allows it; a token that
    // refuses still gets the object destroyed.
    CK_ULONG len = 0;
    CK_ATTRIBUTE a = {CKA_VALUE, nullptr, 0};
    if (s.f()->C_GetAttributeValue(s.handle(), all[i], &a, 1) == CKR_OK &&
        a.ulValueLen != CK_UNAVAILABLE_INFORMATION && a.ulValueLen > 0) {
      len = a.ulValueLen;
      void *zeros = nordaio::ZeroAlloc(static_cast<size_t>(len));
      if (zeros != nullptr) {
        CK_ATTRIBUTE z = {CKA_VALUE, zeros, len};
        (void)s.f()->C_SetAttributeValue(s.handle(), all[i], &z, 1);
        LIB_free(zeros);
      }
    }
    if (!Destroy(s, all[i])) {
      ERR_PUT(ERR_LIB_PKCS11, P11_F_ERASE_FILE, ERR_R_INTERNAL_ERROR);
      return 0;
    }
  }
  s.Close();
  return 1;
}

namespace {

// Answers about one file: 1 found (size in *size), 0 not found, -1
// failure.
int Stat(const char *path, const P11_ARGS *args, long long *size) {
  Session s;
  FileProbe probe{false, false, {}};
  if (!OpenFile(s, path, args, false, P11_F_READ_FILE, &probe)) return -1;
  CK_OBJECT_HANDLE h;
  int which = TheObject(probe.found, P11_F_READ_FILE, &h);
  if (which <= 0) return which;
  if (size != nullptr) {
    CK_ULONG n = 0;
    if (!ValueLength(s, h, &n)) return -1;
    *size = static_cast<long long>(n);
  }
  return 1;
}

}  // namespace

// The labels of the last listing of a token, kept for a short time so that
// a walk of several directories and the queries a listing's caller makes
// about each entry do not search the whole token again. Only what was seen
// is taken from it, and every hit is checked with the object's own label
// (one call); a miss always searches the token. Any write, erase or logout
// of this process drops it; changes other processes make are seen by the
// listings at most kCacheLife later.
struct Label {
  char text[kLabelBuf];
  CK_OBJECT_HANDLE h;
  bool tmp;
};

namespace {

constexpr std::chrono::milliseconds kCacheLife(2000);
struct LabelCache {
  Label *labels;
  size_t n;
  CK_SLOT_ID slot;
  CK_SESSION_HANDLE session;
  std::chrono::steady_clock::time_point at;
};
LabelCache g_cache = {nullptr, 0, 0, CK_INVALID_HANDLE, {}};

bool CacheFresh(const Session &s) {
  return g_cache.labels != nullptr && g_cache.session == s.handle() && g_cache.slot == s.slot() &&
         std::chrono::steady_clock::now() - g_cache.at < kCacheLife;
}

void Remember(const Session &s, const nordaio::Array<Label> &labels) {
  DropLabelCache();
  if (labels.empty()) return;
  auto *copy = static_cast<Label *>(LIB_malloc(labels.size() * sizeof(Label)));
  if (copy == nullptr) return;  // no cache: the next listing searches again
  memcpy(copy, labels.data(), labels.size() * sizeof(Label));
  g_cache = {copy, labels.size(), s.slot(), s.handle(), std::chrono::steady_clock::now()};
}

// The labels of every object of this storage on the session's token, a
// temporary label given as the label it stands for, into `out`. 1 on
// success.
int CollectLabels(Session &s, nordaio::Array<Label> *out) {
  out->Clear();
  if (CacheFresh(s)) {
    for (size_t i = 0; i < g_cache.n; ++i) {
      if (!out->Push(g_cache.labels[i])) {
        ERR_PUT(ERR_LIB_PKCS11, P11_F_LIST_DIR, P11_R_MALLOC_FAILURE);
        return 0;
      }
    }
    return 1;
  }
  nordaio::Array<CK_OBJECT_HANDLE> handles;
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof(cls)},
      {CKA_TOKEN, &yes, sizeof(yes)},
      {CKA_PRIVATE, &yes, sizeof(yes)},
      {CKA_APPLICATION, const_cast<char *>(kApplication), static_cast<CK_ULONG>(strlen(kApplication))},
  };
  CK_RV rv = s.f()->C_FindObjectsInit(s.handle(), tmpl, 4);
  if (rv != CKR_OK) {
    P11_PUSH_RV(P11_F_C_FINDOBJECTSINIT, rv);
    return 0;
  }
  bool ok = true;
  for (;;) {
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG got = 0;
    rv = s.f()->C_FindObjects(s.handle(), batch, 64, &got);
    if (rv != CKR_OK) {
      P11_PUSH_RV(P11_F_C_FINDOBJECTS, rv);
      ok = false;
      break;
    }
    if (got > 64) got = 64;
    for (CK_ULONG i = 0; i < got && ok; ++i) {
      if (!handles.Push(batch[i])) {
        ERR_PUT(ERR_LIB_PKCS11, P11_F_LIST_DIR, P11_R_MALLOC_FAILURE);
        ok = false;
      }
    }
    if (!ok || got < 64) break;
  }
  rv = s.f()->C_FindObjectsFinal(s.handle());
  if (ok && rv != CKR_OK) {
    P11_PUSH_RV(P11_F_C_FINDOBJECTSFINAL, rv);
    ok = false;
  }
  if (!ok) return 0;
  for (CK_OBJECT_HANDLE h : handles) {
    Label l;
    CK_ATTRIBUTE a = {CKA_LABEL, l.text, kLabelBuf - 1};
    rv = s.f()->C_GetAttributeValue(s.handle(), h, &a, 1);
    // Labels too long to be a path of this storage are not its files.
    if (rv == CKR_BUFFER_TOO_SMALL) continue;
    if (rv == CKR_OBJECT_HANDLE_INVALID) continue;  // destroyed meanwhile
    if (rv != CKR_OK) {
      P11_PUSH_RV(P11_F_C_GETATTRIBUTEVALUE, rv);
      return 0;
    }
    if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen >= kLabelBuf) continue;
    size_t n = static_cast<size_t>(a.ulValueLen);
    l.text[n] = '\0';
    // A label that is not a well-formed path is no file of this storage
    // (some other program wrote it): skipped, never fatal to a walk. A
    // temporary label stands for the file it is the new content of.
    bool is_tmp = false;
    if (!P11_label_ok(l.text, n, true, &is_tmp)) continue;
    if (is_tmp) l.text[n - kTmpSuffixLen] = '\0';
    l.h = h;
    l.tmp = is_tmp;
    if (!out->Push(l)) {
      ERR_PUT(ERR_LIB_PKCS11, P11_F_LIST_DIR, P11_R_MALLOC_FAILURE);
      return 0;
    }
  }
  Remember(s, *out);
  return 1;
}

// The part of `label` below `dir` ("/" or "/a/b"), or NULL when the label
// is not below it.
const char *Below(const char *label, const char *dir) {
  size_t n = strlen(dir);
  if (n == 1) return label[0] == '/' && label[1] != '\0' ? label + 1 : nullptr;
  if (strncmp(label, dir, n) != 0 || label[n] != '/' || label[n + 1] == '\0') return nullptr;
  return label + n + 1;
}

struct DirProbe {
  bool done;
  nordaio::Array<Label> labels;
};

int ProbeDir(Session &s, void *ctx) {
  auto *p = static_cast<DirProbe *>(ctx);
  p->done = true;
  if (!CollectLabels(s, &p->labels)) return -1;
  for (const Label &l : p->labels)
    if (Below(l.text, s.path().object) != nullptr) return 1;
  return 0;
}

int OpenDir(Session &s, const char *path, const P11_ARGS *args, int func, DirProbe *probe) {
  probe->done = false;
  if (!s.Open(path, args, false, true, func, ProbeDir, probe)) return 0;
  if (!probe->done && !CollectLabels(s, &probe->labels)) return 0;
  return 1;
}

int CompareEntries(const void *a, const void *b) {
  const auto *x = static_cast<const P11_ENTRY *>(a);
  const auto *y = static_cast<const P11_ENTRY *>(b);
  if (x->is_dir != y->is_dir) return x->is_dir ? -1 : 1;
  return strcmp(x->name, y->name);
}

}  // namespace

int P11_is_file(const char *path, const P11_ARGS *args) { return Stat(path, args, nullptr) > 0 ? 1 : 0; }
int P11_file_presence(const char *path, const P11_ARGS *args) { return Stat(path, args, nullptr); }

long long P11_file_size(const char *path, const P11_ARGS *args) {
  long long size = -1;
  return Stat(path, args, &size) > 0 ? size : -1;
}

int P11_is_dir(const char *path, const P11_ARGS *args) {
  P11_PATH p;
  if (P11_parse_path(path, &p) == 0 && IsRoot(p)) return P11_token_inserted(path);
  Session s;
  DirProbe probe;
  if (!OpenDir(s, path, args, P11_F_LIST_DIR, &probe)) return 0;
  for (const Label &l : probe.labels)
    if (Below(l.text, s.path().object) != nullptr) return 1;
  return 0;
}

int P11_list_dir(const char *path, const P11_ARGS *args, P11_ENTRY **out, size_t *count) {
  if (out == nullptr || count == nullptr) return 0;
  *out = nullptr;
  *count = 0;
  Session s;
  DirProbe probe;
  if (!OpenDir(s, path, args, P11_F_LIST_DIR, &probe)) return 0;
  const char *dir = s.path().object;
  nordaio::Array<P11_ENTRY> entries;
  for (const Label &l : probe.labels) {
    const char *rest = Below(l.text, dir);
    if (rest == nullptr) continue;
    P11_ENTRY e;
    memset(&e, 0, sizeof(e));
    const char *slash = strchr(rest, '/');
    size_t n = slash != nullptr ? static_cast<size_t>(slash - rest) : strlen(rest);
    // "//", "." or ".." inside a label some other program wrote.
    if (n == 0 || (n == 1 && rest[0] == '.') || (n == 2 && rest[0] == '.' && rest[1] == '.')) continue;
    memcpy(e.name, rest, n);
    e.is_dir = slash != nullptr;
    if (!entries.Push(e)) {
      ERR_PUT(ERR_LIB_PKCS11, P11_F_LIST_DIR, P11_R_MALLOC_FAILURE);
      return 0;
    }
  }
  if (entries.empty()) return 1;
  qsort(entries.data(), entries.size(), sizeof(P11_ENTRY), CompareEntries);
  // Several files below one subdirectory (and a main object beside its
  // leftover temporary twin) give one entry.
  size_t w = 1;
  for (size_t r = 1; r < entries.size(); ++r)
    if (CompareEntries(&entries[r], &entries[w - 1]) != 0) entries[w++] = entries[r];
  auto *result = static_cast<P11_ENTRY *>(LIB_malloc(w * sizeof(P11_ENTRY)));
  if (result == nullptr) {
    ERR_PUT(ERR_LIB_PKCS11, P11_F_LIST_DIR, P11_R_MALLOC_FAILURE);
    return 0;
  }
  memcpy(result, entries.data(), w * sizeof(P11_ENTRY));
  *out = result;
  *count = w;
  return 1;
}

int P11_mkdir(const char *path, const P11_ARGS *args) {
  // Nothing to create: the directory appears with its first file. The
  // token must be there.
  P11_PATH p;
  int r = P11_parse_path(path, &p);
  if (r != 0) {
    ERR_PUT(ERR_LIB_PKCS11, P11_F_PARSE_PATH, r);
    return 0;
  }
  if (!P11_available()) return 0;
  Session s;
  return s.Open(path, args, false, false, P11_F_OPEN_TOKEN);
}

int P11_rmdir(const char *path, const P11_ARGS *args) {
  Session s;
  DirProbe probe;
  if (!OpenDir(s, path, args, P11_F_RMDIR, &probe)) return 0;
  const char *dir = s.path().object;
  for (const Label &l : probe.labels) {
    if (Below(l.text, dir) != nullptr) {
      ERR_PUT(ERR_LIB_PKCS11, P11_F_RMDIR, P11_R_DIR_NOT_EMPTY);
      return 0;
    }
    if (strcmp(l.text, dir) == 0 && !IsRoot(s.path())) {
      ERR_PUT(ERR_LIB_PKCS11, P11_F_RMDIR, P11_R_NOT_A_DIR);
      return 0;
    }
  }
  return 1;
}

namespace nordaio {
namespace p11 {

void DropLabelCache() {
  if (g_cache.labels != nullptr) {
    SecureZero(g_cache.labels, g_cache.n * sizeof(Label));
    LIB_free(g_cache.labels);
  }
  g_cache = {nullptr, 0, 0, CK_INVALID_HANDLE, {}};
}

int CachedFile(Session &s, const char *label, CK_OBJECT_HANDLE *out) {
  if (!CacheFresh(s)) return -1;
  const Label *hit = nullptr;
  bool dir = false, tmp = false;
  size_t n = strlen(label);
  for (size_t i = 0; i < g_cache.n; ++i) {
    const Label &l = g_cache.labels[i];
    if (strncmp(l.text, label, n) != 0) continue;
    if (l.text[n] == '/') dir = true;
    if (l.text[n] != '\0') continue;
    if (l.tmp) {
      tmp = true;
      continue;
    }
    if (hit != nullptr) return -1;  // two: the search decides
    hit = &l;
  }
  if (hit == nullptr) {
    // A directory the listing saw, with no object of its own name: not a
    // file. Anything else is left to the search.
    return dir && !tmp ? 0 : -1;
  }
  // The object must still be there under that label.
  char now[kLabelBuf];
  CK_ATTRIBUTE a = {CKA_LABEL, now, kLabelBuf - 1};
  if (s.f()->C_GetAttributeValue(s.handle(), hit->h, &a, 1) != CKR_OK || a.ulValueLen >= kLabelBuf) return -1;
  now[a.ulValueLen] = '\0';
  if (strcmp(now, label) != 0) return -1;
  *out = hit->h;
  return 1;
}

}  // namespace p11
}  // namespace nordaio
