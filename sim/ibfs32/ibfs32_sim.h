// Test controls of the simulated iButton file-system library
// (ibfs32.dll / libibfs32.so).
//
// Tests never link the simulator: they load it by name and look these
// functions up. This header gives the pointer types and the result codes
// the simulated library answers; sim/README.md describes the model.
#ifndef NORDAIO_SIM_IBFS32_IBFS32_SIM_H
#define NORDAIO_SIM_IBFS32_IBFS32_SIM_H

#include "crypto/bio/tmex_abi.h"

#if !defined(SIM_CALL)
#if defined(_WIN32)
#define SIM_CALL __cdecl
#else
#define SIM_CALL
#endif
#endif

// Results of the simulated vendor functions besides those the interface
// fixes (1 success, 0 busy / no entry, -6 and -14 no such file).
#define IBSIM_ERR_NO_DEVICE -1   // no device answers on the port
#define IBSIM_ERR_SESSION -2     // not an open session
#define IBSIM_ERR_HANDLE -3      // not an open file handle of the session
#define IBSIM_ERR_FULL -4        // no room left on the device
#define IBSIM_ERR_NOT_EMPTY -5   // directory to remove is not empty
#define IBSIM_ERR_NOT_FOUND -6   // no such file or directory
#define IBSIM_ERR_EXISTS -7      // the name is taken
#define IBSIM_ERR_NO_PATH -8     // a directory of the chain does not exist
#define IBSIM_ERR_ACCESS -9      // read on a write handle, write on a read handle
#define IBSIM_ERR_ARGUMENT -10   // NULL record or buffer, bad count or operation
#define IBSIM_ERR_NO_JOB -11     // TMDoProgramJob without an open program job
#define IBSIM_ERR_PORT -12       // no adapter on that port
#define IBSIM_ERR_HANDLES -13    // too many open files in the session
#define IBSIM_ERR_BAD_NAME -14   // blank name, or a file named with extension 127

// Size of a device page: capacity is counted in pages.
#define IBSIM_PAGE_SIZE 32
// Open files a session may hold at once.
#define IBSIM_MAX_HANDLES 4

// The default device that SIM_init_defaults creates.
#define IBSIM_DEFAULT_PORT_TYPE 1
#define IBSIM_DEFAULT_PORT_NUM 1
#define IBSIM_DEFAULT_ROM "0C000000DEC0DE01"
#define IBSIM_DEFAULT_PAGES 256

extern "C" {

// ---- Ports and devices ---------------------------------------------------
// Ports are (type, number) pairs; type and number 0..15. Results: 1 done,
// 0 refused (unknown port, bad value).

// Adds a port without a device (kept as it is when it exists). TMSetup
// on it answers 1.
typedef int(SIM_CALL *IBSIM_add_port_fn)(int type, int number);
typedef int(SIM_CALL *IBSIM_remove_port_fn)(int type, int number);
// What TMSetup answers on the port (1 and 2: the adapter works).
typedef int(SIM_CALL *IBSIM_set_setup_result_fn)(int type, int number, int result);
// Puts a new, empty device on the port (adding the port when missing),
// replacing the one there: ROM id of 16 hex digits (NULL: a made-up one),
// capacity in pages of IBSIM_PAGE_SIZE bytes (the root directory takes
// one), and whether it takes program jobs (TMCreateProgramJob answers 1
// and writes wait for TMDoProgramJob) or is written directly.
typedef int(SIM_CALL *IBSIM_insert_device_fn)(int type, int number, const char *rom, int pages,
                                              int program_jobs);
// Takes the device off the port (present 0) or puts it back; its files stay.
typedef int(SIM_CALL *IBSIM_set_present_fn)(int type, int number, int present);
typedef int(SIM_CALL *IBSIM_set_capacity_fn)(int type, int number, int pages);
// Holds the port busy, as another program's session would: the next
// `calls` session starts on it answer 0, and so does every start within
// `milliseconds` from now. 0 and 0 free it.
typedef int(SIM_CALL *IBSIM_set_busy_fn)(int type, int number, int calls, int milliseconds);

// ---- Device contents (direct, no session, not traced) ---------------------
// Paths: components separated by '\' or '/'; directories of up to 4
// characters; the file as NAME.EXT with a decimal extension (none: 0),
// NAME of up to 4 characters, padded with blanks. Names are kept as given
// and found without regard to letter case.

// Writes a whole file, creating missing directories.
typedef int(SIM_CALL *IBSIM_put_file_fn)(int type, int number, const char *path, const void *data,
                                         int len);
// The file's length (copying at most `size` bytes into buf), or -1.
typedef int(SIM_CALL *IBSIM_get_file_fn)(int type, int number, const char *path, void *buf,
                                         int size);
// Creates a directory chain.
typedef int(SIM_CALL *IBSIM_make_dir_fn)(int type, int number, const char *path);
// The device's tree, one entry a line ("\KEYS\" for a directory,
// "\KEYS\MK.001 12" for a file of 12 bytes); returns the full length, -1
// without a device.
typedef int(SIM_CALL *IBSIM_list_fn)(int type, int number, char *buf, int size);

// ---- Calls ----------------------------------------------------------------

// The nth call (1 = the next) of `function` from now answers `result`
// without doing its work.
typedef void(SIM_CALL *IBSIM_fail_call_fn)(const char *function, int nth, long result);
typedef void(SIM_CALL *IBSIM_clear_faults_fn)(void);
// Every vendor call since the last clear, one a line: "TMOpenFile s=3
// file='MK  '.1"; returns the full length.
typedef int(SIM_CALL *IBSIM_trace_fn)(char *buf, int size);
typedef void(SIM_CALL *IBSIM_clear_trace_fn)(void);
typedef int(SIM_CALL *IBSIM_call_count_fn)(const char *function);
// Sessions open now.
typedef int(SIM_CALL *IBSIM_open_sessions_fn)(void);
// Forgets everything: ports, devices, sessions, busy ports, faults, trace.
typedef void(SIM_CALL *IBSIM_reset_fn)(void);

// ---- Device tool ----------------------------------------------------------
typedef int(SIM_CALL *SIM_init_defaults_fn)(void);
typedef int(SIM_CALL *SIM_describe_fn)(char *buf, int size);
typedef void(SIM_CALL *SIM_reset_fn)(void);

}  // extern "C"

// Every control and tool function in one table, for tests and benchmarks
// that look them up in a loaded module.
#define IBSIM_FUNCTIONS(X) \
  X(IBSIM_add_port)        \
  X(IBSIM_remove_port)     \
  X(IBSIM_set_setup_result) \
  X(IBSIM_insert_device)   \
  X(IBSIM_set_present)     \
  X(IBSIM_set_capacity)    \
  X(IBSIM_set_busy)        \
  X(IBSIM_put_file)        \
  X(IBSIM_get_file)        \
  X(IBSIM_make_dir)        \
  X(IBSIM_list)            \
  X(IBSIM_fail_call)       \
  X(IBSIM_clear_faults)    \
  X(IBSIM_trace)           \
  X(IBSIM_clear_trace)     \
  X(IBSIM_call_count)      \
  X(IBSIM_open_sessions)   \
  X(IBSIM_reset)           \
  X(SIM_init_defaults)     \
  X(SIM_describe)          \
  X(SIM_reset)

struct IBSIM_API {
#define IBSIM_API_FIELD(name) name##_fn name;
  IBSIM_FUNCTIONS(IBSIM_API_FIELD)
  TMEX_FUNCTIONS(IBSIM_API_FIELD)
#undef IBSIM_API_FIELD
};

// Fills `api` from a loaded module with `lookup` (dlsym-like); true when
// every function was found.
inline bool IBSIM_bind(IBSIM_API *api, void *module, void *(*lookup)(void *, const char *)) {
  bool ok = module != nullptr;
#define IBSIM_API_BIND(name)                                                     \
  api->name = module != nullptr ? reinterpret_cast<name##_fn>(lookup(module, #name)) : nullptr; \
  ok = ok && api->name != nullptr;
  IBSIM_FUNCTIONS(IBSIM_API_BIND)
  TMEX_FUNCTIONS(IBSIM_API_BIND)
#undef IBSIM_API_BIND
  return ok;
}

#endif  // NORDAIO_SIM_IBFS32_IBFS32_SIM_H
