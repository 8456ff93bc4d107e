// Stream core, memory stream, disk-file stream and the growable buffer.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto/bio/bio.h"
#include "crypto/buffer/buffer.h"
#include "crypto/err/err.h"
#include "tests/support/alloc_hooks.h"
#include "tests/support/scratch.h"

namespace {

// Pops codes until the queue answers 0 and returns them in the order they came out. Tests can then
// compare the exact sequence a call left behind, and the queue is empty again for the next check.
std::vector<ERR_CODE> DrainCodes() {
  std::vector<ERR_CODE> codes;
  for (ERR_CODE c; (c = ERR_pop_error(nullptr, nullptr, nullptr, nullptr)) != 0;) codes.push_back(c);
  return codes;
}

// Clearing in SetUp keeps codes left by an earlier test out of the DrainCodes comparisons.
// TearDown drops whatever the test itself left queued.
class BioTest : public ::testing::Test {
 protected:
  void SetUp() override { ERR_clear_queue(); }
  void TearDown() override { ERR_drop_queue(0); }
};

// ---- Core --------------------------------------------------------------------

TEST_F(BioTest, NullStreamRefusals) {
  char buf[4];
  // A null stream gets different answers: write returns 0 and queues nothing, while read, puts and
  // gets return -2 and ctrl returns 0. Between them those four calls leave the three codes listed
  // below.
  EXPECT_EQ(BIO_write(nullptr, "x", 1), 0);
  EXPECT_TRUE(DrainCodes().empty());
  EXPECT_EQ(BIO_read(nullptr, buf, 1), -2);
  EXPECT_EQ(BIO_puts(nullptr, "x"), -2);
  EXPECT_EQ(BIO_gets(nullptr, buf, 4), -2);
  EXPECT_EQ(BIO_ctrl(nullptr, BIO_CTRL_PENDING, 0, nullptr), 0);
  EXPECT_EQ(DrainCodes(), (std::vector<ERR_CODE>{ERR_PACK(32, 113, 124), ERR_PACK(32, 112, 124),
                                                 ERR_PACK(32, 105, 124)}));
  // Freeing a null stream returns 0 rather than 1.
  EXPECT_EQ(BIO_free(nullptr), 0);
}

// Counts the calls that reach CountingCtrl; it is reset before the pass-through check so that the
// expected return is exactly 1.
int g_ctrl_calls = 0;
// Returns the new count, so the first call after a reset answers 1. That lets the test see that
// BIO_ctrl handed the command to the method.
long CountingCtrl(BIO *, int, long, void *) { return ++g_ctrl_calls; }
// A create hook that reports failure, used to check that BIO_new gives back null and keeps no
// allocation.
int RefusingCreate(BIO *) { return 0; }
// Only ctrl is set, so read and write have no operation to call and answer -2.
const BIO_METHOD kBare = {BIO_TYPE_FILE, "bare", nullptr, nullptr, nullptr, nullptr, CountingCtrl, nullptr, nullptr};
// Read and write both exist and would return 1. BIO_read and BIO_write still answer -2, and the
// queued codes differ from kBare's only in their last packed part.
const BIO_METHOD kUnopened = {BIO_TYPE_FILE, "unopened", [](BIO *, const char *, int) { return 1; },
                              [](BIO *, char *, int) { return 1; }, nullptr, nullptr, CountingCtrl, nullptr, nullptr};
const BIO_METHOD kRefused = {BIO_TYPE_FILE, "refused", nullptr, nullptr, nullptr, nullptr, nullptr, RefusingCreate,
                             nullptr};

TEST_F(BioTest, MissingOperationAndUnopenedStream) {
  BIO *bare = BIO_new(&kBare);
  ASSERT_NE(bare, nullptr);
  // A fresh stream has size -1 until an open sets it.
  EXPECT_EQ(bare->size, -1);
  char buf[2];
  EXPECT_EQ(BIO_read(bare, buf, 1), -2);
  EXPECT_EQ(BIO_write(bare, "x", 1), -2);
  EXPECT_EQ(DrainCodes(), (std::vector<ERR_CODE>{ERR_PACK(32, 113, 124), ERR_PACK(32, 115, 124)}));
  EXPECT_EQ(BIO_free(bare), 1);

  BIO *unopened = BIO_new(&kUnopened);
  ASSERT_NE(unopened, nullptr);
  EXPECT_EQ(BIO_read(unopened, buf, 1), -2);
  EXPECT_EQ(BIO_write(unopened, "x", 1), -2);
  EXPECT_EQ(DrainCodes(), (std::vector<ERR_CODE>{ERR_PACK(32, 113, 123), ERR_PACK(32, 115, 123)}));
  g_ctrl_calls = 0;
  EXPECT_EQ(BIO_ctrl(unopened, BIO_C_SET_FILENAME, 3, const_cast<char *>("x")), 1);  // passed on
  EXPECT_EQ(BIO_puts(unopened, "x"), -2);  // no puts operation
  EXPECT_EQ(DrainCodes(), (std::vector<ERR_CODE>{ERR_PACK(32, 112, 124)}));
  BIO_free(unopened);
}

TEST_F(BioTest, RefusedCreateLeavesNothingBehind) {
  // CountingHooks tracks live allocations, so live() of 0 shows that the refused create left no
  // block behind, and no code was queued either.
  testsupport::CountingHooks hooks;
  EXPECT_EQ(BIO_new(&kRefused), nullptr);
  EXPECT_EQ(hooks.live(), 0);
  EXPECT_TRUE(DrainCodes().empty());
}

TEST_F(BioTest, ExtraDataSlots) {
  BIO *b = BIO_new(BIO_s_memory_buffer());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(BIO_get_ex_data(b, 0), nullptr);
  int x = 0;
  // Setting slot 3 grows the slot vector to four entries and leaves slots 0 to 2 null. Reads past
  // the end or at a negative index answer null instead of failing.
  ASSERT_EQ(BIO_set_ex_data(b, 3, &x), 1);
  EXPECT_EQ(b->ex_data->size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(BIO_get_ex_data(b, i), nullptr);
  EXPECT_EQ(BIO_get_ex_data(b, 3), &x);
  EXPECT_EQ(BIO_get_ex_data(b, 4), nullptr);
  EXPECT_EQ(BIO_get_ex_data(b, -1), nullptr);
  BIO_free(b);
}

// ---- Growable buffer ---------------------------------------------------------

TEST_F(BioTest, BufferGrowth) {
  BUF_MEM *b = BUF_MEM_new();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(BUF_MEM_grow(b, 10), 10);
  EXPECT_EQ(b->max, 16);
  memcpy(b->data, "0123456789", 10);
  // Growing from 10 to 100 keeps the first 10 bytes even though max rises from 16 to 152.
  EXPECT_EQ(BUF_MEM_grow(b, 100), 100);
  EXPECT_EQ(b->max, 152);
  EXPECT_EQ(memcmp(b->data, "0123456789", 10), 0);
  // Saved so the test can check that shrinking does not reallocate.
  char *block = b->base;
  EXPECT_EQ(BUF_MEM_grow(b, 4), 4);  // shrinking keeps block and bytes
  EXPECT_EQ(b->base, block);
  EXPECT_EQ(memcmp(b->data, "0123", 4), 0);
  EXPECT_EQ(BUF_MEM_grow(b, 8), 8);  // regrowing within the block zeroes the new bytes
  EXPECT_EQ(memcmp(b->data + 4, "\0\0\0\0", 4), 0);
  BUF_MEM_free(b);
}

TEST_F(BioTest, NoCopyOfContentsSurvivesInReleasedMemory) {
  // WatchSecret makes secret_frees count freed blocks that still hold these bytes. Zero therefore
  // means the stream wiped the old block when it moved, and the final block when it was freed.
  const std::string secret = "PIN-4711-secret-key-material";
  testsupport::CountingHooks hooks;
  hooks.WatchSecret(secret);
  BIO *b = BIO_new(BIO_s_memory_buffer());
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(BIO_write(b, secret.data(), static_cast<int>(secret.size())), static_cast<int>(secret.size()));
  std::string filler(5000, 'f');  // forces the block to move
  ASSERT_EQ(BIO_write(b, filler.data(), static_cast<int>(filler.size())), static_cast<int>(filler.size()));
  char part[8];
  // An 8-byte read consumes part of the secret, so the consumed region is covered by the check as
  // well.
  EXPECT_EQ(BIO_read(b, part, sizeof(part)), 8);
  BIO_free(b);
  EXPECT_EQ(hooks.secret_frees(), 0);
  EXPECT_EQ(hooks.live(), 0);
}

// ---- Memory stream -----------------------------------------------------------

TEST_F(BioTest, MemoryStreamReadsConsumeAndZero) {
  BIO *b = BIO_new(BIO_s_memory_buffer());
  ASSERT_NE(b, nullptr);
  char out[8] = {0};
  EXPECT_EQ(BIO_read(b, out, 4), -1);  // empty: the end-of-data value
  EXPECT_EQ(BIO_read(b, out, 0), 0);
  // With the end-of-data value set to 0, an empty read answers 0 instead of -1.
  BIO_ctrl(b, BIO_C_SET_BUF_MEM_EOF_RETURN, 0, nullptr);
  EXPECT_EQ(BIO_read(b, out, 4), 0);

  EXPECT_EQ(BIO_write(b, "abc", 3), 3);
  BUF_MEM *bm = nullptr;
  // Takes the stream's BUF_MEM pointer so the test can inspect length, data and base directly.
  BIO_ctrl(b, BIO_C_GET_BUF_MEM_PTR, 0, &bm);
  ASSERT_NE(bm, nullptr);
  // Reading 2 of the 3 bytes moves data forward by 2, leaves length 1, and zeroes the two consumed
  // bytes at base.
  EXPECT_EQ(BIO_read(b, out, 2), 2);
  EXPECT_EQ(memcmp(out, "ab", 2), 0);
  EXPECT_EQ(bm->length, 1);
  EXPECT_EQ(bm->data, bm->base + 2);
  EXPECT_EQ(bm->base[0], 0);
  EXPECT_EQ(bm->base[1], 0);
  EXPECT_EQ(BIO_ctrl(b, BIO_CTRL_PENDING, 0, nullptr), 1);
  // Asking for 5 with 1 pending returns 1. Once the buffer is drained, data is back at base.
  EXPECT_EQ(BIO_read(b, out, 5), 1);
  EXPECT_EQ(bm->data, bm->base);
  EXPECT_EQ(BIO_ctrl(b, BIO_CTRL_EOF, 0, nullptr), 1);

  // A null source with a positive length answers -1 and queues one code.
  EXPECT_EQ(BIO_write(b, nullptr, 3), -1);
  EXPECT_EQ(DrainCodes(), (std::vector<ERR_CODE>{ERR_PACK(32, 119, 118)}));
  BIO_free(b);
}

TEST_F(BioTest, MemoryStreamLines) {
  BIO *b = BIO_new(BIO_s_memory_buffer());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(BIO_puts(b, "ab\ncd"), 5);
  char line[16];
  // A size of 1 leaves room only for the terminator, so nothing is read and the answer is 0.
  EXPECT_EQ(BIO_gets(b, line, 1), 0);
  // gets stops after the newline and counts it (3 for "ab\n"). The tail without a newline gives 2,
  // and an empty stream gives 0.
  EXPECT_EQ(BIO_gets(b, line, sizeof(line)), 3);
  EXPECT_STREQ(line, "ab\n");
  EXPECT_EQ(BIO_gets(b, line, sizeof(line)), 2);
  EXPECT_STREQ(line, "cd");
  EXPECT_EQ(BIO_gets(b, line, sizeof(line)), 0);

  std::string big(3000, 'y');
  EXPECT_EQ(BIO_write_formatted(b, "%s-%d", big.c_str(), 7), 3002);  // longer than 2047: written whole
  EXPECT_EQ(BIO_ctrl(b, BIO_CTRL_PENDING, 0, nullptr), 3002);
  // Reset discards every pending byte.
  BIO_ctrl(b, BIO_CTRL_RESET, 0, nullptr);
  EXPECT_EQ(BIO_ctrl(b, BIO_CTRL_PENDING, 0, nullptr), 0);
  BIO_free(b);
}

// ---- Disk-file stream --------------------------------------------------------

TEST_F(BioTest, DiskOpenModes) {
  testsupport::ScratchDir dir;
  // A path in a directory that does not exist fails for every mode; the
  // attached text shows the mode the flags produced.
  std::string missing = dir.Path("no-such-dir") + "\\f";
  // Each open flag value paired with the fopen mode string the error text is expected to show: 3
  // is "rb" and 18 is "rt".
  struct Case {
    long flags;
    const char *mode;
  } cases[] = {{3, "rb"}, {5, "wb"}, {7, "r+b"}, {9, "ab"}, {11, "a+b"}, {18, "rt"}};
  for (const Case &c : cases) {
    BIO *b = BIO_new(BIO_s_file_pointer());
    ASSERT_NE(b, nullptr);
    // The failed open answers 0 and queues two codes. The first carries the fopen text and the
    // second is the stream's own code.
    EXPECT_EQ(BIO_ctrl(b, BIO_C_SET_FILENAME, c.flags, const_cast<char *>(missing.c_str())), 0);
    const char *text;
    int flags;
    ERR_CODE first = ERR_pop_error(nullptr, nullptr, &text, &flags);
    EXPECT_EQ(ERR_GET_LIB(first), 2u);
    EXPECT_EQ(ERR_GET_FUNC(first), 1u);
    EXPECT_EQ(std::string(text), "fopen('" + missing + "','" + c.mode + "')");
    EXPECT_EQ(ERR_pop_error(nullptr, nullptr, nullptr, nullptr), ERR_PACK(32, 118, 2));
    // A failed open leaves the stream unopened.
    EXPECT_EQ(b->init, 0);
    BIO_free(b);
  }
  // Flags 1 produce no usable mode, so the open fails with a single code and never creates the
  // file.
  BIO *b = BIO_new(BIO_s_file_pointer());
  std::string target = dir.Path("untouched");
  EXPECT_EQ(BIO_ctrl(b, BIO_C_SET_FILENAME, 1, const_cast<char *>(target.c_str())), 0);
  EXPECT_EQ(DrainCodes(), (std::vector<ERR_CODE>{ERR_PACK(32, 118, 101)}));
  EXPECT_FALSE(testsupport::FileExists(target));
  BIO_free(b);
}

TEST_F(BioTest, DiskMissingFileReportsTheSystemError) {
  testsupport::ScratchDir dir;
  std::string path = dir.Path("absent.bin");
  BIO *b = BIO_new(BIO_s_file_pointer());
  EXPECT_EQ(BIO_ctrl(b, BIO_C_SET_FILENAME, 3, const_cast<char *>(path.c_str())), 0);
  const char *text;
  int flags;
  EXPECT_EQ(ERR_pop_error(nullptr, nullptr, &text, &flags), ERR_PACK(2, 1, 2));
  EXPECT_EQ(std::string(text), "fopen('" + path + "','rb')");
  EXPECT_EQ(DrainCodes(), (std::vector<ERR_CODE>{ERR_PACK(32, 118, 2)}));
  BIO_free(b);
}

TEST_F(BioTest, DiskWriteThenReadWithSize) {
  testsupport::ScratchDir dir;
  std::string path = dir.Path("data.bin");
  BIO *w = BIO_new(BIO_s_file_pointer());
  // Flags 5 open for writing ("wb" in the table above), and the fresh file has size 0.
  ASSERT_EQ(BIO_ctrl(w, BIO_C_SET_FILENAME, 5, const_cast<char *>(path.c_str())), 1);
  EXPECT_EQ(w->size, 0);
  EXPECT_EQ(BIO_write(w, "hello\nworld", 11), 11);
  // A null source on a file stream answers 0, unlike the memory stream's -1.
  EXPECT_EQ(BIO_write(w, nullptr, 3), 0);
  EXPECT_EQ(BIO_free(w), 1);

  BIO *r = BIO_new(BIO_s_file_pointer());
  ASSERT_EQ(BIO_ctrl(r, BIO_C_SET_FILENAME, 3, const_cast<char *>(path.c_str())), 1);
  // Opening for reading sets size to the file length, and the pending count matches it before any
  // read.
  EXPECT_EQ(r->size, 11);
  EXPECT_EQ(BIO_ctrl(r, BIO_CTRL_PENDING, 0, nullptr), 11);
  char line[32];
  // gets returns 6 because it includes the newline, leaving 5 bytes for the plain read.
  EXPECT_EQ(BIO_gets(r, line, sizeof(line)), 6);
  EXPECT_STREQ(line, "hello\n");
  EXPECT_EQ(BIO_read(r, line, sizeof(line)), 5);
  EXPECT_NE(BIO_ctrl(r, BIO_CTRL_EOF, 0, nullptr), 0);
  // A successful seek answers 0, and tell then reports the new offset.
  EXPECT_EQ(BIO_ctrl(r, BIO_C_FILE_SEEK, 6, nullptr), 0);
  EXPECT_EQ(BIO_ctrl(r, BIO_C_FILE_TELL, 0, nullptr), 6);
  BIO_free(r);
}

}  // namespace
