/*
 * nordaio: one file-and-directory interface over the local disk and
 * hardware tokens, key-store transfer, and merged error reporting.
 *
 * Every function here is exported from nordaio.dll / libnordaio.so with the
 * C calling convention. Results follow one rule: 1 (or a count) on success,
 * 0, -1 or NULL on failure, with the details on the calling thread's error
 * queue (read them with ERR_get_errors). Memory handed out by the library
 * goes back through NDLIB_mem_free.
 */
#ifndef NORDAIO_H
#define NORDAIO_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define NORDAIO_CALL __cdecl
#if defined(NORDAIO_BUILDING)
#define NORDAIO_API
#else
#define NORDAIO_API __declspec(dllimport)
#endif
#else
#define NORDAIO_CALL
#if defined(NORDAIO_BUILDING)
#define NORDAIO_API __attribute__((visibility("default")))
#else
#define NORDAIO_API
#endif
#endif

/* ---- Memory ----------------------------------------------------------- */

/* Releases memory the library handed out (NULL does nothing). */
NORDAIO_API void NORDAIO_CALL NDLIB_mem_free(void *block);
/* Zeroes the first `length` bytes of `block`, then releases it. */
NORDAIO_API void NORDAIO_CALL NDLIB_mem_clear_free(void *block, unsigned int length);

/* ---- Readiness -------------------------------------------------------- */

/* NULL when the library is attached and ready; otherwise one line saying
 * why it is not (for example that the crypto library norda could not be
 * found, and where it was looked for). While it is not ready every other
 * call returns its failure value and queues nothing. The text belongs to
 * the library: do not release it. */
NORDAIO_API const char *NORDAIO_CALL NDLIB_attach_error(void);

/* ---- Errors ----------------------------------------------------------- */

/* Last-error numbers (ERR_get_last_error). */
#define LAST_ERROR_NONE 0
#define LAST_ERROR_BAD_ARGUMENT 1
#define LAST_ERROR_STORAGE 2
#define LAST_ERROR_PSE 5
#define LAST_ERROR_NO_MEMORY 11
#define LAST_ERROR_INTERNAL 12
#define LAST_ERROR_READ 23
#define LAST_ERROR_WRITE 24
#define LAST_ERROR_LOGIN 28

/* The calling thread's last-error number (the crypto library's first). */
NORDAIO_API int NORDAIO_CALL ERR_get_last_error(void);
/* Sets the last-error number in both libraries. */
NORDAIO_API void NORDAIO_CALL ERR_set_last_error(int number);
/* All queued errors of the calling thread, both libraries, as one text;
 * NULL when there are none. Empties both queues. Release with
 * NDLIB_mem_free. */
NORDAIO_API char *NORDAIO_CALL ERR_get_errors(void);
/* Writes the queued errors to a file (created or truncated). */
NORDAIO_API void NORDAIO_CALL ERR_print_errors_file(const char *path);
/* Drops a thread's error queues (0 = the calling thread).
 *
 * OpenSSL's libcrypto declares and exports a function of this name too.
 * Programs reach nordaio's through its second exported name,
 * nordaio_ERR_remove_state: when this header is included after OpenSSL's
 * <openssl/err.h> it maps the name ERR_remove_state to it; on ELF systems
 * the plain declaration is bound to it as well, so the order of -lcrypto
 * and -lnordaio on the link line does not matter. Include nordaio.h after
 * OpenSSL's headers; programs that include only OpenSSL's are unaffected. */
NORDAIO_API void NORDAIO_CALL nordaio_ERR_remove_state(unsigned int thread_id);
#if defined(NORDAIO_BUILDING)
NORDAIO_API void NORDAIO_CALL ERR_remove_state(unsigned int thread_id);
#elif defined(OPENSSL_ERR_H) || defined(HEADER_ERR_H)
#define ERR_remove_state nordaio_ERR_remove_state
#elif defined(__ELF__) && (defined(__GNUC__) || defined(__clang__))
NORDAIO_API void NORDAIO_CALL ERR_remove_state(unsigned int thread_id) __asm__("nordaio_ERR_remove_state");
#else
NORDAIO_API void NORDAIO_CALL ERR_remove_state(unsigned int thread_id);
#endif

/* ---- Storage ---------------------------------------------------------
 *
 * One set of calls serves disk files and files on hardware tokens. The
 * first characters of a path choose the storage (letter case ignored):
 *   "iButton..."                                  Touch Memory (iButton)
 *   "eTR2..."                                     eToken R2
 *   "eToken...", "AKS ifdh...", "Aladdin Token JC..." eToken
 *   "ruToken...", "Aktiv Co. ruToken..."          ruToken
 *   anything else                                 the local disk
 * '/' and '\' both separate components. Whole-file operations accept
 * paths of at most 259 characters. A token path whose back-end is not
 * available answers as a missing file (no, 0, -1 or NULL).
 */

/* Options word of the stream arguments (CADB_rmdir's second argument). */
#define CADB_ARG_LOGOUT 1      /* log out after each token operation */
#define CADB_ARG_CREATE_ATTR 2 /* create token files with attribute 1 */
#define CADB_ARG_PIN 4         /* param is the PIN text */
#define CADB_ARG_CB_DATA 16    /* param is the password callback's user data */

/* Flags of CADB_by_dir. */
#define CADB_DIR_RECURSIVE 1 /* descend into subdirectories (disk, eToken, ruToken) */
#define CADB_DIR_WITH_DIRS 2 /* report subdirectories too */

/* Listing callback: the entry's full path (valid during the call only) and
 * the caller's pointer. Return 0 to stop the listing, anything else to go
 * on. */
typedef int(NORDAIO_CALL *CADB_by_dir_cb)(const char *path, void *user_data);

/* Token password callback: writes the PIN text into `buf` (`size` bytes)
 * and returns its length. `rwflag` is 0; `user_data` is the caller's
 * pointer or the path of the token operation. */
typedef int(NORDAIO_CALL *CADB_passwd_cb)(char *buf, int size, int rwflag, void *user_data);

/* File queries: 1 yes, 0 no (also for NULL and unreachable tokens).
 * CADB_access modes: 0 exists, 2 writable, 4 readable, 6 both; on token
 * paths the mode is ignored. */
NORDAIO_API int NORDAIO_CALL CADB_access(const char *path, int mode);
NORDAIO_API int NORDAIO_CALL CADB_file_exists(const char *path);
NORDAIO_API int NORDAIO_CALL CADB_is_file(const char *path);
NORDAIO_API int NORDAIO_CALL CADB_is_dir(const char *path);

/* Reads at most `len` bytes from the start of the file into `buf`: the
 * number read, or -1. */
NORDAIO_API int NORDAIO_CALL CADB_read_file(const char *path, void *buf, int len);
/* Replaces the file's contents by `len` bytes (creating the file and the
 * missing disk directories): `len` on success, 0 on failure. A successful
 * write of 0 bytes also returns 0; the error queue tells them apart. */
NORDAIO_API int NORDAIO_CALL CADB_write_file(const char *path, const void *data, int len);
/* Overwrites the file with zeros, pushes them to the medium and deletes
 * it: 1 on success (also when there is no such file), 0 on failure. */
NORDAIO_API int NORDAIO_CALL CADB_erase_file(const char *path);
/* The file's size in bytes, or -1. */
NORDAIO_API int NORDAIO_CALL CADB_file_size(const char *path);

/* Creates the directory and every missing one above it: 1 when the path
 * is a directory afterwards, else 0. */
NORDAIO_API int NORDAIO_CALL CADB_mkdir(const char *path);
/* Removes an empty directory: 1 removed, 0 not. `options` is the options
 * word (CADB_ARG_*) for the token operations involved. */
NORDAIO_API int NORDAIO_CALL CADB_rmdir(const char *path, unsigned int options);
/* Walks a directory (or "directory/pattern" with the wildcards * and ?),
 * calling `callback` with the full path of every entry. Files only unless
 * CADB_DIR_WITH_DIRS; with CADB_DIR_RECURSIVE the contents of the
 * subdirectories come first. A path naming a file reports that file.
 * `callback` may be NULL. 1 when the walk ran to its end (also when there
 * was nothing to list), 0 when the path is NULL, a step failed, or the
 * callback returned 0 (a 0 returned inside a subdirectory of a recursive
 * walk ends only that subdirectory's walk). */
NORDAIO_API int NORDAIO_CALL CADB_by_dir(const char *path, int flags, CADB_by_dir_cb callback,
                                         void *user_data);

/* ---- Token questions -------------------------------------------------- */

/* 1 for a path of any token class, 0 for a disk path and NULL. */
NORDAIO_API int NORDAIO_CALL CADB_is_token(const char *path);
/* 1 when a token answers at the path's reader (eToken R2, eToken, ruToken);
 * 1 for iButton and disk paths (nothing is tested); 0 otherwise and for
 * NULL. */
NORDAIO_API int NORDAIO_CALL CADB_token_inserted(const char *path);
/* The token's label / identifier (eToken and ruToken paths): `*len` gives
 * the size of `buf` on entry and receives the value's length; with `buf`
 * NULL only the length is stored. 1 on success; 0 otherwise, then `*len`
 * tells the size needed when the area was too small. Other classes and
 * NULL give 0 and leave `*len` as it was. */
NORDAIO_API int NORDAIO_CALL CADB_token_get_label(const char *path, char *buf, int *len);
NORDAIO_API int NORDAIO_CALL CADB_token_get_id(const char *path, char *buf, int *len);
/* Ends the login to the token at the path's reader: 1 when the logout
 * succeeded (eToken, ruToken), always 0 for eToken R2, 1 for iButton and
 * disk paths and NULL. */
NORDAIO_API int NORDAIO_CALL CADB_token_logout(const char *path);
/* Installs the one password callback of the process (NULL removes it).
 * Token operations that need a login and were given no PIN call it with
 * a buffer of 256 bytes; it writes the PIN text and returns its length,
 * 0 to 256 (a PIN of 256 characters keeps its terminator in a reserved
 * byte behind the buffer). A result outside that range refuses the login.
 * The change applies to token operations started afterwards. */
NORDAIO_API void NORDAIO_CALL CADB_set_token_passwd_callback(CADB_passwd_cb callback);

/* While the password callback runs for a token login: the name of the
 * token that asks, as text ("ruToken in reader 'Aktiv Co. ruToken 0', ID
 * 0a1b2c3d", "PKCS#11 token 'work' (serial 1234)"), written into `buf`
 * (`size` bytes, cut to fit, NUL-terminated). It tells one token from
 * another when one operation asks for the PINs of several. Returns its
 * length; 0, with nothing written, outside a callback or when the token
 * has no name the library can give. */
NORDAIO_API int NORDAIO_CALL CADB_token_pin_requester(char *buf, int size);

/* PKCS#11 tokens, through the library's own module instance (so that
 * proxies which hand out a fresh function list per caller work): for each
 * initialised token, in slot order, `callback(path, label, serial,
 * description, user_data)` with `path` a root path every export accepts
 * ("PKCS11 <label>:\", or a URI with the serial number when two tokens
 * share a label or the label does not fit that form); a 0 from the
 * callback stops. Returns the number of tokens reported, -1 when no module
 * could be loaded or the module failed (reasons queued). */
typedef int(NORDAIO_CALL *CADB_token_list_cb)(const char *path, const char *label, const char *serial,
                                              const char *description, void *user_data);
NORDAIO_API int NORDAIO_CALL CADB_pkcs11_list_tokens(CADB_token_list_cb callback, void *user_data);

/* ---- Key store (PSE) ---------------------------------------------------
 *
 * A PSE is four files in one directory on disk or on a token: master key,
 * masks, key-encryption key and random-generator state. The context is the
 * crypto library's (norda): release it with that library's PSE_CTX_free.
 */
typedef struct pse_ctx_st PSE_CTX;

/* A new context of the crypto library, prepared for this library's PSEs;
 * NULL on failure. */
NORDAIO_API PSE_CTX *NORDAIO_CALL PSE_CTX_new(void);
/* Loads the PSE named by the context (its directory or explicit file
 * paths) and opens it; renews the saved random state. 1 or 0. */
NORDAIO_API int NORDAIO_CALL PSE_CTX_read(PSE_CTX *ctx);
/* Stores the context's components as the PSE's files (the random state
 * only while the random generator is initialised). 1 or 0; files written
 * before a failure stay. */
NORDAIO_API int NORDAIO_CALL PSE_CTX_write(PSE_CTX *ctx);

#ifdef __cplusplus
}
#endif

#endif /* NORDAIO_H */
