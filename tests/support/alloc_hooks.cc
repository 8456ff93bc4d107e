#include "tests/support/alloc_hooks.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "crypto/internal.h"

namespace testsupport {
namespace {

// Blocks are plain C runtime blocks (so that one allocated under the hooks
// may later be released by the plain free, and the other way round); the
// hooks remember the size of every block they handed out.
std::mutex g_mu;
std::unordered_map<void *, size_t> *g_blocks = new std::unordered_map<void *, size_t>();

std::atomic<long> g_attempts{0};
std::atomic<long> g_fail_at{0};
std::atomic<bool> g_fail_all{false};
std::atomic<long long> g_bytes{0};
std::atomic<bool> g_check_zero{false};
std::atomic<long> g_nonzero{0};
std::string *g_secret = new std::string();
std::atomic<long> g_secret_frees{0};

LIB_malloc_fn g_prev_malloc;
LIB_realloc_fn g_prev_realloc;
LIB_free_fn g_prev_free;

// New blocks, and the grown part of a reallocated one, are filled with
// this byte before the library sees them. The C runtime hands out chunks
// that still hold most of a block freed earlier elsewhere in the process
// (a test's own copy of a secret, a simulator's buffer); without the fill
// the secret check at release would blame the library for those bytes.
// A fixed non-zero byte also makes reads of bytes never written stand out.
constexpr unsigned char kFreshFill = 0xA5;

bool ShouldFail() {
  long n = ++g_attempts;
  if (g_fail_all.load()) return true;
  long f = g_fail_at.load();
  return f != 0 && n == f;
}

void *HookMalloc(size_t n) {
  if (ShouldFail()) return nullptr;
  void *p = malloc(n == 0 ? 1 : n);
  if (p == nullptr) return nullptr;
  memset(p, kFreshFill, n);
  std::lock_guard<std::mutex> lock(g_mu);
  (*g_blocks)[p] = n;
  g_bytes += static_cast<long long>(n);
  return p;
}

void HookFree(void *p) {
  if (p == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_blocks->find(p);
    if (it != g_blocks->end()) {
      if (g_check_zero.load()) {
        const unsigned char *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < it->second; ++i) {
          if (b[i] != 0) {
            ++g_nonzero;
            break;
          }
        }
      }
      if (!g_secret->empty() && it->second >= g_secret->size()) {
        std::string_view hay(static_cast<const char *>(p), it->second);
        if (hay.find(*g_secret) != std::string_view::npos) ++g_secret_frees;
      }
      g_blocks->erase(it);
    }
  }
  free(p);
}

void *HookRealloc(void *p, size_t n) {
  if (p == nullptr) return HookMalloc(n);
  if (ShouldFail()) return nullptr;
  // The old size is known for blocks the hooks handed out; a block from
  // the plain allocator keeps whatever realloc gives it.
  size_t old_n = n;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_blocks->find(p);
    if (it != g_blocks->end()) old_n = it->second;
  }
  void *q = realloc(p, n == 0 ? 1 : n);
  if (q == nullptr) return nullptr;
  if (n > old_n) memset(static_cast<unsigned char *>(q) + old_n, kFreshFill, n - old_n);
  std::lock_guard<std::mutex> lock(g_mu);
  g_blocks->erase(p);
  (*g_blocks)[q] = n;
  g_bytes += static_cast<long long>(n);
  return q;
}

}  // namespace

CountingHooks::CountingHooks() {
  LIB_get_mem_functions(&g_prev_malloc, &g_prev_realloc, &g_prev_free);
  Reset();
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_blocks->clear();
  }
  LIB_set_mem_functions(HookMalloc, HookRealloc, HookFree);
}

CountingHooks::~CountingHooks() {
  LIB_set_mem_functions(g_prev_malloc, g_prev_realloc, g_prev_free);
  g_check_zero = false;
  g_fail_at = 0;
  g_fail_all = false;
  std::lock_guard<std::mutex> lock(g_mu);
  g_secret->clear();
}

void CountingHooks::FailAt(long n) {
  g_attempts = 0;
  g_fail_at = n;
}
void CountingHooks::FailAll(bool on) { g_fail_all = on; }
long CountingHooks::attempts() const { return g_attempts.load(); }
long CountingHooks::live() const {
  std::lock_guard<std::mutex> lock(g_mu);
  return static_cast<long>(g_blocks->size());
}
long long CountingHooks::total_bytes() const { return g_bytes.load(); }
void CountingHooks::Reset() {
  g_attempts = 0;
  g_fail_at = 0;
  g_bytes = 0;
  g_nonzero = 0;
}
void CountingHooks::CheckZeroOnFree(bool on) { g_check_zero = on; }
long CountingHooks::nonzero_frees() const { return g_nonzero.load(); }
void CountingHooks::WatchSecret(const std::string &secret) {
  std::lock_guard<std::mutex> lock(g_mu);
  *g_secret = secret;
  g_secret_frees = 0;
}
long CountingHooks::secret_frees() const { return g_secret_frees.load(); }

long ForEachAllocationFailure(const std::function<void()> &scenario, long baseline) {
  long runs = 0;
  for (long n = 1;; ++n) {
    CountingHooks hooks;
    hooks.FailAt(n);
    scenario();
    ++runs;
    long made = hooks.attempts();
    EXPECT_LE(hooks.live(), baseline) << "blocks left live when allocation " << n << " failed";
    if (made < n || ::testing::Test::HasFatalFailure()) break;
    if (n > 100000) {
      ADD_FAILURE() << "scenario keeps allocating";
      break;
    }
  }
  return runs;
}

}  // namespace testsupport
