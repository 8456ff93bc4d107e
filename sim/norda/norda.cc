// Simulated crypto library norda (norda.dll / libnorda.so).
//
// A stand-in for the crypto library that nordaio binds at attach: the 22
// functions nordaio uses, with their contracts, over a small key-store
// model that detects inconsistent components, plus NORDASIM_* controls for
// tests (sim/norda/norda_sim.h). Nothing here is cryptography.
//
// Key-store model. cs(bytes) is 32-bit FNV-1a, stored little-endian;
// tag(mkey, kind) = cs(the 32 master-key bytes followed by one byte kind).
//   master key    32 bytes: 28 bytes, then cs of those 28.
//   masks (kind 1), KEK (kind 2)   8..1024 bytes:
//                 tag(mkey, kind), body, then cs of everything before it.
//   random state (kind 3)   36 bytes:
//                 tag(mkey, 3), 28 bytes of generator state, cs of the 32
//                 bytes before it.
// PSE_CTX_read opens a context when its master key, masks and KEK are set
// and valid, the masks and KEK carry the tags of that master key, and the
// random state, if one is set, is valid for it too (and not judged bad by
// NORDASIM_set_rand_bad). A context without a random state opens when the
// other three are consistent. A failed open queues an error naming the
// first fault.
//
// Random generator: one per process, 28 bytes of state. A successful
// PSE_CTX_read initialises it when it is not yet initialised: from the
// context's random state when one is set, otherwise from the time and a
// counter. Every export of the state (PSE_rand_save_state, PSE_CTX_get_rand)
// first stirs the state, so a state is never handed out twice, and writes
// it as a random state of the context's master key. PSE_rand_close zeroes
// it.
//
// PSE_CTX_get_pse(ctx, area) needs a context opened by PSE_CTX_read; it
// returns a handle kept in the context that names the context and the
// area; PSE_rand_save_state(handle) writes the state into that area.
//
// Errors: each thread has a queue of lines and a last-error number, kept in
// a map keyed by the thread's operating-system id and dropped when the
// thread ends. A line reads "<thread id>:norda:<function>:<reason>\n".
// ERR_get_errors returns the lines, oldest first, as one text from this
// module's heap (release it with this module's NDLIB_mem_free) and empties
// the queue; the number stays. ERR_remove_state drops queue and number.
// The simulator never sets a last-error number by itself.
//
// Contexts: the PSE_CTX record of norda_abi.h followed by private fields.
// Components are held in BUFFERs allocated here (the bytes and one NUL);
// setters refuse more than 1024 bytes (what the getters may deliver) and
// a random state of any length but 36. Released memory that held key
// material is zeroed first.
//
// Misuse that the real library could only answer with a crash (a pointer
// that is not a live context, a handle that no context gave out, a block
// this module did not allocate) stops the process with a message.
//
// Build switches: NORDASIM_NO_SET_SBOX and NORDASIM_NO_RAND_CLOSE leave out
// PSE_CTX_set_sbox and PSE_rand_close (load-variant modules).

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "crypto/nordaio/norda_abi.h"
#include "sim/norda/norda_sim.h"

#if defined(_WIN32)
#define NORDA_EXPORT  // exports are listed in the module-definition file
#else
#define NORDA_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// ---- Functions, counts and planned failures --------------------------------

#define NORDA_FUNCTIONS(X) \
  X(PSE_CTX_new)           \
  X(PSE_CTX_free)          \
  X(PSE_CTX_set_sbox)      \
  X(PSE_CTX_set_path)      \
  X(PSE_CTX_set_mkey)      \
  X(PSE_CTX_set_masks)     \
  X(PSE_CTX_set_kek)       \
  X(PSE_CTX_set_rand)      \
  X(PSE_CTX_read)          \
  X(PSE_CTX_get_pse)       \
  X(PSE_CTX_get_mkey)      \
  X(PSE_CTX_get_masks)     \
  X(PSE_CTX_get_kek)       \
  X(PSE_CTX_get_rand)      \
  X(PSE_rand_inited)       \
  X(PSE_rand_save_state)   \
  X(PSE_rand_close)        \
  X(ERR_get_errors)        \
  X(ERR_remove_state)      \
  X(ERR_get_last_error)    \
  X(ERR_set_last_error)    \
  X(NDLIB_mem_free)

enum Fn {
#define NORDA_ENUM(name) k_##name,
  NORDA_FUNCTIONS(NORDA_ENUM)
#undef NORDA_ENUM
      kFnCount
};

const char *const kFnNames[kFnCount] = {
#define NORDA_NAME(name) #name,
    NORDA_FUNCTIONS(NORDA_NAME)
#undef NORDA_NAME
};

// Exports that can be made to fail: those with a failure value.
bool CanFail(int fn) {
  switch (fn) {
    case k_PSE_CTX_free:
    case k_PSE_rand_inited:
    case k_PSE_rand_close:
    case k_ERR_remove_state:
    case k_ERR_get_last_error:
    case k_ERR_set_last_error:
    case k_NDLIB_mem_free:
      return false;
    default:
      return true;
  }
}

int FnByName(const char *name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < kFnCount; ++i) {
    if (strcmp(kFnNames[i], name) == 0) return i;
  }
  return -1;
}

// ---- Lock and thread identity ---------------------------------------------

#if defined(_WIN32)
SRWLOCK g_lock = SRWLOCK_INIT;
void Lock() { AcquireSRWLockExclusive(&g_lock); }
void Unlock() { ReleaseSRWLockExclusive(&g_lock); }
uint32_t ThreadId() { return static_cast<uint32_t>(GetCurrentThreadId()); }
#else
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
void Lock() { pthread_mutex_lock(&g_lock); }
void Unlock() { pthread_mutex_unlock(&g_lock); }
uint32_t ThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }
#endif

class Guard {
 public:
  Guard() { Lock(); }
  ~Guard() { Unlock(); }
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;
};

[[noreturn]] void Misuse(const char *function, const char *what) {
  fprintf(stderr, "norda simulator: %s: %s\n", function, what);
  fflush(stderr);
  abort();
}

void Wipe(void *p, size_t n) {
  volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
  while (n-- > 0) *v++ = 0;
}

// ---- Shared state ------------------------------------------------------------

struct ThreadState {
  std::vector<std::string> lines;
  int last_error = 0;
};

struct SimCtx;

// What PSE_CTX_get_pse hands out: names the context and the save area.
struct PseHandle {
  SimCtx *owner;
  unsigned char *area;
};

struct SimCtx {
  PSE_CTX pub;  // first: nordaio reads and writes these fields directly
  int sbox;     // -1 until PSE_CTX_set_sbox
  bool opened;  // the last PSE_CTX_read succeeded
  PseHandle handle;
};

struct Generator {
  bool inited = false;
  uint32_t s[7] = {};
  uint32_t stirs = 0;
};

struct State {
  std::map<uint32_t, ThreadState> threads;
  int calls[kFnCount] = {};
  int fail_in[kFnCount] = {};  // the call that fails, counted from now; 0 none
  bool rand_bad = false;
  int last_sbox = -1;
  bool have_read = false;
  uint32_t read_flags = 0;
  int read_had_rand = 0;
  uint32_t seed_counter = 0;
  std::set<SimCtx *> contexts;
  std::set<void *> blocks;
  Generator gen;
};

State g_state;

// Threads that own state are remembered so that their state goes when they
// end (Windows: DLL_THREAD_DETACH; POSIX: a thread-specific key whose
// destructor runs on the ending thread). Declared after g_state so that it
// is destroyed first when the module is unloaded.
#if !defined(_WIN32)
void ThreadEnded(void *value);

struct ThreadKey {
  pthread_key_t key;
  bool ok;
  ThreadKey() { ok = pthread_key_create(&key, ThreadEnded) == 0; }
  ~ThreadKey() {
    if (ok) pthread_key_delete(key);
    ok = false;
  }
};
ThreadKey g_thread_key;

void ThreadEnded(void *value) {
  uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
  Guard g;
  g_state.threads.erase(id);
}

void WatchThread(uint32_t id) {
  if (g_thread_key.ok && pthread_getspecific(g_thread_key.key) == nullptr) {
    pthread_setspecific(g_thread_key.key, reinterpret_cast<void *>(static_cast<uintptr_t>(id)));
  }
}
#else
void WatchThread(uint32_t) {}
#endif

// Locked helpers ---------------------------------------------------------------

ThreadState &Thread() {
  uint32_t id = ThreadId();
  WatchThread(id);
  return g_state.threads[id];
}

void Push(const char *function, const char *reason) {
  char head[32];
  snprintf(head, sizeof(head), "%lu", static_cast<unsigned long>(ThreadId()));
  std::string line(head);
  line += ":norda:";
  line += function;
  line += ':';
  line += reason;
  line += '\n';
  Thread().lines.push_back(line);
}

// Counts a call; true when it is the one planned to fail (the failure is
// then already queued).
bool Enter(Fn fn) {
  ++g_state.calls[fn];
  int &plan = g_state.fail_in[fn];
  if (plan > 0 && --plan == 0) {
    Push(kFnNames[fn], "injected failure");
    return true;
  }
  return false;
}

SimCtx *Live(PSE_CTX *ctx, const char *function) {
  SimCtx *c = reinterpret_cast<SimCtx *>(ctx);
  if (g_state.contexts.count(c) == 0) Misuse(function, "not a live context");
  return c;
}

SimCtx *Live(PSE_CTX *ctx, Fn fn) { return Live(ctx, kFnNames[fn]); }

// ---- Key-store model ---------------------------------------------------------

uint32_t Fnv(const unsigned char *p, size_t n, uint32_t h = 2166136261u) {
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

void PutLe32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t GetLe32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t Tag(const unsigned char *mkey, int kind) {
  unsigned char k = static_cast<unsigned char>(kind);
  return Fnv(&k, 1, Fnv(mkey, NORDASIM_MKEY_LEN));
}

bool MkeyValid(const unsigned char *p, size_t n) {
  return p != nullptr && n == NORDASIM_MKEY_LEN && GetLe32(p + 28) == Fnv(p, 28);
}

const char *const kKindNames[4] = {"master key", "masks", "KEK", "random state"};

// Checks a tagged component (masks, KEK, random state) against a valid
// master key; NULL when it is valid, else the reason.
const char *CheckTagged(int kind, const unsigned char *mkey, const unsigned char *p, size_t n) {
  static const char *const damaged[4] = {"", "masks damaged", "KEK damaged",
                                         "random state damaged"};
  static const char *const foreign[4] = {"", "masks do not belong to the master key",
                                         "KEK does not belong to the master key",
                                         "random state does not belong to the master key"};
  bool size_ok = kind == NORDASIM_KIND_RAND ? n == NORDASIM_RAND_LEN
                                            : (n >= 8 && n <= PSE_COMPONENT_MAX);
  if (p == nullptr || !size_ok || GetLe32(p + n - 4) != Fnv(p, n - 4)) return damaged[kind];
  if (GetLe32(p) != Tag(mkey, kind)) return foreign[kind];
  return nullptr;
}

// ---- Generator -----------------------------------------------------------------

uint32_t Mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

void Stir(Generator &g) {
  ++g.stirs;
  for (int i = 0; i < 7; ++i) {
    g.s[i] = Mix(g.s[i] ^ (g.s[(i + 6) % 7] + 0x9e3779b9u * (g.stirs + static_cast<uint32_t>(i))));
  }
}

void SeedFromState(Generator &g, const unsigned char *state36) {
  for (int i = 0; i < 7; ++i) g.s[i] = GetLe32(state36 + 4 + 4 * i);
  g.stirs = 0;
  g.inited = true;
}

void SeedFresh(Generator &g, const unsigned char *mkey) {
  uint32_t t = static_cast<uint32_t>(time(nullptr));
  uint32_t c = ++g_state.seed_counter;
  uint32_t k = Fnv(mkey, NORDASIM_MKEY_LEN);
  uint32_t a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&c));
  for (int i = 0; i < 7; ++i) g.s[i] = Mix(t + 0x01000193u * static_cast<uint32_t>(i)) ^ Mix(c ^ k) ^ a;
  g.stirs = 0;
  g.inited = true;
  Stir(g);
}

void CloseGenerator(Generator &g) {
  Wipe(g.s, sizeof(g.s));
  g.stirs = 0;
  g.inited = false;
}

// Stirs the generator and writes its state as a random state of `mkey`.
void ExportState(Generator &g, const unsigned char *mkey, unsigned char *out36) {
  Stir(g);
  PutLe32(out36, Tag(mkey, NORDASIM_KIND_RAND));
  for (int i = 0; i < 7; ++i) PutLe32(out36 + 4 + 4 * i, g.s[i]);
  PutLe32(out36 + 32, Fnv(out36, 32));
}

// ---- Buffers -------------------------------------------------------------------

void FreeBuffer(BUFFER *&b) {
  if (b == nullptr) return;
  if (b->data != nullptr) {
    Wipe(b->data, static_cast<size_t>(b->length) + 1);
    free(b->data);
  }
  Wipe(b, sizeof(*b));
  free(b);
  b = nullptr;
}

// A BUFFER holding a copy of the bytes and one NUL; NULL when out of memory.
BUFFER *NewBuffer(const void *data, size_t n) {
  BUFFER *b = static_cast<BUFFER *>(malloc(sizeof(BUFFER)));
  unsigned char *d = static_cast<unsigned char *>(malloc(n + 1));
  if (b == nullptr || d == nullptr) {
    free(b);
    free(d);
    return nullptr;
  }
  if (n > 0) memcpy(d, data, n);
  d[n] = 0;
  b->data = d;
  b->length = static_cast<int32_t>(n);
  return b;
}

// The setters of fields 6 to 9.
int SetComponent(Fn fn, PSE_CTX *ctx, const unsigned char *data, int len) {
  Guard g;
  if (Enter(fn)) return 0;
  if (ctx == nullptr || data == nullptr || len <= 0) {
    Push(kFnNames[fn], "bad argument");
    return 0;
  }
  SimCtx *c = Live(ctx, fn);
  if (fn == k_PSE_CTX_set_rand ? len != NORDASIM_RAND_LEN : len > PSE_COMPONENT_MAX) {
    Push(kFnNames[fn], "bad length");
    return 0;
  }
  BUFFER *b = NewBuffer(data, static_cast<size_t>(len));
  if (b == nullptr) {
    Push(kFnNames[fn], "out of memory");
    return 0;
  }
  BUFFER **field = fn == k_PSE_CTX_set_mkey    ? &c->pub.mkey
                   : fn == k_PSE_CTX_set_masks ? &c->pub.masks
                   : fn == k_PSE_CTX_set_kek   ? &c->pub.kek
                                               : &c->pub.rand;
  FreeBuffer(*field);
  *field = b;
  return 1;
}

// The getters of fields 6 to 8.
int GetComponent(Fn fn, PSE_CTX *ctx, unsigned char *area, int *count) {
  Guard g;
  if (count != nullptr) *count = 0;
  if (Enter(fn)) return 0;
  if (ctx == nullptr || area == nullptr || count == nullptr) {
    Push(kFnNames[fn], "bad argument");
    return 0;
  }
  SimCtx *c = Live(ctx, fn);
  int kind = fn == k_PSE_CTX_get_mkey ? 0 : fn == k_PSE_CTX_get_masks ? 1 : 2;
  BUFFER *b = kind == 0 ? c->pub.mkey : kind == 1 ? c->pub.masks : c->pub.kek;
  if (b == nullptr || b->data == nullptr || b->length <= 0) {
    std::string reason("no ");
    reason += kKindNames[kind];
    Push(kFnNames[fn], reason.c_str());
    return 0;
  }
  if (b->length > PSE_COMPONENT_MAX) {
    Push(kFnNames[fn], "component too long");
    return 0;
  }
  memcpy(area, b->data, static_cast<size_t>(b->length));
  *count = b->length;
  return 1;
}

void ResetLocked() {
  g_state.threads.clear();
  memset(g_state.calls, 0, sizeof(g_state.calls));
  memset(g_state.fail_in, 0, sizeof(g_state.fail_in));
  g_state.rand_bad = false;
  g_state.last_sbox = -1;
  g_state.have_read = false;
  g_state.read_flags = 0;
  g_state.read_had_rand = 0;
  CloseGenerator(g_state.gen);
}

}  // namespace

// Every export is checked against the pointer type nordaio binds it with.
#define NORDA_CHECK_TYPE(name, type) \
  static_assert(std::is_same<decltype(&name), type>::value, #name " does not match " #type)

extern "C" {

// ---- Contexts --------------------------------------------------------------------

NORDA_EXPORT PSE_CTX *NORDA_CALL PSE_CTX_new(void) {
  Guard g;
  if (Enter(k_PSE_CTX_new)) return nullptr;
  SimCtx *c = static_cast<SimCtx *>(calloc(1, sizeof(SimCtx)));
  if (c == nullptr) {
    Push("PSE_CTX_new", "out of memory");
    return nullptr;
  }
  c->sbox = -1;
  g_state.contexts.insert(c);
  return &c->pub;
}
NORDA_CHECK_TYPE(PSE_CTX_new, norda_PSE_CTX_new_fn);

NORDA_EXPORT void NORDA_CALL PSE_CTX_free(PSE_CTX *ctx) {
  Guard g;
  Enter(k_PSE_CTX_free);
  if (ctx == nullptr) return;
  SimCtx *c = Live(ctx, k_PSE_CTX_free);
  g_state.contexts.erase(c);
  BUFFER **fields[] = {&c->pub.path, &c->pub.mkey_path, &c->pub.masks_path,
                       &c->pub.kek_path, &c->pub.rand_path, &c->pub.mkey,
                       &c->pub.masks, &c->pub.kek, &c->pub.rand};
  for (BUFFER **f : fields) FreeBuffer(*f);
  Wipe(c, sizeof(*c));
  free(c);
}
NORDA_CHECK_TYPE(PSE_CTX_free, norda_PSE_CTX_free_fn);

#if !defined(NORDASIM_NO_SET_SBOX)
NORDA_EXPORT int NORDA_CALL PSE_CTX_set_sbox(PSE_CTX *ctx, int selector) {
  Guard g;
  if (Enter(k_PSE_CTX_set_sbox)) return 0;
  if (ctx == nullptr) {
    Push("PSE_CTX_set_sbox", "bad argument");
    return 0;
  }
  SimCtx *c = Live(ctx, k_PSE_CTX_set_sbox);
  c->sbox = selector;
  g_state.last_sbox = selector;
  return 1;
}
NORDA_CHECK_TYPE(PSE_CTX_set_sbox, norda_PSE_CTX_set_sbox_fn);
#endif

NORDA_EXPORT int NORDA_CALL PSE_CTX_set_path(PSE_CTX *ctx, const char *path) {
  Guard g;
  if (Enter(k_PSE_CTX_set_path)) return 0;
  if (ctx == nullptr || path == nullptr) {
    Push("PSE_CTX_set_path", "bad argument");
    return 0;
  }
  SimCtx *c = Live(ctx, k_PSE_CTX_set_path);
  BUFFER *b = NewBuffer(path, strlen(path));
  if (b == nullptr) {
    Push("PSE_CTX_set_path", "out of memory");
    return 0;
  }
  FreeBuffer(c->pub.path);
  c->pub.path = b;
  return 1;
}
NORDA_CHECK_TYPE(PSE_CTX_set_path, norda_PSE_CTX_set_path_fn);

NORDA_EXPORT int NORDA_CALL PSE_CTX_set_mkey(PSE_CTX *ctx, const unsigned char *data, int len) {
  return SetComponent(k_PSE_CTX_set_mkey, ctx, data, len);
}
NORDA_CHECK_TYPE(PSE_CTX_set_mkey, norda_PSE_CTX_set_bytes_fn);

NORDA_EXPORT int NORDA_CALL PSE_CTX_set_masks(PSE_CTX *ctx, const unsigned char *data, int len) {
  return SetComponent(k_PSE_CTX_set_masks, ctx, data, len);
}
NORDA_CHECK_TYPE(PSE_CTX_set_masks, norda_PSE_CTX_set_bytes_fn);

NORDA_EXPORT int NORDA_CALL PSE_CTX_set_kek(PSE_CTX *ctx, const unsigned char *data, int len) {
  return SetComponent(k_PSE_CTX_set_kek, ctx, data, len);
}
NORDA_CHECK_TYPE(PSE_CTX_set_kek, norda_PSE_CTX_set_bytes_fn);

NORDA_EXPORT int NORDA_CALL PSE_CTX_set_rand(PSE_CTX *ctx, const unsigned char *data, int len) {
  return SetComponent(k_PSE_CTX_set_rand, ctx, data, len);
}
NORDA_CHECK_TYPE(PSE_CTX_set_rand, norda_PSE_CTX_set_bytes_fn);

NORDA_EXPORT int NORDA_CALL PSE_CTX_read(PSE_CTX *ctx) {
  Guard g;
  SimCtx *c = ctx != nullptr ? Live(ctx, k_PSE_CTX_read) : nullptr;
  if (c != nullptr) {
    c->opened = false;
    g_state.have_read = true;
    g_state.read_flags = c->pub.flags;
    g_state.read_had_rand = c->pub.rand != nullptr ? 1 : 0;
  }
  if (Enter(k_PSE_CTX_read)) return 0;
  if (c == nullptr) {
    Push("PSE_CTX_read", "bad argument");
    return 0;
  }

  const BUFFER *mk = c->pub.mkey;
  if (mk == nullptr) {
    Push("PSE_CTX_read", "no master key");
    return 0;
  }
  if (!MkeyValid(mk->data, static_cast<size_t>(mk->length))) {
    Push("PSE_CTX_read", "master key damaged");
    return 0;
  }
  const BUFFER *parts[3] = {c->pub.masks, c->pub.kek, c->pub.rand};
  for (int kind = NORDASIM_KIND_MASKS; kind <= NORDASIM_KIND_RAND; ++kind) {
    const BUFFER *b = parts[kind - 1];
    if (b == nullptr) {
      if (kind == NORDASIM_KIND_RAND) break;  // optional
      std::string reason("no ");
      reason += kKindNames[kind];
      Push("PSE_CTX_read", reason.c_str());
      return 0;
    }
    const char *fault = CheckTagged(kind, mk->data, b->data, static_cast<size_t>(b->length));
    if (fault == nullptr && kind == NORDASIM_KIND_RAND && g_state.rand_bad) {
      fault = "random state rejected";
    }
    if (fault != nullptr) {
      Push("PSE_CTX_read", fault);
      return 0;
    }
  }

  if (!g_state.gen.inited) {
    if (c->pub.rand != nullptr) {
      SeedFromState(g_state.gen, c->pub.rand->data);
    } else {
      SeedFresh(g_state.gen, mk->data);
    }
  }
  c->opened = true;
  return 1;
}
NORDA_CHECK_TYPE(PSE_CTX_read, norda_PSE_CTX_read_fn);

NORDA_EXPORT void *NORDA_CALL PSE_CTX_get_pse(PSE_CTX *ctx, unsigned char *area) {
  Guard g;
  if (Enter(k_PSE_CTX_get_pse)) return nullptr;
  if (ctx == nullptr || area == nullptr) {
    Push("PSE_CTX_get_pse", "bad argument");
    return nullptr;
  }
  SimCtx *c = Live(ctx, k_PSE_CTX_get_pse);
  if (!c->opened) {
    Push("PSE_CTX_get_pse", "PSE not opened");
    return nullptr;
  }
  c->handle.owner = c;
  c->handle.area = area;
  return &c->handle;
}
NORDA_CHECK_TYPE(PSE_CTX_get_pse, norda_PSE_CTX_get_pse_fn);

NORDA_EXPORT int NORDA_CALL PSE_CTX_get_mkey(PSE_CTX *ctx, unsigned char *area, int *count) {
  return GetComponent(k_PSE_CTX_get_mkey, ctx, area, count);
}
NORDA_CHECK_TYPE(PSE_CTX_get_mkey, norda_PSE_CTX_get_bytes_fn);

NORDA_EXPORT int NORDA_CALL PSE_CTX_get_masks(PSE_CTX *ctx, unsigned char *area, int *count) {
  return GetComponent(k_PSE_CTX_get_masks, ctx, area, count);
}
NORDA_CHECK_TYPE(PSE_CTX_get_masks, norda_PSE_CTX_get_bytes_fn);

NORDA_EXPORT int NORDA_CALL PSE_CTX_get_kek(PSE_CTX *ctx, unsigned char *area, int *count) {
  return GetComponent(k_PSE_CTX_get_kek, ctx, area, count);
}
NORDA_CHECK_TYPE(PSE_CTX_get_kek, norda_PSE_CTX_get_bytes_fn);

NORDA_EXPORT int NORDA_CALL PSE_CTX_get_rand(PSE_CTX *ctx, unsigned char *area, int *count) {
  Guard g;
  if (count != nullptr) *count = 0;
  if (Enter(k_PSE_CTX_get_rand)) return 0;
  if (ctx == nullptr || area == nullptr || count == nullptr) {
    Push("PSE_CTX_get_rand", "bad argument");
    return 0;
  }
  SimCtx *c = Live(ctx, k_PSE_CTX_get_rand);
  if (!g_state.gen.inited) {
    Push("PSE_CTX_get_rand", "random generator not initialised");
    return 0;
  }
  const BUFFER *mk = c->pub.mkey;
  if (mk == nullptr || !MkeyValid(mk->data, static_cast<size_t>(mk->length))) {
    Push("PSE_CTX_get_rand", "no valid master key");
    return 0;
  }
  ExportState(g_state.gen, mk->data, area);
  *count = NORDASIM_RAND_LEN;
  return 1;
}
NORDA_CHECK_TYPE(PSE_CTX_get_rand, norda_PSE_CTX_get_bytes_fn);

// ---- Random generator -------------------------------------------------------------

NORDA_EXPORT int NORDA_CALL PSE_rand_inited(void) {
  Guard g;
  Enter(k_PSE_rand_inited);
  return g_state.gen.inited ? 1 : 0;
}
NORDA_CHECK_TYPE(PSE_rand_inited, norda_PSE_rand_inited_fn);

NORDA_EXPORT int NORDA_CALL PSE_rand_save_state(void *pse) {
  Guard g;
  if (Enter(k_PSE_rand_save_state)) return 0;
  if (pse == nullptr) {
    Push("PSE_rand_save_state", "bad argument");
    return 0;
  }
  PseHandle *h = static_cast<PseHandle *>(pse);
  SimCtx *owner = nullptr;
  for (SimCtx *c : g_state.contexts) {
    if (&c->handle == h) owner = c;
  }
  if (owner == nullptr || h->owner != owner || h->area == nullptr) {
    Misuse("PSE_rand_save_state", "not a handle from PSE_CTX_get_pse");
  }
  if (!g_state.gen.inited) {
    Push("PSE_rand_save_state", "random generator not initialised");
    return 0;
  }
  // The handle exists only for an opened context, whose master key is valid.
  ExportState(g_state.gen, owner->pub.mkey->data, h->area);
  return 1;
}
NORDA_CHECK_TYPE(PSE_rand_save_state, norda_PSE_rand_save_state_fn);

#if !defined(NORDASIM_NO_RAND_CLOSE)
NORDA_EXPORT void NORDA_CALL PSE_rand_close(void) {
  Guard g;
  Enter(k_PSE_rand_close);
  CloseGenerator(g_state.gen);
}
NORDA_CHECK_TYPE(PSE_rand_close, norda_PSE_rand_close_fn);
#endif

// ---- Errors and memory -------------------------------------------------------------

NORDA_EXPORT char *NORDA_CALL ERR_get_errors(void) {
  Guard g;
  if (Enter(k_ERR_get_errors)) return nullptr;
  auto it = g_state.threads.find(ThreadId());
  if (it == g_state.threads.end() || it->second.lines.empty()) return nullptr;
  size_t n = 0;
  for (const std::string &l : it->second.lines) n += l.size();
  char *text = static_cast<char *>(malloc(n + 1));
  if (text == nullptr) {
    Push("ERR_get_errors", "out of memory");
    return nullptr;
  }
  size_t at = 0;
  for (const std::string &l : it->second.lines) {
    memcpy(text + at, l.data(), l.size());
    at += l.size();
  }
  text[at] = '\0';
  it->second.lines.clear();
  g_state.blocks.insert(text);
  return text;
}
NORDA_CHECK_TYPE(ERR_get_errors, norda_ERR_get_errors_fn);

NORDA_EXPORT void NORDA_CALL ERR_remove_state(unsigned int thread_id) {
  Guard g;
  Enter(k_ERR_remove_state);
  g_state.threads.erase(thread_id != 0 ? thread_id : ThreadId());
}
NORDA_CHECK_TYPE(ERR_remove_state, norda_ERR_remove_state_fn);

NORDA_EXPORT int NORDA_CALL ERR_get_last_error(void) {
  Guard g;
  Enter(k_ERR_get_last_error);
  auto it = g_state.threads.find(ThreadId());
  return it == g_state.threads.end() ? 0 : it->second.last_error;
}
NORDA_CHECK_TYPE(ERR_get_last_error, norda_ERR_get_last_error_fn);

NORDA_EXPORT void NORDA_CALL ERR_set_last_error(int number) {
  Guard g;
  Enter(k_ERR_set_last_error);
  Thread().last_error = number;
}
NORDA_CHECK_TYPE(ERR_set_last_error, norda_ERR_set_last_error_fn);

NORDA_EXPORT void NORDA_CALL NDLIB_mem_free(void *block) {
  Guard g;
  Enter(k_NDLIB_mem_free);
  if (block == nullptr) return;
  if (g_state.blocks.erase(block) == 0) Misuse("NDLIB_mem_free", "block not allocated here");
  free(block);
}
NORDA_CHECK_TYPE(NDLIB_mem_free, norda_NDLIB_mem_free_fn);

// ---- Test controls ---------------------------------------------------------------------

NORDA_EXPORT void NORDA_CALL NORDASIM_reset(void) {
  Guard g;
  ResetLocked();
}
NORDA_CHECK_TYPE(NORDASIM_reset, NORDASIM_reset_fn);

NORDA_EXPORT int NORDA_CALL NORDASIM_call_count(const char *name) {
  Guard g;
  int fn = FnByName(name);
  return fn < 0 ? -1 : g_state.calls[fn];
}
NORDA_CHECK_TYPE(NORDASIM_call_count, NORDASIM_call_count_fn);

NORDA_EXPORT int NORDA_CALL NORDASIM_fail_call(const char *name, int n) {
  Guard g;
  int fn = FnByName(name);
  if (fn < 0 || !CanFail(fn)) return 0;
  g_state.fail_in[fn] = n > 0 ? n : 0;
  return 1;
}
NORDA_CHECK_TYPE(NORDASIM_fail_call, NORDASIM_fail_call_fn);

NORDA_EXPORT void NORDA_CALL NORDASIM_push_error(const char *text) {
  Guard g;
  Push("test", text != nullptr ? text : "");
}
NORDA_CHECK_TYPE(NORDASIM_push_error, NORDASIM_push_error_fn);

NORDA_EXPORT uint32_t NORDA_CALL NORDASIM_thread_id(void) { return ThreadId(); }
NORDA_CHECK_TYPE(NORDASIM_thread_id, NORDASIM_thread_id_fn);

NORDA_EXPORT void NORDA_CALL NORDASIM_set_rand_bad(int on) {
  Guard g;
  g_state.rand_bad = on != 0;
}
NORDA_CHECK_TYPE(NORDASIM_set_rand_bad, NORDASIM_set_rand_bad_fn);

NORDA_EXPORT int NORDA_CALL NORDASIM_get_sbox(PSE_CTX *ctx) {
  Guard g;
  if (ctx == nullptr) return g_state.last_sbox;
  return Live(ctx, "NORDASIM_get_sbox")->sbox;
}
NORDA_CHECK_TYPE(NORDASIM_get_sbox, NORDASIM_get_sbox_fn);

NORDA_EXPORT int NORDA_CALL NORDASIM_last_read(uint32_t *flags, int *had_rand) {
  Guard g;
  if (flags != nullptr) *flags = g_state.read_flags;
  if (had_rand != nullptr) *had_rand = g_state.read_had_rand;
  return g_state.have_read ? 1 : 0;
}
NORDA_CHECK_TYPE(NORDASIM_last_read, NORDASIM_last_read_fn);

NORDA_EXPORT int NORDA_CALL NORDASIM_live_contexts(void) {
  Guard g;
  return static_cast<int>(g_state.contexts.size());
}
NORDA_CHECK_TYPE(NORDASIM_live_contexts, NORDASIM_live_contexts_fn);

NORDA_EXPORT int NORDA_CALL NORDASIM_live_blocks(void) {
  Guard g;
  return static_cast<int>(g_state.blocks.size());
}
NORDA_CHECK_TYPE(NORDASIM_live_blocks, NORDASIM_live_blocks_fn);

NORDA_EXPORT int NORDA_CALL NORDASIM_make_pse(uint32_t seed, unsigned char *mkey, int *mkey_len,
                                              unsigned char *masks, int *masks_len,
                                              unsigned char *kek, int *kek_len,
                                              unsigned char *rand) {
  if (mkey == nullptr || mkey_len == nullptr || masks == nullptr || masks_len == nullptr ||
      kek == nullptr || kek_len == nullptr || *mkey_len < NORDASIM_MKEY_LEN ||
      *masks_len < NORDASIM_MASKS_LEN || *kek_len < NORDASIM_KEK_LEN) {
    return 0;
  }
  uint32_t x = Mix(seed ^ 0x5bd1e995u);
  auto fill = [&x](unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      x = Mix(x + 0x9e3779b9u);
      p[i] = static_cast<unsigned char>(x);
    }
  };
  fill(mkey, 28);
  PutLe32(mkey + 28, Fnv(mkey, 28));
  struct {
    unsigned char *p;
    int n;
    int kind;
  } tagged[3] = {{masks, NORDASIM_MASKS_LEN, NORDASIM_KIND_MASKS},
                 {kek, NORDASIM_KEK_LEN, NORDASIM_KIND_KEK},
                 {rand, NORDASIM_RAND_LEN, NORDASIM_KIND_RAND}};
  for (auto &t : tagged) {
    if (t.p == nullptr) continue;
    size_t n = static_cast<size_t>(t.n);
    PutLe32(t.p, Tag(mkey, t.kind));
    fill(t.p + 4, n - 8);
    PutLe32(t.p + n - 4, Fnv(t.p, n - 4));
  }
  *mkey_len = NORDASIM_MKEY_LEN;
  *masks_len = NORDASIM_MASKS_LEN;
  *kek_len = NORDASIM_KEK_LEN;
  return 1;
}
NORDA_CHECK_TYPE(NORDASIM_make_pse, NORDASIM_make_pse_fn);

NORDA_EXPORT int NORDA_CALL NORDASIM_check(int kind, const unsigned char *mkey, int mkey_len,
                                           const unsigned char *data, int len) {
  if (data == nullptr || len <= 0) return 0;
  if (kind == NORDASIM_KIND_MKEY) return MkeyValid(data, static_cast<size_t>(len)) ? 1 : 0;
  if (kind < NORDASIM_KIND_MASKS || kind > NORDASIM_KIND_RAND) return 0;
  if (mkey_len < 0 || !MkeyValid(mkey, static_cast<size_t>(mkey_len))) return 0;
  return CheckTagged(kind, mkey, data, static_cast<size_t>(len)) == nullptr ? 1 : 0;
}
NORDA_CHECK_TYPE(NORDASIM_check, NORDASIM_check_fn);

}  // extern "C"

#if defined(_WIN32)
// Windows tells the module when a thread ends; its error state goes with it.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_THREAD_DETACH) {
    Guard g;
    g_state.threads.erase(ThreadId());
  }
  return TRUE;
}
#endif
