// A process that dies in the middle of an overwrite leaves the token file
// whole: exactly the old or exactly the new content, for every reader that
// comes after, and the next write leaves no shadow behind.
//
// (1) Every crash point: a child process overwrites the file with the
//     simulator set to end the process (no cleanup) at its k-th vendor
//     call, for k = 1, 2, ... until an overwrite completes; this process
//     then judges the device: a read, the existence question and the
//     listing see exactly the old or the new content and no shadow, and
//     after the next write no shadow is left on the device.
// (2) A random-kill soak: a child overwrites in a loop, alternating two
//     contents, and is killed with SIGKILL at a random moment; each kill
//     is judged the same way. NORDAIO_CRASH_SOAK_SECONDS sets the time per
//     class (default 1).
//
// The device state of the simulators lives in files (NORDAIO_SIM_HOME),
// so the child's changes reach this process. POSIX only: fork and kill.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/bio/bss_sdk.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "include/nordaio.h"
#include "tests/support/crash_classes.h"
#include "tests/support/scratch.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

using testsupport::CrashClass;

#if !defined(_WIN32)

std::string Content(char c, size_t n) { return std::string(n, c); }

const std::string &Old() {
  static const std::string s = Content('o', 1024);
  return s;
}
const std::string &New() {
  static const std::string s = Content('N', 3000);
  return s;
}

std::string Read(const char *path) {
  std::vector<char> buf(16384);
  int n = CADB_read_file(path, buf.data(), static_cast<int>(buf.size()));
  if (n < 0) return "<read failed>";
  return std::string(buf.data(), static_cast<size_t>(n));
}

int NORDAIO_CALL Collect(const char *path, void *user) {
  static_cast<std::vector<std::string> *>(user)->push_back(path);
  return 1;
}

// What the device shows of the file after a crash: "" when it is whole
// (old or new) everywhere, else what is wrong.
std::string Judge(const CrashClass &c) {
  std::string content = Read(c.path);
  if (content != Old() && content != New()) return "read gave " + std::to_string(content.size()) + " bytes";
  if (CADB_file_exists(c.path) != 1) return "the file does not exist";
  if (CADB_file_size(c.path) != static_cast<int>(content.size())) return "the size differs from the content";
  std::vector<std::string> listed;
  if (CADB_by_dir(c.dir, 0, Collect, &listed) != 1) return "the listing failed";
  bool found = false;
  for (const std::string &p : listed) {
    if (c.IsShadow(p)) return "the listing shows " + p;
    if (c.IsFile(p)) found = true;
  }
  if (!found) return "the listing misses the file";
  ERR_clear_queue();
  return "";
}

// Writes the old content the way a live process does and checks it.
void Reset(const CrashClass &c) {
  ASSERT_EQ(static_cast<int>(Old().size()), CADB_write_file(c.path, Old().data(), static_cast<int>(Old().size())));
  ASSERT_EQ(0, c.Shadows());
}

// Runs one overwrite in a child that ends at its k-th vendor call
// (0: never). The child's exit status: kCrashExit after a crash, 0 after a
// completed overwrite, 1 after a failed one.
int OverwriteInChild(const CrashClass &c, int k) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (k > 0) setenv("NORDAIO_SIM_CRASH_AT", std::to_string(k).c_str(), 1);
    int r = CADB_write_file(c.path, New().data(), static_cast<int>(New().size()));
    _exit(r == static_cast<int>(New().size()) ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

constexpr int kCrashExit = 86;

class TokenCrashTest : public ::testing::TestWithParam<const CrashClass *> {
 protected:
  void SetUp() override {
    if (getenv("NORDAIO_CRASH_TESTS_OFF") != nullptr) GTEST_SKIP() << "native builds only";
    setenv("NORDAIO_SIM_HOME", home_.path().c_str(), 1);
    unsetenv("NORDAIO_SIM_CRASH_AT");
    ASSERT_TRUE(GetParam()->Setup()) << "the simulated device could not be set up";
    ERR_clear_queue();
  }
  void TearDown() override {
    if (getenv("NORDAIO_CRASH_TESTS_OFF") != nullptr) return;
    GetParam()->Teardown();
    unsetenv("NORDAIO_SIM_HOME");
  }
  testsupport::ScratchDir home_;
};

TEST_P(TokenCrashTest, EveryCrashPointLeavesTheOldOrTheNewFile) {
  const CrashClass &c = *GetParam();
  int crashes = 0, olds = 0, news = 0;
  for (int k = 1; k < 400; ++k) {
    SCOPED_TRACE("crash at vendor call " + std::to_string(k));
    Reset(c);
    int status = OverwriteInChild(c, k);
    ASSERT_TRUE(status == kCrashExit || status == 0) << "child status " << status;
    std::string verdict = Judge(c);
    EXPECT_EQ("", verdict);
    if (Read(c.path) == New()) ++news; else ++olds;
    // The next write finishes or undoes what the crash left.
    ASSERT_EQ(static_cast<int>(Old().size()), CADB_write_file(c.path, Old().data(), static_cast<int>(Old().size())));
    EXPECT_EQ(0, c.Shadows()) << "a shadow outlived the next write";
    EXPECT_EQ(Old(), Read(c.path));
    if (status == 0) break;
    ++crashes;
    // A crash before the new content was whole reads as the old content;
    // after, as the new one; never anything else (checked above).
  }
  EXPECT_GT(crashes, 3);
  EXPECT_GT(news, 0);
  EXPECT_GT(olds, 0);
  printf("%s: %d crash points, %d read the old content, %d the new\n", c.name, crashes, olds, news - 1);
}

// Reads during an interrupted replace: a crash that leaves the file
// deleted and the shadow whole is resolved by every reader, and an erase
// removes both.
TEST_P(TokenCrashTest, EraseAfterACrashRemovesTheFileAndItsShadow) {
  const CrashClass &c = *GetParam();
  for (int k = 1; k < 400; ++k) {
    SCOPED_TRACE("crash at vendor call " + std::to_string(k));
    Reset(c);
    int status = OverwriteInChild(c, k);
    ASSERT_TRUE(status == kCrashExit || status == 0);
    ASSERT_EQ(1, CADB_erase_file(c.path));
    EXPECT_EQ(0, CADB_file_exists(c.path));
    EXPECT_EQ(0, c.Shadows());
    if (status == 0) break;
  }
}

double SoakSeconds() {
  const char *s = getenv("NORDAIO_CRASH_SOAK_SECONDS");
  double v = s != nullptr ? atof(s) : 0;
  return v > 0 ? v : 1.0;
}

TEST_P(TokenCrashTest, RandomKillSoak) {
  const CrashClass &c = *GetParam();
  Reset(c);
  unsigned seed = static_cast<unsigned>(time(nullptr));
  srand(seed);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int kills = 0, whole = 0, leftovers = 0;
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 > SoakSeconds()) break;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0;; ++i) {
        const std::string &s = (i % 2) == 0 ? New() : Old();
        CADB_write_file(c.path, s.data(), static_cast<int>(s.size()));
      }
    }
    ASSERT_GT(pid, 0);
    usleep(static_cast<useconds_t>(rand() % 20000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ++kills;
    std::string verdict = Judge(c);
    EXPECT_EQ("", verdict) << "seed " << seed << ", kill " << kills;
    if (verdict.empty()) ++whole;
    ASSERT_EQ(static_cast<int>(Old().size()), CADB_write_file(c.path, Old().data(), static_cast<int>(Old().size())));
    if (c.Shadows() != 0) ++leftovers;
  }
  EXPECT_EQ(0, leftovers);
  printf("%s: %d of %d kills left the file exactly old or new; %d shadows after the next write\n", c.name, whole,
         kills, leftovers);
}

INSTANTIATE_TEST_SUITE_P(Classes, TokenCrashTest, ::testing::ValuesIn(testsupport::CrashClasses()),
                         [](const ::testing::TestParamInfo<const CrashClass *> &i) { return i.param->name; });

#else

TEST(TokenCrashTest, NeedsFork) { GTEST_SKIP() << "the crash tests fork and kill: POSIX only"; }

#endif

}  // namespace
