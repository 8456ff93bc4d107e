// Test controls of the simulated crypto library (libnorda.so / norda.dll).
//
// Tests never link the simulator: they load it by name and look these
// functions up (dlsym / GetProcAddress). This header gives the pointer
// types and the constants of the simulated key store; sim/norda/README.md
// describes the model.
#ifndef NORDAIO_SIM_NORDA_NORDA_SIM_H
#define NORDAIO_SIM_NORDA_NORDA_SIM_H

#include <stdint.h>

#include "crypto/nordaio/norda_abi.h"

// Component kinds (NORDASIM_check).
#define NORDASIM_KIND_MKEY 0
#define NORDASIM_KIND_MASKS 1
#define NORDASIM_KIND_KEK 2
#define NORDASIM_KIND_RAND 3

// Sizes of the components NORDASIM_make_pse produces. The master key and
// the random state have these sizes in every valid key store; masks and
// KEK may be anything from 8 to 1024 bytes.
#define NORDASIM_MKEY_LEN 32
#define NORDASIM_MASKS_LEN 64
#define NORDASIM_KEK_LEN 48
#define NORDASIM_RAND_LEN 36

extern "C" {

// Forgets everything the tests can observe: every thread's errors and
// last-error number, call counts, planned failures, the bad-random-state
// switch, the recorded selector and read, and closes the generator.
// Contexts and error texts still held by callers stay valid.
typedef void(NORDA_CALL *NORDASIM_reset_fn)(void);

// Calls of an export (by name) since the last reset; -1 for an unknown name.
typedef int(NORDA_CALL *NORDASIM_call_count_fn)(const char *name);

// Makes the n-th call of the export `name` from now fail (n = 1: the next
// call); n <= 0 cancels a plan. The failing call queues
// "<tid>:norda:<name>:injected failure" and returns the export's failure
// value (0 or NULL). 1 when planned, 0 for an unknown name or an export
// that has no failure value (void results, PSE_rand_inited,
// ERR_get_last_error).
typedef int(NORDA_CALL *NORDASIM_fail_call_fn)(const char *name, int n);

// Queues "<tid>:norda:test:<text>" on the calling thread.
typedef void(NORDA_CALL *NORDASIM_push_error_fn)(const char *text);

// The identifier the simulator uses for the calling thread (the number
// ERR_remove_state takes and error lines start with).
typedef uint32_t(NORDA_CALL *NORDASIM_thread_id_fn)(void);

// Judges every random state bad (on != 0) until switched off or reset.
typedef void(NORDA_CALL *NORDASIM_set_rand_bad_fn)(int on);

// The selector PSE_CTX_set_sbox recorded for `ctx`, or with ctx NULL the
// last selector recorded on any context since the reset; -1 when none.
typedef int(NORDA_CALL *NORDASIM_get_sbox_fn)(PSE_CTX *ctx);

// Flags field and presence of a random state of the context given to the
// most recent PSE_CTX_read (failed and injected-failure calls included);
// 0 when there was none since the reset. Either pointer may be NULL.
typedef int(NORDA_CALL *NORDASIM_last_read_fn)(uint32_t *flags, int *had_rand);

// Contexts not yet released with PSE_CTX_free; texts from ERR_get_errors
// not yet released with NDLIB_mem_free. Not affected by the reset.
typedef int(NORDA_CALL *NORDASIM_live_contexts_fn)(void);
typedef int(NORDA_CALL *NORDASIM_live_blocks_fn)(void);

// Writes a consistent key store derived from `seed`. Each *_len gives the
// capacity of its area on entry and the length written on return; `rand`
// (36 bytes) may be NULL. 1 on success, 0 when an area is too small.
typedef int(NORDA_CALL *NORDASIM_make_pse_fn)(uint32_t seed, unsigned char *mkey,
                                              int *mkey_len, unsigned char *masks,
                                              int *masks_len, unsigned char *kek,
                                              int *kek_len, unsigned char *rand);

// 1 when `data` is a valid component of `kind` for the given master key
// (for NORDASIM_KIND_MKEY the master key arguments are ignored). Ignores
// the bad-random-state switch.
typedef int(NORDA_CALL *NORDASIM_check_fn)(int kind, const unsigned char *mkey, int mkey_len,
                                           const unsigned char *data, int len);

}  // extern "C"

#endif  // NORDAIO_SIM_NORDA_NORDA_SIM_H
