// The price of the key-store lock: PSE_CTX_write and PSE_CTX_read of a
// store on disk and on a simulated iButton, beside the lock alone (taken
// and let go, nobody else waiting) measured in the same run, rounds
// interleaved. "without" is the transfer's time less the lock's: what the
// call cost before it was locked. Asserts nothing.
// Usage: pse_lock_bench [--quick]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "crypto/bio/bss_tm.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/nordaio/lib.h"
#include "crypto/nordaio/norda.h"
#include "crypto/nordaio/pse.h"
#include "crypto/nordaio/pse_lock.h"
#include "include/nordaio.h"
#include "platform/platform.h"
#include "sim/ibfs32/ibfs32_sim.h"
#include "sim/norda/norda_sim.h"

namespace {

namespace plat = nordaio::platform;
using Clock = std::chrono::steady_clock;

void *Sym(void *module, const char *name) { return plat::FindSymbol(static_cast<plat::Module *>(module), name); }

struct Norda {
  norda_PSE_CTX_free_fn free_ctx;
  norda_PSE_CTX_set_path_fn set_path;
  norda_PSE_CTX_set_bytes_fn set_mkey, set_masks, set_kek;
  NORDASIM_make_pse_fn make;
  unsigned char mk[64], ma[1024], ke[1024], ra[36];
  int mkl = 64, mal = 1024, kel = 1024;

  bool Bind(void *m) {
    free_ctx = reinterpret_cast<norda_PSE_CTX_free_fn>(Sym(m, "PSE_CTX_free"));
    set_path = reinterpret_cast<norda_PSE_CTX_set_path_fn>(Sym(m, "PSE_CTX_set_path"));
    set_mkey = reinterpret_cast<norda_PSE_CTX_set_bytes_fn>(Sym(m, "PSE_CTX_set_mkey"));
    set_masks = reinterpret_cast<norda_PSE_CTX_set_bytes_fn>(Sym(m, "PSE_CTX_set_masks"));
    set_kek = reinterpret_cast<norda_PSE_CTX_set_bytes_fn>(Sym(m, "PSE_CTX_set_kek"));
    make = reinterpret_cast<NORDASIM_make_pse_fn>(Sym(m, "NORDASIM_make_pse"));
    return free_ctx && set_path && set_mkey && set_masks && set_kek && make && make(7, mk, &mkl, ma, &mal, ke, &kel, ra) == 1;
  }
  PSE_CTX *Context(const char *dir, bool components) {
    PSE_CTX *c = PSE_CTX_new();
    if (c == nullptr) return nullptr;
    set_path(c, dir);
    if (components) {
      set_mkey(c, mk, mkl);
      set_masks(c, ma, mal);
      set_kek(c, ke, kel);
    }
    return c;
  }
};

Norda g_norda;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Best time per call of `op` over one round of `ops` calls.
template <typename Op>
double Round(int ops, Op op) {
  auto t0 = Clock::now();
  for (int i = 0; i < ops; ++i) op();
  return Seconds(t0, Clock::now()) / ops;
}

void Row(const char *what, const char *dir, int reps, int ops) {
  bool write = strcmp(what, "PSE_CTX_write") == 0;
  double transfer = 1e300, lock = 1e300;
  int failures = 0;
  for (int r = 0; r < reps; ++r) {
    double t = Round(ops, [&] {
      PSE_CTX *c = g_norda.Context(dir, write);
      if ((write ? PSE_CTX_write(c) : PSE_CTX_read(c)) != 1) ++failures;
      g_norda.free_ctx(c);
    });
    if (t < transfer) transfer = t;
    PSE_CTX *c = g_norda.Context(dir, false);
    t = Round(ops, [&] {
      nordaio::PseLock l;
      if (!l.Acquire(c, write ? PSE_F_PSE_CTX_WRITE : PSE_F_PSE_CTX_READ)) ++failures;
    });
    g_norda.free_ctx(c);
    if (t < lock) lock = t;
  }
  ERR_clear_queue();
  double without = transfer - lock;
  printf("%-14s %-16s %10.1f us %10.1f us %10.1f us %8.3f%s\n", what, dir[0] == 'i' ? "iButton" : "disk",
         transfer * 1e6, lock * 1e6, without * 1e6, without > 0 ? transfer / without : 0.0,
         failures != 0 ? "  (calls failed)" : "");
}

}  // namespace

int main(int argc, char **argv) {
  bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
#if defined(_WIN32)
  _putenv_s("NORDAIO_SIM_HOME", "");
#else
  unsetenv("NORDAIO_SIM_HOME");
#endif
  if (!LIB_attach()) {
    fprintf(stderr, "pse_lock_bench: the library did not attach\n");
    return 1;
  }
  void *norda = plat::LoadModule("norda.dll");
  void *ib_module = plat::LoadModule("ibfs32.dll");
  IBSIM_API ib;
  if (!g_norda.Bind(norda) || !IBSIM_bind(&ib, ib_module, Sym) || !IBUTTON_bound()) {
    fprintf(stderr, "pse_lock_bench: the simulated libraries are not bound\n");
    return 1;
  }
  ib.IBSIM_reset();
  ib.IBSIM_insert_device(1, 1, nullptr, 1024, 0);
  ib.IBSIM_make_dir(1, 1, "KEYS");

  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec) / "nordaio-pse-lock-bench";
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  std::string disk = dir.string();
  const char *ibutton = "iButton:\\KEYS";
  PSE_CTX *c = g_norda.Context(disk.c_str(), true);
  PSE_CTX *t = g_norda.Context(ibutton, true);
  if (PSE_CTX_write(c) != 1 || PSE_CTX_write(t) != 1) {
    fprintf(stderr, "pse_lock_bench: the first stores could not be written\n");
    return 1;
  }
  g_norda.free_ctx(c);
  g_norda.free_ctx(t);

  const int reps = quick ? 3 : 7, ops = quick ? 10 : 40;
  printf("%-14s %-16s %13s %13s %13s %8s\n", "call", "store", "with lock", "lock alone", "without", "ratio");
  Row("PSE_CTX_write", disk.c_str(), reps, ops);
  Row("PSE_CTX_read", disk.c_str(), reps, ops);
  Row("PSE_CTX_write", ibutton, reps, ops);
  Row("PSE_CTX_read", ibutton, reps, ops);

  std::filesystem::remove_all(dir, ec);
  ib.IBSIM_reset();
  LIB_detach();
  return 0;
}
