// Overwriting a disk file when the file system fails at each step: the old
// file stays exactly as it was, the result says failure, the cause is on
// the queue with the system's words, and no new file is left behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "crypto/bio/bio.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "include/nordaio.h"
#include "platform/file_ops.h"
#include "platform/platform.h"
#include "tests/support/alloc_hooks.h"
#include "tests/support/faulty_files.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;
namespace plat = nordaio::platform;

const std::string kOld = "old key material: 0123456789";
// Larger than the old content and than the C runtime's buffer.
const std::string kNew = std::string(10000, 'N') + "end";

struct Queued {
  ERR_CODE code;
  std::string text;
};

std::vector<Queued> Drain() {
  std::vector<Queued> out;
  for (;;) {
    const char *text = nullptr;
    int flags = 0;
    ERR_CODE c = ERR_pop_error(nullptr, nullptr, &text, &flags);
    if (c == 0) break;
    out.push_back({c, text != nullptr ? text : ""});
  }
  return out;
}

// The names in a directory.
std::set<std::string> Names(const std::string &dir) {
  std::set<std::string> out;
  for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The platform's words for a system error code.
std::string SystemText(unsigned long code) {
  plat::SetLastError(code);
  char buf[200];
  plat::LastErrorText(buf, sizeof(buf));
  return buf;
}

// True when the queue holds a system-library entry with `code` whose text
// names `call` and carries the system's words for the code.
bool HasSystemCause(const std::vector<Queued> &q, unsigned long code, const std::string &call) {
  for (const Queued &e : q) {
    if (ERR_GET_LIB(e.code) == 2 && ERR_GET_REASON(e.code) == code &&
        e.text.rfind(call + "('", 0) == 0 && e.text.find(SystemText(code)) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string Dump(const std::vector<Queued> &q) {
  std::string s;
  char buf[256];
  for (const Queued &e : q) s += std::string(ERR_code_text(e.code, buf)) + " [" + e.text + "]\n";
  return s;
}

BIO *OpenForWriting(const std::string &path) {
  BIO *b = BIO_new(BIO_s_file_pointer());
  if (b == nullptr) return nullptr;
  if (BIO_ctrl(b, BIO_C_SET_FILENAME, BIO_MODE_CLOSE | BIO_MODE_WRITE,
               const_cast<char *>(path.c_str())) != 1) {
    BIO_free(b);
    return nullptr;
  }
  return b;
}

class DiskOverwrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_clear_queue();
    path_ = dir_.Path("mk.db3");
    ASSERT_TRUE(testsupport::WriteWholeFile(path_, kOld));
  }
  void TearDown() override { ERR_clear_queue(); }

  void ExpectOldFileAlone(const std::string &what) {
    EXPECT_EQ(testsupport::ReadWholeFile(path_), kOld) << what;
    EXPECT_EQ(Names(dir_.path()), std::set<std::string>{"mk.db3"}) << what;
  }

  testsupport::ScratchDir dir_;
  std::string path_;
};

// How the writer ends the stream.
enum class Ending { kFlushThenFree, kFreeOnly, kWholeFileExport };

TEST_F(DiskOverwrite, FailureAtEachStepKeepsTheOldFile) {
  struct Step {
    const char *op;    // the failing operation of the file table
    const char *call;  // how the queue names it
  };
  const Step steps[] = {
      {"create", "fopen"}, {"write", "fwrite"}, {"sync", "fsync"}, {"rename_at", "rename"},
  };
  const Ending endings[] = {Ending::kFlushThenFree, Ending::kFreeOnly, Ending::kWholeFileExport};
  for (const Step &step : steps) {
    for (Ending ending : endings) {
      std::string what = std::string(step.op) + " ending " + std::to_string(static_cast<int>(ending));
      ERR_clear_queue();
      testsupport::FaultyFiles faults;
      faults.FailNamed(step.op, 1, testsupport::kDiskFull);
      const bool at_open = std::string(step.op) == "create";
      const bool at_write = std::string(step.op) == "write";

      if (ending == Ending::kWholeFileExport) {
        int n = CADB_write_file(path_.c_str(), kNew.data(), static_cast<int>(kNew.size()));
        // The export commits and answers for the commit too.
        EXPECT_EQ(n, 0) << what;
      } else {
        BIO *b = OpenForWriting(path_);
        if (at_open) {
          EXPECT_EQ(b, nullptr) << what;
        } else {
          ASSERT_NE(b, nullptr) << what;
          EXPECT_EQ(BIO_write(b, kNew.data(), static_cast<int>(kNew.size())),
                    at_write ? 0 : static_cast<int>(kNew.size()))
              << what;
          if (ending == Ending::kFlushThenFree) {
            EXPECT_EQ(BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr), 0) << what;
            EXPECT_EQ(BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr), 0) << what << " (asked again)";
            EXPECT_EQ(BIO_free(b), 1) << what << ": the free only releases";
          } else {
            EXPECT_EQ(BIO_free(b), 0) << what;
          }
        }
      }
      std::vector<Queued> q = Drain();
      if (at_open) {
        // An open that fails reports as the C runtime's fopen does (the
        // whole-file export names the path with its own separators).
        bool found = false;
        for (const Queued &e : q) {
          found |= e.code == ERR_PACK(2, 1, testsupport::kDiskFull) && e.text.rfind("fopen('", 0) == 0 &&
                   e.text.find("mk.db3','wb')") != std::string::npos;
        }
        EXPECT_TRUE(found) << what << "\n" << Dump(q);
      } else {
        EXPECT_TRUE(HasSystemCause(q, testsupport::kDiskFull, step.call)) << what << "\n" << Dump(q);
      }
      ExpectOldFileAlone(what);
    }
  }
}

// Every call of an overwrite failing in turn, whatever it is: the file is
// then exactly the old content or exactly the new, the result says which
// (a failed sync of the directory, or a failed close of the new file once
// it has its place, answers 0 with the new content in place; a clean-up
// step that fails changes nothing), and no other file is left.
TEST_F(DiskOverwrite, EachCallFailingInTurn) {
  size_t calls;
  {
    testsupport::FaultyFiles faults;
    BIO *b = OpenForWriting(path_);
    ASSERT_NE(b, nullptr);
    BIO_write(b, kNew.data(), static_cast<int>(kNew.size()));
    ASSERT_EQ(BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr), 1);
    BIO_free(b);
    calls = faults.Calls().size();
  }
  for (size_t n = 1; n <= calls; ++n) {
    ASSERT_TRUE(testsupport::WriteWholeFile(path_, kOld));
    testsupport::FaultyFiles faults;
    faults.FailNth(static_cast<long>(n), testsupport::kDiskFull);
    int r = 0;
    BIO *b = OpenForWriting(path_);
    if (b != nullptr) {
      BIO_write(b, kNew.data(), static_cast<int>(kNew.size()));
      r = static_cast<int>(BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr));
      BIO_free(b);
    }
    std::string failed = faults.Calls()[n - 1];
    std::string now = testsupport::ReadWholeFile(path_);
    std::string what = "call " + std::to_string(n) + " (" + failed + "): " +
                       (now == kNew ? "new" : now == kOld ? "old" : "mixed") + " content, result " + std::to_string(r);
    bool after_rename = failed == "sync_dir" || (failed == "close" && now == kNew);
    if (r == 1) {
      EXPECT_EQ(now, kNew) << what;
      // Only a step of the clean-up of earlier temporaries, or the release
      // of the directory's lock, may fail without a word.
      EXPECT_TRUE(failed == "list" || failed == "close_dir" || failed == "lock") << what;
    } else {
      EXPECT_TRUE(now == (after_rename ? kNew : kOld)) << what;
      EXPECT_FALSE(Drain().empty()) << what << ": the cause is queued";
    }
    EXPECT_EQ(Names(dir_.path()), std::set<std::string>{"mk.db3"}) << what;
    ERR_clear_queue();
  }
}

TEST_F(DiskOverwrite, DirectorySyncFailureLeavesTheNewContentAndSaysSo) {
  // The new content is in place, but the system could not confirm that the
  // rename survives a power loss: the commit answers 0 with the cause.
  testsupport::FaultyFiles faults;
  faults.FailNamed("sync_dir", 1, testsupport::kAccessDenied);
  BIO *b = OpenForWriting(path_);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(BIO_write(b, kNew.data(), static_cast<int>(kNew.size())), static_cast<int>(kNew.size()));
  EXPECT_EQ(BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr), 0);
  EXPECT_EQ(BIO_free(b), 1);
  std::vector<Queued> q = Drain();
  EXPECT_TRUE(HasSystemCause(q, testsupport::kAccessDenied, "fsync_dir")) << Dump(q);
  EXPECT_EQ(testsupport::ReadWholeFile(path_), kNew);
  EXPECT_EQ(Names(dir_.path()), std::set<std::string>{"mk.db3"});
}

TEST_F(DiskOverwrite, TheCommitStepsInOrder) {
  testsupport::FaultyFiles faults;
  BIO *b = OpenForWriting(path_);
  ASSERT_NE(b, nullptr);
  // Nothing reaches the old name before the commit.
  EXPECT_EQ(BIO_write(b, kNew.data(), static_cast<int>(kNew.size())), static_cast<int>(kNew.size()));
  EXPECT_EQ(testsupport::ReadWholeFile(path_), kOld);
  EXPECT_EQ(Names(dir_.path()).size(), 2u) << "the new content waits beside the old file";
  EXPECT_EQ(BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr), 1);
  EXPECT_EQ(BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr), 1) << "asked again";
  EXPECT_EQ(BIO_write(b, "more", 4), 0) << "nothing is written after the commit";
  EXPECT_EQ(BIO_ctrl(b, BIO_C_DISCARD, 0, nullptr), 0) << "nothing left to discard";
  EXPECT_EQ(BIO_free(b), 1);
  // The directory is opened once; the clean-up of earlier temporaries runs
  // under its exclusive lock; the new file is created under its shared
  // lock and locked itself, written, synced and renamed over the old one
  // while it is still open and locked.
  EXPECT_EQ(faults.Calls(),
            (std::vector<std::string>{"open_dir", "stat_at", "access_at", "lock", "list", "lock", "lock", "open_at",
                                      "lock", "lock", "set_mode", "write", "sync", "rename_at", "close", "sync_dir",
                                      "close_dir"}));
  EXPECT_EQ(testsupport::ReadWholeFile(path_), kNew);
  EXPECT_EQ(Names(dir_.path()), std::set<std::string>{"mk.db3"});
  EXPECT_TRUE(Drain().empty());
}

TEST_F(DiskOverwrite, DiscardDropsTheNewContent) {
  BIO *b = OpenForWriting(path_);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(BIO_write(b, kNew.data(), static_cast<int>(kNew.size())), static_cast<int>(kNew.size()));
  EXPECT_EQ(BIO_ctrl(b, BIO_C_DISCARD, 0, nullptr), 1);
  EXPECT_EQ(BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr), 0) << "a discarded write stores nothing";
  EXPECT_EQ(BIO_free(b), 1);
  ExpectOldFileAlone("discard");
  // A new name that is discarded never appears.
  std::string fresh = dir_.Path("fresh");
  b = OpenForWriting(fresh);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(BIO_write(b, "x", 1), 1);
  EXPECT_EQ(BIO_ctrl(b, BIO_C_DISCARD, 0, nullptr), 1);
  EXPECT_EQ(BIO_free(b), 1);
  ExpectOldFileAlone("discarded new name");
  // Only a whole-file write has anything to discard.
  b = BIO_new(BIO_s_file_pointer());
  ASSERT_EQ(BIO_ctrl(b, BIO_C_SET_FILENAME, BIO_MODE_CLOSE | BIO_MODE_READ, const_cast<char *>(path_.c_str())), 1);
  EXPECT_EQ(BIO_ctrl(b, BIO_C_DISCARD, 0, nullptr), 0);
  BIO_free(b);
}

TEST_F(DiskOverwrite, AppendAndUpdateStillWriteInPlace) {
  // Not a whole-file replace: the bytes go into the file itself.
  struct Case {
    long flags;
    std::string expect;
  } cases[] = {
      {BIO_MODE_CLOSE | BIO_MODE_APPEND, kOld + "++"},
      {BIO_MODE_CLOSE | BIO_MODE_READ | BIO_MODE_WRITE, "++" + kOld.substr(2)},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(testsupport::WriteWholeFile(path_, kOld));
    testsupport::FaultyFiles faults;
    BIO *b = BIO_new(BIO_s_file_pointer());
    ASSERT_EQ(BIO_ctrl(b, BIO_C_SET_FILENAME, c.flags, const_cast<char *>(path_.c_str())), 1);
    EXPECT_EQ(BIO_write(b, "++", 2), 2);
    EXPECT_EQ(BIO_free(b), 1);
    EXPECT_EQ(testsupport::ReadWholeFile(path_), c.expect);
    // The file itself, under its shared lock, checked to be what its name
    // still names.
    EXPECT_EQ(faults.Calls(), (std::vector<std::string>{"open_dir", "stat_at", "open_at", "stat_handle", "lock",
                                                        "stat_at", "close_dir", "write"}));
  }
}

TEST_F(DiskOverwrite, ReadOnlyFileIsNotReplaced) {
#ifndef _WIN32
  if (plat::Access("/", 2) == 0) GTEST_SKIP() << "running with the right to write anything";
#endif
  ASSERT_EQ(plat::MakeReadOnly(path_.c_str()), 0);
  EXPECT_EQ(CADB_write_file(path_.c_str(), kNew.data(), static_cast<int>(kNew.size())), 0);
  std::vector<Queued> q = Drain();
  bool found = false;
  for (const Queued &e : q) found |= e.code == ERR_PACK(2, 1, testsupport::kAccessDenied);
  EXPECT_TRUE(found) << Dump(q);
  plat::MakeWritable(path_.c_str());
  ExpectOldFileAlone("read-only");
}

#ifndef _WIN32
TEST_F(DiskOverwrite, PermissionsLinksAndNewFiles) {
  // An existing file keeps its permission bits; a new one is the owner's
  // alone; a link keeps leading to the file that gets the new content.
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_EQ(CADB_write_file(path_.c_str(), kNew.data(), static_cast<int>(kNew.size())),
            static_cast<int>(kNew.size()));
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  std::string fresh = dir_.Path("fresh.bin");
  ASSERT_EQ(CADB_write_file(fresh.c_str(), "abc", 3), 3);
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  std::string link = dir_.Path("link");
  fs::create_symlink(path_, link);
  ASSERT_EQ(CADB_write_file(link.c_str(), kOld.data(), static_cast<int>(kOld.size())),
            static_cast<int>(kOld.size()));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testsupport::ReadWholeFile(path_), kOld);
  EXPECT_EQ(Names(dir_.path()), (std::set<std::string>{"fresh.bin", "link", "mk.db3"}));
}

// A real full disk: a file system of 64 KiB. Needs the right to mount.
TEST(DiskFull, OverwriteOnAFullFileSystemKeepsTheOldFile) {
  testsupport::ScratchDir scratch;
  std::string mnt = scratch.Path("small");
  fs::create_directory(mnt);
  std::string cmd = "mount -t tmpfs -o size=64k nordaio-test '" + mnt + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and mount); the full-disk case is not run";
  }
  struct Unmount {
    std::string dir;
    ~Unmount() {
      // Best effort: a destructor has no way to report a mount that stays.
      int rc = std::system(("umount '" + dir + "'").c_str());
      (void)rc;
    }
  } unmount{mnt};

  std::string key = mnt + "/mk.db3";
  ASSERT_EQ(CADB_write_file(key.c_str(), kOld.data(), static_cast<int>(kOld.size())),
            static_cast<int>(kOld.size()));
  ERR_clear_queue();
  // Larger than the whole file system.
  std::string big(100 * 1024, 'B');
  EXPECT_EQ(CADB_write_file(key.c_str(), big.data(), static_cast<int>(big.size())), 0);
  std::vector<Queued> q = Drain();
  bool found = false;
  for (const Queued &e : q) found |= e.text.find("No space left on device") != std::string::npos;
  EXPECT_TRUE(found) << Dump(q);
  EXPECT_EQ(testsupport::ReadWholeFile(key), kOld);
  EXPECT_EQ(Names(mnt), std::set<std::string>{"mk.db3"});

  // Filled up but for a little: a new content that fits the C runtime's
  // buffer fails only when it is pushed out.
  std::string filler = mnt + "/filler";
  std::string fill(60 * 1024, 'F');
  ASSERT_TRUE(testsupport::WriteWholeFile(filler, fill));
  std::string medium(3000, 'M');
  EXPECT_EQ(CADB_write_file(key.c_str(), medium.data(), static_cast<int>(medium.size())), 0);
  EXPECT_EQ(testsupport::ReadWholeFile(key), kOld);
  EXPECT_EQ(Names(mnt), (std::set<std::string>{"filler", "mk.db3"}));
  ERR_clear_queue();
}
#endif

TEST_F(DiskOverwrite, AllocationFailureAtEachStepOfAnOverwrite) {
  ERR_thread_queue();
  long runs = testsupport::ForEachAllocationFailure([this] {
    ASSERT_TRUE(testsupport::WriteWholeFile(path_, kOld));
    int n = CADB_write_file(path_.c_str(), kNew.data(), static_cast<int>(kNew.size()));
    std::string now = testsupport::ReadWholeFile(path_);
    EXPECT_TRUE(now == kOld || now == kNew);
    if (n == static_cast<int>(kNew.size())) {
      EXPECT_EQ(now, kNew);
    }
    if (n == 0) {
      EXPECT_EQ(now, kOld);
    }
    EXPECT_EQ(Names(dir_.path()), std::set<std::string>{"mk.db3"});
    ERR_clear_queue();
  });
  EXPECT_GT(runs, 1);
}

}  // namespace
