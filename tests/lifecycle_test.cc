// Process detach of the library frame: when the whole process ends, the
// detach neither waits for a lock that another thread may hold nor frees a
// module, and the exports stop serving calls.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "crypto/nordaio/lib.h"
#include "crypto/nordaio/norda.h"
#include "include/nordaio.h"

namespace {

// Runs in a child process and ends it with a status: 0 as wanted, 3 when
// the detach waited (the watchdog fired), 4 when the library still counts
// as attached, 5 when an export still served a call.
[[noreturn]] void EndOfProcessDetach() {
  std::atomic<bool> held{false};
  // Another thread stopped in the middle of locked sections, as threads are
  // when the process ends under them.
  std::thread holder([&held] {
    LIB_W_LOCK(LOCK_PSE);
    LIB_W_LOCK(LOCK_ERR);
    LIB_W_LOCK(LOCK_ERR_HASH);
    held = true;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  holder.detach();
  while (!held) std::this_thread::yield();
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(20));
    std::_Exit(3);
  }).detach();

  LIB_process_detach(true);
  if (LIB_is_ready()) std::_Exit(4);
  // The crypto library is still loaded and bound: calling into it works.
  nordaio::Norda().ERR_set_last_error(0);
  (void)nordaio::Norda().ERR_get_last_error();
  // Exports called later in the shutdown refuse without touching anything.
  ERR_set_last_error(7);
  if (ERR_get_last_error() != 0 || ERR_get_errors() != nullptr) std::_Exit(5);
  std::_Exit(0);
}

TEST(LibraryDetachDeathTest, EndOfProcessWaitsForNoLockAndFreesNoModule) {
  // The child forks without executing the program again: under a user-mode
  // emulator (the 32-bit build) a fresh exec of the program is refused.
  // The threads the statement needs are started inside the child.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(EndOfProcessDetach(), testing::ExitedWithCode(0), "");
}

}  // namespace
