// The PKCS#11 storage class as a back-end of the storage API: every
// operation of the table goes to the PKCS#11 layer (crypto/p11/p11.h),
// which knows nothing of the storage API: this file hands it the stream
// arguments, the PIN rules (crypto/cadb/token.h) and builds the walks.
// Streams are the shared whole-file token stream: an open for reading
// loads the whole object, the commit stores the content as a whole
// through the layer's replacing write.
//
// The module is loaded on first use; while no module can be loaded every
// operation fails with the layer's reason (P11_R_NO_MODULE) queued, the
// queries answer no.
#include <string.h>

#include "crypto/bio/bss_et.h"  // BIO_C_SET_TOKEN_PASSWD_CB
#include "crypto/bio/bss_token.h"
#include "crypto/p11/p11.h"
#include "crypto/cadb/cadb.h"
#include "crypto/cadb/token.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"

#define ERR_FILE "crypto/cadb/n_p11"

using nordaio::SecureZero;

static_assert(P11_PATH_MAX == CADB_PATH_MAX, "one path limit");
static_assert(P11_PIN_AREA == CADB_PIN_AREA && P11_PIN_SIZE == CADB_PIN_SIZE, "one PIN area");
static_assert(P11_PIN_NONE == CADB_PIN_R_LOGIN_FAILED && P11_PIN_BAD_RESULT == CADB_PIN_R_BAD_RESULT,
              "one set of PIN answers");

namespace {

P11_ARGS Args(const CADB_BIO_ARGS *args) {
  P11_ARGS a = {0, nullptr};
  if (args != nullptr) {
    a.options = args->options;
    a.param = args->param;
  }
  return a;
}

int ObtainPin(char *pin, void *cb_data, const char *path, const char *token) {
  return CADB_token_obtain_pin_for(pin, CADB_token_passwd_callback(), cb_data, path, token);
}

const P11_PIN_HOOKS kPinHooks = {ObtainPin, CADB_note_login_refused};

// What a stream keeps of its open: the path and the stream arguments (a
// PIN text copied here, so that a commit long after the open still has
// it).
struct P11_STREAM_CTX {
  char path[CADB_PATH_BUF];
  char pin[CADB_PIN_AREA];
  P11_ARGS args;
};

P11_STREAM_CTX *Ctx(TOKEN_STREAM *ts) { return static_cast<P11_STREAM_CTX *>(ts->ctx); }

void ReleaseCtx(TOKEN_STREAM *ts) {
  P11_STREAM_CTX *ctx = Ctx(ts);
  if (ctx == nullptr) return;
  SecureZero(ctx, sizeof(*ctx));
  LIB_free(ctx);
  ts->ctx = nullptr;
}

long Open(TOKEN_STREAM *ts, BIO *b, long flags, const char *path, const CADB_BIO_ARGS *args) {
  if (path == nullptr || nordaio::BoundedLength(path, CADB_PATH_MAX) >= CADB_PATH_MAX) {
    ERR_PUT(ERR_LIB_PKCS11, P11_F_PARSE_PATH, P11_R_PATH_TOO_LONG);
    return 0;
  }
  P11_STREAM_CTX *ctx = Ctx(ts);
  if (ctx == nullptr) {
    ctx = static_cast<P11_STREAM_CTX *>(nordaio::ZeroAlloc(sizeof(P11_STREAM_CTX)));
    if (ctx == nullptr) {
      ERR_PUT(ERR_LIB_PKCS11, P11_F_OPEN_TOKEN, P11_R_MALLOC_FAILURE);
      return 0;
    }
    ts->ctx = ctx;
  } else {
    SecureZero(ctx, sizeof(*ctx));
  }
  nordaio::CopyString(ctx->path, sizeof(ctx->path), path);
  if (args != nullptr) {
    ctx->args.options = args->options;
    ctx->args.param = args->param;
    if ((args->options & CADB_ARG_PIN) != 0 && args->param != nullptr) {
      CADB_token_set_pin(ctx->pin, static_cast<const char *>(args->param));
      ctx->args.param = ctx->pin;
    }
  }
  if (!TOKEN_content_new(ts)) {
    ERR_PUT(ERR_LIB_PKCS11, P11_F_OPEN_TOKEN, P11_R_MALLOC_FAILURE);
    return 0;
  }
  b->size = 0;
  if (flags & BIO_MODE_READ) {
    uint8_t *data = nullptr;
    size_t len = 0;
    if (!P11_read_file(ctx->path, &ctx->args, &data, &len)) return 0;
    bool ok = len <= static_cast<size_t>(INT32_MAX - 1);
    // An empty file needs no room (and an empty buffer may have none).
    static char empty_file;
    char *dst = !ok ? nullptr : len == 0 ? &empty_file : TOKEN_content_reserve(ts, static_cast<int>(len));
    if (dst != nullptr) {
      if (len > 0) memcpy(dst, data, len);
      TOKEN_content_set_length(ts, static_cast<int>(len));
      b->size = static_cast<int32_t>(len);
    } else if (ok) {
      ERR_PUT(ERR_LIB_PKCS11, P11_F_READ_FILE, P11_R_MALLOC_FAILURE);
    } else {
      ERR_PUT(ERR_LIB_PKCS11, P11_F_READ_FILE, P11_R_TOO_LARGE);
    }
    SecureZero(data, len);
    LIB_free(data);
    if (dst == nullptr) return 0;
  }
  b->init = 1;
  return 1;
}

int Store(TOKEN_STREAM *ts, const char *data, int len, bool) {
  P11_STREAM_CTX *ctx = Ctx(ts);
  if (ctx == nullptr || len < 0) return 0;
  if (!CADB_record_write_allowed()) {
    // The name of the library's key-store records is no file of the
    // caller's to write.
    nordaio::UniquePtr<P11_PATH> parsed(nordaio::New<P11_PATH>());
    if (!parsed) {
      ERR_PUT(ERR_LIB_PKCS11, P11_F_WRITE_FILE, P11_R_MALLOC_FAILURE);
      return 0;
    }
    if (P11_parse_path(ctx->path, parsed.get()) == 0 && CADB_is_record_name(parsed->object)) {
      ERR_PUT(ERR_LIB_PKCS11, P11_F_WRITE_FILE, P11_R_BAD_PATH);
      ERR_attach_text(1, CADB_RECORD_NAME ": " CADB_RECORD_REFUSAL);
      return 0;
    }
  }
  return P11_write_file(ctx->path, &ctx->args, data, static_cast<size_t>(len));
}

long Control(TOKEN_STREAM *, BIO *b, int cmd, long, void *parg, bool *handled) {
  *handled = true;
  switch (cmd) {
    case BIO_C_SET_TOKEN_PASSWD_CB:
      // The slot from which the next open takes its stream arguments.
      BIO_set_ex_data(b, 0, parg);
      return 1;
    default:
      *handled = false;
      return 0;
  }
}

void Report(TOKEN_STREAM *, TokenReport what) {
  ERR_PUT(ERR_LIB_PKCS11, what == kTokenReopenFailed ? P11_F_OPEN_TOKEN : P11_F_WRITE_FILE,
          ERR_R_INTERNAL_ERROR);
}

const TOKEN_FAMILY kP11Family = {
    nullptr, Open, Store,
    nullptr,  // remove: the back-end erases by name
    ReleaseCtx, Control, Report,
    true,   // strict_modes
    true,   // reset_commits
    false,  // crlf_lines
    false,  // free_without_context_fails
    true,   // reopen_checks_store
    nullptr,
    nullptr,  // files: the PKCS#11 layer commits through its temporary label
};

const TOKEN_METHOD kP11Method = TOKEN_METHOD_INIT("PKCS#11", &kP11Family);

// ---- The table's operations ---------------------------------------------------

BIO *OpsOpen(const CADB_BACKEND *, const char *path, long flags, const CADB_BIO_ARGS *args) {
  return CADB_open_stream(&kP11Method.m, TOKEN_open, path, flags, args);
}

int OpsMode(const CADB_BACKEND *, const char *path) {
  if (P11_is_file(path, nullptr)) return CADB_MODE_FILE;
  return P11_is_dir(path, nullptr) ? CADB_MODE_DIR : 0;
}

int OpsAccess(const CADB_BACKEND *be, const char *path, int) { return OpsMode(be, path) != 0 ? 1 : 0; }

// A file's presence as the token tells it; a directory (a label prefix)
// counts as there.
int OpsPresence(const CADB_BACKEND *be, const char *path, const CADB_BIO_ARGS *args) {
  P11_ARGS a = Args(args);
  int r = P11_file_presence(path, &a);
  if (r == 0 && OpsMode(be, path) != 0) r = 1;
  return r;
}

int OpsSize(const CADB_BACKEND *, const char *path, const CADB_BIO_ARGS *args) {
  P11_ARGS a = Args(args);
  long long n = P11_file_size(path, &a);
  return n < 0 || n > INT32_MAX ? -1 : static_cast<int>(n);
}

int OpsRead(const CADB_BACKEND *, const char *path, void *buf, int len, const CADB_BIO_ARGS *args) {
  if (len < 0) return -1;
  uint8_t *data = nullptr;
  size_t n = 0;
  P11_ARGS a = Args(args);
  if (!P11_read_file(path, &a, &data, &n)) return -1;
  size_t take = n < static_cast<size_t>(len) ? n : static_cast<size_t>(len);
  memcpy(buf, data, take);
  SecureZero(data, n);
  LIB_free(data);
  return static_cast<int>(take);
}

// The generic erase's last step: the zeros in the stream are not stored as
// a new object (that would leave the old value behind on the token); the
// layer's erase writes zeros over the object's own value and destroys it.
int OpsRemove(const CADB_BACKEND *, BIO *zeroed, const char *path) {
  TOKEN_STREAM *ts = TOKEN_stream(zeroed);
  P11_ARGS args = {0, nullptr};
  char pin[CADB_PIN_AREA];
  memset(pin, 0, sizeof(pin));
  if (ts != nullptr && Ctx(ts) != nullptr) {
    args = Ctx(ts)->args;
    if (args.param == Ctx(ts)->pin) {
      memcpy(pin, Ctx(ts)->pin, sizeof(pin));
      args.param = pin;
    }
  }
  BIO_ctrl(zeroed, BIO_C_DISCARD, 0, nullptr);
  BIO_free(zeroed);
  int r = P11_erase_file(path, &args);
  SecureZero(pin, sizeof(pin));
  return r;
}

int OpsErase(const CADB_BACKEND *, const char *path, const CADB_BIO_ARGS *args) {
  P11_ARGS a = Args(args);
  return P11_erase_file(path, &a);
}

int OpsMkdir(const CADB_BACKEND *, const char *path, const CADB_BIO_ARGS *args) {
  // A file of that name is in the way.
  P11_ARGS a = Args(args);
  if (P11_is_file(path, &a)) return 0;
  return P11_mkdir(path, &a);
}

int OpsRmdir(const CADB_BACKEND *, const char *path, const CADB_BIO_ARGS *args) {
  P11_ARGS a = Args(args);
  return P11_rmdir(path, &a);
}

// Listing: the file itself, or the directory's subdirectories then files
// (walked first with CADB_DIR_RECURSIVE, reported with CADB_DIR_WITH_DIRS).
int OpsByDir(const CADB_BACKEND *be, const char *path, const CADB_WALK *walk) {
  // The path stays in the form it was given (a URI's attributes and a
  // label are not separator-rewritten); the entries are joined in it.
  char copy[CADB_PATH_BUF];
  if (path == nullptr || nordaio::BoundedLength(path, CADB_PATH_MAX) >= CADB_PATH_MAX) return 0;
  nordaio::CopyString(copy, sizeof(copy), path);
  if (P11_is_file(copy, nullptr)) return CADB_walk_report(walk, copy);
  P11_ENTRY *entries = nullptr;
  size_t count = 0;
  if (!P11_list_dir(copy, nullptr, &entries, &count)) {
    CADB_walk_failed(walk, copy, false);
    return 0;
  }
  if (count == 0) {
    // The token's root may be empty; any other directory exists only
    // with a file below it. A subdirectory a listing just named that is
    // gone now is a failure, not an empty answer.
    if (P11_is_dir(copy, nullptr)) return 1;
    if (walk->depth > 0) CADB_walk_failed(walk, copy, false);
    // The token answered: the directory is not there.
    if (CADB_token_inserted(copy) == 1) ERR_PUT(ERR_LIB_PKCS11, P11_F_LIST_DIR, P11_R_NO_SUCH_FILE);
    return 0;
  }
  bool complete = true;
  bool stopped = false;
  bool recursive = (walk->flags & CADB_DIR_RECURSIVE) != 0;
  bool with_dirs = (walk->flags & CADB_DIR_WITH_DIRS) != 0;
  char full[CADB_PATH_BUF];
  for (int pass = 0; pass < 2 && !stopped; ++pass) {
    for (size_t i = 0; i < count && !stopped; ++i) {
      const P11_ENTRY &e = entries[i];
      // First pass: descend into the subdirectories; second: report.
      if (pass == 0 && !(recursive && e.is_dir)) continue;
      if (pass == 1 && e.is_dir && !with_dirs) continue;
      if (!P11_join_path(full, sizeof(full), copy, e.name)) {
        if (pass == 0 || !(e.is_dir && recursive)) CADB_walk_unlisted(walk, CADB_R_STRING_TOO_LONG, copy, e.name);
        complete = false;
      } else if (pass == 0) {
        ++walk->depth;
        be->by_dir(be, full, walk);  // a stop inside ends that subdirectory only
        --walk->depth;
      } else if (!CADB_walk_report(walk, full)) {
        stopped = true;
      }
    }
  }
  LIB_free(entries);
  return complete && !stopped ? 1 : 0;
}

int OpsInserted(const CADB_BACKEND *, const char *path) { return P11_token_inserted(path); }
int OpsLabel(const CADB_BACKEND *, const char *path, char *buf, int *len) { return P11_get_label(path, buf, len); }
int OpsId(const CADB_BACKEND *, const char *path, char *buf, int *len) { return P11_get_id(path, buf, len); }
int OpsLogout(const CADB_BACKEND *, const char *path) { return P11_logout(path); }
// The layer reads the process-wide callback at each login.
void OpsCallback(const CADB_BACKEND *, CADB_passwd_cb) {}

const CADB_BACKEND kP11Backend = {
    "PKCS#11", nullptr,  OpsOpen,  OpsAccess, OpsMode,     OpsSize,  OpsRead,
    OpsRemove, OpsMkdir, OpsRmdir, OpsByDir,  OpsInserted, OpsLabel, OpsId,
    OpsLogout, OpsCallback, true, OpsErase,
    OpsPresence,
};

}  // namespace

void CADB_p11_register() {
  P11_set_pin_hooks(&kPinHooks);
  CADB_register_backend(CADB_PATH_PKCS11, &kP11Backend);
}

namespace {

struct ListCtx {
  CADB_token_list_cb cb;
  void *user;
};

int ListOne(const P11_TOKEN_INFO *t, void *user) {
  auto *ctx = static_cast<ListCtx *>(user);
  return ctx->cb == nullptr ? 1 : ctx->cb(t->path, t->label, t->serial, t->description, ctx->user);
}

}  // namespace

int CADB_pkcs11_list_tokens(CADB_token_list_cb callback, void *user_data) {
  ListCtx ctx = {callback, user_data};
  return P11_list_tokens(ListOne, &ctx);
}

void CADB_p11_unregister() {
  if (CADB_registered_backend(CADB_PATH_PKCS11) == &kP11Backend) CADB_register_backend(CADB_PATH_PKCS11, nullptr);
}
