// The simulated SDK token libraries: rtapilt.dll / librtapilt.so (ruToken)
// and etsdk.dll / libetsdk.so (eToken SDK). One model, compiled into both
// modules with the flavour's constants; each module exports its vendor's
// 31 functions (crypto/bio/sdk_abi.h) and the test controls below, whose
// names carry the module's prefix: RTSIM_<name> in rtapilt, ETSIM_<name>
// in etsdk (RTSIM_add_reader, ETSIM_add_reader, ...). Every control uses
// the C calling convention.
//
// Model.
//   Readers: a name (at most 259 characters), a status word (0 = the
//   reader is out of service; readers are added with status 1) and at most
//   one inserted token. Binding a reader without a token fails.
//   Tokens: a serial (the identifier the ID call returns), a label, a PIN,
//   login flags, a PIN retry counter, and a tree of directories and files
//   named by 16-bit identifiers under the root 0xF001 (ruToken) or 0xF007
//   (eToken SDK). Files and directories of a directory share one
//   identifier space. A file's size is fixed when it is created; writes
//   past its end fail. A directory is removed only when it is empty; the
//   root is never removed. A token holds at most its capacity in bytes of
//   file content (SDKSIM_DEFAULT_CAPACITY unless set): a file create that
//   would pass it answers SDKSIM_E_DISK_FULL.
//   Login flags (bits): SDKSIM_LOGIN_READ (file reads and enumerations),
//   SDKSIM_LOGIN_WRITE (creating, writing, deleting), SDKSIM_LOGIN_OPEN
//   (opening the root, directories and files, and their information). A
//   call of a class whose flag is set answers the login request while
//   the token is not logged in: 0x81116982 (ruToken) or 0x80316982 (eToken
//   SDK; any negative value with low half 0x6982 means the same there).
//   A login lasts until a logout, the token's removal, or the end of the
//   process; binding and unbinding leave it alone. A wrong PIN counts down the token's
//   retries (15) and answers, as a card's status word does (ISO/IEC
//   7816-4 63Cx), SDKSIM_E_WRONG_PIN with the retries left in its low
//   four bits (SDKSIM_WRONG_PIN(n)); at 0 every login answers
//   SDKSIM_E_PIN_BLOCKED (status word 6983) until the PIN is set again.
//   Logout always succeeds on a bound token, logged in or not.
//   Label and identifier calls: with a NULL buffer the length is stored;
//   with a buffer whose size (the length word on entry) is below the
//   length the call fails with SDKSIM_E_BUFFER; the length counts the
//   text and its terminating NUL, which is written too.
//   Enumerations (readers, subdirectories, files) take a snapshot at their
//   open and end with SDK_E_NO_MORE_ITEMS (0x80070103). A directory or
//   file entry's 32-bit word is the attribute word it was created with.
//
// Handles: every open enumeration, bound token, directory and file is a
// handle of this process; SDKSIM_open_handles counts them (0 once every
// context is released). A handle whose file or directory is deleted, or
// whose token is removed, answers errors until it is closed.
//
// Trace and faults: every vendor call appears as one line, e.g.
// "rtlWriteFile file=12 offset=0 len=300" (PINs appear as their length
// only). <prefix>fault(name, n, result) makes the nth next call of that
// vendor function answer `result` without doing its work.
//
// State (readers, tokens, trees, retry counters) persists in
// $NORDAIO_SIM_HOME/rtapilt.state or etsdk.state when that variable is
// set, else in the module's memory. Handles, logins, the trace and faults
// belong to the process.
//
// Paths of the controls name a node below the root as identifiers
// separated by '/', e.g. "1a2b/a001"; "" is the root.
#ifndef NORDAIO_SIM_SDK_COMMON_SDK_SIM_H
#define NORDAIO_SIM_SDK_COMMON_SDK_SIM_H

#include <stdint.h>

#include "crypto/bio/sdk_abi.h"

#define SDKSIM_LOGIN_READ 1u
#define SDKSIM_LOGIN_WRITE 2u
#define SDKSIM_LOGIN_OPEN 4u

#define SDKSIM_PIN_RETRIES 15
#define SDKSIM_DEFAULT_CAPACITY (256u * 1024u)

// Results of the simulated libraries besides those in sdk_abi.h.
#define SDKSIM_E_INVALID_HANDLE ((SDK_RESULT)0x80070006u)
#define SDKSIM_E_NOT_FOUND ((SDK_RESULT)0x80070002u)       // no file of that identifier
#define SDKSIM_E_PATH_NOT_FOUND ((SDK_RESULT)0x80070003u)  // no directory of that identifier
#define SDKSIM_E_ACCESS_DENIED ((SDK_RESULT)0x80070005u)
#define SDKSIM_E_INVALID_ARG ((SDK_RESULT)0x80070057u)
#define SDKSIM_E_BUFFER ((SDK_RESULT)0x8007007Au)
#define SDKSIM_E_DIR_NOT_EMPTY ((SDK_RESULT)0x80070091u)
#define SDKSIM_E_DISK_FULL ((SDK_RESULT)0x80070070u)
#define SDKSIM_E_EXISTS ((SDK_RESULT)0x800700B7u)
#define SDKSIM_E_UNKNOWN_READER ((SDK_RESULT)0x80100009u)
#define SDKSIM_E_NO_TOKEN ((SDK_RESULT)0x8010000Cu)
#define SDKSIM_E_READER_UNAVAILABLE ((SDK_RESULT)0x80100017u)
#define SDKSIM_E_TOKEN_REMOVED ((SDK_RESULT)0x80100069u)
#define SDKSIM_E_WRONG_PIN ((SDK_RESULT)0x800763C0u)  // | retries left (0-15)
#define SDKSIM_WRONG_PIN(left) ((SDK_RESULT)(0x800763C0u | ((left) > 15 ? 15u : (uint32_t)(left))))
#define SDKSIM_E_PIN_BLOCKED ((SDK_RESULT)0x80076983u)
#define ETSDK_SIM_E_SECURITY ((SDK_RESULT)0x80316982u)

// Answers of <prefix>node.
#define SDKSIM_ABSENT 0
#define SDKSIM_FILE 1
#define SDKSIM_DIR 2

#ifdef __cplusplus
extern "C" {
#endif

// Control signatures (the same in both modules; only the prefix differs).
typedef void (*SDKSIM_reset_fn)(void);
// Adds a reader (status 1, no token); 0 when the name is taken or too long.
typedef int (*SDKSIM_add_reader_fn)(const char *name);
typedef int (*SDKSIM_remove_reader_fn)(const char *name);
typedef int (*SDKSIM_set_reader_status_fn)(const char *name, uint32_t status);
// Inserts the token `serial` into a reader (taking it out of any other
// reader). A new serial creates a token with an empty root; label and PIN
// (either may be NULL) replace those of an existing one.
typedef int (*SDKSIM_insert_token_fn)(const char *reader, const char *serial, const char *label,
                                      const char *pin, uint32_t login_flags);
typedef int (*SDKSIM_eject_token_fn)(const char *reader);
typedef int (*SDKSIM_set_pin_fn)(const char *serial, const char *pin);
typedef int (*SDKSIM_set_login_flags_fn)(const char *serial, uint32_t flags);
// Bytes of file content the token holds.
typedef int (*SDKSIM_set_capacity_fn)(const char *serial, uint32_t bytes);
// 1 while this process is logged in to the token.
typedef int (*SDKSIM_logged_in_fn)(const char *serial);
// The value answered for a login request (default as above).
typedef void (*SDKSIM_set_login_request_fn)(uint32_t value);
typedef void (*SDKSIM_fault_fn)(const char *function, int nth, int32_t result);
typedef void (*SDKSIM_clear_faults_fn)(void);
// The trace, one call a line; returns the full length.
typedef int (*SDKSIM_trace_fn)(char *buf, int size);
typedef void (*SDKSIM_clear_trace_fn)(void);
typedef int (*SDKSIM_call_count_fn)(const char *function);
// Writes a file (creating directories on the way; replacing a file of
// that identifier), bypassing logins.
typedef int (*SDKSIM_put_fn)(const char *serial, const char *path, const void *data, int len,
                             uint32_t attr);
typedef int (*SDKSIM_mkdir_fn)(const char *serial, const char *path);
// A file's content: its full length (copies at most size bytes); -1 when
// there is no such file.
typedef int (*SDKSIM_get_fn)(const char *serial, const char *path, void *buf, int size);
// SDKSIM_ABSENT, SDKSIM_FILE or SDKSIM_DIR; the attribute word into *attr.
typedef int (*SDKSIM_node_fn)(const char *serial, const char *path, uint32_t *attr);
typedef int (*SDKSIM_open_handles_fn)(void);

// Exported by every simulator module, for the device tool.
typedef int (*SIM_init_defaults_fn)(void);
typedef int (*SIM_describe_fn)(char *buf, int size);
typedef void (*SIM_reset_fn)(void);

#ifdef __cplusplus
}  // extern "C"
#endif

// Defaults created by SIM_init_defaults (login required for writes).
#define RTSIM_DEFAULT_READER "Aktiv Co. ruToken 0"
#define RTSIM_DEFAULT_SERIAL "0a1b2c3d"
#define RTSIM_DEFAULT_LABEL "ruToken"
#define RTSIM_DEFAULT_PIN "12345678"
#define ETSIM_DEFAULT_READER "AKS ifdh 0"
#define ETSIM_DEFAULT_SERIAL "4e5f6071"
#define ETSIM_DEFAULT_LABEL "eToken"
#define ETSIM_DEFAULT_PIN "1234567890"

#endif  // NORDAIO_SIM_SDK_COMMON_SDK_SIM_H
