// The simulated crypto library on its own, through its exports: the
// key-store model, the random generator, per-thread errors and the test
// controls that the library's tests rely on.
#include <gtest/gtest.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "sim/norda/norda_sim.h"
#include "tests/support/sim_loader.h"

namespace {

// A component as raw bytes; the fixture compares these vectors directly against what the getters
// return.
typedef std::vector<unsigned char> Bytes;

// Entry points resolved by name from the loaded sim module. Library functions keep their own
// export names, and test controls carry the "NORDASIM_" prefix. The fixture zero-initialises the
// table, so a null `reset` means binding never happened.
struct NordaApi {
  norda_PSE_CTX_new_fn PSE_CTX_new;
  norda_PSE_CTX_free_fn PSE_CTX_free;
  norda_PSE_CTX_set_sbox_fn PSE_CTX_set_sbox;
  norda_PSE_CTX_set_path_fn PSE_CTX_set_path;
  norda_PSE_CTX_set_bytes_fn PSE_CTX_set_mkey;
  norda_PSE_CTX_set_bytes_fn PSE_CTX_set_masks;
  norda_PSE_CTX_set_bytes_fn PSE_CTX_set_kek;
  norda_PSE_CTX_set_bytes_fn PSE_CTX_set_rand;
  norda_PSE_CTX_read_fn PSE_CTX_read;
  norda_PSE_CTX_get_pse_fn PSE_CTX_get_pse;
  norda_PSE_CTX_get_bytes_fn PSE_CTX_get_mkey;
  norda_PSE_CTX_get_bytes_fn PSE_CTX_get_masks;
  norda_PSE_CTX_get_bytes_fn PSE_CTX_get_kek;
  norda_PSE_CTX_get_bytes_fn PSE_CTX_get_rand;
  norda_PSE_rand_inited_fn PSE_rand_inited;
  norda_PSE_rand_save_state_fn PSE_rand_save_state;
  norda_PSE_rand_close_fn PSE_rand_close;
  norda_ERR_get_errors_fn ERR_get_errors;
  norda_ERR_remove_state_fn ERR_remove_state;
  norda_ERR_get_last_error_fn ERR_get_last_error;
  norda_ERR_set_last_error_fn ERR_set_last_error;
  norda_NDLIB_mem_free_fn NDLIB_mem_free;
  NORDASIM_reset_fn reset;
  NORDASIM_call_count_fn call_count;
  NORDASIM_fail_call_fn fail_call;
  NORDASIM_push_error_fn push_error;
  NORDASIM_thread_id_fn thread_id;
  NORDASIM_set_rand_bad_fn set_rand_bad;
  NORDASIM_get_sbox_fn get_sbox;
  NORDASIM_last_read_fn last_read;
  NORDASIM_live_contexts_fn live_contexts;
  NORDASIM_live_blocks_fn live_blocks;
  NORDASIM_make_pse_fn make_pse;
  NORDASIM_check_fn check;
};

// A key store as four byte strings.
struct Pse {
  Bytes mkey, masks, kek, rand;
};

class NordaSim : public testing::Test {
 protected:
  // Every slot is bound, and each missing export is reported before the single assertion, so one
  // run names all absent exports. Then the sim is reset and the count of live contexts is recorded
  // as the baseline.
  void SetUp() override {
    void *m = SimModule("norda.dll");
    ASSERT_NE(m, nullptr);
    bool all = true;
    // The slot's own pointer type picks the `SimFunction` instantiation, so no function type is
    // written twice.
    auto bind = [&](auto &slot, const char *name) {
      slot = SimFunction<std::remove_reference_t<decltype(slot)>>(m, name);
      if (slot == nullptr) {
        ADD_FAILURE() << "missing export " << name;
        all = false;
      }
    };
#define BIND(f) bind(n.f, #f)
    // The comma operator chains the calls; each `BIND` is one call to `bind`.
    BIND(PSE_CTX_new), BIND(PSE_CTX_free), BIND(PSE_CTX_set_sbox), BIND(PSE_CTX_set_path);
    BIND(PSE_CTX_set_mkey), BIND(PSE_CTX_set_masks), BIND(PSE_CTX_set_kek), BIND(PSE_CTX_set_rand);
    BIND(PSE_CTX_read), BIND(PSE_CTX_get_pse), BIND(PSE_CTX_get_mkey), BIND(PSE_CTX_get_masks);
    BIND(PSE_CTX_get_kek), BIND(PSE_CTX_get_rand), BIND(PSE_rand_inited);
    BIND(PSE_rand_save_state), BIND(PSE_rand_close), BIND(ERR_get_errors);
    BIND(ERR_remove_state), BIND(ERR_get_last_error), BIND(ERR_set_last_error);
    BIND(NDLIB_mem_free);
#undef BIND
// String-literal concatenation builds the export name, e.g. `reset` becomes "NORDASIM_reset".
#define BIND(f) bind(n.f, "NORDASIM_" #f)
    BIND(reset), BIND(call_count), BIND(fail_call), BIND(push_error), BIND(thread_id);
    BIND(set_rand_bad), BIND(get_sbox), BIND(last_read), BIND(live_contexts);
    BIND(live_blocks), BIND(make_pse), BIND(check);
#undef BIND
    ASSERT_TRUE(all);
    n.reset();
    // Contexts already alive before the test are not counted against it in `TearDown`.
    contexts_before_ = n.live_contexts();
  }

  void TearDown() override {
    // A setup that failed before binding leaves the table zeroed, so the leak checks are skipped.
    if (n.reset == nullptr) return;
    EXPECT_EQ(n.live_contexts(), contexts_before_) << "a test leaked a context";
    // An error text returned by `ERR_get_errors` stays a live block until `NDLIB_mem_free`, as the
    // per-thread test shows with a count of 1.
    EXPECT_EQ(n.live_blocks(), 0) << "a test leaked an error text";
    n.reset();
  }

  // `make_pse` fills caller buffers whose sizes go in through `mk`, `ms` and `kk`. It writes the
  // real lengths back, and the vectors are then shrunk to them. For seed 7 the master key comes
  // back as 32 of the 64 bytes. The random state keeps its fixed length `NORDASIM_RAND_LEN`.
  Pse Make(uint32_t seed) {
    Pse p;
    p.mkey.resize(64);
    p.masks.resize(1024);
    p.kek.resize(1024);
    p.rand.resize(NORDASIM_RAND_LEN);
    int mk = 64, ms = 1024, kk = 1024;
    EXPECT_EQ(n.make_pse(seed, p.mkey.data(), &mk, p.masks.data(), &ms, p.kek.data(), &kk,
                         p.rand.data()),
              1);
    p.mkey.resize(static_cast<size_t>(mk));
    p.masks.resize(static_cast<size_t>(ms));
    p.kek.resize(static_cast<size_t>(kk));
    return p;
  }

  // A new context holding the given components (empty ones left unset).
  PSE_CTX *Context(const Pse &p) {
    // `EXPECT` rather than `ASSERT`, because the helper returns a value; a null context is handed
    // back to the caller.
    PSE_CTX *c = n.PSE_CTX_new();
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return nullptr;
    // Empty components are skipped, which is how the tests model a missing KEK or a missing random
    // state.
    auto set = [&](norda_PSE_CTX_set_bytes_fn fn, const Bytes &b) {
      if (!b.empty()) {
        EXPECT_EQ(fn(c, b.data(), static_cast<int>(b.size())), 1);
      }
    };
    set(n.PSE_CTX_set_mkey, p.mkey);
    set(n.PSE_CTX_set_masks, p.masks);
    set(n.PSE_CTX_set_kek, p.kek);
    set(n.PSE_CTX_set_rand, p.rand);
    return c;
  }

  // The calling thread's queued errors ("" when none); releases the text.
  std::string Errors() {
    // A null result means the queue is empty. The text is copied and then freed, so no block
    // survives to trip `TearDown`.
    char *t = n.ERR_get_errors();
    if (t == nullptr) return std::string();
    std::string s(t);
    n.NDLIB_mem_free(t);
    return s;
  }

  // `count` starts at -1 and is clamped to 0, so a failing getter that leaves it untouched yields
  // an empty vector. Pass `expect_result` 0 for calls that must fail.
  Bytes Get(norda_PSE_CTX_get_bytes_fn fn, PSE_CTX *c, int expect_result = 1) {
    unsigned char area[PSE_COMPONENT_MAX];
    int count = -1;
    EXPECT_EQ(fn(c, area, &count), expect_result);
    return Bytes(area, area + (count > 0 ? count : 0));
  }

  NordaApi n = {};
  int contexts_before_ = 0;
};

TEST_F(NordaSim, ConsistentPseOpensAndComponentsRoundTrip) {
  Pse p = Make(7);
  ASSERT_EQ(p.mkey.size(), 32u);
  PSE_CTX *c = Context(p);
  // The flags are set directly in the struct; `last_read` later shows that `PSE_CTX_read` saw
  // them.
  c->flags = 0x55;

  // Field 6 is a copy of the bytes, followed by a NUL that is not counted.
  p.mkey[0] ^= 1;
  ASSERT_NE(c->mkey, nullptr);
  ASSERT_EQ(c->mkey->length, 32);
  EXPECT_NE(c->mkey->data[0], p.mkey[0]);
  EXPECT_EQ(c->mkey->data[32], 0);
  p.mkey[0] ^= 1;

  // Only a successful read initialises the generator.
  EXPECT_EQ(n.PSE_rand_inited(), 0);
  EXPECT_EQ(n.PSE_CTX_read(c), 1);
  EXPECT_EQ(n.PSE_rand_inited(), 1);
  EXPECT_EQ(Errors(), "");
  uint32_t flags = 0;
  int had_rand = 0;
  EXPECT_EQ(n.last_read(&flags, &had_rand), 1);
  EXPECT_EQ(flags, 0x55u);
  EXPECT_EQ(had_rand, 1);

  EXPECT_EQ(Get(n.PSE_CTX_get_mkey, c), p.mkey);
  EXPECT_EQ(Get(n.PSE_CTX_get_masks, c), p.masks);
  EXPECT_EQ(Get(n.PSE_CTX_get_kek, c), p.kek);
  n.PSE_CTX_free(c);

  // A context without components gives nothing and says why.
  PSE_CTX *empty = n.PSE_CTX_new();
  EXPECT_TRUE(Get(n.PSE_CTX_get_kek, empty, 0).empty());
  EXPECT_NE(Errors().find(":norda:PSE_CTX_get_kek:no KEK\n"), std::string::npos);
  n.PSE_CTX_free(empty);
}

TEST_F(NordaSim, ReadRejectsInconsistentComponents) {
  const Pse good = Make(1);
  const Pse other = Make(2);
  // `rand_fault` cases also reopen the same PSE without its random state. That proves the failure
  // came from the random state alone.
  struct Case {
    const char *what;
    void (*spoil)(Pse &, const Pse &);
    const char *reason;
    bool rand_fault;  // the same PSE without its random state opens
  };
  const Case cases[] = {
      {"master key damaged", [](Pse &p, const Pse &) { p.mkey[3] ^= 0x10; }, "master key damaged",
       false},
      {"masks of another PSE", [](Pse &p, const Pse &o) { p.masks = o.masks; },
       "masks do not belong to the master key", false},
      {"KEK of another PSE", [](Pse &p, const Pse &o) { p.kek = o.kek; },
       "KEK does not belong to the master key", false},
      {"KEK damaged", [](Pse &p, const Pse &) { p.kek[10] ^= 1; }, "KEK damaged", false},
      {"KEK missing", [](Pse &p, const Pse &) { p.kek.clear(); }, "no KEK", false},
      {"random state of another PSE", [](Pse &p, const Pse &o) { p.rand = o.rand; },
       "random state does not belong to the master key", true},
      {"random state damaged", [](Pse &p, const Pse &) { p.rand[35] ^= 1; },
       "random state damaged", true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Pse p = good;
    k.spoil(p, other);
    PSE_CTX *c = Context(p);
    EXPECT_EQ(n.PSE_CTX_read(c), 0);
    // A rejected read leaves the generator uninitialised.
    EXPECT_EQ(n.PSE_rand_inited(), 0);
    EXPECT_NE(Errors().find(":norda:PSE_CTX_read:" + std::string(k.reason) + "\n"),
              std::string::npos);
    n.PSE_CTX_free(c);
    if (k.rand_fault) {
      p.rand.clear();
      PSE_CTX *spare = Context(p);
      EXPECT_EQ(n.PSE_CTX_read(spare), 1);
      n.PSE_CTX_free(spare);
      // Closing after the spare read uninitialises the generator again. Without it, the next
      // case's `PSE_rand_inited` check would see 1.
      n.PSE_rand_close();
    }
  }

  // A valid random state that the switch judges bad fails the same way.
  n.set_rand_bad(1);
  Pse p = good;
  PSE_CTX *c = Context(p);
  EXPECT_EQ(n.PSE_CTX_read(c), 0);
  EXPECT_NE(Errors().find(":norda:PSE_CTX_read:random state rejected\n"), std::string::npos);
  p.rand.clear();
  PSE_CTX *spare = Context(p);
  EXPECT_EQ(n.PSE_CTX_read(spare), 1);
  n.PSE_CTX_free(c);
  n.PSE_CTX_free(spare);
}

TEST_F(NordaSim, GeneratorStateIsSavedForTheOpenedPse) {
  const Pse p = Make(3);
  PSE_CTX *c = Context(p);
  unsigned char area[NORDASIM_RAND_LEN];

  // Nothing to save before the PSE is open.
  EXPECT_EQ(n.PSE_CTX_get_pse(c, area), nullptr);
  EXPECT_NE(Errors().find("PSE_CTX_get_pse:PSE not opened"), std::string::npos);
  EXPECT_TRUE(Get(n.PSE_CTX_get_rand, c, 0).empty());
  EXPECT_EQ(n.PSE_rand_save_state(nullptr), 0);
  // Drains the queued failures so later text checks see only new errors.
  Errors();

  ASSERT_EQ(n.PSE_CTX_read(c), 1);
  void *h = n.PSE_CTX_get_pse(c, area);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(n.PSE_rand_save_state(h), 1);
  Bytes saved(area, area + sizeof(area));
  // `check` validates the 36-byte saved state against the 32-byte master key. It is valid, yet it
  // differs from the state the PSE was opened with.
  EXPECT_EQ(n.check(NORDASIM_KIND_RAND, p.mkey.data(), 32, saved.data(), 36), 1);
  EXPECT_NE(saved, p.rand);

  // Every export of the state renews it.
  Bytes got = Get(n.PSE_CTX_get_rand, c);
  ASSERT_EQ(got.size(), 36u);
  EXPECT_EQ(n.check(NORDASIM_KIND_RAND, p.mkey.data(), 32, got.data(), 36), 1);
  EXPECT_NE(got, saved);

  // Closing de-initialises; seeding from the same state gives the same
  // first saved state again.
  n.PSE_rand_close();
  EXPECT_EQ(n.PSE_rand_inited(), 0);
  EXPECT_TRUE(Get(n.PSE_CTX_get_rand, c, 0).empty());
  Errors();
  ASSERT_EQ(n.PSE_CTX_read(c), 1);
  // After close and a reseed from the same input state, the first save repeats the earlier saved
  // bytes exactly.
  ASSERT_EQ(n.PSE_rand_save_state(n.PSE_CTX_get_pse(c, area)), 1);
  EXPECT_EQ(Bytes(area, area + sizeof(area)), saved);

  // The saved state opens the PSE next time.
  Pse renewed = p;
  renewed.rand = saved;
  PSE_CTX *c2 = Context(renewed);
  EXPECT_EQ(n.PSE_CTX_read(c2), 1);
  n.PSE_CTX_free(c2);
  n.PSE_CTX_free(c);
}

TEST_F(NordaSim, SettersRefuseWhatTheGettersCouldNotDeliver) {
  PSE_CTX *c = n.PSE_CTX_new();
  // One byte over `PSE_COMPONENT_MAX` is refused and exactly the maximum is accepted, so `Get`'s
  // buffer always suffices.
  Bytes big(PSE_COMPONENT_MAX + 1, 0xAB);
  EXPECT_EQ(n.PSE_CTX_set_masks(c, big.data(), static_cast<int>(big.size())), 0);
  EXPECT_EQ(n.PSE_CTX_set_masks(c, big.data(), PSE_COMPONENT_MAX), 1);
  EXPECT_EQ(Get(n.PSE_CTX_get_masks, c).size(), static_cast<size_t>(PSE_COMPONENT_MAX));
  // The random state takes only its exact length: 35 and 37 are both refused, and the context
  // keeps no random state.
  EXPECT_EQ(n.PSE_CTX_set_rand(c, big.data(), 35), 0);
  EXPECT_EQ(n.PSE_CTX_set_rand(c, big.data(), 37), 0);
  EXPECT_EQ(c->rand, nullptr);
  EXPECT_EQ(n.PSE_CTX_set_kek(c, nullptr, 4), 0);
  EXPECT_EQ(n.PSE_CTX_set_kek(nullptr, big.data(), 4), 0);
  std::string e = Errors();
  EXPECT_NE(e.find("PSE_CTX_set_masks:bad length"), std::string::npos);
  EXPECT_NE(e.find("PSE_CTX_set_kek:bad argument"), std::string::npos);

  // With no argument, `get_sbox` reports the last value set on any context, and -1 before any was
  // set.
  EXPECT_EQ(n.get_sbox(nullptr), -1);
  EXPECT_EQ(n.PSE_CTX_set_sbox(c, 31), 1);
  EXPECT_EQ(n.get_sbox(c), 31);
  EXPECT_EQ(n.get_sbox(nullptr), 31);
  EXPECT_EQ(n.PSE_CTX_set_path(c, "pse\\dir"), 1);
  ASSERT_NE(c->path, nullptr);
  // The path is stored with a terminating NUL, so it compares as a C string.
  EXPECT_STREQ(reinterpret_cast<const char *>(c->path->data), "pse\\dir");
  n.PSE_CTX_free(c);
}

TEST_F(NordaSim, ErrorsAndLastErrorArePerThread) {
  n.push_error("main error");
  n.ERR_set_last_error(7);

  std::mutex mu;
  std::condition_variable cv;
  // `step` sequences the threads. It becomes 1 once the worker has queued its error and published
  // its id, and 2 once the main thread has removed the worker's state.
  int step = 0;
  uint32_t worker_id = 0;
  std::string worker_before, worker_after;
  int worker_number = -1;
  std::thread worker([&] {
    worker_before = Errors();
    n.push_error("worker error");
    n.ERR_set_last_error(5);
    {
      std::unique_lock<std::mutex> l(mu);
      // Read on the worker thread, so it is the worker's own id.
      worker_id = n.thread_id();
      step = 1;
      cv.notify_all();
      cv.wait(l, [&] { return step == 2; });
    }
    worker_after = Errors();
    worker_number = n.ERR_get_last_error();
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return step == 1; });
  }
  // Dropping another thread's state by its id.
  n.ERR_remove_state(worker_id);
  {
    std::lock_guard<std::mutex> l(mu);
    step = 2;
  }
  cv.notify_all();
  worker.join();
  // A new thread starts with an empty queue.
  EXPECT_EQ(worker_before, "");
  EXPECT_EQ(worker_after, "");
  EXPECT_EQ(worker_number, 0);

  // This thread kept its own: the line, then the number, which survives
  // the reading of the queue but not the removal of the state.
  EXPECT_EQ(n.ERR_get_last_error(), 7);
  char *text = n.ERR_get_errors();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(n.live_blocks(), 1);
  // Each line reads "<thread id>:norda:<function>:<text>", newline-terminated; `push_error` uses
  // "test" as the function.
  EXPECT_EQ(std::string(text), std::to_string(n.thread_id()) + ":norda:test:main error\n");
  n.NDLIB_mem_free(text);
  n.NDLIB_mem_free(nullptr);
  // Reading the queue empties it, while the last-error number stays at 7.
  EXPECT_EQ(n.ERR_get_errors(), nullptr);
  EXPECT_EQ(n.ERR_get_last_error(), 7);
  // Id 0 acts on the calling thread, which is why its number drops to 0.
  n.ERR_remove_state(0);
  EXPECT_EQ(n.ERR_get_last_error(), 0);
}

TEST_F(NordaSim, PlannedFailureHitsTheNthCallOnly) {
  Pse p = Make(4);
  PSE_CTX *c = n.PSE_CTX_new();
  const int len = static_cast<int>(p.kek.size());
  // The planned failure hits only the second call; the first and third succeed, and all three are
  // counted.
  ASSERT_EQ(n.fail_call("PSE_CTX_set_kek", 2), 1);
  EXPECT_EQ(n.PSE_CTX_set_kek(c, p.kek.data(), len), 1);
  EXPECT_EQ(n.PSE_CTX_set_kek(c, p.kek.data(), len), 0);
  EXPECT_EQ(n.PSE_CTX_set_kek(c, p.kek.data(), len), 1);
  EXPECT_EQ(n.call_count("PSE_CTX_set_kek"), 3);
  EXPECT_EQ(Errors(), std::to_string(n.thread_id()) + ":norda:PSE_CTX_set_kek:injected failure\n");

  // Pointer results fail with NULL; a failing ERR_get_errors keeps the
  // queue, which then holds its own failure too.
  ASSERT_EQ(n.fail_call("PSE_CTX_new", 1), 1);
  EXPECT_EQ(n.PSE_CTX_new(), nullptr);
  // A failed `ERR_get_errors` keeps the queue and adds its own failure, so the next read holds
  // both lines.
  ASSERT_EQ(n.fail_call("ERR_get_errors", 1), 1);
  EXPECT_EQ(n.ERR_get_errors(), nullptr);
  std::string e = Errors();
  EXPECT_NE(e.find("PSE_CTX_new:injected failure\n"), std::string::npos);
  EXPECT_NE(e.find("ERR_get_errors:injected failure\n"), std::string::npos);

  // Cancelling, refusals, and the reset.
  ASSERT_EQ(n.fail_call("PSE_CTX_read", 1), 1);
  ASSERT_EQ(n.fail_call("PSE_CTX_read", 0), 1);
  EXPECT_EQ(n.fail_call("PSE_rand_close", 1), 0);
  EXPECT_EQ(n.fail_call("no_such_function", 1), 0);
  // An unknown name gives -1, not 0, so it cannot be mistaken for a function never called.
  EXPECT_EQ(n.call_count("no_such_function"), -1);
  ASSERT_EQ(n.fail_call("PSE_CTX_set_mkey", 1), 1);
  // The reset clears counts and planned failures alike: the `PSE_CTX_set_mkey` failure planned for
  // its first call never fires.
  n.reset();
  EXPECT_EQ(n.call_count("PSE_CTX_set_kek"), 0);
  EXPECT_EQ(n.PSE_CTX_set_mkey(c, p.mkey.data(), 32), 1);
  n.PSE_CTX_free(c);
}

}  // namespace
