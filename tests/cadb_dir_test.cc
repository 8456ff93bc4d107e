// Directories on disk: creation, removal and listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "platform/platform.h"
#include "tests/support/alloc_hooks.h"
#include "tests/support/scratch.h"

namespace {

namespace plat = nordaio::platform;
using testsupport::FileExists;
using testsupport::ScratchDir;
using testsupport::WriteWholeFile;

// The scratch path as the library reports it: separators as '\'.
std::string Lib(const std::string &path) {
  // Turns every '/' into '\' so expected paths match the form the library reports.
  std::string s = path;
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

TEST(Mkdir, CreatesTheWholeChain) {
  ScratchDir scratch;
  // The tails mix forward slashes, backslashes and trailing separators; each must create every
  // missing level.
  for (const char *tail : {"/a/b/c", "/x/y/z/", "\\p\\q\\"}) {
    SCOPED_TRACE(tail);
    std::string path = scratch.path() + tail;
    EXPECT_EQ(CADB_mkdir(path.c_str()), 1);
    // Trailing backslashes are cut before asking: find_last_not_of plus one is the length up to
    // the last non-separator, so ".../x/y/z/" becomes "...\x\y\z".
    EXPECT_EQ(CADB_is_dir(Lib(path).substr(0, Lib(path).find_last_not_of('\\') + 1).c_str()), 1);
  }
  // Existing directory: 1; a file in the way: 0; nothing: 0.
  EXPECT_EQ(CADB_mkdir(scratch.path().c_str()), 1);
  // A plain file where a directory should go makes mkdir answer 0 and leaves the file as it is.
  std::string file = scratch.Path("file");
  ASSERT_TRUE(WriteWholeFile(file, "x"));
  EXPECT_EQ(CADB_mkdir(file.c_str()), 0);
  EXPECT_EQ(CADB_is_file(file.c_str()), 1);
  // A null path answers 0.
  EXPECT_EQ(CADB_mkdir(nullptr), 0);
  ERR_clear_queue();
  // A path below a file fails with a queued reason. The queue is cleared afterwards because this
  // test has no fixture to do it.
  EXPECT_EQ(CADB_mkdir((file + "/below").c_str()), 0);
  EXPECT_NE(ERR_pop_error(nullptr, nullptr, nullptr, nullptr), 0u);
  ERR_clear_queue();
}

TEST(Rmdir, RemovesOnlyEmptyDirectories) {
  ScratchDir scratch;
  std::string dir = scratch.Path("d");
  std::string file = scratch.Path("d/f");
  ASSERT_EQ(CADB_mkdir(dir.c_str()), 1);
  ASSERT_TRUE(WriteWholeFile(file, "x"));
  // rmdir on a file answers 0 and leaves the file in place.
  EXPECT_EQ(CADB_rmdir(file.c_str(), 0), 0);  // not a directory: untouched
  EXPECT_TRUE(FileExists(file));
  EXPECT_EQ(CADB_rmdir(dir.c_str(), 0), 0);  // not empty
  EXPECT_TRUE(FileExists(file));
  ASSERT_EQ(plat::RemoveFile(file.c_str()), 0);
  ASSERT_EQ(plat::MakeReadOnly(dir.c_str()), 0);  // the attribute is cleared first
  EXPECT_EQ(CADB_rmdir(dir.c_str(), 0), 1);
  EXPECT_FALSE(FileExists(dir));
  // Removing a directory that is already gone answers 0.
  EXPECT_EQ(CADB_rmdir(dir.c_str(), 0), 0);
  EXPECT_EQ(CADB_rmdir(nullptr, 0), 0);
}

// ---- listing

struct Collected {
  std::vector<std::string> paths;
  int stop_after = 0;  // 0: never stop
};

// Records each path and returns 0 once stop_after paths are collected, which ends the walk.
int Collect(const char *path, void *user) {
  Collected *c = static_cast<Collected *>(user);
  c->paths.push_back(path);
  return c->stop_after != 0 && static_cast<int>(c->paths.size()) >= c->stop_after ? 0 : 1;
}

// Builds tree with a.txt, b.key, an empty directory and sub holding c.txt and deeper/e.txt. Each
// file's content is its own relative path.
class ByDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stored in the library's backslash form so the prefix check in List compares like with like.
    root_ = Lib(scratch_.Path("tree"));
    for (const char *d : {"tree", "tree/sub", "tree/sub/deeper", "tree/empty"}) {
      ASSERT_EQ(plat::MakeDirectory(scratch_.Path(d).c_str()), 0);
    }
    for (const char *f : {"tree/a.txt", "tree/b.key", "tree/sub/c.txt", "tree/sub/deeper/e.txt"}) {
      ASSERT_TRUE(WriteWholeFile(scratch_.Path(f), f));
    }
  }

  // Lists `path` and gives the paths relative to the tree, in order.
  std::vector<std::string> List(const std::string &path, int flags, int *result = nullptr) {
    Collected c;
    int r = CADB_by_dir(path.c_str(), flags, Collect, &c);
    if (result != nullptr) *result = r;
    std::vector<std::string> rel;
    for (const std::string &p : c.paths) {
      // Every reported path must start with the root and a backslash. The min keeps substr in
      // range when a path fails that check.
      EXPECT_EQ(p.compare(0, root_.size() + 1, root_ + "\\"), 0) << p;
      rel.push_back(p.substr(std::min(p.size(), root_.size() + 1)));
    }
    return rel;
  }

  static std::set<std::string> Set(const std::vector<std::string> &v) { return {v.begin(), v.end()}; }

  ScratchDir scratch_;
  std::string root_;
};

TEST_F(ByDir, FlagsChooseWhatIsReported) {
  using S = std::set<std::string>;
  struct {
    int flags;
    S expected;
  } cases[] = {
      {0, S{"a.txt", "b.key"}},
      {CADB_DIR_WITH_DIRS, S{"a.txt", "b.key", "sub", "empty"}},
      {CADB_DIR_RECURSIVE, S{"a.txt", "b.key", "sub\\c.txt", "sub\\deeper\\e.txt"}},
      {CADB_DIR_RECURSIVE | CADB_DIR_WITH_DIRS,
       S{"a.txt", "b.key", "sub", "empty", "sub\\c.txt", "sub\\deeper", "sub\\deeper\\e.txt"}},
      {4 | 8 | 64, S{"a.txt", "b.key"}},  // other bits are ignored
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.flags);
    int r = 0;
    std::vector<std::string> got = List(root_, c.flags, &r);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(got.size(), c.expected.size());  // nothing twice, never "." or ".."
    EXPECT_EQ(Set(got), c.expected);
  }
}

// A listing that answers 1 reported every entry; one that could not
// answers 0 with the reason queued, whichever allocation fails.
TEST_F(ByDir, AListingReportsEveryEntryOrFailsWithAReason) {
  for (int flags : {0, CADB_DIR_RECURSIVE | CADB_DIR_WITH_DIRS}) {
    SCOPED_TRACE(flags);
    int r = 0;
    const std::set<std::string> all = Set(List(root_, flags, &r));
    ASSERT_EQ(r, 1);
    // The body must hold whatever allocation the helper fails: either every entry was reported
    // with 1, or the answer is 0 with a reason queued.
    testsupport::ForEachAllocationFailure([&] {
      Collected c;
      int result = CADB_by_dir(root_.c_str(), flags, Collect, &c);
      // Popped before clearing so that queued reflects only this call.
      bool queued = ERR_pop_error(nullptr, nullptr, nullptr, nullptr) != 0;
      ERR_clear_queue();
      if (result == 1) {
        EXPECT_EQ(c.paths.size(), all.size()) << "a listing that answers 1 reported every entry";
      } else {
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(queued) << "a listing that answers 0 says why";
      }
    });
  }
}

TEST_F(ByDir, SubdirectoriesComeFirstDepthFirst) {
  // A root given with a trailing '/' lists the same seven entries.
  std::vector<std::string> got = List(root_ + "/", CADB_DIR_RECURSIVE | CADB_DIR_WITH_DIRS);
  // Gives an entry's index, or got.size() when the entry is missing, so a missing entry makes the
  // ordering checks fail.
  auto pos = [&](const std::string &p) { return std::find(got.begin(), got.end(), p) - got.begin(); };
  ASSERT_EQ(got.size(), 7u);
  // deeper's contents, then sub's own entries, then the tree's own.
  EXPECT_LT(pos("sub\\deeper\\e.txt"), pos("sub\\c.txt"));
  EXPECT_LT(pos("sub\\deeper\\e.txt"), pos("sub\\deeper"));
  for (const char *own : {"a.txt", "b.key", "sub", "empty"}) {
    EXPECT_GT(pos(own), pos("sub\\c.txt")) << own;
    EXPECT_GT(pos(own), pos("sub\\deeper")) << own;
  }
}

TEST_F(ByDir, Patterns) {
  // "*.txt" without recursion matches only a.txt. "*.TXT" with recursion matches
  // case-insensitively in every subdirectory, and "?.key" matches exactly one character.
  EXPECT_EQ(Set(List(root_ + "\\*.txt", 0)), (std::set<std::string>{"a.txt"}));
  EXPECT_EQ(Set(List(root_ + "/*.TXT", CADB_DIR_RECURSIVE)),
            (std::set<std::string>{"a.txt", "sub\\c.txt", "sub\\deeper\\e.txt"}));
  EXPECT_EQ(Set(List(root_ + "/?.key", 0)), (std::set<std::string>{"b.key"}));
  int r = 0;
  // Neither a pattern with no matches nor a missing directory is a failure: each answers 1 and
  // reports nothing.
  EXPECT_TRUE(List(root_ + "/*.none", CADB_DIR_WITH_DIRS, &r).empty());
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(List(root_ + "/missing/dir", 0, &r).empty());
  EXPECT_EQ(r, 1);
}

TEST_F(ByDir, AFileReportsItself) {
  Collected c;
  std::string file = scratch_.Path("tree/a.txt");
  // A file path reports just itself, whatever the flags.
  EXPECT_EQ(CADB_by_dir(file.c_str(), CADB_DIR_RECURSIVE | CADB_DIR_WITH_DIRS, Collect, &c), 1);
  EXPECT_EQ(c.paths, std::vector<std::string>{Lib(file)});
}

TEST_F(ByDir, CallbackStopsTheWalk) {
  Collected c;
  c.stop_after = 2;
  EXPECT_EQ(CADB_by_dir(root_.c_str(), CADB_DIR_WITH_DIRS, Collect, &c), 0);
  EXPECT_EQ(c.paths.size(), 2u);

  // A null callback still walks and answers 1, but a null path answers 0.
  EXPECT_EQ(CADB_by_dir(root_.c_str(), CADB_DIR_RECURSIVE, nullptr, nullptr), 1);
  EXPECT_EQ(CADB_by_dir(nullptr, 0, Collect, &c), 0);
}

TEST_F(ByDir, RelativePattern) {
  // A pattern without a directory part is looked up in the current directory.
  std::error_code ec;
  // The old directory is restored before any assertion on the result, so a failing check cannot
  // leave the process in the scratch tree.
  std::filesystem::path old = std::filesystem::current_path(ec);
  ASSERT_FALSE(ec);
  std::filesystem::current_path(scratch_.Path("tree"), ec);
  ASSERT_FALSE(ec);
  Collected c;
  int r = CADB_by_dir("*.key", 0, Collect, &c);
  std::filesystem::current_path(old, ec);
  EXPECT_EQ(r, 1);
  ASSERT_EQ(c.paths.size(), 1u);
  // The relative pattern is reported as a full path under the tree.
  EXPECT_EQ(c.paths[0], root_ + "\\b.key");
}

#if defined(_WIN32)
TEST(ByDirRoot, BareDriveWalksItsRoot) {
  ScratchDir scratch;
  std::string drive = scratch.path().substr(0, 2);
  ASSERT_EQ(drive[1], ':');
  Collected c;
  EXPECT_EQ(CADB_by_dir(drive.c_str(), CADB_DIR_WITH_DIRS, Collect, &c), 1);
  ASSERT_FALSE(c.paths.empty());
  // Every entry is reported under the drive root, written with a backslash.
  for (const std::string &p : c.paths) EXPECT_EQ(p.compare(0, 3, drive + "\\"), 0) << p;
}
#else
TEST(ByDirRoot, LoneSeparatorWalksTheRoot) {
  Collected c;
  EXPECT_EQ(CADB_by_dir("/", CADB_DIR_WITH_DIRS, Collect, &c), 1);
  // Entries of the root come out with backslash separators, such as "\tmp".
  EXPECT_NE(std::find(c.paths.begin(), c.paths.end(), "\\tmp"), c.paths.end());
}

TEST(ByDirLimits, EntriesTooLongForAPathAreNotCutShort) {
  ScratchDir scratch;
  // Padding the name to a fixed total length makes the path the same length wherever the scratch
  // directory is. The 60-character entry then overflows a path while "short" fits.
  std::string dir = scratch.path() + "/" + std::string(230 - scratch.path().size(), 'd');
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ASSERT_FALSE(ec);
  ASSERT_TRUE(WriteWholeFile(dir + "/short", "x"));
  ASSERT_TRUE(WriteWholeFile(dir + "/" + std::string(60, 'n'), "x"));  // 291 characters in all
  ERR_clear_queue();
  Collected c;
  // The walk still reports "short", but because one entry could not be formed it answers 0 with a
  // reason queued.
  EXPECT_EQ(CADB_by_dir(dir.c_str(), 0, Collect, &c), 0);  // incomplete: reported as failure
  EXPECT_EQ(c.paths, std::vector<std::string>{Lib(dir) + "\\short"});
  EXPECT_NE(ERR_pop_error(nullptr, nullptr, nullptr, nullptr), 0u);
  ERR_clear_queue();
}
#endif

}  // namespace
