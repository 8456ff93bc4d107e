// Path tricks against disk files: a link planted by another user in a
// shared directory, a directory swapped for a link between two steps of
// rmdir, erase, write and a recursive listing. The swaps are made by the
// file-operation wrapper between two calls, at every call in turn; the
// second user is a forked child that changes its ids (root only).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "crypto/err/err.h"
#include "include/nordaio.h"
#include "platform/file_ops.h"
#include "tests/support/faulty_files.h"
#include "tests/support/scratch.h"

namespace {

#ifndef _WIN32

namespace fs = std::filesystem;

constexpr uid_t kAttacker = 4242;
constexpr uid_t kVictim = 4243;

// Runs `fn` in a child under the user `uid`; true when it returned true.
bool AsUser(uid_t uid, const std::function<bool()> &fn) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

unsigned Mode(const std::string &p) {
  struct stat s;
  return lstat(p.c_str(), &s) == 0 ? static_cast<unsigned>(s.st_mode & 07777) : 0u;
}
uid_t Owner(const std::string &p) {
  struct stat s;
  return lstat(p.c_str(), &s) == 0 ? s.st_uid : static_cast<uid_t>(-1);
}

std::string QueueText() {
  std::string out;
  for (;;) {
    const char *text = nullptr;
    int flags = 0;
    ERR_CODE c = ERR_pop_error(nullptr, nullptr, &text, &flags);
    if (c == 0) break;
    if (text != nullptr) out += std::string(text) + "\n";
  }
  return out;
}

class SecondUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user (setresuid); not run";
    chmod(scratch_.path().c_str(), 0755);
    shared_ = scratch_.Path("shared");
    loot_ = scratch_.Path("loot");
    ASSERT_EQ(mkdir(shared_.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);  // as /tmp
    ASSERT_EQ(mkdir(loot_.c_str(), 0755), 0);
    ASSERT_EQ(chown(loot_.c_str(), kAttacker, kAttacker), 0);
    ERR_clear_queue();
  }
  testsupport::ScratchDir scratch_;
  std::string shared_, loot_;
};

TEST_F(SecondUser, LinkPlantedInASharedDirectoryIsNotFollowed) {
  std::string key = shared_ + "/b.key";
  std::string loot = loot_ + "/loot";
  ASSERT_TRUE(AsUser(kAttacker, [&] { return symlink(loot.c_str(), key.c_str()) == 0; }));
  const std::string secret = "the victim's key";
  // Root, and an ordinary user, are both refused, with the reason.
  EXPECT_EQ(CADB_write_file(key.c_str(), secret.data(), static_cast<int>(secret.size())), 0);
  EXPECT_NE(QueueText().find("refused to follow"), std::string::npos);
  EXPECT_TRUE(AsUser(kVictim, [&] {
    return CADB_write_file(key.c_str(), secret.data(), static_cast<int>(secret.size())) == 0;
  }));
  EXPECT_FALSE(fs::exists(loot)) << "the key went to the attacker's directory";
  EXPECT_TRUE(fs::is_symlink(key));
  EXPECT_TRUE(fs::is_empty(loot_));

  // A link the caller owns in the same directory is followed; the link
  // stays, and the content replaces its target in the target's directory.
  std::string mine = scratch_.Path("mine");
  ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
  std::string own_link = shared_ + "/own.key";
  ASSERT_EQ(symlink((mine + "/real.key").c_str(), own_link.c_str()), 0);
  ASSERT_EQ(CADB_write_file(own_link.c_str(), secret.data(), static_cast<int>(secret.size())),
            static_cast<int>(secret.size()));
  EXPECT_TRUE(fs::is_symlink(own_link));
  EXPECT_EQ(testsupport::ReadWholeFile(mine + "/real.key"), secret);
  for (const auto &e : fs::directory_iterator(shared_))
    EXPECT_FALSE(nordaio::platform::IsLibraryTemporaryName(e.path().filename().c_str()));
}

TEST_F(SecondUser, ReplacedFileOwnerAndBits) {
  const std::string data = "new content";
  // Root keeps the owner and the bits.
  std::string theirs = scratch_.Path("theirs.key");
  ASSERT_TRUE(testsupport::WriteWholeFile(theirs, "old"));
  ASSERT_EQ(chown(theirs.c_str(), kAttacker, kAttacker), 0);
  ASSERT_EQ(chmod(theirs.c_str(), 0640), 0);
  ASSERT_EQ(CADB_write_file(theirs.c_str(), data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  EXPECT_EQ(Owner(theirs), kAttacker);
  EXPECT_EQ(Mode(theirs), 0640u);

  // A user keeps the bits of a file it owns; another user's file that it
  // may replace (0666, in a directory it may write) becomes its own, 0600.
  std::string open_dir = scratch_.Path("open");
  ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  std::string own = open_dir + "/own.key", planted = open_dir + "/b.key";
  ASSERT_TRUE(testsupport::WriteWholeFile(own, "old"));
  ASSERT_EQ(chown(own.c_str(), kVictim, kVictim), 0);
  ASSERT_EQ(chmod(own.c_str(), 0640), 0);
  ASSERT_TRUE(testsupport::WriteWholeFile(planted, "old"));
  ASSERT_EQ(chown(planted.c_str(), kAttacker, kAttacker), 0);
  ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
  EXPECT_TRUE(AsUser(kVictim, [&] {
    int n = static_cast<int>(data.size());
    return CADB_write_file(own.c_str(), data.data(), n) == n && CADB_write_file(planted.c_str(), data.data(), n) == n;
  }));
  EXPECT_EQ(Mode(own), 0640u);
  EXPECT_EQ(Owner(planted), kVictim);
  EXPECT_EQ(Mode(planted), 0600u);
  EXPECT_EQ(testsupport::ReadWholeFile(planted), data);
}

// Runs `op` once per call of the file table, with `swap` made just before
// that call; `check` judges after each run (k is the call).
void SwapAtEveryCall(const std::function<void()> &prepare, const std::function<void()> &op,
                     const std::function<void()> &swap, const std::function<void(long)> &check) {
  prepare();
  long calls;
  {
    testsupport::FaultyFiles faults;
    op();
    calls = static_cast<long>(faults.Calls().size());
  }
  for (long k = 1; k <= calls; ++k) {
    prepare();
    {
      testsupport::FaultyFiles faults;
      faults.BeforeEach([&](const std::string &, long index) {
        if (index == k) swap();
      });
      op();
    }
    ERR_clear_queue();
    check(k);
  }
}

TEST(DiskRaces, RmdirOfADirectorySwappedForALinkChangesNoMode) {
  testsupport::ScratchDir scratch;
  std::string sub = scratch.Path("sub"), victim = scratch.Path("victim.key");
  SwapAtEveryCall(
      [&] {
        fs::remove_all(sub);
        fs::remove_all(scratch.Path("sub.real"));
        fs::remove(victim);
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        ASSERT_TRUE(testsupport::WriteWholeFile(victim, "root's"));
        ASSERT_EQ(chmod(victim.c_str(), 0400), 0);
      },
      [&] { CADB_rmdir(sub.c_str(), 0); },
      [&] {
        rename(sub.c_str(), scratch.Path("sub.real").c_str());
        EXPECT_EQ(symlink(victim.c_str(), sub.c_str()), 0);
      },
      [&](long k) {
        EXPECT_EQ(Mode(victim), 0400u) << "swap before call " << k;
        EXPECT_EQ(testsupport::ReadWholeFile(victim), "root's") << k;
      });
  // A removal that fails leaves the directory's mode as it was.
  std::string full = scratch.Path("full");
  ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
  ASSERT_TRUE(testsupport::WriteWholeFile(full + "/x", "1"));
  ASSERT_EQ(chmod(full.c_str(), 0500), 0);
  EXPECT_EQ(CADB_rmdir(full.c_str(), 0), 0);
  EXPECT_EQ(Mode(full), 0500u);
  chmod(full.c_str(), 0700);
}

// The parent directory of the path is swapped (its link pointed at another
// directory) before each call of an erase and of a write in turn: every
// step stays in the directory the operation opened first.
TEST(DiskRaces, EraseAndWriteStayInTheDirectoryOpenedFirst) {
  testsupport::ScratchDir scratch;
  std::string a = scratch.Path("a"), b = scratch.Path("b"), link = scratch.Path("d");
  std::string path = link + "/f";
  auto prepare = [&] {
    fs::remove_all(a);
    fs::remove_all(b);
    fs::remove(link);
    fs::create_directory(a);
    fs::create_directory(b);
    ASSERT_TRUE(testsupport::WriteWholeFile(a + "/f", "content of a"));
    ASSERT_TRUE(testsupport::WriteWholeFile(b + "/f", "content of b"));
    fs::create_directory_symlink(a, link);
  };
  auto swap = [&] {
    fs::remove(link);
    fs::create_directory_symlink(b, link);
  };
  // The operation worked in one of the two directories (the one the path
  // named when it opened it): the other is exactly as it was, and the one
  // it worked in holds the old or the new content (or none, after an
  // erase) and no temporary.
  auto judge = [&](long k, const char *what, const std::string &done) {
    auto state = [](const std::string &dir) {
      std::string out;
      for (const auto &e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        out += n + "=" + testsupport::ReadWholeFile(dir + "/" + n) + ";";
      }
      return out;
    };
    std::string sa = state(a), sb = state(b);
    bool in_a = sb == "f=content of b;" && (sa == "f=content of a;" || sa == done);
    bool in_b = sa == "f=content of a;" && (sb == "f=content of b;" || sb == done);
    EXPECT_TRUE(in_a || in_b) << what << ", swap before call " << k << ": a {" << sa << "} b {" << sb << "}";
  };
  SwapAtEveryCall(prepare, [&] { CADB_erase_file(path.c_str()); }, swap,
                  [&](long k) { judge(k, "erase", ""); });
  const std::string data = "new content";
  SwapAtEveryCall(prepare, [&] { CADB_write_file(path.c_str(), data.data(), static_cast<int>(data.size())); },
                  swap, [&](long k) { judge(k, "write", "f=" + data + ";"); });
}

int NORDAIO_CALL Collect(const char *path, void *user) {
  static_cast<std::vector<std::string> *>(user)->push_back(path);
  return 1;
}

// A subdirectory swapped for a link to a directory outside the tree while
// a recursive listing runs: the walk never reports what lies outside.
TEST(DiskRaces, RecursiveListingNeverEntersASwappedLink) {
  testsupport::ScratchDir scratch;
  std::string root = scratch.Path("tree"), outside = scratch.Path("outside");
  std::vector<std::string> seen;
  SwapAtEveryCall(
      [&] {
        fs::remove_all(root);
        fs::remove_all(outside);
        fs::create_directories(root + "/sub");
        fs::create_directory(outside);
        ASSERT_TRUE(testsupport::WriteWholeFile(root + "/sub/x", "1"));
        ASSERT_TRUE(testsupport::WriteWholeFile(outside + "/secret", "2"));
      },
      [&] {
        seen.clear();
        CADB_by_dir(root.c_str(), CADB_DIR_RECURSIVE | CADB_DIR_WITH_DIRS, Collect, &seen);
      },
      [&] {
        fs::rename(root + "/sub", root + "/sub.real");
        fs::create_directory_symlink(outside, root + "/sub");
      },
      [&](long k) {
        for (const std::string &p : seen) EXPECT_EQ(p.find("secret"), std::string::npos) << p << ", swap before call " << k;
      });
}

#endif  // _WIN32

}  // namespace
