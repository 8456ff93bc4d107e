// The SDK token back-ends (ruToken and eToken SDK) as one implementation:
// the write-back, directory and token operations, and the stream method.
// Everything that differs between the two comes from the back-end's
// SdkVariant (crypto/bio/bss_rtdk.cc, crypto/bio/bss_etdk.cc); binding and
// vendor calls are in bss_sdk_ctx.cc, paths and the walk in bss_sdk_path.cc.
#include "crypto/bio/bss_sdk_int.h"

#include <string.h>

#include "crypto/buffer/buffer.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"
#include "crypto/nordaio/pin_memory.h"
#include "crypto/x509/x509.h"
#include "platform/platform.h"

namespace plat = nordaio::platform;

// ---- File primitives of the crash-safe commit -------------------------------------------
//
// The token stream (bss_token_commit.cc) stores and deletes through these.
// Files are named in the directory of the stream's context: the key
// carries the identifier, a NULL key names the shadow (SDK_SHADOW_ID).

namespace {

SDK_CTX *Ctx(TOKEN_STREAM *ts) { return static_cast<SDK_CTX *>(ts->ctx); }

uint16_t KeyId(const SDK_CTX *ctx, const uint8_t *key) {
  if (key == nullptr) return SDK_SHADOW_ID;
  (void)ctx;
  return static_cast<uint16_t>((key[1] << 8) | key[2]);
}

void FilesLock(const TOKEN_FAMILY *f, bool on) {
  int lock = static_cast<SdkBackend *>(f->impl)->v->lock;
  LIB_lock(LOCK_MODE_WRITE | (on ? LOCK_MODE_LOCK : LOCK_MODE_UNLOCK), lock, __FILE__, __LINE__);
}

// The open found (or, for a write, made) the directory.
int FilesBegin(TOKEN_STREAM *ts, bool) {
  SDK_CTX *ctx = Ctx(ts);
  return ctx != nullptr && ctx->be->available && ctx->dir != 0 && !ctx->is_dir ? 1 : 0;
}

void FilesEnd(TOKEN_STREAM *) {}

void FilesKey(TOKEN_STREAM *ts, uint8_t key[TOKEN_KEY_SIZE]) {
  memset(key, 0, TOKEN_KEY_SIZE);
  key[0] = 'S';
  key[1] = static_cast<uint8_t>(Ctx(ts)->file_id >> 8);
  key[2] = static_cast<uint8_t>(Ctx(ts)->file_id & 0xFF);
}

// Opens the file of the key into *h: 1, 0 when the token says there is no
// such file (nothing queued), -1 otherwise (queued).
int OpenKey(SDK_CTX *ctx, const uint8_t *key, SDK_HANDLE *h) {
  *h = 0;
  int mark = ERR_mark();
  SDK_reset_last_failure();
  if (SDK_file_open(ctx, h, ctx->dir, KeyId(ctx, key))) return 1;
  *h = 0;
  SDK_RESULT r = SDK_last_failure();
  if (!ctx->login_failed && (r == SDK_E_FILE_NOT_FOUND || r == SDK_E_PATH_NOT_FOUND)) {
    ERR_drop_to_mark(mark);
    return 0;
  }
  return -1;
}

int FilesStat(TOKEN_STREAM *ts, const uint8_t *key, long *size) {
  SDK_CTX *ctx = Ctx(ts);
  SDK_HANDLE h;
  int r = OpenKey(ctx, key, &h);
  if (r <= 0) return r;
  SDK_FILE_INFO info;
  memset(&info, 0, sizeof(info));
  r = SDK_file_get_info(ctx, h, &info) ? 1 : -1;
  CloseFile(ctx->be, h);
  *size = info.size;
  return r;
}

int FilesRead(TOKEN_STREAM *ts, const uint8_t *key, char *buf, long size) {
  SDK_CTX *ctx = Ctx(ts);
  if (size < 0 || size > SDK_FILE_MAX) return 0;
  SDK_HANDLE h;
  if (OpenKey(ctx, key, &h) <= 0) {
    if (h == 0) PUT(ctx->be, SDK_F_FILE_READ, ERR_R_BIO_LIB);
    return 0;
  }
  int ok = size == 0 || SDK_file_read(ctx, h, 0, buf, static_cast<uint16_t>(size));
  CloseFile(ctx->be, h);
  return ok;
}

int FilesCreate(TOKEN_STREAM *ts, const uint8_t *key, const char *data, long len) {
  SDK_CTX *ctx = Ctx(ts);
  if (len < 0 || len > SDK_FILE_MAX) return TOKEN_CREATE_FAILED;
  SDK_HANDLE h = 0;
  SDK_reset_last_failure();
  uint16_t n = static_cast<uint16_t>(len);
  if (!SDK_file_create(ctx, &h, ctx->dir, KeyId(ctx, key), n, ctx->create_attr)) {
    if (SDK_last_failure() != SDK_E_DISK_FULL) return TOKEN_CREATE_FAILED;
    CADB_note_no_room();
    return TOKEN_CREATE_NO_ROOM;
  }
  if (n > 0 && !SDK_file_write(ctx, h, data, n)) {
    // A file that does not hold the content goes again.
    if (!ctx->login_failed) SDK_file_delete(ctx, h);
    CloseFile(ctx->be, h);
    return TOKEN_CREATE_FAILED;
  }
  CloseFile(ctx->be, h);
  return TOKEN_CREATE_OK;
}

int FilesRemove(TOKEN_STREAM *ts, const uint8_t *key, bool zero_first) {
  SDK_CTX *ctx = Ctx(ts);
  SDK_HANDLE h;
  int r = OpenKey(ctx, key, &h);
  if (r <= 0) return r == 0 ? 1 : 0;
  bool ok = true;
  if (zero_first) {
    SDK_FILE_INFO info;
    memset(&info, 0, sizeof(info));
    nordaio::Block zeros;
    ok = SDK_file_get_info(ctx, h, &info) != 0;
    if (ok && info.size > 0) {
      ok = zeros.Alloc(info.size, false);
      if (!ok) PUT(ctx->be, SDK_F_FLUSH, ERR_R_MALLOC_FAILURE);
      if (ok) {
        memset(zeros.get(), 0, info.size);
        ok = SDK_file_write(ctx, h, zeros.get(), info.size) != 0;
      }
    }
  }
  ok = ok && SDK_file_delete(ctx, h) != 0;
  CloseFile(ctx->be, h);
  return ok ? 1 : 0;
}

bool FilesLoginRefused(TOKEN_STREAM *ts) { return Ctx(ts)->login_failed != 0 || Ctx(ts)->login_refused != 0; }

void FilesReportAbsent(TOKEN_STREAM *) {}

void FilesReportTooLarge(TOKEN_STREAM *ts) {
  PUT(static_cast<SdkBackend *>(ts->family->impl), SDK_F_FLUSH, BIO_R_INVALID_ARGUMENT);
  ERR_attach_text(1, "content too large for a token file (at most 65535 bytes); nothing was written");
}

}  // namespace

const TOKEN_FILES kSdkFiles = {
    FilesLock,  FilesBegin,        FilesEnd,          FilesKey,           FilesStat,
    FilesRead,  FilesCreate,       FilesRemove,       nullptr,            FilesLoginRefused,
    FilesReportAbsent, FilesReportTooLarge, SDK_FILE_MAX, true, false,
};

// ---- Directory and file queries ---------------------------------------------------------------

int SDK_rmdir(SdkBackend *be, const char *path) {
  SDK_CTX *ctx = SDK_touch(be, path, 0, nullptr, 0);
  int r = ctx != nullptr && ctx->is_dir && SDK_dir_delete(ctx, ctx->dir) ? 1 : 0;
  if (!r) PUT(be, SDK_F_DELETE, ERR_R_BIO_LIB);
  if (ctx != nullptr) SDK_free(ctx);
  return r;
}

namespace {

// Empties the thread's queue; true when it held a failure for want of
// memory.
bool ClearQueueSawMemory() {
  bool memory = false;
  for (ERR_CODE c; (c = ERR_pop_error(nullptr, nullptr, nullptr, nullptr)) != 0;) {
    if (ERR_GET_REASON(c) == ERR_R_MALLOC_FAILURE) memory = true;
  }
  ERR_clear_queue();
  return memory;
}

int PathKind(SdkBackend *be, const char *path) {
  if (!be->available) return 0;
  // A lookup leaves the queue empty, except after a refused login: the
  // caller must see why (last error 28) and must not try the PIN again.
  unsigned refusals = CADB_login_refusals();
  SDK_CTX *ctx = SDK_touch(be, path, 0, nullptr, 0);
  if (CADB_login_refusals() != refusals) {
    if (ctx != nullptr) SDK_free(ctx);
    return 0;
  }
  bool memory = ClearQueueSawMemory();
  if (ctx == nullptr) {
    if (memory) return -1;
    // A file whose replace was cut short stands whole in its directory's
    // shadow: it is there.
    long size = 0;
    int there = TOKEN_probe_file(&be->method.m, path, &size);
    if (CADB_login_refusals() != refusals) return 0;
    memory = ClearQueueSawMemory();
    return there > 0 ? 1 : memory ? -1 : 0;
  }
  int kind = ctx->is_dir ? 2 : 1;
  SDK_free(ctx);
  return kind;
}

}  // namespace

int SDK_path_kind(SdkBackend *be, const char *path) { return PathKind(be, path); }

int SDK_presence(SdkBackend *be, const char *path, const CADB_BIO_ARGS *args) {
  if (!be->available) {
    PUT(be, SDK_F_TOUCH, ERR_R_BIO_LIB);
    return -1;
  }
  int mark = ERR_mark();
  SDK_reset_last_failure();
  SDK_CTX *ctx = SDK_touch(be, path, 0, args, 0);
  if (ctx != nullptr) {
    SDK_free(ctx);
    return 1;
  }
  SDK_RESULT r = SDK_last_failure();
  if (r == SDK_E_FILE_NOT_FOUND || r == SDK_E_PATH_NOT_FOUND) {
    ERR_drop_to_mark(mark);
    // A file whose replace was cut short stands in the shadow.
    if (TOKEN_probe_file(&be->method.m, path, nullptr) > 0) {
      ERR_drop_to_mark(mark);
      return 1;
    }
    ERR_drop_to_mark(mark);
    return 0;
  }
  if (ERR_mark() == mark) PUT(be, SDK_F_TOUCH, ERR_R_BIO_LIB);
  return -1;
}

int SDK_file_exists(SdkBackend *be, const char *path) { return PathKind(be, path) > 0 ? 1 : 0; }
int SDK_is_dir(SdkBackend *be, const char *path) { return PathKind(be, path) == 2 ? 1 : 0; }
int SDK_is_file(SdkBackend *be, const char *path) { return PathKind(be, path) == 1 ? 1 : 0; }

TOKEN_FILE_INFO *SDK_file_info_new(SdkBackend *be) {
  if (!be->available && !be->v->info_new_unbound) return nullptr;
  TOKEN_FILE_INFO *info = static_cast<TOKEN_FILE_INFO *>(nordaio::ZeroAlloc(sizeof(TOKEN_FILE_INFO)));
  if (info == nullptr) PUT(be, SDK_F_FILE_INFO_NEW, ERR_R_MALLOC_FAILURE);
  return info;
}

void SDK_file_info_free(TOKEN_FILE_INFO *info) {
  if (info == nullptr) return;
  nordaio::SecureZero(info, sizeof(*info));
  LIB_free(info);
}

namespace {

// One half of a listing: subdirectories or files.
SDK_RESULT ListEntries(SdkBackend *be, CADB_LIST *list, SDK_HANDLE dir, bool files) {
  SDK_HANDLE en = 0;
  SDK_RESULT r = Fn<SDK_sub_enum_open_fn>(be, files ? kFilesEnumOpen : kDirEnumOpen)(&en, dir);
  if (r < 0) return r;
  for (;;) {
    uint16_t id;
    uint32_t word;
    uint16_t size = 0;
    if (files) {
      SDK_FILE_ENTRY e;
      memset(&e, 0, sizeof(e));
      r = Fn<SDK_file_next_fn>(be, kFileNext)(en, &e);
      id = e.id;
      word = e.word;
      size = e.size;
    } else {
      SDK_DIR_ENTRY e;
      memset(&e, 0, sizeof(e));
      r = Fn<SDK_dir_next_fn>(be, kDirNext)(en, &e);
      id = e.id;
      word = e.word;
    }
    if (r < 0) break;
    TOKEN_FILE_INFO *info = SDK_file_info_new(be);
    if (info == nullptr) {
      // The listing cannot be complete: it fails.
      CADB_LIST_mark_incomplete(list);
      break;
    }
    FormatId(id, info->name);
    info->is_file = files ? 1 : 0;
    info->is_dir = files ? 0 : 1;
    info->entry_word = word;
    info->reserved = 0;
    info->size = size;
    if (!CADB_LIST_push(list, info)) {
      SDK_file_info_free(info);
      break;
    }
  }
  // Only the vendor's own "no more entries" ends a listing; a failure
  // midway is kept (the close's answer does not replace it).
  if (r == SDK_E_NO_MORE_ITEMS) {
    r = 0;
  } else if (r < 0) {
    PUT(be, SDK_F_DIR_GET_INFO, ERR_R_BIO_LIB);
    ERR_attach_text(1, "the token failed in the middle of a directory listing");
  }
  if (en != 0) {
    SDK_RESULT closed = Fn<SDK_handle_fn>(be, files ? kFilesEnumClose : kDirEnumClose)(en);
    if (r >= 0) r = closed;
  }
  return r;
}

}  // namespace

static void KeyName(const uint8_t *key, char name[8]) {
  FormatId(static_cast<uint16_t>((key[1] << 8) | key[2]), name);
}

static TOKEN_FILE_INFO *NewInfo(void *be) { return SDK_file_info_new(static_cast<SdkBackend *>(be)); }

// The library's shadow is no entry of the directory (bss_token.h).
static bool HideShadow(SdkBackend *be, SDK_CTX *ctx, CADB_LIST *list) {
  TOKEN_STREAM ts;
  memset(&ts, 0, sizeof(ts));
  ts.family = &be->family;
  ts.ctx = ctx;
  char shadow[8];
  FormatId(SDK_SHADOW_ID, shadow);
  return TOKEN_list_resolve(&ts, list, shadow, KeyName, NewInfo, be);
}

SDK_RESULT SDK_list_subdirs(SdkBackend *be, CADB_LIST *list, SDK_HANDLE dir) {
  return ListEntries(be, list, dir, false);
}

SDK_RESULT SDK_list_files(SdkBackend *be, CADB_LIST *list, SDK_HANDLE dir) {
  return ListEntries(be, list, dir, true);
}

int SDK_list_dir(SdkBackend *be, const char *path, CADB_LIST *list) {
  if (!be->available || path == nullptr || list == nullptr) return 0;
  SDK_CTX *ctx = SDK_touch(be, path, 0, nullptr, 0);
  if (ctx == nullptr) return 0;
  int r = 0;
  if (ctx->is_dir) {
    // Both halves must be complete: a listing that misses entries fails.
    SDK_RESULT dirs = SDK_list_subdirs(be, list, ctx->dir);
    SDK_RESULT files = SDK_list_files(be, list, ctx->dir);
    r = dirs >= 0 && files >= 0 && !CADB_LIST_incomplete(list) ? 1 : 0;
    if (r) r = HideShadow(be, ctx, list) ? 1 : 0;
  }
  SDK_free(ctx);
  return r;
}

// ---- Token questions -----------------------------------------------------------------------

namespace {

// A context bound to the token of the path's reader part (the text before
// its first ':'), or of the first usable reader for a NULL path.
SDK_CTX *TokenContext(SdkBackend *be, const char *path) {
  char copy[SDK_PATH_BUF];
  const char *src = path != nullptr ? path : be->v->name;
  size_t n = nordaio::BoundedLength(src, 260);
  memcpy(copy, src, n);
  copy[n] = '\0';
  char *colon = strchr(copy, ':');
  if (colon != nullptr) *colon = '\0';
  nordaio::AppendString(copy, sizeof(copy), ":/");
  return SDK_touch(be, copy, 0, nullptr, 1);
}

int GetTokenText(SdkBackend *be, const char *path, char *buf, int *len, bool label) {
  int func = label ? SDK_F_GET_LABEL : SDK_F_GET_ID;
  if (len == nullptr) {
    PUT(be, func, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  if (!be->available) return 0;
  SDK_CTX *ctx = TokenContext(be, path);
  if (ctx == nullptr) return 0;
  SDK_text_get_fn get = Fn<SDK_text_get_fn>(be, label ? kLabel : kId);
  int ok = 1;
  if (buf != nullptr) {
    uint32_t need = 0;
    if (get(ctx->token, nullptr, &need) < 0) {
      PUT(be, func, ERR_R_BIO_LIB);
      ok = 0;
    } else {
      int had = *len;
      *len = static_cast<int>(need);
      if (had < 0 || static_cast<uint32_t>(had) < need) {
        PUT(be, func, ERR_R_INTERNAL_ERROR);
        ok = 0;
      }
    }
  }
  if (ok) {
    uint32_t l = buf != nullptr ? static_cast<uint32_t>(*len) : 0;
    if (get(ctx->token, buf, &l) < 0) {
      PUT(be, func, ERR_R_BIO_LIB);
      ok = 0;
    } else {
      *len = static_cast<int>(l);
    }
  }
  SDK_free(ctx);
  return ok;
}

}  // namespace

int SDK_token_inserted(SdkBackend *be, const char *path) {
  if (!be->available) return 0;
  SDK_CTX *ctx = TokenContext(be, path);
  ERR_clear_queue();
  if (ctx == nullptr) return 0;
  SDK_free(ctx);
  return 1;
}

int SDK_logout(SdkBackend *be, const char *path) {
  if (!be->available) return 0;
  SDK_CTX *ctx = TokenContext(be, path);
  ERR_clear_queue();
  if (ctx == nullptr) return 0;
  // A logout starts afresh: the PINs the token refused may be offered
  // again.
  nordaio::PinForget(be->v->path_class, SDK_token_identity(ctx));
  ERR_clear_queue();
  // The vendor's logout is asked for even when this process never logged
  // in: the token may hold a login of an earlier context.
  ctx->logged_in = 1;
  ctx->flags |= SDK_CTX_LOGOUT;
  return SDK_free(ctx);
}

int SDK_get_label(SdkBackend *be, const char *path, char *buf, int *len) {
  return GetTokenText(be, path, buf, len, true);
}

int SDK_get_id(SdkBackend *be, const char *path, char *buf, int *len) {
  return GetTokenText(be, path, buf, len, false);
}

// ---- Stream method ---------------------------------------------------------------------------
//
// The shared whole-file token stream (crypto/bio/bss_token.h) with the
// hooks of the SDK back-ends.

namespace {

SdkBackend *BackendOfFamily(const TOKEN_FAMILY *f) { return static_cast<SdkBackend *>(f->impl); }

}  // namespace

bool SDK_family_available(const TOKEN_FAMILY *f) { return BackendOfFamily(f)->available != 0; }

// Builds the context with the stream arguments (NULL: none); a read open
// loads the file.
long SDK_family_open(TOKEN_STREAM *ts, BIO *b, long flags, const char *path, const CADB_BIO_ARGS *args) {
  SdkBackend *be = BackendOfFamily(ts->family);
  if (ts->ctx != nullptr) {
    SDK_free(Ctx(ts));
    ts->ctx = nullptr;
  }
  if (!(flags & (BIO_MODE_READ | BIO_MODE_WRITE))) {
    PUT(be, BIO_F_BIO_CTRL, BIO_R_BAD_FOPEN_MODE);
    return 0;
  }
  bool read = (flags & BIO_MODE_READ) != 0;
  // A load walks only the directories that are there and leaves the file
  // to the load (it may stand in its directory's shadow); a write creates
  // the missing ones.
  SDK_CTX *ctx = SDK_touch(be, path, read ? 2 : 1, args, 0);
  if (ctx == nullptr) {
    PUT(be, BIO_F_BIO_CTRL, ERR_R_BIO_LIB);
    return 0;
  }
  // A path that names the root directory has no file (the write-back
  // would create a file 0000 there).
  if (ctx->is_dir) {
    SDK_free(ctx);
    PUT(be, BIO_F_BIO_CTRL, ERR_R_BIO_LIB);
    return 0;
  }
  if (!TOKEN_content_new(ts)) {
    SDK_free(ctx);
    PUT(be, SDK_F_TOUCH, ERR_R_BIO_LIB);
    PUT(be, BIO_F_BIO_CTRL, ERR_R_BIO_LIB);
    return 0;
  }
  ts->ctx = ctx;
  b->init = 1;
  ctx->open_flags = static_cast<uint32_t>(flags);
  return 1;
}

void SDK_family_release(TOKEN_STREAM *ts) { SDK_free(Ctx(ts)); }

void SDK_family_report(TOKEN_STREAM *ts, TokenReport what) {
  SdkBackend *be = BackendOfFamily(ts->family);
  if (what == kTokenReopenFailed) {
    PUT(be, BIO_F_BIO_CTRL, ERR_R_SYS_LIB);
  } else if (what == kTokenLoadFailed) {
    PUT(be, BIO_F_BIO_CTRL, ERR_R_BIO_LIB);
  } else {
    PUT(be, SDK_F_FLUSH, ERR_R_BIO_LIB);
  }
}

// Commands 143 to 148 act on the context, which exists only after an open.
long SDK_family_ctrl(TOKEN_STREAM *ts, BIO *, int cmd, long num, void *ptr, bool *handled) {
  SdkBackend *be = BackendOfFamily(ts->family);
  SDK_CTX *ctx = Ctx(ts);
  *handled = true;
  switch (cmd) {
    case BIO_C_SET_TOKEN_PASSWD_CB:
      if (ctx != nullptr) ctx->passwd_cb = reinterpret_cast<CADB_passwd_cb>(ptr);
      return 1;
    case BIO_C_SET_TOKEN_FILE_ATTR:
      if (ctx == nullptr) return 0;
      ctx->create_attr = static_cast<uint32_t>(num);
      return 1;
    case BIO_C_SET_TOKEN_PIN:
      if (ctx != nullptr) CADB_token_set_pin(ctx->pin, static_cast<const char *>(ptr));
      return 1;
    case BIO_C_SET_TOKEN_CB_DATA:
      if (ctx != nullptr) ctx->cb_data = ptr;
      return 1;
    case BIO_C_GET_TOKEN_FLAGS:
      if (!be->v->flag_commands || ctx == nullptr) return 0;
      return static_cast<long>(ctx->flags);
    case BIO_C_SET_TOKEN_FLAGS:
      if (!be->v->flag_commands) return 0;
      if (ctx != nullptr) ctx->flags = static_cast<uint32_t>(num);
      return 1;
    default:
      *handled = false;
      return 0;
  }
}


long SDK_open(BIO *b, long flags, const char *path, const CADB_BIO_ARGS *args) {
  const TOKEN_FAMILY *f = TOKEN_family(b);
  if (f == nullptr || f->open != SDK_family_open) return 0;
  return TOKEN_open(b, flags, path, args);
}

int SDK_delete(BIO *bio) {
  const TOKEN_FAMILY *f = TOKEN_family(bio);
  if (f == nullptr || f->open != SDK_family_open) return 0;
  return TOKEN_delete(bio);
}
