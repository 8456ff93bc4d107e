// The disk back-end of the storage API: the C runtime's files through the
// platform layer and the disk-file stream, directories, and the listing
// with patterns. Errors are pushed under the storage API's module name.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "crypto/bio/bio.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"
#include "platform/file_ops.h"
#include "platform/platform.h"
#include "platform/wildcard.h"

#define ERR_FILE "crypto/cadb/n_io"

namespace plat = nordaio::platform;
using nordaio::AppendString;
using nordaio::BoundedLength;
using nordaio::CopyString;

namespace {

BIO *DiskOpen(const CADB_BACKEND *, const char *path, long flags, const CADB_BIO_ARGS *) {
  // The disk-file stream takes no stream arguments.
  BIO *b = BIO_new(BIO_s_file_pointer());
  if (b == nullptr) return nullptr;
  if (BIO_ctrl(b, BIO_C_SET_FILENAME, flags, const_cast<char *>(path)) <= 0) {
    BIO_free(b);
    return nullptr;
  }
  return b;
}

int DiskAccess(const CADB_BACKEND *, const char *path, int mode) { return plat::Access(path, mode) == 0 ? 1 : 0; }

int DiskPresence(const CADB_BACKEND *, const char *path, const CADB_BIO_ARGS *) {
  int r = plat::PathPresence(path);
  if (r < 0) {
    ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_ERASE_FILE, ERR_R_SYS_LIB);
    ERR_attach_text(2, "cannot tell whether this exists: ", path);
  }
  return r;
}

int DiskMode(const CADB_BACKEND *, const char *path) {
  plat::FileStatus st;
  if (plat::Stat(path, &st) != 0) return 0;
  return static_cast<int>(st.mode) & (CADB_MODE_FILE | CADB_MODE_DIR);
}

int DiskSize(const CADB_BACKEND *, const char *path, const CADB_BIO_ARGS *) {
  plat::FileStatus st;
  if (plat::Stat(path, &st) != 0) return -1;
  // A size the int cannot hold is unknown, not a wrong number.
  if (st.size < 0 || st.size > INT_MAX) return -1;
  return static_cast<int>(st.size);
}

int DiskRead(const CADB_BACKEND *, const char *path, void *buf, int len, const CADB_BIO_ARGS *) {
  // One read of the whole file, straight into the caller's buffer (no C
  // runtime buffer keeps key bytes in memory freed unzeroed), under the
  // file's shared lock: an erase that runs meanwhile is seen whole or not
  // at all.
  const plat::FileOps *ops = plat::CurrentFileOps();
  plat::Handle h;
  if (plat::OpenExisting(ops, path, plat::kOpenRead, &h, nullptr) != 0) {
    unsigned long code = plat::LastError();
    ERR_PUT(ERR_LIB_SYS, 1, static_cast<int>(code));
    ERR_attach_text(3, "fopen('", path, "','rb')");
    ERR_PUT(ERR_LIB_BIO, BIO_F_FILE_CTRL, ERR_R_SYS_LIB);
    return -1;
  }
  size_t got = 0;
  bool failed = len > 0 && ops->read(ops, h, buf, static_cast<size_t>(len), &got) != 0;
  if (failed) {
    char text[200];
    plat::LastErrorText(text, sizeof(text));
    ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_READ_FILE, ERR_R_SYS_LIB);
    ERR_attach_text(4, "read('", path, "'): ", text);
  }
  ops->close(ops, h);
  return failed ? -1 : static_cast<int>(got);
}

// The erase goes through DiskErase: a stream is never zeroed for it.
int DiskRemove(const CADB_BACKEND *, BIO *b, const char *) {
  BIO_ctrl(b, BIO_C_DISCARD, 0, nullptr);
  BIO_free(b);
  return 0;
}

// Queues the cause of a failed step of an erase.
void EraseFailed(const char *what, const char *path) {
  char text[200];
  unsigned long code = plat::LastError();
  plat::LastErrorText(text, sizeof(text));
  ERR_PUT(ERR_LIB_SYS, 0, static_cast<int>(code & 0xFFF));
  ERR_attach_text(5, what, "('", path, "'): ", text);
  ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_ERASE_FILE, ERR_R_SYS_LIB);
}

bool WriteZeros(const plat::FileOps *ops, plat::Handle h, long long size) {
  static const char kZeros[CADB_ERASE_CHUNK] = {};
  while (size > 0) {
    size_t chunk = size < static_cast<long long>(sizeof(kZeros)) ? static_cast<size_t>(size) : sizeof(kZeros);
    if (ops->write(ops, h, kZeros, chunk) != 0) return false;
    size -= static_cast<long long>(chunk);
  }
  return true;
}

// Zeroes and removes the regular file that an erase has just moved to the
// temporary name `temp`, under its exclusive lock. True when it is gone
// (also when a clean-up took it first).
bool EraseTaken(const plat::FileOps *ops, plat::Handle dir, const char *temp) {
  plat::Handle h;
  if (ops->open_at(ops, dir, temp, plat::kOpenWrite | plat::kOpenNoFollow, 0, &h) != 0) {
    unsigned long e = plat::LastError();
    return e == 2 || e == 3;
  }
  plat::FileStatus st, named;
  bool ok = ops->stat_handle(ops, h, &st) == 0 && (st.mode & CADB_MODE_FILE) != 0 && st.links == 1 &&
            ops->lock(ops, h, plat::kLockExclusive) == 0;
  if (ok && (ops->stat_at(ops, dir, temp, &named) != 0 || named.is_link || !plat::SameFile(named, st))) {
    unsigned long e = plat::LastError();
    ops->close(ops, h);
    return e == 2 || e == 3;
  }
  ok = ok && WriteZeros(ops, h, st.size) && ops->sync(ops, h) == 0 && ops->unlink_at(ops, dir, temp, false) == 0;
  ops->close(ops, h);
  return ok;
}

// Erases a disk file: the name itself, never through a link (a link is
// removed, its target untouched). The file is first taken out of the way
// under a library temporary name in the same directory, so a reader gets
// the whole file or "no such file", never zeros; then it is overwritten
// with zeros under its exclusive lock (after the readers that hold it),
// synced, and its temporary name removed. Every step works relative to
// the directory opened first. 1 when no such file remains.
//
// One attempt of an erase in the open directory: 1 erased (or no such
// file), 0 failed (the cause queued), -1 the name changed under it (a
// newer write or another erase came between two steps): try again.
int EraseOnce(const plat::FileOps *ops, plat::Handle dir, const char *name, const char *path) {
  plat::FileStatus named;
  if (ops->stat_at(ops, dir, name, &named) != 0) {
    unsigned long e = plat::LastError();
    if (e == 2 || e == 3) return 1;
    EraseFailed("stat", path);
    return 0;
  }
  if (named.is_link) {
    if (ops->unlink_at(ops, dir, name, false) == 0) return 1;
    unsigned long e = plat::LastError();
    if (e == 2 || e == 3) return 1;
    EraseFailed("remove", path);
    return 0;
  }
  if ((named.mode & CADB_MODE_FILE) == 0 || named.links != 1) {
    // A directory, a device, a file with several names (zeroing it would
    // reach the others).
    ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_ERASE_FILE, ERR_R_INTERNAL_ERROR);
    ERR_attach_text(2, "not a file with one name: ", path);
    return 0;
  }
  // The first handle only reads (a read-only file opens so) and makes the
  // file writable through itself; the second writes the zeros. Both must be
  // the file that was looked at.
  plat::Handle ro;
  if (ops->open_at(ops, dir, name, plat::kOpenRead | plat::kOpenNoFollow, 0, &ro) != 0) {
    unsigned long e = plat::LastError();
    if (e == 2 || e == 3) return 1;  // erased meanwhile
    if (e == 1921 || e == 40) return -1;  // a link now: look again
    EraseFailed("open", path);
    return 0;
  }
  plat::FileStatus st;
  bool made_writable = false;
  bool moved = false;
  bool ok = false;
  bool again = false;
  char temp[12];
  plat::Handle rw = plat::kNoHandle;
  do {
    if (ops->stat_handle(ops, ro, &st) != 0) {
      EraseFailed("stat", path);
      break;
    }
    if (!plat::SameFile(st, named)) {
      again = true;  // replaced between the look and the open
      break;
    }
    if ((st.perm & 0200) == 0) {
      if (ops->set_mode(ops, ro, st.perm | 0200, nullptr) != 0) {
        EraseFailed("chmod", path);
        break;
      }
      made_writable = true;
    }
    plat::FileStatus wst;
    if (ops->open_at(ops, dir, name, plat::kOpenWrite | plat::kOpenNoFollow, 0, &rw) != 0) {
      unsigned long e = plat::LastError();
      ok = e == 2 || e == 3;  // erased meanwhile
      again = e == 1921 || e == 40;
      if (!ok && !again) EraseFailed("open", path);
      break;
    }
    if (ops->stat_handle(ops, rw, &wst) != 0) {
      EraseFailed("stat", path);
      break;
    }
    if (!plat::SameFile(wst, st)) {
      again = true;
      break;
    }
    // The exclusive lock first: readers that hold the file finish, later
    // ones find it gone; and no clean-up of a later write takes it while
    // it waits under a temporary name.
    if (ops->lock(ops, rw, plat::kLockExclusive) != 0) {
      EraseFailed("lock", path);
      break;
    }
    plat::FileStatus now;
    if (ops->stat_at(ops, dir, name, &now) != 0) {
      unsigned long e = plat::LastError();
      ok = e == 2 || e == 3;  // erased meanwhile
      if (!ok) EraseFailed("stat", path);
      break;
    }
    if (now.is_link || !plat::SameFile(now, st)) {
      // Replaced by a newer write meanwhile, which is not this erase's to
      // take: nothing remains of the file that was asked for.
      ok = true;
      break;
    }
    if (!plat::NewTemporaryName(temp) || ops->rename_at(ops, dir, name, dir, temp, true) != 0) {
      unsigned long e = plat::LastError();
      ok = e == 2 || e == 3;  // erased meanwhile
      if (!ok) EraseFailed("rename", path);
      break;
    }
    moved = true;
    if (ops->stat_at(ops, dir, temp, &now) != 0 || now.is_link || !plat::SameFile(now, st)) {
      // A newer write put its file in the name just before the rename:
      // this erase comes after that write, and takes its file (already
      // out of the way) instead.
      if (EraseTaken(ops, dir, temp)) {
        moved = false;
        ok = true;
      } else {
        EraseFailed("erase", path);
      }
      break;
    }
    if (!WriteZeros(ops, rw, st.size) || ops->sync(ops, rw) != 0) {
      EraseFailed("write", path);
      break;
    }
    if (ops->stat_at(ops, dir, temp, &now) != 0 || now.is_link || !plat::SameFile(now, st)) {
      plat::SetLastError(5);
      EraseFailed("remove", path);
      break;
    }
    if (ops->unlink_at(ops, dir, temp, false) != 0) {
      EraseFailed("remove", path);
      break;
    }
    moved = false;
    ok = true;
    if (ops->sync_dir(ops, dir) != 0) EraseFailed("fsync_dir", path);
  } while (false);
  unsigned long e = plat::LastError();
  // A file that stays is put back under its name with its mode.
  if (moved) ops->rename_at(ops, dir, temp, dir, name, true);
  if (!ok && made_writable) ops->set_mode(ops, ro, st.perm, nullptr);
  if (rw != plat::kNoHandle) ops->close(ops, rw);
  ops->close(ops, ro);
  plat::SetLastError(e);
  return ok ? 1 : again ? -1 : 0;
}

// Erases a disk file (see above); the directory is opened once for every
// attempt.
int DiskErase(const CADB_BACKEND *, const char *path, const CADB_BIO_ARGS *) {
  const plat::FileOps *ops = plat::CurrentFileOps();
  plat::Handle dir;
  char name[plat::kFileNameCap];
  if (plat::OpenParent(ops, path, &dir, name) != 0) {
    unsigned long e = plat::LastError();
    if (e == 2 || e == 3) return 1;  // no directory, no file
    EraseFailed("open", path);
    return 0;
  }
  plat::DirCloser dir_closer(ops, dir);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int r = EraseOnce(ops, dir, name, path);
    if (r >= 0) return r;
  }
  plat::SetLastError(5);
  EraseFailed("erase", path);
  return 0;
}

int DiskMkdir(const CADB_BACKEND *be, const char *path, const CADB_BIO_ARGS *) {
  if (plat::Access(path, 0) == 0) return (DiskMode(be, path) & CADB_MODE_DIR) != 0 ? 1 : 0;
  char dirs[CADB_PATH_BUF + 1];
  CopyString(dirs, sizeof(dirs), path);
  AppendString(dirs, sizeof(dirs), "\\");
  if (!CADB_make_directory_chain(dirs)) return 0;
  // The walk passes over names the system refuses as invalid; make sure
  // the directory is really there before reporting success.
  if ((DiskMode(be, path) & CADB_MODE_DIR) == 0) {
    ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_MKDIR, ERR_R_INTERNAL_ERROR);
    ERR_attach_text(3, "mkdir('", path, "')");
    return 0;
  }
  return 1;
}

// Removes an empty directory by its name in the directory opened first: a
// link is no directory to remove, and no mode is changed by name (the
// table's removal clears a Windows read-only mark on the directory's own
// handle, and puts it back when the removal fails).
int DiskRmdir(const CADB_BACKEND *, const char *path, const CADB_BIO_ARGS *) {
  const plat::FileOps *ops = plat::CurrentFileOps();
  plat::Handle dir;
  char name[plat::kFileNameCap];
  if (plat::OpenParent(ops, path, &dir, name) != 0) return 0;
  plat::DirCloser closer(ops, dir);
  plat::FileStatus st;
  if (ops->stat_at(ops, dir, name, &st) != 0 || st.is_link || (st.mode & CADB_MODE_DIR) == 0) return 0;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
  return ops->unlink_at(ops, dir, name, true) == 0 ? 1 : 0;
}

int Yes(const CADB_BACKEND *, const char *) { return 1; }
int NoText(const CADB_BACKEND *, const char *, char *, int *) { return 0; }
void NoCallback(const CADB_BACKEND *, CADB_passwd_cb) {}

// ---- Listing ----------------------------------------------------------------------
//
// A directory is read through its handle; a subdirectory is entered by
// its name relative to the handle of the directory that listed it, never
// through a link, so nothing renamed or swapped for a link between the
// listing and the descent can lead the walk elsewhere.

bool HasSeparator(const char *name) { return strchr(name, '\\') != nullptr || strchr(name, '/') != nullptr; }

// Entry names of one directory, each in its own block.
class NameList {
 public:
  struct Entry {
    char *name;
    bool is_dir;
    bool is_link;
  };
  NameList() = default;
  NameList(const NameList &) = delete;
  NameList &operator=(const NameList &) = delete;
  ~NameList() {
    for (Entry &e : items_) LIB_free(e.name);
  }
  bool Add(const char *name, bool is_dir, bool is_link) {
    char *copy = nordaio::DupString(name);
    if (copy == nullptr) return false;
    if (!items_.Push(Entry{copy, is_dir, is_link})) {
      LIB_free(copy);
      return false;
    }
    return true;
  }
  size_t size() const { return items_.size(); }
  const Entry &operator[](size_t i) const { return items_[i]; }
  bool failed = false;

 private:
  nordaio::Array<Entry> items_;
};

int GatherEntry(void *ctx, const plat::DirEntry *e) {
  NameList *list = static_cast<NameList *>(ctx);
  if (!list->Add(e->name, e->is_dir, e->is_link)) {
    list->failed = true;
    return 0;
  }
  return 1;
}

// Walks the open directory `dir` (shown as `shown`): with
// CADB_DIR_RECURSIVE its subdirectories first (depth first), then its own
// entries that match `pattern`. 1, or 0 when the callback said stop.
int WalkDir(const plat::FileOps *ops, plat::Handle dir, const char *shown, const char *pattern, const CADB_WALK *walk) {
  NameList entries;
  if (ops->list(ops, dir, GatherEntry, &entries) != 0 || entries.failed) {
    CADB_walk_failed(walk, shown, entries.failed);
  }
  const bool recursive = (walk->flags & CADB_DIR_RECURSIVE) != 0;
  const bool with_dirs = (walk->flags & CADB_DIR_WITH_DIRS) != 0;
  char full[CADB_PATH_BUF];
  if (recursive) {
    for (size_t i = 0; i < entries.size(); ++i) {
      const NameList::Entry &e = entries[i];
      // A link to a directory is listed, never entered: two links to "."
      // would make the walk endless, and one placed by somebody else would
      // lead it out of the tree.
      if (!e.is_dir || e.is_link) continue;
      if (HasSeparator(e.name)) {
        CADB_walk_unlisted(walk, CADB_R_INVALID_CHARACTER, shown, e.name);
        continue;
      }
      if (!CADB_join_path(full, shown, e.name)) {
        CADB_walk_unlisted(walk, CADB_R_STRING_TOO_LONG, shown, e.name);
        continue;
      }
      plat::Handle sub;
      if (ops->open_at(ops, dir, e.name, plat::kOpenRead | plat::kOpenDirectory | plat::kOpenNoFollow, 0, &sub) != 0) {
        // A subdirectory that the listing named and that cannot be
        // entered (gone, a link put in its place, no access) is a failure
        // of the walk, not an empty answer.
        CADB_walk_failed(walk, full, false);
        continue;
      }
      ++walk->depth;
      WalkDir(ops, sub, full, pattern, walk);  // a stop inside ends that subdirectory only
      --walk->depth;
      ops->close_dir(ops, sub);
    }
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const NameList::Entry &e = entries[i];
    if (!plat::WildcardMatch(pattern, e.name)) continue;
    if (e.is_dir && !with_dirs) continue;
    // The library's own temporaries are no entries of the caller's.
    if (!e.is_dir && (plat::IsLibraryTemporaryName(e.name) || CADB_is_record_name(e.name))) continue;
    if (HasSeparator(e.name)) {
      CADB_walk_unlisted(walk, CADB_R_INVALID_CHARACTER, shown, e.name);
      continue;
    }
    if (!CADB_join_path(full, shown, e.name)) {
      CADB_walk_unlisted(walk, CADB_R_STRING_TOO_LONG, shown, e.name);
      continue;
    }
    if (CADB_walk_report(walk, full) == 0) return 0;
  }
  return 1;
}

int DiskByDir(const CADB_BACKEND *, const char *path, const CADB_WALK *walk) {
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
  } else if (copy[0] != '\0' && plat::LastError() != 2 && plat::LastError() != 3 && plat::LastError() != 123) {
    // Neither there nor absent (no memory, no access): no guess at a
    // pattern.
    CADB_walk_failed(walk, copy, plat::LastError() == 8);
    return 0;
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

  // The directory is opened once (the path resolved as the caller named
  // it); a file there is reported itself.
  const plat::FileOps *ops = plat::CurrentFileOps();
  plat::Handle h;
  char name[plat::kFileNameCap];
  // Nothing there is nothing to list; any other failure is the walk's.
  auto absent = [] {
    unsigned long e = plat::LastError();
    return e == 2 || e == 3;
  };
  if (plat::OpenParent(ops, dir, &h, name) != 0) {
    if (absent()) return 1;
    CADB_walk_failed(walk, dir, false);
    return 0;
  }
  plat::FileStatus st;
  if (plat::FollowLinks(ops, &h, name, &st) != 0) {
    bool none = absent();
    ops->close_dir(ops, h);
    if (none) return 1;
    CADB_walk_failed(walk, dir, false);
    return 0;
  }
  if ((st.mode & CADB_MODE_DIR) == 0) {
    ops->close_dir(ops, h);
    return CADB_walk_report(walk, dir);
  }
  plat::Handle top;
  int rc = ops->open_at(ops, h, name, plat::kOpenRead | plat::kOpenDirectory | plat::kOpenNoFollow, 0, &top);
  ops->close_dir(ops, h);
  if (rc != 0) {
    CADB_walk_failed(walk, dir, false);
    return 0;
  }
  // The root "\" has no trailing separator to drop: names join to it.
  int result = WalkDir(ops, top, dir, pattern, walk);
  ops->close_dir(ops, top);
  return result;
}

const CADB_BACKEND kDisk = {
    "disk",   nullptr,   DiskOpen,  DiskAccess, DiskMode, DiskSize, DiskRead,   DiskRemove, DiskMkdir,
    DiskRmdir, DiskByDir, Yes,      NoText,     NoText,   Yes,      NoCallback, false, DiskErase, DiskPresence,
};

}  // namespace

const CADB_BACKEND *CADB_disk_backend() { return &kDisk; }
