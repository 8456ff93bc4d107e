// The file search on Linux, with the wildcard rules of the Windows C
// runtime: "*.*" matches every name, letter case is ignored, and "." and
// ".." come first.
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <new>

#include "crypto/internal.h"
#include "platform/platform.h"
#include "platform/posix_path.h"
#include "platform/wildcard.h"

namespace nordaio {
namespace platform {

// ---- File search -----------------------------------------------------------

namespace {

// Folds only the ASCII letters A to Z; every other byte, including each byte of a multi-byte
// character, is compared exactly as it stands.
inline char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The order in which a search yields names: a synthesized "." first, then "..", then what readdir
// returns.
enum class FindStage { kDot, kDotDot, kEntries };

}  // namespace

// Greedy, with a return to the last '*' on a mismatch: at most pattern x name
// steps, never recursive.
bool WildcardMatch(const char *pat, const char *name) {
  const char *star = nullptr;  // pattern position after the last '*'
  const char *resume = nullptr;  // name position that '*' has reached
  while (*name != '\0') {
    if (*pat == '*') {
      while (*pat == '*') ++pat;
      star = pat;
      resume = name;
    } else if (*pat != '\0' && (*pat == '?' || FoldCase(*pat) == FoldCase(*name))) {
      ++pat;
      ++name;
    } else if (star != nullptr) {
      pat = star;
      // On a mismatch after a '*', the '*' takes one more name character and matching restarts
      // just after it; with no '*' seen yet the mismatch is final.
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pat == '*' || *pat == '.') ++pat;
  // Trailing '*' and '.' are skipped once the name is used up, so "*.*" matches "abc": the '*'
  // takes all three characters, pat is left at ".*", and both are skipped. By the same rule
  // "*.txt" matches neither "." nor "..".
  return *pat == '\0';
}

// Allocated and filled by StartFind, released by FindClose; dir_path is the directory that stat
// paths are built from, and pattern is the last component of the caller's path.
struct FindHandle {
  DIR *dir;
  FindStage stage;
  bool sizes;  // false: FindFirstNames, no status query where d_type tells
  char dir_path[kPathCap];
  char pattern[NAME_MAX + 1];
};

namespace {

// A names-only search with a d_type that is neither unknown nor a link takes the type from d_type,
// sets size to -1 and makes no system call. Every other case asks the file system, and a
// directory's size is reported as 0.
void FillFindData(const FindHandle *h, const char *name, unsigned char d_type, FindData *out) {
  memset(out, 0, sizeof(*out));
  snprintf(out->name, sizeof(out->name), "%s", name);
  if (!h->sizes && d_type != DT_UNKNOWN && d_type != DT_LNK) {
    out->is_dir = d_type == DT_DIR;
    out->size = -1;
    return;
  }
  char path[kPathCap];
  struct stat s;
  int n = snprintf(path, sizeof(path), "%s/%s", h->dir_path, name);
  // When dir_path plus name would be cut short, no status query is made on the cut path; is_dir
  // then comes from d_type and size stays 0.
  bool named = n > 0 && static_cast<size_t>(n) < sizeof(path);
  if (d_type == DT_LNK) {
    out->is_link = true;
  } else if (named && d_type == DT_UNKNOWN && lstat(path, &s) == 0) {
    out->is_link = S_ISLNK(s.st_mode);
  }
  // stat follows a link, so is_dir and size describe its target; lstat is the fallback for a link
  // whose target is gone.
  bool have = named && (stat(path, &s) == 0 || lstat(path, &s) == 0);
  if (have) {
    out->is_dir = S_ISDIR(s.st_mode);
    out->size = out->is_dir ? 0 : static_cast<long long>(s.st_size);
  } else {
    out->is_dir = d_type == DT_DIR;
  }
}

// The next entry that matches, or false at the end (errno ENOENT).
bool NextMatch(FindHandle *h, FindData *out) {
  // "." and ".." are produced here, and the real entries are dropped below, so they always come
  // first whatever order readdir uses.
  while (h->stage != FindStage::kEntries) {
    const char *name = h->stage == FindStage::kDot ? "." : "..";
    h->stage = h->stage == FindStage::kDot ? FindStage::kDotDot : FindStage::kEntries;
    if (WildcardMatch(h->pattern, name)) {
      FillFindData(h, name, DT_DIR, out);
      return true;
    }
  }
  for (;;) {
    // readdir returns null both at the end and on failure; only a failure sets errno, so it is
    // cleared before the call.
    errno = 0;
    struct dirent *e = readdir(h->dir);
    if (e == nullptr) {
      if (errno == 0) errno = ENOENT;
      return false;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    // A name too long for out->name is passed over rather than cut.
    if (strlen(e->d_name) >= sizeof(out->name)) continue;
    if (!WildcardMatch(h->pattern, e->d_name)) continue;
    FillFindData(h, e->d_name, e->d_type, out);
    return true;
  }
}

}  // namespace

namespace {

FindHandle *StartFind(const char *pattern, FindData *out, bool sizes) {
  char p[kPathCap];
  if (out == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (!NativePath(pattern, p)) return nullptr;
  char *slash = strrchr(p, '/');
  const char *name = slash != nullptr ? slash + 1 : p;
  if (*name == '\0') {
    errno = ENOENT;
    return nullptr;
  }
  FindHandle *h = static_cast<FindHandle *>(LIB_malloc(sizeof(FindHandle)));
  if (h == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  h->dir = nullptr;
  h->stage = FindStage::kDot;
  h->sizes = sizes;
  int n = snprintf(h->pattern, sizeof(h->pattern), "%s", name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(h->pattern)) {
    LIB_free(h);
    errno = ENAMETOOLONG;
    return nullptr;
  }
  if (slash == nullptr) {
    snprintf(h->dir_path, sizeof(h->dir_path), ".");
  } else if (slash == p) {
    snprintf(h->dir_path, sizeof(h->dir_path), "/");
  } else {
    *slash = '\0';
    snprintf(h->dir_path, sizeof(h->dir_path), "%s", p);
  }
  h->dir = opendir(h->dir_path);
  if (h->dir == nullptr) {
    // errno is carried across the release, so the caller sees opendir's error.
    int e = errno;
    LIB_free(h);
    errno = e;
    return nullptr;
  }
  // When nothing matches, no handle is returned and errno stays ENOENT from NextMatch.
  if (!NextMatch(h, out)) {
    int e = errno;
    closedir(h->dir);
    LIB_free(h);
    errno = e;
    return nullptr;
  }
  return h;
}

}  // namespace

FindHandle *FindFirst(const char *pattern, FindData *out) { return StartFind(pattern, out, true); }

FindHandle *FindFirstNames(const char *pattern, FindData *out) { return StartFind(pattern, out, false); }

bool FindNext(FindHandle *h, FindData *out) {
  if (h == nullptr || out == nullptr) {
    errno = EINVAL;
    return false;
  }
  return NextMatch(h, out);
}

// Takes null, or a handle from either FindFirst or FindFirstNames.
void FindClose(FindHandle *h) {
  if (h == nullptr) return;
  if (h->dir != nullptr) closedir(h->dir);
  LIB_free(h);
}

}  // namespace platform
}  // namespace nordaio
