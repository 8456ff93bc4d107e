// The SDK token back-ends (ruToken and eToken SDK) as the storage API sees
// them: one table of operations, shared by both, whose impl is the
// back-end's SdkBackend. Every operation on files holds the back-end's
// lock (re-entrant: a listing's callback may call the storage API again),
// so that no load sees a file in the middle of its replace.
#include "crypto/bio/bss_sdk_int.h"

namespace {

SdkBackend *Be(const CADB_BACKEND *t) { return static_cast<SdkBackend *>(t->impl); }

void ReleaseInfo(void *info) { SDK_file_info_free(static_cast<TOKEN_FILE_INFO *>(info)); }

}  // namespace

BIO *SDK_op_open(const CADB_BACKEND *t, const char *path, long flags, const CADB_BIO_ARGS *args) {
  SdkBackend *be = Be(t);
  if (!be->available) return nullptr;
  return CADB_open_stream(&be->method.m, SDK_open, path, flags, args);
}

int SDK_op_access(const CADB_BACKEND *t, const char *path, int) {
  TokenLock lock(&Be(t)->family); return SDK_file_exists(Be(t), path); }

int SDK_op_presence(const CADB_BACKEND *t, const char *path, const CADB_BIO_ARGS *args) {
  TokenLock lock(&Be(t)->family);
  return SDK_presence(Be(t), path, args);
}

int SDK_op_file_mode(const CADB_BACKEND *t, const char *path) {
  TokenLock lock(&Be(t)->family);
  switch (SDK_path_kind(Be(t), path)) {
    case 2:
      return CADB_MODE_DIR;
    case 1:
      return CADB_MODE_FILE;
    default:
      return 0;
  }
}

int SDK_op_remove(const CADB_BACKEND *t, BIO *zeroed, const char *) {
  TokenLock lock(&Be(t)->family);
  int r = SDK_delete(zeroed);
  BIO_free(zeroed);
  return r != 0 ? 1 : 0;
}

int SDK_op_mkdir(const CADB_BACKEND *t, const char *path, const CADB_BIO_ARGS *args) {
  TokenLock lock(&Be(t)->family);
  return CADB_token_mkdir(t, path, args, nullptr);
}

int SDK_op_rmdir(const CADB_BACKEND *t, const char *path, const CADB_BIO_ARGS *args) {
  TokenLock lock(&Be(t)->family);
  if (!SDK_is_dir(Be(t), path)) return 0;
  if (!CADB_token_rmdir_prepare(t, path, args)) return 0;
  return SDK_rmdir(Be(t), path);
}

// Listing: the file itself, or the directory's entries (subdirectories
// first), each subdirectory walked first when the walk is recursive. The
// existence and type questions come first, each a walk of its own.
int SDK_op_by_dir(const CADB_BACKEND *t, const char *path, const CADB_WALK *walk) {
  TokenLock lock(&Be(t)->family);
  SdkBackend *be = Be(t);
  char copy[CADB_PATH_BUF];
  if (!CADB_separator_copy(path, copy)) return 0;
  int kind = SDK_path_kind(be, copy);
  // An absent path lists as 0; a subdirectory that its directory's listing
  // named must be there.
  if (kind < 0 || (kind == 0 && walk->depth > 0)) CADB_walk_failed(walk, copy, kind < 0);
  if (kind <= 0) return 0;
  kind = SDK_path_kind(be, copy);
  if (kind <= 0) {
    // The path was there a moment ago: the question failed.
    CADB_walk_failed(walk, copy, kind < 0);
    return 0;
  }
  if (kind == 1) return CADB_walk_report(walk, copy);

  CADB_LIST *list = CADB_LIST_new();
  if (list == nullptr) return 0;
  int r;
  if (!SDK_list_dir(be, copy, list) || CADB_LIST_incomplete(list)) {
    // A listing that misses entries is no listing: nothing is reported.
    CADB_walk_failed(walk, copy, CADB_LIST_incomplete(list));
    r = 0;
  } else {
    r = CADB_walk_entries(t, copy, list, walk, true, false);
  }
  CADB_LIST_free(list, ReleaseInfo);
  return r;
}

int SDK_op_token_inserted(const CADB_BACKEND *t, const char *path) { return SDK_token_inserted(Be(t), path); }

int SDK_op_get_label(const CADB_BACKEND *t, const char *path, char *buf, int *len) {
  return SDK_get_label(Be(t), path, buf, len);
}

int SDK_op_get_id(const CADB_BACKEND *t, const char *path, char *buf, int *len) {
  return SDK_get_id(Be(t), path, buf, len);
}

int SDK_op_logout(const CADB_BACKEND *t, const char *path) { return SDK_logout(Be(t), path); }

void SDK_op_set_passwd_callback(const CADB_BACKEND *t, CADB_passwd_cb callback) {
  Be(t)->passwd_cb.store(callback, std::memory_order_release);
}
