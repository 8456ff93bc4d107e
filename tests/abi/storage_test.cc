// The storage exports as an application sees them: only include/nordaio.h
// and the shared library.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "include/nordaio.h"
#include "tests/support/scratch.h"

namespace {

using testsupport::ScratchDir;

// Drains this thread's error text, freeing it with the library's allocator; an empty string means
// no errors were recorded.
std::string TakeErrors() {
  char *text = ERR_get_errors();
  std::string s = text != nullptr ? text : "";
  NDLIB_mem_free(text);
  return s;
}

// Appends every path it is given to the vector passed as `user`, and returns 1 each time.
int NORDAIO_CALL Collect(const char *path, void *user) {
  static_cast<std::vector<std::string> *>(user)->push_back(path);
  return 1;
}

// The file lies in directories that do not exist yet; the is_dir check then shows the write
// created them.
TEST(StorageExports, FileLifecycle) {
  ScratchDir scratch;
  std::string dir = scratch.path() + "/pse/keys";
  std::string file = dir + "/mk.bin";
  // sizeof also counts the final NUL, so n is 15, and the embedded zero byte checks that reads and
  // writes handle binary data.
  const char secret[] = "\x01\x02\x00\x03 key bytes";
  const int n = static_cast<int>(sizeof(secret));

  ASSERT_EQ(CADB_write_file(file.c_str(), secret, n), n);
  EXPECT_EQ(CADB_is_dir(dir.c_str()), 1);
  EXPECT_EQ(CADB_is_file(file.c_str()), 1);
  EXPECT_EQ(CADB_access(file.c_str(), 4), 1);
  EXPECT_EQ(CADB_file_size(file.c_str()), n);
  char buf[64] = {0};
  ASSERT_EQ(CADB_read_file(file.c_str(), buf, sizeof(buf)), n);
  EXPECT_EQ(memcmp(buf, secret, static_cast<size_t>(n)), 0);

  std::vector<std::string> listed;
  EXPECT_EQ(CADB_by_dir((scratch.path() + "/pse").c_str(), CADB_DIR_RECURSIVE | CADB_DIR_WITH_DIRS, Collect,
                        &listed),
            1);
  // The recursive listing with directories yields the keys directory and the file; the path is
  // expected with a backslash separator.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_NE(listed[0].find("keys\\mk.bin"), std::string::npos);

  EXPECT_EQ(CADB_rmdir(dir.c_str(), 0), 0);  // not empty
  EXPECT_EQ(CADB_erase_file(file.c_str()), 1);
  EXPECT_EQ(CADB_file_exists(file.c_str()), 0);
  // Once the file is erased, the same non-recursive rmdir succeeds.
  EXPECT_EQ(CADB_rmdir(dir.c_str(), 0), 1);
  EXPECT_EQ(CADB_mkdir(dir.c_str()), 1);
  EXPECT_EQ(CADB_is_dir(dir.c_str()), 1);
  EXPECT_EQ(TakeErrors(), "");
}

// Failures return -1 or 0, set the last-error code and leave readable text in the error queue.
TEST(StorageExports, FailuresArePrintedByTheErrorExports) {
  ScratchDir scratch;
  std::string missing = scratch.path() + "/missing";
  char buf[4];
  EXPECT_EQ(CADB_read_file(missing.c_str(), buf, sizeof(buf)), -1);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_READ);
  std::string text = TakeErrors();
  EXPECT_NE(text.find("CADB routines:CADB_read_file:internal error:crypto/cadb/n_io:"), std::string::npos)
      << text;
  EXPECT_NE(text.find("fopen('"), std::string::npos) << text;

  // Null paths and a null callback target are rejected with failure results instead of crashing.
  EXPECT_EQ(CADB_write_file(nullptr, "x", 1), 0);
  EXPECT_NE(TakeErrors().find("CADB_write_file"), std::string::npos);
  EXPECT_EQ(CADB_file_size(nullptr), -1);
  EXPECT_EQ(CADB_by_dir(nullptr, 0, Collect, nullptr), 0);
}

}  // namespace
