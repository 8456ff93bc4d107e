// The eToken R2 back-end (module crypto/bio/bss_et): files on eToken R2
// tokens through the interface library etapi.dll, which is bound by name
// at attach (crypto/bio/etr2_abi.h gives its functions and the context
// record the two share).
//
// Paths: "eTR2", a reader part, ':', the token path.
//   Reader part, after any spaces: empty (readers "AKS ifdh 0" to
//   "AKS ifdh 9" are tried in turn), one digit (only that reader; further
//   digits are ignored), or '/' or '\' followed by a reader name that
//   ":/" (or ":\") ends. Anything else counts as empty.
//   Token path: components of 4 hex digits separated by '\' or '/'. A
//   token path that does not begin with "3f00" lies below the application
//   directory 3f00\e007. The library is handed the identifier chain: the
//   components without separators (eTR2:\aaaa\a001 -> 3f00e007aaaaa001).
//
// Every function answers its failure value (0, NULL, -1) while etapi.dll
// (or the smart-card layer it needs) is not bound. Failures are queued
// under library 32 (BIO), with the library's own error (library 70,
// forwarded from the context record) before them.
#ifndef NORDAIO_CRYPTO_BIO_BSS_ET_H
#define NORDAIO_CRYPTO_BIO_BSS_ET_H

#include "crypto/bio/bio.h"
#include "crypto/bio/etr2_abi.h"

struct CADB_LIST;
struct CADB_BIO_ARGS;

// Control commands of the token streams.
#ifndef BIO_C_SET_TOKEN_PASSWD_CB
#define BIO_C_SET_TOKEN_PASSWD_CB 143
#endif
#ifndef BIO_C_SET_TOKEN_FILE_ATTR
#define BIO_C_SET_TOKEN_FILE_ATTR 144
#endif

#define ETR2_READERS 10
// Largest file the library writes.
#define ETR2_FILE_MAX 65535
// The identifier reserved in every directory for the library's shadow
// copy of a file being replaced (crypto/bio/bss_token.h); new files are
// never written under it.
#define ETR2_SHADOW_ID 0xFFFE
// The library's reason for a create without room (on the context record).
#define ETR2_R_NO_SPACE 213
#define ETR2_R_LOGIN_REQUIRED 214  // no PIN was given, or none the token took
#define ETR2_R_PIN_INCORRECT 215
// Reader names: "AKS ifdh " and an index, or a name written in the path
// (at most ETR2_READER_NAME_MAX characters).
#define ETR2_READER_PREFIX "AKS ifdh "
#define ETR2_READER_NAME_MAX 255

// Binds etapi.dll (after the presence test of WinSCard.dll) and registers
// the back-end with the storage API; 1 when bound. ETR2_unload unregisters
// it and releases the library.
int ETR2_load();
void ETR2_unload();
bool ETR2_bound();

// A new context opened on the named reader (ETOKEN_init), or NULL with the
// errors queued. ETR2_ctx_free closes the session (when the library holds
// one), zeroes and releases the inner stream, the token path and the
// record.
ETR2_CTX *ETR2_ctx_new(const char *reader);
void ETR2_ctx_free(ETR2_CTX *ctx);
// Moves the library's error from the record to the queue; always 1.
int ETR2_report_error(ETR2_CTX *ctx);

// Writes the normalised path into out (at least 261 bytes): the token
// path below 3f00\e007 unless it begins with "3f00". NULL when an argument
// is NULL or the path (or its normalised form) is longer than 260
// characters.
char *ETR2_normalize_path(char *out, const char *path);
// The reader name of attempt `index` for a normalised path into `name`
// (at least ETR2_READER_NAME_MAX + 1 bytes). Answers how many attempts the
// path allows: 1 for a digit reader, ETR2_READERS otherwise; 0 for a NULL
// argument.
int ETR2_reader_name(const char *normalized, int index, char *name);
// The identifier chain of a normalised path, in new LIB_malloc memory; NULL
// on allocation failure.
char *ETR2_token_path(const char *normalized);

// A context on the first reader whose token holds the path, with the
// path's record at ctx->info; NULL when none does (no error queued) or a
// reader cannot be opened (errors queued).
ETR2_CTX *ETR2_find_path(const char *path);
// 0x8000 file, 0x4000 directory, 0 absent or unreachable.
int ETR2_file_mode(const char *path);
// For an erase: 1 present, 0 absent, -1 when no token could tell (queued).
int ETR2_presence(const char *path);
// 1 when the reader of the path holds a token with its root directory.
int ETR2_token_inserted(const char *path);
// The back-end has no logout: always 0.
int ETR2_logout(const char *path);

// The stream method "eToken R2" (type BIO_TYPE_FILE), and its typed open
// (BIO_C_SET_FILENAME takes the stream arguments from ex-data slot 0).
const BIO_METHOD *BIO_s_etoken_r2();
long ETR2_open(BIO *b, long flags, const char *path, const CADB_BIO_ARGS *args);

// Fills `info` for the path; nonzero on success.
int ETR2_get_file_info(const char *path, ETOKEN_FILE_INFO *info);
// Appends one record per entry of the directory to `list`; nonzero on
// success. Needs the eToken SDK back-end's record constructor.
int ETR2_list_dir(const char *path, CADB_LIST *list);
// Writes the stream back, then deletes its file; nonzero on success.
// Freeing the stream afterwards writes nothing.
int ETR2_delete(BIO *bio);
// Deletes the directory the path names; 0 when it is no directory.
int ETR2_rmdir(const char *path);
// The write-back: 1 on success or when there is nothing to write.
int ETR2_flush(BIO *bio);

#endif  // NORDAIO_CRYPTO_BIO_BSS_ET_H
