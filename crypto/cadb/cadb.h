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
#include "crypto/nordaio/norda_abi.h"  // BUFFER
#include "include/nordaio.h"           // CADB_ARG_*, CADB_DIR_*, callbacks

// ---- Path classes ----------------------------------------------------------

enum {
  CADB_PATH_DISK = 0,
  CADB_PATH_IBUTTON = 1,  // "iButton"
  CADB_PATH_ETR2 = 2,     // "eTR2"
  CADB_PATH_ETOKEN = 3,   // "eToken", "AKS ifdh", "Aladdin Token JC"
  CADB_PATH_RUTOKEN = 4,  // "ruToken", "Aktiv Co. ruToken"
  CADB_PATH_PKCS11 = 5,   // "PKCS11:", "PKCS11 <label>:", "pkcs11:" URIs
  CADB_PATH_CLASSES = 6,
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
int CADB_is_pkcs11_path(const char *path);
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

// Creates every missing disk directory named by the prefixes of `dirs`
// that end at a '\' (dirs ends with '\'; it is modified temporarily). 1,
// or 0 with (CADB, CADB_mkdir, 12) queued.
int CADB_make_directory_chain(char *dirs);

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

// File-type bits of an iButton path: 0x8000 file, 0x4000 directory, 0
// (the iButton back-end's answer; 0 while it is not bound).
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
// Walks that could not report every entry (a composed path too long for
// the storage API, a name no path can spell, a listing the back-end could
// not complete). Not in the name tables.
#define CADB_F_CADB_BY_DIR 377
#define CADB_R_INVALID_CHARACTER 105
#define CADB_R_STRING_TOO_LONG 107
#define BUF_F_BUFFER_NEW 103
#define BUF_F_BUFFER_NEW_FROM 104
#define BUF_F_BUFFER_READ_FILE 106

// ===========================================================================
// Back-ends
// ===========================================================================
//
// Every storage class, the disk included, is one back-end: a table of
// operations that every back-end implements in full, each taking the
// back-end itself first (the shape of an environment or a virtual file
// system). An export classifies its path once, takes the back-end of the
// class and calls its operation; nothing in the storage API asks which
// class it has in hand.
//
//   const CADB_BACKEND *be = CADB_backend(CADB_path_class(path));
//   int mode = be->file_mode(be, path);
//
// A token back-end fills a CADB_BACKEND (static storage) and registers it
// from its load at attach, once its vendor library is bound, and
// unregisters it (NULL) from its unload at detach. For a class with no
// registered back-end CADB_backend gives the missing back-end, which
// answers as when the vendor library is missing: queries no/0, sizes and
// reads -1, streams NULL, listings 0, removals 0, erase 1 (no such file),
// and reaches no vendor code.
//
// Every operation takes the full path, class prefix included, as the
// caller gave it (copies at most CADB_PATH_MAX characters long), and must
// accept any text: the storage API does not validate the part behind the
// prefix.

// Listing record of the eToken, ruToken and eToken R2 back-ends
// (ETOKEN_FILE_INFO of crypto/bio/etr2_abi.h, 28 bytes, shared with
// etapi.dll; RUTOKEN_FILE_INFO is the same record). Allocated zero-filled
// by the back-end; the listing reads `name` (up to 8 bytes, NUL-ended or
// not) and `is_dir` only.
typedef ETOKEN_FILE_INFO TOKEN_FILE_INFO;
typedef ETOKEN_FILE_INFO RUTOKEN_FILE_INFO;

// An ordered list of record pointers that a listing fills. The list does
// not own its items: whoever empties it releases them.
struct CADB_LIST;
CADB_LIST *CADB_LIST_new();  // NULL on allocation failure (queued)
// Appends `item` at the end: 1, or 0 when the list cannot grow (the item
// is then not in the list and stays the caller's; the list is marked
// incomplete and the reason queued).
int CADB_LIST_push(CADB_LIST *list, void *item);
// The list's append operation for etapi.dll's ETOKEN_list_files
// (ETR2_list_append_fn): appends a listing record (ETOKEN_FILE_INFO); when
// it cannot, the record is zeroed and released with LIB_free (the vendor
// library cannot release it) and the result is 0.
extern "C" int CADB_LIST_append(void *list, void *record);
int CADB_LIST_count(const CADB_LIST *list);
void *CADB_LIST_item(const CADB_LIST *list, int index);  // NULL outside
// A listing that had to drop an entry (a record that could not be made or
// appended) marks its list; the listing then fails.
void CADB_LIST_mark_incomplete(CADB_LIST *list);
bool CADB_LIST_incomplete(const CADB_LIST *list);
// Releases the list; each item first goes to `release` (if not NULL).
void CADB_LIST_free(CADB_LIST *list, void (*release)(void *item));

// A directory walk in progress (CADB_by_dir): what to report and to whom.
struct CADB_WALK {
  int flags;  // CADB_DIR_RECURSIVE, CADB_DIR_WITH_DIRS
  CADB_by_dir_cb callback;
  void *user_data;
  // Entries the walk could not report, at any depth: a subdirectory's
  // failure fails the whole walk, while a callback's stop inside a
  // subdirectory ends that subdirectory only.
  mutable int failures;
  // Subdirectories entered below the path of the export (0 at its top):
  // a subdirectory that a listing named but that cannot be found is a
  // failure, not an empty answer.
  mutable int depth;
};
// Hands one full path to the walk's callback: 1 to go on, 0 when the
// callback said stop.
int CADB_walk_report(const CADB_WALK *walk, const char *path);
// dir + one separator + name into `out` (CADB_PATH_BUF bytes), when the
// result stays within what the storage API accepts; false otherwise (a
// listing never hands out a path cut short).
bool CADB_join_path(char *out, const char *dir, const char *name);
// Copies `path` with '/' turned into '\\' (a token walk's working copy)
// into `out` (CADB_PATH_BUF bytes); false when it does not fit in
// CADB_PATH_MAX characters.
bool CADB_separator_copy(const char *path, char *out);
// Record (and count in the walk) that a walk could not hand out an entry (reason
// CADB_R_STRING_TOO_LONG, CADB_R_INVALID_CHARACTER, ERR_R_MALLOC_FAILURE).
void CADB_walk_unlisted(const CADB_WALK *walk, int reason, const char *dir, const char *name);
// Records that a directory could not be listed completely (`memory`: for
// want of memory). The walk then answers 0.
void CADB_walk_failed(const CADB_WALK *walk, const char *dir, bool memory);

struct CADB_BACKEND {
  const char *name;  // for messages: "disk", "iButton", ...
  void *impl;        // the back-end's own state, for its operations

  // Opens a stream on the file: flags are BIO_MODE_* (the mode strings of
  // CADB_open_bio), args the stream arguments (NULL: none); they reach the
  // stream's open directly, typed. NULL on failure, the reason queued. A
  // successful open sets the BIO's size field to the file's size (-1
  // unknown). What is written is stored by the stream's flush (the
  // commit), else by its free.
  BIO *(*open)(const CADB_BACKEND *be, const char *path, long flags, const CADB_BIO_ARGS *args);
  // 1 when the path can be reached with the access mode (0 existence, 2
  // write, 4 read, 6 both); token back-ends answer existence (a file or a
  // directory) whatever the mode.
  int (*access)(const CADB_BACKEND *be, const char *path, int mode);
  // CADB_MODE_FILE, CADB_MODE_DIR, or 0 when absent or unreachable.
  int (*file_mode)(const CADB_BACKEND *be, const char *path);
  // The file's size in bytes, or -1.
  int (*file_size)(const CADB_BACKEND *be, const char *path, const CADB_BIO_ARGS *args);
  // Reads at most len bytes from the start of the file: the count, or -1
  // (the reason queued).
  int (*read)(const CADB_BACKEND *be, const char *path, void *buf, int len, const CADB_BIO_ARGS *args);
  // The last step of an erase: the stream `zeroed` (opened "r+b" on the
  // path, its content replaced by as many zeros as the file held) is
  // stored and the file deleted. The operation frees the stream. 1 when the
  // file is gone.
  int (*remove)(const CADB_BACKEND *be, BIO *zeroed, const char *path);
  // Creates the directory (and what is missing above it); removes an
  // (empty) directory. 1 on success.
  int (*mkdir)(const CADB_BACKEND *be, const char *path, const CADB_BIO_ARGS *args);
  int (*rmdir)(const CADB_BACKEND *be, const char *path, const CADB_BIO_ARGS *args);
  // Lists the path (CADB_by_dir): reports entries through the walk in the
  // back-end's order. 1 when every entry was reported, 0 when the callback
  // said stop or the listing failed (the reason queued).
  int (*by_dir)(const CADB_BACKEND *be, const char *path, const CADB_WALK *walk);

  // Token questions: presence (disk and iButton: 1), label and identifier
  // (1 on success; `len` gives buf's size on entry and receives the value's
  // length; buf NULL asks for the length only), logout (1 when done or
  // nothing to do), and the process-wide PIN callback (NULL removes it).
  int (*token_inserted)(const CADB_BACKEND *be, const char *path);
  int (*get_label)(const CADB_BACKEND *be, const char *path, char *buf, int *len);
  int (*get_id)(const CADB_BACKEND *be, const char *path, char *buf, int *len);
  int (*logout)(const CADB_BACKEND *be, const char *path);
  void (*set_passwd_callback)(const CADB_BACKEND *be, CADB_passwd_cb callback);

  // True for the token back-ends: their streams hold the whole file in
  // memory (an update open loads it; an erase drains it before it writes
  // the zeros).
  bool whole_file;

  // A back-end that erases by name (zeros over the stored value, then the
  // deletion, with the stream arguments of the erase) sets this; NULL: the
  // erase goes through access, file_size, open and remove. 1 when no such
  // file remains (also when there was none), 0 when it could not be told
  // or done.
  int (*erase)(const CADB_BACKEND *be, const char *path, const CADB_BIO_ARGS *args);

  // Whether the file or directory is there, for an erase: 1 present, 0
  // absent (the device or the system said "no such file"), -1 when it could
  // not be told (no vendor library, no token, a refused PIN, ...; the
  // reason queued). NULL: the existence query of `access` answers.
  int (*presence)(const CADB_BACKEND *be, const char *path, const CADB_BIO_ARGS *args);
};
// Refused logins on this thread: a back-end counts each login the token
// refused; an operation of several steps reads the count before and after
// a step and stops at the first refusal (a wrong PIN is tried once per
// call).
void CADB_note_login_refused();
unsigned CADB_login_refusals();
// Writes that failed for want of room on the device or the disk, on this
// thread: the storage layers count each (a full disk, a token or iButton
// without room for the file); a caller compares the count before and after
// a step to tell "no room" from other failures.
void CADB_note_no_room();
unsigned CADB_no_room_count();

// ---- Key-store records ------------------------------------------------------
//
// A key-store write keeps the record of its transaction in one file beside
// the master-key file, under a name reserved for the library in every
// storage class: "~ndpse.rec" on disk and PKCS#11 (never one of the
// disk's temporaries, so their clean-up leaves it), "NDTX.126" on an
// iButton, identifier fffd on ruToken, eToken and eToken R2. The storage
// layers refuse writes to it except inside a CADB_RecordWrite scope of the
// calling thread; reads and erases of it work as for any file.
#define CADB_RECORD_NAME "~ndpse.rec"
#define CADB_RECORD_IBUTTON_NAME "NDTX"
#define CADB_RECORD_IBUTTON_EXT 126
#define CADB_RECORD_TOKEN_ID 0xFFFD
// The record's name in a directory of the class ("~ndpse.rec", "NDTX.126",
// "fffd").
const char *CADB_record_name(int path_class);
// True when the last component of a disk or PKCS#11 path (or a bare name)
// is the record's name, in any letter case.
bool CADB_is_record_name(const char *name);
// True inside a CADB_RecordWrite scope of this thread.
bool CADB_record_write_allowed();
// The reason a write to the reserved name was refused, attached to the
// family's error.
#define CADB_RECORD_REFUSAL "the name is reserved for the library's key-store records; nothing was written"

class CADB_RecordWrite {
 public:
  CADB_RecordWrite();
  ~CADB_RecordWrite();
  CADB_RecordWrite(const CADB_RecordWrite &) = delete;
  CADB_RecordWrite &operator=(const CADB_RecordWrite &) = delete;
};

// The back-end's answer to `presence`.
int CADB_presence(const CADB_BACKEND *be, const char *path, const CADB_BIO_ARGS *args);

// The PKCS#11 back-end (crypto/cadb/n_p11): registered at attach (its
// module is loaded on first use), removed at detach.
void CADB_p11_register();
void CADB_p11_unregister();

// Installs (or with NULL removes) the back-end of a token class; other
// classes are ignored. The table must stay valid until it is removed.
// Called at attach and detach; lookups from other threads see either the
// old or the new table.
void CADB_register_backend(int path_class, const CADB_BACKEND *backend);
// The back-end of a class: never NULL (the disk back-end for
// CADB_PATH_DISK, the missing back-end for an unregistered token class).
const CADB_BACKEND *CADB_backend(int path_class);
// The back-end registered for a token class, or NULL (tests, unload).
const CADB_BACKEND *CADB_registered_backend(int path_class);
const CADB_BACKEND *CADB_disk_backend();
const CADB_BACKEND *CADB_missing_backend();

// ---- Building blocks the token back-ends share --------------------------

// Opens a BIO of `method` and opens it on the path through `open` (the
// stream's typed open): the BIO, or NULL (the BIO freed).
BIO *CADB_open_stream(const BIO_METHOD *method, long (*open)(BIO *, long, const char *, const CADB_BIO_ARGS *),
                      const char *path, long flags, const CADB_BIO_ARGS *args);
// Size and content of a token file through a stream opened "rb".
int CADB_stream_file_size(const CADB_BACKEND *be, const char *path, const CADB_BIO_ARGS *args);
int CADB_stream_read(const CADB_BACKEND *be, const char *path, void *buf, int len, const CADB_BIO_ARGS *args);
// A token directory comes into being with a file in it: writes a one-byte
// marker file "0001" (`marker_ext` NULL) or "0001.<marker_ext>" into the
// directory, then erases it. 1 when the directory exists afterwards (and
// also when it was there already); 0 when a file is in the way.
int CADB_token_mkdir(const CADB_BACKEND *be, const char *path, const CADB_BIO_ARGS *args, const char *marker_ext);
// Only the marker steps, for a back-end that has made sure no directory of
// that name is there yet.
int CADB_token_mkdir_marker(const char *path, const CADB_BIO_ARGS *args, const char *marker_ext);
// Before a token directory is removed: writes and erases the marker (so
// that the back-end reaches, and logs in to, the directory; a file of the
// marker's name that is there already is left alone), then empties the
// thread's error queue.
int CADB_token_rmdir_prepare(const CADB_BACKEND *be, const char *path, const CADB_BIO_ARGS *args);
// Reports the entries of a token listing (TOKEN_FILE_INFO records), each
// as dir + '\' + name. `descend`: with CADB_DIR_RECURSIVE, the
// subdirectories are walked first (depth first, through the back-end's
// by_dir; a stop inside ends that subdirectory only). `all_dirs`:
// directories are reported whatever the flags (otherwise only with
// CADB_DIR_WITH_DIRS). An empty name (the library's hidden shadow) is
// passed over; a name that is no identifier of four hexadecimal digits
// (which as a path would name another entry or none) is not reported and
// counts as an entry that could not be listed, with its reason queued.
// 1, or 0 when the callback said stop or an entry could not be reported.
int CADB_walk_entries(const CADB_BACKEND *be, const char *dir, const CADB_LIST *entries, const CADB_WALK *walk,
                      bool descend, bool all_dirs);

#endif  // NORDAIO_CRYPTO_CADB_CADB_H
