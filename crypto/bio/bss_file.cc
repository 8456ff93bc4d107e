// The disk-file stream: a file of the disk behind the stream operations.
//
// A file opened for writing as a whole (mode "w") is never written in
// place. The new content goes to a new file in the same directory (the
// library's temporary name "~nd" and eight random characters, locked while
// it is written); the commit pushes it to the medium and puts it in the old
// file's place in one step, so the old content stays whole until the new
// content is whole and durable, and a process killed at any moment leaves
// the old file or the new one. The commit is BIO_CTRL_FLUSH; a stream freed
// without a commit or a discard commits when it is freed, and the free
// then answers for the write. BIO_C_DISCARD drops the new content. A write
// that came short is never committed. Before it writes, such a stream
// removes the library's temporaries that an earlier writer left behind in
// that directory (killed before it could), zeroed first.
//
// Every step works relative to the directory opened first, so nothing that
// is renamed or swapped for a link in between moves the write elsewhere. A
// link at the name is followed only where the system's protected-links rule
// allows it (the link is not in a sticky world-writable directory, or the
// caller or the directory's owner owns it), whatever the system is set to;
// the link stays, and the new content replaces its target in the target's
// directory. The new file keeps the old one's owner and permission bits
// where the caller may set them (root), its bits where the caller owned it,
// and is the caller's own (0600) otherwise.
//
// Reading, update ("r+") and append keep working on the file itself (under
// a shared lock, so that an erase never hands zeros to a reader), and so
// does writing to something that is not a regular file (a device).
//
// Every call to the file system goes through the platform's table of file
// operations, which tests can wrap with faults.
//
// ptr holds the C stream (num kInPlace: one this stream opened over a
// handle of the table; kCallerStream: the caller's own), or, while a
// whole-file write is open, its PendingWrite record (num kReplacing).
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "crypto/bio/bio.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "platform/file_ops.h"
#include "platform/platform.h"

#define ERR_FILE "crypto/bio/bss_file"

#define SYS_F_FOPEN 1
// System calls without a name of their own in the tables: the attached
// text names them.
#define SYS_F_OTHER 0

namespace plat = nordaio::platform;

namespace {

constexpr int kInPlace = 0;
constexpr int kReplacing = 1;
constexpr int kCallerStream = 2;

// Windows numbering, as the platform reports errors.
constexpr unsigned long kNotFound = 2;
constexpr unsigned long kPathNotFound = 3;
constexpr unsigned long kAccessDenied = 5;
constexpr unsigned long kHandleDiskFull = 39;
constexpr unsigned long kDiskFull = 112;
constexpr unsigned long kFileExists = 80;
constexpr unsigned long kAlreadyExists = 183;
constexpr unsigned long kPosixExists = 17;

struct PendingWrite {
  plat::Handle dir = plat::kNoHandle;  // where the new content goes
  plat::Handle h = plat::kNoHandle;    // the new file; kNoHandle once closed
  bool failed = false;                 // a write came short: the content is not whole
  bool done = false;                   // committed or discarded
  bool created = false;                // the temporary exists
  int result = 0;                      // the commit's answer, given again when asked twice
  char name[plat::kFileNameCap];       // the name the content is for, in dir
  char temp[12];                       // where it waits until the commit, in dir
  char shown[plat::kFilePathCap];      // the path as the caller gave it, for messages

  ~PendingWrite() {
    const plat::FileOps *ops = plat::CurrentFileOps();
    if (h != plat::kNoHandle) ops->close(ops, h);
    if (dir != plat::kNoHandle) ops->close_dir(ops, dir);
  }
};

const plat::FileOps *Ops() { return plat::CurrentFileOps(); }

PendingWrite *Pending(BIO *b) {
  return b->num == kReplacing ? static_cast<PendingWrite *>(b->ptr) : nullptr;
}

FILE *File(BIO *b) {
  if (b->ptr == nullptr || b->num == kReplacing) return nullptr;
  return static_cast<FILE *>(b->ptr);
}

// Queues a failed call of the file system with the system's own words:
// (2, function, system error code) carrying "call('path'): text", then
// (32, FILE_CTRL, system lib).
void PushSystemError(const char *call, const char *path) {
  unsigned long code = plat::LastError();
  char text[200];
  plat::LastErrorText(text, sizeof(text));
  ERR_PUT(ERR_LIB_SYS, SYS_F_OTHER, static_cast<int>(code & 0xFFF));
  ERR_attach_text(5, call, "('", path, "'): ", text);
  if (code == kDiskFull || code == kHandleDiskFull) CADB_note_no_room();
  ERR_PUT(ERR_LIB_BIO, BIO_F_FILE_CTRL, ERR_R_SYS_LIB);
}

// The failed open of `path` in `mode`, as the C runtime's fopen reports it.
void PushOpenError(const char *path, const char *mode) {
  unsigned long code = (path == nullptr || path[0] == '\0') ? 2 : plat::LastError();
  ERR_PUT(ERR_LIB_SYS, SYS_F_FOPEN, static_cast<int>(code));
  ERR_attach_text(5, "fopen('", path, "','", mode, "')");
  if (code == kDiskFull || code == kHandleDiskFull) CADB_note_no_room();
  ERR_PUT(ERR_LIB_BIO, BIO_F_FILE_CTRL, ERR_R_SYS_LIB);
}

// Drops the pending content: the new file goes, the old one was never
// touched.
void Discard(PendingWrite *p) {
  const plat::FileOps *ops = Ops();
  if (p->h != plat::kNoHandle) {
    ops->close(ops, p->h);
    p->h = plat::kNoHandle;
  }
  if (!p->done && p->created && ops->unlink_at(ops, p->dir, p->temp, false) != 0) PushSystemError("remove", p->shown);
  p->done = true;
  p->result = 0;
}

// Stores the pending content as the target's: to the medium, then in the
// old file's place. 1 on success; 0 with the cause queued, the old file
// whole and no new file left, except when only the final sync of the
// directory failed: the new content is then in place, but the system could
// not confirm that the change survives a power loss, and the commit still
// answers 0 so that the caller does not take it as stored for good.
int Commit(PendingWrite *p) {
  if (p->done) return p->result;
  const plat::FileOps *ops = Ops();
  if (p->failed) {
    // The cause was queued by the write that came short.
    Discard(p);
    return 0;
  }
  if (ops->sync(ops, p->h) != 0) {
    PushSystemError("fsync", p->shown);
    Discard(p);
    return 0;
  }
  // The new file stays open (and locked) until it has its place, so that
  // no other writer takes it for a stale one.
  if (ops->rename_at(ops, p->dir, p->temp, p->dir, p->name, false) != 0) {
    PushSystemError("rename", p->shown);
    Discard(p);
    return 0;
  }
  p->done = true;
  plat::Handle h = p->h;
  p->h = plat::kNoHandle;
  bool closed = ops->close(ops, h) == 0;
  if (!closed) PushSystemError("fclose", p->shown);
  if (ops->sync_dir(ops, p->dir) != 0) {
    PushSystemError("fsync_dir", p->shown);
    p->result = 0;
    return 0;
  }
  p->result = closed ? 1 : 0;
  return p->result;
}

int FileCreate(BIO *b) {
  b->init = 0;
  b->num = kInPlace;
  b->ptr = nullptr;
  return 1;
}

// Closes what the stream holds; for a whole-file write that nobody
// committed or discarded, that is the commit. 1, or the commit's result.
int CloseHeld(BIO *b) {
  int result = 1;
  PendingWrite *p = Pending(b);
  if (p != nullptr) {
    // The new file is the stream's own whatever the close flag says. After
    // a commit or a discard the free only releases.
    if (!p->done) result = Commit(p);
    nordaio::Delete(p);
  } else if (b->shutdown && b->init && b->ptr != nullptr) {
    fclose(static_cast<FILE *>(b->ptr));
  } else if (!b->shutdown) {
    return 1;  // the caller's C stream stays open, and with the stream
  }
  b->ptr = nullptr;
  b->num = kInPlace;
  b->init = 0;
  return result;
}

int FileDestroy(BIO *b) {
  if (b == nullptr) return 0;
  return CloseHeld(b);
}

int FileRead(BIO *b, char *buf, int n) {
  FILE *f = File(b);
  if (!b->init || f == nullptr || buf == nullptr || n <= 0) return 0;
  if (b->num == kCallerStream) return static_cast<int>(fread(buf, 1, static_cast<size_t>(n), f));
  // The stream this one opened is unbuffered: the table reads its handle.
  const plat::FileOps *ops = Ops();
  size_t got = 0;
  if (ops->read(ops, plat::HandleOfStream(f), buf, static_cast<size_t>(n), &got) != 0 && got == 0) {
    PushSystemError("fread", "");
    return -1;
  }
  return static_cast<int>(got);
}

int FileWrite(BIO *b, const char *data, int n) {
  if (!b->init || data == nullptr || n <= 0) return 0;
  PendingWrite *p = Pending(b);
  const plat::FileOps *ops = Ops();
  if (p != nullptr) {
    if (p->failed || p->done || p->h == plat::kNoHandle) return 0;
    if (ops->write(ops, p->h, data, static_cast<size_t>(n)) != 0) {
      PushSystemError("fwrite", p->shown);
      p->failed = true;
      return 0;
    }
    return n;
  }
  FILE *f = File(b);
  if (f == nullptr) return 0;
  if (b->num == kCallerStream) return fwrite(data, static_cast<size_t>(n), 1, f) == 1 ? n : 0;
  if (ops->write(ops, plat::HandleOfStream(f), data, static_cast<size_t>(n)) != 0) {
    PushSystemError("fwrite", "");
    return 0;
  }
  return n;
}

int FilePuts(BIO *b, const char *text) {
  if (text == nullptr) return 0;
  return FileWrite(b, text, static_cast<int>(strlen(text)));
}

int FileGets(BIO *b, char *buf, int size) {
  if (buf == nullptr || size <= 0) return 0;
  buf[0] = '\0';
  FILE *f = File(b);
  if (!b->init || f == nullptr) return 0;
  if (fgets(buf, size, f) == nullptr) return 0;
  return static_cast<int>(strlen(buf));
}

void SetSize(BIO *b, const plat::FileStatus &st) {
  b->size = st.size >= 0 && st.size <= INT32_MAX ? static_cast<int32_t>(st.size) : -1;
}

// Opens the file itself in `mode`: reading, update, append. The stream's
// size is the file's, or -1 when an int cannot hold it.
long OpenInPlace(BIO *b, const char *path, const char *mode, bool text) {
  const plat::FileOps *ops = Ops();
  unsigned flags = plat::kOpenRead;
  if (mode[0] == 'a') {
    flags = plat::kOpenWrite | plat::kOpenAppend | plat::kOpenCreate | (mode[1] == '+' ? plat::kOpenRead : 0u);
  } else if (mode[1] == '+') {
    flags = plat::kOpenRead | plat::kOpenWrite;
  }
  plat::Handle h;
  plat::FileStatus st;
  if (plat::OpenExisting(ops, path, flags, &h, &st) != 0) {
    PushOpenError(path, mode);
    return 0;
  }
  FILE *f = plat::StreamOfHandle(h, mode);
  if (f == nullptr) {
    PushOpenError(path, mode);
    return 0;
  }
  plat::SetTextMode(f, text);
  b->ptr = f;
  b->num = kInPlace;
  b->init = 1;
  SetSize(b, st);
  return 1;
}

// Writes over what is not a regular file (a device), in place.
long OpenDevice(BIO *b, plat::Handle dir, const char *name, const char *path, const char *mode) {
  const plat::FileOps *ops = Ops();
  plat::Handle h;
  if (ops->open_at(ops, dir, name, plat::kOpenWrite | plat::kOpenTruncate, 0600, &h) != 0) {
    PushOpenError(path, mode);
    return 0;
  }
  FILE *f = plat::StreamOfHandle(h, mode);
  if (f == nullptr) {
    PushOpenError(path, mode);
    return 0;
  }
  b->ptr = f;
  b->num = kInPlace;
  b->init = 1;
  return 1;
}

// The protected-links rule: a link in a sticky directory that everybody
// may write to is followed only when the caller or the directory's owner
// owns it.
bool MayFollow(const plat::FileOps *ops, plat::Handle dir, const plat::FileStatus &link) {
  plat::FileStatus d;
  if (ops->stat_handle(ops, dir, &d) != 0) return false;
  bool shared = (d.perm & 01000) != 0 && (d.perm & 0002) != 0;
  if (!shared) return true;
  long long me = plat::EffectiveUser();
  return link.owner == me || link.owner == d.owner;
}

// Removes the library's temporaries in `dir` that an earlier writer left
// behind: only regular files with one name that the caller owns and that
// no live writer holds (its lock, or on Windows its open handle), zeroed
// and synced before their name goes, links never followed. Best effort:
// what cannot be removed stays for a later write.
void RemoveStaleTemporaries(const plat::FileOps *ops, plat::Handle dir) {
  struct Names {
    nordaio::Array<char *> items;
    ~Names() {
      for (char *n : items) LIB_free(n);
    }
  } found;
  auto gather = [](void *ctx, const plat::DirEntry *e) -> int {
    if (e->is_link || e->is_dir || !plat::IsLibraryTemporaryName(e->name)) return 1;
    char *copy = nordaio::DupString(e->name);
    if (copy == nullptr) return 0;
    if (!static_cast<Names *>(ctx)->items.Push(copy)) {
      LIB_free(copy);
      return 0;
    }
    return 1;
  };
  unsigned long saved = plat::LastError();
  // The directory's exclusive lock: no writer is between creating its new
  // file and locking it (they hold the shared lock for that moment), so an
  // unlocked temporary is one nobody works on. Busy: cleaned another time.
  if (ops->lock(ops, dir, plat::kLockExclusive | plat::kLockTry) != 0) {
    plat::SetLastError(saved);
    return;
  }
  ops->list(ops, dir, gather, &found);
  long long me = plat::EffectiveUser();
  static const char kZeros[4096] = {};
  for (char *name : found.items) {
    plat::FileStatus st;
    if (ops->stat_at(ops, dir, name, &st) != 0 || st.is_link || (st.mode & 0x8000) == 0 || st.links != 1 ||
        st.owner != me)
      continue;
    plat::Handle h;
    if (ops->open_at(ops, dir, name, plat::kOpenWrite | plat::kOpenNoFollow | plat::kOpenPrivate, 0, &h) != 0)
      continue;
    // Once the lock is had, the name must still be this file: a writer
    // that finished meanwhile has made it somebody's real file.
    plat::FileStatus now, again;
    bool ok = ops->stat_handle(ops, h, &now) == 0 && plat::SameFile(now, st) &&
              ops->lock(ops, h, plat::kLockExclusive | plat::kLockTry) == 0 &&
              ops->stat_at(ops, dir, name, &again) == 0 && !again.is_link && plat::SameFile(again, st);
    for (long long left = now.size; ok && left > 0;) {
      size_t chunk = left < static_cast<long long>(sizeof(kZeros)) ? static_cast<size_t>(left) : sizeof(kZeros);
      ok = ops->write(ops, h, kZeros, chunk) == 0;
      left -= static_cast<long long>(chunk);
    }
    ok = ok && ops->sync(ops, h) == 0 && ops->stat_at(ops, dir, name, &again) == 0 && !again.is_link &&
         plat::SameFile(again, st);
    if (ok) ops->unlink_at(ops, dir, name, false);
    ops->close(ops, h);
  }
  ops->lock(ops, dir, plat::kLockRelease);
  plat::SetLastError(saved);
}

// Opens a whole-file write of `path`: a new private file beside the file
// the content is for, which the commit puts in its place.
long OpenReplacing(BIO *b, const char *path, const char *mode, bool text) {
  const plat::FileOps *ops = Ops();
  nordaio::UniquePtr<PendingWrite> p(nordaio::New<PendingWrite>());
  if (!p) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_FILE_CTRL, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  nordaio::CopyString(p->shown, sizeof(p->shown), path);
  if (plat::OpenParent(ops, path, &p->dir, p->name) != 0) {
    PushOpenError(path, mode);
    return 0;
  }
  if (plat::IsLibraryTemporaryName(p->name)) {
    plat::SetLastError(kAccessDenied);
    PushOpenError(path, mode);
    ERR_PUT(ERR_LIB_BIO, BIO_F_FILE_CTRL, BIO_R_INVALID_ARGUMENT);
    ERR_attach_text(3, "refused to write '", path, "': names \"~nd\" and eight letters or digits are the library's temporaries");
    return 0;
  }
  if (CADB_is_record_name(p->name) && !CADB_record_write_allowed()) {
    plat::SetLastError(kAccessDenied);
    PushOpenError(path, mode);
    ERR_PUT(ERR_LIB_BIO, BIO_F_FILE_CTRL, BIO_R_INVALID_ARGUMENT);
    ERR_attach_text(3, "refused to write '", path, "': " CADB_RECORD_REFUSAL);
    return 0;
  }
  plat::FileStatus old;
  bool exists = false;
  for (int hops = 0;; ++hops) {
    if (ops->stat_at(ops, p->dir, p->name, &old) != 0) {
      // Only a name that is not there counts as a new file: any other
      // failure would lose the old file's permission bits, or its
      // protection against writing.
      unsigned long why = plat::LastError();
      if (why != kNotFound && why != kPathNotFound) {
        PushOpenError(path, mode);
        return 0;
      }
      break;
    }
    if (!old.is_link) {
      exists = true;
      break;
    }
    if (!MayFollow(ops, p->dir, old)) {
      plat::SetLastError(kAccessDenied);
      PushOpenError(path, mode);
      ERR_PUT(ERR_LIB_BIO, BIO_F_FILE_CTRL, BIO_R_INVALID_ARGUMENT);
      ERR_attach_text(3, "refused to follow '", path,
                      "': a link another user placed in a shared directory (sticky, writable by everybody)");
      return 0;
    }
    if (hops == 40 || plat::StepThroughLink(ops, &p->dir, p->name) != 0) {
      PushOpenError(path, mode);
      return 0;
    }
  }
  if (exists && (old.mode & 0x8000) == 0) {
    if ((old.mode & 0x4000) != 0) {
      // A directory fails here as it always did.
      plat::SetLastError(kAccessDenied);
      PushOpenError(path, mode);
      return 0;
    }
    // A device is written in place.
    return OpenDevice(b, p->dir, p->name, path, mode);
  }
  // Replacing a file must be refused where writing into it would be. A
  // file erased meanwhile is a new file.
  if (exists && ops->access_at(ops, p->dir, p->name, 2) != 0) {
    unsigned long why = plat::LastError();
    if (why != kNotFound && why != kPathNotFound) {
      PushOpenError(path, mode);
      return 0;
    }
    exists = false;
  }
  RemoveStaleTemporaries(ops, p->dir);
  // From its creation to its lock the new file is covered by the
  // directory's shared lock, which a clean-up waits for.
  if (ops->lock(ops, p->dir, plat::kLockShared) != 0) {
    PushOpenError(path, mode);
    return 0;
  }
  for (int attempt = 0;; ++attempt) {
    if (!plat::NewTemporaryName(p->temp)) {
      PushOpenError(path, mode);
      return 0;
    }
    if (ops->open_at(ops, p->dir, p->temp,
                     plat::kOpenWrite | plat::kOpenCreate | plat::kOpenExclusive | plat::kOpenNoFollow |
                         plat::kOpenPrivate,
                     0600, &p->h) == 0)
      break;
    unsigned long why = plat::LastError();
    if (attempt == 15 || (why != kFileExists && why != kAlreadyExists && why != kPosixExists)) {
      PushOpenError(path, mode);
      ops->lock(ops, p->dir, plat::kLockRelease);
      return 0;
    }
  }
  p->created = true;
  // Held while it is written: a later writer's clean-up passes it over.
  bool ok = ops->lock(ops, p->h, plat::kLockExclusive | plat::kLockTry) == 0;
  ops->lock(ops, p->dir, plat::kLockRelease);
  if (ok && exists) {
    long long me = plat::EffectiveUser();
    if (me == 0) {
      ok = ops->set_mode(ops, p->h, old.perm & 0777, &old) == 0;  // root keeps owner and bits
    } else if (old.owner == me) {
      ok = ops->set_mode(ops, p->h, old.perm & 0777, nullptr) == 0;
    }
    // Anybody else's file is replaced by the caller's own, 0600.
  }
  if (!ok) {
    PushOpenError(path, mode);
    Discard(p.get());
    return 0;
  }
  (void)text;  // the new content is stored as given
  b->ptr = p.release();
  b->num = kReplacing;
  b->init = 1;
  b->size = 0;
  return 1;
}

long OpenByName(BIO *b, long flags, const char *path) {
  CloseHeld(b);
  b->shutdown = static_cast<int>(flags & BIO_MODE_CLOSE);
  char mode[4] = {0};
  bool replacing = false;
  if (flags & BIO_MODE_APPEND) {
    nordaio::CopyString(mode, sizeof(mode), (flags & BIO_MODE_READ) ? "a+" : "a");
  } else if ((flags & BIO_MODE_READ) && (flags & BIO_MODE_WRITE)) {
    nordaio::CopyString(mode, sizeof(mode), "r+");
  } else if (flags & BIO_MODE_WRITE) {
    nordaio::CopyString(mode, sizeof(mode), "w");
    replacing = true;
  } else if (flags & BIO_MODE_READ) {
    nordaio::CopyString(mode, sizeof(mode), "r");
  } else {
    ERR_PUT(ERR_LIB_BIO, BIO_F_FILE_CTRL, BIO_R_BAD_FOPEN_MODE);
    return 0;
  }
  const bool text = (flags & BIO_MODE_TEXT) != 0;
  nordaio::AppendString(mode, sizeof(mode), text ? "t" : "b");

  if (path == nullptr || path[0] == '\0') {
    PushOpenError(path, mode);
    return 0;
  }
  if (replacing) return OpenReplacing(b, path, mode, text);

  return OpenInPlace(b, path, mode, text);
}

long FileCtrl(BIO *b, int cmd, long larg, void *parg) {
  FILE *f = File(b);
  switch (cmd) {
    case BIO_CTRL_RESET:
    case BIO_C_FILE_SEEK:
      if (f == nullptr) return -1;
      return fseek(f, larg, SEEK_SET);
    case BIO_CTRL_EOF: {
      if (f == nullptr) return 1;
      if (feof(f) || b->num != kInPlace) return feof(f);
      // The table reads the handle under the unbuffered stream: the end is
      // where the position has reached the file's size.
      plat::FileStatus st;
      const plat::FileOps *ops = Ops();
      long pos = ftell(f);
      return pos >= 0 && ops->stat_handle(ops, plat::HandleOfStream(f), &st) == 0 && pos >= st.size ? 1 : 0;
    }
    case BIO_CTRL_INFO:
    case BIO_C_FILE_TELL:
      return f == nullptr ? -1 : ftell(f);
    case BIO_CTRL_GET_CLOSE:
      return b->shutdown;
    case BIO_CTRL_SET_CLOSE:
      b->shutdown = static_cast<int>(larg);
      return 1;
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING: {
      PendingWrite *p = Pending(b);
      plat::Handle h = p != nullptr ? p->h : plat::HandleOfStream(f);
      if (h == plat::kNoHandle) return 1;
      plat::FileStatus st;
      const plat::FileOps *ops = Ops();
      if (ops->stat_handle(ops, h, &st) != 0) {
        ERR_PUT(ERR_LIB_BIO, BIO_F_FILE_CTRL, ERR_R_SYS_LIB);
        return 1;
      }
      return static_cast<long>(st.size);
    }
    case BIO_CTRL_FLUSH: {
      PendingWrite *p = Pending(b);
      if (p != nullptr) return Commit(p);
      if (f != nullptr) fflush(f);
      return 1;
    }
    case BIO_C_DISCARD: {
      PendingWrite *p = Pending(b);
      if (p == nullptr || p->done) return 0;
      Discard(p);
      return 1;
    }
    case BIO_CTRL_DUP:
      return 1;
    case BIO_C_SET_FILE_PTR:
      CloseHeld(b);
      b->ptr = parg;
      b->num = kCallerStream;
      b->shutdown = static_cast<int>(larg & BIO_MODE_CLOSE);
      b->init = 1;
      if (parg != nullptr) plat::SetTextMode(static_cast<FILE *>(parg), (larg & BIO_MODE_TEXT) != 0);
      return 1;
    case BIO_C_GET_FILE_PTR:
      if (parg != nullptr) *static_cast<FILE **>(parg) = f;
      return 1;
    case BIO_C_SET_FILENAME:
      return OpenByName(b, larg, static_cast<const char *>(parg));
    default:
      return 0;
  }
}

const BIO_METHOD kFileMethod = {
    BIO_TYPE_FILE, "FILE pointer", FileWrite, FileRead, FilePuts, FileGets, FileCtrl, FileCreate, FileDestroy,
};

}  // namespace

const BIO_METHOD *BIO_s_file_pointer() { return &kFileMethod; }

// The Touch Memory stream shares the disk-file stream's create.
int BIO_file_create(BIO *b) { return FileCreate(b); }
