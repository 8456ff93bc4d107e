// The SDK token back-ends (ruToken and eToken SDK) as one implementation:
// binding, token contexts and the vendor-call rule, paths and the walk,
// the write-back, directory and token operations, and the stream method.
// Everything that differs between the two comes from the back-end's
// SdkVariant (crypto/bio/bss_rtdk.cc, crypto/bio/bss_etdk.cc).
#include "crypto/bio/bss_sdk.h"

#include <string.h>

#include "crypto/buffer/buffer.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"
#include "crypto/x509/x509.h"
#include "platform/platform.h"

namespace plat = nordaio::platform;

namespace {

// Vendor functions by binding order.
enum {
  kReadersOpen,
  kReaderNext,
  kReadersClose,
  kBind,
  kUnbind,
  kLogin,
  kLogout,
  kPinChange,
  kPinMax,
  kPinMin,
  kLabel,
  kId,
  kRootOpen,
  kDirCreate,
  kDirOpen,
  kDirInfo,
  kDirDelete,
  kDirClose,
  kDirEnumOpen,
  kDirNext,
  kDirEnumClose,
  kFilesEnumOpen,
  kFileNext,
  kFilesEnumClose,
  kFileOpen,
  kFileCreate,
  kFileRead,
  kFileWrite,
  kFileDelete,
  kFileInfo,
  kFileClose,
};
static_assert(kFileClose + 1 == SDK_FUNCTION_COUNT, "every vendor function has an index");

template <typename F>
F Fn(const SdkBackend *be, int index) {
  return reinterpret_cast<F>(be->fn[index]);
}

// Errors carry the back-end's module name; four functions report under
// the token library (ruToken: 84), the rest under the back-end's library.
void Put(const SdkBackend *be, int func, int reason, int line) {
  bool token_lib = func == SDK_F_NEW || func == SDK_F_GET_LABEL || func == SDK_F_GET_ID ||
                   func == SDK_F_FILE_INFO_NEW;
  ERR_push_error(token_lib ? be->v->lib_token : be->v->lib, func, reason, be->v->err_file, line);
}
#define PUT(be, func, reason) Put((be), (func), (reason), __LINE__)

SdkBackend *BackendOf(const BIO *b) {
  return reinterpret_cast<const SdkMethod *>(b->method)->be;
}

BUF_MEM *MemBuffer(BIO *mem) {
  BUF_MEM *bm = nullptr;
  if (mem != nullptr) BIO_ctrl(mem, BIO_C_GET_BUF_MEM_PTR, 0, &bm);
  return bm;
}

// Zeroes the whole block of the content stream, then frees it.
void ReleaseContent(SDK_CTX *ctx) {
  if (ctx->mem == nullptr) return;
  BUF_MEM *bm = MemBuffer(ctx->mem);
  if (bm != nullptr && bm->base != nullptr && bm->max > 0) {
    nordaio::SecureZero(bm->base, static_cast<size_t>(bm->max));
  }
  BIO_free(ctx->mem);
  ctx->mem = nullptr;
}

void FreeString(char **s) {
  if (*s == nullptr) return;
  nordaio::SecureZero(*s, strlen(*s));
  LIB_free(*s);
  *s = nullptr;
}

void CloseDir(SdkBackend *be, SDK_HANDLE dir) {
  if (dir != 0) Fn<SDK_handle_fn>(be, kDirClose)(dir);
}

void CloseFile(SdkBackend *be, SDK_HANDLE file) {
  if (file != 0) Fn<SDK_handle_fn>(be, kFileClose)(file);
}

bool EqualsNoCase(const char *a, const char *b) {
  return strlen(a) == strlen(b) && nordaio::PrefixEqualsNoCase(a, b);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint16_t Hex4(const char *p) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) v = v * 16 + static_cast<unsigned>(HexDigit(p[i]));
  return static_cast<uint16_t>(v);
}

// "%04x" without the formatting machinery.
void FormatId(uint16_t id, char out[8]) {
  static const char kDigits[] = "0123456789abcdef";
  memset(out, 0, 8);
  for (int i = 0; i < 4; ++i) out[i] = kDigits[(id >> (12 - 4 * i)) & 0xF];
}

// The vendor-call rule: one call; on a login request one login and one
// retry; errors under the wrapper's function; auto-logout in every case.
template <typename Call>
int Wrap(SDK_CTX *ctx, int func, int login_reason, Call call) {
  SdkBackend *be = ctx->be;
  int ok = 1;
  ctx->login_failed = 0;
  SDK_RESULT r = call();
  if (r < 0) {
    ok = 0;
    if (be->v->login_request(r)) {
      if (!SDK_login(ctx)) {
        ctx->login_failed = 1;
        PUT(be, func, login_reason);
      } else if (call() < 0) {
        PUT(be, func, ERR_R_INTERNAL_ERROR);
      } else {
        ok = 1;
      }
    } else {
      PUT(be, func, ERR_R_INTERNAL_ERROR);
    }
  }
  SDK_auto_logout(ctx);
  return ok;
}

bool Usable(const SDK_CTX *ctx) { return ctx != nullptr && ctx->be->available; }

}  // namespace

// ---- Binding -------------------------------------------------------------------------

int SDK_load(SdkBackend *be, const char *scard_dll, const char *vendor_dll) {
  SDK_unload(be);
  if (!plat::ModulePresent(scard_dll)) return 0;
  be->module = plat::LoadModule(vendor_dll);
  if (be->module == nullptr) return 0;
  for (int i = 0; i < SDK_FUNCTION_COUNT; ++i) {
    be->fn[i] = plat::FindSymbol(be->module, be->v->names[i]);
    if (be->fn[i] == nullptr) return 0;
  }
  be->passwd_cb = CADB_token_passwd_callback();
  be->available = 1;
  CADB_register_backend(be->v->path_class, be->table);
  return 1;
}

void SDK_unload(SdkBackend *be) {
  if (CADB_backend(be->v->path_class) == be->table) CADB_register_backend(be->v->path_class, nullptr);
  be->available = 0;
  if (be->module != nullptr) {
    plat::FreeModule(be->module);
    be->module = nullptr;
  }
}

// ---- Contexts ----------------------------------------------------------------------------

SDK_CTX *SDK_new(SdkBackend *be, const char *reader) {
  if (!be->available || reader == nullptr) return nullptr;
  SDK_CTX *ctx = static_cast<SDK_CTX *>(nordaio::ZeroAlloc(sizeof(SDK_CTX)));
  if (ctx == nullptr) {
    PUT(be, SDK_F_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  ctx->be = be;
  if (Fn<SDK_bind_fn>(be, kBind)(&ctx->token, reader) != 0) {
    PUT(be, SDK_F_NEW, ERR_R_BIO_LIB);
    nordaio::SecureZero(ctx, sizeof(*ctx));
    LIB_free(ctx);
    return nullptr;
  }
  ctx->passwd_cb = be->passwd_cb;
  return ctx;
}

int SDK_login(SDK_CTX *ctx) {
  if (!Usable(ctx)) return 0;
  SdkBackend *be = ctx->be;
  int refused = CADB_token_obtain_pin(ctx->pin, ctx->passwd_cb, ctx->cb_data, ctx->full_path);
  if (refused != 0) {
    PUT(be, SDK_F_LOGIN, refused);
    return 0;
  }
  int n = 0;
  unsigned char *pin = be->v->pin_convert(ctx->pin, static_cast<int>(strlen(ctx->pin)), &n);
  if (pin == nullptr) {
    PUT(be, SDK_F_LOGIN, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  SDK_RESULT r = Fn<SDK_login_fn>(be, kLogin)(ctx->token, reinterpret_cast<const char *>(pin));
  X509_text_clear_free(pin, n);
  if (r < 0) {
    ERR_set_thread_last_error(LAST_ERROR_LOGIN);
    PUT(be, SDK_F_LOGIN, CADB_PIN_R_LOGIN_FAILED);
    return 0;
  }
  ctx->logged_in = 1;
  return 1;
}

int SDK_auto_logout(SDK_CTX *ctx) {
  if (!Usable(ctx)) return 0;
  if (!ctx->logged_in || !(ctx->flags & SDK_CTX_LOGOUT)) return 1;
  if (Fn<SDK_handle_fn>(ctx->be, kLogout)(ctx->token) < 0) return 0;
  ctx->logged_in = 0;
  return 1;
}

int SDK_free(SDK_CTX *ctx) {
  if (!Usable(ctx)) return 0;
  SdkBackend *be = ctx->be;
  if (be->v->file_first_on_free) {
    CloseFile(be, ctx->file);
    CloseDir(be, ctx->dir);
  } else {
    CloseDir(be, ctx->dir);
    CloseFile(be, ctx->file);
  }
  ctx->file = ctx->dir = 0;
  int r = SDK_auto_logout(ctx);
  if (ctx->token != 0) Fn<SDK_handle_fn>(be, kUnbind)(ctx->token);
  ReleaseContent(ctx);
  FreeString(&ctx->id_path);
  FreeString(&ctx->full_path);
  nordaio::SecureZero(ctx, sizeof(*ctx));
  LIB_free(ctx);
  return r;
}

// ---- Vendor-call wrappers -------------------------------------------------------------------

int SDK_root_dir_open(SDK_CTX *ctx, SDK_HANDLE *dir, SDK_HANDLE token) {
  if (!Usable(ctx)) return 0;
  SdkBackend *be = ctx->be;
  return Wrap(ctx, SDK_F_ROOT_DIR_OPEN, CADB_PIN_R_LOGIN_FAILED,
              [&] { return be->v->root_open(be->fn[kRootOpen], dir, token); });
}

int SDK_dir_open(SDK_CTX *ctx, SDK_HANDLE *dir, uint16_t id, SDK_HANDLE parent) {
  if (!Usable(ctx)) return 0;
  SdkBackend *be = ctx->be;
  return Wrap(ctx, SDK_F_DIR_OPEN, CADB_PIN_R_LOGIN_FAILED,
              [&] { return Fn<SDK_dir_open_fn>(be, kDirOpen)(dir, id, parent); });
}

int SDK_dir_create(SDK_CTX *ctx, SDK_HANDLE *dir, uint16_t id, SDK_HANDLE parent, uint32_t attr) {
  if (!Usable(ctx)) return 0;
  SdkBackend *be = ctx->be;
  return Wrap(ctx, SDK_F_DIR_CREATE, CADB_PIN_R_LOGIN_FAILED,
              [&] { return be->v->dir_create(be->fn[kDirCreate], dir, id, parent, attr); });
}

int SDK_dir_get_info(SDK_CTX *ctx, SDK_HANDLE dir, SDK_DIR_INFO *info) {
  if (!Usable(ctx)) return 0;
  SdkBackend *be = ctx->be;
  return Wrap(ctx, SDK_F_DIR_GET_INFO, CADB_PIN_R_LOGIN_FAILED,
              [&] { return Fn<SDK_dir_info_fn>(be, kDirInfo)(dir, info); });
}

int SDK_dir_delete(SDK_CTX *ctx, SDK_HANDLE dir) {
  if (!Usable(ctx)) return 0;
  SdkBackend *be = ctx->be;
  return Wrap(ctx, SDK_F_FILE_DELETE, CADB_PIN_R_LOGIN_FAILED,
              [&] { return Fn<SDK_handle_fn>(be, kDirDelete)(dir); });
}

int SDK_file_open(SDK_CTX *ctx, SDK_HANDLE *file, SDK_HANDLE dir, uint16_t id) {
  if (!Usable(ctx)) return 0;
  if (*file != 0) return 1;
  SdkBackend *be = ctx->be;
  return Wrap(ctx, SDK_F_FILE_OPEN, ERR_R_BIO_LIB,
              [&] { return Fn<SDK_file_open_fn>(be, kFileOpen)(file, dir, id); });
}

int SDK_file_get_info(SDK_CTX *ctx, SDK_HANDLE file, SDK_FILE_INFO *info) {
  if (!Usable(ctx)) return 0;
  SdkBackend *be = ctx->be;
  return Wrap(ctx, SDK_F_FILE_GET_INFO, CADB_PIN_R_LOGIN_FAILED,
              [&] { return Fn<SDK_file_info_fn>(be, kFileInfo)(file, info); });
}

int SDK_file_create(SDK_CTX *ctx, SDK_HANDLE *file, SDK_HANDLE dir, uint16_t id, uint16_t size,
                    uint32_t attr) {
  if (!Usable(ctx)) return 0;
  SdkBackend *be = ctx->be;
  return Wrap(ctx, SDK_F_FILE_CREATE, CADB_PIN_R_LOGIN_FAILED,
              [&] { return Fn<SDK_file_create_fn>(be, kFileCreate)(file, dir, id, size, attr); });
}

int SDK_file_read(SDK_CTX *ctx, SDK_HANDLE file, uint16_t offset, void *buf, uint16_t len) {
  if (!Usable(ctx)) return 0;
  SdkBackend *be = ctx->be;
  uint32_t got = 0;
  int ok = Wrap(ctx, SDK_F_FILE_READ, CADB_PIN_R_LOGIN_FAILED, [&] {
    nordaio::ScopedLock lock(be->v->lock, true);
    got = 0;
    return be->v->file_read(be->fn[kFileRead], file, offset, buf, len, &got);
  });
  // Fewer bytes than asked would leave part of the buffer unfilled.
  if (ok && got != len) {
    PUT(be, SDK_F_FILE_READ, ERR_R_INTERNAL_ERROR);
    ok = 0;
  }
  return ok;
}

int SDK_file_write(SDK_CTX *ctx, SDK_HANDLE file, const void *buf, uint16_t len) {
  if (!Usable(ctx)) return 0;
  SdkBackend *be = ctx->be;
  return Wrap(ctx, SDK_F_FILE_WRITE, CADB_PIN_R_LOGIN_FAILED, [&] {
    nordaio::ScopedLock lock(be->v->lock, true);
    return Fn<SDK_file_write_fn>(be, kFileWrite)(file, 0, buf, len);
  });
}

int SDK_file_delete(SDK_CTX *ctx, SDK_HANDLE file) {
  if (!Usable(ctx)) return 0;
  SdkBackend *be = ctx->be;
  return Wrap(ctx, SDK_F_FILE_DELETE, CADB_PIN_R_LOGIN_FAILED,
              [&] { return Fn<SDK_handle_fn>(be, kFileDelete)(file); });
}

// ---- Paths and the walk ----------------------------------------------------------------------

bool SDK_canonical_path(const char *path, char *out, size_t cap) {
  if (path == nullptr || out == nullptr || cap == 0) return false;
  size_t len = strlen(path);
  const char *colon = strchr(path, ':');
  const char *q = colon != nullptr ? colon + 1 : nullptr;
  if (q != nullptr && (*q == '\\' || *q == '/')) ++q;
  if (q == nullptr || nordaio::PrefixEqualsNoCase(q, "3f00")) {
    if (len >= cap) return false;
    memcpy(out, path, len + 1);
    return true;
  }
  static const char kRoot[] = "3f00\\e007";
  size_t head = static_cast<size_t>(q - path);
  size_t rest = strlen(q);
  size_t total = head + (sizeof(kRoot) - 1) + (rest > 0 ? 1 + rest : 0);
  if (total >= cap) return false;
  memcpy(out, path, head);
  memcpy(out + head, kRoot, sizeof(kRoot) - 1);
  size_t n = head + sizeof(kRoot) - 1;
  if (rest > 0) {
    out[n++] = '\\';
    memcpy(out + n, q, rest);
    n += rest;
  }
  out[n] = '\0';
  return true;
}

namespace {

// Which readers a path selects.
struct ReaderChoice {
  SdkReaderMatch mode;
  char text[SDK_MATCH_BUF];       // whole-name match text, or the reader prefix
  char qualifier[SDK_MATCH_BUF];  // " " + qualifier (prefix-and-qualifier mode)
};

bool ChooseReaders(const SdkVariant *v, const char *path, ReaderChoice *c) {
  const SdkPathPrefix *pp = nullptr;
  for (const SdkPathPrefix *p = v->prefixes; p->path_prefix != nullptr; ++p) {
    if (nordaio::PrefixEqualsNoCase(path, p->path_prefix)) {
      pp = p;
      break;
    }
  }
  if (pp == nullptr) return false;
  const char *q = path + strlen(pp->path_prefix);
  while (*q == ' ') ++q;
  const char *colon = strchr(q, ':');
  size_t qual = (*q != ':' && colon != nullptr) ? static_cast<size_t>(colon - q) : 0;
  c->mode = v->match;
  c->text[0] = c->qualifier[0] = '\0';
  size_t prefix_len = strlen(pp->reader_prefix);
  if (v->match == kSdkMatchWholeName) {
    if (qual == 0) return true;  // any reader
    if (prefix_len + qual >= sizeof(c->text)) return false;
    memcpy(c->text, pp->reader_prefix, prefix_len);
    memcpy(c->text + prefix_len, q, qual);
    c->text[prefix_len + qual] = '\0';
    return true;
  }
  if (prefix_len >= sizeof(c->text) || qual + 1 >= sizeof(c->qualifier)) return false;
  memcpy(c->text, pp->reader_prefix, prefix_len + 1);
  if (qual > 0) {
    c->qualifier[0] = ' ';
    memcpy(c->qualifier + 1, q, qual);
    c->qualifier[qual + 1] = '\0';
  }
  return true;
}

bool ReaderMatches(const ReaderChoice &c, const SDK_READER_ENTRY &e) {
  if (e.status == 0) return false;
  if (c.mode == kSdkMatchWholeName) return c.text[0] == '\0' || EqualsNoCase(e.name, c.text);
  if (c.text[0] != '\0' && !nordaio::PrefixEqualsNoCase(e.name, c.text)) return false;
  if (c.qualifier[0] == '\0') return true;
  const char *last_space = strrchr(e.name, ' ');
  return last_space != nullptr && EqualsNoCase(last_space, c.qualifier);
}

// Removes one of the root's identifier strings from the front of id_path.
// False when the variant requires one and none is there.
bool StripRootIds(const SdkVariant *v, char *id_path) {
  for (const char *const *r = v->root_ids; *r != nullptr; ++r) {
    if (nordaio::PrefixEqualsNoCase(id_path, *r)) {
      size_t n = strlen(*r);
      memmove(id_path, id_path + n, strlen(id_path + n) + 1);
      return true;
    }
  }
  return !v->root_id_required;
}

}  // namespace

SDK_CTX *SDK_touch(SdkBackend *be, const char *path, int create, BIO *bio, int bind_only) {
  if (!be->available || path == nullptr) return nullptr;
  const SdkVariant *v = be->v;
  if (CADB_path_class(path) != v->path_class) return nullptr;

  char work[SDK_PATH_BUF];
  if (v->canonical_form) {
    if (!SDK_canonical_path(path, work, sizeof(work))) {
      PUT(be, SDK_F_TOUCH, ERR_R_INTERNAL_ERROR);
      return nullptr;
    }
  } else {
    size_t n = strlen(path);
    if (n >= sizeof(work)) {
      PUT(be, SDK_F_TOUCH, ERR_R_INTERNAL_ERROR);
      return nullptr;
    }
    memcpy(work, path, n + 1);
  }

  ReaderChoice choice;
  if (!ChooseReaders(v, work, &choice)) {
    PUT(be, SDK_F_TOUCH, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }

  SDK_HANDLE en = 0;
  if (Fn<SDK_enum_open_fn>(be, kReadersOpen)(&en) < 0) {
    PUT(be, SDK_F_TOUCH, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  bool seen = false;
  SDK_CTX *ctx = nullptr;
  SDK_READER_ENTRY entry;
  for (;;) {
    memset(&entry, 0, sizeof(entry));
    if (Fn<SDK_reader_next_fn>(be, kReaderNext)(en, &entry) < 0) break;
    entry.name[sizeof(entry.name) - 1] = '\0';
    if (!ReaderMatches(choice, entry)) continue;
    seen = true;
    ctx = SDK_new(be, entry.name);
    if (ctx != nullptr) break;
  }
  Fn<SDK_handle_fn>(be, kReadersClose)(en);
  if (ctx == nullptr) {
    PUT(be, SDK_F_TOUCH, seen ? BIO_R_TOKEN_NOT_FOUND : BIO_R_TOKEN_READER_NOT_FOUND);
    return nullptr;
  }

  const CADB_BIO_ARGS *args =
      bio != nullptr ? static_cast<const CADB_BIO_ARGS *>(BIO_get_ex_data(bio, 0)) : nullptr;
  if (args != nullptr) {
    if (args->options & CADB_ARG_LOGOUT) ctx->flags = SDK_CTX_LOGOUT;
    if (args->options & CADB_ARG_CREATE_ATTR) ctx->create_attr = 1;
    CADB_token_take_args(args, ctx->pin, &ctx->cb_data);
  }
  if (bind_only & 1) return ctx;

  ctx->mem = BIO_new(BIO_s_memory_buffer());
  if (ctx->mem == nullptr) {
    PUT(be, SDK_F_TOUCH, ERR_R_BIO_LIB);
    SDK_free(ctx);
    return nullptr;
  }
  // An empty file, or one read to its end, answers 0 like a file on disk.
  BIO_ctrl(ctx->mem, BIO_C_SET_BUF_MEM_EOF_RETURN, 0, nullptr);
  size_t len = strlen(work);
  ctx->full_path = nordaio::DupString(work);
  // Zero-filled: the release reads it as text even when the copy of the
  // full path could not be made and it was never filled.
  ctx->id_path = static_cast<char *>(nordaio::ZeroAlloc(len + 1));
  if (ctx->full_path == nullptr || ctx->id_path == nullptr) {
    PUT(be, SDK_F_TOUCH, ERR_R_MALLOC_FAILURE);
    SDK_free(ctx);
    return nullptr;
  }
  const char *colon = strchr(work, ':');
  const char *src = colon != nullptr ? colon + 1 : work;
  size_t k = 0;
  for (; *src != '\0'; ++src) {
    if (*src != '\\' && *src != '/') ctx->id_path[k++] = *src;
  }
  ctx->id_path[k] = '\0';

  if (v->root_id_required && len < 8) {
    SDK_free(ctx);
    return nullptr;
  }
  if (!StripRootIds(v, ctx->id_path)) {
    PUT(be, SDK_F_TOUCH, ERR_R_BIO_LIB);
    SDK_free(ctx);
    return nullptr;
  }
  if (!SDK_chdir(ctx, create)) {
    PUT(be, SDK_F_TOUCH, ERR_R_BIO_LIB);
    SDK_free(ctx);
    return nullptr;
  }
  return ctx;
}

int SDK_chdir(SDK_CTX *ctx, int create) {
  if (!Usable(ctx) || ctx->token == 0 || ctx->id_path == nullptr) return 0;
  SdkBackend *be = ctx->be;
  size_t n = strlen(ctx->id_path);
  if (n % 4 != 0) return 0;
  // Every group must be four hexadecimal digits: anything else would
  // name an identifier the path does not spell.
  for (size_t i = 0; i < n; ++i) {
    if (HexDigit(ctx->id_path[i]) < 0) return 0;
  }

  SDK_HANDLE cur = 0;
  if (!SDK_root_dir_open(ctx, &cur, ctx->token)) {
    PUT(be, SDK_F_CHDIR, ERR_R_BIO_LIB);
    return 0;
  }
  const char *p = ctx->id_path;
  size_t left = n;
  // The directories passed on the way serve only as parents of the next
  // open, so each is closed once the next one is open.
  while (left > 4) {
    uint16_t id = Hex4(p);
    SDK_HANDLE next = 0;
    if (!SDK_dir_open(ctx, &next, id, cur)) {
      if (!create) {
        CloseDir(be, cur);
        return 0;
      }
      next = 0;
      if (!SDK_dir_create(ctx, &next, id, cur, 0)) {
        PUT(be, SDK_F_CHDIR, ERR_R_BIO_LIB);
        CloseDir(be, cur);
        return 0;
      }
    }
    CloseDir(be, cur);
    cur = next;
    p += 4;
    left -= 4;
  }

  if (left == 0) {
    if (!SDK_dir_get_info(ctx, cur, &ctx->dir_info)) {
      PUT(be, SDK_F_CHDIR, ERR_R_BIO_LIB);
      CloseDir(be, cur);
      return 0;
    }
    ctx->is_dir = 1;
    ctx->file_id = 0;
    ctx->dir = cur;
    return 1;
  }

  uint16_t id = Hex4(p);
  if (create) {
    ctx->is_dir = 0;
    ctx->file_id = id;
    ctx->dir = cur;
    return 1;
  }
  SDK_HANDLE sub = 0;
  if (SDK_dir_open(ctx, &sub, id, cur)) {
    if (!SDK_dir_get_info(ctx, sub, &ctx->dir_info)) {
      PUT(be, SDK_F_CHDIR, ERR_R_BIO_LIB);
      CloseDir(be, sub);
      CloseDir(be, cur);
      return 0;
    }
    CloseDir(be, cur);
    ctx->is_dir = 1;
    ctx->file_id = 0;
    ctx->dir = sub;
    ERR_clear_queue();
    return 1;
  }
  if (!SDK_file_open(ctx, &ctx->file, cur, id) ||
      !SDK_file_get_info(ctx, ctx->file, &ctx->file_info)) {
    PUT(be, SDK_F_CHDIR, ERR_R_BIO_LIB);
    CloseDir(be, cur);
    return 0;
  }
  ctx->is_dir = 0;
  ctx->file_id = id;
  ctx->dir = cur;
  ERR_clear_queue();
  return 1;
}

// ---- Write-back ----------------------------------------------------------------------------

namespace {

// Puts the previous content back after a failed write-back. `state` says
// what is on the token: the old file still there (possibly zeroed), no
// file, or the new, incomplete file open in the context.
enum OldFileState { kOldStillThere, kNoFile, kNewFileThere };

bool Restore(SDK_CTX *ctx, OldFileState state, const void *old, uint16_t size) {
  SdkBackend *be = ctx->be;
  if (state == kOldStillThere) return SDK_file_write(ctx, ctx->file, old, size) != 0;
  if (state == kNewFileThere) {
    if (!SDK_file_delete(ctx, ctx->file)) return false;
    CloseFile(be, ctx->file);
    ctx->file = 0;
  }
  if (!SDK_file_create(ctx, &ctx->file, ctx->dir, ctx->file_id, size, ctx->create_attr)) {
    ctx->file = 0;
    return false;
  }
  return size == 0 || SDK_file_write(ctx, ctx->file, old, size) != 0;
}

// Reports a failed write-back and what became of the previous content.
int WriteBackFailed(SdkBackend *be, bool had_old, bool restored) {
  PUT(be, SDK_F_FLUSH, ERR_R_BIO_LIB);
  if (had_old) {
    ERR_attach_text(1, restored ? "write-back failed; the previous content was restored"
                                : "write-back failed; the previous content could not be restored");
  }
  return 0;
}

}  // namespace

int SDK_flush(BIO *bio, bool keep_old) {
  if (bio == nullptr) return 0;
  SdkBackend *be = BackendOf(bio);
  if (!be->available) return 0;
  SDK_CTX *ctx = static_cast<SDK_CTX *>(bio->ptr);
  if (!bio->init || ctx == nullptr || ctx->mem == nullptr || !(ctx->open_flags & BIO_MODE_WRITE)) {
    return 1;
  }
  // A write that did not reach the memory copy would replace the file by
  // something the caller never wrote: the token is left as it is.
  if (ctx->write_failed) {
    PUT(be, SDK_F_FLUSH, ERR_R_BIO_LIB);
    ERR_attach_text(1, "a write to the stream failed; the file was left as it was");
    return 0;
  }
  BUF_MEM *bm = MemBuffer(ctx->mem);
  int length = bm != nullptr ? bm->length : 0;
  const char *data = bm != nullptr ? bm->data : nullptr;
  // A token file holds at most 65535 bytes: more is refused before the
  // token is touched, never cut to 16 bits.
  if (length < 0 || length > SDK_FILE_MAX) {
    PUT(be, SDK_F_FLUSH, BIO_R_INVALID_ARGUMENT);
    ERR_attach_text(1, "content too large for a token file (at most 65535 bytes); nothing was written");
    return 0;
  }
  uint16_t new_size = static_cast<uint16_t>(length);

  // The old file: its content is kept in memory until the new file is
  // complete, so that a failure can put it back (an erase has nothing to
  // keep).
  nordaio::Block old;
  uint16_t old_size = 0;
  bool had_old = false;
  if (!SDK_file_open(ctx, &ctx->file, ctx->dir, ctx->file_id)) {
    ERR_clear_queue();
  } else {
    had_old = keep_old;
    if (!SDK_file_get_info(ctx, ctx->file, &ctx->file_info)) {
      PUT(be, SDK_F_FLUSH, ERR_R_BIO_LIB);
      return 0;
    }
    old_size = ctx->file_info.size;
    nordaio::Block zeros;
    if (!zeros.Alloc(old_size, false) || (keep_old && !old.Alloc(old_size, true))) {
      PUT(be, SDK_F_FLUSH, ERR_R_MALLOC_FAILURE);
      return 0;
    }
    memset(zeros.get(), 0, old_size);
    if (keep_old && old_size > 0 && !SDK_file_read(ctx, ctx->file, 0, old.get(), old_size)) {
      PUT(be, SDK_F_FLUSH, ERR_R_BIO_LIB);
      return 0;
    }
    if (!SDK_file_write(ctx, ctx->file, zeros.get(), old_size)) {
      // A write refused for want of a login changed nothing; a restore
      // would only try the refused PIN once more.
      if (ctx->login_failed) return WriteBackFailed(be, false, false);
      bool restored = had_old && Restore(ctx, kOldStillThere, old.get(), old_size);
      return WriteBackFailed(be, had_old, restored);
    }
    if (!SDK_file_delete(ctx, ctx->file)) {
      bool restored = had_old && Restore(ctx, kOldStillThere, old.get(), old_size);
      return WriteBackFailed(be, had_old, restored);
    }
    CloseFile(be, ctx->file);
    ctx->file = 0;
  }

  if (!SDK_file_create(ctx, &ctx->file, ctx->dir, ctx->file_id, new_size, ctx->create_attr)) {
    ctx->file = 0;
    bool restored = had_old && Restore(ctx, kNoFile, old.get(), old_size);
    return WriteBackFailed(be, had_old, restored);
  }
  if (new_size > 0 && !SDK_file_write(ctx, ctx->file, data, new_size)) {
    bool restored;
    if (had_old) {
      restored = Restore(ctx, kNewFileThere, old.get(), old_size);
    } else {
      // No file was there before: the incomplete one goes again.
      restored = !keep_old || SDK_file_delete(ctx, ctx->file);
    }
    return WriteBackFailed(be, had_old, restored);
  }
  return 1;
}

int SDK_delete(BIO *bio) {
  if (bio == nullptr) return 0;
  SdkBackend *be = BackendOf(bio);
  SDK_CTX *ctx = static_cast<SDK_CTX *>(bio->ptr);
  if (!be->available || ctx == nullptr) return 0;
  if (!SDK_flush(bio, false)) return 0;
  ctx->flags |= SDK_CTX_DELETED;
  if (!SDK_file_delete(ctx, ctx->file)) {
    PUT(be, SDK_F_DELETE, ERR_R_BIO_LIB);
    return 0;
  }
  return 1;
}

// ---- Directory and file queries ---------------------------------------------------------------

int SDK_rmdir(SdkBackend *be, const char *path) {
  SDK_CTX *ctx = SDK_touch(be, path, 0, nullptr, 0);
  int r = ctx != nullptr && ctx->is_dir && SDK_dir_delete(ctx, ctx->dir) ? 1 : 0;
  if (!r) PUT(be, SDK_F_DELETE, ERR_R_BIO_LIB);
  if (ctx != nullptr) SDK_free(ctx);
  return r;
}

namespace {

// 0 none, 1 file, 2 directory; the thread's queue is emptied.
int PathKind(SdkBackend *be, const char *path) {
  if (!be->available) return 0;
  SDK_CTX *ctx = SDK_touch(be, path, 0, nullptr, 0);
  ERR_clear_queue();
  if (ctx == nullptr) return 0;
  int kind = ctx->is_dir ? 2 : 1;
  SDK_free(ctx);
  return kind;
}

}  // namespace

int SDK_file_exists(SdkBackend *be, const char *path) { return PathKind(be, path) != 0 ? 1 : 0; }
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
    if (info == nullptr) continue;  // the entry is skipped
    FormatId(id, info->name);
    info->is_file = files ? 1 : 0;
    info->is_dir = files ? 0 : 1;
    info->entry_word = word;
    info->reserved = 0;
    info->size = size;
    if (!CADB_LIST_push(list, info)) SDK_file_info_free(info);
  }
  if (r == SDK_E_NO_MORE_ITEMS) r = 0;
  if (en != 0) r = Fn<SDK_handle_fn>(be, files ? kFilesEnumClose : kDirEnumClose)(en);
  return r;
}

}  // namespace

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
    SDK_list_subdirs(be, list, ctx->dir);
    SDK_list_files(be, list, ctx->dir);
    r = 1;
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

namespace {

// BIO_C_SET_FILENAME: builds the context; a read open loads the file.
long Open(BIO *b, SdkBackend *be, long flags, const char *path) {
  SDK_CTX *old = static_cast<SDK_CTX *>(b->ptr);
  if (b->init && !SDK_flush(b)) {
    PUT(be, BIO_F_BIO_CTRL, ERR_R_SYS_LIB);
    return 0;
  }
  if (old != nullptr) {
    SDK_free(old);
    b->ptr = nullptr;
  }
  b->init = 0;
  if (!(flags & (BIO_MODE_READ | BIO_MODE_WRITE))) {
    PUT(be, BIO_F_BIO_CTRL, BIO_R_BAD_FOPEN_MODE);
    return 0;
  }
  bool read = (flags & BIO_MODE_READ) != 0;
  SDK_CTX *ctx = SDK_touch(be, path, read ? 0 : 1, b, 0);
  if (ctx == nullptr) {
    PUT(be, BIO_F_BIO_CTRL, ERR_R_BIO_LIB);
    return 0;
  }
  // A path that names the root directory has no file to write (the write-
  // back would create a file 0000 there).
  if (!read && ctx->is_dir) {
    SDK_free(ctx);
    PUT(be, BIO_F_BIO_CTRL, ERR_R_BIO_LIB);
    return 0;
  }
  b->ptr = ctx;
  b->init = 1;
  ctx->open_flags = static_cast<uint32_t>(flags);
  if (!read) return 1;

  // A failed read open leaves nothing to read and nothing to write back:
  // the token file stays exactly as the open found it.
  auto failed = [&]() -> long {
    ctx->open_flags &= ~static_cast<uint32_t>(BIO_MODE_READ | BIO_MODE_WRITE);
    BUF_MEM *bm = MemBuffer(ctx->mem);
    if (bm != nullptr && bm->base != nullptr) {
      nordaio::SecureZero(bm->base, static_cast<size_t>(bm->max));
      BUF_MEM_grow(bm, 0);
    }
    return 0;
  };
  // A directory has no content (and file_id 0 would name a file 0000).
  if (ctx->is_dir || !SDK_file_open(ctx, &ctx->file, ctx->dir, ctx->file_id) ||
      !SDK_file_get_info(ctx, ctx->file, &ctx->file_info)) {
    PUT(be, BIO_F_BIO_CTRL, ERR_R_BIO_LIB);
    return failed();
  }
  uint16_t size = ctx->file_info.size;
  b->size = size;
  if (size == 0) return 1;
  BUF_MEM *bm = MemBuffer(ctx->mem);
  if (bm == nullptr || BUF_MEM_grow(bm, size) != size) return failed();
  if (!SDK_file_read(ctx, ctx->file, 0, bm->data, size)) {
    PUT(be, BIO_F_BIO_CTRL, ERR_R_BIO_LIB);
    return failed();
  }
  return 1;
}

}  // namespace

int SDK_bio_create(BIO *b) {
  if (b == nullptr || !BackendOf(b)->available) return 0;
  b->init = 0;
  b->num = 0;
  b->ptr = nullptr;
  return 1;
}

int SDK_bio_destroy(BIO *b) {
  if (b == nullptr || !BackendOf(b)->available) return 0;
  SDK_CTX *ctx = static_cast<SDK_CTX *>(b->ptr);
  if (ctx == nullptr) return 0;
  int r = (ctx->flags & SDK_CTX_DELETED) ? 1 : SDK_flush(b);
  SDK_free(ctx);
  b->ptr = nullptr;
  b->init = 0;
  return r;
}

int SDK_bio_read(BIO *b, char *buf, int len) {
  if (b == nullptr || buf == nullptr || !BackendOf(b)->available || !b->init) return -1;
  SDK_CTX *ctx = static_cast<SDK_CTX *>(b->ptr);
  if (ctx == nullptr || ctx->mem == nullptr || !(ctx->open_flags & BIO_MODE_READ)) return -1;
  return BIO_read(ctx->mem, buf, len);
}

int SDK_bio_write(BIO *b, const char *buf, int len) {
  if (b == nullptr || buf == nullptr || !BackendOf(b)->available || !b->init) return -1;
  SDK_CTX *ctx = static_cast<SDK_CTX *>(b->ptr);
  if (ctx == nullptr || ctx->mem == nullptr || !(ctx->open_flags & BIO_MODE_WRITE)) return -1;
  int n = BIO_write(ctx->mem, buf, len);
  if (n != len) ctx->write_failed = 1;
  return n;
}

int SDK_bio_puts(BIO *b, const char *text) {
  if (b == nullptr || !BackendOf(b)->available) return 0;
  SDK_CTX *ctx = static_cast<SDK_CTX *>(b->ptr);
  if (ctx == nullptr || ctx->mem == nullptr) return 0;
  int n = BIO_puts(ctx->mem, text);
  if (text != nullptr && n != static_cast<int>(strlen(text))) ctx->write_failed = 1;
  return n;
}

int SDK_bio_gets(BIO *b, char *buf, int size) {
  if (b == nullptr || buf == nullptr || size <= 0 || !BackendOf(b)->available) return 0;
  SDK_CTX *ctx = static_cast<SDK_CTX *>(b->ptr);
  if (ctx == nullptr || ctx->mem == nullptr) return 0;
  buf[0] = '\0';
  BIO_gets(ctx->mem, buf, size);
  return static_cast<int>(nordaio::BoundedLength(buf, static_cast<size_t>(size)));
}

long SDK_bio_ctrl(BIO *b, int cmd, long num, void *ptr) {
  if (b == nullptr) return 0;
  SdkBackend *be = BackendOf(b);
  if (!be->available) return 0;
  SDK_CTX *ctx = static_cast<SDK_CTX *>(b->ptr);
  switch (cmd) {
    case BIO_CTRL_RESET:
    case BIO_CTRL_FLUSH: {
      int r = SDK_flush(b);
      if (ctx != nullptr) {
        ReleaseContent(ctx);
        FreeString(&ctx->id_path);
      }
      b->init = 0;
      return r;
    }
    case BIO_C_DISCARD:
      // Nothing is stored any more: neither by a flush nor by the free.
      if (ctx != nullptr) ctx->open_flags &= ~static_cast<uint32_t>(BIO_MODE_WRITE);
      return 1;
    case BIO_C_SET_FILENAME:
      return Open(b, be, num, static_cast<const char *>(ptr));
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
      return 0;
  }
}
