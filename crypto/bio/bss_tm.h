// The Touch Memory (iButton) back-end (module crypto/bio/bss_tm): files on
// iButton devices through the file-system library ibfs32.dll, bound by
// name at attach (crypto/bio/tmex_abi.h gives its records and functions).
//
// Paths: "iButton" (any letter case; text up to the first ':' is
// ignored), ':', then '\'-separated directory names of at most 4
// characters (at most 10 are used) and a file NAME.EXT, NAME of at most 4
// characters, EXT a decimal number whose low 8 bits are the extension.
// The adapter port never appears in a path: it comes from the TMEX
// settings ("DefaultPortNum" / "DefaultPortType") or from trying the ports
// type 1 numbers 1..15, then type 2 numbers 1..15.
//
// Every operation opens its own vendor session and ends it before it
// returns (a directory search: from find_first to find_close). Each
// session works with a state buffer of its own, so sessions on different
// ports may run on several threads at once.
#ifndef NORDAIO_CRYPTO_BIO_BSS_TM_H
#define NORDAIO_CRYPTO_BIO_BSS_TM_H

#include <stdint.h>

#include "crypto/bio/bio.h"
#include "crypto/bio/tmex_abi.h"
#include "crypto/cadb/cadb.h"

// Result of a call through a function that is not bound.
#define IBUTTON_UNBOUND (-201)
// Entries of the adapter-port cache at most.
#define IBUTTON_PORT_CACHE_SIZE 10
// Bytes loaded when a file is opened for reading (and asked of TMReadFile).
#define IBUTTON_READ_MAX 8192
// The registry key of the TMEX settings (under HKEY_LOCAL_MACHINE).
#define IBUTTON_SETTINGS_KEY "Software\\Dallas Semiconductor\\iButton TMEX\\3.00"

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

// Function codes (library 7) of the back-end's errors.
#define IBUTTON_F_FILE_NEW 110
#define IBUTTON_F_FILE_CLOSE 115
#define IBUTTON_F_FILE_OPEN 118

// The family context of an open Touch Memory stream.
struct IBUTTON_FILE {
  int16_t port_number;  // -1 until the open chose a port
  int16_t port_type;    // -1 until chosen
  IBUTTON_DIR_PATH dir;
  IBUTTON_ENTRY entry;
  uint32_t flags;  // open-mode flags, 0 until the open stores them
  void *work;      // the session of a load, commit or delete under way; NULL otherwise
};

// The name reserved in every directory for the library's shadow copy of a
// file being replaced on a directly written device (crypto/bio/bss_token.h);
// new files are never written under it.
#define IBUTTON_SHADOW_NAME "NDSW"
#define IBUTTON_SHADOW_EXT 126

// ---- Binding and ports ---------------------------------------------------

// Loads ibfs32.dll, binds the 16 functions (all or nothing) and registers
// the back-end with the storage API: 1, or IBUTTON_UNBOUND.
int IBUTTON_load();
// Unregisters the back-end, releases the library and empties the port
// cache.
void IBUTTON_unload();
bool IBUTTON_bound();

// Opens a session, retrying every millisecond for 10 seconds while the
// port is busy: the handle (> 0) or the last result (0 busy, < 0 failure).
int32_t IBUTTON_start_session(int16_t number, int16_t type);
// Ends a session; a failed end is tried once more and queued (the session
// counts as ended).
void IBUTTON_end_session(int32_t session);
// 1 when TMFirst answers 1 (a device on the session's port).
int IBUTTON_device_present(int32_t session, void *state);
// TMSetup on the session's port: the vendor's answer (1 or 2: usable).
int16_t IBUTTON_setup(int32_t session);
// 1 when the settings name a valid port (both values 0..15).
int IBUTTON_read_default_port(int16_t *number, int16_t *type);
// 1 when the port is in the cache, or a session opens on it and TMSetup
// answers 1 or 2 (the port is then cached).
int IBUTTON_check_port(int16_t number, int16_t type);
// Chooses the port for an operation: the default port when it works, else
// the first that works in the scan order. 1 with both set, or 0.
int IBUTTON_select_port(int16_t *number, int16_t *type);
// Entries of the port cache now (tests).
int IBUTTON_port_cache_count();
// Empties the port cache (unload).
void IBUTTON_port_cache_clear();

// ---- File system ---------------------------------------------------------

// Fills the port request (always 0, 0), the directory chain and the
// entry from an iButton path; dir or entry may be NULL. 1 for an iButton
// path, else 0. Unusable names give an entry with extension 127 (see the
// verdict of IBUTTON_parse_path_exact).
int IBUTTON_parse_path(const char *path, int16_t *number, int16_t *type, IBUTTON_DIR_PATH *dir,
                       IBUTTON_ENTRY *entry);
// The same parse with a verdict in *exact: IBUTTON_EXACT_CHAIN when the
// device can hold the directory chain as written (at most
// IBUTTON_MAX_DEPTH levels of at most four characters, the path not cut),
// and IBUTTON_EXACT_ENTRY as well when it can hold the last name too (at
// most four characters, no extension or a decimal one of 0 to 255). A name
// it cannot hold exactly is never mapped onto another one: operations on
// it are refused. dir and entry may be NULL when only the verdict is asked.
#define IBUTTON_EXACT_CHAIN 1u
#define IBUTTON_EXACT_ENTRY 2u
int IBUTTON_parse_path_exact(const char *path, int16_t *number, int16_t *type, IBUTTON_DIR_PATH *dir,
                             IBUTTON_ENTRY *entry, unsigned *exact);
// 1 when the iButton path names a file (or directory; with chain_only, a
// directory chain) the device can hold exactly, and for a path that is no
// iButton path; else 0 with the refusal queued: (32, 118, 109) and what
// the device can hold.
int IBUTTON_check_name(const char *path, int chain_only);
// Queues that refusal.
void IBUTTON_refuse_name();
// 1 unless the path would create "." or ".." as a name (a level or the
// entry); else 0 with (32, 118, 109) queued. Existing such names stay
// readable and removable: only opens that create or replace ask this.
int IBUTTON_check_new_name(const char *path);
// TMChangeDirectory to the chain: 1 when it answers 1.
int IBUTTON_enter_dir(int32_t session, void *state, IBUTTON_DIR_PATH *dir);
// Enters the chain, creating (upper-case) levels that are missing, each
// with a program job when the device asks for one. 1 on success; 0 with
// (7, 115, 2) queued.
int IBUTTON_make_dirs(int32_t session, void *state, const IBUTTON_DIR_PATH *dir);

// Direct operations; they queue no errors (their callers do).
int IBUTTON_file_exists(const char *path);
// For an erase: 1 the file is there, 0 the device says no such file or
// directory, -1 when it could not tell.
int IBUTTON_file_presence(const char *path);
int IBUTTON_delete_file(const char *path);
// Removes the directory the path's last name names as written ("X.1" is
// the directory X.1, never the file X with extension 1); 1 when it is gone
// afterwards, 0 for the root or a chain the device cannot hold.
int IBUTTON_rmdir(const char *path);
// find_first: > 0 with the first entry, 0 for an empty directory or a
// search that could not start on the device, -1 (with the reason queued)
// when the search could not be set up in memory.
int IBUTTON_find_first(const char *path, IBUTTON_FINDER *finder);
// find_next: > 0 with the next entry, 0 at the end of the directory, -1
// (with the reason queued) when the device failed midway.
int IBUTTON_find_next(IBUTTON_FINDER *finder);
void IBUTTON_find_close(IBUTTON_FINDER *finder);

// File-type bits of a path: CADB_MODE_FILE when the file opens,
// CADB_MODE_DIR for a path that ends in a separator or whose last
// component is a subdirectory (extension 127) of its directory, else 0.
int IBUTTON_file_mode(const char *path);

// ---- Stream method -------------------------------------------------------

const BIO_METHOD *BIO_s_touch_memory();
// The token stream family of the back-end (for its lock).
struct TOKEN_FAMILY;
const TOKEN_FAMILY *IBUTTON_family();
// The typed open of a Touch Memory BIO (BIO_C_SET_FILENAME does the same);
// the stream arguments mean nothing to this back-end.
long IBUTTON_open(BIO *b, long flags, const char *path, const CADB_BIO_ARGS *args);
// The back-end's table for the storage API (registered while bound).
const CADB_BACKEND *IBUTTON_backend();
// A new record (port -1/-1, empty chain and entry), or NULL with
// (7, 110, 33) queued. The file's bytes live in the token stream that
// holds the record (crypto/bio/bss_token.h).
IBUTTON_FILE *IBUTTON_file_new();

#endif  // NORDAIO_CRYPTO_BIO_BSS_TM_H
