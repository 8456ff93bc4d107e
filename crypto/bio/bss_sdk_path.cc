// The SDK token back-ends: paths, reader choice, binding a token and the
// walk along a path's identifiers.
#include "crypto/bio/bss_sdk_int.h"

#include <string.h>

#include "crypto/buffer/buffer.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"
#include "crypto/x509/x509.h"
#include "platform/platform.h"

namespace plat = nordaio::platform;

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

bool SDK_work_copy(const SdkVariant *v, const char *path, char *work) {
  if (v->canonical_form) return SDK_canonical_path(path, work, SDK_PATH_BUF);
  size_t n = nordaio::BoundedLength(path, SDK_PATH_BUF);
  if (n >= SDK_PATH_BUF) return false;
  memcpy(work, path, n + 1);
  return true;
}

bool SDK_choose_readers(const SdkVariant *v, const char *path, SdkReaderChoice *c) {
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

bool SDK_reader_matches(const SdkReaderChoice &c, const SDK_READER_ENTRY &e) {
  if (e.status == 0) return false;
  if (c.mode == kSdkMatchWholeName) return c.text[0] == '\0' || EqualsNoCase(e.name, c.text);
  if (c.text[0] != '\0' && !nordaio::PrefixEqualsNoCase(e.name, c.text)) return false;
  if (c.qualifier[0] == '\0') return true;
  const char *last_space = strrchr(e.name, ' ');
  return last_space != nullptr && EqualsNoCase(last_space, c.qualifier);
}

SdkIdPath SDK_id_path(const SdkVariant *v, const char *work, char *id_path) {
  const char *colon = strchr(work, ':');
  const char *src = colon != nullptr ? colon + 1 : work;
  size_t k = 0;
  for (; *src != '\0'; ++src) {
    if (*src != '\\' && *src != '/') id_path[k++] = *src;
  }
  id_path[k] = '\0';
  if (v->root_id_required && strlen(work) < 8) return kSdkIdsTooShort;
  // Removes one of the root's identifier strings from the front.
  for (const char *const *r = v->root_ids; *r != nullptr; ++r) {
    if (nordaio::PrefixEqualsNoCase(id_path, *r)) {
      size_t n = strlen(*r);
      memmove(id_path, id_path + n, strlen(id_path + n) + 1);
      return kSdkIdsOk;
    }
  }
  return v->root_id_required ? kSdkIdsNoRoot : kSdkIdsOk;
}

bool SDK_ids_walkable(const char *id_path) {
  size_t n = strlen(id_path);
  if (n % 4 != 0) return false;
  // Every group must be four hexadecimal digits: anything else would
  // name an identifier the path does not spell.
  for (size_t i = 0; i < n; ++i) {
    if (HexDigit(id_path[i]) < 0) return false;
  }
  return true;
}

namespace {

// False when the identifier groups of the working copy `work` (behind the
// root) are not all four hexadecimal digits: a name the token cannot hold.
bool IdsHoldable(const SdkVariant *v, const char *work) {
  char ids[SDK_PATH_BUF];
  // The root check and its errors stay with the walk; only the groups
  // behind the root are judged here.
  if (SDK_id_path(v, work, ids) != kSdkIdsOk) return true;
  return SDK_ids_walkable(ids);
}

}  // namespace

SDK_CTX *SDK_touch(SdkBackend *be, const char *path, int create, const CADB_BIO_ARGS *args, int bind_only) {
  if (!be->available || path == nullptr) return nullptr;
  const SdkVariant *v = be->v;
  if (CADB_path_class(path) != v->path_class) return nullptr;

  char work[SDK_PATH_BUF];
  if (!SDK_work_copy(v, path, work)) {
    PUT(be, SDK_F_TOUCH, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }

  // A name the token cannot hold is refused before any vendor call: the
  // reader is not even looked for, so no token is bound and no PIN asked.
  if (!IdsHoldable(v, work)) {
    PUT(be, SDK_F_TOUCH, BIO_R_INVALID_ARGUMENT);
    ERR_attach_text(3, "name not possible on ", v->name,
                    " (each name is 4 hexadecimal digits, e.g. /1a2b/a001)");
    return nullptr;
  }

  SdkReaderChoice choice;
  if (!SDK_choose_readers(v, work, &choice)) {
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
    if (!SDK_reader_matches(choice, entry)) continue;
    seen = true;
    ctx = SDK_new(be, entry.name);
    if (ctx != nullptr) break;
  }
  Fn<SDK_handle_fn>(be, kReadersClose)(en);
  if (ctx == nullptr) {
    PUT(be, SDK_F_TOUCH, seen ? BIO_R_TOKEN_NOT_FOUND : BIO_R_TOKEN_READER_NOT_FOUND);
    return nullptr;
  }

  if (args != nullptr) {
    if (args->options & CADB_ARG_LOGOUT) ctx->flags = SDK_CTX_LOGOUT;
    if (args->options & CADB_ARG_CREATE_ATTR) ctx->create_attr = 1;
    CADB_token_take_args(args, ctx->pin, &ctx->cb_data);
  }
  if (bind_only & 1) return ctx;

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
  SdkIdPath ids = SDK_id_path(v, work, ctx->id_path);
  if (ids != kSdkIdsOk) {
    if (ids == kSdkIdsNoRoot) PUT(be, SDK_F_TOUCH, ERR_R_BIO_LIB);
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
  if (ctx == nullptr || !ctx->be->available || ctx->token == 0 || ctx->id_path == nullptr) return 0;
  SdkBackend *be = ctx->be;
  if (!SDK_ids_walkable(ctx->id_path)) return 0;
  size_t n = strlen(ctx->id_path);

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
      if (create != 1) {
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
    // The reserved identifier of the library's shadows is no file of the
    // caller's to write (a load of it is answered from the file there).
    if (create == 1 && id == SDK_SHADOW_ID) {
      PUT(be, SDK_F_CHDIR, BIO_R_INVALID_ARGUMENT);
      ERR_attach_text(1, "identifier fffe is reserved for the library's shadow copies; nothing was written");
      CloseDir(be, cur);
      return 0;
    }
    if (create == 1 && id == CADB_RECORD_TOKEN_ID && !CADB_record_write_allowed()) {
      PUT(be, SDK_F_CHDIR, BIO_R_INVALID_ARGUMENT);
      ERR_attach_text(1, "identifier fffd: " CADB_RECORD_REFUSAL);
      CloseDir(be, cur);
      return 0;
    }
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

