// The storage API's exports and whole-file transfer: each export
// classifies its path once and drives the back-end of the class through
// its table of operations (crypto/cadb/cadb.h); paths, the registry and
// the disk back-end live beside (n_path.cc, n_backend.cc, n_disk.cc).
#include <limits.h>
#include <string.h>

#include "crypto/bio/bio.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"
#include "include/nordaio.h"
#include "platform/platform.h"

#define ERR_FILE "crypto/cadb/n_io"

using nordaio::BoundedLength;
using nordaio::CopyString;
using nordaio::SecureZero;

namespace {

const CADB_BACKEND *BackendOf(const char *path) { return CADB_backend(CADB_path_class(path)); }

// True when the path is too long for a whole-file operation.
bool TooLongForFile(const char *path) { return BoundedLength(path, CADB_PATH_MAX) >= CADB_PATH_MAX; }

// Copies `path` into `out` (CADB_PATH_BUF bytes) and normalises it; false
// when the path has CADB_PATH_MAX characters or more.
bool NormalisedCopy(const char *path, char *out) {
  if (path == nullptr || TooLongForFile(path)) return false;
  CopyString(out, CADB_PATH_BUF, path);
  CADB_make_path(out, nullptr, nullptr, nullptr);
  // A lone separator is the root, not the empty path.
  if (out[0] == '\0' && path[0] != '\0') CopyString(out, CADB_PATH_BUF, "\\");
  return true;
}

// Stores what was written to a stream opened for writing: the stream's
// flush is the commit. A stream that still holds a C stream after the
// flush is also asked whether the bytes got out (a full disk shows
// there). True when the content is stored.
bool Commit(BIO *b) {
  bool ok = BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr) > 0;
  if (b->method == BIO_s_file_pointer()) {
    FILE *f = nullptr;
    BIO_ctrl(b, BIO_C_GET_FILE_PTR, 0, &f);
    if (f != nullptr && (fflush(f) != 0 || ferror(f))) ok = false;
  }
  return ok;
}

}  // namespace

// ---- Whole-file transfer ---------------------------------------------------------

int CADB_read_file_ex(const char *path, void *buf, int len, uint32_t options, void *param) {
  int result = -1;
  if (path == nullptr || buf == nullptr || TooLongForFile(path)) {
    ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_READ_FILE, ERR_R_INTERNAL_ERROR);
  } else {
    char copy[CADB_PATH_BUF];
    NormalisedCopy(path, copy);
    const CADB_BACKEND *be = BackendOf(copy);
    CADB_BIO_ARGS args = {options, param};
    unsigned refusals = CADB_login_refusals();
    result = be->read(be, copy, buf, len, &args);
    if (result < 0) {
      // A refused PIN tells the caller more than "cannot read".
      if (CADB_login_refusals() == refusals) ERR_set_thread_last_error(LAST_ERROR_READ);
      ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_READ_FILE, ERR_R_INTERNAL_ERROR);
    }
  }
  if (result < 0) {
    ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_READ_FILE, ERR_R_INTERNAL_ERROR);
    ERR_keep_thread_last_error(LAST_ERROR_STORAGE);
    return -1;
  }
  return result;
}

int CADB_write_file_ex(const char *path, const void *data, int len, uint32_t options, void *param) {
  // A negative length is refused before the file is created or truncated.
  if (path != nullptr && data != nullptr && len >= 0 && !TooLongForFile(path)) {
    char copy[CADB_PATH_BUF];
    NormalisedCopy(path, copy);
    if (!CADB_make_parent_dirs(copy)) {
      ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_WRITE_FILE, ERR_R_INTERNAL_ERROR);
    } else {
      const CADB_BACKEND *be = BackendOf(copy);
      CADB_BIO_ARGS args = {options, param};
      unsigned refusals = CADB_login_refusals();
      BIO *b = be->open(be, copy, BIO_MODE_CLOSE | BIO_MODE_WRITE, &args);
      if (b == nullptr) {
        if (CADB_login_refusals() == refusals) ERR_set_thread_last_error(LAST_ERROR_WRITE);
        ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_WRITE_FILE, ERR_R_INTERNAL_ERROR);
      } else {
        int n = BIO_write(b, data, len);
        bool stored = false;
        if (n != len) {
          ERR_set_thread_last_error(LAST_ERROR_WRITE);
          ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_WRITE_FILE, ERR_R_INTERNAL_ERROR);
          // Part of the content is no content: the old file stays.
          BIO_ctrl(b, BIO_C_DISCARD, 0, nullptr);
        } else {
          stored = Commit(b);
          if (!stored) {
            // The back-end's own number (a failed login, say) tells more.
            ERR_keep_thread_last_error(LAST_ERROR_WRITE);
            ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_WRITE_FILE, ERR_R_INTERNAL_ERROR);
          }
        }
        // After the commit (or the discard) the free only releases.
        BIO_free(b);
        if (stored) return len;
      }
    }
  }
  ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_WRITE_FILE, ERR_R_INTERNAL_ERROR);
  if (len != 0) {
    ERR_keep_thread_last_error(LAST_ERROR_STORAGE);
    ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_WRITE_FILE, ERR_R_INTERNAL_ERROR);
  }
  return 0;
}

int CADB_file_size_ex(const char *path, uint32_t options, void *param) {
  if (path == nullptr) return -1;
  const CADB_BACKEND *be = BackendOf(path);
  CADB_BIO_ARGS args = {options, param};
  return be->file_size(be, path, &args);
}

namespace {

// Writes `count` zero bytes (or, with drain, reads `count` bytes) through
// the stream in chunks of CADB_ERASE_CHUNK; false when a chunk comes short.
bool ChunkedTransfer(BIO *b, char *scratch, int count, bool drain) {
  while (count > 0) {
    int chunk = count < CADB_ERASE_CHUNK ? count : CADB_ERASE_CHUNK;
    if (!drain) memset(scratch, 0, static_cast<size_t>(chunk));
    int n = drain ? BIO_read(b, scratch, chunk) : BIO_write(b, scratch, chunk);
    if (n != chunk) return false;
    count -= chunk;
  }
  return true;
}

}  // namespace

int CADB_erase_file_ex(const char *path, uint32_t options, void *param) {
  char copy[CADB_PATH_BUF];
  if (!NormalisedCopy(path, copy)) {
    ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_ERASE_FILE, ERR_R_INTERNAL_ERROR);
    ERR_keep_thread_last_error(LAST_ERROR_STORAGE);
    return 0;
  }
  const CADB_BACKEND *be = BackendOf(copy);
  CADB_BIO_ARGS args = {options, param};
  if (be->erase != nullptr) {
    // The back-end erases by name and says whether it could.
    if (be->erase(be, copy, &args)) return 1;
    ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_ERASE_FILE, ERR_R_INTERNAL_ERROR);
    ERR_keep_thread_last_error(LAST_ERROR_STORAGE);
    return 0;
  }
  // Only a file known to be absent is erased by doing nothing; one whose
  // presence cannot be told (no token, a refused PIN, no library) is not.
  int presence = CADB_presence(be, copy, &args);
  if (presence == 0) return 1;
  if (presence < 0) {
    ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_ERASE_FILE, ERR_R_INTERNAL_ERROR);
    ERR_keep_thread_last_error(LAST_ERROR_STORAGE);
    return 0;
  }

  char scratch[CADB_ERASE_CHUNK];
  BIO *b = nullptr;
  bool ok = false;
  bool zeros_written = false;
  do {
    int size = be->file_size(be, copy, &args);
    if (size < 0) break;
    b = be->open(be, copy, BIO_MODE_CLOSE | BIO_MODE_READ | BIO_MODE_WRITE, &args);
    if (b == nullptr) break;
    // The stream holds the loaded content: drain it, so that the zeros
    // become the file's whole new content.
    if (!ChunkedTransfer(b, scratch, size, true)) break;
    if (!ChunkedTransfer(b, scratch, size, false)) break;
    zeros_written = true;
    BIO *zeroed = b;
    b = nullptr;
    if (!be->remove(be, zeroed, copy)) break;
    ok = true;
  } while (false);

  SecureZero(scratch, sizeof(scratch));
  if (b != nullptr) {
    // Zeros that did not all reach the stream are no content to store.
    if (!zeros_written) BIO_ctrl(b, BIO_C_DISCARD, 0, nullptr);
    BIO_free(b);
  }
  if (!ok) {
    ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_ERASE_FILE, ERR_R_INTERNAL_ERROR);
    ERR_keep_thread_last_error(LAST_ERROR_STORAGE);
    return 0;
  }
  return 1;
}

// ---- Directories --------------------------------------------------------------------

int CADB_mkdir_ex(const char *path, uint32_t options, void *param) {
  char copy[CADB_PATH_BUF];
  // One trailing separator is dropped first: an iButton path ending in a
  // separator always reads as a directory, whether or not it exists.
  if (!NormalisedCopy(path, copy)) {
    if (path != nullptr) ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_MKDIR, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  const CADB_BACKEND *be = BackendOf(copy);
  CADB_BIO_ARGS args = {options, param};
  return be->mkdir(be, copy, &args);
}

int CADB_rmdir_ex(const char *path, uint32_t options, void *param) {
  if (path == nullptr) return 0;
  const CADB_BACKEND *be = BackendOf(path);
  CADB_BIO_ARGS args = {options, param};
  return be->rmdir(be, path, &args) != 0 ? 1 : 0;
}

int CADB_ibutton_file_mode(const char *path) {
  const CADB_BACKEND *be = CADB_backend(CADB_PATH_IBUTTON);
  return path == nullptr ? 0 : be->file_mode(be, path);
}

// ---- Exports ------------------------------------------------------------------------

extern "C" NORDAIO_API int NORDAIO_CALL CADB_access(const char *path, int mode) {
  if (!LIB_is_ready() || path == nullptr) return 0;
  const CADB_BACKEND *be = BackendOf(path);
  return be->access(be, path, mode) != 0 ? 1 : 0;
}

extern "C" NORDAIO_API int NORDAIO_CALL CADB_file_exists(const char *path) {
  if (!LIB_is_ready() || path == nullptr) return 0;
  const CADB_BACKEND *be = BackendOf(path);
  return be->access(be, path, 0) != 0 ? 1 : 0;
}

extern "C" NORDAIO_API int NORDAIO_CALL CADB_is_file(const char *path) {
  if (!LIB_is_ready() || path == nullptr) return 0;
  const CADB_BACKEND *be = BackendOf(path);
  return (be->file_mode(be, path) & CADB_MODE_FILE) != 0 ? 1 : 0;
}

extern "C" NORDAIO_API int NORDAIO_CALL CADB_is_dir(const char *path) {
  if (!LIB_is_ready() || path == nullptr) return 0;
  const CADB_BACKEND *be = BackendOf(path);
  return (be->file_mode(be, path) & CADB_MODE_DIR) != 0 ? 1 : 0;
}

extern "C" NORDAIO_API int NORDAIO_CALL CADB_read_file(const char *path, void *buf, int len) {
  if (!LIB_is_ready()) return -1;
  return CADB_read_file_ex(path, buf, len, 0, nullptr);
}

extern "C" NORDAIO_API int NORDAIO_CALL CADB_write_file(const char *path, const void *data, int len) {
  if (!LIB_is_ready()) return 0;
  return CADB_write_file_ex(path, data, len, 0, nullptr);
}

extern "C" NORDAIO_API int NORDAIO_CALL CADB_erase_file(const char *path) {
  if (!LIB_is_ready()) return 0;
  return CADB_erase_file_ex(path, 0, nullptr);
}

extern "C" NORDAIO_API int NORDAIO_CALL CADB_file_size(const char *path) {
  if (!LIB_is_ready()) return -1;
  return CADB_file_size_ex(path, 0, nullptr);
}

extern "C" NORDAIO_API int NORDAIO_CALL CADB_mkdir(const char *path) {
  if (!LIB_is_ready()) return 0;
  return CADB_mkdir_ex(path, 0, nullptr);
}

extern "C" NORDAIO_API int NORDAIO_CALL CADB_rmdir(const char *path, unsigned int options) {
  if (!LIB_is_ready()) return 0;
  return CADB_rmdir_ex(path, options, nullptr);
}

extern "C" NORDAIO_API int NORDAIO_CALL CADB_by_dir(const char *path, int flags, CADB_by_dir_cb callback,
                                                    void *user_data) {
  if (!LIB_is_ready() || path == nullptr) return 0;
  const CADB_BACKEND *be = BackendOf(path);
  CADB_WALK walk = {flags, callback, user_data, 0, 0};
  int r = be->by_dir(be, path, &walk);
  return walk.failures == 0 ? r : 0;
}
