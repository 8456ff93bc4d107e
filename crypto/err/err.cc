// The per-thread error queue, the maps of queues and of names, and the
// text forms of codes and queues.
#include "crypto/err/err.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "crypto/bio/bio.h"
#include "crypto/buffer/buffer.h"
#include "crypto/internal.h"
#include "crypto/internal_map.h"
#include "crypto/nordaio/lib.h"
#include "platform/platform.h"

#define ERR_FILE "crypto/err/err"

using nordaio::U32Map;

namespace {

// The queue used when no queue of the thread's own can be allocated. It is
// shared by every thread that runs out of memory, so each operation on it
// holds a spin guard (it may not allocate or fail).
ERR_QUEUE g_fallback;
std::atomic_flag g_fallback_busy = ATOMIC_FLAG_INIT;

U32Map<ERR_QUEUE *> *g_queues = nullptr;    // LOCK_ERR
U32Map<const char *> *g_strings = nullptr;  // LOCK_ERR_HASH
bool g_base_pending = true;                 // LOCK_ERR

// Tables loaded before the maps were released load again at the next
// attach (see ERR_release_maps).
void (*g_reset_hooks[8])() = {};

// The holder of the guard only does a few stores and perhaps one release,
// so waiting threads spin briefly and then give up their time slice.
void LockFallback() {
  for (int spins = 0; g_fallback_busy.test_and_set(std::memory_order_acquire); ++spins) {
    if (spins >= 64) std::this_thread::yield();
  }
}

void ReleaseQueue(ERR_QUEUE *q) {
  if (q == nullptr) return;
  for (ERR_ENTRY &e : q->entries) {
    if ((e.flags & ERR_TEXT_OWNED) && e.text != nullptr) LIB_free(e.text);
    e.text = nullptr;
  }
  if (q != &g_fallback) LIB_free(q);
}

// The calling thread's queue for one operation; holds the fallback guard
// while the queue is the shared fallback.
class QueueRef {
 public:
  QueueRef() : q_(ERR_thread_queue()) {
    if (q_ == &g_fallback) LockFallback();
  }
  ~QueueRef() {
    if (q_ == &g_fallback) g_fallback_busy.clear(std::memory_order_release);
  }
  QueueRef(const QueueRef &) = delete;
  QueueRef &operator=(const QueueRef &) = delete;
  ERR_QUEUE *get() const { return q_; }
  bool fallback() const { return q_ == &g_fallback; }

 private:
  ERR_QUEUE *q_;
};

void ClearEntries(ERR_QUEUE *q) {
  for (ERR_ENTRY &e : q->entries) {
    e.code = 0;
    e.file = nullptr;
    e.line = -1;
    if ((e.flags & ERR_TEXT_OWNED) && e.text != nullptr) LIB_free(e.text);
    e.text = nullptr;
    e.flags = 0;
  }
  q->newest = 0;
  q->boundary = 0;
  q->last_error = 0;
}

ERR_CODE PopFrom(ERR_QUEUE *q, const char **file, int *line, const char **text, int *flags) {
  if (q == nullptr || q->boundary == q->newest) return 0;
  int i = (q->boundary + 1) % ERR_QUEUE_SLOTS;
  ERR_ENTRY &e = q->entries[i];
  ERR_CODE code = e.code;
  q->boundary = i;
  e.code = 0;
  if (file != nullptr && line != nullptr) {
    if (e.file == nullptr) {
      *file = "NA";
      *line = 0;
    } else {
      *file = e.file;
      *line = e.line;
    }
  }
  if (text != nullptr && flags != nullptr) {
    if (e.text == nullptr) {
      *text = "";
      *flags = 0;
    } else {
      *text = e.text;
      *flags = e.flags;
    }
  }
  return code;
}

const char *LookupName(ERR_CODE key) {
  const char *name = nullptr;
  LIB_R_LOCK(LOCK_ERR_HASH);
  if (g_strings != nullptr) g_strings->Find(key, &name);
  LIB_R_UNLOCK(LOCK_ERR_HASH);
  return name;
}

inline bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Attached texts carry names from outside (paths, a listing's entries). A
// control character among them is written as \xHH, so that one error is
// always one line and a name cannot forge further lines or drive a
// terminal. Other bytes (letters of the ANSI code page, '\' of paths) are
// kept. NULL when the text needs no change, or when the copy cannot be
// made (*failed set then).
char *EscapeControls(const char *text, bool *failed) {
  *failed = false;
  size_t n = 0, controls = 0;
  for (; text[n] != '\0'; ++n) controls += IsControl(static_cast<unsigned char>(text[n])) ? 1 : 0;
  if (controls == 0) return nullptr;
  char *out = static_cast<char *>(LIB_malloc(n + controls * 3 + 1));
  if (out == nullptr) {
    *failed = true;
    return nullptr;
  }
  static const char kHex[] = "0123456789ABCDEF";
  char *w = out;
  for (const unsigned char *r = reinterpret_cast<const unsigned char *>(text); *r != '\0'; ++r) {
    if (IsControl(*r)) {
      *w++ = '\\';
      *w++ = 'x';
      *w++ = kHex[*r >> 4];
      *w++ = kHex[*r & 0xF];
    } else {
      *w++ = static_cast<char>(*r);
    }
  }
  *w = '\0';
  return out;
}

// Formats one line of the queue listing. The common case goes through a
// zeroed 2048-byte buffer; a longer line (a long attached text) is
// formatted again into a block of its own size, so it is neither cut nor
// written past any buffer. `sink` receives the text and its length.
template <typename Sink>
bool FormatLine(ERR_CODE code, const char *file, int line, const char *text, int flags, Sink sink) {
  char codebuf[256];
  ERR_code_text(code, codebuf);
  const char *shown = (flags & ERR_TEXT_STRING) && text != nullptr ? text : "";
  bool failed = false;
  nordaio::Block escaped(EscapeControls(shown, &failed), 0, false);
  if (failed) shown = "";  // the error still shows, without its text
  if (escaped.get() != nullptr) shown = escaped.chars();
  char buf[2048];
  memset(buf, 0, sizeof(buf));
  unsigned long tid = LIB_thread_id();
  int n = snprintf(buf, sizeof(buf), "%lu:%s:%s:%d:%s\n", tid, codebuf, file, line, shown);
  if (n < 0) return false;
  if (static_cast<size_t>(n) < sizeof(buf)) return sink(buf, static_cast<size_t>(n));
  nordaio::Block big;
  if (!big.Alloc(static_cast<size_t>(n) + 1, false)) return false;
  snprintf(big.chars(), static_cast<size_t>(n) + 1, "%lu:%s:%s:%d:%s\n", tid, codebuf, file, line,
           shown);
  return sink(big.chars(), static_cast<size_t>(n));
}

// Pops every queued error of the current queue (oldest first, stopping at
// an empty entry) and hands each formatted line to `sink`.
template <typename Sink>
bool ForEachLine(Sink sink) {
  for (;;) {
    const char *file = nullptr;
    const char *text = nullptr;
    int line = 0;
    int flags = 0;
    ERR_CODE code;
    // Copy the entry out under the fallback guard, format outside it (the
    // formatter takes the name lock).
    nordaio::Block text_copy;
    {
      QueueRef q;
      code = PopFrom(q.get(), &file, &line, &text, &flags);
      if (code == 0) return true;
      if (q.fallback() && text != nullptr && text[0] != '\0') {
        // The fallback's owned text may be released by another thread's
        // push once the guard is dropped.
        char *copy = nordaio::DupString(text);
        if (copy == nullptr) {
          text = "";
        } else {
          text_copy = nordaio::Block(copy, strlen(copy) + 1, false);
          text = copy;
        }
      }
    }
    if (!FormatLine(code, file, line, text, flags, sink)) return false;
  }
}

}  // namespace

// ---- Queues --------------------------------------------------------------

ERR_QUEUE *ERR_thread_queue() {
  uint32_t tid = LIB_thread_id();
  ERR_QUEUE *q = nullptr;

  LIB_R_LOCK(LOCK_ERR);
  bool have_map = g_queues != nullptr;
  bool found = have_map && g_queues->Find(tid, &q);
  LIB_R_UNLOCK(LOCK_ERR);
  if (found) return q;

  if (!have_map) {
    LIB_W_LOCK(LOCK_ERR);
    if (g_queues == nullptr) {
      U32Map<ERR_QUEUE *> *m = nordaio::New<U32Map<ERR_QUEUE *>>();
      if (m != nullptr && !m->Init(16)) {
        nordaio::Delete(m);
        m = nullptr;
      }
      g_queues = m;
    }
    have_map = g_queues != nullptr;
    LIB_W_UNLOCK(LOCK_ERR);
    if (!have_map) return &g_fallback;
  }

  q = static_cast<ERR_QUEUE *>(LIB_malloc(sizeof(ERR_QUEUE)));
  if (q == nullptr) return &g_fallback;
  memset(q, 0, sizeof(*q));
  q->thread_id = tid;

  ERR_QUEUE *old = nullptr;
  bool replaced = false;
  LIB_W_LOCK(LOCK_ERR);
  bool ok = g_queues != nullptr && g_queues->Insert(tid, q, &old, &replaced);
  LIB_W_UNLOCK(LOCK_ERR);
  if (!ok) {
    LIB_free(q);
    return nullptr;
  }
  if (replaced) ReleaseQueue(old);
  nordaio::platform::WatchCurrentThread();
  return q;
}

void ERR_push_error(int lib, int func, int reason, const char *file, int line) {
  QueueRef ref;
  ERR_QUEUE *q = ref.get();
  if (q == nullptr) return;
  q->newest = (q->newest + 1) % ERR_QUEUE_SLOTS;
  if (q->newest == q->boundary) q->boundary = (q->boundary + 1) % ERR_QUEUE_SLOTS;
  ERR_ENTRY &e = q->entries[q->newest];
  e.code = ERR_PACK(lib, func, reason);
  e.file = file;
  e.line = line;
  if ((e.flags & ERR_TEXT_OWNED) && e.text != nullptr) LIB_free(e.text);
  e.text = nullptr;
  e.flags = 0;
}

int ERR_mark() {
  QueueRef ref;
  return ref.get() == nullptr ? 0 : ref.get()->newest;
}

void ERR_drop_to_mark(int mark) {
  QueueRef ref;
  ERR_QUEUE *q = ref.get();
  if (q == nullptr) return;
  while (q->newest != mark && q->newest != q->boundary) {
    ERR_ENTRY &e = q->entries[q->newest];
    if ((e.flags & ERR_TEXT_OWNED) && e.text != nullptr) LIB_free(e.text);
    e.text = nullptr;
    e.flags = 0;
    e.code = 0;
    e.file = nullptr;
    e.line = -1;
    q->newest = (q->newest + ERR_QUEUE_SLOTS - 1) % ERR_QUEUE_SLOTS;
  }
}

void ERR_set_text(char *text, int flags) {
  QueueRef ref;
  ERR_QUEUE *q = ref.get();
  if (q == nullptr) {
    if ((flags & ERR_TEXT_OWNED) && text != nullptr) LIB_free(text);
    return;
  }
  ERR_ENTRY &e = q->entries[q->newest];
  if ((e.flags & ERR_TEXT_OWNED) && e.text != nullptr && e.text != text) LIB_free(e.text);
  e.text = text;
  e.flags = flags;
}

void ERR_attach_text(int count, ...) {
  size_t cap = 64;
  char *buf = static_cast<char *>(LIB_malloc(cap + 1));
  if (buf == nullptr) return;
  buf[0] = '\0';
  size_t len = 0;
  va_list ap;
  va_start(ap, count);
  for (int i = 0; i < count; ++i) {
    const char *s = va_arg(ap, const char *);
    if (s == nullptr) continue;
    size_t n = strlen(s);
    if (len + n > cap) {
      size_t want = len + n + 20;
      char *grown = static_cast<char *>(LIB_realloc(buf, want + 1));
      if (grown == nullptr) {
        LIB_free(buf);
        va_end(ap);
        return;
      }
      buf = grown;
      cap = want;
    }
    memcpy(buf + len, s, n);
    len += n;
    buf[len] = '\0';
  }
  va_end(ap);
  ERR_set_text(buf, ERR_TEXT_OWNED | ERR_TEXT_STRING);
}

void ERR_clear_queue() {
  QueueRef ref;
  if (ref.get() != nullptr) ClearEntries(ref.get());
}

ERR_CODE ERR_pop_error(const char **file, int *line, const char **text, int *flags) {
  QueueRef ref;
  return PopFrom(ref.get(), file, line, text, flags);
}

void ERR_drop_queue(uint32_t thread_id) {
  ERR_QUEUE *q = nullptr;
  LIB_W_LOCK(LOCK_ERR);
  if (g_queues == nullptr) {
    LIB_W_UNLOCK(LOCK_ERR);
    return;
  }
  if (thread_id == 0) thread_id = LIB_thread_id();
  bool removed = g_queues->Erase(thread_id, &q);
  LIB_W_UNLOCK(LOCK_ERR);
  if (removed) ReleaseQueue(q);
}

void ERR_clear_fallback() {
  LockFallback();
  ClearEntries(&g_fallback);
  g_fallback_busy.clear(std::memory_order_release);
}

int ERR_queue_count() {
  LIB_R_LOCK(LOCK_ERR);
  int n = g_queues == nullptr ? 0 : static_cast<int>(g_queues->size());
  LIB_R_UNLOCK(LOCK_ERR);
  return n;
}

// ---- Names ---------------------------------------------------------------

const char *ERR_lib_name(ERR_CODE code) { return LookupName(code & 0xFF000000u); }

const char *ERR_func_name(ERR_CODE code) { return LookupName(code & 0xFFFFF000u); }

const char *ERR_reason_name(ERR_CODE code) {
  const char *name = LookupName(code & 0xFF000FFFu);
  if (name == nullptr) name = LookupName(code & 0x00000FFFu);
  return name;
}

char *ERR_code_text(ERR_CODE code, char *buf) {
  if (buf == nullptr) return nullptr;
  const size_t cap = 200;
  const char *lib = ERR_lib_name(code);
  const char *func = ERR_func_name(code);
  const char *reason = ERR_reason_name(code);
  char libpart[60], funcpart[60], reasonpart[60];
  if (lib != nullptr)
    snprintf(libpart, sizeof(libpart), "%.58s", lib);
  else
    snprintf(libpart, sizeof(libpart), ":lib(%lu) ", static_cast<unsigned long>(code >> 24));
  if (func != nullptr)
    snprintf(funcpart, sizeof(funcpart), ":%.57s", func);
  else
    snprintf(funcpart, sizeof(funcpart), ":func(%lu) ", static_cast<unsigned long>((code >> 12) & 0xFFFu));
  if (reason != nullptr)
    snprintf(reasonpart, sizeof(reasonpart), ":%.57s", reason);
  else
    snprintf(reasonpart, sizeof(reasonpart), ":reason(%lu)", static_cast<unsigned long>(code & 0xFFFu));
  snprintf(buf, cap, "error:%08lX:%.59s%.59s%.59s", static_cast<unsigned long>(code), libpart, funcpart,
           reasonpart);
  return buf;
}

void ERR_add_strings(int lib, ERR_STRING *table) {
  if (table == nullptr) return;
  LIB_R_LOCK(LOCK_ERR_HASH);
  bool have_map = g_strings != nullptr;
  LIB_R_UNLOCK(LOCK_ERR_HASH);
  if (!have_map) {
    LIB_W_LOCK(LOCK_ERR_HASH);
    if (g_strings == nullptr) {
      U32Map<const char *> *m = nordaio::New<U32Map<const char *>>();
      if (m != nullptr && !m->Init(512)) {
        nordaio::Delete(m);
        m = nullptr;
      }
      g_strings = m;
    }
    have_map = g_strings != nullptr;
    LIB_W_UNLOCK(LOCK_ERR_HASH);
    if (!have_map) return;
    ERR_add_base_strings();
  }
  LIB_W_LOCK(LOCK_ERR_HASH);
  for (ERR_STRING *e = table; e->code != 0; ++e) {
    // Library-name rows already carry their number in the library bits.
    e->code |= (static_cast<ERR_CODE>(lib) & 0xFFu) << 24;
    if (g_strings == nullptr || !g_strings->Insert(e->code, e->text)) break;
  }
  LIB_W_UNLOCK(LOCK_ERR_HASH);
}

void ERR_register_reload(void (*reset)()) {
  for (auto &slot : g_reset_hooks) {
    if (slot == reset) return;
    if (slot == nullptr) {
      slot = reset;
      return;
    }
  }
}

void ERR_release_maps() {
  LIB_W_LOCK(LOCK_ERR);
  if (g_queues != nullptr) {
    // Queues still held by threads that have not ended go with the map, so
    // that unloading the library leaks nothing.
    g_queues->ForEach([](uint32_t, ERR_QUEUE *q) { ReleaseQueue(q); });
    nordaio::Delete(g_queues);
    g_queues = nullptr;
  }
  LIB_W_LOCK(LOCK_ERR_HASH);
  nordaio::Delete(g_strings);
  g_strings = nullptr;
  LIB_W_UNLOCK(LOCK_ERR_HASH);
  // With the name map gone, every table must load again at the next attach.
  g_base_pending = true;
  for (auto &reset : g_reset_hooks)
    if (reset != nullptr) reset();
  LIB_W_UNLOCK(LOCK_ERR);
  ERR_clear_fallback();
}

// ---- Text forms ----------------------------------------------------------

char *ERR_queue_text() {
  bool empty;
  {
    QueueRef ref;
    if (ref.get() == nullptr) return nullptr;
    empty = ref.get()->boundary == ref.get()->newest;
  }
  if (empty) {
    ERR_drop_queue(0);
    return nullptr;
  }

  BIO *mem = BIO_new(BIO_s_memory_buffer());
  if (mem == nullptr) return nullptr;
  bool ok = ForEachLine([mem](const char *line, size_t n) {
    return BIO_write(mem, line, static_cast<int>(n)) == static_cast<int>(n);
  });
  (void)ok;  // what was collected is returned even when a line was lost

  char *result = nullptr;
  BUF_MEM *bm = nullptr;
  BIO_ctrl(mem, BIO_C_GET_BUF_MEM_PTR, 0, &bm);
  bool alloc_failed = false;
  if (bm != nullptr && bm->length > 0) {
    result = static_cast<char *>(LIB_malloc(static_cast<size_t>(bm->length) + 1));
    if (result == nullptr) {
      alloc_failed = true;
    } else {
      memcpy(result, bm->data, static_cast<size_t>(bm->length));
      result[bm->length] = '\0';
    }
  }
  if (!alloc_failed) ERR_drop_queue(0);
  BIO_free(mem);
  return result;
}

void ERR_print_queue(FILE *f) {
  if (f == nullptr) return;
  ForEachLine([f](const char *line, size_t n) { return fwrite(line, 1, n, f) == n; });
}

// ---- Last-error number ---------------------------------------------------

int ERR_get_thread_last_error() {
  QueueRef ref;
  ERR_QUEUE *q = ref.get();
  if (q == nullptr) return 0;
  if (q->boundary != q->newest && q->last_error == 0) q->last_error = 12;
  return q->last_error;
}

void ERR_set_thread_last_error(int n) {
  QueueRef ref;
  if (ref.get() != nullptr) ref.get()->last_error = n;
}

void ERR_keep_thread_last_error(int n) {
  QueueRef ref;
  ERR_QUEUE *q = ref.get();
  if (q == nullptr) return;
  // Only a number actually stored counts as set: the generic 12 is stored
  // when the number is asked for, not by the failure paths themselves, so
  // the storage and key-store numbers still reach the caller.
  if (q->last_error == 0) q->last_error = n;
}

// ---- Base tables -----------------------------------------------------------

extern ERR_STRING ERR_str_libraries[];
extern ERR_STRING ERR_str_reasons[];
extern ERR_STRING ERR_str_functs[];

void ERR_add_base_strings() {
  if (!g_base_pending) return;
  LIB_W_LOCK(LOCK_ERR);
  if (!g_base_pending) {
    LIB_W_UNLOCK(LOCK_ERR);
    return;
  }
  g_base_pending = false;
  LIB_W_UNLOCK(LOCK_ERR);
  ERR_add_strings(0, ERR_str_libraries);
  ERR_add_strings(0, ERR_str_reasons);
  ERR_add_strings(ERR_LIB_SYS, ERR_str_functs);
}
