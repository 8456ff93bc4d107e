// Key-store (PSE) transfer: reading a PSE's four files into the crypto
// library's context and writing a context's components back as files,
// through the whole-file operations, so that a PSE directory may be on
// disk or on any token.
//
// Every byte of key material that passes through here lives in a block
// that is zeroed before it is released, on every path out: the component
// buffers read from files (BUFFER_free), the 36-byte random-state area of
// the read and the component area of the write, and the previous content
// of the files a write replaces.
#include <string.h>

#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"
#include "crypto/nordaio/norda.h"
#include "crypto/nordaio/pse.h"
#include "crypto/nordaio/pse_lock.h"
#include "include/nordaio.h"

#define ERR_FILE "crypto/nordaio/nordaio"

namespace {

// The S-box selector every context of this library is given.
constexpr int kSboxSelector = 31;

// Names by storage class: disk, iButton (four characters padded with
// blanks, a dot, a three-digit extension), the other tokens.
const char *const kDiskNames[PSE_FILE_KINDS] = {"mk.db3",  "masks.db3", "kek.opq",
                                                "rand.opq", "keys",      "store.pfx"};
const char *const kIbuttonNames[PSE_FILE_KINDS] = {"mk  .001", "mask.001", "kek .001",
                                                   "rand.001", "keys",     "stor.001"};
const char *const kTokenNames[PSE_FILE_KINDS] = {"a001", "b001", "c001", "d001", "aaaa", "e001"};

// The text of a BUFFER that holds a path: its bytes up to the first NUL
// or its length, copied into `out` (CADB_PATH_BUF bytes). False when the
// buffer is unset or empty, or the text has `limit` characters or more.
bool BufferText(const BUFFER *b, size_t limit, char *out) {
  if (b == nullptr || b->data == nullptr || b->length <= 0) return false;
  size_t n = nordaio::BoundedLength(reinterpret_cast<const char *>(b->data),
                                    static_cast<size_t>(b->length));
  if (n == 0 || n >= limit || n >= CADB_PATH_BUF) return false;
  memcpy(out, b->data, n);
  out[n] = '\0';
  return true;
}

// The path of a component: the context's explicit file path when it has
// one, else the file of that kind in the PSE directory. False when neither
// gives a path the whole-file operations accept.
bool ComponentPath(const PSE_CTX *ctx, int kind, char *out) {
  const BUFFER *explicit_path = kind == PSE_FILE_MKEY    ? ctx->mkey_path
                                : kind == PSE_FILE_MASKS ? ctx->masks_path
                                : kind == PSE_FILE_KEK   ? ctx->kek_path
                                                         : ctx->rand_path;
  if (explicit_path != nullptr && explicit_path->data != nullptr && explicit_path->length > 0) {
    // Whole-file operations refuse CADB_PATH_MAX characters or more.
    return BufferText(explicit_path, CADB_PATH_MAX, out);
  }
  char dir[CADB_PATH_BUF];
  if (!BufferText(ctx->path, PSE_DIR_MAX + 1, dir)) return false;
  return PSE_make_path(out, dir, kind) != nullptr;
}

// A BUFFER released with zeroing when the owner goes.
class BufferOwner {
 public:
  BufferOwner() = default;
  ~BufferOwner() { reset(); }
  BufferOwner(const BufferOwner &) = delete;
  BufferOwner &operator=(const BufferOwner &) = delete;
  BUFFER *get() const { return b_; }
  void reset(BUFFER *b = nullptr) {
    if (b_ != nullptr) BUFFER_free(b_);
    b_ = b;
  }

 private:
  BUFFER *b_ = nullptr;
};

// A context of the crypto library released with its PSE_CTX_free.
class ContextOwner {
 public:
  ContextOwner() = default;
  ~ContextOwner() {
    if (c_ != nullptr) nordaio::Norda().PSE_CTX_free(c_);
  }
  ContextOwner(const ContextOwner &) = delete;
  ContextOwner &operator=(const ContextOwner &) = delete;
  PSE_CTX *get() const { return c_; }
  void set(PSE_CTX *c) { c_ = c; }

 private:
  PSE_CTX *c_ = nullptr;
};

PSE_CTX *NewContext() {
  const nordaio::NordaApi &api = nordaio::Norda();
  PSE_CTX *c = api.PSE_CTX_new();
  if (c != nullptr && api.PSE_CTX_set_sbox != nullptr) api.PSE_CTX_set_sbox(c, kSboxSelector);
  return c;
}

using Setter = norda_PSE_CTX_set_bytes_fn;

// Steps 3 to 5 of the read for one component: unless the context holds it
// already, read its file and hand it to the crypto library. The buffer
// stays with `owner` until the read ends.
bool LoadComponent(PSE_CTX *ctx, int kind, BUFFER *held, Setter set, BufferOwner &owner) {
  if (held != nullptr) return true;
  char path[CADB_PATH_BUF];
  if (!ComponentPath(ctx, kind, path)) {
    ERR_PUT(kind == PSE_FILE_KEK ? ERR_LIB_PSE : ERR_LIB_CADB, PSE_F_PSE_CTX_READ,
            ERR_R_INTERNAL_ERROR);
    return false;
  }
  owner.reset(BUFFER_read_file(path));
  BUFFER *b = owner.get();
  if (b == nullptr || set(ctx, b->data, b->length) == 0) {
    ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_READ, ERR_R_INTERNAL_ERROR);
    return false;
  }
  return true;
}

bool CopyComponent(PSE_CTX *to, const BUFFER *from, Setter set) {
  return from != nullptr && from->data != nullptr && set(to, from->data, from->length) != 0;
}

// Steps 3 to 10 of PSE_CTX_read on a context that is not NULL; the caller
// (PSE_CTX_read) does step 11.
bool ReadSteps(PSE_CTX *ctx, int rand_was_inited) {
  const nordaio::NordaApi &api = nordaio::Norda();

  // The 36-byte random-state area: zeroed when it is released.
  nordaio::Block area(nordaio::ZeroAlloc(PSE_RAND_STATE_LEN), PSE_RAND_STATE_LEN, true);
  if (area.get() == nullptr) {
    ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_READ, ERR_R_INTERNAL_ERROR);
    return false;
  }
  unsigned char *state = area.bytes();

  BufferOwner mkey, masks, kek, rand_file;
  if (!LoadComponent(ctx, PSE_FILE_MKEY, ctx->mkey, api.PSE_CTX_set_mkey, mkey) ||
      !LoadComponent(ctx, PSE_FILE_MASKS, ctx->masks, api.PSE_CTX_set_masks, masks) ||
      !LoadComponent(ctx, PSE_FILE_KEK, ctx->kek, api.PSE_CTX_set_kek, kek)) {
    return false;
  }

  // A spare context with the same keys and flags but no random state, for
  // a second attempt when the state turns out to be bad.
  ContextOwner spare;
  spare.set(NewContext());
  if (spare.get() == nullptr || !CopyComponent(spare.get(), ctx->mkey, api.PSE_CTX_set_mkey) ||
      !CopyComponent(spare.get(), ctx->masks, api.PSE_CTX_set_masks) ||
      !CopyComponent(spare.get(), ctx->kek, api.PSE_CTX_set_kek)) {
    ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_READ, ERR_R_INTERNAL_ERROR);
    return false;
  }
  spare.get()->flags = ctx->flags;

  // The random state: kept in memory when the context holds one, else
  // read from its file. A missing or unreadable file is no error.
  const bool state_in_memory = ctx->rand != nullptr;
  char rand_path[CADB_PATH_BUF] = {0};
  const unsigned char *given = nullptr;
  if (state_in_memory) {
    if (ctx->rand->data != nullptr && ctx->rand->length == PSE_RAND_STATE_LEN) {
      // The crypto library may release the old state before it takes the
      // new one: hand it a copy.
      memcpy(state, ctx->rand->data, PSE_RAND_STATE_LEN);
      given = state;
    }
  } else {
    if (!ComponentPath(ctx, PSE_FILE_RAND, rand_path)) {
      ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_READ, ERR_R_INTERNAL_ERROR);
      return false;
    }
    rand_file.reset(BUFFER_read_file(rand_path));
    ERR_clear_queue();
    BUFFER *b = rand_file.get();
    if (b != nullptr && b->data != nullptr && b->length == PSE_RAND_STATE_LEN) given = b->data;
  }
  if (given != nullptr && api.PSE_CTX_set_rand(ctx, given, PSE_RAND_STATE_LEN) == 0) {
    ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_READ, ERR_R_INTERNAL_ERROR);
    return false;
  }
  nordaio::SecureZero(state, PSE_RAND_STATE_LEN);
  rand_file.reset();

  // First attempt with the flags held at 0; on failure the state is
  // dropped and the spare context opened instead.
  PSE_CTX *opened = ctx;
  const uint32_t flags = ctx->flags;
  ctx->flags = 0;
  int ok = api.PSE_CTX_read(ctx);
  ctx->flags = flags;
  if (ok == 0) {
    ERR_clear_queue();
    if (api.PSE_CTX_read(spare.get()) == 0) {
      ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_READ, ERR_R_INTERNAL_ERROR);
      return false;
    }
    opened = spare.get();
    // The store opens without the state, so the state was what was wrong:
    // only now is its file erased. A read that opens nothing leaves every
    // file of the store as it found it.
    if (!state_in_memory) {
      CADB_erase_file_ex(rand_path, 0, nullptr);
      ERR_clear_queue();
    }
  }

  // A generator that this read initialised: save its state for the next
  // read, where the state came from.
  if (rand_was_inited == 0 && api.PSE_rand_inited() != 0) {
    void *pse = api.PSE_CTX_get_pse(opened, state);
    if (pse == nullptr || api.PSE_rand_save_state(pse) == 0) {
      ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_READ, ERR_R_INTERNAL_ERROR);
      return false;
    }
    bool stored = state_in_memory
                      ? api.PSE_CTX_set_rand(ctx, state, PSE_RAND_STATE_LEN) != 0
                      : CADB_write_file_ex(rand_path, state, PSE_RAND_STATE_LEN, 0, nullptr) ==
                            PSE_RAND_STATE_LEN;
    if (!stored) {
      ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_READ, ERR_R_INTERNAL_ERROR);
      return false;
    }
  }
  return true;
}

// The entries of the thread's queue, taken off it and put back later in
// the same order, with the thread's last-error number: clean-up work whose
// queries empty the queue (token queries do) cannot lose the cause of the
// failure it cleans up after.
class QueueStash {
 public:
  QueueStash() = default;
  QueueStash(const QueueStash &) = delete;
  QueueStash &operator=(const QueueStash &) = delete;

  void Take() {
    count_ = 0;
    for (;;) {
      const char *file = nullptr;
      const char *text = nullptr;
      int line = 0;
      int flags = 0;
      ERR_CODE code = ERR_pop_error(&file, &line, &text, &flags);
      if (code == 0) break;
      if (count_ == kMax) continue;  // cannot happen: the ring holds fewer
      Entry &e = entries_[count_++];
      e.code = code;
      e.file = file;
      e.line = line;
      e.text[0] = '\0';
      if (text != nullptr && (flags & ERR_TEXT_STRING) != 0) {
        nordaio::CopyString(e.text, sizeof(e.text), text);
      }
    }
    // The queue is empty now, so this is the number as it was set.
    last_error_ = ERR_get_thread_last_error();
  }

  void PutBack() const {
    for (int i = 0; i < count_; ++i) {
      const Entry &e = entries_[i];
      ERR_push_error(static_cast<int>(ERR_GET_LIB(e.code)), static_cast<int>(ERR_GET_FUNC(e.code)),
                     static_cast<int>(ERR_GET_REASON(e.code)), e.file, e.line);
      if (e.text[0] != '\0') ERR_attach_text(1, e.text);
    }
    ERR_set_thread_last_error(last_error_);
  }

 private:
  static constexpr int kMax = ERR_QUEUE_SLOTS;
  struct Entry {
    ERR_CODE code;
    const char *file;
    int line;
    char text[400];
  };
  Entry entries_[kMax];
  int count_ = 0;
  int last_error_ = 0;
};

// One file of a key store being written: where it goes, the new content
// (in the work area), and what the name held before.
struct StoreFile {
  char path[CADB_PATH_BUF];
  const unsigned char *content;
  int length;
  uint32_t options;
  BufferOwner previous;  // NULL when the name held no file
};

bool SameContent(const BUFFER *a, const BUFFER *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->length == b->length &&
         (a->length == 0 || memcmp(a->data, b->data, static_cast<size_t>(a->length)) == 0);
}

// Puts back files[0..last]: the previous content where the name held a
// file, nothing (an erase) where it held none. The file whose write failed
// (`last`) is left alone when it still holds its previous content. False
// when some file could not be put back; the causes are queued after the
// cause of the failed write.
bool PutBackStore(StoreFile *files, int last) {
  QueueStash cause;
  cause.Take();
  bool whole = true;
  for (int k = last; k >= 0; --k) {
    StoreFile &f = files[k];
    BUFFER *prev = f.previous.get();
    if (k == last && prev != nullptr) {
      BufferOwner now;
      now.reset(BUFFER_read_file(f.path));
      if (SameContent(now.get(), prev)) continue;
    }
    bool ok = prev != nullptr
                  ? CADB_write_file_ex(f.path, prev->data, prev->length, f.options, nullptr) == prev->length
                  : CADB_erase_file_ex(f.path, 0, nullptr) == 1;
    if (!ok) {
      ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_WRITE, ERR_R_INTERNAL_ERROR);
      whole = false;
    }
  }
  QueueStash restore_errors;
  restore_errors.Take();
  cause.PutBack();
  if (!whole) restore_errors.PutBack();
  return whole;
}

// PSE_CTX_write on a context that is not NULL. All or nothing: the
// components are fetched and the previous content of every file is kept
// before the first file is written; when a file cannot be written, the
// files written before it get their previous content back and the new
// ones go, so the directory holds the whole old store or the whole new.
bool WriteSteps(PSE_CTX *ctx) {
  const nordaio::NordaApi &api = nordaio::Norda();
  constexpr int kFiles = PSE_FILE_RAND + 1;
  // The component work area, one slot per file: zeroed when released.
  nordaio::Block area(nordaio::ZeroAlloc(kFiles * PSE_COMPONENT_MAX), kFiles * PSE_COMPONENT_MAX, true);
  if (area.get() == nullptr) {
    ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_WRITE, ERR_R_INTERNAL_ERROR);
    return false;
  }
  const norda_PSE_CTX_get_bytes_fn getters[kFiles] = {api.PSE_CTX_get_mkey, api.PSE_CTX_get_masks,
                                                      api.PSE_CTX_get_kek, api.PSE_CTX_get_rand};
  StoreFile files[kFiles];
  int count = 0;
  for (int kind = PSE_FILE_MKEY; kind <= PSE_FILE_RAND; ++kind) {
    if (kind == PSE_FILE_RAND && api.PSE_rand_inited() == 0) break;
    StoreFile &f = files[count];
    unsigned char *slot = area.bytes() + kind * PSE_COMPONENT_MAX;
    int length = 0;
    if (getters[kind](ctx, slot, &length) == 0 || length < 0 || length > PSE_COMPONENT_MAX ||
        !ComponentPath(ctx, kind, f.path)) {
      ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_WRITE, ERR_R_INTERNAL_ERROR);
      return false;
    }
    f.content = slot;
    f.length = length;
    // The master key's file is created with the token's attribute 1.
    f.options = kind == PSE_FILE_MKEY ? CADB_ARG_CREATE_ATTR : 0;
    ++count;
  }
  // What the names hold now. A file that is there but cannot be read
  // could not be put back: nothing is written then.
  for (int k = 0; k < count; ++k) {
    // A name whose file cannot be told there or absent is not taken for
    // absent: its file would be erased by a put-back.
    // When the question fails, a read of the file decides.
    int presence = CADB_presence(CADB_backend(CADB_path_class(files[k].path)), files[k].path, nullptr);
    if (presence == 0) continue;
    files[k].previous.reset(BUFFER_read_file(files[k].path));
    if (files[k].previous.get() == nullptr) {
      ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_WRITE, ERR_R_INTERNAL_ERROR);
      return false;
    }
  }
  for (int k = 0; k < count; ++k) {
    StoreFile &f = files[k];
    if (CADB_write_file_ex(f.path, f.content, f.length, f.options, nullptr) != f.length) {
      ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_WRITE, ERR_R_INTERNAL_ERROR);
      PutBackStore(files, k);
      return false;
    }
  }
  return true;
}

}  // namespace

const char *PSE_file_name(const char *dir, int kind) {
  if (kind < 0 || kind >= PSE_FILE_KINDS) return nullptr;
  switch (CADB_path_class(dir)) {
    case CADB_PATH_IBUTTON:
      return kIbuttonNames[kind];
    case CADB_PATH_ETR2:
    case CADB_PATH_ETOKEN:
    case CADB_PATH_RUTOKEN:
      return kTokenNames[kind];
    default:
      return kDiskNames[kind];
  }
}

char *PSE_make_path(char *out, const char *dir, int kind) {
  if (out == nullptr || dir == nullptr) return nullptr;
  if (nordaio::BoundedLength(dir, PSE_DIR_MAX + 1) > PSE_DIR_MAX) return nullptr;
  const char *name = PSE_file_name(dir, kind);
  if (name == nullptr) return nullptr;
  return CADB_make_path(out, dir, name, nullptr);
}

extern "C" NORDAIO_API PSE_CTX *NORDAIO_CALL PSE_CTX_new(void) {
  if (!LIB_is_ready()) return nullptr;
  return NewContext();
}

extern "C" NORDAIO_API int NORDAIO_CALL PSE_CTX_read(PSE_CTX *ctx) {
  if (!LIB_is_ready()) return 0;
  const nordaio::NordaApi &api = nordaio::Norda();
  const int rand_was_inited = api.PSE_rand_inited();
  bool ok;
  if (ctx == nullptr) {
    ERR_set_thread_last_error(LAST_ERROR_BAD_ARGUMENT);
    ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_READ, ERR_R_INTERNAL_ERROR);
    ok = false;
  } else {
    // Another process's (or thread's) transfer of the same store waits.
    nordaio::PseLock lock;
    ok = lock.Acquire(ctx, PSE_F_PSE_CTX_READ) && ReadSteps(ctx, rand_was_inited);
  }
  if (ok) {
    // A success leaves no line of an attempt that failed on the way (the
    // crypto library's first open, a retried query).
    ERR_clear_queue();
    api.ERR_remove_state(0);
    ERR_set_last_error(0);
    return 1;
  }
  if (rand_was_inited == 0 && api.PSE_rand_inited() != 0) api.PSE_rand_close();
  ERR_keep_thread_last_error(LAST_ERROR_PSE);
  ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_READ, ERR_R_CADB_LIB);
  return 0;
}

extern "C" NORDAIO_API int NORDAIO_CALL PSE_CTX_write(PSE_CTX *ctx) {
  if (!LIB_is_ready()) return 0;
  bool ok;
  if (ctx == nullptr) {
    ERR_set_thread_last_error(LAST_ERROR_BAD_ARGUMENT);
    ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_WRITE, ERR_R_INTERNAL_ERROR);
    ok = false;
  } else {
    nordaio::PseLock lock;
    ok = lock.Acquire(ctx, PSE_F_PSE_CTX_WRITE) && WriteSteps(ctx);
  }
  if (ok) {
    ERR_clear_queue();
    ERR_set_last_error(0);
    return 1;
  }
  ERR_keep_thread_last_error(LAST_ERROR_PSE);
  ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_WRITE, ERR_R_CADB_LIB);
  return 0;
}
