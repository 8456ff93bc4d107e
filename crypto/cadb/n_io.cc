// The storage API: path classes, streams opened by path, path composition,
// whole-file transfer, file queries, directories and their listing, and the
// dispatch table of the token back-ends.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "crypto/bio/bio.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"
#include "include/nordaio.h"
#include "platform/platform.h"

#define ERR_FILE "crypto/cadb/n_io"

// Walks that could not report every entry (a composed path too long for
// the storage API, or a name no path can spell). Not in the name tables.
#define CADB_F_CADB_BY_DIR 377
#define CADB_R_INVALID_CHARACTER 105
#define CADB_R_STRING_TOO_LONG 107

// The operating system's "invalid name" error (a drive or server prefix).
#define CADB_ERROR_INVALID_NAME 123

namespace plat = nordaio::platform;
using nordaio::AppendString;
using nordaio::BoundedLength;
using nordaio::CopyString;
using nordaio::PrefixEqualsNoCase;
using nordaio::SecureZero;

// ---- Back-end registry -------------------------------------------------------

namespace {

std::atomic<const CADB_BACKEND *> g_backends[CADB_PATH_CLASSES] = {};

bool IsTokenClass(int path_class) {
  return path_class > CADB_PATH_DISK && path_class < CADB_PATH_CLASSES;
}

}  // namespace

void CADB_register_backend(int path_class, const CADB_BACKEND *backend) {
  if (!IsTokenClass(path_class)) return;
  g_backends[path_class].store(backend, std::memory_order_release);
}

const CADB_BACKEND *CADB_backend(int path_class) {
  if (!IsTokenClass(path_class)) return nullptr;
  return g_backends[path_class].load(std::memory_order_acquire);
}

// ---- Lists -------------------------------------------------------------------

struct CADB_LIST {
  nordaio::Array<void *> items;
};

CADB_LIST *CADB_LIST_new() { return nordaio::New<CADB_LIST>(); }

int CADB_LIST_push(CADB_LIST *list, void *item) {
  if (list == nullptr) return 0;
  return list->items.Push(item) ? 1 : 0;
}

extern "C" int CADB_LIST_append(void *list, void *record) {
  if (CADB_LIST_push(static_cast<CADB_LIST *>(list), record)) return 1;
  if (record != nullptr) {
    SecureZero(record, sizeof(ETOKEN_FILE_INFO));
    LIB_free(record);
  }
  return 0;
}

int CADB_LIST_count(const CADB_LIST *list) {
  return list == nullptr ? 0 : static_cast<int>(list->items.size());
}

void *CADB_LIST_item(const CADB_LIST *list, int index) {
  if (list == nullptr || index < 0 || static_cast<size_t>(index) >= list->items.size()) return nullptr;
  return list->items[static_cast<size_t>(index)];
}

void CADB_LIST_free(CADB_LIST *list, void (*release)(void *item)) {
  if (list == nullptr) return;
  if (release != nullptr) {
    for (void *item : list->items) release(item);
  }
  nordaio::Delete(list);
}

// ---- Path classes --------------------------------------------------------------

int CADB_is_ibutton_path(const char *path) { return PrefixEqualsNoCase(path, "iButton") ? 1 : 0; }

int CADB_is_etr2_path(const char *path) { return PrefixEqualsNoCase(path, "eTR2") ? 1 : 0; }

int CADB_is_etoken_path(const char *path) {
  return (PrefixEqualsNoCase(path, "eToken") || PrefixEqualsNoCase(path, "AKS ifdh") ||
          PrefixEqualsNoCase(path, "Aladdin Token JC"))
             ? 1
             : 0;
}

int CADB_is_rutoken_path(const char *path) {
  return (PrefixEqualsNoCase(path, "ruToken") || PrefixEqualsNoCase(path, "Aktiv Co. ruToken")) ? 1 : 0;
}

int CADB_path_class(const char *path) {
  if (path == nullptr) return CADB_PATH_DISK;
  if (CADB_is_ibutton_path(path)) return CADB_PATH_IBUTTON;
  if (CADB_is_etr2_path(path)) return CADB_PATH_ETR2;
  if (CADB_is_etoken_path(path)) return CADB_PATH_ETOKEN;
  if (CADB_is_rutoken_path(path)) return CADB_PATH_RUTOKEN;
  return CADB_PATH_DISK;
}

// ---- Small path helpers --------------------------------------------------------

namespace {

void ToBackslashes(char *s) {
  for (; *s != '\0'; ++s) {
    if (*s == '/') *s = '\\';
  }
}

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

// Copies `path` with '/' turned into '\' (the token walks' working copy);
// false when it does not fit in CADB_PATH_MAX characters.
bool SeparatorCopy(const char *path, char *out) {
  if (path == nullptr || BoundedLength(path, CADB_PATH_MAX + 1) > CADB_PATH_MAX) return false;
  CopyString(out, CADB_PATH_BUF, path);
  ToBackslashes(out);
  return true;
}

// dir + one separator + name into out, when the result stays within what
// the storage API accepts (CADB_PATH_MAX - 1 characters); false otherwise,
// so that a listing never hands out a path cut short.
bool JoinPath(char *out, const char *dir, const char *name) {
  size_t d = strlen(dir);
  size_t n = strlen(name);
  bool sep = d > 0 && dir[d - 1] != '\\' && dir[d - 1] != '/';
  if (d + (sep ? 1 : 0) + n >= CADB_PATH_MAX) return false;
  CADB_make_path(out, dir, name, nullptr);
  return true;
}

FILE *FileOf(BIO *b) {
  FILE *f = nullptr;
  BIO_ctrl(b, BIO_C_GET_FILE_PTR, 0, &f);
  return f;
}

// Stores what was written to a stream opened for writing: the stream's
// flush is the commit. A disk stream that still holds its C stream after
// the flush is also asked whether the bytes got out (a full disk shows
// there). True when the content is stored.
bool Commit(BIO *b) {
  bool ok = BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr) > 0;
  if (b->method == BIO_s_file_pointer()) {
    FILE *f = FileOf(b);
    if (f != nullptr && (fflush(f) != 0 || ferror(f))) ok = false;
  }
  return ok;
}

}  // namespace

char *CADB_make_path(char *out, const char *dir, const char *name, const char *ext) {
  if (out == nullptr) return nullptr;
  size_t n;
  if (dir != nullptr) {
    n = CopyString(out, CADB_PATH_BUF, dir);
    // An empty directory part adds no separator: "" + "name" stays
    // relative instead of turning into the root's "\name".
    if (n > 0 && n < CADB_PATH_MAX && out[n - 1] != '\\' && out[n - 1] != '/') {
      out[n++] = '/';
      out[n] = '\0';
    }
  } else {
    n = BoundedLength(out, CADB_PATH_MAX);
    out[n] = '\0';
  }
  if (name != nullptr) n = AppendString(out, CADB_PATH_BUF, name);
  if (ext != nullptr) {
    if (ext[0] != '.') n = AppendString(out, CADB_PATH_BUF, ".");
    n = AppendString(out, CADB_PATH_BUF, ext);
  }
  ToBackslashes(out);
  if (n > 0 && out[n - 1] == '\\') out[n - 1] = '\0';
  return out;
}

namespace {

// Creates every missing directory named by the prefixes of `dirs` that end
// at a '\' (dirs ends with '\'). `dirs` is modified temporarily.
int MakeDirectoryChain(char *dirs) {
  size_t start = 0;
  if (dirs[0] == '\\' && dirs[1] == '\\') {
    // UNC: the server name is no directory; the share is tested first.
    const char *next = strchr(dirs + 2, '\\');
    if (next == nullptr) return 1;
    start = static_cast<size_t>(next - dirs) + 1;
  }
  for (size_t i = start; dirs[i] != '\0'; ++i) {
    if (dirs[i] != '\\') continue;
    dirs[i] = '\0';
    if (dirs[0] != '\0' && plat::Access(dirs, 0) != 0 &&
        plat::LastError() != CADB_ERROR_INVALID_NAME && plat::MakeDirectory(dirs) != 0) {
      // Another thread or process may have created it meanwhile.
      plat::FileStatus st;
      if (plat::Stat(dirs, &st) != 0 || (st.mode & CADB_MODE_DIR) == 0) {
        ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_MKDIR, ERR_R_INTERNAL_ERROR);
        ERR_attach_text(3, "mkdir('", dirs, "')");
        return 0;
      }
    }
    dirs[i] = '\\';
  }
  return 1;
}

}  // namespace

int CADB_make_parent_dirs(const char *path) {
  if (path == nullptr) return 1;
  if (CADB_path_class(path) != CADB_PATH_DISK) return 1;
  // A longer path would have to be cut, and the directories made would
  // belong to another path.
  if (TooLongForFile(path)) {
    ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_MKDIR, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  char copy[CADB_PATH_BUF];
  CopyString(copy, sizeof(copy), path);
  ToBackslashes(copy);
  char *last = strrchr(copy, '\\');
  if (last == nullptr) return 1;
  last[1] = '\0';
  return MakeDirectoryChain(copy);
}

// ---- Opening a stream by path ---------------------------------------------------

namespace {

struct ModeFlags {
  const char *mode;
  long flags;
};

constexpr long kRead = BIO_MODE_CLOSE | BIO_MODE_READ;
constexpr long kWrite = BIO_MODE_CLOSE | BIO_MODE_WRITE;
constexpr long kUpdate = BIO_MODE_CLOSE | BIO_MODE_READ | BIO_MODE_WRITE;

const ModeFlags kModes[] = {
    {"r", kRead},     {"rb", kRead},     {"w", kWrite},      {"wb", kWrite},     {"r+", kUpdate},
    {"rb+", kUpdate}, {"r+b", kUpdate},  {"wb+", kUpdate},   {"w+b", kUpdate},
};

long ModeToFlags(const char *mode) {
  if (mode == nullptr) return 0;
  for (const ModeFlags &m : kModes) {
    if (strcmp(mode, m.mode) == 0) return m.flags;
  }
  return 0;
}

}  // namespace

BIO *CADB_open_bio(const char *path, const char *mode, uint32_t options, void *param) {
  // The mode is checked before anything is created, so that a bad mode
  // never reaches a back-end.
  long flags = ModeToFlags(mode);
  if (flags == 0) return nullptr;

  int path_class = CADB_path_class(path);
  const BIO_METHOD *method;
  if (path_class == CADB_PATH_DISK) {
    method = BIO_s_file_pointer();
  } else {
    const CADB_BACKEND *be = CADB_backend(path_class);
    method = be == nullptr ? nullptr : be->method;
    if (method == nullptr) return nullptr;
  }

  BIO *b = BIO_new(method);
  if (b == nullptr) return nullptr;

  // The disk-file stream takes no stream arguments.
  CADB_BIO_ARGS args = {options, param};
  bool with_args = path_class != CADB_PATH_DISK;
  if (with_args && !BIO_set_ex_data(b, 0, &args)) {
    BIO_free(b);
    return nullptr;
  }
  long r = BIO_ctrl(b, BIO_C_SET_FILENAME, flags, const_cast<char *>(path));
  // The record lives on this stack frame: nobody may find it later.
  if (with_args) BIO_set_ex_data(b, 0, nullptr);
  if (r <= 0) {
    BIO_free(b);
    return nullptr;
  }
  return b;
}

// ---- File queries --------------------------------------------------------------

namespace {

// The 4-character entry name cut at its first blank (or NUL).
void EntryName(const IBUTTON_ENTRY &entry, char out[5]) {
  size_t n = 0;
  while (n < 4 && entry.name[n] != ' ' && entry.name[n] != '\0') {
    out[n] = entry.name[n];
    ++n;
  }
  out[n] = '\0';
}

bool EqualsNoCase(const char *a, const char *b) {
  return strlen(a) == strlen(b) && PrefixEqualsNoCase(a, b);
}

// The iButton table when it can answer: its existence test and its
// directory search are all there.
const CADB_BACKEND *IbuttonBackend() {
  const CADB_BACKEND *be = CADB_backend(CADB_PATH_IBUTTON);
  if (be == nullptr || be->file_exists == nullptr || be->find_first == nullptr || be->find_next == nullptr ||
      be->find_close == nullptr)
    return nullptr;
  return be;
}

}  // namespace

int CADB_ibutton_file_mode(const char *path) {
  char copy[CADB_PATH_BUF];
  if (!SeparatorCopy(path, copy)) return 0;
  const CADB_BACKEND *be = IbuttonBackend();
  if (be == nullptr) return 0;
  if (be->file_exists(copy)) return CADB_MODE_FILE;
  const char *last = strrchr(copy, '\\');
  if (last == nullptr) return 0;
  if (last[1] == '\0') return CADB_MODE_DIR;
  const char *component = last + 1;

  IBUTTON_FINDER finder;
  memset(&finder, 0, sizeof(finder));
  bool match = false;
  // The search runs to its end; the session is closed in every case.
  for (int r = be->find_first(copy, &finder); r > 0; r = be->find_next(&finder)) {
    char name[5];
    EntryName(finder.parse.entry, name);
    if (finder.parse.entry.ext == IBUTTON_EXT_DIR && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
        EqualsNoCase(name, component)) {
      match = true;
    }
  }
  be->find_close(&finder);
  return match ? CADB_MODE_DIR : 0;
}

namespace {

int Etr2Mode(const char *path) {
  const CADB_BACKEND *be = CADB_backend(CADB_PATH_ETR2);
  if (be == nullptr || be->file_mode == nullptr) return 0;
  return be->file_mode(path);
}

int DiskMode(const char *path) {
  plat::FileStatus st;
  if (plat::Stat(path, &st) != 0) return 0;
  return static_cast<int>(st.mode);
}

// Calls a path query of the eToken / ruToken back-end; 0 without one.
int SdkQuery(int path_class, int (*CADB_BACKEND::*entry)(const char *), const char *path) {
  const CADB_BACKEND *be = CADB_backend(path_class);
  if (be == nullptr || be->*entry == nullptr) return 0;
  return (be->*entry)(path);
}

int FileExists(const char *path) {
  switch (CADB_path_class(path)) {
    case CADB_PATH_IBUTTON:
      return CADB_ibutton_file_mode(path) != 0 ? 1 : 0;
    case CADB_PATH_ETR2:
      return Etr2Mode(path) != 0 ? 1 : 0;
    case CADB_PATH_ETOKEN:
    case CADB_PATH_RUTOKEN:
      return SdkQuery(CADB_path_class(path), &CADB_BACKEND::file_exists, path) != 0 ? 1 : 0;
    default:
      return plat::Access(path, 0) == 0 ? 1 : 0;
  }
}

// is_file (type bit CADB_MODE_FILE) or is_dir (CADB_MODE_DIR).
int IsType(const char *path, int bit) {
  int path_class = CADB_path_class(path);
  switch (path_class) {
    case CADB_PATH_IBUTTON:
      return (CADB_ibutton_file_mode(path) & bit) != 0 ? 1 : 0;
    case CADB_PATH_ETR2:
      return (Etr2Mode(path) & bit) != 0 ? 1 : 0;
    case CADB_PATH_ETOKEN:
    case CADB_PATH_RUTOKEN:
      return SdkQuery(path_class, bit == CADB_MODE_DIR ? &CADB_BACKEND::is_dir : &CADB_BACKEND::is_file,
                      path);
    default:
      return (DiskMode(path) & bit) != 0 ? 1 : 0;
  }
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
    bool disk = CADB_path_class(copy) == CADB_PATH_DISK;
    // On disk the C runtime's file is read directly: the stream would add
    // nothing here but a status query of the file. An open that fails goes
    // the stream's way, which reports why.
    FILE *f = disk ? plat::OpenFile(copy, "rb") : nullptr;
    BIO *b = f != nullptr ? nullptr : CADB_open_bio(copy, "rb", options, param);
    if (f != nullptr) {
      size_t n = len > 0 ? fread(buf, 1, static_cast<size_t>(len), f) : 0;
      // A read error looks like the end of the file (a short count): ask
      // the C runtime which it was.
      bool failed = ferror(f) != 0;
      fclose(f);
      if (failed) {
        ERR_set_thread_last_error(LAST_ERROR_READ);
        ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_READ_FILE, ERR_R_INTERNAL_ERROR);
      } else {
        result = static_cast<int>(n);
      }
    } else if (b == nullptr) {
      ERR_set_thread_last_error(LAST_ERROR_READ);
      ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_READ_FILE, ERR_R_INTERNAL_ERROR);
    } else {
      int n = BIO_read(b, buf, len);
      if (n >= 0 && disk) {
        FILE *bf = FileOf(b);
        if (bf == nullptr || ferror(bf)) n = -1;
      }
      if (n < 0) {
        ERR_set_thread_last_error(LAST_ERROR_READ);
        ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_READ_FILE, ERR_R_INTERNAL_ERROR);
      } else {
        result = n;
      }
      BIO_free(b);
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
      BIO *b = CADB_open_bio(copy, "wb", options, param);
      if (b == nullptr) {
        ERR_set_thread_last_error(LAST_ERROR_WRITE);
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
        if (n == len && stored) return len;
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
  if (CADB_path_class(path) == CADB_PATH_DISK) {
    plat::FileStatus st;
    if (plat::Stat(path, &st) != 0) return -1;
    // A size the int cannot hold is unknown, not a wrong number.
    if (st.size < 0 || st.size > INT_MAX) return -1;
    return static_cast<int>(st.size);
  }
  BIO *b = CADB_open_bio(path, "rb", options, param);
  if (b == nullptr) return -1;
  int size = b->size;
  BIO_free(b);
  return size < 0 ? -1 : size;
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
  int path_class = CADB_path_class(copy);
  if (path_class == CADB_PATH_DISK) plat::MakeWritable(copy);

  if (!FileExists(copy)) {
    if (path_class == CADB_PATH_DISK) plat::RemoveFile(copy);
    return 1;
  }

  char scratch[CADB_ERASE_CHUNK];
  BIO *b = nullptr;
  bool ok = false;
  bool zeros_written = false;
  do {
    int size;
    if (path_class == CADB_PATH_DISK) {
      // Only a regular file is overwritten and removed: a directory, a
      // device or a pipe is no file to erase.
      plat::FileStatus st;
      if (plat::Stat(copy, &st) != 0 || (st.mode & CADB_MODE_FILE) == 0 || st.size > INT_MAX) break;
      size = static_cast<int>(st.size);
    } else {
      size = CADB_file_size_ex(copy, options, param);
    }
    if (size < 0) break;
    b = CADB_open_bio(copy, "r+b", options, param);
    if (b == nullptr) break;
    // A token stream holds the loaded content: drain it, so that the zeros
    // become the file's whole new content.
    if (path_class != CADB_PATH_DISK && !ChunkedTransfer(b, scratch, size, true)) break;
    if (!ChunkedTransfer(b, scratch, size, false)) break;
    zeros_written = true;

    const CADB_BACKEND *be = CADB_backend(path_class);
    if (path_class == CADB_PATH_DISK) {
      // The zeros must reach the medium before the name goes away, or the
      // old bytes stay readable there. If they cannot be pushed out, the
      // file is kept so that the erase can be retried.
      FILE *f = FileOf(b);
      if (f == nullptr || plat::SyncFile(f) != 0) {
        ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_ERASE_FILE, ERR_R_INTERNAL_ERROR);
        ERR_attach_text(3, "fsync('", copy, "')");
        break;
      }
      BIO_free(b);
      b = nullptr;
      if (plat::RemoveFile(copy) != 0) break;
    } else if (path_class == CADB_PATH_IBUTTON) {
      // The commit writes the zeros to the device; when that fails the
      // file is kept so that the erase can be retried.
      bool written = Commit(b);
      BIO_free(b);
      b = nullptr;
      if (!written) break;
      if (be == nullptr || be->delete_file == nullptr || !be->delete_file(copy)) break;
    } else {
      if (be == nullptr || be->delete_bio == nullptr || !be->delete_bio(b)) break;
    }
    ok = true;
  } while (false);

  SecureZero(scratch, sizeof(scratch));
  if (b != nullptr) {
    // Zeros that did not all reach the stream are no content to store;
    // once they all did, the free stores them as it always has.
    if (!ok && !zeros_written) BIO_ctrl(b, BIO_C_DISCARD, 0, nullptr);
    BIO_free(b);
  }
  if (!ok) {
    ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_ERASE_FILE, ERR_R_INTERNAL_ERROR);
    ERR_keep_thread_last_error(LAST_ERROR_STORAGE);
    return 0;
  }
  return 1;
}

// ---- Directories ------------------------------------------------------------------

namespace {

void MarkerPath(char *out, const char *dir, bool ibutton) {
  CADB_make_path(out, dir, "0001", ibutton ? "000" : nullptr);
}

}  // namespace

int CADB_mkdir_ex(const char *path, uint32_t options, void *param) {
  char copy[CADB_PATH_BUF];
  // One trailing separator is dropped first: an iButton path ending in a
  // separator always reads as a directory, whether or not it exists.
  if (!NormalisedCopy(path, copy)) {
    if (path != nullptr) ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_MKDIR, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  if (FileExists(copy)) return IsType(copy, CADB_MODE_DIR);

  int path_class = CADB_path_class(copy);
  if (path_class != CADB_PATH_DISK) {
    // A token directory comes into being with the first file in it.
    char marker[CADB_PATH_BUF];
    MarkerPath(marker, copy, path_class == CADB_PATH_IBUTTON);
    static const char kZero = 0;
    if (!CADB_write_file_ex(marker, &kZero, 1, options, param)) return 0;
    return CADB_erase_file_ex(marker, options, param);
  }

  char dirs[CADB_PATH_BUF + 1];
  CopyString(dirs, sizeof(dirs), copy);
  AppendString(dirs, sizeof(dirs), "\\");
  if (!MakeDirectoryChain(dirs)) return 0;
  // The walk passes over names the system refuses as invalid; make sure
  // the directory is really there before reporting success.
  if (!IsType(copy, CADB_MODE_DIR)) {
    ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_MKDIR, ERR_R_INTERNAL_ERROR);
    ERR_attach_text(3, "mkdir('", copy, "')");
    return 0;
  }
  return 1;
}

int CADB_rmdir_ex(const char *path, uint32_t options, void *param) {
  if (path == nullptr || !IsType(path, CADB_MODE_DIR)) return 0;
  int path_class = CADB_path_class(path);
  if (path_class == CADB_PATH_DISK) {
    plat::MakeWritable(path);
    return plat::RemoveDirectory(path) == 0 ? 1 : 0;
  }
  const CADB_BACKEND *be = CADB_backend(path_class);
  if (be == nullptr || be->rmdir == nullptr) return 0;
  if (path_class != CADB_PATH_IBUTTON) {
    // Writing and erasing the marker makes the back-end reach (and log in
    // to) the directory first. A file of the marker's name that is
    // already there is the caller's: it is neither overwritten nor erased.
    char marker[CADB_PATH_BUF];
    if (!TooLongForFile(path)) {
      MarkerPath(marker, path, false);
      if (!FileExists(marker)) {
        static const char kText[] = "0";
        CADB_write_file_ex(marker, kText, 1, options, param);
        CADB_erase_file_ex(marker, options, param);
      }
    }
    ERR_clear_queue();
  }
  return be->rmdir(path) != 0 ? 1 : 0;
}

// ---- Listing ----------------------------------------------------------------------

namespace {

struct Walk {
  int flags;
  CADB_by_dir_cb callback;
  void *user_data;

  // Hands one path to the callback; false when the callback said stop.
  bool Report(const char *path) const { return callback == nullptr || callback(path, user_data) != 0; }
  bool recursive() const { return (flags & CADB_DIR_RECURSIVE) != 0; }
  bool with_dirs() const { return (flags & CADB_DIR_WITH_DIRS) != 0; }
};

int ByDir(const char *path, const Walk &walk);

// Records that a walk could not hand out an entry's path.
void Unlisted(int reason, const char *dir, const char *name) {
  ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_BY_DIR, reason);
  ERR_attach_text(4, "cannot list '", name, "' in ", dir);
}

bool HasSeparator(const char *name) { return strchr(name, '\\') != nullptr || strchr(name, '/') != nullptr; }

// ---- disk

// Entry names of one directory search, each in its own block.
class NameList {
 public:
  struct Entry {
    char *name;
    bool is_dir;
  };
  NameList() = default;
  NameList(const NameList &) = delete;
  NameList &operator=(const NameList &) = delete;
  ~NameList() {
    for (Entry &e : items_) LIB_free(e.name);
  }
  bool Add(const char *name, bool is_dir) {
    char *copy = nordaio::DupString(name);
    if (copy == nullptr) return false;
    if (!items_.Push(Entry{copy, is_dir})) {
      LIB_free(copy);
      return false;
    }
    return true;
  }
  size_t size() const { return items_.size(); }
  const Entry &operator[](size_t i) const { return items_[i]; }

 private:
  nordaio::Array<Entry> items_;
};

int DiskByDir(const char *path, const Walk &walk) {
  if (BoundedLength(path, CADB_PATH_MAX + 1) > CADB_PATH_MAX) return 0;
  char copy[CADB_PATH_BUF];
  CopyString(copy, sizeof(copy), path);
  CADB_make_path(copy, nullptr, nullptr, nullptr);

  char dir[CADB_PATH_BUF + 1];
  char pattern[CADB_PATH_BUF];
  if (copy[0] == '\0' && path[0] != '\0') {
    // The path was a lone separator: the root directory.
    CopyString(dir, sizeof(dir), "\\");
    CopyString(pattern, sizeof(pattern), "*.*");
  } else if (copy[0] != '\0' && plat::Access(copy, 0) == 0) {
    CopyString(dir, sizeof(dir), copy);
    CopyString(pattern, sizeof(pattern), "*.*");
  } else {
    char *sep = strrchr(copy, '\\');
    if (sep != nullptr) {
      CopyString(pattern, sizeof(pattern), sep + 1);
      if (sep == copy) {
        CopyString(dir, sizeof(dir), "\\");  // a pattern in the root
      } else {
        *sep = '\0';
        CopyString(dir, sizeof(dir), copy);
      }
    } else {
      if (!plat::CurrentDirectory(dir, CADB_PATH_BUF)) return 0;
      CopyString(pattern, sizeof(pattern), copy);
    }
    if (dir[0] == '\0' || pattern[0] == '\0') return 0;
  }
  size_t dlen = strlen(dir);
  if (dir[dlen - 1] == ':') AppendString(dir, sizeof(dir), "\\");  // a bare drive: its root

  plat::FileStatus st;
  if (plat::Stat(dir, &st) != 0) return 1;
  if ((st.mode & CADB_MODE_DIR) == 0) return walk.Report(dir) ? 1 : 0;

  bool complete = true;
  char search[CADB_PATH_BUF + 8];
  char full[CADB_PATH_BUF];
  plat::FindData fd;

  // Reports one entry of the directory; false when the callback said stop.
  auto report = [&](const char *name, bool is_dir) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return true;
    if (is_dir && !walk.with_dirs()) return true;
    if (HasSeparator(name)) {
      Unlisted(CADB_R_INVALID_CHARACTER, dir, name);
      complete = false;
      return true;
    }
    if (!JoinPath(full, dir, name)) {
      Unlisted(CADB_R_STRING_TOO_LONG, dir, name);
      complete = false;
      return true;
    }
    return walk.Report(full);
  };

  // A recursive walk reads the directory's "*.*" first for its
  // subdirectories. Their names are kept, so that no search stays open
  // while they are walked; with the pattern "*.*" the same search also
  // gives this directory's own entries, which are kept for afterwards.
  const bool everything = strcmp(pattern, "*.*") == 0;
  NameList own;
  bool own_read = false;
  if (walk.recursive() && JoinPath(search, dir, "*.*")) {
    NameList subdirs;
    plat::FindHandle *h = plat::FindFirstNames(search, &fd);
    for (bool more = h != nullptr; more; more = plat::FindNext(h, &fd)) {
      if (strcmp(fd.name, ".") == 0 || strcmp(fd.name, "..") == 0) continue;
      if ((fd.is_dir && !subdirs.Add(fd.name, true)) || (everything && !own.Add(fd.name, fd.is_dir))) {
        Unlisted(ERR_R_MALLOC_FAILURE, dir, fd.name);
        complete = false;
        break;
      }
    }
    plat::FindClose(h);
    own_read = everything && complete;
    for (size_t i = 0; i < subdirs.size(); ++i) {
      const char *name = subdirs[i].name;
      char sub[CADB_PATH_BUF];
      if (HasSeparator(name)) {
        Unlisted(CADB_R_INVALID_CHARACTER, dir, name);
        complete = false;
      } else if (!JoinPath(sub, dir, name) || !JoinPath(full, sub, pattern)) {
        Unlisted(CADB_R_STRING_TOO_LONG, dir, name);
        complete = false;
      } else {
        ByDir(full, walk);  // a stop inside ends that subdirectory only
      }
    }
  }

  int result = 1;
  if (own_read) {
    for (size_t i = 0; i < own.size() && result != 0; ++i) {
      if (!report(own[i].name, own[i].is_dir)) result = 0;
    }
  } else {
    if (!JoinPath(search, dir, pattern)) return 0;
    plat::FindHandle *h = plat::FindFirstNames(search, &fd);
    for (bool more = h != nullptr; more; more = plat::FindNext(h, &fd)) {
      if (!report(fd.name, fd.is_dir)) {
        result = 0;
        break;
      }
    }
    plat::FindClose(h);
  }
  return complete ? result : 0;
}

// ---- iButton

int IbuttonByDir(const char *path, const Walk &walk) {
  char copy[CADB_PATH_BUF];
  if (!SeparatorCopy(path, copy)) return 0;
  const CADB_BACKEND *be = IbuttonBackend();
  if (be == nullptr) return 0;
  if (be->file_exists(copy)) return walk.Report(copy) ? 1 : 0;

  char search[CADB_PATH_BUF];
  if (!JoinPath(search, copy, "*.*")) return 0;
  // Paths are gathered first: no callback runs while the device session
  // is open, so that a callback may use the same token.
  nordaio::Array<char *> found;
  bool complete = true;
  {
    IBUTTON_FINDER finder;
    memset(&finder, 0, sizeof(finder));
    for (int r = be->find_first(search, &finder); r > 0; r = be->find_next(&finder)) {
      const IBUTTON_ENTRY &entry = finder.parse.entry;
      if (entry.ext == IBUTTON_EXT_DIR && !walk.with_dirs()) continue;
      char name[16];
      EntryName(entry, name);
      if (entry.ext != 0) {
        size_t n = strlen(name);
        snprintf(name + n, sizeof(name) - n, ".%03i", static_cast<int>(entry.ext));
      }
      char full[CADB_PATH_BUF];
      if (!JoinPath(full, copy, name)) {
        Unlisted(CADB_R_STRING_TOO_LONG, copy, name);
        complete = false;
        continue;
      }
      char *kept = nordaio::DupString(full);
      if (kept == nullptr || !found.Push(kept)) {
        LIB_free(kept);
        break;  // what was gathered is still reported
      }
    }
    be->find_close(&finder);
  }
  bool stopped = false;
  for (char *p : found) {
    if (!stopped && !walk.Report(p)) stopped = true;
  }
  for (char *p : found) LIB_free(p);
  return (stopped || !complete) ? 0 : 1;
}

// ---- token listings (eTR2, eToken, ruToken)

void ReleaseInfo(const CADB_BACKEND *be, void *item) {
  if (item == nullptr) return;
  TOKEN_FILE_INFO *info = static_cast<TOKEN_FILE_INFO *>(item);
  if (be != nullptr && be->free_file_info != nullptr) {
    be->free_file_info(info);
  } else {
    SecureZero(info, sizeof(*info));
    LIB_free(info);
  }
}

void ReleaseList(const CADB_BACKEND *be, CADB_LIST *list) {
  for (int i = 0; i < CADB_LIST_count(list); ++i) ReleaseInfo(be, CADB_LIST_item(list, i));
  CADB_LIST_free(list, nullptr);
}

// The entry's name, when it can name an entry of the directory: not empty,
// not "." or "..", no separator (which would name another entry or the
// directory itself, and a recursive walk would never end).
bool InfoName(const TOKEN_FILE_INFO *info, char out[9]) {
  size_t n = BoundedLength(info->name, sizeof(info->name));
  memcpy(out, info->name, n);
  out[n] = '\0';
  return n > 0 && strcmp(out, ".") != 0 && strcmp(out, "..") != 0 && !HasSeparator(out);
}

int Etr2ByDir(const char *path, const Walk &walk) {
  char copy[CADB_PATH_BUF];
  if (!SeparatorCopy(path, copy)) return 0;
  const CADB_BACKEND *be = CADB_backend(CADB_PATH_ETR2);
  if (be == nullptr || be->get_file_info == nullptr) return 0;
  TOKEN_FILE_INFO info;
  memset(&info, 0, sizeof(info));
  if (!be->get_file_info(copy, &info)) return 0;
  if (!info.is_dir) return walk.Report(copy) ? 1 : 0;

  CADB_LIST *list = CADB_LIST_new();
  if (list == nullptr) return 0;
  bool complete = true;
  bool stopped = false;
  if (be->list_dir != nullptr && be->list_dir(copy, list)) {
    for (int i = 0; i < CADB_LIST_count(list) && !stopped; ++i) {
      const TOKEN_FILE_INFO *e = static_cast<const TOKEN_FILE_INFO *>(CADB_LIST_item(list, i));
      char name[9];
      char full[CADB_PATH_BUF];
      if (e == nullptr || !InfoName(e, name)) continue;
      if (!JoinPath(full, copy, name)) {
        Unlisted(CADB_R_STRING_TOO_LONG, copy, name);
        complete = false;
      } else if (!walk.Report(full)) {
        stopped = true;
      }
    }
  }
  ReleaseList(be, list);
  return (stopped || !complete) ? 0 : 1;
}

int SdkByDir(int path_class, const char *path, const Walk &walk) {
  char copy[CADB_PATH_BUF];
  if (!SeparatorCopy(path, copy)) return 0;
  const CADB_BACKEND *be = CADB_backend(path_class);
  if (be == nullptr || be->file_exists == nullptr || be->is_dir == nullptr) return 0;
  if (!be->file_exists(copy)) return 0;
  if (!be->is_dir(copy)) return walk.Report(copy) ? 1 : 0;

  CADB_LIST *list = CADB_LIST_new();
  if (list == nullptr) return 0;
  bool complete = true;
  bool stopped = false;
  if (be->list_dir != nullptr && be->list_dir(copy, list)) {
    int count = CADB_LIST_count(list);
    char name[9];
    char full[CADB_PATH_BUF];
    // Subdirectories first (depth first, in list order), then this
    // directory's own entries.
    if (walk.recursive()) {
      for (int i = 0; i < count; ++i) {
        const TOKEN_FILE_INFO *e = static_cast<const TOKEN_FILE_INFO *>(CADB_LIST_item(list, i));
        if (e == nullptr || !e->is_dir || !InfoName(e, name)) continue;
        if (!JoinPath(full, copy, name)) {
          Unlisted(CADB_R_STRING_TOO_LONG, copy, name);
          complete = false;
        } else {
          ByDir(full, walk);  // a stop inside ends that subdirectory only
        }
      }
    }
    for (int i = 0; i < count && !stopped; ++i) {
      const TOKEN_FILE_INFO *e = static_cast<const TOKEN_FILE_INFO *>(CADB_LIST_item(list, i));
      if (e == nullptr || (e->is_dir && !walk.with_dirs()) || !InfoName(e, name)) continue;
      if (!JoinPath(full, copy, name)) {
        if (!(e->is_dir && walk.recursive())) Unlisted(CADB_R_STRING_TOO_LONG, copy, name);
        complete = false;
      } else if (!walk.Report(full)) {
        stopped = true;
      }
    }
  }
  ReleaseList(be, list);
  return (stopped || !complete) ? 0 : 1;
}

int ByDir(const char *path, const Walk &walk) {
  if (path == nullptr) return 0;
  int path_class = CADB_path_class(path);
  switch (path_class) {
    case CADB_PATH_IBUTTON:
      return IbuttonByDir(path, walk);
    case CADB_PATH_ETR2:
      return Etr2ByDir(path, walk);
    case CADB_PATH_ETOKEN:
    case CADB_PATH_RUTOKEN:
      return SdkByDir(path_class, path, walk);
    default:
      return DiskByDir(path, walk);
  }
}

}  // namespace

// ---- Exports ------------------------------------------------------------------------

extern "C" NORDAIO_API int NORDAIO_CALL CADB_access(const char *path, int mode) {
  if (!LIB_is_ready() || path == nullptr) return 0;
  if (CADB_path_class(path) != CADB_PATH_DISK) return FileExists(path);
  return plat::Access(path, mode) == 0 ? 1 : 0;
}

extern "C" NORDAIO_API int NORDAIO_CALL CADB_file_exists(const char *path) {
  if (!LIB_is_ready() || path == nullptr) return 0;
  return FileExists(path);
}

extern "C" NORDAIO_API int NORDAIO_CALL CADB_is_file(const char *path) {
  if (!LIB_is_ready() || path == nullptr) return 0;
  return IsType(path, CADB_MODE_FILE);
}

extern "C" NORDAIO_API int NORDAIO_CALL CADB_is_dir(const char *path) {
  if (!LIB_is_ready() || path == nullptr) return 0;
  return IsType(path, CADB_MODE_DIR);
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
  if (!LIB_is_ready()) return 0;
  Walk walk = {flags, callback, user_data};
  return ByDir(path, walk);
}
