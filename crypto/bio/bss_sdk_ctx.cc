// The SDK token back-ends: binding of the vendor library, token contexts,
// login, and the vendor-call rule with its wrappers.
#include "crypto/bio/bss_sdk_int.h"

#include <stdio.h>
#include <string.h>

#include "crypto/buffer/buffer.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"
#include "crypto/nordaio/pin_memory.h"
#include "crypto/x509/x509.h"
#include "platform/platform.h"

namespace plat = nordaio::platform;

namespace {

// The vendor's answer to the thread's last wrapped call that failed (0:
// none since the reset): what a lookup reads to tell "no such file" from
// every other failure.
thread_local SDK_RESULT t_last_failure = 0;

// The vendor-call rule: one call; on a login request one login and one
// retry; errors under the wrapper's function; auto-logout in every case.
template <typename Call>
int Wrap(SDK_CTX *ctx, int func, int login_reason, Call call) {
  // Every wrapper passes its vendor call here as a lambda; a negative SDK_RESULT is a failure, and
  // the same lambda is run again for the retry, so output handles it writes through are refilled
  // by the second attempt.
  SdkBackend *be = ctx->be;
  int ok = 1;
  // Cleared on each entry so the flag describes only this wrapper's outcome, not an earlier call
  // on the same context.
  ctx->login_failed = 0;
  SDK_RESULT r = call();
  if (r < 0) {
    ok = 0;
    // Stored before any login so a caller can still read the vendor's answer when the login also
    // fails; a failed retry overwrites it with the retry's answer.
    t_last_failure = r;
    // Only an answer the variant classes as a login request earns a login and a retry; any other
    // failure is reported as an internal error at once.
    if (be->v->login_request(r)) {
      if (!SDK_login(ctx)) {
        ctx->login_failed = 1;
        // The login's own reason is already queued by SDK_login; this adds the wrapper's function
        // with its chosen reason (a login-failed code, or ERR_R_BIO_LIB for file open).
        PUT(be, func, login_reason);
      } else if ((r = call()) < 0) {
        t_last_failure = r;
        PUT(be, func, ERR_R_INTERNAL_ERROR);
      } else {
        ok = 1;
      }
    } else {
      PUT(be, func, ERR_R_INTERNAL_ERROR);
    }
  }
  // Runs on success and failure alike, so a context with SDK_CTX_LOGOUT never stays logged in
  // after a wrapper; its result does not change the wrapper's.
  SDK_auto_logout(ctx);
  return ok;
}

}  // namespace

// A lookup resets this first, then compares SDK_last_failure with the vendor's "not found" answer
// to tell absence from other failures.
void SDK_reset_last_failure() { t_last_failure = 0; }
SDK_RESULT SDK_last_failure() { return t_last_failure; }

// ---- Binding -------------------------------------------------------------------------

int SDK_load(SdkBackend *be, const char *scard_dll, const char *vendor_dll) {
  // Unloading first deregisters any earlier table and frees an earlier module, so a repeated load
  // starts from an unbound back-end.
  SDK_unload(be);
  if (!plat::ModulePresent(scard_dll)) return 0;
  be->module = plat::LoadModule(vendor_dll);
  if (be->module == nullptr) return 0;
  // Names are bound in the order of the variant's table; the first missing one returns 0 with
  // available still 0.
  for (int i = 0; i < SDK_FUNCTION_COUNT; ++i) {
    be->fn[i] = plat::FindSymbol(be->module, be->v->names[i]);
    if (be->fn[i] == nullptr) return 0;
  }
  // The global password callback is copied at bind time; later calls to the setter update this
  // atomic from any thread.
  be->passwd_cb.store(CADB_token_passwd_callback(), std::memory_order_release);
  be->available = 1;
  // Registration comes last, so the storage API sees the table only when every vendor function is
  // bound.
  CADB_register_backend(be->v->path_class, &be->ops);
  return 1;
}

void SDK_unload(SdkBackend *be) {
  // The class's slot is cleared only while it holds this back-end's table, so a table registered
  // by another back-end in the same path class is kept.
  if (CADB_registered_backend(be->v->path_class) == &be->ops) CADB_register_backend(be->v->path_class, nullptr);
  be->available = 0;
  if (be->module != nullptr) {
    plat::FreeModule(be->module);
    be->module = nullptr;
  }
}

// ---- Contexts ----------------------------------------------------------------------------

SDK_CTX *SDK_new(SdkBackend *be, const char *reader) {
  // No error is queued for an unbound back-end or a NULL reader.
  if (!be->available || reader == nullptr) return nullptr;
  SDK_CTX *ctx = static_cast<SDK_CTX *>(nordaio::ZeroAlloc(sizeof(SDK_CTX)));
  if (ctx == nullptr) {
    PUT(be, SDK_F_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  ctx->be = be;
  // A nonzero bind result is a failure; the half-built context is wiped and freed directly, since
  // SDK_free would try to unbind.
  if (Fn<SDK_bind_fn>(be, kBind)(&ctx->token, reader) != 0) {
    PUT(be, SDK_F_NEW, ERR_R_BIO_LIB);
    nordaio::SecureZero(ctx, sizeof(*ctx));
    LIB_free(ctx);
    return nullptr;
  }
  // Each context keeps the callback current at its creation; a later change to the back-end's
  // callback does not reach it.
  ctx->passwd_cb = be->passwd_cb.load(std::memory_order_acquire);
  nordaio::CopyString(ctx->reader, sizeof(ctx->reader), reader);
  return ctx;
}

namespace {

// One of the token's texts (identifier or label) into out (cap bytes);
// false when the vendor has none to give.
bool TokenText(SDK_CTX *ctx, int index, char *out, size_t cap) {
  SDK_text_get_fn get = Fn<SDK_text_get_fn>(ctx->be, index);
  uint32_t need = 0;
  // The first call asks only for the size. It must be nonzero and below cap so the terminator
  // fits: with cap 128, need 127 is accepted and 128 is refused.
  if (get(ctx->token, nullptr, &need) < 0 || need == 0 || need >= cap) return false;
  memset(out, 0, cap);
  uint32_t len = need;
  if (get(ctx->token, out, &len) < 0) return false;
  // The terminator is forced whatever the vendor wrote, and an empty text counts as none.
  out[cap - 1] = '\0';
  return out[0] != '\0';
}

// True for the vendor answers that say the token or its reader went away:
// no refusal of the PIN.
bool Unreachable(SDK_RESULT r) {
  uint32_t u = static_cast<uint32_t>(r);
  return (u & 0xFFFF0000u) == 0x80100000u || u == 0x80070006u;  // smart-card layer; invalid handle
}

}  // namespace

const char *SDK_token_identity(SDK_CTX *ctx) {
  // The identity is made once per context; later calls return the cached text.
  if (ctx->token_id[0] != '\0') return ctx->token_id;
  const char *family = ctx->be->v->name;
  char text[SDK_TOKEN_TEXT_MAX];
  // Identifier first, then label, then reader alone: reader "R1" with only a label "L" gives
  // token_id "reader:R1\nlabel:L".
  if (TokenText(ctx, kId, text, sizeof(text))) {
    nordaio::CopyString(ctx->token_id, sizeof(ctx->token_id), "id:");
    nordaio::AppendString(ctx->token_id, sizeof(ctx->token_id), text);
    snprintf(ctx->token_name, sizeof(ctx->token_name), "%s in reader '%s', ID %s", family, ctx->reader, text);
  } else if (TokenText(ctx, kLabel, text, sizeof(text))) {
    snprintf(ctx->token_id, sizeof(ctx->token_id), "reader:%s\nlabel:%s", ctx->reader, text);
    snprintf(ctx->token_name, sizeof(ctx->token_name), "%s in reader '%s', label '%s'", family, ctx->reader,
             text);
  } else {
    snprintf(ctx->token_id, sizeof(ctx->token_id), "reader:%s", ctx->reader);
    snprintf(ctx->token_name, sizeof(ctx->token_name), "%s in reader '%s'", family, ctx->reader);
  }
  nordaio::SecureZero(text, sizeof(text));
  return ctx->token_id;
}

int SDK_login_outcome(SDK_RESULT r, int *tries_left) {
  *tries_left = -1;
  // Success or a vanished token yields 0, so SDK_login remembers no PIN as refused in those cases.
  if (r >= 0 || Unreachable(r)) return 0;
  uint32_t sw = static_cast<uint32_t>(r) & 0xFFFFu;
  // ISO/IEC 7816-4: 6983 the PIN is blocked; 63Cx wrong, x tries left.
  if (sw == 0x6983u) return CADB_PIN_LOCKED;
  // A low half of 0x63C2 gives tries_left 2; any other status except 6983 counts as a wrong PIN
  // with the count unknown.
  if ((sw & 0xFFF0u) == 0x63C0u) *tries_left = static_cast<int>(sw & 0xFu);
  return CADB_PIN_WRONG;
}

int SDK_login(SDK_CTX *ctx) {
  if (!Usable(ctx)) return 0;
  SdkBackend *be = ctx->be;
  // One PIN, one try: after a refusal the context asks neither the token
  // nor the callback again.
  if (ctx->login_refused) {
    PUT(be, SDK_F_LOGIN, CADB_PIN_R_LOGIN_FAILED);
    return 0;
  }
  // The identity is made before the PIN is asked for, so token_name exists for the callback and
  // token_id keys the memory of refused PINs.
  const char *token_id = SDK_token_identity(ctx);
  // A nonzero answer is the reason the PIN could not be obtained, queued as it stands.
  int refused = CADB_token_obtain_pin_for(ctx->pin, ctx->passwd_cb, ctx->cb_data, ctx->full_path, ctx->token_name);
  if (refused != 0) {
    ctx->login_refused = 1;
    CADB_note_login_refused();
    PUT(be, SDK_F_LOGIN, refused);
    if (refused == CADB_PIN_R_LOGIN_FAILED) CADB_token_explain_login(CADB_PIN_NONE, -1);
    return 0;
  }
  // A PIN this token refused before is not offered again (in this call or
  // any later one) until the caller gives another or logs out.
  nordaio::PinRefusal how = nordaio::kPinWrong;
  if (nordaio::PinRefusedBefore(be->v->path_class, token_id, ctx->pin, &how)) {
    nordaio::SecureZero(ctx->pin, CADB_PIN_AREA);
    ctx->login_refused = 1;
    CADB_note_login_refused();
    ERR_set_thread_last_error(LAST_ERROR_LOGIN);
    PUT(be, SDK_F_LOGIN, CADB_PIN_R_LOGIN_FAILED);
    CADB_token_explain_login(how == nordaio::kPinLocked ? CADB_PIN_AGAIN_LOCKED : CADB_PIN_AGAIN, -1);
    return 0;
  }
  int n = 0;
  // The variant turns the text PIN into the bytes its library expects; n is the length the buffer
  // is wiped with when freed.
  unsigned char *pin = be->v->pin_convert(ctx->pin, static_cast<int>(strlen(ctx->pin)), &n);
  if (pin == nullptr) {
    PUT(be, SDK_F_LOGIN, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  SDK_RESULT r = Fn<SDK_login_fn>(be, kLogin)(ctx->token, reinterpret_cast<const char *>(pin));
  X509_text_clear_free(pin, n);
  if (r < 0) {
    int tries_left = -1;
    int outcome = SDK_login_outcome(r, &tries_left);
    if (outcome != 0) {
      // Zero tries left is remembered as locked too: a status of 63C0 stores kPinLocked.
      bool locked = outcome == CADB_PIN_LOCKED || tries_left == 0;
      // Only a real refusal is remembered; an unreachable token leaves the PIN memory untouched.
      nordaio::PinRemember(be->v->path_class, token_id, ctx->pin, locked ? nordaio::kPinLocked : nordaio::kPinWrong);
    }
    // The refused PIN is forgotten at once.
    nordaio::SecureZero(ctx->pin, CADB_PIN_AREA);
    ctx->login_refused = 1;
    CADB_note_login_refused();
    ERR_set_thread_last_error(LAST_ERROR_LOGIN);
    PUT(be, SDK_F_LOGIN, CADB_PIN_R_LOGIN_FAILED);
    CADB_token_explain_login(outcome, tries_left);
    return 0;
  }
  // A successful login clears any refusals remembered for this token.
  nordaio::PinForget(be->v->path_class, token_id);
  ctx->logged_in = 1;
  return 1;
}

int SDK_auto_logout(SDK_CTX *ctx) {
  if (!Usable(ctx)) return 0;
  // Nothing to do unless this context logged in and asked for auto-logout; both cases answer 1.
  if (!ctx->logged_in || !(ctx->flags & SDK_CTX_LOGOUT)) return 1;
  if (Fn<SDK_handle_fn>(ctx->be, kLogout)(ctx->token) < 0) return 0;
  // logged_in is cleared only after a successful vendor logout, so a failed one is tried again at
  // the next wrapper or at SDK_free.
  ctx->logged_in = 0;
  return 1;
}

int SDK_free(SDK_CTX *ctx) {
  if (!Usable(ctx)) return 0;
  SdkBackend *be = ctx->be;
  // The variant decides whether the file or the directory handle is closed first.
  if (be->v->file_first_on_free) {
    CloseFile(be, ctx->file);
    CloseDir(be, ctx->dir);
  } else {
    CloseDir(be, ctx->dir);
    CloseFile(be, ctx->file);
  }
  ctx->file = ctx->dir = 0;
  // The logout's result is SDK_free's result; the unbind's answer is not checked.
  int r = SDK_auto_logout(ctx);
  if (ctx->token != 0) Fn<SDK_handle_fn>(be, kUnbind)(ctx->token);
  FreeString(&ctx->id_path);
  FreeString(&ctx->full_path);
  // Every byte is wiped, PIN included, before the memory is returned.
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
  // A handle already open is kept and 1 returned without a vendor call, so callers may open the
  // same file repeatedly.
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
    // The lock is held per attempt and released before any login, and the retry takes it again.
    nordaio::ScopedLock lock(be->v->lock, true);
    // Reset on each attempt so a failed first attempt's count cannot pass for the retry's.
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
    // Writes start at offset 0, so the whole buffer of len bytes is stored in a single call.
    return Fn<SDK_file_write_fn>(be, kFileWrite)(file, 0, buf, len);
  });
}

int SDK_file_delete(SDK_CTX *ctx, SDK_HANDLE file) {
  if (!Usable(ctx)) return 0;
  SdkBackend *be = ctx->be;
  return Wrap(ctx, SDK_F_FILE_DELETE, CADB_PIN_R_LOGIN_FAILED,
              [&] { return Fn<SDK_handle_fn>(be, kFileDelete)(file); });
}

