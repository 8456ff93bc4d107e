// Token questions and the token password (PIN) rules. Module
// crypto/cadb/token.
//
// The exports CADB_is_token, CADB_token_inserted, CADB_token_get_label,
// CADB_token_get_id, CADB_token_logout and CADB_set_token_passwd_callback
// (include/nordaio.h) ask the back-end of the path's class through its
// table of operations (crypto/cadb/cadb.h). The functions below are the
// one place where the rules for obtaining a PIN live; every back-end that
// logs in to a token uses them instead of a copy of its own.
#ifndef NORDAIO_CRYPTO_CADB_TOKEN_H
#define NORDAIO_CRYPTO_CADB_TOKEN_H

#include "crypto/cadb/cadb.h"
#include "include/nordaio.h"

// ---- The PIN area of a token context ----------------------------------------
//
// A token context keeps its PIN as NUL-terminated text in an area of
// CADB_PIN_AREA bytes: CADB_PIN_SIZE bytes that the password callback may
// fill (the callback is told that size) and one reserved byte behind them
// that is always NUL. A callback may therefore write a PIN of all 256
// characters and return 256: the text keeps its terminator in the reserved
// byte. Results below 0 or above 256 are refused.
//
//   struct RTSDK_CTX { ...; char pin[CADB_PIN_AREA]; ... };
//
// The area is zeroed with the context when the context is released.
#define CADB_PIN_SIZE 256
#define CADB_PIN_AREA (CADB_PIN_SIZE + 1)
// A PIN given with the stream arguments (CADB_ARG_PIN) or with the stream
// command that sets it is copied up to this many characters.
#define CADB_PIN_COPY_MAX 255

// Reasons (library 32 texts) that a back-end pushes under its login
// function when CADB_token_obtain_pin refuses.
#define CADB_PIN_R_LOGIN_FAILED 128  // "login failed": no PIN
#define CADB_PIN_R_BAD_RESULT 129    // "phrase is too short or reading failed"

// CADB_token_obtain_pin(pin, callback, cb_data, path)
//
// The login step of every back-end that logs in, called when the token
// has asked for a login:
//   - `pin` (CADB_PIN_AREA bytes) already holds a PIN: nothing is called;
//     the result is 0.
//   - otherwise, when `callback` is not NULL, it is called once with
//     (pin, CADB_PIN_SIZE, 0, user data), the user data being `cb_data`
//     when it is not NULL (CADB_ARG_CB_DATA, or the pointer set on the
//     stream), else `path`, the back-end's copy of the path of the
//     operation. The reserved byte is set to NUL afterwards.
//   - a callback result below 0 or above CADB_PIN_SIZE: the area is zeroed
//     (a refused answer is never used, now or by a later login of the same
//     context) and the result is CADB_PIN_R_BAD_RESULT (129).
//   - an area still empty (no callback, or the callback wrote nothing): the
//     result is CADB_PIN_R_LOGIN_FAILED (128).
//   - otherwise 0: the PIN is the text in `pin` up to its NUL.
// Nothing is pushed: the caller pushes (its library, its login function,
// the reason) and fails its login. The PIN text then goes through
// X509_text_dup (ruToken) or X509_ansi_to_utf8 (eToken SDK) to the vendor's
// login call; that converted copy is zeroed and released at once
// (X509_text_clear_free), while the PIN itself stays in the context for
// later logins of the same context.
int CADB_token_obtain_pin(char *pin, CADB_passwd_cb callback, void *cb_data, const char *path);
// The same, naming the token that asks: while the callback runs,
// CADB_token_pin_requester (include/nordaio.h) hands `token_name` to the
// application, so that it can tell one token from another (NULL: none).
int CADB_token_obtain_pin_for(char *pin, CADB_passwd_cb callback, void *cb_data, const char *path,
                              const char *token_name);

// ---- Refused logins ---------------------------------------------------------
//
// A back-end whose login failed pushes (its library, its login function,
// CADB_PIN_R_LOGIN_FAILED) as before, and attaches to that line one of
// these texts, which the application may show as they are (they never
// hold the PIN):
#define CADB_PIN_TEXT_WRONG "wrong PIN"
#define CADB_PIN_TEXT_LOCKED "PIN locked"
#define CADB_PIN_TEXT_NONE "no PIN given"
#define CADB_PIN_TEXT_AGAIN "wrong PIN (refused before, not offered again)"
enum CADB_PIN_OUTCOME {
  CADB_PIN_NONE = 1,     // no PIN could be obtained
  CADB_PIN_WRONG = 2,    // the token refused it (tries left: see below)
  CADB_PIN_LOCKED = 3,   // the token's PIN is blocked
  CADB_PIN_AGAIN = 4,    // refused before by this token: not offered
  CADB_PIN_AGAIN_LOCKED = 5,  // the token said before that its PIN is blocked
};
// Attaches the outcome's text to the newest queued error; for
// CADB_PIN_WRONG a `tries_left` of 0 or more adds "(N tries left)".
void CADB_token_explain_login(int outcome, int tries_left);

// Copies at most CADB_PIN_COPY_MAX characters of `text` into `pin`
// (CADB_PIN_AREA bytes) and fills the rest of the area with NUL. NULL text
// empties the area.
void CADB_token_set_pin(char *pin, const char *text);

// Takes what a token context keeps from the stream arguments of an open
// (ex-data slot 0 while BIO_C_SET_FILENAME is handled; `args` may be NULL):
// with param not NULL, CADB_ARG_PIN copies the PIN text into `pin` (as
// CADB_token_set_pin), otherwise CADB_ARG_CB_DATA stores param in
// *cb_data. The other bits (CADB_ARG_LOGOUT, CADB_ARG_CREATE_ATTR) are the
// back-end's to read. Either output pointer may be NULL.
void CADB_token_take_args(const CADB_BIO_ARGS *args, char *pin, void **cb_data);

// ---- The process-wide password callback -------------------------------------
//
// CADB_set_token_passwd_callback stores the callback here and hands it to
// the set_passwd_callback operation of every registered back-end (the
// eToken and ruToken back-ends keep it; the others have no use for it). A
// back-end bound later reads CADB_token_passwd_callback() when it binds; a
// change affects contexts created afterwards. The variable is written without a lock; a context created
// while another thread installs a callback takes the old or the new one.
CADB_passwd_cb CADB_token_passwd_callback();

#endif  // NORDAIO_CRYPTO_CADB_TOKEN_H
