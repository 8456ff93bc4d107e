// The error queue and the storage calls used from several threads at once
// (also run under ThreadSanitizer): disk files and iButton files written,
// read back and listed by eight threads together; one token file of each
// token class overwritten, read, erased and listed by eight threads.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crypto/err/err.h"
#include "sim/etapi/etapi_sim.h"
#include "sim/ibfs32/ibfs32_sim.h"
#include "tests/support/sdk_sim_access.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"
#include "include/nordaio.h"
#include "tests/support/alloc_hooks.h"
#include "tests/support/scratch.h"
#include "tests/support/sim_loader.h"

namespace {

constexpr int kThreads = 8;

TEST(ErrThreads, EachThreadSeesOnlyItsOwnErrors) {
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bad] {
      std::string tid = std::to_string(LIB_thread_id()) + ":";
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 3; ++i) ERR_push_error(66, 100 + t, i + 1, "thread", round);
        ERR_attach_text(2, "round ", std::to_string(round).c_str());
        char *text = ERR_queue_text();
        if (text == nullptr) {
          ++bad;
          continue;
        }
        std::string s(text);
        LIB_free(text);
        size_t lines = 0;
        for (size_t pos = 0; pos < s.size(); pos = s.find('\n', pos) + 1, ++lines) {
          if (s.compare(pos, tid.size(), tid) != 0) ++bad;
        }
        char func[16];
        snprintf(func, sizeof(func), "%03X", 100 + t);
        if (lines != 3 || s.find(std::string(":error:42") + func) == std::string::npos) ++bad;
      }
      ERR_push_error(66, 1, 1, "thread", 0);  // a queue left behind at the end
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(ErrThreads, QueueGoesWhenTheThreadEnds) {
  ERR_thread_queue();  // this thread's own queue stays
  int before = ERR_queue_count();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      ERR_push_error(32, 113, 123, "thread", 1);
      ERR_attach_text(1, "owned text");
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(ERR_queue_count(), before);
}

TEST(ErrThreads, SharedFallbackQueueIsGuarded) {
  // With no memory at all every thread lands on the one fallback queue.
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  {
    testsupport::CountingHooks hooks;
    hooks.FailAll(true);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&go] {
        while (go.load() == 0) std::this_thread::yield();
        for (int i = 0; i < 500; ++i) {
          ERR_push_error(7, 100, 33, "fallback", i);
          ERR_set_thread_last_error(11);
          if ((i & 7) == 0) ERR_pop_error(nullptr, nullptr, nullptr, nullptr);
          if ((i & 63) == 0) ERR_clear_queue();
        }
      });
    }
    go = 1;
    for (auto &th : threads) th.join();
    EXPECT_EQ(hooks.live(), 0);
  }
  ERR_clear_fallback();
}

int NORDAIO_CALL CountEntry(const char *, void *user) {
  ++*static_cast<int *>(user);
  return 1;
}

// Each thread writes its own files under `root` (several rounds over the
// same names, so files are replaced), reads each back at once and lists
// its directory; the listing must show at least the thread's own files.
// Returns the number of mismatches.
int StorageRounds(const std::string &root, const std::string &ext_of_round, int rounds) {
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &root, &ext_of_round, rounds, &bad] {
      std::string dir = root + "T" + std::to_string(t);
      for (int i = 0; i < rounds; ++i) {
        std::string path = dir + "\\f" + ext_of_round + std::to_string(i % 3);
        std::string data = "thread " + std::to_string(t) + " round " + std::to_string(i);
        if (CADB_write_file(path.c_str(), data.data(), static_cast<int>(data.size())) !=
            static_cast<int>(data.size())) {
          ++bad;
        }
        char buf[64];
        int n = CADB_read_file(path.c_str(), buf, sizeof(buf));
        if (n != static_cast<int>(data.size()) || std::string(buf, static_cast<size_t>(n)) != data) ++bad;
        int entries = 0;
        if (CADB_by_dir(dir.c_str(), 0, CountEntry, &entries) != 1 || entries < (i < 3 ? i + 1 : 3)) ++bad;
      }
      ERR_clear_queue();
    });
  }
  for (auto &th : threads) th.join();
  return bad.load();
}

TEST(StorageThreads, DiskFiles) {
  testsupport::ScratchDir scratch;
  EXPECT_EQ(StorageRounds(scratch.path() + "\\", ".bin", 12), 0);
}

// Eight threads on one disk file: overwrites with contents of different
// sizes, whole-file reads, erases and listings of its directory at once.
// Every read that succeeds returns one writer's whole content, never a
// mixture, a cut or zeros; a listing never shows the library's
// temporaries; at the end the file is one writer's whole content or gone.
std::string ThreadContent(int t) {
  std::string s(1000 + 1500 * static_cast<size_t>(t), static_cast<char>('a' + t));
  s.replace(0, 3, "T" + std::to_string(t) + ":");
  return s;
}

bool IsSomeWritersContent(const std::string &got) {
  for (int t = 0; t < kThreads; ++t) {
    if (got == ThreadContent(t)) return true;
  }
  return false;
}

int NORDAIO_CALL CountTemporaries(const char *path, void *user) {
  const char *slash = strrchr(path, '\\');
  const char *name = slash != nullptr ? slash + 1 : path;
  if (strncmp(name, "~nd", 3) == 0) ++*static_cast<std::atomic<int> *>(user);
  return 1;
}

TEST(StorageThreads, OneDiskFileOverwrittenReadErasedAndListed) {
  testsupport::ScratchDir scratch;
  std::string path = scratch.Path("mk.db3");
  std::atomic<int> torn{0}, failed_writes{0}, failed_erases{0}, temporaries_listed{0}, reads_ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string mine = ThreadContent(t);
      std::string buf(ThreadContent(kThreads - 1).size() + 16, '\0');
      for (int i = 0; i < 60; ++i) {
        switch ((i + t) % 6) {
          case 0:
          case 1:
            if (CADB_write_file(path.c_str(), mine.data(), static_cast<int>(mine.size())) !=
                static_cast<int>(mine.size()))
              ++failed_writes;
            break;
          case 2:
          case 3: {
            int n = CADB_read_file(path.c_str(), &buf[0], static_cast<int>(buf.size()));
            if (n >= 0) {
              if (IsSomeWritersContent(buf.substr(0, static_cast<size_t>(n)))) {
                ++reads_ok;
              } else {
                ++torn;
              }
            }
            break;
          }
          case 4:
            if (i % 12 == 4 && CADB_erase_file(path.c_str()) != 1) ++failed_erases;
            break;
          default:
            CADB_by_dir(scratch.path().c_str(), 0, CountTemporaries, &temporaries_listed);
            break;
        }
        ERR_clear_queue();
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads_ok.load() + torn.load() << " successful reads";
  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(failed_erases.load(), 0);
  EXPECT_EQ(temporaries_listed.load(), 0);
  EXPECT_GT(reads_ok.load(), 0);
  std::string last = testsupport::FileExists(path) ? testsupport::ReadWholeFile(path) : std::string();
  EXPECT_TRUE(last.empty() ? !testsupport::FileExists(path) : IsSomeWritersContent(last));
}

TEST(StorageThreads, IbuttonFiles) {
  IBSIM_API sim = {};
  ASSERT_TRUE(IBSIM_bind(&sim, SimModule("ibfs32.dll"), SimSymbol));
  sim.IBSIM_reset();
  ASSERT_EQ(1, sim.IBSIM_insert_device(1, 1, nullptr, 256, 0));
  EXPECT_EQ(StorageRounds("iButton:\\", ".00", 6), 0);
  EXPECT_EQ(sim.IBSIM_open_sessions(), 0);
  sim.IBSIM_reset();
}

// Eight threads over one token file: overwrites with one of two contents,
// reads, erases and listings at once. Every read that succeeds gives one
// writer's whole content, and after the threads the file holds one of the
// two or is gone (and no shadow is left). Returns the number of faults.
int OneFileRounds(const char *path, const char *dir, int rounds) {
  const std::string a(700, 'a'), b(1500, 'b');
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, path, dir, rounds, &a, &b, &bad, &reads] {
      std::vector<char> buf(4096);
      for (int i = 0; i < rounds; ++i) {
        switch ((t + i) % 4) {
          case 0: {
            const std::string &s = (t % 2) == 0 ? a : b;
            if (CADB_write_file(path, s.data(), static_cast<int>(s.size())) != static_cast<int>(s.size())) ++bad;
            break;
          }
          case 1: {
            int n = CADB_read_file(path, buf.data(), static_cast<int>(buf.size()));
            if (n >= 0) {
              ++reads;
              std::string got(buf.data(), static_cast<size_t>(n));
              if (got != a && got != b) ++bad;  // a torn read
            }
            break;
          }
          case 2:
            // An erase is several steps (presence, size, load, delete);
            // a writer between them may make it fail, never tear a file.
            CADB_erase_file(path);
            break;
          default: {
            int entries = 0;
            CADB_by_dir(dir, 0, CountEntry, &entries);
            if (entries > 1) ++bad;  // only the file itself, never a shadow
            break;
          }
        }
      }
      ERR_clear_queue();
    });
  }
  for (auto &th : threads) th.join();
  std::vector<char> buf(4096);
  int n = CADB_read_file(path, buf.data(), static_cast<int>(buf.size()));
  if (n >= 0 && std::string(buf.data(), static_cast<size_t>(n)) != a &&
      std::string(buf.data(), static_cast<size_t>(n)) != b)
    ++bad;
  ERR_clear_queue();
  return bad.load();
}

TEST(StorageThreads, OneRutokenFile) {
  testsupport::SdkSim sim("rtapilt.dll", "RTSIM_");
  ASSERT_TRUE(sim.ok());
  sim.reset();
  ASSERT_EQ(1, sim.add_reader("Aktiv Co. ruToken 0"));
  ASSERT_EQ(1, sim.insert_token("Aktiv Co. ruToken 0", "7e11ad01", "threads", "1234", 0));
  ASSERT_EQ(1, sim.mkdir("7e11ad01", "1a2b"));
  EXPECT_EQ(OneFileRounds("ruToken:/1a2b/a001", "ruToken:/1a2b", 24), 0);
  uint32_t attr = 0;
  EXPECT_EQ(SDKSIM_ABSENT, sim.node("7e11ad01", "1a2b/fffe", &attr));
  EXPECT_EQ(0, sim.open_handles());
  sim.reset();
}

TEST(StorageThreads, OneEtokenR2File) {
  Etr2SimApi sim = {};
  ASSERT_TRUE(sim.Bind(SimModule("etapi.dll"), SimSymbol));
  sim.reset();
  ASSERT_EQ(1, sim.add_reader("AKS ifdh 0"));
  ASSERT_EQ(1, sim.insert_token("AKS ifdh 0", ETR2SIM_TOKEN_R2, "R2-TH", nullptr));
  ASSERT_EQ(1, sim.make_dir("AKS ifdh 0", "3f00e0071a2b"));
  EXPECT_EQ(OneFileRounds("eTR2:\\1a2b\\a001", "eTR2:\\1a2b", 24), 0);
  EXPECT_EQ(ETR2SIM_ABSENT, sim.node_kind("AKS ifdh 0", "3f00e0071a2bfffe"));
  EXPECT_EQ(0, sim.open_sessions());
  sim.reset();
}

TEST(StorageThreads, OneIbuttonFile) {
  IBSIM_API sim = {};
  ASSERT_TRUE(IBSIM_bind(&sim, SimModule("ibfs32.dll"), SimSymbol));
  sim.IBSIM_reset();
  ASSERT_EQ(1, sim.IBSIM_insert_device(1, 1, nullptr, 512, 0));
  ASSERT_EQ(1, sim.IBSIM_make_dir(1, 1, "KEYS"));
  EXPECT_EQ(OneFileRounds("iButton:\\KEYS\\MK.001", "iButton:\\KEYS", 12), 0);
  EXPECT_EQ(-1, sim.IBSIM_get_file(1, 1, "KEYS\\NDSW.126", nullptr, 0));
  EXPECT_EQ(sim.IBSIM_open_sessions(), 0);
  sim.IBSIM_reset();
}

}  // namespace
