// Figures for the storage API on disk, each beside a plain baseline
// measured in the same run (best of several repetitions; ratios above 1
// mean the storage API is slower):
//   - CADB_write_file of 1 KiB, 64 KiB and 16 MiB over an existing file.
//     The write stores the file durably and all or nothing: a new file,
//     synced, put in place of the old one, the directory synced. Its
//     baseline does the same with plain stdio (fopen of a new name, fwrite,
//     fflush + fsync, fclose, rename, directory sync), so the ratio is the
//     library's own cost. A second row sets it beside an in-place rewrite
//     that syncs only the file (fopen "wb", fwrite, fflush + fsync): the
//     price of never exposing a half-written file, shown, not targeted;
//   - CADB_read_file of the same sizes against fopen + fread + fclose of
//     the same file;
//   - CADB_by_dir over a flat directory of 10,000 files and over a tree of
//     10,000 files (recursive) against std::filesystem's directory walk;
//   - CADB_erase_file of a 16 MiB file against writing the same zeros with
//     fwrite, flushing them to the medium (fflush + fsync) and removing it.
// Asserts nothing. Usage: storage_bench [--quick]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "crypto/cadb/cadb.h"
#include "crypto/nordaio/lib.h"
#include "include/nordaio.h"
#include "platform/file_ops.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
namespace plat = nordaio::platform;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Best time per operation over `reps` rounds of `ops` operations; `setup`
// (untimed) runs before each round.
template <typename Setup, typename Op>
double Best(int reps, int ops, Setup setup, Op op) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    setup();
    auto t0 = Clock::now();
    for (int i = 0; i < ops; ++i) op(i);
    double t = Seconds(t0, Clock::now()) / ops;
    if (t < best) best = t;
  }
  return best;
}

// Both sides of a comparison, their rounds interleaved so that a busy
// disk or machine weighs on both alike; best time per operation of each.
struct Pair {
  double ours = 1e300;
  double plain = 1e300;
};
template <typename Setup, typename Ours, typename Plain>
Pair Compare(int reps, int ops, Setup setup, Ours ours, Plain plain) {
  Pair p;
  for (int r = 0; r < reps; ++r) {
    double a = Best(1, ops, setup, ours);
    double b = Best(1, ops, setup, plain);
    if (a < p.ours) p.ours = a;
    if (b < p.plain) p.plain = b;
  }
  return p;
}

std::string Human(double seconds) {
  char buf[32];
  if (seconds < 1e-3)
    snprintf(buf, sizeof(buf), "%.1f us", seconds * 1e6);
  else
    snprintf(buf, sizeof(buf), "%.2f ms", seconds * 1e3);
  return buf;
}

void Row(const std::string &what, double ours, double plain) {
  printf("%-34s %12s %12s %8.2f\n", what.c_str(), Human(ours).c_str(), Human(plain).c_str(), ours / plain);
}

bool PlainWrite(const std::string &path, const std::vector<char> &data) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

// A durable replace with plain stdio: new name, synced, renamed over the
// old one, the directory synced.
bool PlainDurableReplace(const std::string &path, const std::vector<char> &data) {
  std::string temp = path + ".new";
  FILE *f = fopen(temp.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = plat::SyncFile(f) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  const plat::FileOps *sys = plat::SystemFileOps();
  plat::Handle dir;
  char name[plat::kFileNameCap];
  if (!ok || plat::OpenParent(sys, path.c_str(), &dir, name) != 0) return false;
  std::string temp_name = name + std::string(".new");
  ok = sys->rename_at(sys, dir, temp_name.c_str(), dir, name, false) == 0 && sys->sync_dir(sys, dir) == 0;
  sys->close_dir(sys, dir);
  return ok;
}

// The bytes written in place and pushed to the medium.
bool PlainSyncedWrite(const std::string &path, const std::vector<char> &data) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = plat::SyncFile(f) == 0 && ok;
  return fclose(f) == 0 && ok;
}

size_t PlainRead(const std::string &path, std::vector<char> *buf) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  size_t n = fread(buf->data(), 1, buf->size(), f);
  fclose(f);
  return n;
}

int CountEntry(const char *, void *user) {
  ++*static_cast<long *>(user);
  return 1;
}

long PlainFlatCount(const std::string &dir) {
  long n = 0;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) {
    if (!e.is_directory(ec)) ++n;
  }
  return n;
}

long PlainTreeCount(const std::string &dir) {
  long n = 0;
  std::error_code ec;
  for (const auto &e : fs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_directory(ec)) ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char **argv) {
  bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
  if (!LIB_attach()) {
    fprintf(stderr, "storage_bench: the library did not attach (crypto library module missing?)\n");
    return 1;
  }
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  std::string root = (base / ("nordaio-bench-" + std::to_string(Clock::now().time_since_epoch().count()))).string();
  fs::create_directories(root, ec);
  if (ec) {
    fprintf(stderr, "storage_bench: cannot create %s\n", root.c_str());
    return 1;
  }
  const int reps = quick ? 2 : 7;
  printf("directory: %s\n", root.c_str());

  printf("%-34s %12s %12s %8s\n", "operation", "nordaio", "baseline", "ratio");

  // ---- whole-file write and read
  struct Size {
    const char *name;
    size_t bytes;
    int ops;
  } sizes[] = {{"1 KiB", 1024, quick ? 200 : 2000}, {"64 KiB", 64 * 1024, quick ? 50 : 500},
               {"16 MiB", 16 * 1024 * 1024, quick ? 2 : 8}};
  for (const Size &s : sizes) {
    std::vector<char> data(s.bytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::string ours = root + "/w-ours.bin";
    std::string plain = root + "/w-plain.bin";
    std::string in_place = root + "/w-in-place.bin";
    PlainWrite(ours, data);
    PlainWrite(plain, data);
    PlainWrite(in_place, data);
    // Synced writes cost a journal commit or two each: fewer of them.
    const int write_ops = s.bytes >= (1u << 20) ? s.ops : s.ops / 10;
    Pair w = Compare(
        reps, write_ops, [] {},
        [&](int) { CADB_write_file_ex(ours.c_str(), data.data(), static_cast<int>(data.size()), 0, nullptr); },
        [&](int) { PlainDurableReplace(plain, data); });
    Row(std::string("write ") + s.name + " (durable replace)", w.ours, w.plain);
    Pair wi = Compare(
        reps, write_ops, [] {},
        [&](int) { CADB_write_file_ex(ours.c_str(), data.data(), static_cast<int>(data.size()), 0, nullptr); },
        [&](int) { PlainSyncedWrite(in_place, data); });
    Row(std::string("  beside in-place + fsync ") + s.name, wi.ours, wi.plain);

    std::vector<char> buf(s.bytes);
    Pair r = Compare(
        reps, s.ops, [] {},
        [&](int) { CADB_read_file_ex(in_place.c_str(), buf.data(), static_cast<int>(buf.size()), 0, nullptr); },
        [&](int) { PlainRead(in_place, &buf); });
    Row(std::string("read ") + s.name, r.ours, r.plain);
  }

  // ---- listings
  const int files = quick ? 2000 : 10000;
  std::string flat = root + "/flat";
  fs::create_directories(flat, ec);
  for (int i = 0; i < files; ++i) PlainWrite(flat + "/f" + std::to_string(i), std::vector<char>(1));
  std::string tree = root + "/tree";
  for (int d = 0; d < 100; ++d) {
    std::string dir = tree + "/d" + std::to_string(d / 10) + "/e" + std::to_string(d);
    fs::create_directories(dir, ec);
    for (int i = 0; i < files / 100; ++i) PlainWrite(dir + "/f" + std::to_string(i), std::vector<char>(1));
  }
  long n_ours = 0, n_plain = 0;
  Pair flat_t = Compare(
      reps, 1, [] {},
      [&](int) {
        n_ours = 0;
        CADB_by_dir(flat.c_str(), 0, CountEntry, &n_ours);
      },
      [&](int) { n_plain = PlainFlatCount(flat); });
  if (n_ours != files || n_plain != files) fprintf(stderr, "flat listing counts differ: %ld %ld\n", n_ours, n_plain);
  Row("by_dir flat " + std::to_string(files) + " files", flat_t.ours, flat_t.plain);

  Pair tree_t = Compare(
      reps, 1, [] {},
      [&](int) {
        n_ours = 0;
        CADB_by_dir(tree.c_str(), CADB_DIR_RECURSIVE, CountEntry, &n_ours);
      },
      [&](int) { n_plain = PlainTreeCount(tree); });
  if (n_ours != files || n_plain != files) fprintf(stderr, "tree listing counts differ: %ld %ld\n", n_ours, n_plain);
  Row("by_dir tree " + std::to_string(files) + " files (-r)", tree_t.ours, tree_t.plain);

  // ---- erase
  std::vector<char> big(16 * 1024 * 1024, 'K');
  std::vector<char> zeros(CADB_ERASE_CHUNK, 0);
  std::string victim = root + "/erase.bin";
  Pair e = Compare(
      reps, 1, [&] { PlainWrite(victim, big); }, [&](int) { CADB_erase_file_ex(victim.c_str(), 0, nullptr); },
      [&](int) {
        FILE *f = fopen(victim.c_str(), "r+b");
        if (f == nullptr) return;
        for (size_t done = 0; done < big.size(); done += zeros.size()) fwrite(zeros.data(), 1, zeros.size(), f);
        plat::SyncFile(f);
        fclose(f);
        plat::RemoveFile(victim.c_str());
      });
  Row("erase 16 MiB (zeros, sync, remove)", e.ours, e.plain);

  fs::remove_all(root, ec);
  LIB_detach();
  return 0;
}
