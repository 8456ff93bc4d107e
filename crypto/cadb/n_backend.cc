// The back-end registry of the storage API, the missing back-end, listing
// lists and walks, and the building blocks the token back-ends share.
// Errors are pushed under the storage API's module name.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "crypto/bio/bio.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"

#define ERR_FILE "crypto/cadb/n_io"

using nordaio::BoundedLength;
using nordaio::SecureZero;

// ---- Registry -------------------------------------------------------------------

namespace {

std::atomic<const CADB_BACKEND *> g_backends[CADB_PATH_CLASSES] = {};

bool IsTokenClass(int path_class) { return path_class > CADB_PATH_DISK && path_class < CADB_PATH_CLASSES; }

// ---- The missing back-end: a class whose vendor library is not bound.

BIO *MissingOpen(const CADB_BACKEND *, const char *, long, const CADB_BIO_ARGS *) { return nullptr; }
int MissingAccess(const CADB_BACKEND *, const char *, int) { return 0; }
int MissingMode(const CADB_BACKEND *, const char *) { return 0; }
int MissingSize(const CADB_BACKEND *, const char *, const CADB_BIO_ARGS *) { return -1; }
int MissingRead(const CADB_BACKEND *, const char *, void *, int, const CADB_BIO_ARGS *) { return -1; }
int MissingRemove(const CADB_BACKEND *, BIO *b, const char *) {
  BIO_ctrl(b, BIO_C_DISCARD, 0, nullptr);
  BIO_free(b);
  return 0;
}
int MissingDir(const CADB_BACKEND *, const char *, const CADB_BIO_ARGS *) { return 0; }
int MissingByDir(const CADB_BACKEND *, const char *, const CADB_WALK *) { return 0; }
// Presence and logout: an iButton has nothing to test and nothing to log
// out of, with or without its library.
int MissingQuestion(const CADB_BACKEND *, const char *path) {
  return CADB_path_class(path) == CADB_PATH_IBUTTON ? 1 : 0;
}
// Function codes the SDK back-ends report their label and identifier
// errors under (libraries 70 ETOKEN and 84 RUTOKEN).
constexpr int kFuncGetLabel = 137;
constexpr int kFuncGetId = 138;

// As the SDK back-ends answer while their vendor library is missing: a
// call without a length is refused with the back-end's error.
int MissingText(const char *path, int *len, int func) {
  int cls = CADB_path_class(path);
  if (len == nullptr && (cls == CADB_PATH_ETOKEN || cls == CADB_PATH_RUTOKEN))
    ERR_PUT(cls == CADB_PATH_ETOKEN ? ERR_LIB_ETOKEN : ERR_LIB_RUTOKEN, func, ERR_R_INTERNAL_ERROR);
  return 0;
}
int MissingLabel(const CADB_BACKEND *, const char *path, char *, int *len) {
  return MissingText(path, len, kFuncGetLabel);
}
int MissingId(const CADB_BACKEND *, const char *path, char *, int *len) { return MissingText(path, len, kFuncGetId); }
void MissingCallback(const CADB_BACKEND *, CADB_passwd_cb) {}
// Without its library nothing on the device can be told.
int MissingPresence(const CADB_BACKEND *, const char *path, const CADB_BIO_ARGS *) {
  ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_ERASE_FILE, ERR_R_BIO_LIB);
  ERR_attach_text(2, "no device library is loaded for ", path);
  return -1;
}

const CADB_BACKEND kMissing = {
    "missing",    nullptr,       MissingOpen, MissingAccess, MissingMode,  MissingSize,
    MissingRead,  MissingRemove, MissingDir,  MissingDir,    MissingByDir, MissingQuestion,
    MissingLabel, MissingId,     MissingQuestion, MissingCallback, true, nullptr, MissingPresence,
};

}  // namespace

void CADB_register_backend(int path_class, const CADB_BACKEND *backend) {
  if (!IsTokenClass(path_class)) return;
  g_backends[path_class].store(backend, std::memory_order_release);
}

const CADB_BACKEND *CADB_registered_backend(int path_class) {
  if (!IsTokenClass(path_class)) return nullptr;
  return g_backends[path_class].load(std::memory_order_acquire);
}

const CADB_BACKEND *CADB_backend(int path_class) {
  if (path_class == CADB_PATH_DISK) return CADB_disk_backend();
  const CADB_BACKEND *be = CADB_registered_backend(path_class);
  return be != nullptr ? be : &kMissing;
}

const CADB_BACKEND *CADB_missing_backend() { return &kMissing; }

namespace {
thread_local unsigned t_login_refusals = 0;
thread_local unsigned t_no_room = 0;
thread_local int t_record_writes = 0;
}  // namespace

void CADB_note_login_refused() { ++t_login_refusals; }
unsigned CADB_login_refusals() { return t_login_refusals; }
void CADB_note_no_room() { ++t_no_room; }
unsigned CADB_no_room_count() { return t_no_room; }

const char *CADB_record_name(int path_class) {
  switch (path_class) {
    case CADB_PATH_IBUTTON:
      return CADB_RECORD_IBUTTON_NAME ".126";
    case CADB_PATH_ETR2:
    case CADB_PATH_ETOKEN:
    case CADB_PATH_RUTOKEN:
      return "fffd";
    default:
      return CADB_RECORD_NAME;
  }
}

bool CADB_is_record_name(const char *name) {
  if (name == nullptr) return false;
  const char *last = name;
  for (const char *p = name; *p != '\0'; ++p)
    if (*p == '\\' || *p == '/') last = p + 1;
  const char *r = CADB_RECORD_NAME;
  for (; *last != '\0' && *r != '\0'; ++last, ++r) {
    char c = *last;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != *r) return false;
  }
  return *last == '\0' && *r == '\0';
}

bool CADB_record_write_allowed() { return t_record_writes > 0; }
CADB_RecordWrite::CADB_RecordWrite() { ++t_record_writes; }
CADB_RecordWrite::~CADB_RecordWrite() { --t_record_writes; }

int CADB_presence(const CADB_BACKEND *be, const char *path, const CADB_BIO_ARGS *args) {
  if (be->presence != nullptr) return be->presence(be, path, args);
  return be->access(be, path, 0) != 0 ? 1 : 0;
}

// ---- Lists -------------------------------------------------------------------------

struct CADB_LIST {
  nordaio::Array<void *> items;
  bool incomplete = false;
};

CADB_LIST *CADB_LIST_new() {
  CADB_LIST *list = nordaio::New<CADB_LIST>();
  if (list == nullptr) ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_BY_DIR, ERR_R_MALLOC_FAILURE);
  return list;
}

int CADB_LIST_push(CADB_LIST *list, void *item) {
  if (list == nullptr) return 0;
  if (list->items.Push(item)) return 1;
  ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_BY_DIR, ERR_R_MALLOC_FAILURE);
  list->incomplete = true;
  return 0;
}

extern "C" int CADB_LIST_append(void *list, void *record) {
  if (CADB_LIST_push(static_cast<CADB_LIST *>(list), record)) return 1;
  if (record != nullptr) {
    SecureZero(record, sizeof(ETOKEN_FILE_INFO));
    LIB_free(record);
  }
  return 0;
}

int CADB_LIST_count(const CADB_LIST *list) { return list == nullptr ? 0 : static_cast<int>(list->items.size()); }

void *CADB_LIST_item(const CADB_LIST *list, int index) {
  if (list == nullptr || index < 0 || static_cast<size_t>(index) >= list->items.size()) return nullptr;
  return list->items[static_cast<size_t>(index)];
}

void CADB_LIST_mark_incomplete(CADB_LIST *list) {
  if (list != nullptr) list->incomplete = true;
}

bool CADB_LIST_incomplete(const CADB_LIST *list) { return list != nullptr && list->incomplete; }

void CADB_LIST_free(CADB_LIST *list, void (*release)(void *item)) {
  if (list == nullptr) return;
  if (release != nullptr) {
    for (void *item : list->items) release(item);
  }
  nordaio::Delete(list);
}

// ---- Walks --------------------------------------------------------------------------

int CADB_walk_report(const CADB_WALK *walk, const char *path) {
  return walk->callback == nullptr || walk->callback(path, walk->user_data) != 0 ? 1 : 0;
}

bool CADB_join_path(char *out, const char *dir, const char *name) {
  size_t d = strlen(dir);
  size_t n = strlen(name);
  bool sep = d > 0 && dir[d - 1] != '\\' && dir[d - 1] != '/';
  if (d + (sep ? 1 : 0) + n >= CADB_PATH_MAX) return false;
  CADB_make_path(out, dir, name, nullptr);
  return true;
}

bool CADB_separator_copy(const char *path, char *out) {
  if (path == nullptr || BoundedLength(path, CADB_PATH_MAX + 1) > CADB_PATH_MAX) return false;
  nordaio::CopyString(out, CADB_PATH_BUF, path);
  for (char *p = out; *p != '\0'; ++p) {
    if (*p == '/') *p = '\\';
  }
  return true;
}

void CADB_walk_unlisted(const CADB_WALK *walk, int reason, const char *dir, const char *name) {
  ++walk->failures;
  ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_BY_DIR, reason);
  ERR_attach_text(4, "cannot list '", name, "' in ", dir);
}

void CADB_walk_failed(const CADB_WALK *walk, const char *dir, bool memory) {
  ++walk->failures;
  ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_BY_DIR, memory ? ERR_R_MALLOC_FAILURE : ERR_R_INTERNAL_ERROR);
  ERR_attach_text(2, "cannot list every entry of ", dir);
}

namespace {

// What the entry's name is to a walk. The paths of these tokens name
// entries by identifiers of four hexadecimal digits; any other name would
// name another entry or none (a separator or a longer name reaches into a
// subdirectory, "." and ".." the directory or its parent, a recursive walk
// would never end). An empty name is the library's own shadow, hidden
// from listings.
enum NameUse { kNameHidden, kNameListed, kNameUnusable };

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

NameUse InfoName(const TOKEN_FILE_INFO *info, char out[9]) {
  size_t n = BoundedLength(info->name, sizeof(info->name));
  memcpy(out, info->name, n);
  out[n] = '\0';
  if (n == 0) return kNameHidden;
  bool usable = n == 4;
  for (size_t i = 0; usable && i < n; ++i) usable = IsHexDigit(out[i]);
  if (usable) return kNameListed;
  // Shown by its bytes in the reason: it may hold anything.
  const unsigned char *b = reinterpret_cast<const unsigned char *>(info->name);
  snprintf(out, 9, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  return kNameUnusable;
}

// Queues that an entry whose name no path can hold was not listed.
void Unusable(const CADB_WALK *walk, const char *dir, const char *hex) {
  ++walk->failures;
  ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_BY_DIR, CADB_R_INVALID_CHARACTER);
  ERR_attach_text(4, "cannot list an entry whose name is no identifier of four hexadecimal digits (its first bytes: ",
                  hex, ") in ", dir);
}

}  // namespace

int CADB_walk_entries(const CADB_BACKEND *be, const char *dir, const CADB_LIST *entries, const CADB_WALK *walk,
                      bool descend, bool all_dirs) {
  bool complete = true;
  bool recursive = descend && (walk->flags & CADB_DIR_RECURSIVE) != 0;
  bool with_dirs = all_dirs || (walk->flags & CADB_DIR_WITH_DIRS) != 0;
  int count = CADB_LIST_count(entries);
  char name[9];
  char full[CADB_PATH_BUF];
  // Subdirectories first (depth first, in list order), then this
  // directory's own entries.
  if (recursive) {
    for (int i = 0; i < count; ++i) {
      const TOKEN_FILE_INFO *e = static_cast<const TOKEN_FILE_INFO *>(CADB_LIST_item(entries, i));
      // An unusable name is reported once, by the loop below.
      if (e == nullptr || !e->is_dir || InfoName(e, name) != kNameListed) continue;
      if (!CADB_join_path(full, dir, name)) {
        CADB_walk_unlisted(walk, CADB_R_STRING_TOO_LONG, dir, name);
        complete = false;
      } else {
        ++walk->depth;
        be->by_dir(be, full, walk);  // a stop inside ends that subdirectory only
        --walk->depth;
      }
    }
  }
  for (int i = 0; i < count; ++i) {
    const TOKEN_FILE_INFO *e = static_cast<const TOKEN_FILE_INFO *>(CADB_LIST_item(entries, i));
    if (e == nullptr) continue;
    NameUse use = InfoName(e, name);
    if (use == kNameUnusable) {
      // A subdirectory that this walk neither reports nor enters is no loss.
      if (e->is_dir && !with_dirs && !recursive) continue;
      Unusable(walk, dir, name);
      complete = false;
      continue;
    }
    if ((e->is_dir && !with_dirs) || use == kNameHidden) continue;
    if (!CADB_join_path(full, dir, name)) {
      if (!(e->is_dir && recursive)) CADB_walk_unlisted(walk, CADB_R_STRING_TOO_LONG, dir, name);
      complete = false;
    } else if (!CADB_walk_report(walk, full)) {
      return 0;
    }
  }
  return complete ? 1 : 0;
}

// ---- Building blocks of the token back-ends ---------------------------------------

BIO *CADB_open_stream(const BIO_METHOD *method, long (*open)(BIO *, long, const char *, const CADB_BIO_ARGS *),
                      const char *path, long flags, const CADB_BIO_ARGS *args) {
  BIO *b = BIO_new(method);
  if (b == nullptr) return nullptr;
  if (open(b, flags, path, args) <= 0) {
    BIO_free(b);
    return nullptr;
  }
  return b;
}

int CADB_stream_file_size(const CADB_BACKEND *be, const char *path, const CADB_BIO_ARGS *args) {
  BIO *b = be->open(be, path, BIO_MODE_CLOSE | BIO_MODE_READ, args);
  if (b == nullptr) return -1;
  int size = b->size;
  BIO_free(b);
  return size < 0 ? -1 : size;
}

int CADB_stream_read(const CADB_BACKEND *be, const char *path, void *buf, int len, const CADB_BIO_ARGS *args) {
  BIO *b = be->open(be, path, BIO_MODE_CLOSE | BIO_MODE_READ, args);
  if (b == nullptr) return -1;
  int n = BIO_read(b, buf, len);
  BIO_free(b);
  return n < 0 ? -1 : n;
}

namespace {

void MarkerPath(char *out, const char *dir, const char *ext) { CADB_make_path(out, dir, "0001", ext); }

uint32_t Options(const CADB_BIO_ARGS *args) { return args != nullptr ? args->options : 0; }
void *Param(const CADB_BIO_ARGS *args) { return args != nullptr ? args->param : nullptr; }

}  // namespace

int CADB_token_mkdir(const CADB_BACKEND *be, const char *path, const CADB_BIO_ARGS *args, const char *marker_ext) {
  unsigned refusals = CADB_login_refusals();
  if (be->access(be, path, 0)) return (be->file_mode(be, path) & CADB_MODE_DIR) != 0 ? 1 : 0;
  if (CADB_login_refusals() != refusals) return 0;  // the PIN was refused: no second try
  return CADB_token_mkdir_marker(path, args, marker_ext);
}

int CADB_token_mkdir_marker(const char *path, const CADB_BIO_ARGS *args, const char *marker_ext) {
  char marker[CADB_PATH_BUF];
  MarkerPath(marker, path, marker_ext);
  static const char kZero = 0;
  if (!CADB_write_file_ex(marker, &kZero, 1, Options(args), Param(args))) return 0;
  return CADB_erase_file_ex(marker, Options(args), Param(args));
}

int CADB_token_rmdir_prepare(const CADB_BACKEND *be, const char *path, const CADB_BIO_ARGS *args) {
  // Writing and erasing the marker makes the back-end reach (and log in
  // to) the directory first. A file of the marker's name that is already
  // there is the caller's: it is neither overwritten nor erased. A refused
  // login ends the removal with its reasons kept.
  unsigned refusals = CADB_login_refusals();
  if (BoundedLength(path, CADB_PATH_MAX) < CADB_PATH_MAX) {
    char marker[CADB_PATH_BUF];
    MarkerPath(marker, path, nullptr);
    if (!be->access(be, marker, 0) && CADB_login_refusals() == refusals) {
      static const char kText[] = "0";
      CADB_write_file_ex(marker, kText, 1, Options(args), Param(args));
      if (CADB_login_refusals() == refusals) CADB_erase_file_ex(marker, Options(args), Param(args));
    }
  }
  if (CADB_login_refusals() != refusals) return 0;
  ERR_clear_queue();
  return 1;
}
