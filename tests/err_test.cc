// The per-thread error queue, the name tables and the text forms.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "crypto/bio/bio.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"
#include "tests/support/scratch.h"

namespace {

class ErrTest : public ::testing::Test {
 protected:
  // Clearing first means the pop order and counts in each test start from an empty queue.
  void SetUp() override { ERR_clear_queue(); }
  // The queue is dropped after each test, so entries a test leaves behind do not reach the next
  // one.
  void TearDown() override { ERR_drop_queue(0); }
};

// Packs the three numbers with ERR_PACK and formats the code into the local 200-byte buffer. The
// returned text is copied into a std::string before that buffer leaves scope. For example, lib 32,
// func 113 and reason 124 pack to 0x2007107C: eight bits of library, then twelve bits each of
// function and reason.
std::string CodeText(int lib, int func, int reason) {
  char buf[200];
  return ERR_code_text(ERR_PACK(lib, func, reason), buf);
}

TEST_F(ErrTest, RingKeepsTheNewestFifteen) {
  for (int i = 1; i <= 16; ++i) ERR_push_error(66, i, 1, "f", i);
  for (int i = 2; i <= 16; ++i) {
    const char *file;
    int line;
    EXPECT_EQ(ERR_pop_error(&file, &line, nullptr, nullptr), ERR_PACK(66, i, 1));
    EXPECT_EQ(line, i);
  }
  // These sentinels show that popping an empty queue returns 0 and writes to neither
  // out-parameter.
  const char *file = "untouched";
  int line = 77;
  EXPECT_EQ(ERR_pop_error(&file, &line, nullptr, nullptr), 0u);
  EXPECT_STREQ(file, "untouched");
  EXPECT_EQ(line, 77);
}

TEST_F(ErrTest, PopFillsDefaultsForMissingFileAndText) {
  ERR_push_error(32, 1, 2, nullptr, 55);
  const char *file, *text;
  int line, flags;
  ASSERT_NE(ERR_pop_error(&file, &line, &text, &flags), 0u);
  EXPECT_STREQ(file, "NA");
  EXPECT_EQ(line, 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(flags, 0);
}

TEST_F(ErrTest, AttachedTextBelongsToTheNewestEntry) {
  for (int i = 1; i <= 16; ++i) ERR_push_error(66, i, 1, "f", i);
  // The text attaches to the newest entry (function 16). The count 4 covers all four arguments,
  // the null one included. The others are joined in order into one owned string of 73 characters,
  // so the 70-digit part is not cut short.
  ERR_attach_text(4, "a", nullptr, "bc", "0123456789012345678901234567890123456789012345678901234567890123456789");
  // Pops the fourteen older entries, functions 2 to 15, so the next pop is the entry that carries
  // the text.
  for (int i = 2; i <= 15; ++i) ERR_pop_error(nullptr, nullptr, nullptr, nullptr);
  const char *text;
  int flags;
  EXPECT_EQ(ERR_pop_error(nullptr, nullptr, &text, &flags), ERR_PACK(66, 16, 1));
  EXPECT_STREQ(text, "abc0123456789012345678901234567890123456789012345678901234567890123456789");
  EXPECT_EQ(flags, ERR_TEXT_OWNED | ERR_TEXT_STRING);
}

// Each row reads error:, then eight upper-case hex digits of the packed code, then the library,
// function and reason names joined by colons. Numbers without a name fall back to the
// parenthesised forms the rows show, such as func(5) and reason(1).
TEST_F(ErrTest, CodeTexts) {
  struct Case {
    int lib, func, reason;
    const char *text;
  } cases[] = {
      {32, 113, 124, "error:2007107C:BIO routines:BIO_read:unsupported method"},
      {99, 1, 1, "error:63001001::lib(99) :func(1) :reason(1)"},
      {7, 100, 33, "error:07064021:memory buffer routines:BUF_MEM_grow:memory alloc failure"},
      {66, 319, 12, "error:4213F00C:CADB routines:CADB_read_file:internal error"},
      {2, 1, 3, "error:02001003:system library:fopen:BN lib"},
      {2, 1, 2, "error:02001002:system library:fopen:system lib"},
      // Later rows replace earlier ones of the same code.
      {32, 112, 123, "error:2007007B:BIO routines:RUTOKEN_FILE_INFO_new:uninitialized"},
      {32, 121, 128, "error:20079080:BIO routines:RTSDK_login:login failed"},
      {32, 122, 33, "error:2007A021:BIO routines:RTSDK_new:memory alloc failure"},
      {66, 258, 104, "error:42102068:CADB routines:RESPONSE_BODY_read_bio:file not found"},
      {66, 279, 111, "error:4211706F:CADB routines:CADB_GENERAL_NAME_new:invalid data"},
      {84, 5, 32, "error:54005020:RUTOKEN routines:func(5) :BIO lib"},
      {70, 137, 4, "error:46089004:ETOKEN routines:ETSDK_get_label:nested asn1 error"},
      {74, 333, 35, "error:4A14D023:PSE routines:func(333) :passed a null parameter"},
      // Function or reason 0 names the library itself.
      {66, 0, 0, "error:42000000:CADB routines:CADB routines:CADB routines"},
      {7, 104, 66, "error:07068042:memory buffer routines:func(104) :CADB lib"},
  };
  // Compares the whole text, so a wrong name, field order or hex case fails the row.
  for (const Case &c : cases) EXPECT_EQ(CodeText(c.lib, c.func, c.reason), c.text);
}

TEST_F(ErrTest, LoadingTablesAgainChangesNothing) {
  // Relies on the tables being loaded already: after this second load, function 112 of library 32
  // must keep the later name that the CodeTexts rows expect.
  BIO_add_error_strings();  // would bring back "BIO_puts" for 112 if it reloaded
  EXPECT_STREQ(ERR_func_name(ERR_PACK(32, 112, 0)), "RUTOKEN_FILE_INFO_new");
}

TEST_F(ErrTest, LastErrorNumber) {
  EXPECT_EQ(ERR_get_thread_last_error(), 0);
  // Keep records a number only while the thread holds none.
  ERR_keep_thread_last_error(23);
  EXPECT_EQ(ERR_get_thread_last_error(), 23);
  ERR_keep_thread_last_error(2);  // a specific number set first survives
  EXPECT_EQ(ERR_get_thread_last_error(), 23);
  // Clearing the queue also resets the thread's number to 0.
  ERR_clear_queue();
  EXPECT_EQ(ERR_get_thread_last_error(), 0);

  // Pushing an entry gives the thread a number of its own, 12 here, and a later keep does not
  // replace it.
  ERR_push_error(66, 1, 1, "f", 1);
  EXPECT_EQ(ERR_get_thread_last_error(), 12);
  ERR_keep_thread_last_error(5);
  EXPECT_EQ(ERR_get_thread_last_error(), 12);
  // Set replaces whatever number is held.
  ERR_set_thread_last_error(28);
  EXPECT_EQ(ERR_get_thread_last_error(), 28);
}

// Each line is the thread id, then the code text, file, line and attached text, ending in a
// newline. The second entry's three-part text joins to fopen('x'). The third entry, pushed with a
// null file, prints NA and 0, and the text set with flags 0 is left out.
TEST_F(ErrTest, QueueTextListsOldestFirstAndDropsTheQueue) {
  ERR_push_error(32, 113, 123, "crypto/bio/bio_lib", 10);
  ERR_push_error(2, 1, 2, "crypto/bio/bss_file", 20);
  ERR_attach_text(3, "fopen('", "x", "')");
  ERR_push_error(66, 319, 12, nullptr, 30);
  ERR_set_text(const_cast<char *>("not printed"), 0);
  // Counted before the call, because producing the text removes this thread's queue. The count
  // then falls by exactly one, and a second call finds nothing and returns null.
  int before = ERR_queue_count();
  char *text = ERR_queue_text();
  ASSERT_NE(text, nullptr);
  std::string tid = std::to_string(LIB_thread_id());
  EXPECT_EQ(std::string(text),
            tid + ":error:2007107B:BIO routines:BIO_read:uninitialized:crypto/bio/bio_lib:10:\n" + tid +
                ":error:02001002:system library:fopen:system lib:crypto/bio/bss_file:20:fopen('x')\n" +
                tid + ":error:4213F00C:CADB routines:CADB_read_file:internal error:NA:0:\n");
  // The returned text is the caller's to release with LIB_free.
  LIB_free(text);
  EXPECT_EQ(ERR_queue_count(), before - 1);
  EXPECT_EQ(ERR_queue_text(), nullptr);
}

TEST_F(ErrTest, LongLinesAreNeitherCutNorOverrun) {
  std::string big(5000, 'x');
  ERR_push_error(66, 319, 12, "f", 1);
  // A 5000-character text must appear whole and be followed by its newline, so no fixed-size line
  // may cut it or be overrun.
  ERR_attach_text(1, big.c_str());
  char *text = ERR_queue_text();
  ASSERT_NE(text, nullptr);
  std::string s(text);
  LIB_free(text);
  EXPECT_NE(s.find(big + "\n"), std::string::npos);
}

// A name with a newline and a forged error line, or a terminal escape,
// stays inside its own line; '\\' and bytes of the ANSI code page are kept.
TEST_F(ErrTest, ControlCharactersOfAttachedTextsAreEscaped) {
  const std::string tid = std::to_string(LIB_thread_id());
  const struct {
    std::string attached, shown;
  } cases[] = {
      {"fopen('a\n" + tid + ":error:00000000:fake:x:1:\n','rb')",
       "fopen('a\\x0A" + tid + ":error:00000000:fake:x:1:\\x0A','rb')"},
      {"C:\\keys\\\x1b[2Jmk.key\r\x7f", "C:\\keys\\\\x1B[2Jmk.key\\x0D\\x7F"},
      {"\xC0\xE1\xE2 \t", "\xC0\xE1\xE2 \\x09"},
  };
  // Each case pushes a second entry after the one that carries the text, and the exact comparison
  // shows the escaped text ended no line early and added none. Control bytes appear as \xHH in
  // upper-case hex: newline \x0A, escape \x1B, carriage return \x0D, delete \x7F, tab \x09.
  // Backslashes, space and the bytes 0xC0, 0xE1 and 0xE2 pass through unchanged.
  for (const auto &c : cases) {
    ERR_push_error(66, 319, 12, "f", 1);
    ERR_attach_text(1, c.attached.c_str());
    // Function 320 packs to 0x140, which gives the code 4214000C on the second line.
    ERR_push_error(66, 320, 12, "g", 2);
    char *text = ERR_queue_text();
    ASSERT_NE(text, nullptr);
    std::string s(text);
    LIB_free(text);
    EXPECT_EQ(s, tid + ":error:4213F00C:CADB routines:CADB_read_file:internal error:f:1:" + c.shown + "\n" + tid +
                     ":error:4214000C:CADB routines:CADB_write_file:internal error:g:2:\n");
  }
}

// Printing writes the lines to the open file and empties the entries, but the queue itself stays,
// and the thread's number is kept.
TEST_F(ErrTest, PrintQueueEmptiesButKeepsTheQueueAndNumber) {
  testsupport::ScratchDir dir;
  std::string path = dir.Path("errors.txt");
  ERR_push_error(66, 320, 12, "crypto/cadb/n_io", 7);
  // Set after the push, so the number checked at the end is 24 and not the one the push gave.
  ERR_set_thread_last_error(24);
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ERR_print_queue(f);
  fclose(f);
  std::string printed = testsupport::ReadWholeFile(path);
  EXPECT_NE(printed.find(":error:4214000C:CADB routines:CADB_write_file:internal error:crypto/cadb/n_io:7:\n"),
            std::string::npos);
  // An empty queue pops 0, and the number 24 survives the print.
  EXPECT_EQ(ERR_pop_error(nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(ERR_get_thread_last_error(), 24);
}

}  // namespace
