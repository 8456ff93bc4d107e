// The Touch Memory (iButton) back-end as the storage API sees it: file
// types from the directory search, listings, erase, directories and the
// token questions, over the file system of crypto/bio/bss_tm.cc.
#include <stdio.h>
#include <string.h>

#include "crypto/bio/bss_tm.h"
#include "crypto/bio/bss_token.h"
#include "crypto/buffer/buffer.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"

#define ERR_FILE "crypto/bio/bss_tm"

using nordaio::PrefixEqualsNoCase;

namespace {

// The entry's 4-character name without the blanks that pad it ("A B "
// is "A B": a path pads it back to the same four bytes). False when the
// name holds a byte no path can carry (NUL or a separator).
bool EntryName(const IBUTTON_ENTRY &entry, char out[5]) {
  size_t n = IBUTTON_NAME_LEN;
  while (n > 0 && entry.name[n - 1] == ' ') --n;
  for (size_t i = 0; i < n; ++i) {
    char c = entry.name[i];
    if (c == '\0' || c == '\\' || c == '/') return false;
    out[i] = c;
  }
  out[n] = '\0';
  return true;
}

// The name under which a path names the entry (IBUTTON_parse_path reads
// it back as the same name and extension): the name, then the extension
// as ".NNN", extension 0 included where the name alone would read back as
// another entry: an empty name, or one with a '.' of its own ("X.12" would
// read as X with extension 12, "." and ".." as this directory and its
// parent). False when no path names the entry; `shown` then tells its
// bytes.
bool ListedName(const IBUTTON_ENTRY &entry, char out[16], char shown[40]) {
  char name[5];
  if (!EntryName(entry, name)) {
    const unsigned char *b = reinterpret_cast<const unsigned char *>(entry.name);
    snprintf(shown, 40, "%02x%02x%02x%02x (hexadecimal).%03i", b[0], b[1], b[2], b[3], static_cast<int>(entry.ext));
    return false;
  }
  bool ext = entry.ext != 0 || name[0] == '\0' || strchr(name, '.') != nullptr;
  snprintf(out, 16, ext ? "%s.%03i" : "%s", name, static_cast<int>(entry.ext));
  return true;
}

bool EqualsNoCase(const char *a, const char *b) { return strlen(a) == strlen(b) && PrefixEqualsNoCase(a, b); }

// True when the directory the path's last name names as written is there
// (one trailing separator dropped): an entry with the directory mark whose
// name is that text in any letter case, "." and ".." excepted. "X.1" is
// the directory X.1 here, never the file X with extension 1.
bool DirectoryThere(const char *path) {
  char copy[CADB_PATH_BUF];
  if (!CADB_separator_copy(path, copy) || !IBUTTON_bound()) return false;
  size_t n = strlen(copy);
  if (n > 0 && copy[n - 1] == '\\') copy[n - 1] = '\0';
  const char *last = strrchr(copy, '\\');
  if (last == nullptr) return false;
  const char *component = last + 1;
  IBUTTON_FINDER finder;
  memset(&finder, 0, sizeof(finder));
  bool match = false;
  // The search runs to its end; the session is closed in every case.
  for (int r = IBUTTON_find_first(copy, &finder); r > 0; r = IBUTTON_find_next(&finder)) {
    char name[5];
    if (EntryName(finder.parse.entry, name) && finder.parse.entry.ext == IBUTTON_EXT_DIR &&
        strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && EqualsNoCase(name, component)) {
      match = true;
    }
  }
  IBUTTON_find_close(&finder);
  return match;
}

// True when the path's last name has a '.' of its own: it then reads as a
// file (NAME.EXT) and as a directory of the whole text, two entries.
bool NameHasDot(const char *path) {
  const char *name = path;
  for (const char *p = path; *p != '\0'; ++p)
    if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
  return strchr(name, '.') != nullptr;
}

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

// Every operation on files holds the back-end's lock (re-entrant: a
// listing's callback may call the storage API again).
int TmMode(const CADB_BACKEND *, const char *path) {
  TokenLock lock(IBUTTON_family());
  return Holdable(path) ? IBUTTON_file_mode(path) : 0;
}

int TmAccess(const CADB_BACKEND *, const char *path, int) {
  TokenLock lock(IBUTTON_family());
  return Holdable(path) && IBUTTON_file_mode(path) != 0 ? 1 : 0;
}

// True when the file stands whole in its directory's shadow: its replace
// was cut short (nothing is written to find out).
bool InShadow(const char *path) {
  int mark = ERR_mark();
  bool there = TOKEN_probe_file(BIO_s_touch_memory(), path, nullptr) > 0;
  ERR_drop_to_mark(mark);
  return there;
}

int TmPresence(const CADB_BACKEND *, const char *path, const CADB_BIO_ARGS *) {
  TokenLock lock(IBUTTON_family());
  char copy[CADB_PATH_BUF];
  if (!IBUTTON_check_name(path, 0)) return -1;
  int r = CADB_separator_copy(path, copy) && IBUTTON_bound() ? IBUTTON_file_presence(copy) : -1;
  // A directory of that name is there too: the erase goes on and refuses it.
  if (r == 0 && (IBUTTON_file_mode(path) & CADB_MODE_DIR) != 0) r = 1;
  if (r == 0 && InShadow(path)) r = 1;
  if (r < 0) {
    ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_OPEN, ERR_R_INTERNAL_ERROR);
    ERR_attach_text(2, "cannot reach the device for ", path);
  }
  return r;
}

int TmRemove(const CADB_BACKEND *, BIO *zeroed, const char *) {
  TokenLock lock(IBUTTON_family());
  // The file (and a shadow holding it) goes; zeros are written under its
  // name first on the way.
  int r = TOKEN_delete(zeroed);
  BIO_free(zeroed);
  return r > 0 ? 1 : 0;
}

int TmMkdir(const CADB_BACKEND *be, const char *path, const CADB_BIO_ARGS *args) {
  TokenLock lock(IBUTTON_family());
  // "X.1" names the file X with extension 1 as well; such a file is no
  // directory X.1 and is not in the way of one.
  bool as_dir = false;
  if (NameHasDot(path) && Holdable(path, &as_dir) && as_dir && IBUTTON_bound() && IBUTTON_file_exists(path))
    return DirectoryThere(path) ? 1 : CADB_token_mkdir_marker(path, args, "000");
  return CADB_token_mkdir(be, path, args, "000");
}

int TmRmdir(const CADB_BACKEND *, const char *path, const CADB_BIO_ARGS *) {
  TokenLock lock(IBUTTON_family());
  // The directory of the last name as written, also where a file X with
  // extension 1 answers to "X.1".
  bool as_dir = false;
  if (!Holdable(path, &as_dir)) return 0;
  if (!as_dir) {
    IBUTTON_refuse_name();
    return 0;
  }
  if (!DirectoryThere(path)) return 0;
  return IBUTTON_rmdir(path) != 0 ? 1 : 0;
}

bool IsShadow(const IBUTTON_ENTRY &e) {
  return memcmp(e.name, IBUTTON_SHADOW_NAME, IBUTTON_NAME_LEN) == 0 && e.ext == IBUTTON_SHADOW_EXT;
}

bool Keep(nordaio::Array<char *> *list, const char *path) {
  char *kept = nordaio::DupString(path);
  if (kept != nullptr && list->Push(kept)) return true;
  LIB_free(kept);
  return false;
}

// Judges the shadow at shadows[0] (read as a file of its own: a load of
// the reserved name gives its bytes as they are). False when it cannot be
// read or the list cannot grow.
bool ResolveShadow(const char *dir, const nordaio::Array<char *> &shadows, nordaio::Array<char *> *found) {
  if (shadows.size() == 0) return true;
  const char *shadow = shadows[0];
  BIO *b = BIO_new(BIO_s_touch_memory());
  if (b == nullptr) return false;
  bool ok = IBUTTON_open(b, BIO_MODE_CLOSE | BIO_MODE_READ, shadow, nullptr) > 0;
  TOKEN_STREAM *ts = TOKEN_stream(b);
  BUF_MEM *bm = nullptr;
  if (ok && ts != nullptr && ts->content != nullptr) BIO_ctrl(ts->content, BIO_C_GET_BUF_MEM_PTR, 0, &bm);
  uint8_t key[TOKEN_KEY_SIZE];
  long len = 0;
  TokenShadowKind kind =
      ok && bm != nullptr ? TOKEN_shadow_judge(bm->data, bm->length, key, &len) : kTokenShadowForeign;
  BIO_free(b);
  if (!ok) return false;
  if (kind == kTokenShadowForeign) return Keep(found, shadow);
  if (kind != kTokenShadowWhole) return true;
  IBUTTON_ENTRY e;
  memset(&e, ' ', sizeof(e.name));
  memcpy(e.name, key + 1, IBUTTON_NAME_LEN);
  e.ext = key[1 + IBUTTON_NAME_LEN];
  char name[16], shown[40];
  char full[CADB_PATH_BUF];
  if (!ListedName(e, name, shown) || !CADB_join_path(full, dir, name)) return false;
  for (char *p : *found)
    if (EqualsNoCase(p, full)) return true;
  return Keep(found, full);
}

// Listing: the file itself, or the entries of the directory the path
// names, gathered first and reported after the device session has ended
// (so that a callback may use the same token). No recursion.
int TmByDir(const CADB_BACKEND *, const char *path, const CADB_WALK *walk) {
  TokenLock lock(IBUTTON_family());
  char copy[CADB_PATH_BUF];
  if (!CADB_separator_copy(path, copy)) return 0;
  // A path that ends in a separator names a directory ("X.1\" the
  // directory X.1, where "X.1" reads as the file X with extension 1).
  size_t n = strlen(copy);
  bool dir_form = n > 0 && copy[n - 1] == '\\';
  if (!dir_form && IBUTTON_file_exists(copy)) return CADB_walk_report(walk, copy);

  char search[CADB_PATH_BUF];
  if (!CADB_join_path(search, copy, "*.*")) return 0;
  bool as_dir = false;
  if (!Holdable(copy, &as_dir)) return 0;
  if (!as_dir) return 1;  // a file the device can hold, but none is there
  const bool with_dirs = (walk->flags & CADB_DIR_WITH_DIRS) != 0;
  nordaio::Array<char *> found, shadows;
  bool complete = true, shadow_seen = false;
  {
    IBUTTON_FINDER finder;
    memset(&finder, 0, sizeof(finder));
    int first = IBUTTON_find_first(search, &finder);
    if (first < 0) {
      CADB_walk_failed(walk, copy, true);
      complete = false;
    }
    int r = first;
    for (; r > 0; r = IBUTTON_find_next(&finder)) {
      const IBUTTON_ENTRY &entry = finder.parse.entry;
      if (entry.ext == IBUTTON_EXT_DIR && !with_dirs) continue;
      char name[16], shown[40];
      if (!ListedName(entry, name, shown)) {
        // Reported as a path, it would name another entry or none.
        CADB_walk_unlisted(walk, CADB_R_INVALID_CHARACTER, copy, shown);
        complete = false;
        continue;
      }
      char full[CADB_PATH_BUF];
      if (!CADB_join_path(full, copy, name)) {
        CADB_walk_unlisted(walk, CADB_R_STRING_TOO_LONG, copy, name);
        complete = false;
        continue;
      }
      if (IsShadow(entry)) {
        shadow_seen = true;
        if (!Keep(&shadows, full)) {
          CADB_walk_failed(walk, copy, true);
          complete = false;
          break;
        }
        continue;
      }
      if (!Keep(&found, full)) {
        // What was gathered is still reported, but the listing fails.
        CADB_walk_failed(walk, copy, true);
        complete = false;
        break;
      }
    }
    if (r < 0 && first > 0) {
      // The device failed midway: the listing is not complete.
      CADB_walk_failed(walk, copy, false);
      complete = false;
    }
    IBUTTON_find_close(&finder);
  }
  // The library's shadow is no entry of the directory; a file whose
  // replace was cut short is listed from it. A file under the reserved
  // name that the library did not write stays listed.
  if (shadow_seen && complete && !ResolveShadow(copy, shadows, &found)) {
    CADB_walk_failed(walk, copy, false);
    complete = false;
  }
  for (char *p : shadows) LIB_free(p);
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
  if (DirectoryThere(copy)) return CADB_MODE_DIR;
  // A file whose replace was cut short stands in its directory's shadow.
  unsigned verdict = 0;
  IBUTTON_parse_path_exact(copy, nullptr, nullptr, nullptr, nullptr, &verdict);
  return (verdict & IBUTTON_EXACT_ENTRY) != 0 && InShadow(copy) ? CADB_MODE_FILE : 0;
}

const CADB_BACKEND *IBUTTON_backend() { return &kIbutton; }
