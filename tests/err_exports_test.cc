// The exported error functions, which merge this library's queue and
// last-error number with the crypto library's.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "crypto/bio/bio.h"
#include "crypto/err/err.h"
#include "crypto/nordaio/lib.h"
#include "include/nordaio.h"
#include "sim/norda/norda_sim.h"
#include "tests/support/scratch.h"
#include "tests/support/sim_loader.h"

namespace {

// Fixture that loads the simulated crypto module and resolves its reset, error-push, thread-id and
// last-error entry points. Clearing both libraries' error state in SetUp and again in TearDown
// keeps one test's queued errors out of the next test's expectations.
class ErrExports : public ::testing::Test {
 protected:
  void SetUp() override {
    void *norda = SimModule("norda.dll");
    ASSERT_NE(norda, nullptr);
    reset_ = SimFunction<NORDASIM_reset_fn>(norda, "NORDASIM_reset");
    push_ = SimFunction<NORDASIM_push_error_fn>(norda, "NORDASIM_push_error");
    sim_tid_ = SimFunction<NORDASIM_thread_id_fn>(norda, "NORDASIM_thread_id");
    sim_set_last_ = SimFunction<void(NORDA_CALL *)(int)>(norda, "ERR_set_last_error");
    // All four lookups must succeed before reset_ is called. A missing export then fails the test
    // instead of calling through a null pointer.
    ASSERT_TRUE(reset_ && push_ && sim_tid_ && sim_set_last_);
    reset_();
    ERR_remove_state(0);
  }
  void TearDown() override {
    ERR_remove_state(0);
    reset_();
  }
  // ERR_get_errors hands back a string the caller frees with NDLIB_mem_free, or null when nothing
  // is queued. The "<null>" marker lets tests compare the empty case as a plain string.
  std::string TakeErrors() {
    char *text = ERR_get_errors();
    if (text == nullptr) return "<null>";
    std::string s(text);
    NDLIB_mem_free(text);
    return s;
  }
  // Provokes one local failure: a read from a stream nothing was opened on.
  int FailLocally() {
    BIO *b = BIO_new(BIO_s_file_pointer());
    char c;
    // Taken as __LINE__ + 1, so the value equals the line of the BIO_read call that queues the
    // error.
    int line = __LINE__ + 1;
    BIO_read(b, &c, 1);
    BIO_free(b);
    return line;
  }

  NORDASIM_reset_fn reset_ = nullptr;
  NORDASIM_push_error_fn push_ = nullptr;
  NORDASIM_thread_id_fn sim_tid_ = nullptr;
  void(NORDA_CALL *sim_set_last_)(int) = nullptr;
};

TEST_F(ErrExports, NothingQueuedGivesNull) {
  EXPECT_EQ(TakeErrors(), "<null>");
  EXPECT_EQ(TakeErrors(), "<null>");
}

TEST_F(ErrExports, OneLocalFailure) {
  FailLocally();
  std::string s = TakeErrors();
  // The expected prefix holds the thread id, "error", packed code 2007107B, then the library,
  // function and reason names. Only the start is anchored, because the rest of the record varies.
  std::string head = std::to_string(LIB_thread_id()) + ":error:2007107B:BIO routines:BIO_read:uninitialized:";
  EXPECT_EQ(s.rfind(head, 0), 0u) << s;
  // The record ends with an empty text field and a single newline.
  EXPECT_EQ(s.substr(s.size() - 2), ":\n") << s;  // empty text, one line
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 1);
  EXPECT_EQ(TakeErrors(), "<null>");
}

TEST_F(ErrExports, CryptoLibraryErrorsComeFirstAndBothQueuesEmpty) {
  FailLocally();
  push_("theirs");
  std::string s = TakeErrors();
  // Both entries must appear, and the crypto library's entry must come first. The second
  // TakeErrors proves one collection emptied both queues, and the last-error number reads 0
  // afterwards.
  size_t theirs = s.find(":norda:test:theirs");
  size_t ours = s.find("BIO_read:uninitialized");
  ASSERT_NE(theirs, std::string::npos) << s;
  ASSERT_NE(ours, std::string::npos) << s;
  EXPECT_LT(theirs, ours);
  EXPECT_EQ(TakeErrors(), "<null>");
  EXPECT_EQ(ERR_get_last_error(), 0);
}

TEST_F(ErrExports, LastErrorNumbers) {
  ERR_set_last_error(0);
  EXPECT_EQ(ERR_get_last_error(), 0);
  FailLocally();
  // A local failure with no number set reads as 12. A thread number set afterwards takes over, the
  // crypto library's number overrides that, and after ERR_set_last_error(5) the thread number
  // reads 5 too.
  EXPECT_EQ(ERR_get_last_error(), 12);  // queued errors and no number
  ERR_set_thread_last_error(23);
  EXPECT_EQ(ERR_get_last_error(), 23);
  sim_set_last_(7);  // the crypto library's number wins
  EXPECT_EQ(ERR_get_last_error(), 7);
  ERR_set_last_error(5);
  EXPECT_EQ(ERR_get_last_error(), 5);
  EXPECT_EQ(ERR_get_thread_last_error(), 5);
}

TEST_F(ErrExports, PrintToFileTruncatesAndKeepsTheNumber) {
  testsupport::ScratchDir dir;
  std::string path = dir.Path("errors.log");
  ERR_print_errors_file(nullptr);  // does nothing
  push_("first");
  FailLocally();
  ERR_set_thread_last_error(24);
  // Printing drains both queues into the file but leaves the thread number 24 in place.
  ERR_print_errors_file(path.c_str());
  std::string first = testsupport::ReadWholeFile(path);
  EXPECT_NE(first.find("norda:test:first"), std::string::npos) << first;
  EXPECT_NE(first.find("BIO_read:uninitialized"), std::string::npos) << first;
  EXPECT_EQ(ERR_get_thread_last_error(), 24);  // kept with the (now empty) queue

  ERR_push_error(66, 320, 12, "x", 1);
  // A second print truncates the file, so the earlier BIO_read entry is gone. Only the newly
  // pushed entry remains; its function 320 appears as CADB_write_file.
  ERR_print_errors_file(path.c_str());
  std::string second = testsupport::ReadWholeFile(path);
  EXPECT_EQ(second.find("BIO_read"), std::string::npos) << second;
  EXPECT_NE(second.find("CADB_write_file"), std::string::npos) << second;

  ERR_push_error(66, 320, 12, "x", 2);
  // When the file cannot be opened the queue stays intact, so TakeErrors still finds the entry.
  ERR_print_errors_file((dir.Path("no-such-dir") + "/x.log").c_str());  // cannot open: keeps the errors
  EXPECT_NE(TakeErrors().find("CADB_write_file"), std::string::npos);
}

TEST_F(ErrExports, LongCollectedTextIsReturnedWhole) {
  std::string big(1500, 'z');
  // Four crypto entries and fifteen local ones each carry 1500 characters. The result must keep
  // all 19 lines and exceed 19 × 1500 bytes, so the collected text is not cut short.
  for (int i = 0; i < 4; ++i) push_(big.c_str());
  for (int i = 0; i < 15; ++i) {
    ERR_push_error(66, 319, 12, "crypto/cadb/n_io", i);
    ERR_attach_text(1, big.c_str());
  }
  std::string s = TakeErrors();
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 19);
  EXPECT_GT(s.size(), 19u * 1500u);
}

TEST_F(ErrExports, RemoveStateOfAnotherThread) {
  uint32_t other = 0, other_sim = 0;
  std::thread t([&] {
    ERR_push_error(66, 1, 1, "t", 1);
    push_("from the other thread");
    other = LIB_thread_id();
    other_sim = sim_tid_();
  });
  t.join();
  // The thread ended: our queue went with it; the crypto library's stays
  // until it is removed by id.
  ERR_remove_state(other_sim);
  EXPECT_EQ(TakeErrors(), "<null>");
  (void)other;
}

}  // namespace
