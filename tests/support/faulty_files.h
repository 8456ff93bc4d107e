// A table of file operations for tests: forwards every call to the
// system's table and makes a chosen call fail as the system would (the
// platform's last error set to a given code), end the process on the spot
// (a crash at that call), or first run an action of the test (to change
// the file system between two calls), while it is installed.
#ifndef NORDAIO_TESTS_SUPPORT_FAULTY_FILES_H
#define NORDAIO_TESTS_SUPPORT_FAULTY_FILES_H

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_ops.h"

namespace testsupport {

// Windows numbering, as the platform reports errors.
constexpr unsigned long kDiskFull = 112;
constexpr unsigned long kAccessDenied = 5;

class FaultyFiles {
 public:
  // Installs the wrapper; the destructor puts the previous table back.
  FaultyFiles();
  ~FaultyFiles();
  FaultyFiles(const FaultyFiles &) = delete;
  FaultyFiles &operator=(const FaultyFiles &) = delete;

  // Makes call number n (1-based, every operation counted, from now on)
  // fail with `code`; 0 fails none.
  void FailNth(long n, unsigned long code);
  // Makes every call from number n on (1-based, from now on) fail with
  // `code`, as a medium that went bad; 0 fails none.
  void FailFrom(long n, unsigned long code);
  // Makes the k-th call (1-based, from now on) of the operation named
  // `op` (the table's member names: "open_dir", "open_at", "stat_at",
  // "stat_handle", "read", "write", "sync", "close", "lock", "set_mode",
  // "read_link_at", "rename_at", "unlink_at", "mkdir_at", "access_at",
  // "list", "sync_dir", "close_dir"; "create" names the open_at calls
  // that may create a file) fail with `code`; k = 0 fails every call of
  // it.
  void FailNamed(const std::string &op, long k, unsigned long code);
  // Ends the process with _Exit(status) (no clean-up of any kind) instead
  // of making call number n (1-based, from now on); 0 ends none.
  void ExitAtNth(long n, int status);
  // Runs `action(op, index)` before each call (index 1-based, from the
  // last Clear()); the action runs without the wrapper's lock held and may
  // use the file system directly. An empty function removes it.
  void BeforeEach(std::function<void(const std::string &op, long index)> action);
  // No more failures; the counts start again.
  void Clear();
  // The names of the calls made since the last Clear(), in order.
  std::vector<std::string> Calls() const;

  // Used by the table's functions.
  bool ShouldFail(const char *op, const char *alias = nullptr);

 private:
  mutable std::mutex mu_;
  nordaio::platform::FileOps table_;
  const nordaio::platform::FileOps *previous_;
  long nth_ = 0;
  long from_ = 0;
  long exit_nth_ = 0;
  int exit_status_ = 0;
  std::string named_;
  long named_k_ = 0;
  long named_seen_ = 0;
  unsigned long code_ = 0;
  std::vector<std::string> calls_;
  std::function<void(const std::string &, long)> before_;
};

}  // namespace testsupport

#endif  // NORDAIO_TESTS_SUPPORT_FAULTY_FILES_H
