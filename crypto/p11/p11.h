// PKCS#11 storage: files kept as data objects on any token that has a
// PKCS#11 module. A module of its own (crypto/p11): p11_module (module
// choice and loading), p11_path (path and URI syntax, paths handed back),
// p11_session (the kept sessions and logins, the refused-PIN memory),
// p11_token (token choice, token questions, the token list), p11_file
// (file and directory operations), p11_err (error texts). It depends on
// the error queue, the platform layer and the public header only; the
// storage API (crypto/cadb/n_p11) is built on it, never the other way
// round.
//
// Mapping. A file is one data object: CKO_DATA, CKA_TOKEN and CKA_PRIVATE
// true, CKA_APPLICATION "nordaio", CKA_LABEL the file's path inside the
// token ("/dir/file", '/' separators, letter case as given), CKA_VALUE the
// content (left out for an empty file: some modules refuse an empty
// value). Directories are label prefixes only: no object stands for one.
// Only private objects of this application are files: public objects
// (which anyone may create without the PIN) and other applications'
// objects are never read, listed, counted or touched. A label that is not
// a well-formed path ("/a/b": no empty, "." or ".." component, no '\')
// is not a file of this storage and is skipped by listings.
//
// Replacing a file never leaves the name without a whole copy. The new
// content is created under the temporary label "<label>/.." (a label no
// path of this storage can name, since ".." components are refused); then
// the old object is destroyed; then the new one is relabelled
// (C_SetAttributeValue of CKA_LABEL), or, when the token refuses that, a
// copy is made under the file's label and the temporary one destroyed.
// The file a path names is the object of its label, or, when there is
// none, the object of its temporary label (a replacement cut short after
// the old object went). The old object's destruction is therefore the
// moment the new content becomes the file: a failure before it leaves the
// old content and reports failure; after it, the new content stands and
// the write reports success. When the connection to the token breaks
// during that step the outcome is unknown here: the write answers 0 with
// P11_R_COMMIT_UNKNOWN, and the next access finds exactly the old or
// exactly the new content (reads resolve it without writing; the next
// write of the file removes the leftover).
//
// Sessions and logins are kept: one session per token (opened on first
// use, read/write where the token allows it), shared by every operation
// of the process under the layer's lock, and checked with
// C_GetSessionInfo at the start of each operation (a session the module
// dropped is opened again; a login the token forgot is done again). The
// login stays until P11_logout, detach, or a refused PIN. Tokens without
// CKF_LOGIN_REQUIRED are used without a login; a token that has no user
// login at all (CKR_USER_TYPE_INVALID) is used without one too, never
// reported as "wrong PIN".
//
// PINs. The PIN comes from the operation's arguments (CADB_ARG_PIN) or
// from the password callback, and is converted to UTF-8 for the module. A
// PIN the token refused is remembered per token (serial number, label,
// manufacturer and model) as a keyed digest (the key is made at random for
// the process; the PIN itself is not kept) and never offered to that
// token again until a different PIN is supplied or P11_logout is called.
// A PIN goes only to the token it was given for: in a search over several
// tokens (the first-token form, a URI without token=) a PIN from the
// arguments goes to the first matching token that needs a login, and the
// password callback is asked again (same user data) for each further
// token that needs one.
//
// Errors: every failing C_ call pushes (81, its function code, the CK_RV as
// reason; vendor-defined values as P11_R_VENDOR_DEFINED); failures of this
// layer push (81, P11_F_*, P11_R_*). The texts print as
// "PKCS11 routines:C_Login:CKR_PIN_INCORRECT".
#ifndef NORDAIO_CRYPTO_P11_P11_H
#define NORDAIO_CRYPTO_P11_P11_H

#include <stddef.h>
#include <stdint.h>

#include "include/nordaio.h"  // CADB_ARG_*, CADB_passwd_cb

// Paths: at most P11_PATH_MAX - 1 characters (the storage API's limit).
#define P11_PATH_MAX 260
#define P11_PATH_BUF (P11_PATH_MAX + 1)
// The PIN area: 256 bytes the password callback may fill and a NUL.
#define P11_PIN_SIZE 256
#define P11_PIN_AREA (P11_PIN_SIZE + 1)

// The arguments of one operation: the stream arguments' two words
// (CADB_ARG_LOGOUT, CADB_ARG_PIN with param the PIN text, CADB_ARG_CB_DATA
// with param the password callback's user data).
struct P11_ARGS {
  uint32_t options;
  void *param;
};

// How the layer obtains a PIN and reports a refusal; installed by the
// storage API (crypto/cadb/n_p11) so that one rule serves every token
// class. obtain(pin, cb_data, path): fills the empty PIN area (P11_PIN_AREA
// bytes) from the password callback, called with cb_data, or with path
// when cb_data is NULL; 0 on success, else 128 (no PIN) or 129 (a result
// out of range). refused(): a token refused a PIN (counted per thread).
#define P11_PIN_NONE 128
#define P11_PIN_BAD_RESULT 129
// `token` names the token that asks ("PKCS#11 token 'label' (serial
// ...)") for the application while the callback runs.
struct P11_PIN_HOOKS {
  int (*obtain)(char *pin, void *cb_data, const char *path, const char *token);
  void (*refused)();
};
void P11_set_pin_hooks(const P11_PIN_HOOKS *hooks);

#define ERR_LIB_PKCS11 81

// ---- Function codes (library 81) -------------------------------------------
// One per C_ function this layer calls ...
enum {
  P11_F_C_INITIALIZE = 100,
  P11_F_C_FINALIZE = 101,
  P11_F_C_GETFUNCTIONLIST = 102,
  P11_F_C_GETSLOTLIST = 103,
  P11_F_C_GETTOKENINFO = 104,
  P11_F_C_OPENSESSION = 105,
  P11_F_C_CLOSESESSION = 106,
  P11_F_C_LOGIN = 107,
  P11_F_C_LOGOUT = 108,
  P11_F_C_FINDOBJECTSINIT = 109,
  P11_F_C_FINDOBJECTS = 110,
  P11_F_C_FINDOBJECTSFINAL = 111,
  P11_F_C_GETATTRIBUTEVALUE = 112,
  P11_F_C_SETATTRIBUTEVALUE = 113,
  P11_F_C_CREATEOBJECT = 114,
  P11_F_C_DESTROYOBJECT = 115,
  P11_F_C_COPYOBJECT = 116,
  // ... and one per operation of this layer.
  P11_F_LOAD = 130,
  P11_F_PARSE_PATH = 131,
  P11_F_OPEN_TOKEN = 132,
  P11_F_LOGIN = 133,
  P11_F_READ_FILE = 134,
  P11_F_WRITE_FILE = 135,
  P11_F_ERASE_FILE = 136,
  P11_F_LIST_DIR = 137,
  P11_F_RMDIR = 138,
  P11_F_GET_LABEL = 139,
  P11_F_GET_ID = 140,
  P11_F_LIST_TOKENS = 141,
};

// ---- Reasons (library 81) ----------------------------------------------------
// Reasons 0 to 0x7FF are CK_RV values (their CKR_ names). This layer's own
// reasons lie above them.
enum {
  P11_R_MALLOC_FAILURE = 0x800,
  P11_R_NO_MODULE = 0x801,          // no PKCS#11 module installed or named
  P11_R_MODULE_PATH = 0x802,        // NORDAIO_PKCS11_MODULE is not an absolute path
  P11_R_MODULE_LOAD = 0x803,        // the module could not be loaded
  P11_R_BAD_PATH = 0x804,           // not a PKCS#11 path
  P11_R_PATH_TOO_LONG = 0x805,
  P11_R_URI_UNKNOWN_ATTR = 0x806,
  P11_R_URI_UNSUPPORTED_ATTR = 0x807,
  P11_R_URI_BAD_ESCAPE = 0x808,
  P11_R_URI_DUPLICATE = 0x809,
  P11_R_URI_PIN_VALUE = 0x80A,
  P11_R_URI_BAD_CHAR = 0x80B,
  P11_R_URI_BAD_VALUE = 0x80C,      // empty, too long for its field, or a NUL
  P11_R_TOKEN_NOT_FOUND = 0x80D,
  P11_R_FILE_NOT_FOUND = 0x80E,
  P11_R_AMBIGUOUS = 0x80F,          // two objects claim the same file
  P11_R_DIR_NOT_EMPTY = 0x810,
  P11_R_LOGIN_FAILED = 0x811,       // no PIN
  P11_R_BAD_PIN_RESULT = 0x812,     // password callback result out of range
  P11_R_NOT_A_FILE = 0x813,         // a directory path given to a file operation
  P11_R_TOO_LARGE = 0x814,
  P11_R_BUFFER_TOO_SMALL = 0x815,
  P11_R_NOT_A_DIR = 0x816,          // rmdir on a file
  P11_R_WRONG_PIN = 0x817,          // "wrong PIN"
  P11_R_WRONG_PIN_COUNT_LOW = 0x818,  // CKF_USER_PIN_COUNT_LOW after the refusal
  P11_R_WRONG_PIN_FINAL_TRY = 0x819,  // CKF_USER_PIN_FINAL_TRY after the refusal
  P11_R_PIN_LOCKED = 0x81A,         // "PIN locked"
  P11_R_NO_PIN = 0x81B,             // "no PIN given"
  P11_R_PIN_REFUSED_BEFORE = 0x81C,  // the same PIN was refused: not offered again
  P11_R_COMMIT_UNKNOWN = 0x81D,     // "commit outcome unknown"
  P11_R_NO_SUCH_FILE = 0x81E,       // "no such file or directory" (a directory)
  P11_R_BAD_INIT_ARGS = 0x81F,      // NORDAIO_PKCS11_INIT_ARGS too long
  P11_R_VENDOR_DEFINED = 0xFFF,
};

// Loads the string tables of library 81 (once per process; again after
// the maps were released).
void PKCS11_add_error_strings();
// The text of a CK_RV ("CKR_PIN_INCORRECT"), or NULL when unknown.
const char *P11_rv_name(unsigned long rv);

// ---- Module ------------------------------------------------------------------
//
// The module is chosen when it is first needed: the environment variable
// NORDAIO_PKCS11_MODULE (an absolute path; anything else is refused, with
// no fallback), else p11-kit's proxy module where p11-kit is installed
// (it loads every module the system registers). It is loaded through the
// platform layer, its C_GetFunctionList called, and C_Initialize with
// CKF_OS_LOCKING_OK (a module that some other part of the process has
// initialised already is used as it is, and not finalised by us). A
// module that needs initialisation arguments gets the text of
// NORDAIO_PKCS11_INIT_ARGS as pReserved (as p11-kit's x-init-reserved).
// Either setting longer than 1023 bytes loads no module (reasons
// P11_R_BAD_INIT_ARGS and P11_R_MODULE_LOAD): it is never dropped.
// Lock 36 ("PKCS11") is held around loading and unloading; the layer's own
// recursive lock serialises every operation on the module's tokens (a
// password callback or a listing's caller may call in again on the same
// thread).

// True when the module is loaded and initialised (loads it on first use).
// On failure the reason is queued; the failure is remembered until
// P11_unload, so later calls answer at once (and queue it again).
bool P11_available();
// C_Finalize (when this layer initialised the module) and release. At
// detach; tests use it to load another module.
void P11_unload();
// Drops the module without C_Finalize and without unloading it (the
// shared library's unload hook: see platform/dllmain_posix.cc).
void P11_forget_module();

// ---- Paths --------------------------------------------------------------------
//
//   PKCS11:\dir\file            the first token, in slot order, that holds
//                               the file (for a new file: the first token)
//   PKCS11 <label>:\dir\file    the token of that label (which may hold
//                               '/', '\' or ':')
//   pkcs11:token=<label>;object=<%-encoded path>   (RFC 7512)
// A URI without token= (with only serial=, manufacturer= or model=, or
// none) searches every matching token, as the first-token form does.
// Empty values and an empty query are accepted: "token=" names a token
// with an empty label, "object=" the root.
//
// The class prefix "PKCS11" is compared without regard to letter case; '/'
// and '\' both separate; at most P11_PATH_MAX - 1 characters. In the URI,
// token, serial, manufacturer and model select the token (all that are
// given must match), object names the file, and type may only be "data".
// pin-value is refused (PINs come only through the stream arguments or the
// password callback); an unknown attribute, an attribute given twice, a
// bad %-escape, a raw delimiter, white space or control character is an
// error. Object labels are normalised: '\' becomes '/', one leading '/'
// is ensured, repeated separators collapse, a trailing one goes; "." and
// ".." components are refused.

#define P11_FIELD_LABEL 32  // CK_TOKEN_INFO field sizes
#define P11_FIELD_SERIAL 16

enum { P11_FORM_FIRST = 0, P11_FORM_LABEL = 1, P11_FORM_URI = 2 };

struct P11_PATH {
  int form;
  // Token selection; a field is used when its flag is set. Values without
  // the padding blanks of CK_TOKEN_INFO.
  bool has_label, has_serial, has_manufacturer, has_model;
  char label[P11_FIELD_LABEL + 1];
  char serial[P11_FIELD_SERIAL + 1];
  char manufacturer[P11_FIELD_LABEL + 1];
  char model[P11_FIELD_SERIAL + 1];
  // The normalised object label: "/" for the token's root, else
  // "/dir/file" without a trailing '/'.
  char object[P11_PATH_BUF];
};

// True when the form searches several tokens for the first that holds the
// path (the first-token form, a URI without token=).
bool P11_searches_tokens(const P11_PATH &p);
// The path of `name` inside the directory `dir` (a path of this class),
// in the form `dir` was given: a URI gets its object attribute set to the
// new object path, percent-encoded, its other attributes kept as given;
// the other forms get a separator and the name. False when `name` is not
// one component, `dir` cannot be parsed, or the result would not fit in
// `cap` bytes (P11_PATH_BUF at most).
bool P11_join_path(char *out, size_t cap, const char *dir, const char *name);
// The path of `name` in the directory that holds the file `path` (a path of
// this class), in the form `path` was given: a URI keeps its other
// attributes and its query, the other forms keep their text up to the
// last separator. False when `name` is not one component, `path` cannot be
// parsed or names the root, or the result would not fit in `cap` bytes.
bool P11_sibling_path(char *out, size_t cap, const char *path, const char *name);
// True when `label` (n bytes, from a token) is a well-formed file path of
// this storage: '/', then components without '/', '\' or NUL, none empty,
// "." or "..". A temporary label ("<path>/..") is checked without its
// suffix when `allow_tmp`; *is_tmp says whether it had one.
bool P11_label_ok(const char *label, size_t n, bool allow_tmp, bool *is_tmp);

// 1 when the path begins with "PKCS11" (any letter case), else 0.
int P11_is_path(const char *path);
// Parses a PKCS#11 path or URI. 0 on success, else the P11_R_* reason
// (nothing is queued: the caller decides).
int P11_parse_path(const char *path, P11_PATH *out);

// ---- File operations ---------------------------------------------------------
//
// Each takes the full path (prefix included) and the stream arguments of
// the operation (NULL: none). Results are 1 on success and 0 on failure
// with the reasons queued, unless said otherwise.

// The whole file: *data (LIB_malloc, at least one byte; the caller zeroes
// and releases it) and *len. An empty file gives *len 0. Missing file:
// 0 with P11_R_FILE_NOT_FOUND queued.
int P11_read_file(const char *path, const P11_ARGS *args, uint8_t **data, size_t *len);
// Creates or replaces the file with `len` bytes (see the replacement rule
// above). 1: the file holds exactly the new bytes; 0: it holds exactly
// what it held before (or is still absent).
int P11_write_file(const char *path, const P11_ARGS *args, const void *data, size_t len);
// Overwrites the value with zeros where the token allows it, then destroys
// the object (and any leftover temporary object of that label). 1 when no
// such file remains, also when there was none; 0 when the token could not
// be reached or an object could not be destroyed.
int P11_erase_file(const char *path, const P11_ARGS *args);

// Queries: 1 yes, 0 no or unreachable (reasons queued only on failure).
// P11_file_size gives the size, or -1 (missing or failure).
int P11_is_file(const char *path, const P11_ARGS *args);
// 1 when the file is there, 0 when the token says it is not, -1 when that
// cannot be told (the reason queued).
int P11_file_presence(const char *path, const P11_ARGS *args);
int P11_is_dir(const char *path, const P11_ARGS *args);
long long P11_file_size(const char *path, const P11_ARGS *args);

// One entry of a listing: the name inside the directory (no separator).
struct P11_ENTRY {
  char name[P11_PATH_BUF];
  bool is_dir;
};
// The entries of the directory the path names: subdirectories first, then
// files, each group in byte order of the names. *out is LIB_malloc'd
// (release with LIB_free; NULL when *count is 0). 0 on failure (nothing
// is returned then).
int P11_list_dir(const char *path, const P11_ARGS *args, P11_ENTRY **out, size_t *count);
// A directory exists only as the prefix of the objects below it: mkdir
// checks that the token is there and creates nothing; rmdir succeeds when
// no file lies below the directory (and fails with P11_R_DIR_NOT_EMPTY
// otherwise), removing nothing.
int P11_mkdir(const char *path, const P11_ARGS *args);
int P11_rmdir(const char *path, const P11_ARGS *args);

// ---- Token questions ----------------------------------------------------------
// 1 when a token that the path selects is present (C_GetSlotList(CK_TRUE)).
int P11_token_inserted(const char *path);
// The token's label / serial number without trailing blanks, NUL-ended.
// `len` gives buf's size on entry and receives the value's length; with
// buf NULL only the length is stored. An area too small: 0 with *len the
// needed length (without the NUL) and P11_R_BUFFER_TOO_SMALL queued.
int P11_get_label(const char *path, char *buf, int *len);
int P11_get_id(const char *path, char *buf, int *len);
// C_Logout on the token (a token not logged in counts as success); the
// kept session closes and the token's refused-PIN memory is forgotten.
int P11_logout(const char *path);

// The initialised tokens of the module, in slot order, through the
// layer's own module instance (proxies such as p11-kit's hand out a fresh
// function list per C_GetFunctionList, which nothing else initialised).
// `path` names the token in a form every export accepts: "PKCS11
// <label>:\", or, when the label is empty, not usable in that form, or
// shared with another token, a URI with the label and the serial number.
struct P11_TOKEN_INFO {
  char path[P11_PATH_BUF];
  char label[P11_FIELD_LABEL + 1];
  char serial[P11_FIELD_SERIAL + 1];
  char description[P11_FIELD_LABEL + P11_FIELD_SERIAL + 32];  // maker, model, slot
};
// Calls `cb` for each token (a 0 from it stops). The number of tokens
// reported, -1 on failure (queued).
int P11_list_tokens(int (*cb)(const P11_TOKEN_INFO *t, void *user), void *user);

#endif  // NORDAIO_CRYPTO_P11_P11_H
