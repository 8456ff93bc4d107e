// Binding of the crypto library norda.dll (bound at attach, released at
// detach). Module crypto/nordaio/nordaio.
#ifndef NORDAIO_CRYPTO_NORDAIO_NORDA_H
#define NORDAIO_CRYPTO_NORDAIO_NORDA_H

#include "crypto/nordaio/norda_abi.h"

namespace nordaio {

// The bound functions, in binding order. Every entry but set_sbox is set
// while the library is attached.
struct NordaApi {
  norda_PSE_CTX_new_fn PSE_CTX_new;
  norda_PSE_CTX_free_fn PSE_CTX_free;
  norda_PSE_CTX_set_sbox_fn PSE_CTX_set_sbox;  // optional
  norda_PSE_CTX_set_path_fn PSE_CTX_set_path;  // bound, never called
  norda_PSE_CTX_set_bytes_fn PSE_CTX_set_mkey;
  norda_PSE_CTX_set_bytes_fn PSE_CTX_set_masks;
  norda_PSE_CTX_set_bytes_fn PSE_CTX_set_kek;
  norda_PSE_CTX_set_bytes_fn PSE_CTX_set_rand;
  norda_PSE_CTX_read_fn PSE_CTX_read;
  norda_PSE_CTX_get_pse_fn PSE_CTX_get_pse;
  norda_PSE_CTX_get_bytes_fn PSE_CTX_get_mkey;
  norda_PSE_CTX_get_bytes_fn PSE_CTX_get_masks;
  norda_PSE_CTX_get_bytes_fn PSE_CTX_get_kek;
  norda_PSE_CTX_get_bytes_fn PSE_CTX_get_rand;
  norda_PSE_rand_inited_fn PSE_rand_inited;
  norda_PSE_rand_save_state_fn PSE_rand_save_state;
  norda_PSE_rand_close_fn PSE_rand_close;
  norda_ERR_get_errors_fn ERR_get_errors;
  norda_ERR_remove_state_fn ERR_remove_state;
  norda_ERR_get_last_error_fn ERR_get_last_error;
  norda_ERR_set_last_error_fn ERR_set_last_error;
  norda_NDLIB_mem_free_fn NDLIB_mem_free;
};

// The crypto library's functions; valid while attached.
const NordaApi &Norda();

}  // namespace nordaio

// Loads norda.dll and binds its functions; 1 on success, 0 (with the
// module released) when the library or a required function is missing.
int NORDA_bind();
void NORDA_unbind();
// Why the last NORDA_bind failed, as one line; "" after a successful one.
const char *NORDA_bind_failure();

#endif  // NORDAIO_CRYPTO_NORDAIO_NORDA_H
