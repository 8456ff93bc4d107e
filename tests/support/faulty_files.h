// A table of file operations for tests: forwards every call to the
// system's table and makes a chosen call fail as the system would (the
// platform's last error set to a given code), while it is installed.
#ifndef NORDAIO_TESTS_SUPPORT_FAULTY_FILES_H
#define NORDAIO_TESTS_SUPPORT_FAULTY_FILES_H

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
  // Makes the k-th call (1-based, from now on) of the operation named
  // `op` ("open", "resolve", "create_temp", "write", "read", "sync",
  // "close", "stat", "replace", "remove", "sync_dir") fail with `code`;
  // k = 0 fails every call of it.
  void FailNamed(const std::string &op, long k, unsigned long code);
  // No more failures; the counts start again.
  void Clear();
  // The names of the calls made since the last Clear(), in order.
  std::vector<std::string> Calls() const;

  // Used by the table's functions.
  bool ShouldFail(const char *op);

 private:
  mutable std::mutex mu_;
  nordaio::platform::FileOps table_;
  const nordaio::platform::FileOps *previous_;
  long nth_ = 0;
  std::string named_;
  long named_k_ = 0;
  long named_seen_ = 0;
  unsigned long code_ = 0;
  std::vector<std::string> calls_;
};

}  // namespace testsupport

#endif  // NORDAIO_TESTS_SUPPORT_FAULTY_FILES_H
