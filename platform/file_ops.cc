// The switch between the system's table of file operations and one a test
// installs, and the helpers built on the table.
#include <string.h>

#include <atomic>

#include "platform/file_ops.h"

namespace nordaio {
namespace platform {
namespace {

// NULL stands for the system's table.
std::atomic<const FileOps *> g_file_ops{nullptr};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

const FileOps *CurrentFileOps() {
  const FileOps *ops = g_file_ops.load(std::memory_order_acquire);
  return ops != nullptr ? ops : SystemFileOps();
}

const FileOps *InstallFileOps(const FileOps *ops) {
  const FileOps *old = g_file_ops.exchange(ops == SystemFileOps() ? nullptr : ops, std::memory_order_acq_rel);
  return old != nullptr ? old : SystemFileOps();
}

int OpenParent(const FileOps *ops, const char *path, Handle *dir, char *name) {
  if (dir != nullptr) *dir = kNoHandle;
  if (path == nullptr || dir == nullptr || name == nullptr) {
    SetLastError(87);
    return -1;
  }
  size_t len = strlen(path);
  if (len >= kFilePathCap) {
    SetLastError(206);
    return -1;
  }
  if (len == 0) {
    SetLastError(2);
    return -1;
  }
  // The directory part ends at the last separator (kept when it is the
  // root's own); on Windows a drive's "C:" counts as a directory part too.
  size_t cut = len;
  while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
#ifdef _WIN32
  if (cut == 0 && len >= 2 && path[1] == ':') cut = 2;
#endif
  const char *leaf = path + cut;
  size_t leaf_len = len - cut;
  char dir_path[kFilePathCap];
  size_t dir_len = cut;
  // "dir\name" opens "dir"; a root keeps its separator ("\", "C:\").
  bool root = dir_len == 1;
#ifdef _WIN32
  root = root || (dir_len == 3 && path[1] == ':');
#endif
  if (dir_len > 1 && IsSeparator(path[dir_len - 1]) && !root) --dir_len;
  memcpy(dir_path, path, dir_len);
  dir_path[dir_len] = '\0';
  if (leaf_len == 0) {
    leaf = ".";
    leaf_len = 1;
  }
  if (leaf_len >= kFileNameCap) {
    SetLastError(206);
    return -1;
  }
  memcpy(name, leaf, leaf_len);
  name[leaf_len] = '\0';
  return ops->open_dir(ops, dir_path, dir);
}

// Replaces (dir, name) by where the link `name` in `dir` leads: the link's
// directory part opened relative to `dir` (absolute: from the root), its
// last name into `name`. The old directory handle is closed. 0 on success.
int StepThroughLink(const FileOps *ops, Handle *dir, char *name) {
  char target[kFilePathCap];
  if (ops->read_link_at(ops, *dir, name, target, sizeof(target)) != 0) return -1;
  size_t len = strlen(target);
  size_t cut = len;
  while (cut > 0 && !IsSeparator(target[cut - 1])) --cut;
#ifdef _WIN32
  // The system hands a link's target back as a full path ("C:\dir\file").
  bool absolute = IsSeparator(target[0]) || (len >= 2 && target[1] == ':');
  if (cut == 0 && len >= 2 && target[1] == ':') cut = 2;
#else
  bool absolute = target[0] == '/';
#endif
  const char *leaf = target + cut;
  if (*leaf == '\0') leaf = ".";
  if (strlen(leaf) >= kFileNameCap) {
    SetLastError(206);
    return -1;
  }
  char leaf_copy[kFileNameCap];
  memcpy(leaf_copy, leaf, strlen(leaf) + 1);
  Handle next = kNoHandle;
  int rc;
  if (cut == 0) {
    rc = ops->open_at(ops, *dir, ".", kOpenRead | kOpenDirectory, 0, &next);
  } else {
    // The directory part without its last separator, unless that is a
    // root's own.
    size_t dlen = cut;
    bool root = dlen == 1;
#ifdef _WIN32
    root = root || (dlen == 3 && target[1] == ':') || (dlen == 2 && target[1] == ':');
#endif
    if (!root && IsSeparator(target[dlen - 1])) --dlen;
    target[dlen] = '\0';
    rc = absolute ? ops->open_dir(ops, target, &next)
                  : ops->open_at(ops, *dir, target, kOpenRead | kOpenDirectory, 0, &next);
  }
  if (rc != 0) return -1;
  ops->close_dir(ops, *dir);
  *dir = next;
  memcpy(name, leaf_copy, strlen(leaf_copy) + 1);
  return 0;
}

int FollowLinks(const FileOps *ops, Handle *dir, char *name, FileStatus *st) {
  for (int hops = 0;; ++hops) {
    if (ops->stat_at(ops, *dir, name, st) != 0) return -1;
    if (!st->is_link) return 0;
    if (hops == 40) {
      SetLastError(1921);  // too many links
      return -1;
    }
    if (StepThroughLink(ops, dir, name) != 0) return -1;
  }
}

int StatPath(const FileOps *ops, const char *path, FileStatus *st, bool follow) {
  Handle dir;
  char name[kFileNameCap];
  if (OpenParent(ops, path, &dir, name) != 0) return -1;
  int rc = follow ? FollowLinks(ops, &dir, name, st) : ops->stat_at(ops, dir, name, st);
  unsigned long e = LastError();
  ops->close_dir(ops, dir);
  SetLastError(e);
  return rc;
}

int OpenExisting(const FileOps *ops, const char *path, unsigned flags, Handle *out, FileStatus *st) {
  *out = kNoHandle;
  for (int attempt = 0; attempt < 4; ++attempt) {
    Handle dir;
    char name[kFileNameCap];
    if (OpenParent(ops, path, &dir, name) != 0) return -1;
    FileStatus named;
    bool absent = false;
    // FollowLinks may move to another directory (closing the first).
    if (FollowLinks(ops, &dir, name, &named) != 0) {
      unsigned long e = LastError();
      if ((flags & kOpenCreate) == 0 || (e != 2 && e != 3) || dir == kNoHandle) {
        if (dir != kNoHandle) ops->close_dir(ops, dir);
        SetLastError(e);
        return -1;
      }
      absent = true;
    }
    unsigned open_flags = flags | kOpenNoFollow;
    if (!absent) open_flags &= ~static_cast<unsigned>(kOpenCreate | kOpenExclusive);
    Handle h;
    if (ops->open_at(ops, dir, name, open_flags, 0600, &h) != 0) {
      unsigned long e = LastError();
      ops->close_dir(ops, dir);
      SetLastError(e);
      return -1;
    }
    FileStatus now;
    bool known = ops->stat_handle(ops, h, &now) == 0;
    if (known && (now.mode & 0x8000) != 0) {
      // An erase takes the file away under its exclusive lock: once the
      // shared lock is had, the name must still be this file.
      FileStatus again;
      if (ops->lock(ops, h, kLockShared) != 0 || ops->stat_at(ops, dir, name, &again) != 0 || again.is_link ||
          !SameFile(again, now)) {
        unsigned long e = LastError();
        ops->close(ops, h);
        ops->close_dir(ops, dir);
        if (attempt < 3) continue;
        SetLastError(e == 0 ? 2 : e);
        return -1;
      }
    }
    unsigned long e = LastError();
    ops->close_dir(ops, dir);
    if (!known) {
      ops->close(ops, h);
      SetLastError(e);
      return -1;
    }
    if (st != nullptr) *st = now;
    *out = h;
    return 0;
  }
  SetLastError(2);
  return -1;
}

bool IsLibraryTemporaryName(const char *name) {
  if (name == nullptr || strncmp(name, "~nd", 3) != 0 || strlen(name) != 11) return false;
  for (int i = 3; i < 11; ++i) {
    char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace platform
}  // namespace nordaio
