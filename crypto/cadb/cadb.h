// The storage API inside the library (module crypto/cadb/n_io and
// crypto/cadb/n_buffer): path classes, opening a stream on any path, path
// composition, whole-file transfer, queries, directories, and the one
// dispatch table through which every token path reaches its back-end.
//
// Paths are NUL-terminated 8-bit strings; '/' and '\' both separate
// components and the library normalises to '\'. Path buffers hold
// CADB_PATH_MAX characters and a NUL; whole-file operations refuse paths
// of CADB_PATH_MAX characters or more.
#ifndef NORDAIO_CRYPTO_CADB_CADB_H
#define NORDAIO_CRYPTO_CADB_CADB_H

#include <stddef.h>
#include <stdint.h>

#include "crypto/bio/bio.h"
#include "crypto/bio/etr2_abi.h"       // ETOKEN_FILE_INFO
#include "crypto/bio/tmex_abi.h"       // IBUTTON_DIR_PATH, IBUTTON_ENTRY
#include "crypto/nordaio/norda_abi.h"  // BUFFER
#include "include/nordaio.h"           // CADB_ARG_*, CADB_DIR_*, callbacks

// ---- Path classes ----------------------------------------------------------

enum {
  CADB_PATH_DISK = 0,
  CADB_PATH_IBUTTON = 1,  // "iButton"
  CADB_PATH_ETR2 = 2,     // "eTR2"
  CADB_PATH_ETOKEN = 3,   // "eToken", "AKS ifdh", "Aladdin Token JC"
  CADB_PATH_RUTOKEN = 4,  // "ruToken", "Aktiv Co. ruToken"
  CADB_PATH_CLASSES = 5,
};

// Longest composed path (characters, without the NUL); buffers are one
// byte larger. Whole-file operations accept at most CADB_PATH_MAX - 1.
#define CADB_PATH_MAX 260
#define CADB_PATH_BUF (CADB_PATH_MAX + 1)

// 1 when the path is of that class (prefix compared without regard to
// letter case over the prefix's length), else 0; 0 for NULL.
int CADB_is_ibutton_path(const char *path);
int CADB_is_etr2_path(const char *path);
int CADB_is_etoken_path(const char *path);
int CADB_is_rutoken_path(const char *path);
// One of CADB_PATH_*; NULL gives CADB_PATH_DISK.
int CADB_path_class(const char *path);

// ---- Stream arguments -------------------------------------------------------

// The two words a storage operation passes down to the token back-end
// that serves its path. CADB_open_bio stores a pointer to such a record in
// ex-data slot 0 of the BIO while it sends BIO_C_SET_FILENAME, and clears
// the slot again before it returns: a back-end reads the slot only while
// it handles that command and copies what it keeps.
struct CADB_BIO_ARGS {
  uint32_t options;  // CADB_ARG_* bits
  void *param;       // PIN text or callback user data, as options say
};

// Opens a BIO on the file the path names. Mode strings (byte for byte):
// "r", "rb" -> read; "w", "wb" -> write (create or truncate); "r+", "rb+",
// "r+b", "wb+", "w+b" -> read and write an existing file. Any other mode
// (or NULL) gives NULL with nothing queued and no storage touched. A token
// path whose back-end is not registered (or has no stream method) gives
// NULL without any vendor call. After a successful open the BIO's size
// field holds the file's size, or -1 when the method cannot tell it. The
// BIO is the caller's (BIO_free).
BIO *CADB_open_bio(const char *path, const char *mode, uint32_t options = 0, void *param = nullptr);

// Composes dir, a separator, name, "." and ext into `out` (at least
// CADB_PATH_BUF bytes), cut at CADB_PATH_MAX characters, then turns every
// '/' into '\' and drops one trailing '\'. Each part may be NULL; with dir
// NULL, `out` is extended as it stands (all NULL: normalisation only). An
// empty dir adds no separator. Returns out; NULL when out is NULL.
char *CADB_make_path(char *out, const char *dir, const char *name, const char *ext);

// Creates the missing disk directories above the file the path names. 1
// on success and for every token path; 0 when a creation fails or the
// path has CADB_PATH_MAX characters or more, with (CADB, CADB_mkdir, 12)
// queued. Directories created before a failure stay.
int CADB_make_parent_dirs(const char *path);

// ---- Whole-file transfer (_ex forms take the stream arguments) -------------

int CADB_read_file_ex(const char *path, void *buf, int len, uint32_t options, void *param);
int CADB_write_file_ex(const char *path, const void *data, int len, uint32_t options, void *param);
int CADB_erase_file_ex(const char *path, uint32_t options, void *param);
int CADB_file_size_ex(const char *path, uint32_t options, void *param);
int CADB_mkdir_ex(const char *path, uint32_t options, void *param);
int CADB_rmdir_ex(const char *path, uint32_t options, void *param);

// The erase's scratch area: zeros are written (and a token's loaded
// content drained) in chunks of at most this many bytes.
#define CADB_ERASE_CHUNK 4096

// File-type bits of an iButton path: 0x8000 file, 0x4000 directory, 0.
int CADB_ibutton_file_mode(const char *path);

// File-type bits used by the iButton and eTR2 answers.
#define CADB_MODE_FILE 0x8000
#define CADB_MODE_DIR 0x4000

// ---- Byte buffers (crypto/cadb/n_buffer) -----------------------------------

// BUFFER (norda_abi.h): data followed by one uncounted NUL, or NULL when
// empty. Contents are zeroed before their memory is released.
BUFFER *BUFFER_new();
// len bytes copied from src (zeros when src is NULL); len < 0 takes
// strlen(src). NULL on failure.
BUFFER *BUFFER_new_from(const void *src, int len);
void BUFFER_clear(BUFFER *buffer);
void BUFFER_free(BUFFER *buffer);
// The whole file in a new BUFFER, or NULL.
BUFFER *BUFFER_read_file(const char *path);
BUFFER *BUFFER_read_file_ex(const char *path, uint32_t options, void *param);

// Function codes (library 66 and library 7) of the storage API's errors.
#define CADB_F_CADB_READ_FILE 319
#define CADB_F_CADB_WRITE_FILE 320
#define CADB_F_CADB_ERASE_FILE 321
#define CADB_F_CADB_MKDIR 376
#define BUF_F_BUFFER_NEW 103
#define BUF_F_BUFFER_NEW_FROM 104
#define BUF_F_BUFFER_READ_FILE 106

// ===========================================================================
// Back-end dispatch
// ===========================================================================
//
// Every token path reaches its back-end through one table per path class.
// A back-end fills a CADB_BACKEND (static storage) and registers it from
// its load at attach, once its vendor library is bound, and unregisters
// (NULL) from its unload at detach:
//
//   static const CADB_BACKEND kRutoken = {BIO_s_rutoken(), ...};
//   int RTSDK_load() { ...bind...; CADB_register_backend(CADB_PATH_RUTOKEN, &kRutoken); }
//   void RTSDK_unload() { CADB_register_backend(CADB_PATH_RUTOKEN, nullptr); ... }
//
// No back-end registered for a class, or a NULL entry, makes the storage
// API answer exactly as when that vendor library is missing: queries no/0,
// sizes and reads -1, streams NULL, listings 0, removals 0, erase 1 (no
// such file); no vendor code is reached. The iButton queries and listings
// need all four of file_exists, find_first, find_next and find_close.
// Entries a class does not use stay NULL (each entry's "Used for" line
// names the classes whose storage operations call it).
//
// Every function takes the full path, class prefix included, as the
// caller gave it (copies at most CADB_PATH_MAX characters long), and must
// accept any text: the storage API does not validate the part behind the
// prefix.

// Listing record of the eToken, ruToken and eToken R2 back-ends
// (ETOKEN_FILE_INFO of crypto/bio/etr2_abi.h, 28 bytes, shared with
// etapi.dll; RUTOKEN_FILE_INFO is the same record). Allocated zero-filled
// by the back-end; the storage API reads `name` (up to 8 bytes, NUL-ended
// or not) and `is_dir` only.
typedef ETOKEN_FILE_INFO TOKEN_FILE_INFO;
typedef ETOKEN_FILE_INFO RUTOKEN_FILE_INFO;

// An ordered list of record pointers that a listing fills. The list does
// not own its items: whoever empties it releases them.
struct CADB_LIST;
CADB_LIST *CADB_LIST_new();  // NULL on allocation failure
// Appends `item` at the end: 1, or 0 when the list cannot grow (the item
// is then not in the list and stays the caller's).
int CADB_LIST_push(CADB_LIST *list, void *item);
// The list's append operation for etapi.dll's ETOKEN_list_files
// (ETR2_list_append_fn): appends a listing record (ETOKEN_FILE_INFO); when
// it cannot, the record is zeroed and released with LIB_free (the vendor
// library cannot release it) and the result is 0.
extern "C" int CADB_LIST_append(void *list, void *record);
int CADB_LIST_count(const CADB_LIST *list);
void *CADB_LIST_item(const CADB_LIST *list, int index);  // NULL outside
// Releases the list; each item first goes to `release` (if not NULL).
void CADB_LIST_free(CADB_LIST *list, void (*release)(void *item));

// Touch Memory records: IBUTTON_DIR_PATH, IBUTTON_ENTRY and
// IBUTTON_EXT_DIR come from crypto/bio/tmex_abi.h (the vendor interface).
// What a path fills: port request, directory chain, entry.
struct IBUTTON_PARSE {
  int16_t port_number;  // -1 initially
  int16_t port_type;    // -1 initially
  IBUTTON_DIR_PATH dir;
  IBUTTON_ENTRY entry;
};
// Directory search owned by its caller: the session stays open from
// find_first to find_close; `parse.entry` receives each entry found.
struct IBUTTON_FINDER {
  int32_t session;  // 0 when no session is open
  IBUTTON_PARSE parse;
};

struct CADB_BACKEND {
  // Stream method: CADB_open_bio creates the BIO with it and sends
  // BIO_C_SET_FILENAME(flags, path); a result <= 0 is a failed open (the
  // method queues its errors). A successful open sets the BIO's size field
  // to the file's size (-1 unknown). Content written is stored when the
  // BIO is freed; BIO_free's result is the write's result.
  // Used for: iButton, eTR2, eToken, ruToken.
  const BIO_METHOD *method;

  // 1 when the path names an existing file (iButton: a file only, not a
  // directory; eToken/ruToken: a file or a directory), else 0.
  // Used for: iButton, eToken, ruToken.
  int (*file_exists)(const char *path);
  // Nonzero when the path names a directory / a file; 0 otherwise and on
  // any failure. eToken/ruToken results are passed on unchanged by
  // CADB_is_dir / CADB_is_file.
  // Used for: eToken, ruToken.
  int (*is_dir)(const char *path);
  int (*is_file)(const char *path);
  // CADB_MODE_FILE, CADB_MODE_DIR, or 0 when absent or unreachable.
  // Used for: eTR2.
  int (*file_mode)(const char *path);
  // Fills the caller's record for the path; nonzero on success.
  // Used for: eTR2.
  int (*get_file_info)(const char *path, TOKEN_FILE_INFO *info);

  // Directory search (iButton): find_first opens a session, positions on
  // the first entry of the directory that holds the path's last component
  // and fills finder->parse.entry; > 0 when an entry was found. find_next
  // advances; > 0 when there is one. find_close ends the session; the
  // storage API calls it after every find_first, whatever it returned,
  // and runs no callback while the session is open.
  // Used for: iButton.
  int (*find_first)(const char *path, IBUTTON_FINDER *finder);
  int (*find_next)(IBUTTON_FINDER *finder);
  void (*find_close)(IBUTTON_FINDER *finder);

  // Appends one TOKEN_FILE_INFO per entry of the directory the path names
  // (eToken/ruToken: subdirectories first, then files) with
  // CADB_LIST_push; nonzero on success, 0 for a file path or a failure.
  // Records pushed stay in the list even when it then fails. A record that
  // cannot be pushed must be released by the back-end.
  // Used for: eTR2, eToken, ruToken.
  int (*list_dir)(const char *path, CADB_LIST *list);
  // Releases one listing record (zeroing it). NULL: the storage API zeroes
  // the record and releases it with LIB_free.
  // Used for: eTR2, eToken, ruToken.
  void (*free_file_info)(TOKEN_FILE_INFO *info);

  // Erase support. delete_bio writes the stream's content (the zeros the
  // erase has written) to the token, then deletes the file the stream has
  // open, and marks the stream so that freeing it writes nothing more;
  // nonzero on success. delete_file deletes the file the path names; 1
  // when it is gone afterwards (also when it never existed).
  // Used for: delete_bio eTR2, eToken, ruToken; delete_file iButton.
  int (*delete_bio)(BIO *bio);
  int (*delete_file)(const char *path);
  // Removes the directory the path names; nonzero on success.
  // Used for: iButton, eTR2, eToken, ruToken.
  int (*rmdir)(const char *path);

  // Token questions. token_inserted: 1 when a token answers at the path's
  // reader (eTR2, eToken, ruToken). get_label / get_id: 1 on success;
  // `len` gives buf's size on entry and receives the value's length; buf
  // NULL asks for the length only (eToken, ruToken). logout: 1 when the
  // token's logout succeeded (eTR2 (always 0), eToken, ruToken).
  // set_passwd_callback: stores the process-wide PIN callback (eToken,
  // ruToken); NULL removes it.
  int (*token_inserted)(const char *path);
  int (*get_label)(const char *path, char *buf, int *len);
  int (*get_id)(const char *path, char *buf, int *len);
  int (*logout)(const char *path);
  void (*set_passwd_callback)(CADB_passwd_cb callback);
};

// Installs (or with NULL removes) the table of a token class; other
// classes are ignored. The table must stay valid until it is removed.
// Called at attach and detach; lookups from other threads see either the
// old or the new table.
void CADB_register_backend(int path_class, const CADB_BACKEND *backend);
// The table of a class, or NULL (always NULL for CADB_PATH_DISK).
const CADB_BACKEND *CADB_backend(int path_class);

#endif  // NORDAIO_CRYPTO_CADB_CADB_H
