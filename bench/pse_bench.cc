// The time of a key-store write (PSE_CTX_write of four files over an
// existing store) beside two baselines measured in the same run, best of
// several rounds, interleaved:
//   - "files only": the four files written one after the other with
//     CADB_write_file, each crash-safe on its own but not together;
//   - "put-back": the write as it was before the store became one
//     transaction: each file's presence asked and its content read (kept
//     for a put-back), then the four files written.
// On disk (a scratch directory) and on a simulated iButton and ruToken (in
// memory). Ratios above 1 mean the transaction is slower. Asserts nothing.
// Usage: pse_bench [--quick]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/nordaio/lib.h"
#include "crypto/nordaio/norda.h"
#include "crypto/nordaio/pse.h"
#include "include/nordaio.h"
#include "platform/platform.h"
#include "sim/ibfs32/ibfs32_sim.h"
#include "sim/norda/norda_sim.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void *Sym(void *module, const char *name) {
  return nordaio::platform::FindSymbol(static_cast<nordaio::platform::Module *>(module), name);
}

double Time(int ops, const std::function<void()> &op) {
  auto t0 = Clock::now();
  for (int i = 0; i < ops; ++i) op();
  return std::chrono::duration<double>(Clock::now() - t0).count() / ops;
}

std::string Human(double s) {
  char buf[32];
  if (s < 1e-3)
    snprintf(buf, sizeof(buf), "%.1f us", s * 1e6);
  else
    snprintf(buf, sizeof(buf), "%.2f ms", s * 1e3);
  return buf;
}

struct Bench {
  std::string dir;
  PSE_CTX *ctx = nullptr;
  BUFFER path = {};
  std::vector<unsigned char> parts[4];

  // A store the crypto library opens: the simulator makes one; with
  // another library, bytes of the usual sizes (written, never opened).
  bool Make(const std::string &d) {
    dir = d;
    const nordaio::NordaApi &api = nordaio::Norda();
    ctx = api.PSE_CTX_new();
    if (ctx == nullptr) return false;
    unsigned char mk[64], ma[1024], ke[1024], ra[36];
    int mkl = sizeof(mk), mal = sizeof(ma), kel = sizeof(ke);
    void *m = nordaio::platform::LoadModule("norda.dll");
    auto make = m != nullptr ? reinterpret_cast<NORDASIM_make_pse_fn>(Sym(m, "NORDASIM_make_pse")) : nullptr;
    if (make != nullptr && make(7, mk, &mkl, ma, &mal, ke, &kel, ra) == 1) {
      parts[0].assign(mk, mk + mkl);
      parts[1].assign(ma, ma + mal);
      parts[2].assign(ke, ke + kel);
      parts[3].assign(ra, ra + 36);
    } else {
      parts[0].assign(32, 'm');
      parts[1].assign(520, 's');
      parts[2].assign(56, 'k');
      parts[3].assign(36, 'r');
    }
    path.data = reinterpret_cast<unsigned char *>(&dir[0]);
    path.length = static_cast<int32_t>(dir.size());
    ctx->path = &path;
    return api.PSE_CTX_set_mkey(ctx, parts[0].data(), static_cast<int>(parts[0].size())) &&
           api.PSE_CTX_set_masks(ctx, parts[1].data(), static_cast<int>(parts[1].size())) &&
           api.PSE_CTX_set_kek(ctx, parts[2].data(), static_cast<int>(parts[2].size()));
  }
  ~Bench() {
    if (ctx != nullptr) {
      ctx->path = nullptr;
      nordaio::Norda().PSE_CTX_free(ctx);
    }
  }
  std::string File(int kind) const {
    char out[CADB_PATH_BUF];
    PSE_make_path(out, dir.c_str(), kind);
    return out;
  }
  void FilesOnly() const {
    for (int k = 0; k < 4; ++k)
      CADB_write_file_ex(File(k).c_str(), parts[k].data(), static_cast<int>(parts[k].size()), k == 0 ? CADB_ARG_CREATE_ATTR : 0,
                         nullptr);
  }
  void PutBackWay() const {
    for (int k = 0; k < 4; ++k) {
      std::string f = File(k);
      if (CADB_presence(CADB_backend(CADB_path_class(f.c_str())), f.c_str(), nullptr) != 0)
        BUFFER_free(BUFFER_read_file(f.c_str()));
    }
    FilesOnly();
  }
};

void Row(const char *what, double ours, double base) {
  printf("%-56s %12s %12s %8.2f\n", what, Human(ours).c_str(), Human(base).c_str(), ours / base);
}

void Measure(const char *cls, const std::string &dir, int reps, int ops) {
  Bench b;
  if (!b.Make(dir)) {
    fprintf(stderr, "pse_bench: no context\n");
    return;
  }
  b.FilesOnly();
  if (PSE_CTX_write(b.ctx) != 1) {
    fprintf(stderr, "pse_bench: %s: the write failed\n", cls);
    ERR_clear_queue();
    return;
  }
  double ours = 1e300, files = 1e300, putback = 1e300;
  for (int r = 0; r < reps; ++r) {
    ours = std::min(ours, Time(ops, [&] { PSE_CTX_write(b.ctx); }));
    files = std::min(files, Time(ops, [&] { b.FilesOnly(); }));
    putback = std::min(putback, Time(ops, [&] { b.PutBackWay(); }));
  }
  std::string a = std::string(cls) + ": PSE_CTX_write vs files only";
  std::string c = std::string(cls) + ": PSE_CTX_write vs put-back way";
  Row(a.c_str(), ours, files);
  Row(c.c_str(), ours, putback);
  ERR_clear_queue();
}

}  // namespace

int main(int argc, char **argv) {
  bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
  if (!LIB_attach()) {
    fprintf(stderr, "pse_bench: the library did not attach (crypto library module missing?)\n");
    return 1;
  }
  // The random generator runs: every write stores four files.
  {
    Bench g;
    std::error_code ec;
    std::string d = (fs::temp_directory_path(ec) / ("nordaio-pse-gen-" + std::to_string(Clock::now().time_since_epoch().count()))).string();
    if (!g.Make(d) || !CADB_mkdir(d.c_str())) fprintf(stderr, "pse_bench: no scratch store\n");
    if (PSE_CTX_read(g.ctx) != 1) fprintf(stderr, "pse_bench: the generator did not start\n");
    fs::remove_all(d, ec);
  }
  const int reps = quick ? 2 : 5;
  printf("%-56s %12s %12s %8s\n", "operation", "nordaio", "baseline", "ratio");

  std::error_code ec;
  std::string root = (fs::temp_directory_path(ec) / ("nordaio-pse-bench-" + std::to_string(Clock::now().time_since_epoch().count()))).string();
  fs::create_directories(root, ec);
  Measure("disk", root, reps, quick ? 5 : 20);
  fs::remove_all(root, ec);

  IBSIM_API ib = {};
  void *m = nordaio::platform::LoadModule("ibfs32.dll");
  if (m != nullptr && IBSIM_bind(&ib, m, Sym)) {
    for (int jobs : {0, 1}) {
      ib.IBSIM_reset();
      ib.IBSIM_insert_device(1, 1, nullptr, 1024, jobs);
      ib.IBSIM_make_dir(1, 1, "KEYS");
      Measure(jobs ? "iButton (program jobs)" : "iButton", "iButton:\\KEYS", reps, quick ? 20 : 100);
    }
    ib.IBSIM_reset();
  }
  LIB_detach();
  return 0;
}
