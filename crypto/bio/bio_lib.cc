// The stream object: creation, release, the checked dispatch of every
// operation, and the per-stream extra-data slots.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "crypto/bio/bio.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"

#define ERR_FILE "crypto/bio/bio_lib"

#define CRYPTO_F_SET_EX_DATA 102

BIO *BIO_new(const BIO_METHOD *method) {
  BIO *b = static_cast<BIO *>(LIB_malloc(sizeof(BIO)));
  if (b == nullptr) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  b->method = method;
  b->init = 0;
  b->shutdown = 1;
  b->num = 0;
  b->ptr = nullptr;
  b->references = 1;
  b->size = -1;
  b->ex_data = nullptr;
  // The hook runs only after every field has its default, so it may overwrite them; when it fails,
  // the bare block is freed without calling destroy.
  if (method != nullptr && method->create != nullptr && !method->create(b)) {
    LIB_free(b);
    return nullptr;
  }
  return b;
}

int BIO_free(BIO *b) {
  if (b == nullptr) return 0;
  // The count drops under the stream lock; while references remain (2 becomes 1), the call answers
  // 1 and releases nothing.
  if (LIB_add_locked(&b->references, -1, LOCK_BIO, __FILE__, __LINE__) > 0) return 1;
  // The extra-data slots go before the destroy hook runs, and the hook's return value becomes the
  // result.
  nordaio::Delete(b->ex_data);
  b->ex_data = nullptr;
  int ret = 1;
  if (b->method != nullptr && b->method->destroy != nullptr) ret = b->method->destroy(b);
  LIB_free(b);
  return ret;
}

// Unlike BIO_write and BIO_ctrl, a null stream here is reported as an unsupported method and
// answers -2, not 0.
int BIO_read(BIO *b, void *buf, int len) {
  if (b == nullptr || b->method == nullptr || b->method->bread == nullptr) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_READ, BIO_R_UNSUPPORTED_METHOD);
    return -2;
  }
  // The init flag is checked only after the method, so a stream without a read hook reports the
  // unsupported method even before it is initialised.
  if (!b->init) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_READ, BIO_R_UNINITIALIZED);
    return -2;
  }
  return b->method->bread(b, static_cast<char *>(buf), len);
}

int BIO_write(BIO *b, const void *data, int len) {
  if (b == nullptr) return 0;
  if (b->method == nullptr || b->method->bwrite == nullptr) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_WRITE, BIO_R_UNSUPPORTED_METHOD);
    return -2;
  }
  if (!b->init) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_WRITE, BIO_R_UNINITIALIZED);
    return -2;
  }
  return b->method->bwrite(b, static_cast<const char *>(data), len);
}

int BIO_puts(BIO *b, const char *text) {
  if (b == nullptr || b->method == nullptr || b->method->bputs == nullptr) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_PUTS, BIO_R_UNSUPPORTED_METHOD);
    return -2;
  }
  if (!b->init) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_PUTS, BIO_R_UNINITIALIZED);
    return -2;
  }
  return b->method->bputs(b, text);
}

int BIO_gets(BIO *b, char *buf, int size) {
  if (b == nullptr || b->method == nullptr || b->method->bgets == nullptr) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_GETS, BIO_R_UNSUPPORTED_METHOD);
    return -2;
  }
  if (!b->init) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_GETS, BIO_R_UNINITIALIZED);
    return -2;
  }
  return b->method->bgets(b, buf, size);
}

// No init check is made here, so control commands reach the method's hook even before the stream
// is initialised.
long BIO_ctrl(BIO *b, int cmd, long larg, void *parg) {
  if (b == nullptr) return 0;
  if (b->method == nullptr || b->method->ctrl == nullptr) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_CTRL, BIO_R_UNSUPPORTED_METHOD);
    return -2;
  }
  return b->method->ctrl(b, cmd, larg, parg);
}

int BIO_set_ex_data(BIO *b, int index, void *p) {
  if (b == nullptr || index < 0) return 0;
  if (b->ex_data == nullptr) {
    b->ex_data = nordaio::New<nordaio::Array<void *>>();
    if (b->ex_data == nullptr) {
      ERR_PUT(ERR_LIB_CRYPTO, CRYPTO_F_SET_EX_DATA, ERR_R_MALLOC_FAILURE);
      return 0;
    }
  }
  // The array grows with null entries up to the index: an empty array with index 3 gets four
  // nulls, then slot 3 is set. A failed push leaves the entries already added.
  while (b->ex_data->size() <= static_cast<size_t>(index)) {
    if (!b->ex_data->Push(nullptr)) {
      ERR_PUT(ERR_LIB_CRYPTO, CRYPTO_F_SET_EX_DATA, ERR_R_MALLOC_FAILURE);
      return 0;
    }
  }
  (*b->ex_data)[static_cast<size_t>(index)] = p;
  return 1;
}

void *BIO_get_ex_data(BIO *b, int index) {
  // A missing array or an index past its end answers null, the same as a slot that holds null.
  if (b == nullptr || b->ex_data == nullptr || index < 0 ||
      static_cast<size_t>(index) >= b->ex_data->size())
    return nullptr;
  return (*b->ex_data)[static_cast<size_t>(index)];
}

int BIO_write_formatted(BIO *b, const char *format, ...) {
  char buf[2048];
  memset(buf, 0, sizeof(buf));
  va_list ap;
  va_start(ap, format);
  // vsnprintf returns the length the whole text needs, without the terminator; 3000 here means the
  // buffer holds only a truncated copy, so a 3001-byte block is formatted next.
  int n = vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  // A formatting error still goes through BIO_write, with zero bytes.
  if (n < 0) return BIO_write(b, buf, 0);
  if (static_cast<size_t>(n) < sizeof(buf)) return BIO_write(b, buf, n);
  // Longer than the buffer: format again into a block of the exact size so
  // that the text is written whole.
  nordaio::Block big;
  if (!big.Alloc(static_cast<size_t>(n) + 1, false)) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_WRITE, ERR_R_MALLOC_FAILURE);
    return -1;
  }
  // The first vsnprintf consumed the argument list, so it is started again before the second pass.
  va_start(ap, format);
  vsnprintf(big.chars(), static_cast<size_t>(n) + 1, format, ap);
  va_end(ap);
  return BIO_write(b, big.chars(), n);
}
