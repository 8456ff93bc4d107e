// A process killed at any instant of an overwrite or an erase of a disk
// file leaves that file whole: exactly the old content or exactly the new
// (an erase: the old content or no file), never empty, zeroed or partial;
// and the next write in that directory leaves no temporary of the library
// behind. Two ways of killing: deterministic (a file-operation wrapper ends
// a child process with _Exit at its k-th call, for every k) and random
// (SIGKILL at a random moment of a child that overwrites in a loop, for a
// few seconds; NORDAIO_DISK_SOAK_SECONDS sets how long). A fresh process,
// the parent, judges.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>

#include "crypto/err/err.h"
#include "include/nordaio.h"
#include "platform/file_ops.h"
#include "tests/support/faulty_files.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

#ifndef _WIN32

constexpr int kKilled = 77;

std::string Content(size_t size, char fill) {
  std::string s(size, fill);
  // A recognisable head and tail, so that a mixture shows.
  s.replace(0, 4, "HEAD");
  s.replace(size - 4, 4, "TAIL");
  return s;
}

const std::string kOld = Content(1024, 'o');
const std::string kNew = Content(12 * 1024 + 7, 'n');

// The names in a directory that are library temporaries.
std::set<std::string> Temporaries(const std::string &dir) {
  std::set<std::string> out;
  for (const auto &e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (nordaio::platform::IsLibraryTemporaryName(n.c_str())) out.insert(n);
  }
  return out;
}

// The file as a fresh process reads it through the library: "old", "new",
// "absent", or what else it was.
std::string Judge(const std::string &path) {
  std::string buf(kNew.size() + 16, '\0');
  int n = CADB_read_file(path.c_str(), &buf[0], static_cast<int>(buf.size()));
  ERR_clear_queue();
  if (n < 0) return CADB_file_exists(path.c_str()) ? "unreadable" : "absent";
  buf.resize(static_cast<size_t>(n));
  if (buf == kOld) return "old";
  if (buf == kNew) return "new";
  if (buf.empty()) return "empty";
  if (buf.find_first_not_of('\0') == std::string::npos) return "zeros";
  return "partial (" + std::to_string(n) + " bytes)";
}

// Runs `op` in a child that ends itself at its k-th file operation (0:
// never). The child's exit status: kKilled when it was ended there.
int RunChild(long k, const std::function<void()> &op) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    {
      testsupport::FaultyFiles faults;
      if (k > 0) faults.ExitAtNth(k, kKilled);
      op();
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long CallsOf(const std::function<void()> &op) {
  testsupport::FaultyFiles faults;
  op();
  return static_cast<long>(faults.Calls().size());
}

struct Tally {
  int kills = 0;
  int whole = 0;      // exactly old or new (erase: old or absent)
  int leftovers = 0;  // kills after which the next write left a temporary
  std::string bad;
};

TEST(DiskCrash, OverwriteKilledAtEveryCall) {
  testsupport::ScratchDir dir;
  std::string path = dir.Path("mk.db3");
  auto overwrite = [&path] { CADB_write_file(path.c_str(), kNew.data(), static_cast<int>(kNew.size())); };
  ASSERT_TRUE(testsupport::WriteWholeFile(path, kOld));
  long calls = CallsOf(overwrite);
  ASSERT_GT(calls, 5);
  Tally t;
  for (long k = 1; k <= calls; ++k) {
    ASSERT_TRUE(testsupport::WriteWholeFile(path, kOld));
    EXPECT_EQ(RunChild(k, overwrite), kKilled) << "call " << k;
    ++t.kills;
    std::string now = Judge(path);
    if (now == "old" || now == "new") {
      ++t.whole;
    } else {
      t.bad += "call " + std::to_string(k) + ": " + now + "\n";
    }
    // The next write (a fresh process's) repairs: no temporary stays.
    ASSERT_EQ(CADB_write_file(path.c_str(), kOld.data(), static_cast<int>(kOld.size())),
              static_cast<int>(kOld.size()));
    if (!Temporaries(dir.path()).empty()) ++t.leftovers;
  }
  printf("disk overwrite, killed at each of %ld calls: %d of %d whole, %d with a temporary left after the next write\n",
         calls, t.whole, t.kills, t.leftovers);
  EXPECT_EQ(t.whole, t.kills) << t.bad;
  EXPECT_EQ(t.leftovers, 0);
}

TEST(DiskCrash, EraseKilledAtEveryCall) {
  testsupport::ScratchDir dir;
  std::string path = dir.Path("mk.db3");
  auto erase = [&path] { CADB_erase_file(path.c_str()); };
  ASSERT_TRUE(testsupport::WriteWholeFile(path, kOld));
  long calls = CallsOf(erase);
  ASSERT_GT(calls, 5);
  Tally t;
  for (long k = 1; k <= calls; ++k) {
    ASSERT_TRUE(testsupport::WriteWholeFile(path, kOld));
    EXPECT_EQ(RunChild(k, erase), kKilled) << "call " << k;
    ++t.kills;
    std::string now = Judge(path);
    if (now == "old" || now == "absent") {
      ++t.whole;
    } else {
      t.bad += "call " + std::to_string(k) + ": " + now + "\n";
    }
    // The next write in the directory removes what the killed erase left.
    std::string other = dir.Path("other");
    ASSERT_EQ(CADB_write_file(other.c_str(), "x", 1), 1);
    if (!Temporaries(dir.path()).empty()) ++t.leftovers;
  }
  printf("disk erase, killed at each of %ld calls: %d of %d old or absent, %d with a temporary left after the next write\n",
         calls, t.whole, t.kills, t.leftovers);
  EXPECT_EQ(t.whole, t.kills) << t.bad;
  EXPECT_EQ(t.leftovers, 0);
}

// The kill table's row for the disk: a child overwrites one file in a
// loop, alternating a 1 KiB and a 12 KiB content, and is killed with
// SIGKILL at a random moment.
TEST(DiskCrash, RandomKillSoak) {
  double seconds = 3;
  if (const char *v = getenv("NORDAIO_DISK_SOAK_SECONDS")) seconds = atof(v);
  testsupport::ScratchDir dir;
  std::string path = dir.Path("mk.db3");
  ASSERT_TRUE(testsupport::WriteWholeFile(path, kOld));
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(200, 6000);
  Tally t;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      for (unsigned i = 0;; ++i) {
        const std::string &c = (i & 1) ? kOld : kNew;
        CADB_write_file(path.c_str(), c.data(), static_cast<int>(c.size()));
      }
    }
    struct timespec ts = {0, static_cast<long>(delay_us(rng)) * 1000L};
    nanosleep(&ts, nullptr);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ++t.kills;
    std::string now = Judge(path);
    if (now == "old" || now == "new") {
      ++t.whole;
    } else {
      t.bad += "kill " + std::to_string(t.kills) + ": " + now + "\n";
    }
    ASSERT_EQ(CADB_write_file(path.c_str(), kOld.data(), static_cast<int>(kOld.size())),
              static_cast<int>(kOld.size()));
    if (!Temporaries(dir.path()).empty()) ++t.leftovers;
  }
  printf("disk, %d random kills: %d exactly old or new, %d with a temporary left after the next write\n", t.kills,
         t.whole, t.leftovers);
  EXPECT_EQ(t.whole, t.kills) << t.bad;
  EXPECT_EQ(t.leftovers, 0);
}

#endif  // _WIN32

}  // namespace
