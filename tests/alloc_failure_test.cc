// Allocation failure at each allocation of the error queue, the string
// map, the streams and the buffer in turn: no crash, no leak, and the
// documented result.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "crypto/bio/bio.h"
#include "crypto/buffer/buffer.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "tests/support/alloc_hooks.h"
#include "tests/support/scratch.h"

void ETOKEN_add_error_strings();
void RTSDK_add_error_strings();
void CADB_add_error_strings();

namespace {

TEST(AllocationFailure, ErrorQueue) {
  ERR_thread_queue();  // the map of queues lives on; this thread's queue does not
  ERR_drop_queue(0);
  long runs = testsupport::ForEachAllocationFailure([] {
    ERR_push_error(66, 319, 12, "crypto/cadb/n_io", 5);
    ERR_attach_text(2, "some ", "text");
    ERR_set_thread_last_error(23);
    char *text = ERR_queue_text();
    if (text != nullptr) {
      // Whatever survived is a well-formed listing of the one error.
      EXPECT_NE(strstr(text, ":error:4213F00C:CADB routines:CADB_read_file:internal error:crypto/cadb/n_io:5:"),
                nullptr);
      LIB_free(text);
    }
    ERR_clear_queue();
    ERR_drop_queue(0);
    ERR_clear_fallback();
  });
  EXPECT_GT(runs, 3);
}

TEST(AllocationFailure, StringMap) {
  auto load_all = [] {
    BIO_add_error_strings();
    ETOKEN_add_error_strings();
    RTSDK_add_error_strings();
    CADB_add_error_strings();
    BUF_add_error_strings();
  };
  long runs = testsupport::ForEachAllocationFailure([&] {
    ERR_release_maps();
    load_all();
    char buf[200];
    std::string text = ERR_code_text(ERR_PACK(32, 113, 124), buf);
    // Either the names or the numeric form, never anything else.
    EXPECT_TRUE(text == "error:2007107C:BIO routines:BIO_read:unsupported method" ||
                text.rfind("error:2007107C:", 0) == 0)
        << text;
    ERR_release_maps();
  });
  EXPECT_GT(runs, 1);
  load_all();
  char buf[200];
  EXPECT_STREQ(ERR_code_text(ERR_PACK(32, 113, 124), buf), "error:2007107C:BIO routines:BIO_read:unsupported method");
}

TEST(AllocationFailure, MemoryStreamAndBuffer) {
  ERR_thread_queue();  // the queue itself is not under test here
  std::string payload(5000, 'p');
  long runs = testsupport::ForEachAllocationFailure([&] {
    BIO *b = BIO_new(BIO_s_memory_buffer());
    if (b == nullptr) {
      ERR_CODE c = ERR_pop_error(nullptr, nullptr, nullptr, nullptr);
      EXPECT_TRUE(c == ERR_PACK(32, 110, 33) || c == ERR_PACK(7, 101, 33)) << std::hex << c;
      ERR_clear_queue();
      return;
    }
    int written = 0;
    for (int i = 0; i < 10; ++i) {
      int r = BIO_write(b, payload.data() + i * 500, 500);
      if (r != 500) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(ERR_pop_error(nullptr, nullptr, nullptr, nullptr), ERR_PACK(7, 100, 33));
        break;
      }
      written += r;
    }
    std::string back(static_cast<size_t>(written), '\0');
    if (written > 0) EXPECT_EQ(BIO_read(b, &back[0], written), written);
    EXPECT_EQ(back, payload.substr(0, static_cast<size_t>(written)));
    int slot = 0;
    if (BIO_set_ex_data(b, 2, &slot) == 0)
      EXPECT_EQ(ERR_pop_error(nullptr, nullptr, nullptr, nullptr), ERR_PACK(15, 102, 33));
    EXPECT_EQ(BIO_free(b), 1);
    ERR_clear_queue();
  });
  EXPECT_GT(runs, 3);
}

TEST(AllocationFailure, DiskStream) {
  ERR_thread_queue();
  testsupport::ScratchDir dir;
  std::string path = dir.Path("missing.bin");
  long runs = testsupport::ForEachAllocationFailure([&] {
    BIO *b = BIO_new(BIO_s_file_pointer());
    if (b == nullptr) {
      ERR_clear_queue();
      return;
    }
    EXPECT_EQ(BIO_ctrl(b, BIO_C_SET_FILENAME, 3, const_cast<char *>(path.c_str())), 0);
    BIO_free(b);
    ERR_clear_queue();
  });
  EXPECT_GT(runs, 1);
}

}  // namespace
