// Binding of the crypto library: loaded by name at attach, its functions
// taken by name, released at detach.
#include <stdio.h>
#include <string.h>

#include "crypto/nordaio/norda.h"
#include "platform/platform.h"

namespace plat = nordaio::platform;

namespace {

plat::Module *g_module = nullptr;
nordaio::NordaApi g_api = {};
// Why the last bind failed; empty after a successful one.
char g_bind_failure[512];

struct Binding {
  const char *name;
  void **slot;
  bool required;
};

template <typename F>
void **Slot(F *fn) {
  return reinterpret_cast<void **>(fn);
}

}  // namespace

namespace nordaio {
const NordaApi &Norda() { return g_api; }
}  // namespace nordaio

int NORDA_bind() {
  if (g_module != nullptr) return 1;
  g_bind_failure[0] = '\0';
  plat::Module *m = plat::LoadModule("norda.dll");
  if (m == nullptr) {
    char where[400];
    if (!plat::DescribeModuleMiss("norda.dll", where, sizeof(where))) snprintf(where, sizeof(where), "norda.dll");
    snprintf(g_bind_failure, sizeof(g_bind_failure), "the crypto library is missing: %s", where);
    return 0;
  }

  nordaio::NordaApi api = {};
  const Binding bindings[] = {
      {"PSE_CTX_new", Slot(&api.PSE_CTX_new), true},
      {"PSE_CTX_free", Slot(&api.PSE_CTX_free), true},
      {"PSE_CTX_set_sbox", Slot(&api.PSE_CTX_set_sbox), false},
      {"PSE_CTX_set_path", Slot(&api.PSE_CTX_set_path), true},
      {"PSE_CTX_set_mkey", Slot(&api.PSE_CTX_set_mkey), true},
      {"PSE_CTX_set_masks", Slot(&api.PSE_CTX_set_masks), true},
      {"PSE_CTX_set_kek", Slot(&api.PSE_CTX_set_kek), true},
      {"PSE_CTX_set_rand", Slot(&api.PSE_CTX_set_rand), true},
      {"PSE_CTX_read", Slot(&api.PSE_CTX_read), true},
      {"PSE_CTX_get_pse", Slot(&api.PSE_CTX_get_pse), true},
      {"PSE_CTX_get_mkey", Slot(&api.PSE_CTX_get_mkey), true},
      {"PSE_CTX_get_masks", Slot(&api.PSE_CTX_get_masks), true},
      {"PSE_CTX_get_kek", Slot(&api.PSE_CTX_get_kek), true},
      {"PSE_CTX_get_rand", Slot(&api.PSE_CTX_get_rand), true},
      {"PSE_rand_inited", Slot(&api.PSE_rand_inited), true},
      {"PSE_rand_save_state", Slot(&api.PSE_rand_save_state), true},
      {"PSE_rand_close", Slot(&api.PSE_rand_close), true},
      {"ERR_get_errors", Slot(&api.ERR_get_errors), true},
      {"ERR_remove_state", Slot(&api.ERR_remove_state), true},
      {"ERR_get_last_error", Slot(&api.ERR_get_last_error), true},
      {"ERR_set_last_error", Slot(&api.ERR_set_last_error), true},
      {"NDLIB_mem_free", Slot(&api.NDLIB_mem_free), true},
  };
  for (const Binding &b : bindings) {
    void *fn = plat::FindSymbol(m, b.name);
    if (fn == nullptr && b.required) {
      snprintf(g_bind_failure, sizeof(g_bind_failure),
               "the crypto library norda that was found lacks the function %s", b.name);
      plat::FreeModule(m);
      return 0;
    }
    *b.slot = fn;
  }
  g_api = api;
  g_module = m;
  return 1;
}

const char *NORDA_bind_failure() { return g_bind_failure; }

void NORDA_unbind() {
  if (g_module == nullptr) return;
  g_api = nordaio::NordaApi{};
  plat::FreeModule(g_module);
  g_module = nullptr;
}
