// Files past the 2 GiB and 4 GiB marks on disk. On a 32-bit POSIX build the
// file layer needs 64-bit file offsets: without them the status query
// fails (EOVERFLOW) or a size wraps, and every directory listing comes
// back empty. The files are sparse, so the test costs no disk space.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "crypto/cadb/cadb.h"
#include "platform/platform.h"
#include "tests/support/scratch.h"

namespace plat = nordaio::platform;

namespace {

#if !defined(_WIN32)
// (The Windows layer uses the 64-bit C runtime queries throughout; making
// a sparse file there would need the operating system's own calls.)

struct LargeCase {
  const char *what;
  long long size;
};

// Sizes that a 32-bit quantity gets wrong: negative as a signed 32-bit
// number, wrapped to a small one as an unsigned one.
const LargeCase kLargeCases[] = {
    {"just over 2 GiB", 0x80000001LL},
    {"4 GiB and 5 bytes", 0x100000005LL},
};

TEST(LargeFiles, EveryQueryReportsTheExactSize) {
  for (const LargeCase &c : kLargeCases) {
    SCOPED_TRACE(c.what);
    testsupport::ScratchDir scratch;
    std::string path = scratch.Path("big.bin");
    ASSERT_TRUE(testsupport::WriteWholeFile(path, "head"));
    std::error_code ec;
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(c.size), ec);
    ASSERT_FALSE(ec) << "cannot make a sparse file of " << c.size << " bytes: " << ec.message();

    plat::FileStatus st{};
    ASSERT_EQ(plat::Stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.size, c.size);
    EXPECT_EQ(st.mode & 0xF000u, 0x8000u);

    FILE *f = plat::OpenFile(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    plat::FileStatus open_st{};
    EXPECT_EQ(plat::StatOpenFile(f, &open_st), 0);
    EXPECT_EQ(open_st.size, c.size);
    fclose(f);

    // The listing shows the file with its size (and the names-only listing
    // at least shows it).
    plat::FindData fd{};
    std::string pattern = scratch.path() + "\\*.*";
    for (bool names_only : {false, true}) {
      SCOPED_TRACE(names_only ? "names only" : "with sizes");
      plat::FindHandle *h = names_only ? plat::FindFirstNames(pattern.c_str(), &fd)
                                       : plat::FindFirst(pattern.c_str(), &fd);
      ASSERT_NE(h, nullptr);
      bool seen = false;
      do {
        if (std::string(fd.name) != "big.bin") continue;
        seen = true;
        EXPECT_FALSE(fd.is_dir);
        if (!names_only || fd.size != -1) EXPECT_EQ(fd.size, c.size);
      } while (plat::FindNext(h, &fd));
      plat::FindClose(h);
      EXPECT_TRUE(seen);
    }

    // The library's size query answers in an int: a size it cannot hold
    // is unknown (-1), never a wrapped number.
    EXPECT_EQ(CADB_file_size(path.c_str()), -1);
  }
}
#endif

}  // namespace
