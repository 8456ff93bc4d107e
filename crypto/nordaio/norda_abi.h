// The interface of the crypto library norda.dll as this library uses it:
// the 22 functions bound by name at attach, and the fields of its PSE
// context that the key-store transfer reads and writes directly. The
// simulated crypto library (sim/norda) is built from this same header.
#ifndef NORDAIO_CRYPTO_NORDAIO_NORDA_ABI_H
#define NORDAIO_CRYPTO_NORDAIO_NORDA_ABI_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define NORDA_CALL __cdecl
#else
#define NORDA_CALL
#endif

extern "C" {

// A byte buffer: the contents followed by one NUL that is not counted.
typedef struct buffer_st {
  unsigned char *data;  // NULL when empty
  int32_t length;       // number of content bytes
} BUFFER;

// The crypto library's PSE context; fields in this order.
typedef struct pse_ctx_st {
  BUFFER *path;       // PSE directory path (text)
  BUFFER *mkey_path;  // explicit master-key file path
  BUFFER *masks_path;
  BUFFER *kek_path;
  BUFFER *rand_path;
  BUFFER *mkey;   // master key held in memory
  BUFFER *masks;  // masks held in memory
  BUFFER *kek;    // KEK held in memory
  BUFFER *rand;   // random state held in memory
  uint32_t reserved;
  uint32_t flags;
} PSE_CTX;

#define PSE_RAND_STATE_LEN 36
#define PSE_COMPONENT_MAX 1024

typedef PSE_CTX *(NORDA_CALL *norda_PSE_CTX_new_fn)(void);
typedef void(NORDA_CALL *norda_PSE_CTX_free_fn)(PSE_CTX *);
typedef int(NORDA_CALL *norda_PSE_CTX_set_sbox_fn)(PSE_CTX *, int);
typedef int(NORDA_CALL *norda_PSE_CTX_set_path_fn)(PSE_CTX *, const char *);
typedef int(NORDA_CALL *norda_PSE_CTX_set_bytes_fn)(PSE_CTX *, const unsigned char *, int);
typedef int(NORDA_CALL *norda_PSE_CTX_read_fn)(PSE_CTX *);
typedef void *(NORDA_CALL *norda_PSE_CTX_get_pse_fn)(PSE_CTX *, unsigned char *);
typedef int(NORDA_CALL *norda_PSE_CTX_get_bytes_fn)(PSE_CTX *, unsigned char *, int *);
typedef int(NORDA_CALL *norda_PSE_rand_inited_fn)(void);
typedef int(NORDA_CALL *norda_PSE_rand_save_state_fn)(void *);
typedef void(NORDA_CALL *norda_PSE_rand_close_fn)(void);
typedef char *(NORDA_CALL *norda_ERR_get_errors_fn)(void);
typedef void(NORDA_CALL *norda_ERR_remove_state_fn)(unsigned int);
typedef int(NORDA_CALL *norda_ERR_get_last_error_fn)(void);
typedef void(NORDA_CALL *norda_ERR_set_last_error_fn)(int);
typedef void(NORDA_CALL *norda_NDLIB_mem_free_fn)(void *);

}  // extern "C"

#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(BUFFER) == 8, "BUFFER is 8 bytes on 32-bit");
static_assert(sizeof(PSE_CTX) == 44, "PSE_CTX is 11 words on 32-bit");
static_assert(offsetof(PSE_CTX, rand) == 32, "PSE_CTX field 9");
static_assert(offsetof(PSE_CTX, flags) == 40, "PSE_CTX field 11");
#endif

#endif  // NORDAIO_CRYPTO_NORDAIO_NORDA_ABI_H
