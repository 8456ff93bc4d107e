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
#include "crypto/nordaio/pse_txn.h"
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
// already, read its file (or take it from `recorded`, the record of a
// write that could not be finished) and hand it to the crypto library.
// The buffer stays with `owner` until the read ends.
bool LoadComponent(PSE_CTX *ctx, int kind, BUFFER *held, Setter set, BufferOwner &owner,
                   const PSE_RECORD_ITEM *recorded) {
  if (held != nullptr) return true;
  if (recorded != nullptr) {
    if (set(ctx, recorded->content, recorded->length) == 0) {
      ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_READ, ERR_R_INTERNAL_ERROR);
      return false;
    }
    return true;
  }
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

// The component of `kind` in a record, or NULL.
const PSE_RECORD_ITEM *Recorded(const PSE_RECORD *r, int kind) {
  if (r == nullptr) return nullptr;
  for (int i = 0; i < r->count; ++i)
    if (r->items[i].kind == kind) return &r->items[i];
  return nullptr;
}

// The paths the context gives the four files (NULL where it gives none).
struct ContextPaths {
  char buf[PSE_RECORD_COMPONENTS][CADB_PATH_BUF];
  const char *path[PSE_RECORD_COMPONENTS];
  explicit ContextPaths(const PSE_CTX *ctx) {
    for (int k = 0; k < PSE_RECORD_COMPONENTS; ++k) path[k] = ComponentPath(ctx, k, buf[k]) ? buf[k] : nullptr;
  }
};

// Before a transfer: the record beside the master key, if any, is
// finished or erased (pse_txn.h). Where the context gives no master-key
// path there is no place for a record, and nothing to do.
nordaio::pse::Recovery RecoverStore(const PSE_CTX *ctx, int func, nordaio::pse::RecordBytes *bytes,
                                    PSE_RECORD *pending) {
  ContextPaths paths(ctx);
  char record[CADB_PATH_BUF];
  if (paths.path[PSE_FILE_MKEY] == nullptr || !nordaio::pse::RecordPath(paths.path[PSE_FILE_MKEY], record))
    return nordaio::pse::kRecoveryNone;
  return nordaio::pse::Recover(record, paths.path, func, bytes, pending);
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

  // A write that did not finish is finished first. When its files cannot
  // be written (a medium that takes no writes), the store is the one its
  // record holds: the components come from there, and the random-state
  // file is neither read nor erased nor written (the record's own state
  // goes to it once the write is finished; a state used twice would give
  // the generator's output twice).
  nordaio::pse::RecordBytes record_bytes;
  PSE_RECORD pending_store;
  const PSE_RECORD *pending = nullptr;
  switch (RecoverStore(ctx, PSE_F_PSE_CTX_READ, &record_bytes, &pending_store)) {
    case nordaio::pse::kRecoveryFailed:
      ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_READ, ERR_R_INTERNAL_ERROR);
      return false;
    case nordaio::pse::kRecoveryPending:
      pending = &pending_store;
      break;
    default:
      break;
  }
  // What the recovery left on the queue is no cause of this read's.
  ERR_clear_queue();

  BufferOwner mkey, masks, kek, rand_file;
  if (!LoadComponent(ctx, PSE_FILE_MKEY, ctx->mkey, api.PSE_CTX_set_mkey, mkey, Recorded(pending, PSE_FILE_MKEY)) ||
      !LoadComponent(ctx, PSE_FILE_MASKS, ctx->masks, api.PSE_CTX_set_masks, masks,
                     Recorded(pending, PSE_FILE_MASKS)) ||
      !LoadComponent(ctx, PSE_FILE_KEK, ctx->kek, api.PSE_CTX_set_kek, kek, Recorded(pending, PSE_FILE_KEK))) {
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
  } else if (pending == nullptr) {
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
    if (!state_in_memory && pending == nullptr) {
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
    bool stored = state_in_memory    ? api.PSE_CTX_set_rand(ctx, state, PSE_RAND_STATE_LEN) != 0
                  : pending != nullptr ? true
                                       : CADB_write_file_ex(rand_path, state, PSE_RAND_STATE_LEN, 0, nullptr) ==
                                             PSE_RAND_STATE_LEN;
    if (!stored) {
      ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_READ, ERR_R_INTERNAL_ERROR);
      return false;
    }
  }
  return true;
}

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
// cause of the failed write. A refused PIN ends it at once.
bool PutBackStore(StoreFile *files, int last, unsigned refusals) {
  nordaio::pse::QueueStash cause;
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
    if (CADB_login_refusals() != refusals) break;
  }
  nordaio::pse::QueueStash restore_errors;
  restore_errors.Take();
  cause.PutBack();
  if (!whole) restore_errors.PutBack();
  nordaio::pse::Refused(refusals);
  return whole;
}

// The write without a record (no room for one, or a file the library did
// not write under its name): the previous content of every file is kept
// before the first file is written; when a file cannot be written, the
// files written before it get their previous content back and the new
// ones go. All or nothing while the process lives.
bool WriteInMemory(StoreFile *files, int count) {
  const unsigned refusals = CADB_login_refusals();
  // What the names hold now. A file that is there but cannot be read
  // could not be put back, and a name whose file cannot be told there or
  // absent is not taken for absent (a put-back would erase its file):
  // nothing is written then.
  for (int k = 0; k < count; ++k) {
    int presence = CADB_presence(CADB_backend(CADB_path_class(files[k].path)), files[k].path, nullptr);
    if (nordaio::pse::Refused(refusals) || presence < 0) {
      ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_WRITE, ERR_R_INTERNAL_ERROR);
      ERR_attach_text(2, "whether the file is there could not be told; nothing was written: ", files[k].path);
      return false;
    }
    if (presence == 0) continue;
    files[k].previous.reset(BUFFER_read_file(files[k].path));
    if (nordaio::pse::Refused(refusals) || files[k].previous.get() == nullptr) {
      ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_WRITE, ERR_R_INTERNAL_ERROR);
      return false;
    }
  }
  for (int k = 0; k < count; ++k) {
    StoreFile &f = files[k];
    int n = CADB_write_file_ex(f.path, f.content, f.length, f.options, nullptr);
    if (nordaio::pse::Refused(refusals)) {
      // No further file is touched: a put-back would offer the PIN again.
      ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_WRITE, ERR_R_INTERNAL_ERROR);
      return false;
    }
    if (n != f.length) {
      ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_WRITE, ERR_R_INTERNAL_ERROR);
      PutBackStore(files, k, refusals);
      return false;
    }
  }
  return true;
}

// Before a write: every file's name must be there or absent by the
// device's own word (unknown is not absent), and no disk directory may
// stand in a file's place. False, the reason queued, when not; nothing
// has changed then.
bool FilesWritable(const StoreFile *files, int count) {
  const unsigned refusals = CADB_login_refusals();
  for (int k = 0; k < count; ++k) {
    const CADB_BACKEND *be = CADB_backend(CADB_path_class(files[k].path));
    int presence = CADB_presence(be, files[k].path, nullptr);
    bool refused = nordaio::pse::Refused(refusals);
    if (refused || presence < 0) {
      ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_WRITE, ERR_R_INTERNAL_ERROR);
      if (!refused)
        ERR_attach_text(2, "whether the file is there could not be told; nothing was written: ", files[k].path);
      return false;
    }
    if (presence == 1 && CADB_path_class(files[k].path) == CADB_PATH_DISK &&
        be->file_mode(be, files[k].path) == CADB_MODE_DIR) {
      ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_WRITE, ERR_R_INTERNAL_ERROR);
      ERR_attach_text(2, "a directory stands in the file's place; nothing was written: ", files[k].path);
      return false;
    }
  }
  return true;
}

// PSE_CTX_write on a context that is not NULL. All or nothing, across
// crashes too: the components are fetched, an earlier write that did not
// finish is finished, and the new store is written as one transaction
// (pse_txn.h); without room for its record, in memory (WriteInMemory).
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
  PSE_RECORD store;
  memset(&store, 0, sizeof(store));
  int count = 0;
  for (int kind = PSE_FILE_MKEY; kind <= PSE_FILE_RAND; ++kind) {
    // Without a running generator there is no state to write: the old
    // random-state file stays (the next read drops a state that does not
    // belong to the master key).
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
    PSE_RECORD_ITEM &it = store.items[count];
    it.kind = kind;
    memcpy(it.path, f.path, sizeof(it.path));
    it.content = slot;
    it.length = length;
    ++count;
  }
  store.count = count;

  char record[CADB_PATH_BUF];
  if (!nordaio::pse::RecordPath(files[0].path, record)) return WriteInMemory(files, count);
  nordaio::pse::RecordBytes record_bytes;
  PSE_RECORD pending;
  switch (RecoverStore(ctx, PSE_F_PSE_CTX_WRITE, &record_bytes, &pending)) {
    case nordaio::pse::kRecoveryFailed:
      ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_WRITE, ERR_R_INTERNAL_ERROR);
      return false;
    case nordaio::pse::kRecoveryForeign:
      return WriteInMemory(files, count);
    default:
      // A record whose files could not be written is replaced by this
      // one, which holds a whole store of its own.
      break;
  }
  ERR_clear_queue();
  if (!FilesWritable(files, count)) return false;
  switch (nordaio::pse::Commit(record, &store, PSE_F_PSE_CTX_WRITE)) {
    case nordaio::pse::kCommitted:
      return true;
    case nordaio::pse::kNoRoom:
      // Crash safety needs the room for the record; the write does not.
      ERR_clear_queue();
      return WriteInMemory(files, count);
    case nordaio::pse::kNotCommitted:
      break;
  }
  ERR_PUT(ERR_LIB_CADB, PSE_F_PSE_CTX_WRITE, ERR_R_INTERNAL_ERROR);
  return false;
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
