// The key-store lock between processes and threads:
//  - the lock itself: a second holder (thread or process) waits, gets it
//    once the first lets go (or dies), or gives up after its wait;
//  - where token locks live: a runtime directory another user owns, one
//    others may write to, or a link in its place is refused;
//  - which lock stands for a token: the serial number (without a login),
//    the iButton port, the eToken R2 readers a path may reach;
//  - PSE_CTX_read and PSE_CTX_write on a store in use: they fail with the
//    reason and touch nothing; a lock that cannot be made fails the call;
//  - two processes, one writing two generations in turn and one reading,
//    on disk and on an iButton: every read opens a whole generation.
// This program links the library's internals statically.
#if !defined(NORDAIO_BUILDING)
#define NORDAIO_BUILDING
#endif

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/nordaio/norda.h"
#include "crypto/nordaio/pse.h"
#include "crypto/nordaio/pse_lock.h"
#include "include/nordaio.h"
#include "platform/process_lock.h"
#include "sim/ibfs32/ibfs32_sim.h"
#include "sim/norda/norda_sim.h"
#include "tests/support/scratch.h"
#include "tests/support/sdk_sim_access.h"
#include "tests/support/sim_loader.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace plat = nordaio::platform;
using testsupport::ScratchDir;
typedef std::string Bytes;

void SetEnv(const char *name, const char *value) {
#if defined(_WIN32)
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

// Sets a variable for the scope, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    SetEnv(name, value);
  }
  ~ScopedEnv() { SetEnv(name_, had_ ? old_.c_str() : nullptr); }

 private:
  const char *name_;
  bool had_;
  std::string old_;
};

// The lock taken and held by another thread until Release().
class Holder {
 public:
  explicit Holder(std::function<int(plat::ProcessLock *)> take) {
    thread_ = std::thread([this, take] {
      plat::ProcessLock lock;
      int r = take(&lock);
      std::unique_lock<std::mutex> g(mu_);
      result_ = r;
      taken_ = true;
      cv_.notify_all();
      cv_.wait(g, [this] { return released_; });
      plat::Unlock(&lock);
    });
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [this] { return taken_; });
  }
  ~Holder() { Release(); }
  int result() const { return result_; }
  void Release() {
    {
      std::lock_guard<std::mutex> g(mu_);
      released_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool taken_ = false, released_ = false;
  int result_ = -100;
  std::thread thread_;
};

// The two kinds of lock, each on a fresh scratch place.
struct LockKind {
  const char *name;
  std::function<int(unsigned wait_ms, plat::ProcessLock *)> take;
};

std::vector<LockKind> Kinds(const ScratchDir &d) {
  std::string file = d.Path("mk.db3");
  return {
      {"directory", [file](unsigned w, plat::ProcessLock *l) { return plat::LockDirectoryOf(file.c_str(), w, l, nullptr); }},
      {"name", [](unsigned w, plat::ProcessLock *l) { return plat::LockName("pse-test-lock", w, l, nullptr); }},
  };
}

// A runtime directory of this test's own.
class LockTest : public ::testing::Test {
 protected:
  void SetUp() override { ERR_clear_queue(); }
  ScratchDir runtime_;
  ScopedEnv xdg_{"XDG_RUNTIME_DIR", runtime_.path().c_str()};
};

TEST_F(LockTest, ThreadsOfOneProcessTakeTurns) {
  ScratchDir d;
  for (const LockKind &k : Kinds(d)) {
    SCOPED_TRACE(k.name);
    Holder other([&](plat::ProcessLock *l) { return k.take(0, l); });
    ASSERT_EQ(other.result(), plat::kLockHeld);
    plat::ProcessLock mine;
    EXPECT_EQ(k.take(30, &mine), plat::kLockBusy) << "another thread holds it";
    // Released while this thread waits: the wait ends with the lock.
    std::thread release([&] {
      plat::SleepMilliseconds(50);
      other.Release();
    });
    EXPECT_EQ(k.take(10000, &mine), plat::kLockHeld);
    release.join();
    plat::Unlock(&mine);
    EXPECT_EQ(k.take(0, &mine), plat::kLockHeld) << "released again";
    plat::Unlock(&mine);
  }
}

#if !defined(_WIN32)

// Runs `fn` in a child process; its result is the exit status (0 true).
pid_t Child(const std::function<bool()> &fn) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(fn() ? 0 : 1);
  return pid;
}

bool ChildSucceeded(pid_t pid) {
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One byte through a pipe; false when the other end is gone.
bool Send(int fd, char c) { return write(fd, &c, 1) == 1; }
bool Receive(int fd, char want) {
  char c = 0;
  return read(fd, &c, 1) == 1 && c == want;
}

// (A lock taken before a fork is shared with the child, as flock's open
// descriptions are: each test's holder takes its lock after the fork.)
TEST_F(LockTest, AnotherProcessWaitsThenGetsItOrGivesUp) {
  ScratchDir d;
  for (const LockKind &k : Kinds(d)) {
    SCOPED_TRACE(k.name);
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t pid = Child([&] {
      close(up[0]);
      close(down[1]);
      plat::ProcessLock lock;
      if (k.take(0, &lock) != plat::kLockHeld || !Send(up[1], 'h') || !Receive(down[0], 'r')) return false;
      plat::SleepMilliseconds(50);
      plat::Unlock(&lock);
      return true;
    });
    close(up[1]);
    close(down[0]);
    ASSERT_TRUE(Receive(up[0], 'h')) << "the child could not take the lock";
    plat::ProcessLock mine;
    EXPECT_EQ(k.take(30, &mine), plat::kLockBusy);
    ASSERT_TRUE(Send(down[1], 'r'));
    // This wait outlasts the child's hold.
    EXPECT_EQ(k.take(10000, &mine), plat::kLockHeld);
    plat::Unlock(&mine);
    EXPECT_TRUE(ChildSucceeded(pid));
    close(up[0]);
    close(down[1]);
  }
}

TEST_F(LockTest, AProcessThatDiesLetsGo) {
  ScratchDir d;
  for (const LockKind &k : Kinds(d)) {
    SCOPED_TRACE(k.name);
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    pid_t pid = Child([&] {
      close(held[0]);
      plat::ProcessLock lock;
      if (k.take(0, &lock) != plat::kLockHeld || !Send(held[1], 'h')) return false;
      for (;;) pause();
    });
    close(held[1]);
    ASSERT_TRUE(Receive(held[0], 'h'));
    plat::ProcessLock mine;
    EXPECT_EQ(k.take(30, &mine), plat::kLockBusy);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(k.take(5000, &mine), plat::kLockHeld);
    plat::Unlock(&mine);
    close(held[0]);
  }
}

// Where the lock files go, as another user sees it: what is refused and
// what is made.
TEST(LockPlace, RuntimeDirectoryMustBeTheUsersOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user (setresuid); not run";
  constexpr uid_t kUser = 4251;
  struct Case {
    const char *name;
    bool xdg;            // XDG_RUNTIME_DIR = <scratch>/run, else TMPDIR = <scratch>/tmp
    const char *layout;  // what is placed there first (see below)
    bool accepted;
  } cases[] = {
      {"runtime directory of the user's own", true, "", true},
      {"runtime directory of another user", true, "run:root", false},
      {"runtime directory others may write to", true, "run:0777", false},
      {"lock directory of another user in it", true, "sub:root", false},
      {"lock directory that is a link", true, "sub:link", false},
      {"runtime directory not absolute", true, "relative", false},
      {"temporary directory: made private", false, "", true},
      {"temporary directory: another user's in the way", false, "sub:root", false},
      {"temporary directory: group may write the user's", false, "sub:0770", false},
      {"temporary directory: a link in the way", false, "sub:link", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir s;
    ASSERT_EQ(chmod(s.path().c_str(), 0755), 0);
    std::string run = s.Path("run"), tmp = s.Path("tmp"), own = s.Path("own");
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(chown(run.c_str(), kUser, kUser), 0);
    ASSERT_EQ(mkdir(tmp.c_str(), 0777), 0);
    ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(chown(own.c_str(), kUser, kUser), 0);
    std::string sub = c.xdg ? run + "/nordaio" : tmp + "/nordaio-" + std::to_string(kUser);
    std::string layout = c.layout;
    if (layout == "run:root") {
      ASSERT_EQ(chown(run.c_str(), 0, 0), 0);
      ASSERT_EQ(chmod(run.c_str(), 0755), 0);
    }
    if (layout == "run:0777") ASSERT_EQ(chmod(run.c_str(), 0777), 0);
    if (layout == "sub:root") ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    if (layout == "sub:0770") {
      ASSERT_EQ(mkdir(sub.c_str(), 0770), 0);
      ASSERT_EQ(chmod(sub.c_str(), 0770), 0);
      ASSERT_EQ(chown(sub.c_str(), kUser, kUser), 0);
    }
    if (layout == "sub:link") ASSERT_EQ(symlink(own.c_str(), sub.c_str()), 0);
    pid_t pid = Child([&] {
      if (setresgid(kUser, kUser, kUser) != 0 || setresuid(kUser, kUser, kUser) != 0) return false;
      SetEnv("XDG_RUNTIME_DIR", c.xdg ? (layout == "relative" ? "run" : run.c_str()) : nullptr);
      SetEnv("TMPDIR", c.xdg ? nullptr : tmp.c_str());
      plat::ProcessLock lock;
      plat::LockFailure why;
      int r = plat::LockName("pse-test-lock", 0, &lock, &why);
      if (r == plat::kLockHeld) {
        plat::Unlock(&lock);
        return c.accepted;
      }
      if (c.accepted) fprintf(stderr, "refused: %s '%s'\n", why.step, why.object);
      return !c.accepted && r == plat::kLockFailed && why.step != nullptr;
    });
    EXPECT_TRUE(ChildSucceeded(pid));
    if (c.accepted) {
      struct stat st;
      ASSERT_EQ(lstat(sub.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, kUser);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      ASSERT_EQ(lstat((sub + "/pse-test-lock").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, kUser);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    } else {
      struct stat st;
      EXPECT_NE(lstat((own + "/pse-test-lock").c_str(), &st), 0) << "a lock file went through the link";
    }
  }
}

#endif  // !_WIN32

// ---- Which lock stands for a token ----------------------------------------

// The codes on the queue, oldest first, and their texts; empties it.
struct Queued {
  std::vector<ERR_CODE> codes;
  std::string text;
};
Queued TakeQueue() {
  Queued q;
  for (;;) {
    const char *text = nullptr;
    int flags = 0;
    ERR_CODE c = ERR_pop_error(nullptr, nullptr, &text, &flags);
    if (c == 0) break;
    q.codes.push_back(c);
    if (text != nullptr && (flags & ERR_TEXT_STRING) != 0) q.text += std::string(text) + "\n";
  }
  return q;
}


std::vector<std::string> Names(const char *path) {
  char names[PSE_LOCK_MAX][PSE_LOCK_NAME_CAP];
  int n = nordaio::PseTokenLockNames(path, names);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(names[i]);
  return out;
}

int g_pin_calls = 0;
int NORDAIO_CALL CountingPin(char *, int, int, void *) {
  ++g_pin_calls;
  return -1;
}

TEST_F(LockTest, ATokenIsNamedByItsSerialWithoutALogin) {
  testsupport::SdkSim ru("rtapilt.dll", "RTSIM_");
  ASSERT_TRUE(ru.ok());
  ru.reset();
  ASSERT_EQ(ru.add_reader("Aktiv Co. ruToken 0"), 1);
  ASSERT_EQ(ru.add_reader("Aktiv Co. ruToken 1"), 1);
  ASSERT_EQ(ru.insert_token("Aktiv Co. ruToken 0", "0a0a0001", "one", "1234", 0), 1);
  ASSERT_EQ(ru.insert_token("Aktiv Co. ruToken 1", "0b0b0002", "two", "1234", 0), 1);
  CADB_set_token_passwd_callback(CountingPin);
  g_pin_calls = 0;
  ru.clear_trace();

  std::vector<std::string> first = Names("ruToken:/1a2b");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(Names("ruToken 0:/1a2b/a001"), first) << "the same token by its reader";
  EXPECT_EQ(Names("Aktiv Co. ruToken 0:/"), first);
  std::vector<std::string> second = Names("ruToken 1:/1a2b");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first) << "another token";
  // The token moves to the other reader: its lock moves with it.
  ASSERT_EQ(ru.eject_token("Aktiv Co. ruToken 1"), 1);
  ASSERT_EQ(ru.insert_token("Aktiv Co. ruToken 1", "0a0a0001", nullptr, nullptr, 0), 1);
  EXPECT_EQ(Names("ruToken 1:/1a2b"), first);
  EXPECT_EQ(g_pin_calls, 0) << "no PIN is asked for";
  EXPECT_EQ(ru.call_count("rtlLoginToken_A"), 0) << "no login is made";
  // No token answers: the reader's part of the path names the lock, and
  // the failed query leaves nothing on the queue.
  std::vector<std::string> none = Names("ruToken 0:/1a2b");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_NE(none, first);
  EXPECT_TRUE(TakeQueue().codes.empty());
  CADB_set_token_passwd_callback(nullptr);
  ru.reset();
}

TEST_F(LockTest, ETokenR2LocksEveryReaderAPathMayReach) {
  std::vector<std::string> any = Names("eTR2:\\1a2b\\a001");
  EXPECT_EQ(any.size(), 10u);
  EXPECT_EQ(std::set<std::string>(any.begin(), any.end()).size(), 10u);
  std::vector<std::string> zero = Names("eTR20:\\1a2b");
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_NE(std::find(any.begin(), any.end(), zero[0]), any.end());
  EXPECT_EQ(Names("eTR2/AKS ifdh 0:/1a2b"), zero) << "the reader by name";
  EXPECT_NE(Names("eTR2 3:\\1a2b"), zero);
  // iButton paths never name a port: every one goes to the port in use.
  EXPECT_EQ(Names("iButton:\\KEYS").size(), 1u);
  EXPECT_EQ(Names("iButton:\\KEYS"), Names("IBUTTON:\\OTHER\\X.1"));
}

// ---- The transfer on a store in use ----------------------------------------

struct Pse {
  Bytes mkey, masks, kek, rand;
};

// The simulated crypto library's functions that the tests use.
class Norda {
 public:
  bool Bind() {
    void *m = SimModule("norda.dll");
    if (m == nullptr) return false;
    free_ = SimFunction<norda_PSE_CTX_free_fn>(m, "PSE_CTX_free");
    set_path_ = SimFunction<norda_PSE_CTX_set_path_fn>(m, "PSE_CTX_set_path");
    set_mkey_ = SimFunction<norda_PSE_CTX_set_bytes_fn>(m, "PSE_CTX_set_mkey");
    set_masks_ = SimFunction<norda_PSE_CTX_set_bytes_fn>(m, "PSE_CTX_set_masks");
    set_kek_ = SimFunction<norda_PSE_CTX_set_bytes_fn>(m, "PSE_CTX_set_kek");
    make_ = SimFunction<NORDASIM_make_pse_fn>(m, "NORDASIM_make_pse");
    reset_ = SimFunction<NORDASIM_reset_fn>(m, "NORDASIM_reset");
    return free_ && set_path_ && set_mkey_ && set_masks_ && set_kek_ && make_ && reset_;
  }
  void Reset() { reset_(); }
  Pse Make(uint32_t seed) {
    unsigned char mk[64], ma[1024], ke[1024], ra[36];
    int mkl = sizeof(mk), mal = sizeof(ma), kel = sizeof(ke);
    Pse p;
    if (make_(seed, mk, &mkl, ma, &mal, ke, &kel, ra) != 1) return p;
    p.mkey.assign(reinterpret_cast<char *>(mk), static_cast<size_t>(mkl));
    p.masks.assign(reinterpret_cast<char *>(ma), static_cast<size_t>(mal));
    p.kek.assign(reinterpret_cast<char *>(ke), static_cast<size_t>(kel));
    p.rand.assign(reinterpret_cast<char *>(ra), sizeof(ra));
    return p;
  }
  // A context on the PSE directory, with the components of `p` when given.
  PSE_CTX *Context(const std::string &dir, const Pse *p = nullptr) {
    PSE_CTX *c = PSE_CTX_new();
    if (c == nullptr || set_path_(c, dir.c_str()) != 1) return c;
    if (p != nullptr) {
      set_mkey_(c, U(p->mkey), static_cast<int>(p->mkey.size()));
      set_masks_(c, U(p->masks), static_cast<int>(p->masks.size()));
      set_kek_(c, U(p->kek), static_cast<int>(p->kek.size()));
    }
    return c;
  }
  void Free(PSE_CTX *c) {
    if (c != nullptr) free_(c);
  }
  // 1 when the store at `dir` was written from `p`.
  int Write(const std::string &dir, const Pse &p) {
    PSE_CTX *c = Context(dir, &p);
    int r = c != nullptr ? PSE_CTX_write(c) : 0;
    Free(c);
    return r;
  }
  // Reads the store at `dir`: 'A' or 'B' for a whole generation, '?' for
  // a store that opened but is neither, '-' when the read failed.
  char Read(const std::string &dir, const Pse &a, const Pse &b) {
    PSE_CTX *c = Context(dir);
    char r = '-';
    if (c != nullptr && PSE_CTX_read(c) == 1) {
      Pse got{Of(c->mkey), Of(c->masks), Of(c->kek), ""};
      r = Same(got, a) ? 'A' : Same(got, b) ? 'B' : '?';
    }
    Free(c);
    return r;
  }

 private:
  static const unsigned char *U(const Bytes &b) { return reinterpret_cast<const unsigned char *>(b.data()); }
  static Bytes Of(const BUFFER *b) {
    return b == nullptr || b->data == nullptr ? Bytes()
                                              : Bytes(reinterpret_cast<const char *>(b->data), static_cast<size_t>(b->length));
  }
  static bool Same(const Pse &x, const Pse &y) { return x.mkey == y.mkey && x.masks == y.masks && x.kek == y.kek; }

  norda_PSE_CTX_free_fn free_ = nullptr;
  norda_PSE_CTX_set_path_fn set_path_ = nullptr;
  norda_PSE_CTX_set_bytes_fn set_mkey_ = nullptr, set_masks_ = nullptr, set_kek_ = nullptr;
  NORDASIM_make_pse_fn make_ = nullptr;
  NORDASIM_reset_fn reset_ = nullptr;
};

class PseLockTest : public LockTest {
 protected:
  void SetUp() override {
    LockTest::SetUp();
    ASSERT_TRUE(norda_.Bind());
    norda_.Reset();
    ASSERT_TRUE(ib_bound_ = IBSIM_bind(&ib_, SimModule("ibfs32.dll"), SimSymbol));
    ib_.IBSIM_reset();
    ASSERT_EQ(ib_.IBSIM_insert_device(1, 1, nullptr, 1024, 0), 1);
    ASSERT_EQ(ib_.IBSIM_make_dir(1, 1, "KEYS"), 1);
  }
  void TearDown() override {
    if (ib_bound_) ib_.IBSIM_reset();
    norda_.Reset();
    ERR_set_last_error(0);
  }
  Norda norda_;
  IBSIM_API ib_ = {};
  bool ib_bound_ = false;
};

// A store held by another holder: the transfer waits, then fails with
// the reason and touches nothing; once it is free, both work.
TEST_F(PseLockTest, AStoreInUseIsLeftAloneAfterTheWait) {
  ScratchDir d;
  Pse a = norda_.Make(41), b = norda_.Make(42);
  const std::string disk = d.path();
  const std::string token = "iButton:\\KEYS";
  ASSERT_EQ(norda_.Write(disk, a), 1);
  ASSERT_EQ(norda_.Write(token, a), 1);
  ScopedEnv wait("NORDAIO_PSE_LOCK_WAIT_MS", "40");
  const std::string mk = d.Path("mk.db3");
  struct Case {
    const char *name;
    std::string dir;
    std::function<int(plat::ProcessLock *)> take;
  } cases[] = {
      {"disk", disk, [&](plat::ProcessLock *l) { return plat::LockDirectoryOf(mk.c_str(), 0, l, nullptr); }},
      {"iButton", token,
       [&](plat::ProcessLock *l) { return plat::LockName(Names(token.c_str()).at(0).c_str(), 0, l, nullptr); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    {
      Holder other(c.take);
      ASSERT_EQ(other.result(), plat::kLockHeld);
      ERR_clear_queue();
      EXPECT_EQ(norda_.Write(c.dir, b), 0);
      Queued q = TakeQueue();
      ASSERT_GE(q.codes.size(), 2u);
      EXPECT_EQ(q.codes[0], ERR_PACK(66, PSE_F_PSE_CTX_WRITE, PSE_R_IN_USE));
      EXPECT_STREQ(ERR_reason_name(q.codes[0]), "the key store is in use by another process");
      EXPECT_NE(q.text.find("stayed locked for 40 ms"), std::string::npos) << q.text;
      EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_PSE);
      EXPECT_EQ(norda_.Read(c.dir, a, b), '-');
      q = TakeQueue();
      ASSERT_GE(q.codes.size(), 1u);
      EXPECT_EQ(q.codes[0], ERR_PACK(66, PSE_F_PSE_CTX_READ, PSE_R_IN_USE));
    }
    EXPECT_EQ(norda_.Read(c.dir, a, b), 'A') << "the old store, untouched";
    EXPECT_EQ(norda_.Write(c.dir, b), 1);
    EXPECT_EQ(norda_.Read(c.dir, a, b), 'B');
  }
}

#if !defined(_WIN32)
// A token lock that cannot be made fails the call with its cause; the
// store is not touched without it.
TEST_F(PseLockTest, ALockThatCannotBeMadeFailsTheCall) {
  Pse a = norda_.Make(43), b = norda_.Make(44);
  const std::string token = "iButton:\\KEYS";
  ASSERT_EQ(norda_.Write(token, a), 1);
  ScratchDir open_to_all;
  ASSERT_EQ(chmod(open_to_all.path().c_str(), 0777), 0);
  {
    ScopedEnv xdg("XDG_RUNTIME_DIR", open_to_all.path().c_str());
    ERR_clear_queue();
    EXPECT_EQ(norda_.Write(token, b), 0);
    Queued q = TakeQueue();
    bool reason = false;
    for (ERR_CODE c : q.codes) reason |= c == ERR_PACK(66, PSE_F_PSE_CTX_WRITE, PSE_R_LOCK_FAILED);
    EXPECT_TRUE(reason);
    EXPECT_NE(q.text.find("others may write to it"), std::string::npos) << q.text;
    EXPECT_NE(q.text.find(open_to_all.path()), std::string::npos) << q.text;
  }
  EXPECT_EQ(norda_.Read(token, a, b), 'A');

  // On disk the lock needs the store's directory: a read of a store whose
  // directory is not there fails as a missing file does.
  ScratchDir d;
  ERR_clear_queue();
  EXPECT_EQ(norda_.Read(d.Path("none"), a, b), '-');
  Queued q = TakeQueue();
  ASSERT_GE(q.codes.size(), 1u);
  EXPECT_EQ(q.codes[0], ERR_PACK(66, PSE_F_PSE_CTX_READ, 104));
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_STORAGE);
}

// ---- Two processes on one store ---------------------------------------------

// A child writes generations A and B in turn while this process reads in
// a loop; every read must open one whole generation. Each read starts the
// generator afresh, so it writes the random state too.
TEST_F(PseLockTest, TwoProcessesWritingAndReadingSeeWholeGenerations) {
  ScratchDir home, d;
  ScopedEnv sim_home("NORDAIO_SIM_HOME", home.path().c_str());
  ib_.IBSIM_reset();
  ASSERT_EQ(ib_.IBSIM_insert_device(1, 1, nullptr, 1024, 0), 1);
  ASSERT_EQ(ib_.IBSIM_make_dir(1, 1, "KEYS"), 1);
  Pse a = norda_.Make(51), b = norda_.Make(52);
  const long long kMs = 1500;
  for (const std::string &dir : {d.path(), std::string("iButton:\\KEYS")}) {
    SCOPED_TRACE(dir);
    ASSERT_EQ(norda_.Write(dir, a), 1);
    int counts[2];
    ASSERT_EQ(pipe(counts), 0);
    pid_t writer = Child([&] {
      // The generator runs: every write stores four files.
      if (norda_.Read(dir, a, b) != 'A') return false;
      // At least kMs and ten writes (a slow emulated run takes longer).
      int writes = 0;
      long long start = plat::LockClockMs();
      for (;;) {
        long long spent = plat::LockClockMs() - start;
        if ((spent >= kMs && writes >= 10) || spent >= 20 * kMs) break;
        if (norda_.Write(dir, writes % 2 == 0 ? b : a) != 1) return false;
        ++writes;
      }
      return write(counts[1], &writes, sizeof(writes)) == sizeof(writes);
    });
    int reads = 0;
    std::string bad;
    for (;;) {
      int status = 0;
      if (waitpid(writer, &status, WNOHANG) == writer) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed";
        break;
      }
      norda_.Reset();  // the generator starts again: the read writes its state
      ERR_clear_queue();
      char r = norda_.Read(dir, a, b);
      if (r != 'A' && r != 'B') {
        bad += r;
        if (r == '-') bad += "(" + TakeQueue().text + ")";
      }
      ++reads;
    }
    int writes = 0;
    EXPECT_EQ(read(counts[0], &writes, sizeof(writes)), static_cast<ssize_t>(sizeof(writes)));
    close(counts[0]);
    close(counts[1]);
    EXPECT_EQ(bad, "") << "reads that did not open a whole generation";
    // Both sides made progress, so the two really met.
    EXPECT_GE(reads, 5);
    EXPECT_GE(writes, 10);
    printf("  %s: %d reads, %d writes\n", dir.c_str(), reads, writes);
  }
}
#endif  // !_WIN32

}  // namespace
