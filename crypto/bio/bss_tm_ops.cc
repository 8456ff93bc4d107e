// The Touch Memory (iButton) back-end as the storage API sees it: file
// types from the directory search, listings, erase, directories and the
// token questions, over the file system of crypto/bio/bss_tm.cc.
#include <stdio.h>
#include <string.h>

#include "crypto/bio/bss_tm.h"
#include "crypto/bio/bss_token.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"

#define ERR_FILE "crypto/bio/bss_tm"

using nordaio::PrefixEqualsNoCase;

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

bool EqualsNoCase(const char *a, const char *b) { return strlen(a) == strlen(b) && PrefixEqualsNoCase(a, b); }

BIO *TmOpenBio(const CADB_BACKEND *, const char *path, long flags, const CADB_BIO_ARGS *args) {
  if ((flags & BIO_MODE_READ) == 0 && !IBUTTON_check_new_name(path)) return nullptr;
  return CADB_open_stream(BIO_s_touch_memory(), IBUTTON_open, path, flags, args);
}

// True when the device can hold the name as a file or as a directory
// (*as_dir: as a directory); else false with the refusal queued. A path
// that ends in a separator is a directory by its form alone.
bool Holdable(const char *path, bool *as_dir = nullptr) {
  char search[CADB_PATH_BUF];
  unsigned verdict = 0;
  if (CADB_join_path(search, path, "*.*"))
    IBUTTON_parse_path_exact(search, nullptr, nullptr, nullptr, nullptr, &verdict);
  bool dir = (verdict & IBUTTON_EXACT_CHAIN) != 0;
  if (as_dir != nullptr) *as_dir = dir;
  size_t n = strlen(path);
  if (dir || (n > 0 && (path[n - 1] == '\\' || path[n - 1] == '/'))) return true;
  return IBUTTON_check_name(path, 0) != 0;
}

int TmMode(const CADB_BACKEND *, const char *path) { return Holdable(path) ? IBUTTON_file_mode(path) : 0; }

int TmAccess(const CADB_BACKEND *, const char *path, int) {
  return Holdable(path) && IBUTTON_file_mode(path) != 0 ? 1 : 0;
}
int TmPresence(const CADB_BACKEND *, const char *path, const CADB_BIO_ARGS *) {
  char copy[CADB_PATH_BUF];
  if (!IBUTTON_check_name(path, 0)) return -1;
  int r = CADB_separator_copy(path, copy) && IBUTTON_bound() ? IBUTTON_file_presence(copy) : -1;
  // A directory of that name is there too: the erase goes on and refuses it.
  if (r == 0 && (IBUTTON_file_mode(path) & CADB_MODE_DIR) != 0) r = 1;
  if (r < 0) {
    ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_OPEN, ERR_R_INTERNAL_ERROR);
    ERR_attach_text(2, "cannot reach the device for ", path);
  }
  return r;
}

int TmRemove(const CADB_BACKEND *, BIO *zeroed, const char *path) {
  // The commit writes the zeros to the device (nothing of the old content
  // is kept); when that fails the file is kept so that the erase can be
  // retried.
  bool written = TOKEN_commit(zeroed, false) > 0;
  BIO_free(zeroed);
  return written && IBUTTON_delete_file(path) ? 1 : 0;
}

int TmMkdir(const CADB_BACKEND *be, const char *path, const CADB_BIO_ARGS *args) {
  return CADB_token_mkdir(be, path, args, "000");
}

int TmRmdir(const CADB_BACKEND *, const char *path, const CADB_BIO_ARGS *) {
  if (!IBUTTON_check_name(path, 0)) return 0;
  if ((IBUTTON_file_mode(path) & CADB_MODE_DIR) == 0) return 0;
  return IBUTTON_rmdir(path) != 0 ? 1 : 0;
}

// Listing: the file itself, or the entries of the directory the path
// names, gathered first and reported after the device session has ended
// (so that a callback may use the same token). No recursion.
int TmByDir(const CADB_BACKEND *, const char *path, const CADB_WALK *walk) {
  char copy[CADB_PATH_BUF];
  if (!CADB_separator_copy(path, copy)) return 0;
  if (IBUTTON_file_exists(copy)) return CADB_walk_report(walk, copy);

  char search[CADB_PATH_BUF];
  if (!CADB_join_path(search, copy, "*.*")) return 0;
  bool as_dir = false;
  if (!Holdable(copy, &as_dir)) return 0;
  if (!as_dir) return 1;  // a file the device can hold, but none is there
  const bool with_dirs = (walk->flags & CADB_DIR_WITH_DIRS) != 0;
  nordaio::Array<char *> found;
  bool complete = true;
  {
    IBUTTON_FINDER finder;
    memset(&finder, 0, sizeof(finder));
    int first = IBUTTON_find_first(search, &finder);
    if (first < 0) {
      CADB_walk_failed(walk, copy, true);
      complete = false;
    }
    for (int r = first; r > 0; r = IBUTTON_find_next(&finder)) {
      const IBUTTON_ENTRY &entry = finder.parse.entry;
      if (entry.ext == IBUTTON_EXT_DIR && !with_dirs) continue;
      char name[16];
      EntryName(entry, name);
      if (entry.ext != 0) {
        size_t n = strlen(name);
        snprintf(name + n, sizeof(name) - n, ".%03i", static_cast<int>(entry.ext));
      }
      char full[CADB_PATH_BUF];
      if (!CADB_join_path(full, copy, name)) {
        CADB_walk_unlisted(walk, CADB_R_STRING_TOO_LONG, copy, name);
        complete = false;
        continue;
      }
      char *kept = nordaio::DupString(full);
      if (kept == nullptr || !found.Push(kept)) {
        LIB_free(kept);
        // What was gathered is still reported, but the listing fails.
        CADB_walk_failed(walk, copy, true);
        complete = false;
        break;
      }
    }
    IBUTTON_find_close(&finder);
  }
  bool stopped = false;
  for (char *p : found) {
    if (!stopped && !CADB_walk_report(walk, p)) stopped = true;
  }
  for (char *p : found) LIB_free(p);
  return (stopped || !complete) ? 0 : 1;
}

int Yes(const CADB_BACKEND *, const char *) { return 1; }
int NoText(const CADB_BACKEND *, const char *, char *, int *) { return 0; }
void NoCallback(const CADB_BACKEND *, CADB_passwd_cb) {}

const CADB_BACKEND kIbutton = {
    "iButton", nullptr, TmOpenBio, TmAccess, TmMode, CADB_stream_file_size, CADB_stream_read, TmRemove,
    TmMkdir,   TmRmdir, TmByDir,   Yes,      NoText, NoText,                Yes,              NoCallback,
    true,      nullptr, TmPresence,
};

}  // namespace

int IBUTTON_file_mode(const char *path) {
  char copy[CADB_PATH_BUF];
  if (!CADB_separator_copy(path, copy) || !IBUTTON_bound()) return 0;
  if (IBUTTON_file_exists(copy)) return CADB_MODE_FILE;
  const char *last = strrchr(copy, '\\');
  if (last == nullptr) return 0;
  if (last[1] == '\0') return CADB_MODE_DIR;
  const char *component = last + 1;

  IBUTTON_FINDER finder;
  memset(&finder, 0, sizeof(finder));
  bool match = false;
  // The search runs to its end; the session is closed in every case.
  for (int r = IBUTTON_find_first(copy, &finder); r > 0; r = IBUTTON_find_next(&finder)) {
    char name[5];
    EntryName(finder.parse.entry, name);
    if (finder.parse.entry.ext == IBUTTON_EXT_DIR && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
        EqualsNoCase(name, component)) {
      match = true;
    }
  }
  IBUTTON_find_close(&finder);
  return match ? CADB_MODE_DIR : 0;
}

const CADB_BACKEND *IBUTTON_backend() { return &kIbutton; }
