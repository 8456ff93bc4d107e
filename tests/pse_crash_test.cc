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
// (4) PKCS#11 (SoftHSM2 behind the counting module p11wrap): a child ends
//     at its k-th PKCS#11 call (P11WRAP_DIE_AT), over a store whose
//     directory is a label path and one whose directory is a URI.
//
// The simulators keep their devices in files (NORDAIO_SIM_HOME), so a
// child's changes reach this process. POSIX only: fork and kill.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/nordaio/norda.h"
#include "crypto/nordaio/pse.h"
#include "crypto/p11/p11.h"
#include "crypto/p11/p11_abi.h"
#include "include/nordaio.h"
#include "platform/file_ops.h"
#include "sim/norda/norda_sim.h"
#include "tests/support/crash_classes.h"
#include "tests/support/faulty_files.h"
#include "tests/support/scratch.h"
#include "tests/support/sim_loader.h"
#include "tests/support/softhsm.h"

#if !defined(_WIN32)
#include <dlfcn.h>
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

// What the next read opened after each crash point of a crash table.
struct CrashTally {
  int crashes = 0, olds = 0, news = 0;
  std::string bad;
  // Counts crash point k (status 0: the write ran to its end); true when
  // the table is done.
  bool Add(long k, int status, const std::string &verdict) {
    if (verdict == "old") {
      ++olds;
    } else if (verdict == "new") {
      ++news;
    } else {
      bad += "crash point " + std::to_string(k) + ": " + verdict + "\n";
    }
    if (status == 0) {
      EXPECT_EQ("new", verdict) << "a completed write";
      return true;
    }
    ++crashes;
    return false;
  }
  void Check(const char *name) const {
    EXPECT_EQ("", bad);
    EXPECT_GT(crashes, 5);
    EXPECT_GT(olds, 0);
    EXPECT_GT(news, 1);
    printf("%s: %d crash points; the next read opened the old store after %d, the new after %d\n", name, crashes,
           olds, news - 1);
  }
};

TEST_P(PseCrashTest, EveryCrashPointLeavesTheOldOrTheNewStore) {
  CrashTally tally;
  PutOld(t_, old_);
  for (long k = 1; k < 2000; ++k) {
    // The write of the old store is the next write after the last crash:
    // it leaves nothing of the library behind.
    ASSERT_EQ(1, WriteStore(t_.dir, old_));
    EXPECT_EQ(0, t_.leftovers()) << "after crash point " << k - 1 << ": left after the next write";
    int status = WriteInChild(k);
    ASSERT_TRUE(status == kCrashExit || status == 0) << "crash point " << k << ": child status " << status;
    std::string verdict = Judge(t_, old_, new_);
    if (tally.Add(k, status, verdict)) break;
  }
  ASSERT_EQ(1, WriteStore(t_.dir, old_));
  EXPECT_EQ(0, t_.leftovers());
  tally.Check(t_.name.c_str());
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

// ---- PKCS#11: every crash point ------------------------------------------------------

// The library reaches SoftHSM2 through p11wrap, which ends the process at
// its k-th call. Every step that touches the token runs in a child process
// of its own, and this process never loads the module: a PKCS#11 module
// does not survive a fork, and each child starts it as a process of its
// own would.
const char kP11Token[] = "pse";
const char kP11Pin[] = "24680";
constexpr int kP11CrashExit = 9;  // p11wrap's exit status at its crash point

int NORDAIO_CALL P11Pin(char *buf, int size, int, void *) {
  int n = static_cast<int>(strlen(kP11Pin));
  if (n > size) return -1;
  memcpy(buf, kP11Pin, static_cast<size_t>(n));
  return n;
}

// The labels of the data objects on the token, read past the library and
// past the wrapper through SoftHSM2's own function list (in a child that
// may have the module loaded already). "<failed>" when the token cannot be
// read.
std::vector<std::string> TokenLabels() {
  std::vector<std::string> out;
  void *h = dlopen(testsupport::kSoftHsmModule, RTLD_NOW | RTLD_LOCAL);
  auto get = h != nullptr ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList")) : nullptr;
  CK_FUNCTION_LIST *f = nullptr;
  if (get == nullptr || get(&f) != CKR_OK) return {"<failed>"};
  CK_RV rv = f->C_Initialize(nullptr);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return {"<failed>"};
  CK_SLOT_ID slots[8];
  CK_ULONG count = 8;
  CK_SESSION_HANDLE s = 0;
  if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0 ||
      f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK)
    return {"<failed>"};
  rv = f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(kP11Pin)), strlen(kP11Pin));
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof(cls)};
  if ((rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) || f->C_FindObjectsInit(s, &t, 1) != CKR_OK)
    return {"<failed>"};
  CK_OBJECT_HANDLE found[32];
  CK_ULONG got = 0;
  if (f->C_FindObjects(s, found, 32, &got) != CKR_OK) got = 0;
  f->C_FindObjectsFinal(s);
  for (CK_ULONG i = 0; i < got; ++i) {
    char label[300];
    CK_ATTRIBUTE a = {CKA_LABEL, label, sizeof(label) - 1};
    if (f->C_GetAttributeValue(s, found[i], &a, 1) != CKR_OK) a.ulValueLen = 0;
    out.push_back(std::string(label, a.ulValueLen));
  }
  return out;
}

// Runs `fn` in a child process; its answer, or what ended the child
// otherwise ("<exit N>" when it ended with status N before answering).
std::string InChild(const std::function<std::string()> &fn, int *exit_status = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return "<no pipe>";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string answer = fn();
    const char *p = answer.data();
    size_t left = answer.size();
    while (left > 0) {
      ssize_t n = write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string answer;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) answer.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "<killed>";
  if (exit_status != nullptr) *exit_status = WEXITSTATUS(status);
  if (answer.empty() && WEXITSTATUS(status) != 0) return "<exit " + std::to_string(WEXITSTATUS(status)) + ">";
  return answer;
}

std::string QueueText() {
  char *text = ERR_queue_text();
  std::string out = text != nullptr ? text : "";
  NDLIB_mem_free(text);
  return out;
}

class PseP11CrashTest : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    if (getenv("NORDAIO_CRASH_TESTS_OFF") != nullptr) GTEST_SKIP() << "native builds only";
    ASSERT_TRUE(Sim().make_pse != nullptr);
    std::string why;
    hsm_.reset(testsupport::SoftHsm::WithTokens({kP11Token}, kP11Pin, &why));
    if (hsm_ == nullptr) GTEST_SKIP() << why;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string wrap = self;
    wrap = wrap.substr(0, wrap.rfind('/')) + "/libp11wrap.so";
    ASSERT_TRUE(fs::exists(wrap)) << wrap;
    P11_unload();
    setenv("P11WRAP_MODULE", testsupport::kSoftHsmModule, 1);
    setenv("NORDAIO_PKCS11_MODULE", wrap.c_str(), 1);
    unsetenv("P11WRAP_DIE_AT");
    CADB_set_token_passwd_callback(P11Pin);
    t_.name = "PKCS#11";
    t_.dir = GetParam();
    // The files' labels: the object of each file's path.
    for (int k = 0; k < 4; ++k) {
      P11_PATH p;
      ASSERT_EQ(0, P11_parse_path(FilePath(t_, k).c_str(), &p)) << FilePath(t_, k);
      files_.push_back(p.object);
    }
    std::vector<std::string> files = files_;
    t_.records = [] {
      int n = 0;
      for (const std::string &l : TokenLabels())
        if (l.size() >= 11 && l.compare(l.size() - 11, 11, "/" CADB_RECORD_NAME) == 0) ++n;
      return n;
    };
    t_.leftovers = [files] {
      int n = 0;
      for (const std::string &l : TokenLabels())
        if (std::find(files.begin(), files.end(), l) == files.end()) ++n;
      return n;
    };
    Store seed = MakeStore(70);
    PSE_CTX *g = Context(gen_.Path("g"), &seed);
    ASSERT_EQ(PSE_CTX_read(g), 1);
    Sim().free_ctx(g);
    old_ = MakeStore(71);
    new_ = MakeStore(72);
    ERR_clear_queue();
  }
  void TearDown() override {
    if (hsm_ == nullptr) return;
    CADB_set_token_passwd_callback(nullptr);
    unsetenv("NORDAIO_PKCS11_MODULE");
    unsetenv("P11WRAP_MODULE");
    unsetenv("P11WRAP_DIE_AT");
  }

  std::unique_ptr<testsupport::SoftHsm> hsm_;
  testsupport::ScratchDir gen_;
  Target t_;
  Store old_, new_;
  std::vector<std::string> files_;
};

TEST_P(PseP11CrashTest, EveryCrashPointLeavesTheOldOrTheNewStore) {
  CrashTally tally;
  for (long k = 1; k < 2000; ++k) {
    // The write of the old store is the next write after the last crash:
    // afterwards the token holds the four files and nothing else.
    std::string after = InChild([this] {
      if (WriteStore(t_.dir, old_) != 1) return "the write of the old store failed: " + QueueText();
      std::string extra;
      for (const std::string &l : TokenLabels())
        if (std::find(files_.begin(), files_.end(), l) == files_.end()) extra += " " + l;
      return extra.empty() ? std::string("ok") : "left on the token:" + extra;
    });
    ASSERT_EQ("ok", after) << "after crash point " << k - 1;
    int status = -1;
    InChild(
        [this, k] {
          setenv("P11WRAP_DIE_AT", std::to_string(k).c_str(), 1);
          _exit(WriteStore(t_.dir, new_) == 1 ? 0 : 1);
          return std::string();
        },
        &status);
    ASSERT_TRUE(status == kP11CrashExit || status == 0) << "crash point " << k << ": child status " << status;
    std::string verdict = InChild([this] { return Judge(t_, old_, new_); });
    if (tally.Add(k, status, verdict)) break;
  }
  tally.Check((std::string("PKCS#11 ") + GetParam()).c_str());
}

// A store directory as a label path, and as a URI (whose files' paths have
// their separators escaped).
INSTANTIATE_TEST_SUITE_P(Forms, PseP11CrashTest,
                         ::testing::Values("PKCS11 pse:\\pse", "pkcs11:token=pse;object=%2Fpse"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                           return std::string(i.index == 0 ? "LabelPath" : "Uri");
                         });

#else

TEST(PseCrashTest, NeedsFork) { GTEST_SKIP() << "the crash tests fork and kill: POSIX only"; }

#endif

}  // namespace
