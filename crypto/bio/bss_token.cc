// The whole-file token stream shared by every token family: the content,
// the open-mode flags, the failed-write mark, commit and discard, and the
// stream operations; the families supply the hooks (bss_token.h).
#include "crypto/bio/bss_token.h"

#include <string.h>

#include "crypto/buffer/buffer.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"

// The stream core's module: only the stream object itself is reported
// here; everything about a file is reported by its family.
#define ERR_FILE "crypto/bio/bio_lib"

namespace {

BUF_MEM *Buffer(const TOKEN_STREAM *ts) {
  BUF_MEM *bm = nullptr;
  if (ts != nullptr && ts->content != nullptr) BIO_ctrl(ts->content, BIO_C_GET_BUF_MEM_PTR, 0, &bm);
  return bm;
}

bool Available(const TOKEN_FAMILY *f) { return f->available == nullptr || f->available(f); }

// Data may go through when the stream is open with a context and content
// (and, for strict families, the mode allows it).
bool Usable(const BIO *b, const TOKEN_STREAM *ts, uint32_t mode) {
  if (ts == nullptr || !b->init || ts->ctx == nullptr || ts->content == nullptr) return false;
  return !ts->family->strict_modes || (ts->flags & mode) != 0;
}

int Unusable(const TOKEN_STREAM *ts) { return ts != nullptr && ts->family->strict_modes ? -1 : 0; }

// Stores the content when it is pending; settles the stream either way.
int Commit(TOKEN_STREAM *ts, bool keep_old) {
  if (ts == nullptr || ts->ctx == nullptr || ts->content == nullptr || (ts->flags & BIO_MODE_WRITE) == 0) {
    return 1;
  }
  ts->flags &= ~static_cast<uint32_t>(BIO_MODE_WRITE);
  // A write that did not reach the memory copy would replace the file by
  // something the caller never wrote: the file is left as it is.
  if (ts->write_failed) {
    ts->family->report(ts, kTokenStoreRefused);
    ERR_attach_text(1, "a write to the stream failed; the file was left as it was");
    return 0;
  }
  BUF_MEM *bm = Buffer(ts);
  if (bm == nullptr || bm->length < 0) {
    ts->family->report(ts, kTokenStoreRefused);
    return 0;
  }
  // What the copy holds from its read position: for a write open the
  // bytes written, for an update open the loaded bytes not yet read
  // followed by those written.
  if (ts->family->files != nullptr) return TOKEN_files_commit(ts, bm->data, bm->length, keep_old);
  return ts->family->store(ts, bm->data, bm->length, keep_old);
}

// Closes the file after a commit: the content goes, the stream neither
// reads nor writes any more; the context stays until the free.
void CloseFile(BIO *b, TOKEN_STREAM *ts) {
  TOKEN_content_release(ts);
  ts->flags = 0;
  b->init = 0;
}

}  // namespace

// ---- Content --------------------------------------------------------------------

bool TOKEN_content_new(TOKEN_STREAM *ts) {
  TOKEN_content_release(ts);
  BIO *content = BIO_new(BIO_s_memory_buffer());
  if (content == nullptr) return false;
  // An empty file, or one read to its end, answers 0 like a file on disk.
  BIO_ctrl(content, BIO_C_SET_BUF_MEM_EOF_RETURN, 0, nullptr);
  ts->content = content;
  return true;
}

char *TOKEN_content_reserve(TOKEN_STREAM *ts, int size) {
  BUF_MEM *bm = Buffer(ts);
  if (bm == nullptr || size < 0 || BUF_MEM_grow(bm, size) != size) return nullptr;
  return bm->data;
}

void TOKEN_content_set_length(TOKEN_STREAM *ts, int length) {
  BUF_MEM *bm = Buffer(ts);
  if (bm != nullptr && length >= 0 && length <= bm->length) bm->length = length;
}

void TOKEN_content_release(TOKEN_STREAM *ts) {
  if (ts == nullptr || ts->content == nullptr) return;
  // The whole block, beyond the bytes still held: it held the file.
  BUF_MEM *bm = Buffer(ts);
  if (bm != nullptr && bm->base != nullptr && bm->max > 0) nordaio::SecureZero(bm->base, static_cast<size_t>(bm->max));
  BIO_free(ts->content);
  ts->content = nullptr;
}

// ---- The stream ---------------------------------------------------------------------

const TOKEN_FAMILY *TOKEN_family(const BIO *b) {
  if (b == nullptr || b->method == nullptr || b->method->create != TOKEN_stream_create) return nullptr;
  return reinterpret_cast<const TOKEN_METHOD *>(b->method)->family;
}

TOKEN_STREAM *TOKEN_stream(BIO *b) {
  return TOKEN_family(b) != nullptr ? static_cast<TOKEN_STREAM *>(b->ptr) : nullptr;
}

int TOKEN_stream_create(BIO *b) {
  const TOKEN_FAMILY *f = TOKEN_family(b);
  if (f == nullptr || !Available(f)) return 0;
  TOKEN_STREAM *ts = static_cast<TOKEN_STREAM *>(nordaio::ZeroAlloc(sizeof(TOKEN_STREAM)));
  if (ts == nullptr) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_NEW, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  ts->family = f;
  b->init = 0;
  b->num = 0;
  b->ptr = ts;
  return 1;
}

int TOKEN_stream_destroy(BIO *b) {
  TOKEN_STREAM *ts = TOKEN_stream(b);
  if (ts == nullptr) return 0;
  const TOKEN_FAMILY *f = ts->family;
  int r = 1;
  if (!Available(f)) {
    r = 0;  // the context cannot be released without its library
  } else if (!b->shutdown) {
    // The close flag is off: the context is not the stream's to release.
    ts->ctx = nullptr;
  } else if (ts->ctx == nullptr) {
    if (f->free_without_context_fails) r = 0;
  } else {
    if (b->init || f->free_without_context_fails) r = ts->deleted ? 1 : Commit(ts, true);
    f->release(ts);
    ts->ctx = nullptr;
  }
  TOKEN_content_release(ts);
  nordaio::SecureZero(ts, sizeof(*ts));
  LIB_free(ts);
  b->ptr = nullptr;
  b->init = 0;
  return r;
}

int TOKEN_stream_write(BIO *b, const char *data, int len) {
  TOKEN_STREAM *ts = TOKEN_stream(b);
  if (ts == nullptr || data == nullptr || !Available(ts->family) || !Usable(b, ts, BIO_MODE_WRITE))
    return Unusable(ts);
  int n = BIO_write(ts->content, data, len);
  if (n != len) ts->write_failed = true;
  return n;
}

int TOKEN_stream_read(BIO *b, char *buf, int len) {
  TOKEN_STREAM *ts = TOKEN_stream(b);
  if (ts == nullptr || buf == nullptr || !Available(ts->family) || !Usable(b, ts, BIO_MODE_READ))
    return Unusable(ts);
  return BIO_read(ts->content, buf, len);
}

int TOKEN_stream_puts(BIO *b, const char *text) {
  TOKEN_STREAM *ts = TOKEN_stream(b);
  // The open mode is not looked at here.
  if (ts == nullptr || !Available(ts->family) || ts->ctx == nullptr || ts->content == nullptr) return 0;
  int n = BIO_puts(ts->content, text);
  if (text == nullptr || n != static_cast<int>(strlen(text))) ts->write_failed = true;
  return n;
}

int TOKEN_stream_gets(BIO *b, char *buf, int size) {
  TOKEN_STREAM *ts = TOKEN_stream(b);
  if (ts == nullptr || buf == nullptr || size <= 0 || !Available(ts->family) || ts->ctx == nullptr ||
      ts->content == nullptr)
    return 0;
  buf[0] = '\0';
  int n = BIO_gets(ts->content, buf, size);
  if (!ts->family->crlf_lines) return static_cast<int>(nordaio::BoundedLength(buf, static_cast<size_t>(size)));
  if (n <= 0) return 0;
  if (n >= 2 && buf[n - 2] == '\r' && buf[n - 1] == '\n') {
    buf[n - 2] = '\n';
    buf[n - 1] = '\0';
    return n - 1;
  }
  return n;
}

long TOKEN_stream_ctrl(BIO *b, int cmd, long num, void *ptr) {
  TOKEN_STREAM *ts = TOKEN_stream(b);
  if (ts == nullptr || !Available(ts->family)) return 0;
  const TOKEN_FAMILY *f = ts->family;
  switch (cmd) {
    case BIO_CTRL_RESET:
      if (!f->reset_commits) break;
      // A reset commits and closes, as a flush does.
      [[fallthrough]];
    case BIO_CTRL_FLUSH: {
      int r = b->init ? Commit(ts, true) : 1;
      CloseFile(b, ts);
      return r;
    }
    case BIO_C_DISCARD:
      ts->flags &= ~static_cast<uint32_t>(BIO_MODE_WRITE);
      return 1;
    case BIO_C_SET_FILENAME:
      // The stream arguments of this command wait in ex-data slot 0.
      return TOKEN_open(b, num, static_cast<const char *>(ptr),
                        static_cast<const CADB_BIO_ARGS *>(BIO_get_ex_data(b, 0)));
    default:
      break;
  }
  bool handled = false;
  long r = f->ctrl != nullptr ? f->ctrl(ts, b, cmd, num, ptr, &handled) : 0;
  return handled ? r : 0;
}

long TOKEN_open(BIO *b, long flags, const char *path, const CADB_BIO_ARGS *args) {
  TOKEN_STREAM *ts = TOKEN_stream(b);
  if (ts == nullptr || !Available(ts->family)) return 0;
  const TOKEN_FAMILY *f = ts->family;
  // The file the stream has open is stored first.
  if (b->init) {
    int stored = Commit(ts, true);
    CloseFile(b, ts);
    if (!stored && f->reopen_checks_store) {
      f->report(ts, kTokenReopenFailed);
      return 0;
    }
  }
  // Until this open succeeds, freeing the stream stores nothing.
  ts->flags = 0;
  ts->write_failed = false;
  ts->deleted = false;
  b->init = 0;
  TokenLock lock(f);
  long r = f->open(ts, b, flags, path, args);
  // A family with file primitives opens without loading: the load
  // resolves the file and its directory's shadow here.
  if (r > 0 && f->files != nullptr && (flags & BIO_MODE_READ) != 0) r = TOKEN_files_load(ts, b);
  if (r > 0) {
    ts->flags = static_cast<uint32_t>(flags);
  } else {
    // A failed open leaves nothing to read and nothing to store.
    TOKEN_content_release(ts);
  }
  return r;
}

int TOKEN_commit(BIO *b, bool keep_old) {
  TOKEN_STREAM *ts = TOKEN_stream(b);
  if (ts == nullptr || !Available(ts->family)) return 0;
  int r = b->init ? Commit(ts, keep_old) : 1;
  CloseFile(b, ts);
  return r;
}

int TOKEN_delete(BIO *b) {
  TOKEN_STREAM *ts = TOKEN_stream(b);
  if (ts == nullptr || !Available(ts->family) || ts->ctx == nullptr) return 0;
  if (ts->family->files != nullptr) {
    // The file (and a shadow holding it) is overwritten with zeros and
    // deleted; the zeros the stream holds need not be stored first.
    ts->flags &= ~static_cast<uint32_t>(BIO_MODE_WRITE);
    CloseFile(b, ts);
    ts->deleted = true;
    return TOKEN_files_delete(ts);
  }
  if (ts->family->remove == nullptr) return 0;
  int stored = b->init ? Commit(ts, false) : 1;
  CloseFile(b, ts);
  if (!stored) return 0;
  ts->deleted = true;
  return ts->family->remove(ts);
}
