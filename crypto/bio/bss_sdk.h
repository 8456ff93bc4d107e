// The SDK token back-ends: ruToken through rtapilt.dll (module
// crypto/bio/bss_rtdk, names RTSDK_*) and the eToken SDK through etsdk.dll
// (module crypto/bio/bss_etdk, names ETSDK_*). Both are this one
// implementation (crypto/bio/bss_sdk.cc); each module holds only its
// parameter table (SdkVariant): vendor names and the three calls whose
// arguments differ, error libraries, root directory, login-request test,
// PIN conversion, close order, lock, reader matching, canonical path form,
// identifier prefix, and whether the flag commands exist.
//
// A token is a tree of directories and files named by 16-bit identifiers,
// reached through a smart-card reader. A stream (or a query) holds one
// token context: the bound token, the directory or file its path leads
// to, the PIN once known, and, for a stream, the file's whole content in
// a memory stream that is written back when the stream is freed.
//
// Paths: the class prefix ("ruToken", "Aktiv Co. ruToken"; "eToken",
// "AKS ifdh", "Aladdin Token JC"), spaces, an optional reader qualifier up
// to ':', then identifiers of four hexadecimal digits, separators ignored:
// ruToken:/1a2b/a001, ruToken 1:\a001, eToken:/3f00/e007/a001.
#ifndef NORDAIO_CRYPTO_BIO_BSS_SDK_H
#define NORDAIO_CRYPTO_BIO_BSS_SDK_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "crypto/bio/bio.h"
#include "crypto/bio/bss_token.h"
#include "crypto/bio/sdk_abi.h"
#include "crypto/cadb/cadb.h"
#include "crypto/cadb/token.h"
#include "include/nordaio.h"

namespace nordaio {
namespace platform {
struct Module;
}
}  // namespace nordaio

// Control commands of the token streams.
#ifndef BIO_C_SET_TOKEN_PASSWD_CB
#define BIO_C_SET_TOKEN_PASSWD_CB 143
#endif
#ifndef BIO_C_SET_TOKEN_FILE_ATTR
#define BIO_C_SET_TOKEN_FILE_ATTR 144
#endif
#ifndef BIO_C_SET_TOKEN_PIN
#define BIO_C_SET_TOKEN_PIN 145
#endif
#ifndef BIO_C_SET_TOKEN_CB_DATA
#define BIO_C_SET_TOKEN_CB_DATA 146
#endif
#ifndef BIO_C_GET_TOKEN_FLAGS
#define BIO_C_GET_TOKEN_FLAGS 147
#endif
#ifndef BIO_C_SET_TOKEN_FLAGS
#define BIO_C_SET_TOKEN_FLAGS 148
#endif

// Function codes (the same for RTSDK_* and ETSDK_*).
#define SDK_F_FILE_INFO_NEW 112
#define SDK_F_LOGIN 121
#define SDK_F_NEW 122
#define SDK_F_FILE_OPEN 123
#define SDK_F_FILE_CREATE 124
#define SDK_F_FILE_WRITE 125
#define SDK_F_FILE_READ 126
#define SDK_F_FILE_DELETE 127
#define SDK_F_FILE_GET_INFO 128
#define SDK_F_DIR_GET_INFO 129
#define SDK_F_ROOT_DIR_OPEN 130
#define SDK_F_DIR_CREATE 131
#define SDK_F_DIR_OPEN 132
#define SDK_F_CHDIR 133
#define SDK_F_TOUCH 134
#define SDK_F_FLUSH 135
#define SDK_F_DELETE 136
#define SDK_F_GET_LABEL 137
#define SDK_F_GET_ID 138

// Largest token file: sizes are 16-bit.
#define SDK_FILE_MAX 65535

// The identifier reserved in every directory for the library's shadow
// copy of a file being replaced (crypto/bio/bss_token.h). New files are
// never written under it.
#define SDK_SHADOW_ID 0xFFFE

// The vendor's answer to a create for which the token has no room.
#define SDK_E_DISK_FULL ((SDK_RESULT)0x80070070u)

// Working buffers: path copies (and the eToken canonical form), reader
// match text, reader names.
#define SDK_PATH_BUF 264
#define SDK_MATCH_BUF 261
// The identity of a bound token (its identifier, else reader and label)
// and its name for people.
#define SDK_TOKEN_TEXT_MAX 128
#define SDK_TOKEN_ID_BUF (SDK_READER_NAME_SIZE + SDK_TOKEN_TEXT_MAX + 16)
#define SDK_TOKEN_NAME_BUF (SDK_READER_NAME_SIZE + SDK_TOKEN_TEXT_MAX + 48)

// Context flags.
#define SDK_CTX_DELETED 1u  // the stream's file was deleted: nothing is written back
#define SDK_CTX_LOGOUT 2u   // log out after every vendor call and at release
#define RTSDK_CTX_DELETED SDK_CTX_DELETED
#define RTSDK_CTX_LOGOUT SDK_CTX_LOGOUT
#define ETSDK_CTX_DELETED SDK_CTX_DELETED
#define ETSDK_CTX_LOGOUT SDK_CTX_LOGOUT

struct SdkBackend;

// The token context (RTSDK_CTX / ETSDK_CTX): allocated zero-filled,
// released only by SDK_free, which zeroes every byte of it.
struct SDK_CTX {
  SDK_HANDLE token;         // bound token, 0 when none
  SDK_HANDLE dir;           // the path's directory (or the file's directory)
  SDK_HANDLE file;          // open file, 0 when none
  SDK_FILE_INFO file_info;  // only the size is read
  SDK_DIR_INFO dir_info;    // proves a directory; never interpreted
  uint32_t open_flags;      // BIO_MODE_* of the stream's open; 0 for queries
  uint32_t create_attr;     // attribute word of the vendor's create-file call
  int32_t logged_in;        // 1 after a login through this context
  uint16_t file_id;         // the file's identifier; 0 for a directory
  int32_t is_dir;           // 1 when the path names a directory
  char pin[CADB_PIN_AREA];  // NUL-terminated; empty until known
  CADB_passwd_cb passwd_cb;
  char *id_path;            // identifiers of the path, separators removed
  char *full_path;          // the path as opened (eToken: canonical form)
  void *cb_data;            // callback user data (not owned); NULL: full_path
  uint32_t flags;           // SDK_CTX_*
  int32_t login_failed;     // the last wrapper failed because its login failed
  int32_t login_refused;    // the token refused this context's PIN: no second try
  SdkBackend *be;           // the back-end the context belongs to
  // The token as the memory of refused PINs knows it (crypto/nordaio/
  // pin_memory.h) and as the password callback's caller may learn it
  // (CADB_token_pin_requester); made at the first login.
  char reader[SDK_READER_NAME_SIZE];
  char token_id[SDK_TOKEN_ID_BUF];
  char token_name[SDK_TOKEN_NAME_BUF];
};
typedef SDK_CTX RTSDK_CTX;
typedef SDK_CTX ETSDK_CTX;

// ---- Parameters of one back-end --------------------------------------------------

// How a reader is chosen for a path (see SdkPathPrefix).
enum SdkReaderMatch {
  // The reader prefix text followed by the qualifier must equal the whole
  // reader name (ruToken).
  kSdkMatchWholeName,
  // The reader name must begin with the reader prefix text, and its part
  // from the last space on must equal " " and the qualifier (eToken SDK).
  kSdkMatchPrefixAndQualifier,
};

// One path prefix of the class and the reader text it selects.
struct SdkPathPrefix {
  const char *path_prefix;    // compared without regard to letter case
  const char *reader_prefix;  // "" selects any reader (with no qualifier)
};

struct SdkVariant {
  const char *name;        // stream method name; default path of the token questions
  const char *err_file;    // module name pushed with every error
  int lib;                 // error library of most functions
  int lib_token;           // error library of new, get_label, get_id, FILE_INFO_new
  int path_class;          // CADB_PATH_*
  const char *vendor_dll;  // "rtapilt.dll" / "etsdk.dll"
  const char *const *names;  // SDK_FUNCTION_COUNT vendor names in binding order
  int lock;                // LOCK_RUTOKEN / LOCK_ETOKEN, around file reads and writes
  bool file_first_on_free;  // close the file before the directory
  bool flag_commands;       // answers BIO_C_GET/SET_TOKEN_FLAGS
  bool info_new_unbound;    // the record constructor works without the binding
  // Path handling.
  const SdkPathPrefix *prefixes;  // longest first, NULL-terminated
  SdkReaderMatch match;
  bool canonical_form;             // apply the eToken canonical form first
  const char *const *root_ids;     // identifier strings standing for the root
  bool root_id_required;           // one of them must begin the identifiers
  // Token rules.
  bool (*login_request)(SDK_RESULT r);
  unsigned char *(*pin_convert)(const char *text, int len, int *out_len);
  // The three calls whose arguments differ between the libraries.
  SDK_RESULT (*root_open)(void *fn, SDK_HANDLE *dir, SDK_HANDLE token);
  SDK_RESULT (*dir_create)(void *fn, SDK_HANDLE *dir, uint16_t id, SDK_HANDLE parent, uint32_t attr);
  // Reads `want` bytes from the offset; *got receives the count read.
  SDK_RESULT (*file_read)(void *fn, SDK_HANDLE file, uint16_t offset, void *buf, uint16_t want,
                          uint32_t *got);
};

// The hooks of the SDK back-ends for the shared token stream
// (crypto/bio/bss_token.h); the family's impl is the SdkBackend.
bool SDK_family_available(const TOKEN_FAMILY *f);
long SDK_family_open(TOKEN_STREAM *ts, BIO *b, long flags, const char *path, const CADB_BIO_ARGS *args);
// The file primitives of both back-ends (bss_sdk.cc).
extern const TOKEN_FILES kSdkFiles;
void SDK_family_release(TOKEN_STREAM *ts);
long SDK_family_ctrl(TOKEN_STREAM *ts, BIO *b, int cmd, long num, void *ptr, bool *handled);
void SDK_family_report(TOKEN_STREAM *ts, TokenReport what);

// Reads and writes outside the open mode answer -1, a reset commits like a
// flush, a second open fails when the first file cannot be stored.
#define SDK_FAMILY_INIT(backend)                                                                   \
  {                                                                                                \
    SDK_family_available, SDK_family_open, nullptr, nullptr, SDK_family_release, SDK_family_ctrl, \
        SDK_family_report, true, true, false, true, true, backend, &kSdkFiles                      \
  }

// The storage API's operations of an SDK back-end (bss_sdk_ops.cc); the
// back-end is the table's impl.
BIO *SDK_op_open(const CADB_BACKEND *t, const char *path, long flags, const CADB_BIO_ARGS *args);
int SDK_op_access(const CADB_BACKEND *t, const char *path, int mode);
int SDK_op_file_mode(const CADB_BACKEND *t, const char *path);
int SDK_op_presence(const CADB_BACKEND *t, const char *path, const CADB_BIO_ARGS *args);
int SDK_op_remove(const CADB_BACKEND *t, BIO *zeroed, const char *path);
int SDK_op_mkdir(const CADB_BACKEND *t, const char *path, const CADB_BIO_ARGS *args);
int SDK_op_rmdir(const CADB_BACKEND *t, const char *path, const CADB_BIO_ARGS *args);
int SDK_op_by_dir(const CADB_BACKEND *t, const char *path, const CADB_WALK *walk);
int SDK_op_token_inserted(const CADB_BACKEND *t, const char *path);
int SDK_op_get_label(const CADB_BACKEND *t, const char *path, char *buf, int *len);
int SDK_op_get_id(const CADB_BACKEND *t, const char *path, char *buf, int *len);
int SDK_op_logout(const CADB_BACKEND *t, const char *path);
void SDK_op_set_passwd_callback(const CADB_BACKEND *t, CADB_passwd_cb callback);

#define SDK_OPS_INIT(name, backend)                                                                        \
  {                                                                                                        \
    name, backend, SDK_op_open, SDK_op_access, SDK_op_file_mode, CADB_stream_file_size, CADB_stream_read, \
        SDK_op_remove, SDK_op_mkdir, SDK_op_rmdir, SDK_op_by_dir, SDK_op_token_inserted, SDK_op_get_label, \
        SDK_op_get_id, SDK_op_logout, SDK_op_set_passwd_callback, true, nullptr, SDK_op_presence          \
  }

// One back-end's state: constant-initialised in its module.
struct SdkBackend {
  const SdkVariant *v;
  TOKEN_FAMILY family;   // the token stream's hooks
  TOKEN_METHOD method;   // the stream method
  CADB_BACKEND ops;  // registered with the storage API while bound
  nordaio::platform::Module *module;
  int available;  // 1 once every vendor name is bound
  void *fn[SDK_FUNCTION_COUNT];
  // Copied into each new context; set by CADB_set_token_passwd_callback
  // from any thread, like the global one.
  std::atomic<CADB_passwd_cb> passwd_cb;
};

// The typed open of an SDK token stream (BIO_C_SET_FILENAME does the same
// with the stream arguments of ex-data slot 0).
long SDK_open(BIO *b, long flags, const char *path, const CADB_BIO_ARGS *args);

// ---- Binding -----------------------------------------------------------------------

// Loads the smart-card library `scard_dll` (released at once: a presence
// test), then `vendor_dll`, and binds the variant's names in order; on
// success the back-end becomes available and registers its table with the
// storage API. The first failure ends the binding unavailable (a vendor
// library lacking a name stays loaded until SDK_unload). Nothing is
// reported. The back-ends load "WinSCard.dll" and their vendor library;
// tests give other names.
int SDK_load(SdkBackend *be, const char *scard_dll, const char *vendor_dll);
void SDK_unload(SdkBackend *be);

// ---- Contexts and vendor calls -------------------------------------------------------

SDK_CTX *SDK_new(SdkBackend *be, const char *reader);
int SDK_login(SDK_CTX *ctx);
// The token's identity and name into the context (once); answers
// ctx->token_id.
const char *SDK_token_identity(SDK_CTX *ctx);
// What a refused vendor login says: CADB_PIN_WRONG with the tries left
// (-1 unknown), CADB_PIN_LOCKED, or 0 when the answer is no refusal of
// the PIN (the token or its reader went away).
int SDK_login_outcome(SDK_RESULT r, int *tries_left);
int SDK_auto_logout(SDK_CTX *ctx);
int SDK_free(SDK_CTX *ctx);

// Vendor-call wrappers: one login and one retry on a login request,
// errors under their own function names, auto-logout at the end.
int SDK_root_dir_open(SDK_CTX *ctx, SDK_HANDLE *dir, SDK_HANDLE token);
int SDK_dir_open(SDK_CTX *ctx, SDK_HANDLE *dir, uint16_t id, SDK_HANDLE parent);
int SDK_dir_create(SDK_CTX *ctx, SDK_HANDLE *dir, uint16_t id, SDK_HANDLE parent, uint32_t attr);
int SDK_dir_get_info(SDK_CTX *ctx, SDK_HANDLE dir, SDK_DIR_INFO *info);
int SDK_dir_delete(SDK_CTX *ctx, SDK_HANDLE dir);
int SDK_file_open(SDK_CTX *ctx, SDK_HANDLE *file, SDK_HANDLE dir, uint16_t id);
int SDK_file_get_info(SDK_CTX *ctx, SDK_HANDLE file, SDK_FILE_INFO *info);
int SDK_file_create(SDK_CTX *ctx, SDK_HANDLE *file, SDK_HANDLE dir, uint16_t id, uint16_t size,
                    uint32_t attr);
// Reads exactly `len` bytes from the offset (a short read fails).
int SDK_file_read(SDK_CTX *ctx, SDK_HANDLE file, uint16_t offset, void *buf, uint16_t len);
int SDK_file_write(SDK_CTX *ctx, SDK_HANDLE file, const void *buf, uint16_t len);
int SDK_file_delete(SDK_CTX *ctx, SDK_HANDLE file);

// ---- Paths and the walk ------------------------------------------------------------------

// The eToken canonical form of `path` into `out` (`cap` bytes): a token
// part that does not begin with 3f00 is placed below 3f00\e007. False when
// it does not fit.
bool SDK_canonical_path(const char *path, char *out, size_t cap);
// A context for the path: reader chosen, token bound, the stream
// arguments `args` (may be NULL) applied; then, unless bit 0 of bind_only
// is set, the walk: `create` 0 resolves every component, 1 creates the
// missing directories and leaves the last component to the caller as a
// file identifier, 2 does the same without creating anything.
SDK_CTX *SDK_touch(SdkBackend *be, const char *path, int create, const CADB_BIO_ARGS *args, int bind_only);
int SDK_chdir(SDK_CTX *ctx, int create);

// ---- File and directory operations -----------------------------------------------------

// An erase's last step on a stream of these back-ends: the zeros it holds
// are stored, then its file is deleted (bss_token.h TOKEN_delete).
int SDK_delete(BIO *bio);
int SDK_rmdir(SdkBackend *be, const char *path);
// What the path names: 2 a directory, 1 a file, 0 nothing (or the token
// cannot be reached), -1 when the question failed for want of memory. The
// thread's queue is emptied.
int SDK_path_kind(SdkBackend *be, const char *path);
int SDK_file_exists(SdkBackend *be, const char *path);
// For an erase: 1 present, 0 absent (the vendor said no such file or
// directory), -1 when it could not be told (the reason queued).
int SDK_presence(SdkBackend *be, const char *path, const CADB_BIO_ARGS *args);
// The vendor's answer to the thread's last failed call since the reset.
void SDK_reset_last_failure();
SDK_RESULT SDK_last_failure();
int SDK_is_dir(SdkBackend *be, const char *path);
int SDK_is_file(SdkBackend *be, const char *path);
int SDK_list_dir(SdkBackend *be, const char *path, CADB_LIST *list);
SDK_RESULT SDK_list_subdirs(SdkBackend *be, CADB_LIST *list, SDK_HANDLE dir);
SDK_RESULT SDK_list_files(SdkBackend *be, CADB_LIST *list, SDK_HANDLE dir);
TOKEN_FILE_INFO *SDK_file_info_new(SdkBackend *be);
void SDK_file_info_free(TOKEN_FILE_INFO *info);
int SDK_token_inserted(SdkBackend *be, const char *path);
int SDK_logout(SdkBackend *be, const char *path);
int SDK_get_label(SdkBackend *be, const char *path, char *buf, int *len);
int SDK_get_id(SdkBackend *be, const char *path, char *buf, int *len);

// ===========================================================================
// The two back-ends
// ===========================================================================

SdkBackend *RTSDK_backend();
SdkBackend *ETSDK_backend();

// Bound at attach (eToken SDK first), released at detach (eToken SDK
// first). The result is the availability flag.
int RTSDK_load();
void RTSDK_unload();
int ETSDK_load();
void ETSDK_unload();

const BIO_METHOD *BIO_s_rutoken();
const BIO_METHOD *BIO_s_etoken();

// The listing records of the eToken SDK back-end; also the record
// constructor of the eToken R2 back-end's listings, so it works whether or
// not etsdk.dll is bound.
ETOKEN_FILE_INFO *ETOKEN_FILE_INFO_new();
void ETOKEN_FILE_INFO_free(ETOKEN_FILE_INFO *info);
bool ETSDK_canonical_path(const char *path, char *out, size_t cap);

#endif  // NORDAIO_CRYPTO_BIO_BSS_SDK_H
