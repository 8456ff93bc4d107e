// Test controls of the simulated eToken R2 library (etapi.dll /
// libetapi.so). The vendor functions themselves are declared in
// crypto/bio/etr2_abi.h; these are the extra exports for tests and for the
// device tool, all with the C calling convention.
//
// Model. The simulator holds smart-card readers, each with a name and at
// most one token. A token is an eToken R2 (answers ETOKEN_get_config) or a
// card of another kind (opens, but refuses the configuration query and
// every file call), with a serial number, an optional PIN, a memory size,
// and a tree of files and directories named by 16-bit identifiers. A token
// path is an identifier chain: 4 hexadecimal digits per component (either
// letter case), starting with the root 3f00, e.g. 3f00e007a001. A fresh
// token holds the root and the application directory 3f00e007.
//
// Sessions: ETOKEN_init opens the token of the named reader into the
// context and sets its session word; ETOKEN_close ends the session. A
// session ends its use when its token is pulled out or replaced.
//
// Login: on a token with a PIN, creating, deleting and writing need a
// login. The library logs in by itself at the first such call, with the
// PIN of the stream arguments at offset 336 of the context (ETR2_ARG_PIN
// set and a text param); ETOKEN_login does the same explicitly. Reading
// and querying need no login.
//
// Errors: a failing call leaves function code, reason (ETR2SIM_R_*), source
// file and line in the context's error fields; a successful call leaves
// them as they are.
//
// Limits: a file holds at most 65535 bytes; the files of a token together
// at most its memory size (32768 bytes unless set); 16 levels of
// directories below the root.
//
// Trace: every vendor call appears as one line, "ETOKEN_read path=3f00e007a001
// offset=0 count=12". Faults: ETR2SIM_fail_call makes the nth next call of
// a vendor function answer a given result without doing its work; a
// result of 0 leaves the error ETR2SIM_R_DEVICE_ERROR.
//
// State (readers, tokens, files) persists in $NORDAIO_SIM_HOME/etapi.state
// when that variable is set, else in the module's memory. Sessions, the
// trace and faults belong to the process.
#ifndef NORDAIO_SIM_ETAPI_ETAPI_SIM_H
#define NORDAIO_SIM_ETAPI_ETAPI_SIM_H

#include <stdint.h>

#ifdef __cplusplus
#include <type_traits>
#endif

#include "crypto/bio/etr2_abi.h"

// Reasons the simulated library leaves in the context (above the numbers
// that have names of their own in the library's tables).
#define ETR2SIM_R_READER_NOT_FOUND 201
#define ETR2SIM_R_NO_TOKEN 202
#define ETR2SIM_R_NOT_OPEN 203
#define ETR2SIM_R_TOKEN_REMOVED 204
#define ETR2SIM_R_NOT_SUPPORTED 205
#define ETR2SIM_R_BAD_ARGUMENT 206
#define ETR2SIM_R_NOT_FOUND 207
#define ETR2SIM_R_EXISTS 208
#define ETR2SIM_R_NOT_A_DIRECTORY 209
#define ETR2SIM_R_IS_A_DIRECTORY 210
#define ETR2SIM_R_NOT_EMPTY 211
#define ETR2SIM_R_OUT_OF_RANGE 212
#define ETR2SIM_R_NO_SPACE 213
#define ETR2SIM_R_LOGIN_REQUIRED 214
#define ETR2SIM_R_PIN_INCORRECT 215
#define ETR2SIM_R_DEVICE_ERROR 216
#define ETR2SIM_R_NO_MEMORY 217
#define ETR2SIM_R_LIST_REFUSED 218
#define ETR2SIM_R_ACCESS_DENIED 219

// Token kinds for ETR2SIM_insert_token.
#define ETR2SIM_TOKEN_R2 0
#define ETR2SIM_TOKEN_OTHER 1

// Answers of ETR2SIM_node_kind.
#define ETR2SIM_ABSENT 0
#define ETR2SIM_FILE 1
#define ETR2SIM_DIR 2

#ifdef __cplusplus
extern "C" {
#endif

// Removes every reader, token and session, the trace and the faults.
typedef void(ETAPI_CALL *ETR2SIM_reset_fn)(void);
// Adds an empty reader; 0 when the name is empty, longer than 255
// characters, or taken.
typedef int(ETAPI_CALL *ETR2SIM_add_reader_fn)(const char *name);
// Removes a reader with its token; 0 when there is none.
typedef int(ETAPI_CALL *ETR2SIM_remove_reader_fn)(const char *name);
// Puts a fresh token (root and 3f00e007) into a reader, replacing any;
// pin NULL or "" for none; 0 when the reader does not exist.
typedef int(ETAPI_CALL *ETR2SIM_insert_token_fn)(const char *reader, int kind, const char *serial,
                                                 const char *pin);
// Pulls the token out of a reader; 0 when it holds none.
typedef int(ETAPI_CALL *ETR2SIM_remove_token_fn)(const char *reader);
// Sets the memory size of a reader's token in bytes.
typedef int(ETAPI_CALL *ETR2SIM_set_capacity_fn)(const char *reader, uint32_t bytes);
// Creates a directory chain (every missing level) on a reader's token.
typedef int(ETAPI_CALL *ETR2SIM_make_dir_fn)(const char *reader, const char *chain);
// Creates or replaces a file (and missing directories above it).
typedef int(ETAPI_CALL *ETR2SIM_put_file_fn)(const char *reader, const char *chain, const void *data,
                                             int len);
// Copies a file's content into buf (at most size bytes); its full size, or
// -1 when there is no such file.
typedef int(ETAPI_CALL *ETR2SIM_get_file_fn)(const char *reader, const char *chain, void *buf, int size);
// ETR2SIM_ABSENT, ETR2SIM_FILE or ETR2SIM_DIR.
typedef int(ETAPI_CALL *ETR2SIM_node_kind_fn)(const char *reader, const char *chain);
// The attribute word a file was created with; -1 when there is no file.
typedef long(ETAPI_CALL *ETR2SIM_file_attr_fn)(const char *reader, const char *chain);
// Number of sessions opened and not closed.
typedef int(ETAPI_CALL *ETR2SIM_open_sessions_fn)(void);
// Faults: the nth next call of `function` answers `result` (see above).
typedef void(ETAPI_CALL *ETR2SIM_fail_call_fn)(const char *function, int nth, long result);
typedef void(ETAPI_CALL *ETR2SIM_clear_faults_fn)(void);
// The trace as text ("name args\n" per call); returns its full length.
typedef int(ETAPI_CALL *ETR2SIM_trace_fn)(char *buf, int size);
typedef void(ETAPI_CALL *ETR2SIM_clear_trace_fn)(void);
// Calls of `function` in the trace (all calls when NULL).
typedef int(ETAPI_CALL *ETR2SIM_call_count_fn)(const char *function);

// Device-tool exports common to every simulator.
typedef int(ETAPI_CALL *SIM_init_defaults_fn)(void);
typedef int(ETAPI_CALL *SIM_describe_fn)(char *buf, int size);
typedef void(ETAPI_CALL *SIM_reset_fn)(void);

#ifdef __cplusplus
}  // extern "C"

// Every export of the module, looked up through `sym` (dlsym /
// GetProcAddress on a loaded module); Bind answers false when one is
// missing.
struct Etr2SimApi {
  ETOKEN_init_fn ETOKEN_init;
  ETOKEN_close_fn ETOKEN_close;
  ETOKEN_login_fn ETOKEN_login;
  ETOKEN_logout_fn ETOKEN_logout;
  ETOKEN_change_password_fn ETOKEN_change_password;
  ETOKEN_create_directory_fn ETOKEN_create_directory;
  ETOKEN_create_file_fn ETOKEN_create_file;
  ETOKEN_delete_fn ETOKEN_delete;
  ETOKEN_write_fn ETOKEN_write;
  ETOKEN_read_fn ETOKEN_read;
  ETOKEN_is_file_exist_fn ETOKEN_is_file_exist;
  ETOKEN_get_file_info_fn ETOKEN_get_file_info;
  ETOKEN_get_config_fn ETOKEN_get_config;
  ETOKEN_list_files_fn ETOKEN_list_files;
  ETR2SIM_reset_fn reset;
  ETR2SIM_add_reader_fn add_reader;
  ETR2SIM_remove_reader_fn remove_reader;
  ETR2SIM_insert_token_fn insert_token;
  ETR2SIM_remove_token_fn remove_token;
  ETR2SIM_set_capacity_fn set_capacity;
  ETR2SIM_make_dir_fn make_dir;
  ETR2SIM_put_file_fn put_file;
  ETR2SIM_get_file_fn get_file;
  ETR2SIM_node_kind_fn node_kind;
  ETR2SIM_file_attr_fn file_attr;
  ETR2SIM_open_sessions_fn open_sessions;
  ETR2SIM_fail_call_fn fail_call;
  ETR2SIM_clear_faults_fn clear_faults;
  ETR2SIM_trace_fn trace;
  ETR2SIM_clear_trace_fn clear_trace;
  ETR2SIM_call_count_fn call_count;
  SIM_init_defaults_fn init_defaults;
  SIM_describe_fn describe;
  SIM_reset_fn sim_reset;

  template <typename Sym>
  bool Bind(void *module, Sym sym) {
    bool all = module != nullptr;
    auto one = [&](auto &slot, const char *name) {
      slot = module != nullptr ? reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym(module, name))
                               : nullptr;
      if (slot == nullptr) all = false;
    };
#define ETR2SIM_BIND(f) one(f, #f)
    ETR2SIM_BIND(ETOKEN_init), ETR2SIM_BIND(ETOKEN_close), ETR2SIM_BIND(ETOKEN_login);
    ETR2SIM_BIND(ETOKEN_logout), ETR2SIM_BIND(ETOKEN_change_password);
    ETR2SIM_BIND(ETOKEN_create_directory), ETR2SIM_BIND(ETOKEN_create_file), ETR2SIM_BIND(ETOKEN_delete);
    ETR2SIM_BIND(ETOKEN_write), ETR2SIM_BIND(ETOKEN_read), ETR2SIM_BIND(ETOKEN_is_file_exist);
    ETR2SIM_BIND(ETOKEN_get_file_info), ETR2SIM_BIND(ETOKEN_get_config), ETR2SIM_BIND(ETOKEN_list_files);
#undef ETR2SIM_BIND
    one(reset, "ETR2SIM_reset"), one(add_reader, "ETR2SIM_add_reader");
    one(remove_reader, "ETR2SIM_remove_reader"), one(insert_token, "ETR2SIM_insert_token");
    one(remove_token, "ETR2SIM_remove_token"), one(set_capacity, "ETR2SIM_set_capacity");
    one(make_dir, "ETR2SIM_make_dir"), one(put_file, "ETR2SIM_put_file"), one(get_file, "ETR2SIM_get_file");
    one(node_kind, "ETR2SIM_node_kind"), one(file_attr, "ETR2SIM_file_attr");
    one(open_sessions, "ETR2SIM_open_sessions"), one(fail_call, "ETR2SIM_fail_call");
    one(clear_faults, "ETR2SIM_clear_faults"), one(trace, "ETR2SIM_trace");
    one(clear_trace, "ETR2SIM_clear_trace"), one(call_count, "ETR2SIM_call_count");
    one(init_defaults, "SIM_init_defaults"), one(describe, "SIM_describe"), one(sim_reset, "SIM_reset");
    return all;
  }
};
#endif

#endif  // NORDAIO_SIM_ETAPI_ETAPI_SIM_H
