// A key-store write killed at any instant, or hit by faults, leaves the
// whole old store or the whole new one, on the disk and on every token
// class: the next PSE_CTX_read (of a process that did not write) opens
// exactly one generation, all four files of it, and after it no record or
// shadow of the library is left on the device.
//
// (1) Every crash point: a child writes the new store over the old one and
//     ends itself (_exit, no cleanup) at its k-th vendor call (the
//     simulators' NORDAIO_SIM_CRASH_AT) or, on disk, its k-th file
//     operation, for k = 1, 2, ... until a write completes.
// (2) A random-kill soak: a child writes the two generations in turn and
//     is killed with SIGKILL at a random moment (NORDAIO_CRASH_SOAK_SECONDS
//     a class, default 1).
// (3) Faults the writer lives through on disk: a failed existence query
//     followed by a failed later file operation, and every file operation
//     failing from the k-th on.
//
// The simulators keep their devices in files (NORDAIO_SIM_HOME), so a
// child's changes reach this process. POSIX only: fork and kill.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/nordaio/norda.h"
#include "crypto/nordaio/pse.h"
#include "include/nordaio.h"
#include "platform/file_ops.h"
#include "sim/norda/norda_sim.h"
#include "tests/support/crash_classes.h"
#include "tests/support/faulty_files.h"
#include "tests/support/scratch.h"
#include "tests/support/sim_loader.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

#if !defined(_WIN32)

namespace fs = std::filesystem;
using testsupport::CrashClass;
typedef std::string Bytes;

constexpr int kCrashExit = 86;

// The crashes end processes, not the machine: nothing here needs a flush
// to reach the medium, so the scratch directories (the disk class's store
// and the simulators' device files) live in memory where the system has a
// file system there. It takes the time of a run from minutes to seconds.
const bool kInMemory = [] {
  if (getenv("TMPDIR") == nullptr && access("/dev/shm", W_OK | X_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  return true;
}();

// The simulated crypto library's functions the test uses.
struct Norda {
  norda_PSE_CTX_set_path_fn set_path = nullptr;
  norda_PSE_CTX_set_bytes_fn set_mkey = nullptr, set_masks = nullptr, set_kek = nullptr;
  norda_PSE_CTX_free_fn free_ctx = nullptr;
  NORDASIM_make_pse_fn make_pse = nullptr;
  NORDASIM_check_fn check = nullptr;
  bool Bind() {
    void *m = SimModule("norda.dll");
    if (m == nullptr) return false;
    set_path = SimFunction<norda_PSE_CTX_set_path_fn>(m, "PSE_CTX_set_path");
    set_mkey = SimFunction<norda_PSE_CTX_set_bytes_fn>(m, "PSE_CTX_set_mkey");
    set_masks = SimFunction<norda_PSE_CTX_set_bytes_fn>(m, "PSE_CTX_set_masks");
    set_kek = SimFunction<norda_PSE_CTX_set_bytes_fn>(m, "PSE_CTX_set_kek");
    free_ctx = SimFunction<norda_PSE_CTX_free_fn>(m, "PSE_CTX_free");
    make_pse = SimFunction<NORDASIM_make_pse_fn>(m, "NORDASIM_make_pse");
    check = SimFunction<NORDASIM_check_fn>(m, "NORDASIM_check");
    return set_path && set_mkey && set_masks && set_kek && free_ctx && make_pse && check;
  }
};

Norda &Sim() {
  static Norda n;
  static bool bound = n.Bind();
  (void)bound;
  return n;
}

struct Store {
  Bytes part[4];  // master key, masks, KEK, random state
};

Store MakeStore(uint32_t seed) {
  unsigned char mk[64], ma[1024], ke[1024], ra[36];
  int mkl = sizeof(mk), mal = sizeof(ma), kel = sizeof(ke);
  Store s;
  if (Sim().make_pse(seed, mk, &mkl, ma, &mal, ke, &kel, ra) != 1) return s;
  s.part[0].assign(reinterpret_cast<char *>(mk), static_cast<size_t>(mkl));
  s.part[1].assign(reinterpret_cast<char *>(ma), static_cast<size_t>(mal));
  s.part[2].assign(reinterpret_cast<char *>(ke), static_cast<size_t>(kel));
  s.part[3].assign(reinterpret_cast<char *>(ra), sizeof(ra));
  return s;
}

const unsigned char *U(const Bytes &b) { return reinterpret_cast<const unsigned char *>(b.data()); }

bool RandOf(const Store &s, const Bytes &state) {
  return Sim().check(NORDASIM_KIND_RAND, U(s.part[0]), static_cast<int>(s.part[0].size()), U(state),
                     static_cast<int>(state.size())) == 1;
}

// A context on the store directory with the store's three keys set.
PSE_CTX *Context(const std::string &dir, const Store *with) {
  PSE_CTX *c = PSE_CTX_new();
  if (c == nullptr) return nullptr;
  Sim().set_path(c, dir.c_str());
  if (with != nullptr) {
    Sim().set_mkey(c, U(with->part[0]), static_cast<int>(with->part[0].size()));
    Sim().set_masks(c, U(with->part[1]), static_cast<int>(with->part[1].size()));
    Sim().set_kek(c, U(with->part[2]), static_cast<int>(with->part[2].size()));
  }
  return c;
}

int WriteStore(const std::string &dir, const Store &s) {
  PSE_CTX *c = Context(dir, &s);
  int r = c != nullptr ? PSE_CTX_write(c) : 0;
  if (c != nullptr) Sim().free_ctx(c);
  return r;
}

// One class of the test: a CrashClass of the token crash test, or the disk.
struct Target {
  std::string name;
  std::string dir;  // the store directory
  bool disk = false;
  const CrashClass *token = nullptr;
  std::function<int()> leftovers;  // records, shadows and temporaries on the device
  std::function<int()> records;    // records only
};

std::string FilePath(const Target &t, int kind) {
  char out[CADB_PATH_BUF];
  return PSE_make_path(out, t.dir.c_str(), kind) != nullptr ? std::string(out) : std::string();
}

Bytes ReadFile(const Target &t, int kind) {
  std::vector<char> buf(4096);
  int n = CADB_read_file(FilePath(t, kind).c_str(), buf.data(), static_cast<int>(buf.size()));
  if (n < 0) return "<absent>";
  return Bytes(buf.data(), static_cast<size_t>(n));
}

// Puts the old store in place file by file, as a live writer of long ago.
void PutOld(const Target &t, const Store &old_store) {
  for (int k = 0; k < 4; ++k) {
    ASSERT_EQ(static_cast<int>(old_store.part[k].size()),
              CADB_write_file(FilePath(t, k).c_str(), old_store.part[k].data(), static_cast<int>(old_store.part[k].size())))
        << t.name << " kind " << k;
  }
  ERR_clear_queue();
}

Bytes Of(const BUFFER *b) {
  if (b == nullptr || b->data == nullptr) return "<none>";
  return Bytes(reinterpret_cast<const char *>(b->data), static_cast<size_t>(b->length));
}

// What a fresh reader finds: "old", "new", or what is wrong. The read
// finishes what a killed writer left; the store it opened (the files it
// read, and the random state it took) must be one generation, and no
// record may be left.
std::string Judge(const Target &t, const Store &old_store, const Store &new_store) {
  PSE_CTX *c = Context(t.dir, nullptr);
  int r = PSE_CTX_read(c);
  Bytes now[4] = {Of(c->mkey), Of(c->masks), Of(c->kek), Of(c->rand)};
  Sim().free_ctx(c);
  ERR_clear_queue();
  if (r != 1) return "the read failed";
  std::string verdict;
  for (const Store *s : {&old_store, &new_store}) {
    if (now[0] != s->part[0]) continue;
    if (now[1] != s->part[1] || now[2] != s->part[2]) return "a mixed store";
    if (!RandOf(*s, now[3])) return "a random state of another generation";
    verdict = s == &old_store ? "old" : "new";
  }
  if (verdict.empty()) return "a master key of neither generation";
  if (t.records() != 0) return "a record left after the read";
  return verdict;
}

class PseCrashTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (getenv("NORDAIO_CRASH_TESTS_OFF") != nullptr) GTEST_SKIP() << "native builds only";
    ASSERT_TRUE(Sim().make_pse != nullptr) << "the simulated crypto library did not bind";
    setenv("NORDAIO_SIM_HOME", home_.path().c_str(), 1);
    unsetenv("NORDAIO_SIM_CRASH_AT");
    t_.name = GetParam();
    if (t_.name == "disk") {
      t_.disk = true;
      t_.dir = disk_.Path("pse");
      std::string dir = t_.dir;
      t_.records = [dir] { return fs::exists(dir + "/" CADB_RECORD_NAME) ? 1 : 0; };
      t_.leftovers = [dir] {
        int n = 0;
        if (!fs::exists(dir)) return 0;
        for (const auto &e : fs::directory_iterator(dir)) {
          std::string name = e.path().filename().string();
          if (name == CADB_RECORD_NAME || nordaio::platform::IsLibraryTemporaryName(name.c_str())) ++n;
        }
        return n;
      };
    } else {
      for (const CrashClass *c : testsupport::CrashClasses())
        if (t_.name == c->name) t_.token = c;
      ASSERT_NE(t_.token, nullptr);
      ASSERT_TRUE(t_.token->Setup()) << "the simulated device could not be set up";
      t_.dir = t_.token->dir;
      const CrashClass *c = t_.token;
      t_.leftovers = [c] { return c->Shadows() + c->Records(); };
      t_.records = [c] { return c->Records(); };
    }
    // A running generator: the writes store four files.
    Store seed = MakeStore(90);
    PSE_CTX *g = Context(gen_.Path("g"), &seed);
    ASSERT_EQ(PSE_CTX_read(g), 1);
    Sim().free_ctx(g);
    old_ = MakeStore(91);
    new_ = MakeStore(92);
    ERR_clear_queue();
  }
  void TearDown() override {
    if (getenv("NORDAIO_CRASH_TESTS_OFF") != nullptr) return;
    if (t_.token != nullptr) t_.token->Teardown();
    unsetenv("NORDAIO_SIM_HOME");
    unsetenv("NORDAIO_SIM_CRASH_AT");
  }

  // Runs the write of the new store in a child that ends at its k-th
  // vendor call or file operation (0: never). Exit status: kCrashExit
  // after a crash, 0 after a write that answered 1, 1 after one that
  // answered 0.
  int WriteInChild(long k) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int r;
      if (t_.disk) {
        testsupport::FaultyFiles faults;
        if (k > 0) faults.ExitAtNth(k, kCrashExit);
        r = WriteStore(t_.dir, new_);
      } else {
        if (k > 0) setenv("NORDAIO_SIM_CRASH_AT", std::to_string(k).c_str(), 1);
        r = WriteStore(t_.dir, new_);
      }
      _exit(r == 1 ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  testsupport::ScratchDir home_, disk_, gen_;
  Target t_;
  Store old_, new_;
};

TEST_P(PseCrashTest, EveryCrashPointLeavesTheOldOrTheNewStore) {
  int crashes = 0, olds = 0, news = 0;
  std::string bad;
  PutOld(t_, old_);
  for (long k = 1; k < 2000; ++k) {
    // The write of the old store is the next write after the last crash:
    // it leaves nothing of the library behind.
    ASSERT_EQ(1, WriteStore(t_.dir, old_));
    EXPECT_EQ(0, t_.leftovers()) << "after crash point " << k - 1 << ": left after the next write";
    int status = WriteInChild(k);
    ASSERT_TRUE(status == kCrashExit || status == 0) << "crash point " << k << ": child status " << status;
    std::string verdict = Judge(t_, old_, new_);
    if (verdict == "old") {
      ++olds;
    } else if (verdict == "new") {
      ++news;
    } else {
      bad += "crash point " + std::to_string(k) + ": " + verdict + "\n";
    }
    if (status == 0) {
      EXPECT_EQ("new", verdict) << "a completed write";
      break;
    }
    ++crashes;
  }
  ASSERT_EQ(1, WriteStore(t_.dir, old_));
  EXPECT_EQ(0, t_.leftovers());
  EXPECT_EQ("", bad);
  EXPECT_GT(crashes, 5);
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 1);
  printf("%s: %d crash points; the next read opened the old store after %d, the new after %d\n", t_.name.c_str(),
         crashes, olds, news - 1);
}

double SoakSeconds() {
  const char *s = getenv("NORDAIO_CRASH_SOAK_SECONDS");
  double v = s != nullptr ? atof(s) : 0;
  return v > 0 ? v : 1.0;
}

TEST_P(PseCrashTest, RandomKillSoak) {
  PutOld(t_, old_);
  unsigned seed = static_cast<unsigned>(time(nullptr));
  srand(seed);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int kills = 0, whole = 0;
  std::string bad;
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 > SoakSeconds()) break;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0;; ++i) WriteStore(t_.dir, (i % 2) == 0 ? new_ : old_);
    }
    ASSERT_GT(pid, 0);
    usleep(static_cast<useconds_t>(rand() % (t_.disk ? 30000 : 20000)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ++kills;
    std::string verdict = Judge(t_, old_, new_);
    if (verdict == "old" || verdict == "new") {
      ++whole;
    } else {
      bad += "kill " + std::to_string(kills) + ": " + verdict + "\n";
    }
    ASSERT_EQ(1, WriteStore(t_.dir, old_));
    EXPECT_EQ(0, t_.leftovers()) << "kill " << kills << ": left after the next write";
  }
  EXPECT_EQ(whole, kills) << "seed " << seed << "\n" << bad;
  printf("%s: %d of %d kills left exactly the old or the new store\n", t_.name.c_str(), whole, kills);
}

std::vector<std::string> Targets() {
  std::vector<std::string> v = {"disk"};
  for (const CrashClass *c : testsupport::CrashClasses()) v.push_back(c->name);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Classes, PseCrashTest, ::testing::ValuesIn(Targets()),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

// ---- Faults the writer lives through (disk) ------------------------------------------

class PseFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Sim().make_pse != nullptr);
    t_.name = "disk";
    t_.disk = true;
    t_.dir = dir_.Path("pse");
    std::string dir = t_.dir;
    t_.records = [dir] { return fs::exists(dir + "/" CADB_RECORD_NAME) ? 1 : 0; };
    t_.leftovers = [dir] {
      int n = 0;
      for (const auto &e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name == CADB_RECORD_NAME || nordaio::platform::IsLibraryTemporaryName(name.c_str())) ++n;
      }
      return n;
    };
    Store seed = MakeStore(80);
    PSE_CTX *g = Context(gen_.Path("g"), &seed);
    ASSERT_EQ(PSE_CTX_read(g), 1);
    Sim().free_ctx(g);
    old_ = MakeStore(81);
    new_ = MakeStore(82);
    ERR_clear_queue();
  }
  testsupport::ScratchDir dir_, gen_;
  Target t_;
  Store old_, new_;
};

// The existence query of one file fails, then a later file operation: the
// write answers 0 and changes nothing (no file is taken for absent, none
// erased), or it answers 1 and the new store stands.
TEST_F(PseFaultTest, AFailedExistenceQueryThenAFailedLaterFile) {
  long calls;
  {
    PutOld(t_, old_);
    testsupport::FaultyFiles count;
    ASSERT_EQ(1, WriteStore(t_.dir, new_));
    calls = static_cast<long>(count.Calls().size());
  }
  for (int query = 1; query <= 6; ++query) {
    for (long later = 1; later <= calls; later += 3) {
      SCOPED_TRACE("existence query " + std::to_string(query) + " and call " + std::to_string(later) + " fail");
      PutOld(t_, old_);
      int r;
      {
        testsupport::FaultyFiles faults;
        faults.FailNamed("stat_at", query, 1117);  // an I/O error
        faults.FailNth(later, 1117);
        r = WriteStore(t_.dir, new_);
      }
      ERR_clear_queue();
      std::string verdict = Judge(t_, old_, new_);
      EXPECT_EQ(r == 1 ? "new" : "old", verdict);
    }
  }
}

// Every file operation from the k-th on fails (a disk that went bad): the
// put-back fails too, yet the store is whole, old or new, once the disk
// is back.
TEST_F(PseFaultTest, EveryCallFailingFromTheKthOn) {
  long calls;
  {
    PutOld(t_, old_);
    testsupport::FaultyFiles count;
    ASSERT_EQ(1, WriteStore(t_.dir, new_));
    calls = static_cast<long>(count.Calls().size());
  }
  int olds = 0, news = 0;
  for (long k = 1; k <= calls; ++k) {
    SCOPED_TRACE("every call from " + std::to_string(k) + " fails");
    PutOld(t_, old_);
    int r;
    {
      testsupport::FaultyFiles faults;
      faults.FailFrom(k, 1117);
      r = WriteStore(t_.dir, new_);
    }
    ERR_clear_queue();
    std::string verdict = Judge(t_, old_, new_);
    if (r == 1) {
      EXPECT_EQ("new", verdict);
    } else {
      EXPECT_TRUE(verdict == "old" || verdict == "new") << verdict;
    }
    (verdict == "old" ? olds : news) += 1;
  }
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
  printf("disk, every call failing from k on, for each of %ld calls: %d old, %d new afterwards\n", calls, olds, news);
}

#else

TEST(PseCrashTest, NeedsFork) { GTEST_SKIP() << "the crash tests fork and kill: POSIX only"; }

#endif

}  // namespace
