// Allocation hooks for tests: count live blocks, fail a chosen allocation,
// and check that blocks which held secrets arrive zeroed at their release.
#ifndef NORDAIO_TESTS_SUPPORT_ALLOC_HOOKS_H
#define NORDAIO_TESTS_SUPPORT_ALLOC_HOOKS_H

#include <stddef.h>

#include <functional>
#include <string>

namespace testsupport {

// Installs counting hooks for the lifetime of the object and restores the
// previous ones afterwards.
class CountingHooks {
 public:
  CountingHooks();
  ~CountingHooks();
  CountingHooks(const CountingHooks &) = delete;
  CountingHooks &operator=(const CountingHooks &) = delete;

  // Makes allocation number n (1-based, counted from now; realloc counts)
  // fail; 0 fails none.
  void FailAt(long n);
  // Makes every allocation fail from now on (or none again).
  void FailAll(bool on);
  // Allocations attempted since construction or the last Reset().
  long attempts() const;
  // Blocks allocated and not yet released.
  long live() const;
  // Bytes handed out since the last Reset() (released or not).
  long long total_bytes() const;
  void Reset();

  // Releases of blocks that were not zero: with CheckZeroOnFree(true),
  // every block released counts here unless all its bytes are zero.
  void CheckZeroOnFree(bool on);
  long nonzero_frees() const;

  // Counts releases of blocks that still contain `secret` (empty: off).
  void WatchSecret(const std::string &secret);
  long secret_frees() const;
};

// Runs `scenario` with allocation N failing, for N = 1, 2, ... until a run
// makes fewer than N allocations. `scenario` returns normally whatever
// happens; after each run no block may be left live (beyond `baseline`
// blocks the scenario legitimately keeps, e.g. a queue). Returns the
// number of runs made. `check` runs after each failing run to verify the
// documented result.
long ForEachAllocationFailure(const std::function<void()> &scenario, long baseline = 0);

}  // namespace testsupport

#endif  // NORDAIO_TESTS_SUPPORT_ALLOC_HOOKS_H
