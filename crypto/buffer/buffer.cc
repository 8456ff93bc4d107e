// The growable byte buffer.
#include "crypto/buffer/buffer.h"

#include <limits.h>
#include <string.h>

#include "crypto/err/err.h"
#include "crypto/internal.h"

#define ERR_FILE "crypto/buffer/buffer"

BUF_MEM *BUF_MEM_new() {
  BUF_MEM *b = static_cast<BUF_MEM *>(LIB_malloc(sizeof(BUF_MEM)));
  if (b == nullptr) {
    ERR_PUT(ERR_LIB_BUF, BUF_F_BUF_MEM_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  b->length = 0;
  b->data = nullptr;
  b->max = 0;
  b->base = nullptr;
  return b;
}

int BUF_MEM_grow(BUF_MEM *b, int len) {
  if (b == nullptr || len < 0) return 0;
  // Shrinking, or asking for the current length, only moves the length; the bytes past it stay in
  // the block.
  if (len <= b->length) {
    b->length = len;
    return len;
  }
  size_t offset = b->data == nullptr ? 0 : static_cast<size_t>(b->data - b->base);
  // The request fits when the room from data to the end of the block (max minus offset) covers
  // len; only the newly counted bytes are zeroed.
  if (b->data != nullptr && static_cast<unsigned>(b->max) - offset >= static_cast<unsigned>(len)) {
    memset(b->data + b->length, 0, static_cast<size_t>(len - b->length));
    b->length = len;
    return len;
  }
  // Room for the read offset and at least four thirds of the request more.
  long long n = static_cast<long long>(b->max) + 4LL * ((static_cast<long long>(len) + 3) / 3);
  // Worked example: max 0 and len 10 give n = 0 + 4 * (13 / 3) = 16. The limit keeps n within
  // range because max is stored as an int.
  if (n > INT_MAX) {
    ERR_PUT(ERR_LIB_BUF, BUF_F_BUF_MEM_GROW, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  char *block;
  if (b->data == nullptr) {
    block = static_cast<char *>(LIB_malloc(static_cast<size_t>(n)));
  } else {
    // A plain resize would leave a copy of the contents in the old block
    // when the allocator moves it; move them ourselves and zero the old.
    block = static_cast<char *>(LIB_malloc(static_cast<size_t>(n)));
    if (block != nullptr) {
      // The whole old block is copied, read offset included, so data keeps its offset from base in
      // the new block.
      memcpy(block, b->base, static_cast<size_t>(b->max));
      nordaio::SecureZero(b->base, static_cast<size_t>(b->max));
      LIB_free(b->base);
    }
  }
  if (block == nullptr) {
    ERR_PUT(ERR_LIB_BUF, BUF_F_BUF_MEM_GROW, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  b->base = block;
  b->data = block + offset;
  b->length = len;
  b->max = static_cast<int>(n);
  return len;
}

void BUF_MEM_free(BUF_MEM *b) {
  if (b == nullptr) return;
  if (b->base != nullptr) {
    nordaio::SecureZero(b->base, static_cast<size_t>(b->max));
    LIB_free(b->base);
  }
  LIB_free(b);
}

namespace {

// Each function code is shifted left by 12 to form the table key; the null entry ends each table.
ERR_STRING kBufFunctions[] = {
    {(ERR_CODE)BUF_F_BUF_MEM_GROW << 12, "BUF_MEM_grow"},
    {(ERR_CODE)BUF_F_BUF_MEM_NEW << 12, "BUF_MEM_new"},
    {(ERR_CODE)BUF_F_BUF_STRDUP << 12, "BUF_strdup"},
    {0, nullptr},
};
ERR_STRING kBufReasons[] = {{0, nullptr}};
// Cleared once the strings are added. Reload, registered with the error module, sets it again so
// that the next call adds them anew.
bool g_buf_pending = true;
void Reload() { g_buf_pending = true; }

}  // namespace

void BUF_add_error_strings() {
  if (!g_buf_pending) return;
  g_buf_pending = false;
  ERR_register_reload(Reload);
  ERR_add_strings(ERR_LIB_BUF, kBufFunctions);
  ERR_add_strings(ERR_LIB_BUF, kBufReasons);
}
