// The memory stream: bytes held in a growable buffer. Reading moves the
// read position and zeroes what it consumed, so no copy of file contents
// is left behind in the block.
#include <string.h>

#include "crypto/bio/bio.h"
#include "crypto/buffer/buffer.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"

// Errors raised in this file are tagged with this name.
#define ERR_FILE "crypto/bio/bss_mem"

namespace {

BUF_MEM *Buf(BIO *b) { return static_cast<BUF_MEM *>(b->ptr); }

int MemCreate(BIO *b) {
  BUF_MEM *bm = BUF_MEM_new();
  if (bm == nullptr) return 0;
  b->shutdown = 1;
  b->init = 1;
  // MemRead returns num when no bytes are held: -1 by default, or whatever
  // BIO_C_SET_BUF_MEM_EOF_RETURN sets.
  b->num = -1;
  b->ptr = bm;
  return 1;
}

int MemDestroy(BIO *b) {
  if (b == nullptr) return 0;
  // The buffer is freed only when the stream owns it (shutdown nonzero). After BIO_CTRL_SET_CLOSE
  // with 0, the caller keeps it.
  if (b->shutdown && b->init && b->ptr != nullptr) {
    BUF_MEM_free(Buf(b));
    b->ptr = nullptr;
  }
  return 1;
}

// Takes bytes from the front, zeroes them and moves data forward. For example, with length 10, a
// read of 4 returns 4, leaving length 6 and data at base+4. A null out just discards the bytes.
int MemRead(BIO *b, char *out, int n) {
  if (n == 0) return 0;
  BUF_MEM *bm = Buf(b);
  if (bm == nullptr) return b->num;
  if (n > bm->length) n = bm->length;
  if (n > 0) {
    if (out != nullptr) memcpy(out, bm->data, static_cast<size_t>(n));
    nordaio::SecureZero(bm->data, static_cast<size_t>(n));
    bm->length -= n;
    // Once everything is consumed, data goes back to base so later writes can use the whole block
    // again.
    if (bm->length == 0)
      bm->data = bm->base;
    else
      bm->data += n;
    return n;
  }
  return b->num;
}

int MemWrite(BIO *b, const char *in, int n) {
  if (in == nullptr) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_MEM_WRITE, BIO_R_NULL_PARAMETER);
    return -1;
  }
  BUF_MEM *bm = Buf(b);
  if (bm == nullptr || n < 0) return -1;
  int old = bm->length;
  // Keeps length+n within int. With old 0x7FFFFFF0 and n 0x20, the write is refused.
  if (n > 0x7FFFFFFF - old) return -1;
  if (n == 0) return 0;
  // With room in the block the bytes go straight behind the held ones:
  // clearing them first, as growing the buffer does, would only be
  // overwritten.
  if (bm->data != nullptr) {
    // Earlier reads have moved data past base, so only max minus that offset is usable. With max
    // 16 and data at base+4, room is 12.
    size_t room = static_cast<size_t>(bm->max) - static_cast<size_t>(bm->data - bm->base);
    if (room >= static_cast<size_t>(old) + static_cast<size_t>(n)) {
      memcpy(bm->data + old, in, static_cast<size_t>(n));
      bm->length = old + n;
      return n;
    }
  }
  // On this path the grow sets the new length, and its result must equal old+n or the write fails.
  if (BUF_MEM_grow(bm, old + n) != old + n) return -1;
  memcpy(bm->data + old, in, static_cast<size_t>(n));
  return n;
}

int MemPuts(BIO *b, const char *text) {
  // A null text reaches MemWrite, which reports NULL_PARAMETER and returns -1.
  if (text == nullptr) return MemWrite(b, nullptr, 0);
  return MemWrite(b, text, static_cast<int>(strlen(text)));
}

// Reads through the first newline, including it, but at most size-1 bytes so the terminator fits.
// For "ab\ncd" with size 10, this reads 3 bytes, "ab\n".
int MemGets(BIO *b, char *buf, int size) {
  BUF_MEM *bm = Buf(b);
  if (bm == nullptr || bm->length <= 0) return 0;
  if (buf == nullptr || size <= 0) return 0;
  int n = bm->length;
  const void *lf = memchr(bm->data, '\n', static_cast<size_t>(bm->length));
  if (lf != nullptr) n = static_cast<int>(static_cast<const char *>(lf) - bm->data) + 1;
  if (n > size - 1) n = size - 1;
  if (n <= 0) return 0;
  int r = MemRead(b, buf, n);
  if (r > 0) buf[r] = '\0';
  return r;
}

long MemCtrl(BIO *b, int cmd, long larg, void *parg) {
  BUF_MEM *bm = Buf(b);
  switch (cmd) {
    case BIO_CTRL_RESET:
      if (bm != nullptr) {
        if (bm->base != nullptr) {
          // The whole block up to max is cleared, not just the bytes still held.
          nordaio::SecureZero(bm->base, static_cast<size_t>(bm->max));
          bm->data = bm->base;
        }
        bm->length = 0;
      }
      return 1;
    case BIO_CTRL_EOF:
      return (bm == nullptr || bm->length == 0) ? 1 : 0;
    case BIO_CTRL_INFO:
      if (parg != nullptr) *static_cast<char **>(parg) = bm == nullptr ? nullptr : bm->data;
      return bm == nullptr ? 0 : bm->length;
    case BIO_CTRL_GET_CLOSE:
      return b->shutdown;
    case BIO_CTRL_SET_CLOSE:
      b->shutdown = static_cast<int>(larg);
      return 1;
    case BIO_CTRL_PENDING:
      return bm == nullptr ? 0 : bm->length;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_C_SET_BUF_MEM:
      // The current buffer is freed only if owned. parg is then adopted, with larg as the new
      // ownership flag.
      MemDestroy(b);
      b->shutdown = static_cast<int>(larg);
      b->ptr = parg;
      return 1;
    case BIO_C_GET_BUF_MEM_PTR:
      if (parg != nullptr) *static_cast<BUF_MEM **>(parg) = bm;
      return 1;
    case BIO_C_SET_BUF_MEM_EOF_RETURN:
      b->num = static_cast<int>(larg);
      return 1;
    default:
      return 0;
  }
}

const BIO_METHOD kMemMethod = {
    BIO_TYPE_MEM, "memory buffer", MemWrite, MemRead, MemPuts, MemGets, MemCtrl, MemCreate, MemDestroy,
};

}  // namespace

const BIO_METHOD *BIO_s_memory_buffer() { return &kMemMethod; }
