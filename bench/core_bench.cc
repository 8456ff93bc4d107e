// Figures for the error queue and the memory stream, each beside a
// baseline measured in the same run:
//   - ns per error push on an existing queue, and allocations per push;
//     the system libcrypto's error push as a peer when it can be loaded;
//   - memory-stream write+read throughput for 4 KiB and 1 MiB blocks as a
//     ratio to memcpy of the same bytes;
//   - reading 1 MiB back in 16-byte pieces against one 1 MiB read;
//   - ERR_get_errors on a full queue.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "crypto/bio/bio.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"
#include "include/nordaio.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double NsPerOp(long ops, F f) {
  auto t0 = Clock::now();
  for (long i = 0; i < ops; ++i) f(i);
  auto t1 = Clock::now();
  // Divides the loop's total wall time by the operation count, so 2,000,000 calls taking 40 ms
  // give 20 ns; the index goes to the callee so each call can differ.
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(ops);
}

// Best of several repetitions, to keep the figures steady on a busy box.
template <typename F>
double Best(int reps, F f) {
  // Starts far above any real figure, so the first repetition always replaces it.
  double best = 1e300;
  for (int i = 0; i < reps; ++i) {
    double v = f();
    if (v < best) best = v;
  }
  return best;
}

// Counts calls of CountMalloc and CountRealloc only; frees are not counted.
long g_allocs = 0;
// The library's current allocators, read before the counting ones are installed so they can be put
// back afterwards.
LIB_malloc_fn g_m;
LIB_realloc_fn g_r;
LIB_free_fn g_f;
void *CountMalloc(size_t n) {
  ++g_allocs;
  return g_m(n);
}
void *CountRealloc(void *p, size_t n) {
  ++g_allocs;
  return g_r(p, n);
}

// Volatile so that the copies feeding it cannot be dropped as dead stores.
volatile char g_sink;

void ErrorPush() {
  ERR_push_error(66, 319, 12, "bench", 1);  // the queue exists from here on
  const long kOps = 2000000;
  double ns = Best(5, [&] {
    return NsPerOp(kOps, [](long i) { ERR_push_error(66, 319, 12, "bench", static_cast<int>(i)); });
  });
  // Only malloc and realloc are wrapped; free stays the saved one, so memory from either allocator
  // is released by the same function.
  LIB_get_mem_functions(&g_m, &g_r, &g_f);
  LIB_set_mem_functions(CountMalloc, CountRealloc, g_f);
  g_allocs = 0;
  // Allocations per push is g_allocs over these 100,000 pushes: 5,000 counted allocations print as
  // 0.050.
  for (long i = 0; i < 100000; ++i) ERR_push_error(66, 319, 12, "bench", 1);
  // Restores the saved allocators before anything else allocates.
  LIB_set_mem_functions(g_m, g_r, g_f);
  printf("error push:            %8.1f ns/push, %.3f allocations/push\n", ns,
         static_cast<double>(g_allocs) / 100000.0);
  // Empties the queue these pushes filled, so the later measurements start without it.
  ERR_clear_queue();

#if !defined(_WIN32)
  void *ssl = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (ssl != nullptr) {
    auto err_new = reinterpret_cast<void (*)()>(dlsym(ssl, "ERR_new"));
    auto set_debug = reinterpret_cast<void (*)(const char *, int, const char *)>(dlsym(ssl, "ERR_set_debug"));
    auto set_error = reinterpret_cast<void (*)(int, int, const char *, ...)>(dlsym(ssl, "ERR_set_error"));
    auto clear = reinterpret_cast<void (*)()>(dlsym(ssl, "ERR_clear_error"));
    // When the library loads but any of the four symbols is missing, no peer line is printed at
    // all.
    if (err_new && set_debug && set_error && clear) {
      // One untimed push first, as at the start of ErrorPush.
      err_new();
      set_debug("bench", 1, "f");
      set_error(32, 124, nullptr);
      double peer = Best(5, [&] {
        return NsPerOp(kOps, [&](long i) {
          err_new();
          set_debug("bench", static_cast<int>(i), "f");
          set_error(32, 124, nullptr);
        });
      });
      // Clears the queue the peer pushes filled.
      clear();
      printf("  peer libcrypto push: %8.1f ns/push  (ratio ours/peer %.2f)\n", peer, ns / peer);
    }
  } else {
    printf("  peer libcrypto push: not available\n");
  }
#endif
}

void MemoryStream() {
  // The counts give similar byte totals: 200,000 × 4 KiB is about 819 MB, 400 × 1 MiB about 419
  // MB.
  for (int size : {4096, 1 << 20}) {
    std::vector<char> in(static_cast<size_t>(size), 'a'), out(static_cast<size_t>(size));
    long ops = size == 4096 ? 200000 : 400;
    double stream = Best(5, [&] {
      // A new stream per repetition, freed after it, so no repetition inherits the previous one's
      // contents.
      BIO *b = BIO_new(BIO_s_memory_buffer());
      double ns = NsPerOp(ops, [&](long) {
        BIO_write(b, in.data(), size);
        BIO_read(b, out.data(), size);
      });
      BIO_free(b);
      return ns;
    });
    double copy = Best(5, [&] {
      return NsPerOp(ops, [&](long) {
        memcpy(out.data(), in.data(), static_cast<size_t>(size));
        // Reading one copied byte into the volatile sink keeps each copy observable.
        g_sink = out[static_cast<size_t>(size) / 2];
        memcpy(in.data(), out.data(), static_cast<size_t>(size));
        g_sink = in[static_cast<size_t>(size) / 3];
      });
    });
    // Bytes written plus bytes read per nanosecond equal GB/s: 4,096 B in 1,000 ns gives 8.19
    // GB/s.
    printf("memory stream %7d B: write+read %8.0f ns, two memcpy %8.0f ns, ratio %.2f, %.2f GB/s\n", size,
           stream, copy, stream / copy, 2.0 * size / stream);
  }

  const int kMiB = 1 << 20;
  std::vector<char> data(static_cast<size_t>(kMiB), 'b'), out(static_cast<size_t>(kMiB));
  double whole = Best(5, [&] {
    BIO *b = BIO_new(BIO_s_memory_buffer());
    BIO_write(b, data.data(), kMiB);
    // The write happens before the clock starts, so only the read is timed.
    auto t0 = Clock::now();
    BIO_read(b, out.data(), kMiB);
    auto t1 = Clock::now();
    BIO_free(b);
    return std::chrono::duration<double, std::nano>(t1 - t0).count();
  });
  double pieces = Best(5, [&] {
    BIO *b = BIO_new(BIO_s_memory_buffer());
    BIO_write(b, data.data(), kMiB);
    auto t0 = Clock::now();
    // 65,536 reads of 16 bytes each, placed consecutively in out.
    for (int off = 0; off < kMiB; off += 16) BIO_read(b, out.data() + off, 16);
    auto t1 = Clock::now();
    BIO_free(b);
    return std::chrono::duration<double, std::nano>(t1 - t0).count();
  });
  // The per-byte figure divides by 1,048,576: 2,097,152 ns of pieces is 2.00 ns per byte.
  printf("read 1 MiB back:       one read %8.0f ns, 16-byte pieces %9.0f ns, ratio %.1f (linear: per byte %.2f ns)\n",
         whole, pieces, pieces / whole, pieces / kMiB);
}

void GetErrorsOnFullQueue() {
  const long kOps = 20000;
  double ns = Best(5, [&] {
    return NsPerOp(kOps, [](long) {
      for (int i = 0; i < 15; ++i) ERR_push_error(66, 319, 12, "crypto/cadb/n_io", i);
      char *text = ERR_get_errors();
      NDLIB_mem_free(text);
    });
  });
  // The same 15 pushes without ERR_get_errors give the cost to subtract from ns.
  double pushes = Best(5, [&] {
    return NsPerOp(kOps, [](long) {
      for (int i = 0; i < 15; ++i) ERR_push_error(66, 319, 12, "crypto/cadb/n_io", i);
      ERR_clear_queue();
    });
  });
  // With 9,000 ns total and 3,000 ns of pushing, each of the 15 lines costs 400 ns.
  printf("ERR_get_errors, 15 queued: %8.0f ns (of which pushing %.0f ns), %.0f ns per line\n", ns, pushes,
         (ns - pushes) / 15.0);
}

}  // namespace

int main() {
  // Nothing is measured unless the library attaches; the process then exits with 1.
  if (!LIB_attach()) {
    fprintf(stderr, "core_bench: the library did not attach\n");
    return 1;
  }
  ErrorPush();
  MemoryStream();
  GetErrorsOnFullQueue();
  LIB_detach();
  return 0;
}
