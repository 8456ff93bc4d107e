// Whole-file transfer, erasing, sizes, queries and byte buffers on disk.
#include <gtest/gtest.h>
#include <string.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#if defined(__GLIBC__)
#include <stdio_ext.h>
#endif

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "platform/file_ops.h"
#include "platform/platform.h"
#include "tests/support/alloc_hooks.h"
#include "tests/support/scratch.h"

#if defined(_WIN32)
#include <windows.h>  // after platform.h, whose names windows.h's macros would take
#endif

namespace {

namespace plat = nordaio::platform;
using testsupport::ReadWholeFile;
using testsupport::ScratchDir;
using testsupport::WriteWholeFile;

// Tests for the CADB storage API: whole-file writes, reads, erases and sizes, path queries, BUFFER
// helpers, allocation failures and odd paths. The WholeFile fixture clears the error queue and the
// thread's last error around each test, and each test works inside its own ScratchDir. A failed
// call is checked through its return value, the last error and the queue, which DrainQueue empties
// oldest first, so the CADB-level code is the last one. One test swaps the platform file-ops table
// for a copy whose read and write count calls and forward to the system table, then puts the
// previous table back.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

// Pops the whole queue of this thread; the codes, oldest first.
std::vector<ERR_CODE> DrainQueue() {
  std::vector<ERR_CODE> codes;
  // Each pop removes the code it returns, and an empty queue gives 0, so the loop ends once the
  // queue is empty.
  for (ERR_CODE c; (c = ERR_pop_error(nullptr, nullptr, nullptr, nullptr)) != 0;) codes.push_back(c);
  return codes;
}

// Both are cleared because tests check them separately: a code or last error left by an earlier
// call would break a later empty-queue or last-error check.
void ResetErrors() {
  ERR_clear_queue();
  ERR_set_thread_last_error(0);
}

// Tests in this fixture start and end with no queued errors and a last error of 0.
class WholeFile : public ::testing::Test {
 protected:
  void SetUp() override { ResetErrors(); }
  void TearDown() override { ResetErrors(); }
  // Each test gets its own directory; Path("x") names an entry inside it.
  ScratchDir scratch_;
};

// Whole files move between the caller's buffer and the file system through
// the table's handle reads and writes alone: no C stream (whose buffer
// would keep key bytes in memory freed without zeroing) is in the way.
struct ByteWatch {
  // The real table the hooks forward to; it must be set before the watched table is installed.
  const plat::FileOps *system = nullptr;
  int reads = 0;
  int writes = 0;
  // Only bytes from successful calls are added; the call counters count failed calls too.
  size_t read_bytes = 0;
  size_t written_bytes = 0;
};
// Global because the hooks are plain functions that get only the table pointer, which they ignore,
// so they have nowhere else to keep state.
ByteWatch g_watch;

int WatchRead(const plat::FileOps *, plat::Handle h, void *buf, size_t n, size_t *got) {
  // Forwards with the system table as the first argument, so the system function sees its own
  // table rather than the watching copy.
  int r = g_watch.system->read(g_watch.system, h, buf, n, got);
  ++g_watch.reads;
  // A read adds bytes only when it succeeded and the caller asked for the count.
  if (r == 0 && got != nullptr) g_watch.read_bytes += *got;
  return r;
}

int WatchWrite(const plat::FileOps *, plat::Handle h, const void *data, size_t n) {
  // Same forwarding as WatchRead; a successful write counts all n bytes, since it reports no
  // partial count.
  int r = g_watch.system->write(g_watch.system, h, data, n);
  ++g_watch.writes;
  if (r == 0) g_watch.written_bytes += n;
  return r;
}

// 10000 bytes each way: two writes of 10000 make 2 calls and 20000 bytes, and reading into a
// 20000-byte buffer makes one call that gets 10000. Any split into pieces would raise the call
// counts.
TEST_F(WholeFile, WholeFilesMoveThroughTheTableInOnePiece) {
  g_watch = ByteWatch();
  g_watch.system = plat::SystemFileOps();
  // The table is copied so every other entry stays the system's; only read and write are replaced.
  plat::FileOps table = *g_watch.system;
  table.read = WatchRead;
  table.write = WatchWrite;
  // The previous table is put back before any check, and no ASSERT sits between the two calls, so
  // a failing expectation cannot leave the watching table installed for later tests.
  const plat::FileOps *previous = plat::InstallFileOps(&table);
  std::string path = scratch_.Path("mk.bin");
  std::string secret = Pattern(10000);
  std::vector<char> buf(20000);
  int created = CADB_write_file(path.c_str(), secret.data(), static_cast<int>(secret.size()));
  int replaced = CADB_write_file(path.c_str(), secret.data(), static_cast<int>(secret.size()));
  int read = CADB_read_file(path.c_str(), buf.data(), static_cast<int>(buf.size()));
  plat::InstallFileOps(previous);
  EXPECT_EQ(created, 10000);
  EXPECT_EQ(replaced, 10000);
  EXPECT_EQ(read, 10000);
  EXPECT_EQ(g_watch.writes, 2);
  EXPECT_EQ(g_watch.written_bytes, 20000u);
  EXPECT_EQ(g_watch.reads, 1);
  EXPECT_EQ(g_watch.read_bytes, 10000u);
}

TEST_F(WholeFile, WriteThenReadBackExactly) {
  // Sizes 0, 1, 4096 and 70001, each written under sub/dir, which does not exist yet.
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{70001}}) {
    SCOPED_TRACE(size);
    std::string path = scratch_.path() + "/sub/dir/f" + std::to_string(size);
    std::string data = Pattern(size);
    // A write returns its length (0 for an empty file), creating the
    // directories on the way.
    ASSERT_EQ(CADB_write_file_ex(path.c_str(), data.data(), static_cast<int>(size), 0, nullptr),
              static_cast<int>(size));
    // A successful write queues nothing.
    EXPECT_TRUE(DrainQueue().empty());
    EXPECT_EQ(ReadWholeFile(path), data);
    // The size query agrees with the length written, including 0 for an empty file.
    EXPECT_EQ(CADB_file_size_ex(path.c_str(), 0, nullptr), static_cast<int>(size));

    // Longer buffer: the file's size; shorter: exactly the first bytes.
    std::vector<char> buf(size + 10, 'x');
    EXPECT_EQ(CADB_read_file_ex(path.c_str(), buf.data(), static_cast<int>(buf.size()), 0, nullptr),
              static_cast<int>(size));
    EXPECT_EQ(std::string(buf.data(), size), data);
    // Only for size above 1 is a 1-byte buffer shorter than the file; sizes 0 and 1 skip this
    // case.
    if (size > 1) {
      // The refill makes buf[1] == 'x' show that nothing past the given length was written.
      std::fill(buf.begin(), buf.end(), 'x');
      EXPECT_EQ(CADB_read_file_ex(path.c_str(), buf.data(), 1, 0, nullptr), 1);
      EXPECT_EQ(buf[0], data[0]);
      EXPECT_EQ(buf[1], 'x');
    }

    // A second write replaces the whole content, also by a shorter one.
    ASSERT_EQ(CADB_write_file_ex(path.c_str(), "ab", 2, 0, nullptr), 2);
    // Even the 70001-byte file ends up as exactly "ab": no tail of the old content remains.
    EXPECT_EQ(ReadWholeFile(path), "ab");
  }
}

// Written with backslashes and read with slashes on every platform, so the library treats both as
// separators.
TEST_F(WholeFile, BothSeparatorsNameTheSameFile) {
  std::string slash = scratch_.path() + "/d/f";
  std::string backslash = scratch_.path() + "\\d\\f";
  ASSERT_EQ(CADB_write_file_ex(backslash.c_str(), "xyz", 3, 0, nullptr), 3);
  // Zeroed so EXPECT_STREQ works: the read returns 3 bytes and adds no terminator.
  char buf[8] = {0};
  EXPECT_EQ(CADB_read_file_ex(slash.c_str(), buf, sizeof(buf), 0, nullptr), 3);
  EXPECT_STREQ(buf, "xyz");
}

TEST_F(WholeFile, FailuresReportThroughResultQueueAndLastError) {
  std::string missing = scratch_.path() + "/missing";
  char buf[4];
  // A missing file is a read error, -1, not an empty file of size 0.
  EXPECT_EQ(CADB_read_file_ex(missing.c_str(), buf, 4, 0, nullptr), -1);
  EXPECT_EQ(ERR_get_thread_last_error(), LAST_ERROR_READ);
  std::vector<ERR_CODE> codes = DrainQueue();
  // At least two codes: lower-level ones first, then the CADB read code as the newest.
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes.back(), ERR_PACK(ERR_LIB_CADB, CADB_F_CADB_READ_FILE, ERR_R_INTERNAL_ERROR));
  ResetErrors();

  // Null arguments fail with each call's own failure value: -1 for read and size, 0 for write and
  // erase.
  EXPECT_EQ(CADB_read_file_ex(nullptr, buf, 4, 0, nullptr), -1);
  EXPECT_EQ(CADB_read_file_ex(missing.c_str(), nullptr, 4, 0, nullptr), -1);
  EXPECT_EQ(CADB_write_file_ex(nullptr, "a", 1, 0, nullptr), 0);
  EXPECT_EQ(CADB_write_file_ex(missing.c_str(), nullptr, 1, 0, nullptr), 0);
  EXPECT_EQ(CADB_erase_file_ex(nullptr, 0, nullptr), 0);
  EXPECT_EQ(CADB_file_size_ex(nullptr, 0, nullptr), -1);
  EXPECT_EQ(CADB_file_size_ex(missing.c_str(), 0, nullptr), -1);
  // The write with null data did not create the missing file.
  EXPECT_FALSE(testsupport::FileExists(missing));
  ResetErrors();

  // A directory is no file to read (a read error is not an empty file).
  EXPECT_EQ(CADB_read_file_ex(scratch_.path().c_str(), buf, 4, 0, nullptr), -1);
  // Writing a path that is a directory fails with 0 and sets the write last error.
  EXPECT_EQ(CADB_write_file_ex(scratch_.path().c_str(), "a", 1, 0, nullptr), 0);
  EXPECT_EQ(ERR_get_thread_last_error(), LAST_ERROR_WRITE);
  ResetErrors();

  // A write of 0 bytes that fails also returns 0, but queues its errors.
  std::string under_file = scratch_.path() + "/missing/x";
  // missing is now a file, so a path through it as a directory cannot be created.
  ASSERT_TRUE(WriteWholeFile(missing, "k"));
  EXPECT_EQ(CADB_write_file_ex(under_file.c_str(), "", 0, 0, nullptr), 0);
  EXPECT_FALSE(DrainQueue().empty());
}

// A negative length returns 0 and the existing content survives, so the length is refused before
// the file is opened for writing.
TEST_F(WholeFile, NegativeLengthLeavesTheFileAlone) {
  std::string path = scratch_.Path("keep");
  ASSERT_TRUE(WriteWholeFile(path, "secret"));
  EXPECT_EQ(CADB_write_file_ex(path.c_str(), "x", -1, 0, nullptr), 0);
  EXPECT_EQ(ReadWholeFile(path), "secret");
}

#if !defined(_WIN32)
TEST_F(WholeFile, AFullDiskFailsTheWrite) {
  // Skipped where the system has no /dev/full.
  if (!testsupport::FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // The bytes fit in the stream's buffer; only the flush meets the error.
  EXPECT_EQ(CADB_write_file_ex("/dev/full", "0123456789", 10, 0, nullptr), 0);
  EXPECT_EQ(ERR_get_thread_last_error(), LAST_ERROR_WRITE);
}
#endif

// A path of exactly `length` characters in the scratch directory, its
// directory created (components kept short enough for every platform).
std::string PathOfLength(const ScratchDir &scratch, size_t length) {
  std::string dir = scratch.path() + "/";
  // Pads the directory to 230 characters, or adds one 'd' if the scratch path is already that
  // long. Example: a 40-character scratch path plus "/" leaves room 189, the directory is 230
  // characters, "/" makes 231, and 28 'f's reach 259. length must exceed the directory's length
  // plus one.
  size_t room = 230 > dir.size() ? 230 - dir.size() : 1;
  dir += std::string(room, 'd');
  std::error_code ec;
  // The error_code overload does not throw; an existing directory from an earlier call is fine.
  std::filesystem::create_directories(dir, ec);
  std::string path = dir + "/";
  path += std::string(length - path.size(), 'f');
  return path;
}

#if !defined(_WIN32)
// What the library creates is its owner's only, whatever the umask:
// files written whole or through a stream, directories made on purpose or
// on the way to a file. A file that was there keeps its own mode.
TEST_F(WholeFile, NewFilesAndDirectoriesArePrivate) {
  // A umask of 022 alone would give 0644 files and 0755 directories, so 0600 and 0700 show the
  // library sets the modes itself. The old mask is restored before the checks.
  mode_t old_mask = umask(022);
  // Keeps all permission bits, special ones included; -1 when stat fails, so a missing path fails
  // every comparison.
  auto Mode = [](const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  std::string whole = scratch_.Path("whole");
  EXPECT_EQ(CADB_write_file(whole.c_str(), "key", 3), 3);
  std::string deep = scratch_.Path("a/b/file");
  EXPECT_EQ(CADB_write_file(deep.c_str(), "key", 3), 3);
  std::string made = scratch_.Path("made");
  EXPECT_EQ(CADB_mkdir(made.c_str()), 1);
  std::string made_deep = scratch_.Path("c/d");
  EXPECT_EQ(CADB_mkdir(made_deep.c_str()), 1);
  std::string streamed = scratch_.Path("streamed");
  BIO *b = CADB_open_bio(streamed.c_str(), "wb");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(BIO_write(b, "key", 3), 3);
  BIO_free(b);
  std::string kept = scratch_.Path("kept");
  WriteWholeFile(kept, "old");
  // Set to 0644 before the rewrite; the expectation below shows rewriting an existing file keeps
  // that mode.
  ASSERT_EQ(chmod(kept.c_str(), 0644), 0);
  EXPECT_EQ(CADB_write_file(kept.c_str(), "new", 3), 3);
  umask(old_mask);

  EXPECT_EQ(Mode(whole), 0600);
  EXPECT_EQ(Mode(deep), 0600);
  EXPECT_EQ(Mode(streamed), 0600);
  EXPECT_EQ(Mode(scratch_.Path("a")), 0700);
  EXPECT_EQ(Mode(scratch_.Path("a/b")), 0700);
  EXPECT_EQ(Mode(made), 0700);
  EXPECT_EQ(Mode(scratch_.Path("c")), 0700);
  EXPECT_EQ(Mode(made_deep), 0700);
  EXPECT_EQ(Mode(kept), 0644);
}

#endif  // !_WIN32

// 259 characters are accepted for write, read and erase; 260 are refused by all three.
TEST_F(WholeFile, PathsUpTo259CharactersAreAccepted) {
  std::string ok = PathOfLength(scratch_, 259);
  std::string too_long = PathOfLength(scratch_, 260);
  ASSERT_EQ(ok.size(), 259u);
  ASSERT_EQ(too_long.size(), 260u);

  EXPECT_EQ(CADB_write_file_ex(ok.c_str(), "abc", 3, 0, nullptr), 3);
  char buf[4] = {0};
  EXPECT_EQ(CADB_read_file_ex(ok.c_str(), buf, 3, 0, nullptr), 3);
  EXPECT_EQ(CADB_erase_file_ex(ok.c_str(), 0, nullptr), 1);
  EXPECT_FALSE(testsupport::FileExists(ok));
  EXPECT_TRUE(DrainQueue().empty());

  // The three refused calls run in the initializers, write then read then erase, before the queue
  // is drained, so all their codes are in one queue and each is searched for anywhere in it.
  struct {
    const char *op;
    int func;
    bool failed;
  } refused[] = {
      {"write", CADB_F_CADB_WRITE_FILE, CADB_write_file_ex(too_long.c_str(), "abc", 3, 0, nullptr) == 0},
      {"read", CADB_F_CADB_READ_FILE, CADB_read_file_ex(too_long.c_str(), buf, 3, 0, nullptr) == -1},
      {"erase", CADB_F_CADB_ERASE_FILE, CADB_erase_file_ex(too_long.c_str(), 0, nullptr) == 0},
  };
  std::vector<ERR_CODE> codes = DrainQueue();
  for (const auto &r : refused) {
    SCOPED_TRACE(r.op);
    EXPECT_TRUE(r.failed);
    bool queued = false;
    for (ERR_CODE c : codes) queued |= c == ERR_PACK(ERR_LIB_CADB, r.func, ERR_R_INTERNAL_ERROR);
    EXPECT_TRUE(queued);
  }
  // The refused write created nothing.
  EXPECT_FALSE(testsupport::FileExists(too_long));
}

// A file that has a second name is not erased: its bytes are still named
// elsewhere, and zeroing them would change a file the caller did not name.
// A read-only one stays read-only.
TEST_F(WholeFile, EraseRefusesAFileWithASecondName) {
  namespace fs = std::filesystem;
  std::string path = scratch_.Path("key.bin");
  std::string link = scratch_.Path("second-name");
  std::string secret = Pattern(10000);
  ASSERT_TRUE(WriteWholeFile(path, secret));
  std::error_code ec;
  fs::create_hard_link(path, link, ec);
  // Skipped on file systems that cannot make hard links.
  if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();

  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    // On the second pass the write bits are removed; both names share the file's mode, so the
    // link's mode shows whether the refused erase left it read-only.
    if (read_only) fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                                   fs::perm_options::remove);
    EXPECT_EQ(CADB_erase_file_ex(path.c_str(), 0, nullptr), 0);
    EXPECT_FALSE(DrainQueue().empty());
    // The content under both names is unchanged by the refused erase.
    EXPECT_EQ(ReadWholeFile(path), secret);
    EXPECT_EQ(ReadWholeFile(link), secret);
    bool writable = (fs::status(link).permissions() & fs::perms::owner_write) != fs::perms::none;
    EXPECT_EQ(writable, !read_only);
  }
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
}

#if defined(_WIN32)
// An erase of a symbolic link removes the link only; the target keeps its
// content and its read-only mark. Needs a system that makes symbolic links
// for this user (Wine makes none, though it says it did).
TEST_F(WholeFile, EraseOfALinkLeavesItsTargetAlone) {
  namespace fs = std::filesystem;
  std::string target = scratch_.Path("target");
  std::string link = scratch_.Path("link");
  ASSERT_TRUE(WriteWholeFile(target, "secret"));
  fs::permissions(target, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  // 2: SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE (developer mode).
  if (!CreateSymbolicLinkA(link.c_str(), target.c_str(), 2) && !CreateSymbolicLinkA(link.c_str(), target.c_str(), 0))
    GTEST_SKIP() << "no symbolic links here (error " << GetLastError() << ")";
  // Creation can report success without making a link, so the test checks that the path really is
  // a reparse point.
  DWORD attr = GetFileAttributesA(link.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES || (attr & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    GTEST_SKIP() << "no symbolic links here (the link was not made)";
  std::error_code ec;
  EXPECT_EQ(CADB_erase_file(link.c_str()), 1);
  // symlink_status looks at the link itself, and the error_code keeps a missing link from
  // throwing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link, ec)));
  EXPECT_EQ(ReadWholeFile(target), "secret");
  // The target is still read-only after the link was erased.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_TRUE(DrainQueue().empty());
  fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
}
#endif

#if !defined(_WIN32)
// An erase never goes through a link: the link goes, its target keeps its
// content and its mode, even a read-only one.
TEST_F(WholeFile, EraseOfALinkLeavesItsTargetAlone) {
  std::string target = scratch_.Path("target");
  std::string link = scratch_.Path("link");
  ASSERT_TRUE(WriteWholeFile(target, "secret"));
  // The target is read-only, so an erase that went through the link would have to change its mode
  // first.
  ASSERT_EQ(chmod(target.c_str(), 0444), 0);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(CADB_erase_file(link.c_str()), 1);
  struct stat st;
  // lstat failing means the link itself is gone.
  EXPECT_NE(lstat(link.c_str(), &st), 0);
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(ReadWholeFile(target), "secret");

  // A dangling link goes too; a link to a directory leaves the directory.
  ASSERT_EQ(symlink(scratch_.Path("nowhere").c_str(), link.c_str()), 0);
  EXPECT_EQ(CADB_erase_file(link.c_str()), 1);
  EXPECT_NE(lstat(link.c_str(), &st), 0);
  ASSERT_EQ(mkdir(scratch_.Path("d").c_str(), 0700), 0);
  ASSERT_EQ(symlink(scratch_.Path("d").c_str(), link.c_str()), 0);
  EXPECT_EQ(CADB_erase_file(link.c_str()), 1);
  EXPECT_EQ(stat(scratch_.Path("d").c_str(), &st), 0);
  EXPECT_TRUE(DrainQueue().empty());

  // rmdir on a link to a read-only directory changes neither.
  ASSERT_EQ(chmod(scratch_.Path("d").c_str(), 0500), 0);
  ASSERT_EQ(symlink(scratch_.Path("d").c_str(), link.c_str()), 0);
  EXPECT_EQ(CADB_rmdir(link.c_str(), 0), 0);
  ASSERT_EQ(stat(scratch_.Path("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0500u);
  // Write permission comes back to d and target, and the queued rmdir errors are cleared.
  chmod(scratch_.Path("d").c_str(), 0700);
  ERR_clear_queue();
  chmod(target.c_str(), 0600);
}

// A recursive listing lists links to directories but does not enter them:
// two links to "." end.
TEST_F(WholeFile, RecursiveListingDoesNotEnterLinks) {
  ASSERT_TRUE(WriteWholeFile(scratch_.Path("f"), "x"));
  ASSERT_EQ(symlink(".", scratch_.Path("l1").c_str()), 0);
  ASSERT_EQ(symlink(".", scratch_.Path("l2").c_str()), 0);
  std::vector<std::string> seen;
  auto collect = [](const char *p, void *u) -> int {
    static_cast<std::vector<std::string> *>(u)->push_back(p);
    // Returns 1 for every entry it receives.
    return 1;
  };
  // Exactly f, l1 and l2 are listed; entering either link to "." would list the directory again
  // without end.
  EXPECT_EQ(CADB_by_dir(scratch_.path().c_str(), CADB_DIR_RECURSIVE | CADB_DIR_WITH_DIRS, collect, &seen), 1);
  EXPECT_EQ(seen.size(), 3u);
}
#endif

// Erasing what is not there succeeds and queues nothing.
TEST_F(WholeFile, EraseCases) {
  // Nothing there: success, nothing queued.
  EXPECT_EQ(CADB_erase_file_ex(scratch_.Path("nothing").c_str(), 0, nullptr), 1);
  EXPECT_TRUE(DrainQueue().empty());

  // An empty file and a read-only file are erased.
  std::string empty = scratch_.Path("empty");
  ASSERT_TRUE(WriteWholeFile(empty, ""));
  EXPECT_EQ(CADB_erase_file_ex(empty.c_str(), 0, nullptr), 1);
  EXPECT_FALSE(testsupport::FileExists(empty));
  std::string ro = scratch_.Path("read-only");
  ASSERT_TRUE(WriteWholeFile(ro, "k"));
  // A read-only file is erased too, unlike a read-only target reached through a link.
  ASSERT_EQ(plat::MakeReadOnly(ro.c_str()), 0);
  EXPECT_EQ(CADB_erase_file_ex(ro.c_str(), 0, nullptr), 1);
  EXPECT_FALSE(testsupport::FileExists(ro));

  // A directory is not erased.
  std::string dir = scratch_.Path("dir");
  ASSERT_EQ(plat::MakeDirectory(dir.c_str()), 0);
  // A directory is refused with 0, stays in place, and the CADB erase code is the newest queued.
  EXPECT_EQ(CADB_erase_file_ex(dir.c_str(), 0, nullptr), 0);
  EXPECT_TRUE(testsupport::FileExists(dir));
  std::vector<ERR_CODE> codes = DrainQueue();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), ERR_PACK(ERR_LIB_CADB, CADB_F_CADB_ERASE_FILE, ERR_R_INTERNAL_ERROR));
}

TEST_F(WholeFile, DirectorySizeIsWhatStatSays) {
  plat::FileStatus st;
  ASSERT_EQ(plat::Stat(scratch_.path().c_str(), &st), 0);
  // For a directory the size query returns the platform's stat size rather than -1.
  EXPECT_EQ(CADB_file_size_ex(scratch_.path().c_str(), 0, nullptr), static_cast<int>(st.size));
}

// ---- queries

TEST(Queries, DiskAnswers) {
  // These tests use no fixture, so they make their own scratch directory.
  ScratchDir scratch;
  std::string file = scratch.Path("f");
  std::string dir = scratch.Path("d");
  std::string missing = scratch.Path("m");
  ASSERT_TRUE(WriteWholeFile(file, "x"));
  ASSERT_EQ(plat::MakeDirectory(dir.c_str()), 0);
  struct {
    std::string path;
    int exists, is_file, is_dir, readable;
  } cases[] = {
      {file, 1, 1, 0, 1},
      {dir, 1, 0, 1, 1},
      {missing, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CADB_file_exists(c.path.c_str()), c.exists);
    // Mode 0 asks only whether the path exists; mode 4 asks for reading, which the directory
    // grants too.
    EXPECT_EQ(CADB_access(c.path.c_str(), 0), c.exists);
    EXPECT_EQ(CADB_access(c.path.c_str(), 4), c.readable);
    EXPECT_EQ(CADB_is_file(c.path.c_str()), c.is_file);
    EXPECT_EQ(CADB_is_dir(c.path.c_str()), c.is_dir);
  }
  // A null path gives 0 for every query.
  EXPECT_EQ(CADB_file_exists(nullptr), 0);
  EXPECT_EQ(CADB_access(nullptr, 0), 0);
  EXPECT_EQ(CADB_is_file(nullptr), 0);
  EXPECT_EQ(CADB_is_dir(nullptr), 0);
}

TEST(Queries, ReadOnlyFileIsNotWritable) {
  ScratchDir scratch;
  std::string file = scratch.Path("ro");
  ASSERT_TRUE(WriteWholeFile(file, "x"));
  ASSERT_EQ(plat::MakeReadOnly(file.c_str()), 0);
  // Skipped when the platform still grants writing to a read-only file, as for root.
  if (plat::Access(file.c_str(), 2) == 0) GTEST_SKIP() << "this user writes to read-only files (root)";
  EXPECT_EQ(CADB_access(file.c_str(), 2), 0);
  // Mode 6 asks for read and write together and fails because writing is not allowed.
  EXPECT_EQ(CADB_access(file.c_str(), 6), 0);
  EXPECT_EQ(CADB_access(file.c_str(), 4), 1);
  EXPECT_EQ(CADB_file_exists(file.c_str()), 1);
}

// ---- byte buffers

TEST(Buffer, NewFrom) {
  // The copy is followed by a zero byte after length, which the 4-byte memcmp checks.
  BUFFER *b = BUFFER_new_from("abc", 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->length, 3);
  EXPECT_EQ(memcmp(b->data, "abc\0", 4), 0);
  BUFFER_free(b);

  // A length of -1 takes the length of a zero-terminated string.
  b = BUFFER_new_from("text", -1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->length, 4);
  EXPECT_STREQ(reinterpret_cast<char *>(b->data), "text");
  // Clearing frees the data and zeroes the length but keeps the BUFFER, which still needs
  // BUFFER_free.
  BUFFER_clear(b);
  EXPECT_EQ(b->data, nullptr);
  EXPECT_EQ(b->length, 0);
  BUFFER_free(b);

  // Null data with length 5 gives five zero bytes plus the terminator.
  b = BUFFER_new_from(nullptr, 5);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(memcmp(b->data, "\0\0\0\0\0\0", 6), 0);
  BUFFER_free(b);

  ERR_clear_queue();
  // Null data with -1 has no length to take, so it fails and queues a BUF error whose reason is
  // ERR_R_CADB_LIB.
  EXPECT_EQ(BUFFER_new_from(nullptr, -1), nullptr);
  EXPECT_EQ(ERR_pop_error(nullptr, nullptr, nullptr, nullptr),
            ERR_PACK(ERR_LIB_BUF, BUF_F_BUFFER_NEW_FROM, ERR_R_CADB_LIB));
  // Freeing or clearing a null buffer is accepted.
  BUFFER_free(nullptr);
  BUFFER_clear(nullptr);
}

TEST(Buffer, ContentsAreZeroedWhenReleased) {
  testsupport::CountingHooks hooks;
  hooks.WatchSecret("PRIVATE-KEY-BYTES");
  BUFFER *b = BUFFER_new_from("PRIVATE-KEY-BYTES", -1);
  ASSERT_NE(b, nullptr);
  BUFFER_free(b);
  // secret_frees() staying 0 is how this test shows the bytes were zeroed before the memory went
  // back.
  EXPECT_EQ(hooks.secret_frees(), 0);
}

TEST(Buffer, ReadFile) {
  ScratchDir scratch;
  std::string path = scratch.Path("f");
  std::string data = Pattern(5000);
  ASSERT_TRUE(WriteWholeFile(path, data));
  BUFFER *b = BUFFER_read_file(path.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b->data), static_cast<size_t>(b->length)), data);
  // The data is followed by a zero byte not counted in length.
  EXPECT_EQ(b->data[b->length], 0);
  BUFFER_free(b);

  ASSERT_TRUE(WriteWholeFile(path, ""));
  b = BUFFER_read_file(path.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->length, 0);
  // An empty file still gives non-null data holding just the terminator.
  ASSERT_NE(b->data, nullptr);
  EXPECT_EQ(b->data[0], 0);
  BUFFER_free(b);

  ERR_clear_queue();
  ERR_set_thread_last_error(0);
  EXPECT_EQ(BUFFER_read_file(scratch.Path("missing").c_str()), nullptr);
  EXPECT_EQ(BUFFER_read_file(scratch.path().c_str()), nullptr);  // a directory
  EXPECT_EQ(BUFFER_read_file(nullptr), nullptr);
  // A missing path, a directory and a null path all give null, set a last error, and leave the BUF
  // read code as the newest queued.
  EXPECT_NE(ERR_get_thread_last_error(), 0);
  std::vector<ERR_CODE> codes = DrainQueue();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), ERR_PACK(ERR_LIB_BUF, BUF_F_BUFFER_READ_FILE, ERR_R_INTERNAL_ERROR));
}

// ---- allocation failures

TEST(AllocationFailure, BuffersAndWholeFiles) {
  ScratchDir scratch;
  std::string path = scratch.Path("dir/f");
  std::string data = Pattern(3000);
  // The file read in the runs is written before failures are injected.
  ASSERT_EQ(CADB_write_file_ex(path.c_str(), data.data(), 3000, 0, nullptr), 3000);
  ERR_thread_queue();  // the queue itself is no part of the scenarios
  ERR_clear_queue();

  // Under each injected failure every call either succeeds completely or reports failure; runs
  // must exceed 4.
  long runs = testsupport::ForEachAllocationFailure([&] {
    BUFFER *b = BUFFER_new_from(data.data(), 3000);
    if (b != nullptr) {
      EXPECT_EQ(b->length, 3000);
      BUFFER_free(b);
    }
    b = BUFFER_read_file(path.c_str());
    if (b != nullptr) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(b->data), 3000), data);
      BUFFER_free(b);
    }
    std::string other = scratch.Path("other/g");
    int w = CADB_write_file_ex(other.c_str(), data.data(), 3000, 0, nullptr);
    EXPECT_TRUE(w == 3000 || w == 0);
    if (w == 3000) {
      EXPECT_EQ(ReadWholeFile(other), data);
    }
    // One byte larger than the file, so a successful read returns the file's 3000.
    char buf[3001];
    int r = CADB_read_file_ex(path.c_str(), buf, sizeof(buf), 0, nullptr);
    EXPECT_TRUE(r == 3000 || r == -1);
    if (r == 3000) {
      EXPECT_EQ(std::string(buf, 3000), data);
    }
    int e = CADB_erase_file_ex(other.c_str(), 0, nullptr);
    EXPECT_TRUE(e == 1 || e == 0);
    // Each run starts with an empty queue.
    ERR_clear_queue();
  });
  EXPECT_GT(runs, 4);
}

}  // namespace

namespace {

// ---- odd input

int StopAfterFive(const char *, void *user) { return ++*static_cast<int *>(user) < 5; }

// Takes the token back-ends out for a scope: what is tested here is the
// storage API's own handling of a path (the back-ends test theirs).
class WithoutBackends {
 public:
  WithoutBackends() {
    // Classes from 1 up are unregistered and saved; class 0 is left as it is, and saved_[0] stays
    // null.
    for (int c = 1; c < CADB_PATH_CLASSES; ++c) {
      saved_[c] = CADB_registered_backend(c);
      CADB_register_backend(c, nullptr);
    }
  }
  // Restores every class saved by the constructor, including any that was null.
  ~WithoutBackends() {
    for (int c = 1; c < CADB_PATH_CLASSES; ++c) CADB_register_backend(c, saved_[c]);
  }

 private:
  const CADB_BACKEND *saved_[CADB_PATH_CLASSES] = {};
};

// Every odd path gives a result in each call's range; none may crash.
TEST(BadInput, OddPathsGiveResultsNeverCrashes) {
  WithoutBackends no_backends;
  ScratchDir scratch;
  const std::string odd[] = {
      "", " ", "a b", std::string(259, 'a'), std::string(260, 'a'), std::string(4096, 'a'),
      std::string(4096, '/'), std::string(300, '\\'), "\xC3\xA9t\xC3\xA9 \xFF\x80", "*", "?", "a*b?c", "*.*",
      "..", "../..", "\\\\", "\\\\?\\", ":", "C:", "eToken", "iButton:" + std::string(300, 'x'),
      "ruToken:/" + std::string(4096, 'a'), "eTR2" + std::string(5000, '\\'),
  };
  char buf[16];
  for (const std::string &p : odd) {
    // The trace shows at most 40 characters of the path, plus its full length.
    SCOPED_TRACE(p.substr(0, 40) + "... (" + std::to_string(p.size()) + " characters)");
    const char *s = p.c_str();
    for (int r : {CADB_access(s, 0), CADB_access(s, 6), CADB_file_exists(s), CADB_is_file(s), CADB_is_dir(s)}) {
      EXPECT_TRUE(r == 0 || r == 1);
    }
    // -1 or a size, never another negative value.
    EXPECT_GE(CADB_file_size(s), -1);
    int n = CADB_read_file(s, buf, sizeof(buf));
    EXPECT_TRUE(n >= -1 && n <= static_cast<int>(sizeof(buf)));
    int seen = 0;
    // StopAfterFive returns 1 for the first four entries and 0 from the fifth on.
    int r = CADB_by_dir(s, 0, StopAfterFive, &seen);
    EXPECT_TRUE(r == 0 || r == 1);
    // BUFFER_free takes the null that a failed read returns.
    BUFFER_free(BUFFER_read_file(s));

    // Changes only inside the scratch directory.
    if (p.find("..") != std::string::npos) continue;
    std::string in = scratch.path() + "/" + p;
    if (CADB_write_file(in.c_str(), "x", 1) == 1) {
      // Any write that succeeds used a path of under 260 characters.
      EXPECT_LT(in.size(), 260u);
      EXPECT_EQ(CADB_read_file(in.c_str(), buf, sizeof(buf)), 1);
      EXPECT_EQ(CADB_erase_file(in.c_str()), 1);
      EXPECT_EQ(CADB_file_exists(in.c_str()), 0);
    }
    // A name next to the file, so the mkdir does not collide with a file of the same name.
    std::string dir = in + "d";
    if (CADB_mkdir(dir.c_str()) == 1) {
      EXPECT_EQ(CADB_is_dir(dir.c_str()), 1);
      EXPECT_EQ(CADB_rmdir(dir.c_str(), 0), 1);
    }
    // Each path starts with an empty queue.
    ERR_clear_queue();
  }
}

TEST(BadInput, DotDotComponentsAreOrdinaryComponents) {
  ScratchDir scratch;
  // The library does not refuse "..": the file system resolves it, so the file lands directly in
  // the scratch directory, and an erase by the same path removes it.
  std::string path = scratch.path() + "/made/../file";
  EXPECT_EQ(CADB_write_file(path.c_str(), "abc", 3), 3);
  EXPECT_EQ(ReadWholeFile(scratch.Path("file")), "abc");
  EXPECT_EQ(CADB_erase_file(path.c_str()), 1);
  EXPECT_FALSE(testsupport::FileExists(scratch.Path("file")));
}

}  // namespace
