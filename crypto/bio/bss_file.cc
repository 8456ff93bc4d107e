// The disk-file stream: a C runtime buffered file behind the stream
// operations.
//
// A file opened for writing as a whole (mode "w") is never written in
// place. The new content goes to a new file in the same directory; the
// commit pushes it to the medium and puts it in the old file's place in one
// step, so the old content stays whole until the new content is whole and
// durable. The commit is BIO_CTRL_FLUSH; a stream freed without a commit or
// a discard commits when it is freed, and the free then answers for the
// write. BIO_C_DISCARD drops the new content. A write that came short is
// never committed. Reading, update ("r+") and append keep working on the
// file itself, and so does writing to something that is not a regular file
// (a device).
//
// Every call to the file system goes through the platform's table of file
// operations, which tests can wrap with faults.
//
// ptr holds the C stream (num kInPlace), or, while a whole-file write is
// open, its PendingWrite record (num kReplacing).
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "crypto/bio/bio.h"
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

struct PendingWrite {
  FILE *f = nullptr;      // the new file; NULL once closed
  bool failed = false;    // a write came short: the content is not whole
  bool done = false;      // committed or discarded
  int result = 0;         // the commit's answer, given again when asked twice
  char target[plat::kFilePathCap];  // the name the content is for
  char temp[plat::kFilePathCap];    // where it waits until the commit
};

const plat::FileOps *Ops() { return plat::CurrentFileOps(); }

PendingWrite *Pending(BIO *b) {
  return b->num == kReplacing ? static_cast<PendingWrite *>(b->ptr) : nullptr;
}

FILE *File(BIO *b) {
  if (b->ptr == nullptr) return nullptr;
  if (b->num == kReplacing) return static_cast<PendingWrite *>(b->ptr)->f;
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
  ERR_PUT(ERR_LIB_BIO, BIO_F_FILE_CTRL, ERR_R_SYS_LIB);
}

// The failed open of `path` in `mode`, as the C runtime's fopen reports it.
void PushOpenError(const char *path, const char *mode) {
  unsigned long code = (path == nullptr || path[0] == '\0') ? 2 : plat::LastError();
  ERR_PUT(ERR_LIB_SYS, SYS_F_FOPEN, static_cast<int>(code));
  ERR_attach_text(5, "fopen('", path, "','", mode, "')");
  ERR_PUT(ERR_LIB_BIO, BIO_F_FILE_CTRL, ERR_R_SYS_LIB);
}

// Drops the pending content: the new file goes, the old one was never
// touched.
void Discard(PendingWrite *p) {
  const plat::FileOps *ops = Ops();
  if (p->f != nullptr) {
    ops->close(ops, p->f);
    p->f = nullptr;
  }
  if (!p->done && ops->remove(ops, p->temp) != 0) PushSystemError("remove", p->temp);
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
  if (ferror(p->f)) {
    // A flush of the C stream from outside failed: its buffered bytes may
    // be lost, so the file is not whole.
    ERR_PUT(ERR_LIB_BIO, BIO_F_FILE_CTRL, ERR_R_SYS_LIB);
    ERR_attach_text(3, "write error on '", p->target, "'");
    Discard(p);
    return 0;
  }
  if (ops->sync(ops, p->f) != 0) {
    PushSystemError("fsync", p->target);
    Discard(p);
    return 0;
  }
  FILE *f = p->f;
  p->f = nullptr;
  if (ops->close(ops, f) != 0) {
    PushSystemError("fclose", p->target);
    Discard(p);
    return 0;
  }
  if (ops->replace(ops, p->temp, p->target) != 0) {
    PushSystemError("rename", p->target);
    Discard(p);
    return 0;
  }
  p->done = true;
  if (ops->sync_dir(ops, p->target) != 0) {
    PushSystemError("fsync_dir", p->target);
    p->result = 0;
    return 0;
  }
  p->result = 1;
  return 1;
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
    const plat::FileOps *ops = Ops();
    ops->close(ops, static_cast<FILE *>(b->ptr));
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
  const plat::FileOps *ops = Ops();
  return static_cast<int>(ops->read(ops, f, buf, static_cast<size_t>(n)));
}

int FileWrite(BIO *b, const char *data, int n) {
  if (!b->init || data == nullptr || n <= 0) return 0;
  PendingWrite *p = Pending(b);
  FILE *f = File(b);
  if (f == nullptr || (p != nullptr && (p->failed || p->done))) return 0;
  const plat::FileOps *ops = Ops();
  if (ops->write(ops, f, data, static_cast<size_t>(n)) != 0) {
    PushSystemError("fwrite", p != nullptr ? p->target : "");
    if (p != nullptr) p->failed = true;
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

// Opens the file itself in `mode`: reading, update, append, and writing to
// what is not a regular file. The stream's size is the file's, or -1 when
// an int cannot hold it.
long OpenInPlace(BIO *b, const char *path, const char *mode) {
  const plat::FileOps *ops = Ops();
  FILE *f = ops->open(ops, path, mode);
  if (f == nullptr) {
    PushOpenError(path, mode);
    return 0;
  }
  b->ptr = f;
  b->num = kInPlace;
  b->init = 1;
  plat::FileStatus st;
  if (plat::StatOpenFile(f, &st) == 0) {
    b->size = st.size >= 0 && st.size <= INT32_MAX ? static_cast<int32_t>(st.size) : -1;
  }
  return 1;
}

// Opens a whole-file write of `path`: a new private file beside it, which
// the commit puts in its place.
long OpenReplacing(BIO *b, const char *path, const char *mode, bool text) {
  const plat::FileOps *ops = Ops();
  nordaio::UniquePtr<PendingWrite> p(nordaio::New<PendingWrite>());
  if (!p) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_FILE_CTRL, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  // The name the new content takes (a link leads to it), refused where
  // the system could not open it.
  if (ops->resolve(ops, path, p->target, sizeof(p->target)) != 0) {
    PushOpenError(path, mode);
    return 0;
  }
  plat::FileStatus old;
  bool exists = ops->stat(ops, p->target, &old) == 0;
  if (!exists) {
    // Only a name that is not there counts as a new file: any other
    // failure would lose the old file's permission bits, or its
    // protection against writing.
    unsigned long why = plat::LastError();
    if (why != 2 && why != 3) {
      PushOpenError(path, mode);
      return 0;
    }
  }
  if (exists && (old.mode & 0x8000) == 0) {
    // Not a regular file: a directory fails here as it always did; a
    // device is written in place.
    return OpenInPlace(b, path, mode);
  }
  p->f = ops->create_temp(ops, p->target, exists ? &old : nullptr, p->temp, sizeof(p->temp));
  if (p->f == nullptr) {
    PushOpenError(path, mode);
    return 0;
  }
  plat::SetTextMode(p->f, text);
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

  return OpenInPlace(b, path, mode);
}

long FileCtrl(BIO *b, int cmd, long larg, void *parg) {
  FILE *f = File(b);
  switch (cmd) {
    case BIO_CTRL_RESET:
    case BIO_C_FILE_SEEK:
      if (f == nullptr) return -1;
      return fseek(f, larg, SEEK_SET);
    case BIO_CTRL_EOF:
      return f == nullptr ? 1 : feof(f);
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
      if (f == nullptr) return 1;
      plat::FileStatus st;
      if (plat::StatOpenFile(f, &st) != 0) {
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
      b->num = kInPlace;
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
