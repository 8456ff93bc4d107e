// Tests of the operating-system layer: paths with '\' on every platform,
// the Windows-style file search, error numbers, text conversion, settings,
// mutexes and module loading.
#include "platform/platform.h"
#include "platform/file_ops.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace pf = nordaio::platform;

namespace {

// A fresh directory under the system's temporary directory, removed again
// with everything in it. Paths handed to the layer use '\' throughout.
class ScratchDir : public ::testing::Test {
 protected:
  // Two draws from std::random_device make a name that another run is unlikely to share.
  // create_directory returns false when the path already exists, so a leftover directory fails the
  // test instead of being reused. root_ is kept as an fs::path for checks made directly with
  // std::filesystem, and base_ as a string for building the '\' paths handed to the layer.
  void SetUp() override {
    std::random_device rd;
    fs::path p = fs::temp_directory_path() /
                 ("nordaio_platform_" + std::to_string(rd()) + "_" + std::to_string(rd()));
    ASSERT_TRUE(fs::create_directory(p));
    root_ = p;
    base_ = p.string();
  }
  // Runs even after a failed test. If SetUp stopped before root_ was assigned, root_ is empty and
  // nothing is removed. The error_code overloads make every failure here silent instead of
  // throwing.
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) {
      // Owner permissions are added to each entry before removal, so a file left read-only, such
      // as ro.bin, cannot block remove_all.
      for (auto &e : fs::recursive_directory_iterator(root_, ec)) {
        fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
      fs::remove_all(root_, ec);
    }
  }
  // base + '\' + rel, where rel separates with '\' as well.
  std::string P(const std::string &rel) const { return base_ + "\\" + rel; }
  // Writes through the layer's OpenFile instead of std::filesystem, so each file a test creates
  // also runs the '\' path handling. A failed ASSERT inside this void helper ends only the helper;
  // the calling test goes on.
  void WriteFile(const std::string &rel, const std::string &content) {
    FILE *f = pf::OpenFile(P(rel).c_str(), "wb");
    ASSERT_NE(f, nullptr) << rel;
    ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
    ASSERT_EQ(fclose(f), 0);
  }

  // Stays empty until SetUp has created the directory; TearDown relies on that.
  fs::path root_;
  std::string base_;
};

// ---- Files ------------------------------------------------------------------

using PlatformFiles = ScratchDir;

// Each call gets a '\'-separated path, and the result is checked through std::filesystem with
// native separators.
TEST_F(PlatformFiles, BackslashPathsReachTheFileSystem) {
  ASSERT_EQ(pf::MakeDirectory(P("sub").c_str()), 0);
  ASSERT_EQ(pf::MakeDirectory(P("sub\\deeper").c_str()), 0);
  WriteFile("sub\\deeper\\f.txt", "hello");

  // The file landed where the separators say, not in a name with a '\'.
  EXPECT_TRUE(fs::is_regular_file(root_ / "sub" / "deeper" / "f.txt"));

  // The mode uses stat-style bits: 0xF000 masks the file type, 0x8000 is a regular file and 0x4000
  // a directory. A size of 5 is the length of "hello".
  pf::FileStatus st{};
  ASSERT_EQ(pf::Stat(P("sub\\deeper\\f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.size, 5);
  EXPECT_EQ(st.mode & 0xF000u, 0x8000u);
  ASSERT_EQ(pf::Stat(P("sub\\deeper").c_str(), &st), 0);
  EXPECT_EQ(st.mode & 0xF000u, 0x4000u);

  // Mode 0 only checks that the file exists; 6 asks for read and write (4 | 2).
  EXPECT_EQ(pf::Access(P("sub\\deeper\\f.txt").c_str(), 0), 0);
  EXPECT_EQ(pf::Access(P("sub\\deeper\\f.txt").c_str(), 6), 0);

  FILE *f = pf::OpenFile(P("sub\\deeper\\f.txt").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // fread asks for 8 bytes but gets the 5 the file holds. The zeroed rest of buf ends the string
  // for STREQ.
  char buf[8] = {};
  EXPECT_EQ(fread(buf, 1, sizeof(buf), f), 5u);
  fclose(f);
  EXPECT_STREQ(buf, "hello");

  // The file goes first because RemoveDirectory refuses a directory that still has contents, as
  // the next test checks.
  EXPECT_EQ(pf::RemoveFile(P("sub\\deeper\\f.txt").c_str()), 0);
  EXPECT_EQ(pf::RemoveDirectory(P("sub\\deeper").c_str()), 0);
  EXPECT_FALSE(fs::exists(root_ / "sub" / "deeper"));
}

TEST_F(PlatformFiles, MissingFileReportsFileNotFound) {
  // Clearing the error first proves that 2, the file-not-found number, comes from this OpenFile
  // call and is not left over from an earlier one.
  pf::SetLastError(0);
  EXPECT_EQ(pf::OpenFile(P("absent.txt").c_str(), "rb"), nullptr);
  EXPECT_EQ(pf::LastError(), 2u);

  pf::FileStatus st{};
  EXPECT_NE(pf::Stat(P("absent.txt").c_str(), &st), 0);
  EXPECT_EQ(pf::Access(P("absent.txt").c_str(), 0), -1);
  EXPECT_NE(pf::RemoveFile(P("absent.txt").c_str()), 0);
}

// Both removals of "d" must fail: it is a directory for RemoveFile, and RemoveDirectory finds it
// not empty. The file inside proves nothing was deleted.
TEST_F(PlatformFiles, RemovalsKeepToTheirKind) {
  ASSERT_EQ(pf::MakeDirectory(P("d").c_str()), 0);
  WriteFile("d\\x", "1");
  // A file removal never takes a directory, and a directory with contents
  // stays.
  EXPECT_NE(pf::RemoveFile(P("d").c_str()), 0);
  EXPECT_NE(pf::RemoveDirectory(P("d").c_str()), 0);
  EXPECT_TRUE(fs::is_regular_file(root_ / "d" / "x"));
  // An existing directory cannot be created again.
  EXPECT_NE(pf::MakeDirectory(P("d").c_str()), 0);

  // Even an empty directory is refused by RemoveFile.
  ASSERT_EQ(pf::MakeDirectory(P("empty").c_str()), 0);
  EXPECT_NE(pf::RemoveFile(P("empty").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(root_ / "empty"));
}

// 0x80 is the owner write bit and 0x100 the owner read bit. Read-only clears only the write bit,
// and writable sets it again.
TEST_F(PlatformFiles, ReadOnlyAndWritableToggleTheOwnerWriteBit) {
  WriteFile("ro.bin", "abc");
  pf::FileStatus st{};
  ASSERT_EQ(pf::MakeReadOnly(P("ro.bin").c_str()), 0);
  ASSERT_EQ(pf::Stat(P("ro.bin").c_str(), &st), 0);
  EXPECT_EQ(st.mode & 0x80u, 0u);  // _S_IWRITE / S_IWUSR: the same bit
  EXPECT_NE(st.mode & 0x100u, 0u);

  ASSERT_EQ(pf::MakeWritable(P("ro.bin").c_str()), 0);
  ASSERT_EQ(pf::Stat(P("ro.bin").c_str(), &st), 0);
  EXPECT_NE(st.mode & 0x80u, 0u);
  EXPECT_NE(st.mode & 0x100u, 0u);

  EXPECT_NE(pf::MakeReadOnly(P("absent").c_str()), 0);
  EXPECT_NE(pf::MakeWritable(P("absent").c_str()), 0);
}

// Binary mode keeps the 7 bytes unchanged. SyncFile comes before StatOpenFile so the buffered
// bytes reach the file and the handle reports size 7. file_size after fclose checks the same size
// from outside the layer.
TEST_F(PlatformFiles, OpenFileStatusAndSync) {
  FILE *f = pf::OpenFile(P("s.bin").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  pf::SetTextMode(f, false);
  ASSERT_EQ(fwrite("0123456", 1, 7, f), 7u);
  EXPECT_EQ(pf::SyncFile(f), 0);
  pf::FileStatus st{};
  ASSERT_EQ(pf::StatOpenFile(f, &st), 0);
  EXPECT_EQ(st.size, 7);
  EXPECT_EQ(st.mode & 0xF000u, 0x8000u);
  fclose(f);
  EXPECT_EQ(fs::file_size(root_ / "s.bin"), 7u);
}

// The table behind every disk call: a path is resolved once into its
// directory and last name, and every step is relative to that directory.
TEST_F(PlatformFiles, DirectoryHandlesAndNamesRelativeToThem) {
  // Each entry of the table takes the table itself as its first argument. By default the current
  // table is the system one.
  const pf::FileOps *ops = pf::SystemFileOps();
  ASSERT_EQ(pf::CurrentFileOps(), ops);
  WriteFile("target.bin", "old");
  // OpenParent splits the path: dir becomes a handle on the containing directory and name receives
  // the last component, up to kFileNameCap chars.
  pf::Handle dir;
  char name[pf::kFileNameCap];
  ASSERT_EQ(pf::OpenParent(ops, P("target.bin").c_str(), &dir, name), 0);
  EXPECT_STREQ(name, "target.bin");
  pf::FileStatus old;
  // A freshly written plain file reports no link and a link count of 1.
  ASSERT_EQ(ops->stat_at(ops, dir, name, &old), 0);
  EXPECT_EQ(old.size, 3);
  EXPECT_FALSE(old.is_link);
  EXPECT_EQ(old.links, 1u);

  // The buffers hold twelve chars, so each generated name and its terminator must fit there. Two
  // calls must differ, and each result must pass IsLibraryTemporaryName, while the two literal
  // lookalikes are rejected.
  char t1[12], t2[12];
  ASSERT_TRUE(pf::NewTemporaryName(t1));
  ASSERT_TRUE(pf::NewTemporaryName(t2));
  EXPECT_STRNE(t1, t2);
  EXPECT_TRUE(pf::IsLibraryTemporaryName(t1));
  EXPECT_FALSE(pf::IsLibraryTemporaryName("~ndABCDEFGH"));
  EXPECT_FALSE(pf::IsLibraryTemporaryName("~nd1234567"));
  // kOpenExclusive makes the second open of the same name fail. Mode 0600 must reach the file as
  // owner read and write only, which is checked except on Windows.
  const unsigned create = pf::kOpenWrite | pf::kOpenCreate | pf::kOpenExclusive | pf::kOpenNoFollow;
  pf::Handle h;
  ASSERT_EQ(ops->open_at(ops, dir, t1, create, 0600, &h), 0);
  pf::Handle again;
  EXPECT_NE(ops->open_at(ops, dir, t1, create, 0600, &again), 0) << "an existing name is never created over";
#ifndef _WIN32
  EXPECT_EQ(fs::status(root_ / t1).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  // The write and its sync come before the rename, and sync_dir comes after it. The new content is
  // on disk before the name moves, and the new directory entry is then synced too.
  EXPECT_EQ(ops->write(ops, h, "new", 3), 0);
  EXPECT_EQ(ops->sync(ops, h), 0);
  // With no_replace set, the rename fails because target.bin exists. The plain rename then
  // replaces it, and t1 disappears from the directory.
  EXPECT_NE(ops->rename_at(ops, dir, t1, dir, name, true), 0) << "no_replace keeps the old file";
  EXPECT_EQ(ops->rename_at(ops, dir, t1, dir, name, false), 0);
  EXPECT_EQ(ops->close(ops, h), 0);
  EXPECT_EQ(ops->sync_dir(ops, dir), 0);
  EXPECT_FALSE(fs::exists(root_ / t1));
  {
    FILE *r = pf::OpenFile(P("target.bin").c_str(), "rb");
    ASSERT_NE(r, nullptr);
    char buf[8] = {0};
    EXPECT_EQ(fread(buf, 1, sizeof(buf), r), 3u);
    fclose(r);
    EXPECT_STREQ(buf, "new");
  }

  // The callback gets the ctx pointer back with each entry and returns 1 for every one. The
  // listing must hold only target.bin, with no "." or "..", and no temporary name after the
  // rename.
  std::vector<std::string> listed;
  auto collect = [](void *ctx, const pf::DirEntry *e) -> int {
    static_cast<std::vector<std::string> *>(ctx)->push_back(e->name);
    return 1;
  };
  EXPECT_EQ(ops->list(ops, dir, collect, &listed), 0);
  EXPECT_EQ(listed, std::vector<std::string>{"target.bin"});
  EXPECT_EQ(ops->close_dir(ops, dir), 0);

  // A directory that is not there: nothing is opened, and the cause is
  // the system's.
  EXPECT_NE(pf::OpenParent(ops, P("absent\\x.bin").c_str(), &dir, name), 0);
  // Either number is accepted, because the part that is missing is a directory and not the last
  // name.
  unsigned long e = pf::LastError();
  EXPECT_TRUE(e == 2 || e == 3) << e;
  // "dir\\" names the directory itself.
  ASSERT_EQ(pf::OpenParent(ops, (root_.string() + "/").c_str(), &dir, name), 0);
  EXPECT_STREQ(name, ".");
  pf::FileStatus self;
  EXPECT_EQ(ops->stat_at(ops, dir, name, &self), 0);
  EXPECT_NE(self.mode & 0x4000u, 0u);
  ops->close_dir(ops, dir);
  char text[200];
  // Sets a known number first, then checks that producing its text leaves LastError unchanged.
  pf::SetLastError(112);
  pf::LastErrorText(text, sizeof(text));
  EXPECT_GT(strlen(text), 0u);
  EXPECT_EQ(pf::LastError(), 112u) << "reading the text keeps the error";
}

#ifndef _WIN32
// A 5000-char name is beyond any path limit. Each call must fail, and OpenFile must report 206,
// the filename-too-long number in the test name.
TEST_F(PlatformFiles, OverlongPathIsRefusedWithFilenameTooLong) {
  std::string longer = P(std::string(5000, 'a'));
  pf::FileStatus st{};
  pf::SetLastError(0);
  EXPECT_EQ(pf::OpenFile(longer.c_str(), "wb"), nullptr);
  EXPECT_EQ(pf::LastError(), 206u);
  EXPECT_EQ(pf::Stat(longer.c_str(), &st), -1);
  EXPECT_EQ(pf::Access(longer.c_str(), 0), -1);
  EXPECT_EQ(pf::MakeDirectory(longer.c_str()), -1);
}
#endif

// The full path fits in 1024 chars and must equal std::filesystem's view. A 2-char buffer cannot
// hold it, so the call returns false.
TEST(PlatformDirectory, CurrentDirectoryFitsOrFails) {
  char buf[1024];
  ASSERT_TRUE(pf::CurrentDirectory(buf, sizeof(buf)));
  EXPECT_EQ(fs::path(buf), fs::current_path());
  char tiny[2];
  EXPECT_FALSE(pf::CurrentDirectory(tiny, sizeof(tiny)));
}

// ---- File search --------------------------------------------------------------

class PlatformFind : public ScratchDir {
 protected:
  // Six files of 7 bytes each, plus the directory sub. Their names cover mixed case, two dots, a
  // dot with a one-char extension, and no dot at all, for the wildcard cases below.
  void SetUp() override {
    ScratchDir::SetUp();
    for (const char *n : {"abc", "a.b", "Readme.TXT", "notes.txt", "x.txt.bak", "ab"}) {
      WriteFile(n, "1234567");
    }
    ASSERT_EQ(pf::MakeDirectory(P("sub").c_str()), 0);
  }

  struct Entry {
    std::string name;
    bool is_dir;
    long long size;
  };
  // Every entry that the search yields, in its order; empty when FindFirst
  // finds nothing.
  std::vector<Entry> Find(const std::string &pattern) {
    // The do-while records the entry FindFirst filled in before the first FindNext call. FindClose
    // runs only when FindFirst returned a handle.
    std::vector<Entry> got;
    pf::FindData d;
    pf::FindHandle *h = pf::FindFirst(pattern.c_str(), &d);
    if (h == nullptr) return got;
    do {
      got.push_back({d.name, d.is_dir, d.size});
    } while (pf::FindNext(h, &d));
    pf::FindClose(h);
    return got;
  }
  // Sorting removes the dependence on directory order. std::sort compares bytes, so "Readme.TXT"
  // sorts before every lowercase name, as the expected lists show.
  static std::vector<std::string> SortedNames(const std::vector<Entry> &v) {
    std::vector<std::string> names;
    for (const Entry &e : v) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(PlatformFind, WindowsWildcardRules) {
  using Names = std::vector<std::string>;
  struct Case {
    const char *pattern;
    Names expected;  // sorted
  } cases[] = {
      {"*.*", {".", "..", "Readme.TXT", "a.b", "ab", "abc", "notes.txt", "sub", "x.txt.bak"}},
      {"*", {".", "..", "Readme.TXT", "a.b", "ab", "abc", "notes.txt", "sub", "x.txt.bak"}},
      {"*.txt", {"Readme.TXT", "notes.txt"}},
      {"*.TxT", {"Readme.TXT", "notes.txt"}},
      {"a?c", {"abc"}},
      {"a.?", {"a.b"}},
      {"a*b", {"a.b", "ab"}},
      {"abc.*", {"abc"}},
      {"ABC", {"abc"}},
      {"readme.txt", {"Readme.TXT"}},
      {"SUB", {"sub"}},
      {"zz*", {}},
      {"a??c", {}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(SortedNames(Find(P(c.pattern))), c.expected) << c.pattern;
  }
}

// Only the order of "." and ".." is fixed; after them, every file reports the 7 bytes SetUp wrote
// and only sub is a directory.
TEST_F(PlatformFind, DotEntriesFirstThenEntriesWithKindAndSize) {
  std::vector<Entry> all = Find(P("*.*"));
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].name, ".");
  EXPECT_TRUE(all[0].is_dir);
  EXPECT_EQ(all[1].name, "..");
  EXPECT_TRUE(all[1].is_dir);
  for (size_t i = 2; i < all.size(); ++i) {
    EXPECT_NE(all[i].name, ".");
    EXPECT_NE(all[i].name, "..");
    if (all[i].name == "sub") {
      EXPECT_TRUE(all[i].is_dir);
    } else {
      EXPECT_FALSE(all[i].is_dir) << all[i].name;
      EXPECT_EQ(all[i].size, 7) << all[i].name;
    }
  }
}

// An exact name yields one entry. The next FindNext returns false, and on POSIX sets error 2; a
// further call stays false.
TEST_F(PlatformFind, EndOfListingAndFailures) {
  pf::FindData d;
  pf::FindHandle *h = pf::FindFirst(P("abc").c_str(), &d);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(d.name, "abc");
  EXPECT_FALSE(pf::FindNext(h, &d));
#ifndef _WIN32
  EXPECT_EQ(pf::LastError(), 2u);
#endif
  EXPECT_FALSE(pf::FindNext(h, &d));  // stays at the end
  pf::FindClose(h);

  // A pattern with no match, a missing directory, and a file used as a directory all return no
  // handle.
  EXPECT_EQ(pf::FindFirst(P("nothing*").c_str(), &d), nullptr);
  EXPECT_EQ(pf::FindFirst(P("no_such_dir\\*.*").c_str(), &d), nullptr);
  // A file in the place of the directory.
  EXPECT_EQ(pf::FindFirst(P("abc\\*.*").c_str(), &d), nullptr);
}

TEST_F(PlatformFind, SearchesInsideSubdirectoriesWithBackslashes) {
  WriteFile("sub\\inner.txt", "xy");
  std::vector<Entry> got = Find(P("sub\\*.txt"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "inner.txt");
  EXPECT_EQ(got[0].size, 2);
}

// ---- Text conversion ----------------------------------------------------------

TEST(PlatformText, Cp1251LetterBecomesUtf8ThroughUtf16) {
  // Under code page 1251 the byte 0xC0 must become U+0410, which UTF-8 encodes in the two bytes D0
  // 90; converting back to 1251 gives 0xC0 again.
  uint16_t w[4] = {};
  ASSERT_EQ(pf::MultiByteToWide(1251, "\xC0", 1, w, 4), 1);
  EXPECT_EQ(w[0], 0x0410);
  char u[8] = {};
  ASSERT_EQ(pf::WideToMultiByte(pf::kCodePageUtf8, w, 1, u, sizeof(u)), 2);
  EXPECT_EQ(std::string(u, 2), "\xD0\x90");

  // And back to the single-byte page.
  char b[4] = {};
  ASSERT_EQ(pf::WideToMultiByte(1251, w, 1, b, sizeof(b)), 1);
  EXPECT_EQ(static_cast<unsigned char>(b[0]), 0xC0);
}

// A length of -1 counts the terminator. "h" plus U+0410 gives 2 UTF-16 units, so the size query
// returns 3, while an explicit length of 3 bytes returns 2. Going back, 1 + 2 bytes plus the
// terminator is 4.
TEST(PlatformText, SizeQueriesCountTheTerminatorOfMinusOne) {
  const char *s = "h\xD0\x90";  // "h" and U+0410 in UTF-8
  EXPECT_EQ(pf::MultiByteToWide(pf::kCodePageUtf8, s, -1, nullptr, 0), 3);
  EXPECT_EQ(pf::MultiByteToWide(pf::kCodePageUtf8, s, 3, nullptr, 0), 2);
  uint16_t w[3] = {1, 1, 1};
  ASSERT_EQ(pf::MultiByteToWide(pf::kCodePageUtf8, s, -1, w, 3), 3);
  EXPECT_EQ(w[0], u'h');
  EXPECT_EQ(w[1], 0x0410);
  EXPECT_EQ(w[2], 0);

  EXPECT_EQ(pf::WideToMultiByte(pf::kCodePageUtf8, w, -1, nullptr, 0), 4);
  char u[4];
  ASSERT_EQ(pf::WideToMultiByte(pf::kCodePageUtf8, w, -1, u, 4), 4);
  EXPECT_STREQ(u, s);
}

// Each case returns 0. "abc" needs 3 units but only 2 fit, which sets 122. U+0410 needs 2 UTF-8
// bytes but gets 1. Length 0, null input and the unknown page 12345 also fail.
TEST(PlatformText, FailuresReturnZero) {
  uint16_t w[2];
  char c[2];
  const uint16_t cyr_a[] = {0x0410};
  const uint16_t latin_a[] = {u'a'};
  pf::SetLastError(0);
  EXPECT_EQ(pf::MultiByteToWide(pf::kCodePageUtf8, "abc", 3, w, 2), 0);  // too small
  EXPECT_EQ(pf::LastError(), 122u);
  EXPECT_EQ(pf::WideToMultiByte(pf::kCodePageUtf8, cyr_a, 1, c, 1), 0);
  EXPECT_EQ(pf::MultiByteToWide(pf::kCodePageUtf8, "abc", 0, w, 2), 0);
  EXPECT_EQ(pf::MultiByteToWide(pf::kCodePageUtf8, nullptr, 3, w, 2), 0);
  EXPECT_EQ(pf::MultiByteToWide(12345, "a", 1, w, 2), 0);  // no such code page
  EXPECT_EQ(pf::WideToMultiByte(12345, latin_a, 1, c, 2), 0);
}

// 0x1F600 minus 0x10000 is 0xF600. The high unit is 0xD800 + (0xF600 >> 10) = 0xD83D, and the low
// unit is 0xDC00 + (0xF600 & 0x3FF) = 0xDE00.
TEST(PlatformText, SupplementaryCharactersUseSurrogatePairs) {
  const char *smile = "\xF0\x9F\x98\x80";  // U+1F600
  uint16_t w[4] = {};
  ASSERT_EQ(pf::MultiByteToWide(pf::kCodePageUtf8, smile, 4, w, 4), 2);
  EXPECT_EQ(w[0], 0xD83D);
  EXPECT_EQ(w[1], 0xDE00);
  char u[8] = {};
  ASSERT_EQ(pf::WideToMultiByte(pf::kCodePageUtf8, w, 2, u, sizeof(u)), 4);
  EXPECT_EQ(std::string(u, 4), smile);
}

TEST(PlatformText, UnconvertibleInputIsReplaced) {
  // Invalid UTF-8 becomes U+FFFD; the bytes around it survive.
  uint16_t w[4] = {};
  // The literal is split so that 'b' is not read as another hex digit of \xFF.
  ASSERT_EQ(pf::MultiByteToWide(pf::kCodePageUtf8, "a\xFF" "b", 3, w, 4), 3);
  EXPECT_EQ(w[0], u'a');
  EXPECT_EQ(w[1], 0xFFFD);
  EXPECT_EQ(w[2], u'b');
  // A character that code page 1251 lacks becomes '?'.
  const uint16_t cjk[] = {u'x', 0x4E2D, u'y'};
  char b[4] = {};
  ASSERT_EQ(pf::WideToMultiByte(1251, cjk, 3, b, sizeof(b)), 3);
  EXPECT_EQ(std::string(b, 3), "x?y");
}

#ifndef _WIN32
// Sets an environment variable for one scope and restores the old state.
class ScopedEnv {
 public:
  // The previous value is copied into old_ before setenv or unsetenv can change what getenv
  // returned. A null value means the variable is unset for the scope.
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  // Restores the recorded value, or removes the variable if it was not set before.
  ~ScopedEnv() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// With NORDAIO_ACP set to 1251, code page 0 behaves like 1251. Unset, empty, non-numeric and
// overflowing values each fall back to UTF-8.
TEST(PlatformText, AnsiCodePageComesFromTheEnvironment) {
  {
    ScopedEnv acp("NORDAIO_ACP", "1251");
    EXPECT_EQ(pf::AnsiCodePage(), 1251u);
    uint16_t w[2] = {};
    // Code page 0 is the ANSI code page.
    ASSERT_EQ(pf::MultiByteToWide(0, "\xC0", 1, w, 2), 1);
    EXPECT_EQ(w[0], 0x0410);
  }
  for (const char *v : {static_cast<const char *>(nullptr), "", "12ab", "99999999999"}) {
    ScopedEnv acp("NORDAIO_ACP", v);
    EXPECT_EQ(pf::AnsiCodePage(), pf::kCodePageUtf8) << (v ? v : "(unset)");
  }
}

// The two TMEX port values under this key are read from the environment. A 2-char buffer cannot
// hold "12" and its terminator, so the call returns false instead of a cut-off "1". Any other
// value name, or an unset variable, returns false.
TEST(PlatformSettings, TmexPortValuesComeFromTheEnvironment) {
  const char *key = "Software\\Dallas Semiconductor\\iButton TMEX\\3.00";
  char buf[16];
  {
    ScopedEnv num("NORDAIO_TMEX_DEFAULT_PORT_NUM", "12");
    ScopedEnv type("NORDAIO_TMEX_DEFAULT_PORT_TYPE", "5");
    ASSERT_TRUE(pf::ReadMachineSetting(key, "DefaultPortNum", buf, sizeof(buf)));
    EXPECT_STREQ(buf, "12");
    ASSERT_TRUE(pf::ReadMachineSetting(key, "DefaultPortType", buf, sizeof(buf)));
    EXPECT_STREQ(buf, "5");
    // A value that does not fit is not cut short.
    EXPECT_FALSE(pf::ReadMachineSetting(key, "DefaultPortNum", buf, 2));
    EXPECT_FALSE(pf::ReadMachineSetting(key, "OtherValue", buf, sizeof(buf)));
  }
  ScopedEnv num("NORDAIO_TMEX_DEFAULT_PORT_NUM", nullptr);
  EXPECT_FALSE(pf::ReadMachineSetting(key, "DefaultPortNum", buf, sizeof(buf)));
}
#else
// The ANSI code page is never 0. The conversion is checked only when it is 1251.
TEST(PlatformText, AnsiCodePageDrivesCodePageZero) {
  unsigned int acp = pf::AnsiCodePage();
  EXPECT_NE(acp, 0u);
  if (acp != 1251) GTEST_SKIP() << "ANSI code page is " << acp << ", not 1251";
  uint16_t w[2] = {};
  ASSERT_EQ(pf::MultiByteToWide(0, "\xC0", 1, w, 2), 1);
  EXPECT_EQ(w[0], 0x0410);
}

// A buffer of exactly strlen bytes has no room for the terminator, so the whole read fails.
TEST(PlatformSettings, RegistryStringsAreReadWhole) {
  char buf[64];
  EXPECT_FALSE(pf::ReadMachineSetting("Software\\nordaio test\\no such key", "DefaultPortNum", buf,
                                      sizeof(buf)));
  const char *key = "Software\\Microsoft\\Windows NT\\CurrentVersion";
  ASSERT_TRUE(pf::ReadMachineSetting(key, "CurrentVersion", buf, sizeof(buf)));
  size_t len = strlen(buf);
  ASSERT_GT(len, 0u);
  EXPECT_FALSE(pf::ReadMachineSetting(key, "CurrentVersion", buf, len));  // no room for the NUL
  EXPECT_FALSE(pf::ReadMachineSetting(key, "no such value", buf, sizeof(buf)));
}
#endif

// A setting that is set but does not fit is told from one that is not set:
// a caller must not go on as if the user had set nothing.
TEST(PlatformSettings, UserSettingsTellUnsetFromTooLong) {
  // On Windows, putting an empty value removes the variable, which is why nullptr is sent as "".
  const char *name = "NORDAIO_TEST_USER_SETTING";
  auto set = [name](const char *v) {
#ifdef _WIN32
    _putenv_s(name, v != nullptr ? v : "");
#else
    if (v != nullptr) setenv(name, v, 1);
    else unsetenv(name);
#endif
  };
  // With 4 bytes, "abc" and its terminator fit, giving kSet. "abcd" needs 5 bytes, giving
  // kTooLong. Unset and empty values both count as kUnset.
  const struct {
    const char *value;
    size_t size;
    pf::Setting want;
  } cases[] = {
      {nullptr, 8, pf::Setting::kUnset},   {"", 8, pf::Setting::kUnset},
      {"abc", 4, pf::Setting::kSet},       {"abcd", 4, pf::Setting::kTooLong},
      {"abcdefgh", 4, pf::Setting::kTooLong},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    set(c.value);
    // The buffer starts filled with 'x'. STREQ then proves that each outcome other than kSet still
    // leaves an empty string.
    std::vector<char> buf(c.size, 'x');
    EXPECT_EQ(c.want, pf::ReadUserSetting(name, buf.data(), buf.size()));
    EXPECT_STREQ(c.want == pf::Setting::kSet ? c.value : "", buf.data());
  }
  set(nullptr);
}

// ---- Mutexes and threads -----------------------------------------------------

TEST(PlatformThreads, MutexIsRecursiveAndExcludesOtherThreads) {
  pf::Mutex *m = pf::CreateMutex();
  ASSERT_NE(m, nullptr);
  {
    // The owner may lock again. Tried on a helper thread so that a mutex
    // that deadlocks its owner fails the test instead of hanging it.
    std::atomic<bool> relocked{false};
    // The main thread polls for up to 500 × 10 ms = 5 s. If the second lock never returns, the
    // thread is detached and the test fails.
    std::thread owner([&] {
      pf::LockMutex(m);
      pf::LockMutex(m);
      relocked = true;
      pf::UnlockMutex(m);
      pf::UnlockMutex(m);
    });
    for (int i = 0; i < 500 && !relocked.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!relocked.load()) {
      owner.detach();  // blocked for good; the mutex is left to it
      FAIL() << "the owning thread could not lock the mutex a second time";
    }
    owner.join();
  }
  // Locked twice and unlocked once, so the mutex stays held. The other thread must still be
  // blocked 50 ms later, and it gets through only after the final unlock.
  pf::LockMutex(m);
  pf::LockMutex(m);
  pf::UnlockMutex(m);

  std::atomic<bool> acquired{false};
  std::thread other([&] {
    pf::LockMutex(m);
    acquired = true;
    pf::UnlockMutex(m);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired.load()) << "one unlock released a twice-taken mutex";
  pf::UnlockMutex(m);
  other.join();
  EXPECT_TRUE(acquired.load());

  // Counting under the mutex from several threads loses nothing.
  long counter = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        pf::LockMutex(m);
        long v = counter;
        counter = v + 1;
        pf::UnlockMutex(m);
      }
    });
  }
  for (std::thread &w : workers) w.join();
  EXPECT_EQ(counter, 4000);

  // Destroying is allowed while the caller still holds the mutex.
  pf::LockMutex(m);
  pf::LockMutex(m);
  pf::DestroyMutex(m);
  pf::DestroyMutex(nullptr);
}

TEST(PlatformThreads, ThreadIdsAreStableAndDistinct) {
  // The id must be nonzero and the same on each call.
  uint32_t mine = pf::CurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(pf::CurrentThreadId(), mine);
  constexpr int kThreads = 4;
  uint32_t ids[kThreads] = {};
  std::atomic<int> arrived{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ids[t] = pf::CurrentThreadId();
      // All threads stay alive until each has its id, so none is reused.
      ++arrived;
      while (arrived.load() < kThreads) std::this_thread::yield();
    });
  }
  for (std::thread &t : threads) t.join();
  // Four thread ids plus the main one are sorted; adjacent_find then finds no equal neighbours if
  // all five differ.
  std::vector<uint32_t> all(ids, ids + kThreads);
  all.push_back(mine);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

// ---- Modules ------------------------------------------------------------------

int ProbeValue(pf::Module *m) {
  // -1 means no module and -2 no symbol. Otherwise the probe's own value tells which copy was
  // loaded: 1, 2 or 3 in the tests below.
  if (m == nullptr) return -1;
  void *sym = pf::FindSymbol(m, "nordaio_probe_value");
  if (sym == nullptr) return -2;
  int (*fn)();
  // Copying the bytes turns the void* into a function pointer without a direct cast between object
  // and function pointers, which standard C++ does not guarantee.
  memcpy(&fn, &sym, sizeof(fn));
  return fn();
}

// Null, empty and every name holding '/' or '\' are refused, both by LoadModule and by
// ModulePresent.
TEST(PlatformModules, NamesWithSeparatorsAreRefused) {
  for (const char *name : {static_cast<const char *>(nullptr), "", "a/b.dll", "a\\b.dll",
                           "..\\nordaio_probe.dll", "./nordaio_probe.dll"}) {
    EXPECT_EQ(pf::LoadModule(name), nullptr) << (name ? name : "(null)");
    EXPECT_FALSE(pf::ModulePresent(name));
  }
}

// Null module and null symbol arguments give null, and FreeModule(nullptr) is accepted. The
// remaining checks are skipped when the probe module cannot be loaded.
TEST(PlatformModules, MissingModulesAndSymbols) {
  EXPECT_EQ(pf::LoadModule("nordaio_no_such_module.dll"), nullptr);
  EXPECT_FALSE(pf::ModulePresent("nordaio_no_such_module.dll"));
  EXPECT_EQ(pf::FindSymbol(nullptr, "x"), nullptr);
  pf::FreeModule(nullptr);

  pf::Module *m = pf::LoadModule("nordaio_probe.dll");
  if (m == nullptr) GTEST_SKIP() << "probe module not built";
  EXPECT_EQ(pf::FindSymbol(m, "nordaio_no_such_symbol"), nullptr);
  EXPECT_EQ(pf::FindSymbol(m, nullptr), nullptr);
  pf::FreeModule(m);
}

#ifdef NORDAIO_PROBE_ALT_DIR
#ifndef _WIN32
// Without a module path, the copy beside the program is loaded and returns 2.
// nordaio_probe_only.dll is found only in the alternate directory, so it stays null here.
TEST(PlatformModules, SearchOrderModulePathThenOwnDirectory) {
  {
    ScopedEnv path("NORDAIO_MODULE_PATH", nullptr);
    // Beside the program (the library's own directory when linked in).
    pf::Module *m = pf::LoadModule("nordaio_probe.dll");
    EXPECT_EQ(ProbeValue(m), 2);
    pf::FreeModule(m);
    EXPECT_EQ(pf::LoadModule("nordaio_probe_only.dll"), nullptr);
    // "NAME.dll" keeps its letter case: libNORDAIO_PROBE.so does not exist.
    EXPECT_EQ(pf::LoadModule("NORDAIO_PROBE.dll"), nullptr);
  }
  {
    // Empty and missing entries are passed over; the first hit wins over
    // the library's own directory.
    std::string list = std::string("::/nonexistent/nordaio:") + NORDAIO_PROBE_ALT_DIR + ":";
    // The list starts with two empty entries and a missing directory. The alternate directory then
    // wins, returning 1, and supplies the only-copy, which returns 3.
    ScopedEnv path("NORDAIO_MODULE_PATH", list.c_str());
    pf::Module *m = pf::LoadModule("nordaio_probe.dll");
    EXPECT_EQ(ProbeValue(m), 1);
    pf::FreeModule(m);
    m = pf::LoadModule("nordaio_probe_only.dll");
    EXPECT_EQ(ProbeValue(m), 3);
    pf::FreeModule(m);
    EXPECT_TRUE(pf::ModulePresent("nordaio_probe_only.dll"));
  }
}

// A module planted under the current directory is never loaded through a
// relative entry of the module path; absolute entries beside them still
// count.
TEST(PlatformModules, RelativeModulePathEntriesAreIgnored) {
  // Runs from the alternate directory's parent and from the directory itself. Each relative
  // spelling would reach the planted copies from one of them, yet probe_only must stay null and
  // probe must come from beside the program (2).
  const fs::path alt(NORDAIO_PROBE_ALT_DIR);
  std::error_code ec;
  fs::path old = fs::current_path();
  fs::current_path(alt.parent_path(), ec);
  ASSERT_FALSE(ec) << "cannot enter " << alt.parent_path();
  const std::string sub = alt.filename().string();
  const std::string relatives[] = {".", "./", sub, "./" + sub, sub + "/../" + sub, "foo/rel",
                                   "..:" + sub};
  for (const std::string &rel : relatives) {
    // From bin: "probe_alt" names the planted copies; from bin/probe_alt
    // (below), "." does.
    for (const fs::path &cwd : {alt.parent_path(), alt}) {
      fs::current_path(cwd, ec);
      ASSERT_FALSE(ec);
      ScopedEnv path("NORDAIO_MODULE_PATH", rel.c_str());
      pf::Module *only = pf::LoadModule("nordaio_probe_only.dll");
      pf::Module *probe = pf::LoadModule("nordaio_probe.dll");
      EXPECT_EQ(only, nullptr) << "loaded through \"" << rel << "\" from " << cwd;
      EXPECT_EQ(ProbeValue(probe), 2) << "\"" << rel << "\" from " << cwd;
      pf::FreeModule(only);
      pf::FreeModule(probe);
    }
  }
  {
    // Relative entries are passed over, and the absolute path after them still finds probe_only
    // (3).
    std::string list = ".:" + sub + ":" + alt.string();
    ScopedEnv path("NORDAIO_MODULE_PATH", list.c_str());
    pf::Module *m = pf::LoadModule("nordaio_probe_only.dll");
    EXPECT_EQ(ProbeValue(m), 3);
    pf::FreeModule(m);
  }
  fs::current_path(old);
}
#else
// The probe beside the program loads (2). From the alternate directory, the copy of probe_only
// there must not be loaded. The working directory is restored right after the loads, before any
// check.
TEST(PlatformModules, ProgramDirectoryButNeverCurrentDirectory) {
  pf::Module *m = pf::LoadModule("nordaio_probe.dll");
  EXPECT_EQ(ProbeValue(m), 2);
  pf::FreeModule(m);

  std::error_code ec;
  fs::path old = fs::current_path();
  fs::current_path(NORDAIO_PROBE_ALT_DIR, ec);
  if (ec) GTEST_SKIP() << "cannot enter " << NORDAIO_PROBE_ALT_DIR;
  ASSERT_TRUE(fs::exists("nordaio_probe_only.dll"));
  m = pf::LoadModule("nordaio_probe_only.dll");
  pf::Module *beside = pf::LoadModule("nordaio_probe.dll");
  fs::current_path(old);
  EXPECT_EQ(m, nullptr) << "a module was loaded from the current directory";
  pf::FreeModule(m);
  EXPECT_EQ(ProbeValue(beside), 2);
  pf::FreeModule(beside);
}
#endif
#endif

}  // namespace
