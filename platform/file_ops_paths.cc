// The path-based file calls of the platform layer, built on the table of
// file operations: each opens the directory of its path once and works on
// the last name relative to it. Also the file search with the wildcard
// rules of the Windows C runtime: "*.*" matches every name, letter case is
// ignored, and "." and ".." come first.
#include <string.h>

#include "crypto/internal.h"
#include "platform/file_ops.h"
#include "platform/platform.h"
#include "platform/wildcard.h"

namespace nordaio {
namespace platform {
namespace {

constexpr unsigned long kNotFound = 2;
constexpr unsigned long kPathNotFound = 3;
constexpr unsigned long kAccessDenied = 5;
constexpr unsigned long kNotEnoughMemory = 8;

// Runs `fn(ops, dir, name)` on the opened directory of `path`; keeps the
// last error of the step.
template <typename Fn>
int InParent(const char *path, Fn fn) {
  const FileOps *ops = CurrentFileOps();
  Handle dir;
  char name[kFileNameCap];
  if (OpenParent(ops, path, &dir, name) != 0) return -1;
  int rc = fn(ops, dir, name);
  unsigned long e = LastError();
  ops->close_dir(ops, dir);
  SetLastError(e);
  return rc;
}

}  // namespace

int Access(const char *path, int mode) {
  return InParent(path, [mode](const FileOps *ops, Handle dir, const char *name) {
    return ops->access_at(ops, dir, name, mode);
  });
}

int PathPresence(const char *path) {
  const FileOps *ops = CurrentFileOps();
  Handle dir;
  char name[kFileNameCap];
  if (OpenParent(ops, path, &dir, name) != 0) {
    unsigned long e = LastError();
    return e == kNotFound || e == kPathNotFound ? 0 : -1;
  }
  FileStatus st;
  int rc = ops->stat_at(ops, dir, name, &st);
  unsigned long e = LastError();
  ops->close_dir(ops, dir);
  SetLastError(e);
  if (rc == 0) return 1;
  return e == kNotFound || e == kPathNotFound ? 0 : -1;
}

int Stat(const char *path, FileStatus *st) {
  if (st == nullptr) {
    SetLastError(87);
    return -1;
  }
  return StatPath(CurrentFileOps(), path, st, true);
}

int MakeDirectory(const char *path) {
  return InParent(path, [](const FileOps *ops, Handle dir, const char *name) { return ops->mkdir_at(ops, dir, name); });
}

int RemoveDirectory(const char *path) {
  return InParent(path, [](const FileOps *ops, Handle dir, const char *name) {
    return ops->unlink_at(ops, dir, name, true);
  });
}

int RemoveFile(const char *path) {
  return InParent(path, [](const FileOps *ops, Handle dir, const char *name) {
    FileStatus st;
    if (ops->stat_at(ops, dir, name, &st) != 0) return -1;
    if ((st.mode & 0x4000) != 0 && !st.is_link) {
      SetLastError(kAccessDenied);
      return -1;
    }
    return ops->unlink_at(ops, dir, name, false);
  });
}

namespace {

// Sets the permission bits of the name itself (never a link's target):
// `add` and `drop` applied to the bits it has.
int ChangeMode(const char *path, unsigned add, unsigned drop) {
  return InParent(path, [add, drop](const FileOps *ops, Handle dir, const char *name) {
    FileStatus st;
    if (ops->stat_at(ops, dir, name, &st) != 0) return -1;
    if (st.is_link) {
      SetLastError(kAccessDenied);
      return -1;
    }
    unsigned flags = kOpenRead | kOpenNoFollow | ((st.mode & 0x4000) != 0 ? static_cast<unsigned>(kOpenDirectory) : 0u);
    Handle h;
    if (ops->open_at(ops, dir, name, flags, 0, &h) != 0) return -1;
    FileStatus now;
    int rc = -1;
    if (ops->stat_handle(ops, h, &now) == 0) {
      if (!SameFile(now, st)) {
        SetLastError(kAccessDenied);
      } else {
        rc = ops->set_mode(ops, h, (now.perm | add) & ~drop, nullptr);
      }
    }
    unsigned long e = LastError();
    if ((st.mode & 0x4000) != 0) {
      ops->close_dir(ops, h);
    } else {
      ops->close(ops, h);
    }
    SetLastError(e);
    return rc;
  });
}

}  // namespace

int MakeWritable(const char *path) { return ChangeMode(path, 0600, 0); }

int MakeReadOnly(const char *path) { return ChangeMode(path, 0, 0222); }

// ---- File search -----------------------------------------------------------

namespace {

inline char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Greedy, with a return to the last '*' on a mismatch: at most pattern x name
// steps, never recursive.
bool WildcardMatch(const char *pat, const char *name) {
  const char *star = nullptr;    // pattern position after the last '*'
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
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pat == '*' || *pat == '.') ++pat;
  return *pat == '\0';
}

// The entries of one search, gathered when it starts.
struct FindHandle {
  Array<FindData> entries;
  size_t next = 0;
};

namespace {

struct Gather {
  const FileOps *ops;
  Handle dir;
  const char *pattern;
  bool sizes;
  FindHandle *h;
  bool failed;
};

int GatherOne(void *ctx, const DirEntry *e) {
  Gather *g = static_cast<Gather *>(ctx);
  if (!WildcardMatch(g->pattern, e->name)) return 1;
  FindData d;
  memset(&d, 0, sizeof(d));
  size_t n = strlen(e->name);
  if (n >= sizeof(d.name)) return 1;
  memcpy(d.name, e->name, n + 1);
  d.is_dir = e->is_dir;
  d.is_link = e->is_link;
  d.size = -1;
  if (g->sizes || e->is_link) {
    d.size = 0;
    FileStatus st;
    if (g->ops->stat_at(g->ops, g->dir, e->name, &st) == 0 && !st.is_link) {
      d.size = (st.mode & 0x4000) != 0 ? 0 : st.size;
    }
  }
  if (!g->h->entries.Push(d)) {
    g->failed = true;
    return 0;
  }
  return 1;
}

FindHandle *StartFind(const char *pattern, FindData *out, bool sizes) {
  if (out == nullptr) {
    SetLastError(87);
    return nullptr;
  }
  const FileOps *ops = CurrentFileOps();
  Handle dir;
  char name[kFileNameCap];
  if (OpenParent(ops, pattern, &dir, name) != 0) return nullptr;
  DirCloser closer(ops, dir);
  if (strcmp(name, ".") == 0) {
    // "dir\" searches for nothing.
    SetLastError(kNotFound);
    return nullptr;
  }
  FindHandle *h = New<FindHandle>();
  if (h == nullptr) {
    SetLastError(kNotEnoughMemory);
    return nullptr;
  }
  bool ok = true;
  for (const char *dot : {".", ".."}) {
    if (!WildcardMatch(name, dot)) continue;
    FindData d;
    memset(&d, 0, sizeof(d));
    memcpy(d.name, dot, strlen(dot) + 1);
    d.is_dir = true;
    ok = ok && h->entries.Push(d);
  }
  Gather g = {ops, dir, name, sizes, h, !ok};
  int rc = ok ? ops->list(ops, dir, GatherOne, &g) : 0;
  if (rc != 0 || g.failed || h->entries.size() == 0) {
    unsigned long e = g.failed ? kNotEnoughMemory : rc != 0 ? LastError() : kNotFound;
    Delete(h);
    SetLastError(e);
    return nullptr;
  }
  *out = h->entries[0];
  h->next = 1;
  return h;
}

}  // namespace

FindHandle *FindFirst(const char *pattern, FindData *out) { return StartFind(pattern, out, true); }

FindHandle *FindFirstNames(const char *pattern, FindData *out) { return StartFind(pattern, out, false); }

bool FindNext(FindHandle *h, FindData *out) {
  if (h == nullptr || out == nullptr) {
    SetLastError(87);
    return false;
  }
  if (h->next >= h->entries.size()) {
    SetLastError(kNotFound);
    return false;
  }
  *out = h->entries[h->next++];
  return true;
}

void FindClose(FindHandle *h) {
  if (h != nullptr) Delete(h);
}

}  // namespace platform
}  // namespace nordaio
