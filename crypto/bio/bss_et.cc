// The eToken R2 back-end: binding of etapi.dll, contexts, paths and reader
// choice, the stream method with its write-back, and the direct operations
// of the storage API.
#include "crypto/bio/bss_et.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "crypto/bio/bio.h"
#include "crypto/bio/bss_sdk.h"  // ETOKEN_FILE_INFO_new / _free: the listing records
#include "crypto/bio/bss_token.h"
#include "crypto/buffer/buffer.h"
#include "crypto/cadb/cadb.h"
#include "crypto/cadb/token.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/pin_memory.h"
#include "platform/platform.h"

#define ERR_FILE "crypto/bio/bss_et"

namespace plat = nordaio::platform;
using nordaio::PrefixEqualsNoCase;
using nordaio::SecureZero;

static_assert(sizeof(ETR2_ARGS) == sizeof(CADB_BIO_ARGS) &&
                  offsetof(ETR2_ARGS, options) == offsetof(CADB_BIO_ARGS, options) &&
                  offsetof(ETR2_ARGS, param) == offsetof(CADB_BIO_ARGS, param),
              "the library reads the stream arguments as the storage API lays them out");

namespace {

// ---- Binding -------------------------------------------------------------------

struct Api {
  ETOKEN_init_fn init;
  ETOKEN_close_fn close;
  ETOKEN_login_fn login;
  ETOKEN_logout_fn logout;
  ETOKEN_change_password_fn change_password;
  ETOKEN_create_directory_fn create_directory;
  ETOKEN_create_file_fn create_file;
  ETOKEN_delete_fn remove;
  ETOKEN_write_fn write;
  ETOKEN_read_fn read;
  ETOKEN_is_file_exist_fn is_file_exist;
  ETOKEN_get_file_info_fn get_file_info;
  ETOKEN_get_config_fn get_config;
  ETOKEN_list_files_fn list_files;
};

Api g_api;
plat::Module *g_module = nullptr;
std::atomic<bool> g_bound{false};

bool Bound() { return g_bound.load(std::memory_order_acquire); }

template <typename F>
bool Bind(F *slot, const char *name) {
  *slot = reinterpret_cast<F>(plat::FindSymbol(g_module, name));
  return *slot != nullptr;
}

// ---- Contexts ------------------------------------------------------------------

// The record the library sees comes first; behind it the back-end keeps
// what must live as long as the context: the stream arguments handed to
// the library at offset 336 and the PIN text they point to.
struct Context {
  ETR2_CTX ctx;
  ETR2_ARGS args;
  char pin[CADB_PIN_COPY_MAX + 1];
  size_t dir_len;  // the directory's part of the token path (stream files and listings)
  bool in_shadow;  // (lookups) the path's file stands whole in its directory's shadow
  bool refused;    // the library reported a login it could not make: no further try
  char reader[ETR2_READER_NAME_MAX + 1];  // the reader the context was opened on
};
static_assert(offsetof(Context, ctx) == 0, "the shared record starts the context");

Context *Outer(ETR2_CTX *ctx) { return reinterpret_cast<Context *>(ctx); }

void ReleasePath(ETR2_CTX *ctx) {
  LIB_free(ctx->path);
  ctx->path = nullptr;
}

// Source-file names of the library's errors are copied here: the queue
// keeps the pointer it is given, and the library's text may live in the
// context record, which is zeroed and released right after the report.
const char *KeepFileName(const char *file) {
  static char names[32][64];
  static int count = 0;
  static std::atomic_flag busy = ATOMIC_FLAG_INIT;
  if (file == nullptr) return nullptr;
  while (busy.test_and_set(std::memory_order_acquire)) {
  }
  const char *kept = "etapi";
  char copy[64];
  nordaio::CopyString(copy, sizeof(copy), file);
  int i = 0;
  for (; i < count; ++i)
    if (strcmp(names[i], copy) == 0) break;
  if (i < count) {
    kept = names[i];
  } else if (count < 32) {
    memcpy(names[count], copy, sizeof(copy));
    kept = names[count++];
  }
  busy.clear(std::memory_order_release);
  return kept;
}

// ---- Paths -----------------------------------------------------------------------


// Stores the token path of a normalised path in the context.
bool SetTokenPath(ETR2_CTX *ctx, const char *normalized) {
  char *path = ETR2_token_path(normalized);
  if (path == nullptr) return false;
  ReleasePath(ctx);
  ctx->path = path;
  return true;
}

// ---- Stream helpers ----------------------------------------------------------------

ETR2_CTX *Ctx(TOKEN_STREAM *ts) { return static_cast<ETR2_CTX *>(ts->ctx); }

// Creates every missing directory above the token path (the leading parts
// of 4, 8, 12, ... characters); false when one cannot be made or a file is
// in the way.
bool MakeDirectories(ETR2_CTX *ctx) {
  size_t len = strlen(ctx->path);
  char part[CADB_PATH_BUF];
  if (len >= sizeof(part)) return false;
  for (size_t n = 4; n < len; n += 4) {
    memcpy(part, ctx->path, n);
    part[n] = '\0';
    int32_t exists = 0;
    g_api.is_file_exist(ctx, part, &exists);
    if (exists) {
      ETOKEN_FILE_INFO info;
      memset(&info, 0, sizeof(info));
      if (!g_api.get_file_info(ctx, part, &info)) {
        ETR2_report_error(ctx);
        return false;
      }
      if (!info.is_dir) return false;
    } else if (!g_api.create_directory(ctx, part, 0)) {
      ETR2_report_error(ctx);
      return false;
    }
  }
  return true;
}

// ---- File primitives of the crash-safe commit ----------------------------------------
//
// Files are named in the directory of the context's token path: the key
// carries the last identifier, a NULL key names the shadow (ETR2_SHADOW_ID).

plat::Mutex *g_lock = nullptr;

void FilesLock(const TOKEN_FAMILY *, bool on) {
  if (g_lock != nullptr) (on ? plat::LockMutex : plat::UnlockMutex)(g_lock);
}

// Four small hexadecimal digits of an identifier.
void HexId(unsigned id, char *out) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) out[i] = kDigits[(id >> (12 - 4 * i)) & 0xF];
}

// The token path of the key's file into `out` (CADB_PATH_BUF bytes).
bool KeyPath(ETR2_CTX *ctx, const uint8_t *key, char *out) {
  size_t dir = Outer(ctx)->dir_len;
  if (ctx->path == nullptr || dir + 5 > CADB_PATH_BUF) return false;
  memcpy(out, ctx->path, dir);
  HexId(key == nullptr ? ETR2_SHADOW_ID : static_cast<unsigned>((key[1] << 8) | key[2]), out + dir);
  out[dir + 4] = '\0';
  return true;
}

unsigned HexValue(const char *p) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = p[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 0;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

void FilesKey(TOKEN_STREAM *ts, uint8_t key[TOKEN_KEY_SIZE]) {
  ETR2_CTX *ctx = Ctx(ts);
  memset(key, 0, TOKEN_KEY_SIZE);
  key[0] = 'R';
  unsigned id = HexValue(ctx->path + Outer(ctx)->dir_len);
  key[1] = static_cast<uint8_t>(id >> 8);
  key[2] = static_cast<uint8_t>(id & 0xFF);
}

// A write makes the directories that are missing.
int FilesBegin(TOKEN_STREAM *ts, bool write) {
  ETR2_CTX *ctx = Ctx(ts);
  if (!Bound() || ctx == nullptr || ctx->path == nullptr || strlen(ctx->path) < 8) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_WRITE, ERR_R_SYS_LIB);
    return 0;
  }
  Outer(ctx)->dir_len = strlen(ctx->path) - 4;
  if (!write) return 1;
  char dir[CADB_PATH_BUF];
  memcpy(dir, ctx->path, Outer(ctx)->dir_len);
  dir[Outer(ctx)->dir_len] = '\0';
  int32_t exists = 0;
  g_api.is_file_exist(ctx, dir, &exists);
  bool ok;
  if (exists) {
    // A file on the way is no directory to write into.
    ETOKEN_FILE_INFO info;
    memset(&info, 0, sizeof(info));
    ok = g_api.get_file_info(ctx, dir, &info) != 0;
    if (!ok) ETR2_report_error(ctx);
    ok = ok && info.is_dir;
  } else {
    ok = MakeDirectories(ctx);
  }
  if (ok) return 1;
  ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_WRITE, ERR_R_SYS_LIB);
  return 0;
}

void FilesEnd(TOKEN_STREAM *) {}

int FilesStat(TOKEN_STREAM *ts, const uint8_t *key, long *size) {
  ETR2_CTX *ctx = Ctx(ts);
  char path[CADB_PATH_BUF];
  if (!KeyPath(ctx, key, path)) return -1;
  int32_t exists = 0;
  if (!g_api.is_file_exist(ctx, path, &exists)) {
    ETR2_report_error(ctx);
    return -1;
  }
  if (!exists) return 0;
  ETOKEN_FILE_INFO info;
  memset(&info, 0, sizeof(info));
  if (!g_api.get_file_info(ctx, path, &info)) {
    ETR2_report_error(ctx);
    return -1;
  }
  // A directory is never read or overwritten as a file.
  if (info.is_dir || info.size > static_cast<uint32_t>(INT32_MAX)) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_WRITE, ERR_R_SYS_LIB);
    ERR_attach_text(1, "a directory stands under the file's name");
    return -1;
  }
  *size = static_cast<long>(info.size);
  return 1;
}

int FilesRead(TOKEN_STREAM *ts, const uint8_t *key, char *buf, long size) {
  ETR2_CTX *ctx = Ctx(ts);
  char path[CADB_PATH_BUF];
  if (!KeyPath(ctx, key, path)) return 0;
  if (size == 0) return 1;
  if (!g_api.read(ctx, path, buf, 0, static_cast<uint32_t>(size))) {
    ETR2_report_error(ctx);
    return 0;
  }
  return 1;
}

int FilesCreate(TOKEN_STREAM *ts, const uint8_t *key, const char *data, long len) {
  ETR2_CTX *ctx = Ctx(ts);
  char path[CADB_PATH_BUF];
  if (!KeyPath(ctx, key, path) || len < 0) return TOKEN_CREATE_FAILED;
  const uint32_t n = static_cast<uint32_t>(len);
  if (!g_api.create_file(ctx, path, n, ctx->attr)) {
    bool full = ctx->err_reason == ETR2_R_NO_SPACE;
    ETR2_report_error(ctx);
    if (full) CADB_note_no_room();
    return full ? TOKEN_CREATE_NO_ROOM : TOKEN_CREATE_FAILED;
  }
  if (n != 0 && !g_api.write(ctx, path, data, 0, n)) {
    ETR2_report_error(ctx);
    // The file just created holds no content of the caller's (the token
    // fills it with zeros): it goes again.
    if (!g_api.remove(ctx, path)) ETR2_report_error(ctx);
    return TOKEN_CREATE_FAILED;
  }
  return TOKEN_CREATE_OK;
}

int FilesRemove(TOKEN_STREAM *ts, const uint8_t *key, bool zero_first) {
  ETR2_CTX *ctx = Ctx(ts);
  char path[CADB_PATH_BUF];
  if (!KeyPath(ctx, key, path)) return 0;
  int32_t exists = 0;
  if (!g_api.is_file_exist(ctx, path, &exists)) {
    ETR2_report_error(ctx);
    return 0;
  }
  if (!exists) return 1;
  if (zero_first) {
    ETOKEN_FILE_INFO info;
    memset(&info, 0, sizeof(info));
    nordaio::Block zeros;
    bool ok = g_api.get_file_info(ctx, path, &info) != 0;
    if (!ok) ETR2_report_error(ctx);
    if (ok && info.size > 0 && info.size <= ETR2_FILE_MAX && zeros.Alloc(info.size, false)) {
      memset(zeros.get(), 0, info.size);
      if (!g_api.write(ctx, path, zeros.get(), 0, info.size)) {
        ETR2_report_error(ctx);
        ok = false;
      }
    }
    if (!ok) return 0;
  }
  if (!g_api.remove(ctx, path)) {
    ETR2_report_error(ctx);
    return 0;
  }
  return 1;
}

// The library's own answer for the file comes first.
void FilesReportAbsent(TOKEN_STREAM *ts) {
  ETR2_CTX *ctx = Ctx(ts);
  ETOKEN_FILE_INFO info;
  if (!g_api.get_file_info(ctx, ctx->path, &info)) ETR2_report_error(ctx);
}

void FilesReportTooLarge(TOKEN_STREAM *) {
  ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_WRITE, ERR_R_SYS_LIB);
  ERR_attach_text(1, "content too large for a token file (at most 65535 bytes); nothing was written");
}

const TOKEN_FILES kEtr2Files = {
    FilesLock, FilesBegin, FilesEnd, FilesKey, FilesStat, FilesRead, FilesCreate, FilesRemove,
    nullptr,   [](TOKEN_STREAM *ts) { return Outer(Ctx(ts))->refused; }, FilesReportAbsent, FilesReportTooLarge, ETR2_FILE_MAX,
    false,  // the token's files are deleted as they are
    false,  // a file longer than the largest is not loaded
};

extern const TOKEN_FAMILY kEtr2Family;

// A lookup of a path that is not there: true when it names a file whose
// replace was cut short and that stands whole in its directory's shadow
// (ctx->info then describes it). Nothing is written.
bool InShadow(ETR2_CTX *ctx) {
  size_t n = ctx->path != nullptr ? strlen(ctx->path) : 0;
  if (n < 8 || n % 4 != 0) return false;
  TOKEN_STREAM ts;
  memset(&ts, 0, sizeof(ts));
  ts.family = &kEtr2Family;
  ts.ctx = ctx;
  Outer(ctx)->dir_len = n - 4;
  uint8_t want[TOKEN_KEY_SIZE], key[TOKEN_KEY_SIZE];
  FilesKey(&ts, want);
  long len = 0;
  bool failed = false;
  int mark = ERR_mark();
  TokenShadowKind kind = TOKEN_shadow_probe(&ts, key, &len, &failed);
  ERR_drop_to_mark(mark);
  if (failed || kind != kTokenShadowWhole || memcmp(key, want, TOKEN_KEY_SIZE) != 0) return false;
  memset(&ctx->info, 0, sizeof(ctx->info));
  memcpy(ctx->info.name, ctx->path + n - 4, 4);
  ctx->info.is_file = 1;
  ctx->info.size = static_cast<uint32_t>(len);
  Outer(ctx)->in_shadow = true;
  return true;
}

// Opens the file `path` with the open flags and the stream arguments
// (NULL: none). A context the stream has kept from an earlier file is used
// again (no new ETOKEN_init).
long Open(TOKEN_STREAM *ts, BIO *b, long flags, const char *path, const CADB_BIO_ARGS *args) {
  if (!Bound()) return 0;
  if (ETR2_CTX *ctx = Ctx(ts)) ctx->open_flags = 0;
  if ((flags & (BIO_MODE_READ | BIO_MODE_WRITE)) == 0) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_CTRL, BIO_R_BAD_FOPEN_MODE);
    return 0;
  }
  char norm[CADB_PATH_BUF];
  if (ETR2_normalize_path(norm, path) == nullptr) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_CTRL, BIO_R_INVALID_ARGUMENT);
    return 0;
  }

  // The library logs in by itself with the PIN of the stream arguments:
  // no context is opened with a PIN that a reader's token refused before.
  const char *pin = args != nullptr && (args->options & CADB_ARG_PIN) != 0 ? static_cast<const char *>(args->param)
                                                                            : nullptr;

  // Reader choice: the first reader whose token answers the configuration
  // query.
  ETR2_CTX *ctx = Ctx(ts);
  bool chosen = false;
  char reader[ETR2_READER_NAME_MAX + 1];
  for (int i = 0, attempts = ETR2_READERS; i < attempts && !chosen; ++i) {
    attempts = ETR2_reader_name(norm, i, reader);
    nordaio::PinRefusal how = nordaio::kPinWrong;
    if (pin != nullptr &&
        nordaio::PinRefusedBefore(CADB_PATH_ETR2, ctx != nullptr ? Outer(ctx)->reader : reader, pin, &how)) {
      ETR2_ctx_free(ctx);
      ts->ctx = nullptr;
      b->init = 0;
      CADB_note_login_refused();
      ERR_set_thread_last_error(LAST_ERROR_LOGIN);
      ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_CTRL, BIO_R_LOGIN_FAILED);
      CADB_token_explain_login(how == nordaio::kPinLocked ? CADB_PIN_AGAIN_LOCKED : CADB_PIN_AGAIN, -1);
      return 0;
    }
    if (ctx == nullptr) {
      ctx = ETR2_ctx_new(reader);
      if (ctx == nullptr) {
        ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_CTRL, ERR_R_SYS_LIB);
        return 0;
      }
    }
    if (g_api.get_config(ctx, ctx->config)) {
      chosen = true;
    } else {
      // The library's reason matters when no reader is left to try.
      if (i + 1 >= attempts) ETR2_report_error(ctx);
      ETR2_ctx_free(ctx);
      ctx = nullptr;
      ts->ctx = nullptr;
      b->init = 0;
    }
  }
  if (!chosen) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_CTRL, ERR_R_SYS_LIB);
    return 0;
  }

  ts->ctx = ctx;
  if (args != nullptr) {
    Context *outer = Outer(ctx);
    SecureZero(outer->pin, sizeof(outer->pin));
    outer->args.options = args->options;
    outer->args.param = args->param;
    // The record lives only during the open; a PIN text is kept here.
    if ((args->options & CADB_ARG_PIN) != 0 && args->param != nullptr) {
      nordaio::CopyString(outer->pin, sizeof(outer->pin), static_cast<const char *>(args->param));
      outer->args.param = outer->pin;
    }
    ctx->args = &outer->args;
  }
  b->init = 1;

  if (!TOKEN_content_new(ts)) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_CTRL, ERR_R_SYS_LIB);
    return 0;
  }
  if (!SetTokenPath(ctx, norm)) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_CTRL, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  size_t n = strlen(ctx->path);
  if ((flags & BIO_MODE_WRITE) != 0 && n >= 8 && HexValue(ctx->path + n - 4) == ETR2_SHADOW_ID) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_CTRL, BIO_R_INVALID_ARGUMENT);
    ERR_attach_text(1, "identifier fffe is reserved for the library's shadow copies; nothing was written");
    return 0;
  }
  // (An erase opens for update: erasing the record works.)
  if ((flags & (BIO_MODE_WRITE | BIO_MODE_READ)) == BIO_MODE_WRITE && n >= 8 &&
      HexValue(ctx->path + n - 4) == CADB_RECORD_TOKEN_ID &&
      !CADB_record_write_allowed()) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_CTRL, BIO_R_INVALID_ARGUMENT);
    ERR_attach_text(1, "identifier fffd: " CADB_RECORD_REFUSAL);
    return 0;
  }

  // A load resolves the file (it may stand in its directory's shadow) in
  // the token stream.
  ctx->open_flags = static_cast<uint32_t>(flags);
  return 1;
}

// ---- The stream's hooks ----------------------------------------------------------------

bool Available(const TOKEN_FAMILY *) { return Bound(); }

void Release(TOKEN_STREAM *ts) { ETR2_ctx_free(Ctx(ts)); }

long Control(TOKEN_STREAM *ts, BIO *b, int cmd, long larg, void *parg, bool *handled) {
  *handled = true;
  switch (cmd) {
    case BIO_C_SET_TOKEN_PASSWD_CB:
      // The slot from which the next open takes its stream arguments.
      BIO_set_ex_data(b, 0, parg);
      return 1;
    case BIO_C_SET_TOKEN_FILE_ATTR: {
      ETR2_CTX *ctx = Ctx(ts);
      if (ctx == nullptr) return 0;
      ctx->attr = static_cast<uint32_t>(larg);
      return 1;
    }
    default:
      *handled = false;
      return 0;
  }
}

void Report(TOKEN_STREAM *, TokenReport what) {
  ERR_PUT(ERR_LIB_BIO, what == kTokenReopenFailed || what == kTokenLoadFailed ? BIO_F_BIO_CTRL : BIO_F_BIO_WRITE,
          ERR_R_SYS_LIB);
}

const TOKEN_FAMILY kEtr2Family = {
    Available, Open, nullptr, nullptr, Release, Control, Report,
    true,   // strict_modes: reads and writes outside the open mode answer -1
    true,   // reset_commits
    false,  // crlf_lines
    true,   // free_without_context_fails
    true,   // reopen_checks_store
    nullptr,
    &kEtr2Files,
};

const TOKEN_METHOD kEtr2Method = TOKEN_METHOD_INIT("eToken R2", &kEtr2Family);

BIO *OpsOpen(const CADB_BACKEND *, const char *path, long flags, const CADB_BIO_ARGS *args) {
  return CADB_open_stream(&kEtr2Method.m, ETR2_open, path, flags, args);
}
// Every operation on files holds the back-end's lock (re-entrant: a
// listing's callback may call the storage API again).
int OpsAccess(const CADB_BACKEND *, const char *path, int) {
  TokenLock lock(&kEtr2Family);
  return ETR2_file_mode(path) != 0 ? 1 : 0;
}
int OpsMode(const CADB_BACKEND *, const char *path) {
  TokenLock lock(&kEtr2Family);
  return ETR2_file_mode(path);
}
int OpsPresence(const CADB_BACKEND *, const char *path, const CADB_BIO_ARGS *) {
  TokenLock lock(&kEtr2Family);
  return ETR2_presence(path);
}
int OpsRemove(const CADB_BACKEND *, BIO *zeroed, const char *) {
  TokenLock lock(&kEtr2Family);
  int r = ETR2_delete(zeroed);
  BIO_free(zeroed);
  return r != 0 ? 1 : 0;
}
int OpsMkdir(const CADB_BACKEND *be, const char *path, const CADB_BIO_ARGS *args) {
  TokenLock lock(&kEtr2Family);
  return CADB_token_mkdir(be, path, args, nullptr);
}
int OpsRmdir(const CADB_BACKEND *be, const char *path, const CADB_BIO_ARGS *args) {
  TokenLock lock(&kEtr2Family);
  if ((ETR2_file_mode(path) & CADB_MODE_DIR) == 0) return 0;
  if (!CADB_token_rmdir_prepare(be, path, args)) return 0;
  return ETR2_rmdir(path) != 0 ? 1 : 0;
}

void ReleaseInfo(void *info) { ETOKEN_FILE_INFO_free(static_cast<ETOKEN_FILE_INFO *>(info)); }

// Listing: the file itself, or every entry of the directory in the
// library's order, directories included, without descending.
int OpsByDir(const CADB_BACKEND *be, const char *path, const CADB_WALK *walk) {
  TokenLock lock(&kEtr2Family);
  char copy[CADB_PATH_BUF];
  if (!CADB_separator_copy(path, copy)) return 0;
  ETOKEN_FILE_INFO info;
  memset(&info, 0, sizeof(info));
  if (!ETR2_get_file_info(copy, &info)) return 0;
  if (!info.is_dir) return CADB_walk_report(walk, copy);
  CADB_LIST *list = CADB_LIST_new();
  if (list == nullptr) return 0;
  int r;
  if (!ETR2_list_dir(copy, list) || CADB_LIST_incomplete(list)) {
    // A listing that misses entries is no listing: nothing is reported.
    CADB_walk_failed(walk, copy, CADB_LIST_incomplete(list));
    r = 0;
  } else {
    r = CADB_walk_entries(be, copy, list, walk, false, true);
  }
  CADB_LIST_free(list, ReleaseInfo);
  return r;
}

int OpsInserted(const CADB_BACKEND *, const char *path) { return ETR2_token_inserted(path); }
int OpsNoText(const CADB_BACKEND *, const char *, char *, int *) { return 0; }
int OpsLogout(const CADB_BACKEND *, const char *path) { return ETR2_logout(path); }
void OpsNoCallback(const CADB_BACKEND *, CADB_passwd_cb) {}

const CADB_BACKEND kEtr2Backend = {
    "eToken R2", nullptr,   OpsOpen,  OpsAccess, OpsMode,     CADB_stream_file_size, CADB_stream_read,
    OpsRemove,   OpsMkdir,  OpsRmdir, OpsByDir,  OpsInserted, OpsNoText,             OpsNoText,
    OpsLogout,   OpsNoCallback, true, nullptr, OpsPresence,
};

}  // namespace

// ---- Binding ---------------------------------------------------------------------------

int ETR2_load() {
  if (Bound()) return 1;
  if (g_lock == nullptr) g_lock = plat::CreateMutex();
  if (g_lock == nullptr) return 0;
  // The smart-card layer must be there; its library is not used otherwise.
  if (!plat::ModulePresent("WinSCard.dll")) return 0;
  if (g_module == nullptr) g_module = plat::LoadModule("etapi.dll");
  if (g_module == nullptr) return 0;
  Api api;
  g_api = Api();
  bool all = Bind(&api.init, "ETOKEN_init") && Bind(&api.close, "ETOKEN_close") &&
             Bind(&api.login, "ETOKEN_login") && Bind(&api.logout, "ETOKEN_logout") &&
             Bind(&api.change_password, "ETOKEN_change_password") &&
             Bind(&api.create_directory, "ETOKEN_create_directory") &&
             Bind(&api.create_file, "ETOKEN_create_file") && Bind(&api.remove, "ETOKEN_delete") &&
             Bind(&api.write, "ETOKEN_write") && Bind(&api.read, "ETOKEN_read") &&
             Bind(&api.is_file_exist, "ETOKEN_is_file_exist") &&
             Bind(&api.get_file_info, "ETOKEN_get_file_info") && Bind(&api.get_config, "ETOKEN_get_config") &&
             Bind(&api.list_files, "ETOKEN_list_files");
  if (!all) return 0;  // the module stays loaded until ETR2_unload
  g_api = api;
  g_bound.store(true, std::memory_order_release);
  CADB_register_backend(CADB_PATH_ETR2, &kEtr2Backend);
  return 1;
}

void ETR2_unload() {
  if (CADB_registered_backend(CADB_PATH_ETR2) == &kEtr2Backend) CADB_register_backend(CADB_PATH_ETR2, nullptr);
  g_bound.store(false, std::memory_order_release);
  if (g_module != nullptr) {
    plat::FreeModule(g_module);
    g_module = nullptr;
  }
  g_api = Api();
  plat::DestroyMutex(g_lock);
  g_lock = nullptr;
}

bool ETR2_bound() { return Bound(); }

// ---- Contexts --------------------------------------------------------------------------

ETR2_CTX *ETR2_ctx_new(const char *reader) {
  if (!Bound()) return nullptr;
  Context *outer = static_cast<Context *>(LIB_malloc(sizeof(Context)));
  if (outer == nullptr) {
    ERR_PUT(ERR_LIB_ETOKEN, ETR2_F_ETOKEN_INIT, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  memset(outer, 0, sizeof(*outer));
  ETR2_CTX *ctx = &outer->ctx;
  nordaio::CopyString(outer->reader, sizeof(outer->reader), reader);
  if (!g_api.init(ctx, reader)) {
    ETR2_report_error(ctx);
    ERR_PUT(ERR_LIB_ETOKEN, ETR2_F_ETOKEN_INIT, ERR_R_MALLOC_FAILURE);
    ETR2_ctx_free(ctx);
    return nullptr;
  }
  return ctx;
}

void ETR2_ctx_free(ETR2_CTX *ctx) {
  if (!Bound() || ctx == nullptr) return;
  if (ctx->session != 0) g_api.close(ctx);
  ReleasePath(ctx);
  Context *outer = Outer(ctx);
  SecureZero(outer, sizeof(*outer));
  LIB_free(outer);
}

int ETR2_report_error(ETR2_CTX *ctx) {
  if (ctx == nullptr || ctx->err_func == 0) return 1;
  int reason = ctx->err_reason;
  ERR_push_error(ERR_LIB_ETOKEN, ctx->err_func, ctx->err_reason, KeepFileName(ctx->err_file), ctx->err_line);
  if (reason == ETR2_R_LOGIN_REQUIRED || reason == ETR2_R_PIN_INCORRECT) {
    // The library's own login failed: no further change is asked of this
    // context, and a PIN the token refused opens no context on this
    // reader again until another is given or the caller logs out.
    Context *outer = Outer(ctx);
    outer->refused = true;
    const ETR2_ARGS *args = static_cast<const ETR2_ARGS *>(ctx->args);
    bool given = args != nullptr && (args->options & CADB_ARG_PIN) != 0 && args->param != nullptr;
    if (given) nordaio::PinRemember(CADB_PATH_ETR2, outer->reader, static_cast<const char *>(args->param), nordaio::kPinWrong);
    CADB_note_login_refused();
    ERR_set_thread_last_error(LAST_ERROR_LOGIN);
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_WRITE, BIO_R_LOGIN_FAILED);
    CADB_token_explain_login(given ? CADB_PIN_WRONG : CADB_PIN_NONE, -1);
  }
  ctx->err_func = 0;
  ctx->err_reason = 0;
  ctx->err_file = nullptr;
  ctx->err_line = 0;
  return 1;
}

// ---- Queries -----------------------------------------------------------------------------

ETR2_CTX *ETR2_find_path(const char *path) {
  if (!Bound()) return nullptr;
  char norm[CADB_PATH_BUF];
  if (ETR2_normalize_path(norm, path) == nullptr) return nullptr;
  ETR2_CTX *ctx = nullptr;
  char reader[ETR2_READER_NAME_MAX + 1];
  for (int i = 0, attempts = ETR2_READERS; i < attempts; ++i) {
    attempts = ETR2_reader_name(norm, i, reader);
    ETR2_ctx_free(ctx);
    ctx = ETR2_ctx_new(reader);
    if (ctx == nullptr) {
      ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_CTRL, ERR_R_SYS_LIB);
      return nullptr;
    }
    if (!SetTokenPath(ctx, norm)) {
      ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_CTRL, ERR_R_MALLOC_FAILURE);
      ETR2_ctx_free(ctx);
      return nullptr;
    }
    int32_t exists = 0;
    g_api.is_file_exist(ctx, ctx->path, &exists);
    if (!exists) {
      if (InShadow(ctx)) return ctx;
      continue;
    }
    if (!g_api.get_file_info(ctx, ctx->path, &ctx->info)) {
      ETR2_report_error(ctx);
      ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_WRITE, ERR_R_SYS_LIB);
      ETR2_ctx_free(ctx);
      return nullptr;
    }
    return ctx;
  }
  ETR2_ctx_free(ctx);
  return nullptr;
}

int ETR2_presence(const char *path) {
  char norm[CADB_PATH_BUF];
  if (!Bound() || ETR2_normalize_path(norm, path) == nullptr) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_CTRL, ERR_R_SYS_LIB);
    return -1;
  }
  char reader[ETR2_READER_NAME_MAX + 1];
  // Absent only when every token that could be reached said so; the search
  // ends at the first reader without a token, as a lookup does.
  for (int i = 0, attempts = ETR2_READERS; i < attempts; ++i) {
    attempts = ETR2_reader_name(norm, i, reader);
    int mark = ERR_mark();
    ETR2_CTX *ctx = ETR2_ctx_new(reader);
    if (ctx == nullptr) {
      if (i == 0) {
        ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_CTRL, ERR_R_SYS_LIB);
        return -1;
      }
      ERR_drop_to_mark(mark);
      break;
    }
    int32_t exists = 0;
    bool told = SetTokenPath(ctx, norm) && g_api.is_file_exist(ctx, ctx->path, &exists) != 0;
    if (!told) ETR2_report_error(ctx);
    // A file whose replace was cut short stands in its directory's shadow.
    if (told && !exists && InShadow(ctx)) exists = 1;
    ETR2_ctx_free(ctx);
    if (!told) {
      ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_CTRL, ERR_R_SYS_LIB);
      return -1;
    }
    if (exists) return 1;
  }
  return 0;
}

int ETR2_file_mode(const char *path) {
  ETR2_CTX *ctx = ETR2_find_path(path);
  if (ctx == nullptr) return 0;
  int mode = ctx->info.is_dir != 0 ? CADB_MODE_DIR : CADB_MODE_FILE;
  ETR2_ctx_free(ctx);
  return mode;
}

int ETR2_token_inserted(const char *path) {
  if (path == nullptr) return 0;
  char root[CADB_PATH_BUF];
  size_t len = nordaio::BoundedLength(path, CADB_PATH_MAX);
  const char *colon = static_cast<const char *>(memchr(path, ':', len));
  if (colon != nullptr) len = static_cast<size_t>(colon - path);
  if (len + 6 > CADB_PATH_MAX) return 0;
  memcpy(root, path, len);
  memcpy(root + len, ":/3f00", 7);
  return ETR2_file_mode(root) != 0 ? 1 : 0;
}

int ETR2_logout(const char *path) {
  // The library logs in and out by itself; what a logout does here is
  // start afresh: the PINs the path's readers refused may be offered again.
  char norm[CADB_PATH_BUF];
  if (path != nullptr && ETR2_normalize_path(norm, path) != nullptr) {
    char reader[ETR2_READER_NAME_MAX + 1];
    for (int i = 0, attempts = ETR2_READERS; i < attempts; ++i) {
      attempts = ETR2_reader_name(norm, i, reader);
      nordaio::PinForget(CADB_PATH_ETR2, reader);
    }
  }
  return 0;
}

const BIO_METHOD *BIO_s_etoken_r2() { return &kEtr2Method.m; }

long ETR2_open(BIO *b, long flags, const char *path, const CADB_BIO_ARGS *args) {
  if (TOKEN_family(b) != &kEtr2Family) return 0;
  return TOKEN_open(b, flags, path, args);
}

// ---- Direct operations ----------------------------------------------------------------------

namespace {

void ShadowKeyName(const uint8_t *key, char name[8]) {
  memset(name, 0, 8);
  HexId(static_cast<unsigned>((key[1] << 8) | key[2]), name);
}

TOKEN_FILE_INFO *NewListInfo(void *) { return ETOKEN_FILE_INFO_new(); }

}  // namespace

int ETR2_get_file_info(const char *path, ETOKEN_FILE_INFO *info) {
  if (path == nullptr || info == nullptr) return 0;
  ETR2_CTX *ctx = ETR2_find_path(path);
  if (ctx == nullptr) return 0;
  if (Outer(ctx)->in_shadow) {
    *info = ctx->info;
    ETR2_ctx_free(ctx);
    return 1;
  }
  int r = g_api.get_file_info(ctx, ctx->path, info);
  if (!r) ETR2_report_error(ctx);
  ETR2_ctx_free(ctx);
  return r;
}

int ETR2_list_dir(const char *path, CADB_LIST *list) {
  if (path == nullptr || list == nullptr) return 0;
  ETR2_CTX *ctx = ETR2_find_path(path);
  if (ctx == nullptr) return 0;
  int r = g_api.list_files(ctx, ctx->path, list, ETOKEN_FILE_INFO_new, CADB_LIST_append);
  if (!r) ETR2_report_error(ctx);
  if (r && ctx->info.is_dir) {
    // The library's shadow is no entry of the directory.
    TOKEN_STREAM ts;
    memset(&ts, 0, sizeof(ts));
    ts.family = &kEtr2Family;
    ts.ctx = ctx;
    Outer(ctx)->dir_len = strlen(ctx->path);
    if (!TOKEN_list_resolve(&ts, list, "fffe", ShadowKeyName, NewListInfo, nullptr)) r = 0;
  }
  ETR2_ctx_free(ctx);
  return r;
}

int ETR2_flush(BIO *bio) {
  if (TOKEN_family(bio) != &kEtr2Family) return 0;
  return TOKEN_commit(bio, true);
}

int ETR2_delete(BIO *bio) {
  // The zeros reach the token (the old content is not kept), then the
  // file goes.
  if (TOKEN_family(bio) != &kEtr2Family) return 0;
  return TOKEN_delete(bio);
}

int ETR2_rmdir(const char *path) {
  ETR2_CTX *ctx = ETR2_find_path(path);
  if (ctx == nullptr) return 0;
  int r = 0;
  if (ctx->info.is_dir) {
    r = g_api.remove(ctx, ctx->path);
    if (!r) ETR2_report_error(ctx);
  }
  ETR2_ctx_free(ctx);
  return r;
}
