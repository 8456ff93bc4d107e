// The lock of a key store (crypto/nordaio/pse_lock.h): which lock stands
// for the store a context names, and the errors of a lock not had.
#include "crypto/nordaio/pse_lock.h"

#include <stdio.h>
#include <string.h>

#include "crypto/bio/bss_et.h"
#include "crypto/bio/bss_tm.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/pse.h"
#include "include/nordaio.h"
#include "platform/file_ops.h"
#include "platform/platform.h"

#define ERR_FILE "crypto/nordaio/nordaio"

namespace nordaio {
namespace {

namespace plat = nordaio::platform;

constexpr size_t kNameCap = PSE_LOCK_NAME_CAP;

// The text of a BUFFER that holds a path, as the transfer reads it: its
// bytes up to the first NUL or its length, shorter than `limit`.
bool BufferText(const BUFFER *b, size_t limit, char *out) {
  if (b == nullptr || b->data == nullptr || b->length <= 0) return false;
  size_t n = BoundedLength(reinterpret_cast<const char *>(b->data), static_cast<size_t>(b->length));
  if (n == 0 || n >= limit || n >= CADB_PATH_BUF) return false;
  memcpy(out, b->data, n);
  out[n] = '\0';
  return true;
}

// The path the transfer uses for a component: its explicit path, else the
// file of that kind in the PSE directory. False when there is none.
bool FilePath(const PSE_CTX *ctx, int kind, char *out) {
  const BUFFER *explicit_path = kind == PSE_FILE_MKEY    ? ctx->mkey_path
                                : kind == PSE_FILE_MASKS ? ctx->masks_path
                                : kind == PSE_FILE_KEK   ? ctx->kek_path
                                                         : ctx->rand_path;
  if (explicit_path != nullptr && explicit_path->data != nullptr && explicit_path->length > 0)
    return BufferText(explicit_path, CADB_PATH_MAX, out);
  char dir[CADB_PATH_BUF];
  if (!BufferText(ctx->path, PSE_DIR_MAX + 1, dir)) return false;
  return PSE_make_path(out, dir, kind) != nullptr;
}

// The store's path: the master key's file; when the context gives none,
// the first component file it names (the transfer fails at the master key
// then, unless that is held in memory). False when no file is named at all.
bool StorePath(const PSE_CTX *ctx, char *out) {
  for (int kind = PSE_FILE_MKEY; kind <= PSE_FILE_RAND; ++kind)
    if (FilePath(ctx, kind, out)) return true;
  return false;
}

unsigned WaitMs() {
  char text[16];
  if (plat::ReadUserSetting("NORDAIO_PSE_LOCK_WAIT_MS", text, sizeof(text)) != plat::Setting::kSet) return PSE_LOCK_WAIT_MS;
  unsigned long v = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || v > 86400000ul) return PSE_LOCK_WAIT_MS;
    v = v * 10 + static_cast<unsigned long>(*p - '0');
  }
  return v > 86400000ul ? PSE_LOCK_WAIT_MS : static_cast<unsigned>(v);
}

uint64_t Fnv(const char *a, const char *b) {
  uint64_t h = 1469598103934665603ull;
  for (const char *s : {a, b}) {
    for (; s != nullptr && *s != '\0'; ++s) {
      h ^= static_cast<unsigned char>(*s);
      h *= 1099511628211ull;
    }
    h ^= 0xFF;  // keeps ("ab", "c") apart from ("a", "bc")
    h *= 1099511628211ull;
  }
  return h;
}

// "<kind>-<16 hex digits of the key>".
void MakeName(char *out, const char *kind, const char *key_a, const char *key_b) {
  snprintf(out, kNameCap, "pse-%s-%016llx", kind, static_cast<unsigned long long>(Fnv(key_a, key_b)));
}

// The text of the path before its first ':' (the reader or token part
// that the token back-ends address the token by).
void PrefixOf(const char *path, char *out, size_t cap) {
  size_t n = 0;
  while (path[n] != '\0' && path[n] != ':' && n + 1 < cap) ++n;
  memcpy(out, path, n);
  out[n] = '\0';
}

// The names of the locks that stand for the token of `path`, into
// names[0..*count). A token is named by what identifies it without a
// login: the token queries below never log in and never ask for a PIN.
void TokenLockNames(int cls, const char *path, char names[][kNameCap], int *count) {
  *count = 0;
  switch (cls) {
    case CADB_PATH_IBUTTON: {
      // The adapter port that every iButton path reaches (the path never
      // names one). When no port answers, the transfer cannot reach a
      // device either; the class alone names the lock then.
      int16_t number = 0, type = 0;
      int mark = ERR_mark();
      if (IBUTTON_bound() && IBUTTON_select_port(&number, &type)) {
        char port[24];
        snprintf(port, sizeof(port), "%d.%d", type, number);
        MakeName(names[(*count)++], "ibutton", "port", port);
      } else {
        ERR_drop_to_mark(mark);
        MakeName(names[(*count)++], "ibutton", "any", nullptr);
      }
      return;
    }
    case CADB_PATH_ETR2: {
      // Each reader the path may reach: one named or numbered reader, or
      // all ten "AKS ifdh" readers for a path without one. Named by the
      // path alone: the reader is the unit that the library opens.
      char norm[CADB_PATH_BUF];
      if (ETR2_normalize_path(norm, path) == nullptr) {
        PrefixOf(path, norm, sizeof(norm));
      }
      char reader[ETR2_READER_NAME_MAX + 1];
      for (int i = 0, attempts = ETR2_READERS; i < attempts && *count < ETR2_READERS; ++i) {
        attempts = ETR2_reader_name(norm, i, reader);
        char name[kNameCap];
        MakeName(name, "etr2", reader, nullptr);
        bool seen = false;
        for (int k = 0; k < *count; ++k) seen = seen || strcmp(names[k], name) == 0;
        if (!seen) CopyString(names[(*count)++], kNameCap, name);
      }
      return;
    }
    default: {
      // ruToken, eToken and PKCS#11: the token's serial number, which the
      // back-end reads without a login. When it cannot be had (no token
      // answers, the vendor library is missing), the class and the path's
      // reader or token part name the lock instead; the transfer then
      // finds no token there either, or one that another path prefix may
      // reach under another lock, which only a token changing its answer
      // between two queries would bring about.
      const char *kind = cls == CADB_PATH_ETOKEN ? "etoken" : cls == CADB_PATH_RUTOKEN ? "rutoken" : "p11";
      const CADB_BACKEND *be = CADB_backend(cls);
      char serial[128];
      int len = static_cast<int>(sizeof(serial) - 1);
      int mark = ERR_mark();
      int last_error = ERR_get_thread_last_error();
      if (be->get_id(be, path, serial, &len) == 1 && len > 0 && len < static_cast<int>(sizeof(serial))) {
        serial[len] = '\0';
        MakeName(names[(*count)++], kind, "serial", serial);
      } else {
        char prefix[CADB_PATH_BUF];
        PrefixOf(path, prefix, sizeof(prefix));
        MakeName(names[(*count)++], kind, "path", prefix);
      }
      ERR_drop_to_mark(mark);
      ERR_set_thread_last_error(last_error);
      return;
    }
  }
}

// The cause of a lock that could not be made, then the reason.
void PutFailure(int func, const plat::LockFailure &why, const char *store) {
  unsigned long code = plat::LastError();
  char text[200];
  plat::LastErrorText(text, sizeof(text));
  ERR_PUT(ERR_LIB_SYS, 0, static_cast<int>(code & 0xFFF));
  ERR_attach_text(6, why.step != nullptr ? why.step : "lock", " '", why.object, "': ", text, "");
  ERR_PUT(ERR_LIB_CADB, func, PSE_R_LOCK_FAILED);
  ERR_attach_text(3, "the key store '", store, "' was not touched");
}

void PutBusy(int func, const char *store, unsigned wait_ms) {
  char waited[48];
  snprintf(waited, sizeof(waited), "%u ms", wait_ms);
  ERR_PUT(ERR_LIB_CADB, func, PSE_R_IN_USE);
  ERR_attach_text(5, "the key store '", store, "' stayed locked for ", waited,
                  " (NORDAIO_PSE_LOCK_WAIT_MS sets the wait); it was not touched");
}

}  // namespace

int PseTokenLockNames(const char *path, char names[PSE_LOCK_MAX][PSE_LOCK_NAME_CAP]) {
  int n = 0;
  TokenLockNames(CADB_path_class(path), path, names, &n);
  // One order for every process: two callers never each hold a lock that
  // the other waits for.
  for (int i = 1; i < n; ++i) {
    for (int k = i; k > 0 && strcmp(names[k - 1], names[k]) > 0; --k) {
      char t[kNameCap];
      memcpy(t, names[k], kNameCap);
      memcpy(names[k], names[k - 1], kNameCap);
      memcpy(names[k - 1], t, kNameCap);
    }
  }
  return n;
}

bool PseLock::Acquire(const PSE_CTX *ctx, int func) {
  Release();
  // A read with every component and the random state in memory touches no
  // file: there is nothing to lock.
  if (func == PSE_F_PSE_CTX_READ && ctx->mkey != nullptr && ctx->masks != nullptr && ctx->kek != nullptr &&
      ctx->rand != nullptr)
    return true;
  char path[CADB_PATH_BUF];
  // No file named at all: every file step of the transfer fails on its
  // path, before it touches anything.
  if (!StorePath(ctx, path)) return true;
  const unsigned wait_ms = WaitMs();
  plat::LockFailure why;

  if (CADB_path_class(path) == CADB_PATH_DISK) {
    // A write makes the store's directory as the write of its first file
    // would: the lock is the directory's own, so it must be there first.
    if (func == PSE_F_PSE_CTX_WRITE && CADB_make_parent_dirs(path) != 1) {
      ERR_PUT(ERR_LIB_CADB, func, PSE_R_LOCK_FAILED);
      ERR_attach_text(3, "the directory of '", path, "' could not be made");
      return false;
    }
    int r = plat::LockDirectoryOf(path, wait_ms, &locks_[0], &why);
    if (r == plat::kLockHeld) {
      count_ = 1;
      return true;
    }
    if (r == plat::kLockBusy) {
      PutBusy(func, path, wait_ms);
    } else if (r == plat::kLockAbsent && func == PSE_F_PSE_CTX_READ && ctx->mkey != nullptr &&
               ctx->masks != nullptr && ctx->kek != nullptr) {
      // The keys are in memory and only the random state has a file, in a
      // directory not made yet: no store there to mix, and the state's
      // own write is a single whole-file commit.
      return true;
    } else if (r == plat::kLockAbsent) {
      // No directory, so no store to read (and none that a reader could
      // see coming into being half written).
      ERR_set_thread_last_error(LAST_ERROR_STORAGE);
      ERR_PUT(ERR_LIB_CADB, func, 104);
      ERR_attach_text(3, "no directory holds the key store '", path, "'");
    } else {
      PutFailure(func, why, path);
    }
    return false;
  }

  char names[PSE_LOCK_MAX][kNameCap];
  int n = PseTokenLockNames(path, names);
  // One wait for all of them.
  const long long start = plat::LockClockMs();
  for (int i = 0; i < n; ++i) {
    long long spent = plat::LockClockMs() - start;
    unsigned left = spent >= static_cast<long long>(wait_ms) ? 0u : wait_ms - static_cast<unsigned>(spent);
    int r = plat::LockName(names[i], left, &locks_[count_], &why);
    if (r == plat::kLockHeld) {
      ++count_;
      continue;
    }
    if (r == plat::kLockBusy) {
      PutBusy(func, path, wait_ms);
    } else {
      PutFailure(func, why, path);
    }
    Release();
    return false;
  }
  return true;
}

void PseLock::Release() {
  while (count_ > 0) plat::Unlock(&locks_[--count_]);
}

}  // namespace nordaio
