// Path classes, path composition, parent directories on disk, and the
// mode strings of CADB_open_bio.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "crypto/bio/bio.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "platform/platform.h"
#include "tests/support/scratch.h"

namespace {

namespace plat = nordaio::platform;

// One row: a path and the class CADB_path_class must give it.
struct ClassCase {
  const char *path;
  int path_class;
};

TEST(PathClass, PrefixesDecideTheClass) {
  // The rows show prefixes matched at the very start regardless of case, a leading space or drive
  // letter making a disk path, and a prefix one character short falling back to disk.
  const ClassCase cases[] = {
      {"iButton:\\KEYS\\mk.001", CADB_PATH_IBUTTON},
      {"IBUTTON:\\a", CADB_PATH_IBUTTON},
      {"ibuttonXYZ", CADB_PATH_IBUTTON},  // nothing is required behind the prefix
      {"iButto", CADB_PATH_DISK},
      {"eTR2", CADB_PATH_ETR2},
      {"etr2 3:\\a001", CADB_PATH_ETR2},
      {"eTR", CADB_PATH_DISK},
      {"eToken:/a001", CADB_PATH_ETOKEN},
      {"ETOKEN", CADB_PATH_ETOKEN},
      {"aks IFDH 0:/a001", CADB_PATH_ETOKEN},
      {"Aladdin Token JC 1:/", CADB_PATH_ETOKEN},
      {"Aladdin Token J", CADB_PATH_DISK},
      {"ruToken:/1a2b", CADB_PATH_RUTOKEN},
      {"Aktiv Co. ruToken 2:/a001", CADB_PATH_RUTOKEN},
      {"aktiv co. rutoken", CADB_PATH_RUTOKEN},
      {"Aktiv Co.", CADB_PATH_DISK},
      {"C:\\eToken", CADB_PATH_DISK},
      {"\\\\server\\share\\eToken", CADB_PATH_DISK},
      {"", CADB_PATH_DISK},
      {" eToken", CADB_PATH_DISK},
      {"PKCS11:\\dir\\f", CADB_PATH_PKCS11},
      {"Pkcs11 My Token:/f", CADB_PATH_PKCS11},
      {"pkcs11:token=t;object=f", CADB_PATH_PKCS11},
      {"PKCS1:\\f", CADB_PATH_DISK},
      {"c:\\PKCS11", CADB_PATH_DISK},
  };
  // Each predicate must answer true exactly for its own class, so a disk path makes all five
  // false.
  for (const ClassCase &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CADB_path_class(c.path), c.path_class);
    EXPECT_EQ(CADB_is_ibutton_path(c.path), c.path_class == CADB_PATH_IBUTTON);
    EXPECT_EQ(CADB_is_etr2_path(c.path), c.path_class == CADB_PATH_ETR2);
    EXPECT_EQ(CADB_is_etoken_path(c.path), c.path_class == CADB_PATH_ETOKEN);
    EXPECT_EQ(CADB_is_rutoken_path(c.path), c.path_class == CADB_PATH_RUTOKEN);
    EXPECT_EQ(CADB_is_pkcs11_path(c.path), c.path_class == CADB_PATH_PKCS11);
  }
  // A null path is a disk path and no token predicate holds for it.
  EXPECT_EQ(CADB_path_class(nullptr), CADB_PATH_DISK);
  EXPECT_EQ(CADB_is_etoken_path(nullptr), 0);
}

struct MakePathCase {
  // Rows with a null dir show that out's prior content is kept and extended.
  const char *start;  // what `out` holds before (dir NULL only)
  const char *dir;
  const char *name;
  const char *ext;
  const char *expected;
};

TEST(MakePath, ComposesAndNormalises) {
  // The rows show '/' becoming '\', one trailing separator dropped, ext gaining a dot unless it
  // has one, and a bare separator becoming empty while "/" followed by a name keeps one.
  const MakePathCase cases[] = {
      {"", "dir", "file", "txt", "dir\\file.txt"},
      {"", "dir/", "file", ".txt", "dir\\file.txt"},
      {"", "dir\\", "file", nullptr, "dir\\file"},
      {"", "a/b/c/", nullptr, nullptr, "a\\b\\c"},
      {"", "a//", nullptr, nullptr, "a\\"},  // one trailing separator only
      {"", "dir", nullptr, "ext", "dir\\.ext"},
      {"", "", "file", nullptr, "file"},  // an empty directory stays relative
      {"x/y/", nullptr, nullptr, nullptr, "x\\y"},
      {"x", nullptr, "name", nullptr, "xname"},  // dir NULL: out is extended as it stands
      {"", "iButton:\\KEYS", "0001", "000", "iButton:\\KEYS\\0001.000"},
      {"", "C:", "f", nullptr, "C:\\f"},
      {"", "/", "f", nullptr, "\\f"},
      {"", "\\", nullptr, nullptr, ""},
  };
  for (const MakePathCase &c : cases) {
    char out[CADB_PATH_BUF];
    // Seeds out with the row's start, which only the null-dir rows read.
    snprintf(out, sizeof(out), "%s", c.start);
    SCOPED_TRACE(std::string(c.dir ? c.dir : "(null)") + " | " + (c.name ? c.name : "(null)"));
    // The result is out itself; a null out yields null.
    EXPECT_EQ(CADB_make_path(out, c.dir, c.name, c.ext), out);
    EXPECT_STREQ(out, c.expected);
  }
  EXPECT_EQ(CADB_make_path(nullptr, "a", "b", "c"), nullptr);
}

TEST(MakePath, CutsAt260Characters) {
  // Every part that would pass 260 characters is cut, and nothing is
  // written behind the 261-byte buffer (canaries around it).
  struct {
    // The canary lies directly behind out, so any byte written past out's end changes it.
    char out[CADB_PATH_BUF];
    char canary[16];
  } guarded;
  memset(guarded.canary, 0x5A, sizeof(guarded.canary));
  std::string dir(200, 'd');
  std::string name(100, 'n');
  CADB_make_path(guarded.out, dir.c_str(), name.c_str(), "ext");
  EXPECT_EQ(strlen(guarded.out), 260u);
  // 200 'd' plus the separator are 201 characters, and 59 'n' bring it to 260; the rest of the
  // name and the extension are cut.
  EXPECT_EQ(std::string(guarded.out), dir + "\\" + name.substr(0, 59));
  for (char c : guarded.canary) EXPECT_EQ(c, 0x5A);

  std::string long_dir(400, 'x');
  CADB_make_path(guarded.out, long_dir.c_str(), "n", "e");
  // A directory alone past 260 characters is cut to 260, with no separator, name or extension
  // behind it.
  EXPECT_EQ(std::string(guarded.out), std::string(260, 'x'));
  for (char c : guarded.canary) EXPECT_EQ(c, 0x5A);
}

TEST(ParentDirs, CreatesEveryMissingDirectoryButNotTheFile) {
  testsupport::ScratchDir scratch;
  std::string file = scratch.path() + "/one/two/key.bin";
  // Only the directories above the last component are made; the file itself is never created.
  ASSERT_EQ(CADB_make_parent_dirs(file.c_str()), 1);
  plat::FileStatus st;
  ASSERT_EQ(plat::Stat((scratch.path() + "/one/two").c_str(), &st), 0);
  EXPECT_NE(st.mode & 0x4000u, 0u);
  EXPECT_FALSE(testsupport::FileExists(file));

  // Backslashes work the same, existing levels are passed over.
  std::string other = scratch.path() + "\\one\\three\\x";
  EXPECT_EQ(CADB_make_parent_dirs(other.c_str()), 1);
  EXPECT_TRUE(testsupport::FileExists(scratch.path() + "/one/three"));
}

TEST(ParentDirs, NothingToDo) {
  // A name with no separator has no parent to make and answers 1.
  EXPECT_EQ(CADB_make_parent_dirs("bare-name-without-separator"), 1);
  EXPECT_FALSE(testsupport::FileExists("bare-name-without-separator"));
  // Token paths and a UNC server without a share also answer 1 with nothing to make.
  EXPECT_EQ(CADB_make_parent_dirs("eToken:/a/b/c"), 1);
  EXPECT_EQ(CADB_make_parent_dirs("iButton:\\A\\B\\0001.000"), 1);
  EXPECT_EQ(CADB_make_parent_dirs("\\\\server-without-share"), 1);
}

TEST(ParentDirs, FailureIsReported) {
  testsupport::ScratchDir scratch;
  // A file where a directory must go.
  ASSERT_TRUE(testsupport::WriteWholeFile(scratch.Path("blocker"), "x"));
  std::string path = scratch.path() + "/blocker/sub/file";
  ERR_clear_queue();
  EXPECT_EQ(CADB_make_parent_dirs(path.c_str()), 0);
  ERR_CODE code = ERR_pop_error(nullptr, nullptr, nullptr, nullptr);
  // The failure is reported as CADB with the mkdir function code and an internal-error reason.
  EXPECT_EQ(ERR_GET_LIB(code), static_cast<ERR_CODE>(ERR_LIB_CADB));
  EXPECT_EQ(ERR_GET_FUNC(code), static_cast<ERR_CODE>(CADB_F_CADB_MKDIR));
  EXPECT_EQ(ERR_GET_REASON(code), static_cast<ERR_CODE>(ERR_R_INTERNAL_ERROR));

  // Too long to be a path of the storage API: refused, nothing created.
  std::string long_path = scratch.path() + "/" + std::string(120, 'a') + "/" + std::string(140, 'b');
  ERR_clear_queue();
  EXPECT_EQ(CADB_make_parent_dirs(long_path.c_str()), 0);
  EXPECT_FALSE(testsupport::FileExists(scratch.path() + "/" + std::string(120, 'a')));
  ERR_clear_queue();
}

#if defined(_WIN32)
TEST(ParentDirs, WindowsPrefixesArePassedOver) {
  testsupport::ScratchDir scratch;
  // Drive-letter form of the scratch directory: "C:\...": the "C:" prefix
  // answers ERROR_INVALID_NAME or exists and is never created.
  std::string file = scratch.path() + "\\d1\\d2\\f";
  // Requires the scratch path to begin with a drive letter for this case.
  ASSERT_EQ(file[1], ':');
  EXPECT_EQ(CADB_make_parent_dirs(file.c_str()), 1);
  EXPECT_TRUE(testsupport::FileExists(scratch.path() + "\\d1\\d2"));

  // UNC: the server part is skipped; a share that does not answer fails
  // its creation instead of making a local directory.
  ERR_clear_queue();
  // A share on a host that does not answer makes the creation fail; a UNC path with only a server
  // and a file has nothing to create and answers 1.
  EXPECT_EQ(CADB_make_parent_dirs("\\\\nordaio-no-such-host\\share\\dir\\file"), 0);
  ERR_clear_queue();
  EXPECT_EQ(CADB_make_parent_dirs("\\\\nordaio-no-such-host\\file"), 1);
}

TEST(ParentDirs, InvalidNamesArePassedOverButNeverReportedAsMade) {
  testsupport::ScratchDir scratch;
  // A name the system refuses (ERROR_INVALID_NAME) is passed over...
  std::string invalid = scratch.path() + "\\a?b";
  EXPECT_EQ(CADB_make_parent_dirs((invalid + "\\file").c_str()), 1);
  // ...but creating it as a directory does not report success.
  ERR_clear_queue();
  // The same name through CADB_mkdir answers 0 and queues an error from the mkdir function.
  EXPECT_EQ(CADB_mkdir(invalid.c_str()), 0);
  EXPECT_EQ(ERR_GET_FUNC(ERR_pop_error(nullptr, nullptr, nullptr, nullptr)), static_cast<ERR_CODE>(CADB_F_CADB_MKDIR));
  ERR_clear_queue();
}
#endif

struct ModeCase {
  const char *mode;
  bool accepted;
};

TEST(OpenBio, ModeStrings) {
  testsupport::ScratchDir scratch;
  std::string file = scratch.Path("f.bin");
  ASSERT_TRUE(testsupport::WriteWholeFile(file, "abc"));
  // Only lowercase r, rb, r+, rb+, r+b, w, wb, wb+ and w+b open; "w+" without b, append, text,
  // uppercase and a trailing space are refused.
  const ModeCase cases[] = {
      {"r", true},    {"rb", true},   {"r+", true},   {"rb+", true},  {"r+b", true},
      {"wb+", true},  {"w+b", true},  {"w", true},    {"wb", true},   {"R", false},
      {"RB", false},  {"Wb", false},  {"a", false},   {"ab", false},  {"rt", false},
      {"", false},    {"rb ", false}, {"w+", false},
  };
  for (const ModeCase &c : cases) {
    SCOPED_TRACE(c.mode);
    ERR_clear_queue();
    BIO *b = CADB_open_bio(file.c_str(), c.mode);
    EXPECT_EQ(b != nullptr, c.accepted);
    if (b != nullptr) {
      // Modes that start with w and have no '+' truncate, giving size 0; every other accepted mode
      // keeps the 3 bytes, e.g. "wb" 0, "w+b" 3, "r" 3.
      EXPECT_EQ(b->size, strncmp(c.mode, "w", 1) == 0 && strchr(c.mode, '+') == nullptr ? 0 : 3);
      BIO_free(b);
      // Rewrites the content a truncating mode may have emptied, so the next row starts from
      // "abc".
      ASSERT_TRUE(testsupport::WriteWholeFile(file, "abc"));
    } else {
      // A refused mode leaves the queue untouched and the file unopened.
      EXPECT_EQ(ERR_pop_error(nullptr, nullptr, nullptr, nullptr), 0u);
      EXPECT_EQ(testsupport::ReadWholeFile(file), "abc");
    }
  }
  // A null mode is refused.
  EXPECT_EQ(CADB_open_bio(file.c_str(), nullptr), nullptr);
}

TEST(OpenBio, UpdateModesNeedAnExistingFile) {
  testsupport::ScratchDir scratch;
  std::string missing = scratch.Path("missing");
  ERR_clear_queue();
  // An update mode on a missing file fails with a queued error and creates nothing, while "wb" at
  // the step after creates the file.
  EXPECT_EQ(CADB_open_bio(missing.c_str(), "w+b"), nullptr);
  EXPECT_NE(ERR_pop_error(nullptr, nullptr, nullptr, nullptr), 0u);  // the stream's fopen error
  EXPECT_FALSE(testsupport::FileExists(missing));
  ERR_clear_queue();
  BIO *b = CADB_open_bio(missing.c_str(), "wb");
  ASSERT_NE(b, nullptr);
  BIO_free(b);
  EXPECT_TRUE(testsupport::FileExists(missing));
  ERR_clear_queue();
  // A null path does not open.
  EXPECT_EQ(CADB_open_bio(nullptr, "rb"), nullptr);
  ERR_clear_queue();
}

}  // namespace
