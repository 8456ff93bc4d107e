// The interface of the iButton (Touch Memory) file-system library
// ibfs32.dll / libibfs32.so: its records and the 16 functions the Touch
// Memory back-end binds. Shared by the back-end (crypto/bio/bss_tm) and the
// simulated library (sim/ibfs32), so both agree on every byte.
//
// Plain C layouts. Functions use the C calling convention and are exported
// under their plain names.
#ifndef NORDAIO_CRYPTO_BIO_TMEX_ABI_H
#define NORDAIO_CRYPTO_BIO_TMEX_ABI_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define TMEX_CALL __cdecl
#else
#define TMEX_CALL
#endif

// Size of the state buffer handed to every call that takes one.
#define IBUTTON_STATE_BUFFER_SIZE 15360
// Extension that marks a subdirectory.
#define IBUTTON_EXT_DIR 127
// Names of a directory chain at most.
#define IBUTTON_MAX_DEPTH 10
// Bytes of a name (padded with blanks).
#define IBUTTON_NAME_LEN 4

// Directory path passed to TMChangeDirectory.
struct IBUTTON_DIR_PATH {
  uint8_t count;  // names in use, 0..10 (0: the root)
  char ref;       // '\\': the chain starts at the root
  char names[IBUTTON_MAX_DEPTH][IBUTTON_NAME_LEN];  // from the root, blank-padded
};

// File entry: name and extension; the remaining bytes belong to the file
// system library.
struct IBUTTON_ENTRY {
  char name[IBUTTON_NAME_LEN];  // blank-padded
  uint8_t ext;                  // 0..255; IBUTTON_EXT_DIR for a directory
  uint8_t vendor[37];
};

static_assert(sizeof(IBUTTON_DIR_PATH) == 42, "directory path record is 42 bytes");
static_assert(offsetof(IBUTTON_DIR_PATH, ref) == 1, "reference character at offset 1");
static_assert(offsetof(IBUTTON_DIR_PATH, names) == 2, "names at offset 2");
static_assert(sizeof(IBUTTON_ENTRY) == 42, "file entry record is 42 bytes");
static_assert(offsetof(IBUTTON_ENTRY, ext) == 4, "extension at offset 4");

extern "C" {

// Session handle: > 0 open, 0 port busy, < 0 failure.
typedef int32_t(TMEX_CALL *TMExtendedStartSession_fn)(int16_t port_num, int16_t port_type,
                                                      void *session_options);
typedef int16_t(TMEX_CALL *TMEndSession_fn)(int32_t session);
typedef int16_t(TMEX_CALL *TMFirstFile_fn)(int32_t session, void *state, IBUTTON_ENTRY *entry);
typedef int16_t(TMEX_CALL *TMNextFile_fn)(int32_t session, void *state, IBUTTON_ENTRY *entry);
typedef int16_t(TMEX_CALL *TMOpenFile_fn)(int32_t session, void *state, IBUTTON_ENTRY *entry);
typedef int16_t(TMEX_CALL *TMCreateFile_fn)(int32_t session, void *state, int16_t *count,
                                            IBUTTON_ENTRY *entry);
typedef int16_t(TMEX_CALL *TMCloseFile_fn)(int32_t session, void *state, int16_t handle);
typedef int16_t(TMEX_CALL *TMReadFile_fn)(int32_t session, void *state, int16_t handle,
                                          uint8_t *buffer, int16_t max_len);
typedef int16_t(TMEX_CALL *TMWriteFile_fn)(int32_t session, void *state, int16_t handle,
                                           const uint8_t *data, int16_t len);
typedef int16_t(TMEX_CALL *TMDeleteFile_fn)(int32_t session, void *state, IBUTTON_ENTRY *entry);
typedef int16_t(TMEX_CALL *TMChangeDirectory_fn)(int32_t session, void *state, int16_t operation,
                                                 IBUTTON_DIR_PATH *dir);
typedef int16_t(TMEX_CALL *TMDirectoryMR_fn)(int32_t session, void *state, int16_t operation,
                                             IBUTTON_ENTRY *entry);
typedef int16_t(TMEX_CALL *TMCreateProgramJob_fn)(int32_t session, void *state);
typedef int16_t(TMEX_CALL *TMDoProgramJob_fn)(int32_t session, void *state);
typedef int16_t(TMEX_CALL *TMFirst_fn)(int32_t session, void *state);
typedef int16_t(TMEX_CALL *TMSetup_fn)(int32_t session);

}  // extern "C"

// The 16 functions in binding order: X(name).
#define TMEX_FUNCTIONS(X)   \
  X(TMExtendedStartSession) \
  X(TMEndSession)           \
  X(TMFirstFile)            \
  X(TMNextFile)             \
  X(TMOpenFile)             \
  X(TMCreateFile)           \
  X(TMCloseFile)            \
  X(TMReadFile)             \
  X(TMWriteFile)            \
  X(TMDeleteFile)           \
  X(TMChangeDirectory)      \
  X(TMDirectoryMR)          \
  X(TMCreateProgramJob)     \
  X(TMDoProgramJob)         \
  X(TMFirst)                \
  X(TMSetup)

#endif  // NORDAIO_CRYPTO_BIO_TMEX_ABI_H
