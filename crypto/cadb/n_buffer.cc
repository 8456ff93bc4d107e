// Byte buffers: a data block followed by one uncounted NUL, zeroed before
// it is released, and reading a whole file into one.
#include <stdio.h>
#include <string.h>

#include "crypto/bio/bio.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "include/nordaio.h"

#define ERR_FILE "crypto/cadb/n_buffer"

// Returns an empty buffer (null data, length 0). BUFFER_clear and BUFFER_free accept it as it is.
BUFFER *BUFFER_new() {
  BUFFER *b = static_cast<BUFFER *>(LIB_malloc(sizeof(BUFFER)));
  if (b == nullptr) {
    ERR_PUT(ERR_LIB_BUF, BUF_F_BUFFER_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  b->data = nullptr;
  b->length = 0;
  return b;
}

// Copies len bytes of src into a fresh block with one extra NUL after them that length does not
// count. A negative len takes the length from strlen(src), and a null src gives len zeroed bytes.
// For example, "abc" with len -1 gives length 3 and a 4-byte block ending in 0.
BUFFER *BUFFER_new_from(const void *src, int len) {
  if (len < 0) {
    if (src == nullptr) {
      ERR_PUT(ERR_LIB_BUF, BUF_F_BUFFER_NEW_FROM, ERR_R_CADB_LIB);
      return nullptr;
    }
    size_t n = strlen(static_cast<const char *>(src));
    // Keeps the count within int, so len + 1 below cannot overflow.
    if (n > INT32_MAX - 1) {
      ERR_PUT(ERR_LIB_BUF, BUF_F_BUFFER_NEW_FROM, ERR_R_CADB_LIB);
      return nullptr;
    }
    len = static_cast<int>(n);
  }
  BUFFER *b = BUFFER_new();
  if (b == nullptr) {
    ERR_PUT(ERR_LIB_BUF, BUF_F_BUFFER_NEW_FROM, ERR_R_CADB_LIB);
    return nullptr;
  }
  // The extra byte holds the NUL, so data can also be read as a C string.
  unsigned char *data = static_cast<unsigned char *>(LIB_malloc(static_cast<size_t>(len) + 1));
  if (data == nullptr) {
    ERR_set_thread_last_error(LAST_ERROR_NO_MEMORY);
    ERR_PUT(ERR_LIB_BUF, BUF_F_BUFFER_NEW_FROM, ERR_R_MALLOC_FAILURE);
    ERR_PUT(ERR_LIB_BUF, BUF_F_BUFFER_NEW_FROM, ERR_R_CADB_LIB);
    LIB_free(b);
    return nullptr;
  }
  if (src != nullptr)
    memcpy(data, src, static_cast<size_t>(len));
  else
    memset(data, 0, static_cast<size_t>(len));
  data[len] = 0;
  b->data = data;
  b->length = len;
  return b;
}

// Zeroes the block before freeing it and leaves the buffer empty but still allocated, ready to
// refill or free. Null is ignored.
void BUFFER_clear(BUFFER *buffer) {
  if (buffer == nullptr) return;
  if (buffer->data != nullptr) {
    // A negative length is clamped, so nothing is zeroed.
    nordaio::SecureZero(buffer->data, static_cast<size_t>(buffer->length > 0 ? buffer->length : 0));
    LIB_free(buffer->data);
  }
  buffer->data = nullptr;
  buffer->length = 0;
}

void BUFFER_free(BUFFER *buffer) {
  if (buffer == nullptr) return;
  BUFFER_clear(buffer);
  LIB_free(buffer);
}

BUFFER *BUFFER_read_file(const char *path) { return BUFFER_read_file_ex(path, 0, nullptr); }

// Returns null on any failure, with one error queued and the thread's last error kept as a storage
// error.
BUFFER *BUFFER_read_file_ex(const char *path, uint32_t options, void *param) {
  BUFFER *result = nullptr;
  BIO *b = nullptr;
  do {
    // A path of CADB_PATH_MAX characters or more is refused before it is copied into the
    // fixed-size array.
    if (path == nullptr || nordaio::BoundedLength(path, CADB_PATH_MAX) >= CADB_PATH_MAX) break;
    char copy[CADB_PATH_BUF];
    nordaio::CopyString(copy, sizeof(copy), path);
    CADB_make_path(copy, nullptr, nullptr, nullptr);
    b = CADB_open_bio(copy, "rb", options, param);
    if (b == nullptr) break;
    int size = b->size;
    if (size < 0) break;
    result = BUFFER_new_from(nullptr, size);
    if (result == nullptr) break;
    if (BIO_read(b, result->data, size) != size) {
      // A short read drops the partly filled buffer, which BUFFER_free zeroes.
      BUFFER_free(result);
      result = nullptr;
      break;
    }
    // On disk the stream's size is the one taken when the file was opened:
    // a file that has more to give than that (it grew, or its size did not
    // fit the size field) is not read whole.
    if (CADB_path_class(copy) == CADB_PATH_DISK) {
      char probe;
      FILE *f = nullptr;
      BIO_ctrl(b, BIO_C_GET_FILE_PTR, 0, &f);
      // One more read must give 0 bytes with no stream error; a missing file pointer also fails.
      if (f == nullptr || BIO_read(b, &probe, 1) != 0 || ferror(f)) {
        // The probe byte may hold file data, so it is zeroed.
        nordaio::SecureZero(&probe, 1);
        BUFFER_free(result);
        result = nullptr;
        break;
      }
    }
  } while (false);
  if (b != nullptr) BIO_free(b);
  // Every failing step above leaves result null, so this single error entry covers all of them.
  if (result == nullptr) {
    ERR_PUT(ERR_LIB_BUF, BUF_F_BUFFER_READ_FILE, ERR_R_INTERNAL_ERROR);
    ERR_keep_thread_last_error(LAST_ERROR_STORAGE);
  }
  return result;
}
