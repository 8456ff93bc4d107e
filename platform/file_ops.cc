// The switch between the system's table of file operations and one a test
// installs.
#include <atomic>

#include "platform/file_ops.h"

namespace nordaio {
namespace platform {
namespace {

// NULL stands for the system's table.
std::atomic<const FileOps *> g_file_ops{nullptr};

}  // namespace

const FileOps *CurrentFileOps() {
  const FileOps *ops = g_file_ops.load(std::memory_order_acquire);
  return ops != nullptr ? ops : SystemFileOps();
}

const FileOps *InstallFileOps(const FileOps *ops) {
  const FileOps *old = g_file_ops.exchange(ops == SystemFileOps() ? nullptr : ops, std::memory_order_acq_rel);
  return old != nullptr ? old : SystemFileOps();
}

}  // namespace platform
}  // namespace nordaio
