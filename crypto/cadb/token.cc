// Token questions by path class, the process-wide password callback, and
// the rules by which a back-end obtains a PIN.
#include "crypto/cadb/token.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"

#define ERR_FILE "crypto/cadb/token"

namespace {

// Holds the callback most recently installed by CADB_set_token_passwd_callback, or null until one
// is set; it is atomic because the installing thread and the reading threads are not synchronised
// otherwise.
std::atomic<CADB_passwd_cb> g_passwd_cb{nullptr};

// Callers must have rejected a null path, because the path goes straight to CADB_path_class.
const CADB_BACKEND *Backend(const char *path) { return CADB_backend(CADB_path_class(path)); }

}  // namespace

// ---- PIN rules ----------------------------------------------------------------

namespace {

// The token whose login runs the password callback on this thread.
thread_local const char *t_requester = nullptr;

}  // namespace

// Passes no token name, so CADB_token_pin_requester reports nothing while this callback runs.
int CADB_token_obtain_pin(char *pin, CADB_passwd_cb callback, void *cb_data, const char *path) {
  return CADB_token_obtain_pin_for(pin, callback, cb_data, path, nullptr);
}

int CADB_token_obtain_pin_for(char *pin, CADB_passwd_cb callback, void *cb_data, const char *path,
                              const char *token_name) {
  if (pin == nullptr) return CADB_PIN_R_LOGIN_FAILED;
  // Ensures the area ends in NUL before pin[0] is tested, even when earlier text filled all 256
  // bytes.
  pin[CADB_PIN_SIZE] = '\0';
  // A PIN already held, from CADB_token_set_pin or an earlier login of the same context, wins, and
  // the callback is not run.
  if (pin[0] != '\0') return 0;
  if (callback != nullptr) {
    void *user_data = cb_data != nullptr ? cb_data : const_cast<char *>(path);
    // A callback that calls in again sees its own token while it runs.
    const char *outer = t_requester;
    t_requester = token_name;
    int n = callback(pin, CADB_PIN_SIZE, 0, user_data);
    t_requester = outer;
    // Terminates the text again in case the callback wrote into the reserved byte.
    pin[CADB_PIN_SIZE] = '\0';
    // For example, a result of 256 is accepted but 257 or -1 zeroes the area and is refused.
    if (n < 0 || n > CADB_PIN_SIZE) {
      nordaio::SecureZero(pin, CADB_PIN_AREA);
      return CADB_PIN_R_BAD_RESULT;
    }
  }
  // A callback that returned 0 to 256 but left pin[0] NUL still counts as no PIN.
  return pin[0] == '\0' ? CADB_PIN_R_LOGIN_FAILED : 0;
}

void CADB_token_explain_login(int outcome, int tries_left) {
  switch (outcome) {
    case CADB_PIN_NONE:
      ERR_attach_text(1, CADB_PIN_TEXT_NONE);
      break;
    case CADB_PIN_WRONG:
      if (tries_left == 0) {
        // Adjacent literals join into one text: "wrong PIN (no tries left: PIN locked)".
        ERR_attach_text(1, CADB_PIN_TEXT_WRONG " (no tries left: " CADB_PIN_TEXT_LOCKED ")");
      } else if (tries_left > 0) {
        char n[16];
        snprintf(n, sizeof(n), "%d", tries_left);
        // A tries_left of 3 gives "wrong PIN (3 tries left)", and 1 gives the singular "try"; a
        // negative count means unknown and adds nothing.
        ERR_attach_text(4, CADB_PIN_TEXT_WRONG, " (", n, tries_left == 1 ? " try left)" : " tries left)");
      } else {
        ERR_attach_text(1, CADB_PIN_TEXT_WRONG);
      }
      break;
    case CADB_PIN_LOCKED:
    case CADB_PIN_AGAIN_LOCKED:
      ERR_attach_text(1, CADB_PIN_TEXT_LOCKED);
      break;
    case CADB_PIN_AGAIN:
      ERR_attach_text(1, CADB_PIN_TEXT_AGAIN);
      break;
    default:
      break;
  }
}

void CADB_token_set_pin(char *pin, const char *text) {
  if (pin == nullptr) return;
  // Zeroes the whole area first, so no byte of an older, longer PIN survives and the copy below
  // always ends in NUL.
  nordaio::SecureZero(pin, CADB_PIN_AREA);
  if (text == nullptr) return;
  size_t n = nordaio::BoundedLength(text, CADB_PIN_COPY_MAX);
  memcpy(pin, text, n);
}

void CADB_token_take_args(const CADB_BIO_ARGS *args, char *pin, void **cb_data) {
  if (args == nullptr || args->param == nullptr) return;
  // When both bits are set, the PIN is taken and cb_data is left untouched.
  if (args->options & CADB_ARG_PIN) {
    CADB_token_set_pin(pin, static_cast<const char *>(args->param));
  } else if (args->options & CADB_ARG_CB_DATA) {
    if (cb_data != nullptr) *cb_data = args->param;
  }
}

CADB_passwd_cb CADB_token_passwd_callback() { return g_passwd_cb.load(std::memory_order_acquire); }

// ---- Exports ------------------------------------------------------------------
//
// Each question goes to the back-end of the path's class; the back-ends
// answer what their class offers (the disk and iButton: present, nothing
// to log out of, no label or identifier).

extern "C" NORDAIO_API int NORDAIO_CALL CADB_is_token(const char *path) {
  // Every class except the disk counts as a token.
  if (!LIB_is_ready() || path == nullptr) return 0;
  return CADB_path_class(path) != CADB_PATH_DISK ? 1 : 0;
}

extern "C" NORDAIO_API int NORDAIO_CALL CADB_token_inserted(const char *path) {
  if (!LIB_is_ready() || path == nullptr) return 0;
  const CADB_BACKEND *be = Backend(path);
  return be->token_inserted(be, path);
}

extern "C" NORDAIO_API int NORDAIO_CALL CADB_token_get_label(const char *path, char *buf,
                                                             int *len) {
  if (!LIB_is_ready() || path == nullptr) return 0;
  const CADB_BACKEND *be = Backend(path);
  return be->get_label(be, path, buf, len);
}

extern "C" NORDAIO_API int NORDAIO_CALL CADB_token_get_id(const char *path, char *buf, int *len) {
  if (!LIB_is_ready() || path == nullptr) return 0;
  const CADB_BACKEND *be = Backend(path);
  return be->get_id(be, path, buf, len);
}

extern "C" NORDAIO_API int NORDAIO_CALL CADB_token_logout(const char *path) {
  if (!LIB_is_ready()) return 0;
  // A null path reports success, since there is nothing to log out of.
  if (path == nullptr) return 1;
  const CADB_BACKEND *be = Backend(path);
  return be->logout(be, path);
}

// Reads this thread's name, so it reports a token only when called from inside a password callback
// started by CADB_token_obtain_pin_for with a name; otherwise it returns 0.
extern "C" NORDAIO_API int NORDAIO_CALL CADB_token_pin_requester(char *buf, int size) {
  const char *name = t_requester;
  if (name == nullptr || buf == nullptr || size <= 0) return 0;
  size_t n = nordaio::CopyString(buf, static_cast<size_t>(size), name);
  return static_cast<int>(n);
}

extern "C" NORDAIO_API void NORDAIO_CALL CADB_set_token_passwd_callback(CADB_passwd_cb callback) {
  if (!LIB_is_ready()) return;
  // Stores the callback before telling the back-ends, so a back-end bound later reads the new
  // value through CADB_token_passwd_callback.
  g_passwd_cb.store(callback, std::memory_order_release);
  for (int cls = CADB_PATH_DISK; cls < CADB_PATH_CLASSES; ++cls) {
    const CADB_BACKEND *be = CADB_backend(cls);
    be->set_passwd_callback(be, callback);
  }
}
