/*
 * Puts a FileOps table in front of the system file operations, recording each call by name and
 * failing or exiting on chosen ones. Construction installs the table and keeps the previous one;
 * destruction reinstalls it, so instances must end in reverse order of creation. Each wrapper asks
 * ShouldFail first: on a fault it returns -1 with the configured code set through SetLastError and
 * never reaches the system, except the two closes, which still release the handle. Triggers are
 * the Nth call counted from arming, every call from the Nth on, the kth call of a named operation,
 * and a process exit at the Nth call.
 */
#include "tests/support/faulty_files.h"

#include <stdio.h>

#include <cstdlib>

namespace testsupport {
namespace {

namespace plat = nordaio::platform;
using plat::Handle;

// The table's state field points back at the owning FaultyFiles, set in the constructor.
FaultyFiles *Self(const plat::FileOps *self) { return static_cast<FaultyFiles *>(self->state); }
// Wrappers forward to the system table, not to previous_, so faults never stack on another
// installed table.
const plat::FileOps *Sys() { return plat::SystemFileOps(); }

// For operations that write nothing back on failure; uses the enclosing wrapper's `self`
// parameter.
#define FAIL_IF(op)                          \
  do {                                       \
    if (Self(self)->ShouldFail(op)) return -1; \
  } while (0)

int OpenDir(const plat::FileOps *self, const char *path, Handle *dir) {
  // A failing open sets its out handle to kNoHandle, so the caller never sees an uninitialised
  // one.
  if (Self(self)->ShouldFail("open_dir")) {
    if (dir != nullptr) *dir = plat::kNoHandle;
    return -1;
  }
  return Sys()->open_dir(Sys(), path, dir);
}

int OpenAt(const plat::FileOps *self, Handle dir, const char *name, unsigned flags, unsigned perm, Handle *out) {
  // Creating opens also match the alias "create", so FailNamed("create") hits only opens with
  // kOpenCreate, while "open_at" hits every open.
  if (Self(self)->ShouldFail("open_at", (flags & plat::kOpenCreate) != 0 ? "create" : nullptr)) {
    if (out != nullptr) *out = plat::kNoHandle;
    return -1;
  }
  return Sys()->open_at(Sys(), dir, name, flags, perm, out);
}

int StatAt(const plat::FileOps *self, Handle dir, const char *name, plat::FileStatus *st) {
  FAIL_IF("stat_at");
  return Sys()->stat_at(Sys(), dir, name, st);
}

int StatHandle(const plat::FileOps *self, Handle h, plat::FileStatus *st) {
  FAIL_IF("stat_handle");
  return Sys()->stat_handle(Sys(), h, st);
}

int Read(const plat::FileOps *self, Handle h, void *buf, size_t n, size_t *got) {
  if (Self(self)->ShouldFail("read")) {
    // A failing read reports 0 bytes read.
    if (got != nullptr) *got = 0;
    return -1;
  }
  return Sys()->read(Sys(), h, buf, n, got);
}

int Write(const plat::FileOps *self, Handle h, const void *data, size_t n) {
  FAIL_IF("write");
  return Sys()->write(Sys(), h, data, n);
}

int Sync(const plat::FileOps *self, Handle h) {
  FAIL_IF("sync");
  return Sys()->sync(Sys(), h);
}

// A failing close still releases the handle, as close does.
int Close(const plat::FileOps *self, Handle h) {
  bool fail = Self(self)->ShouldFail("close");
  // ShouldFail has already set the injected code; it is saved before the real close and restored
  // after, so the caller sees it even if the real close changes the last error.
  unsigned long code = plat::LastError();
  int rc = Sys()->close(Sys(), h);
  if (fail) {
    plat::SetLastError(code);
    return -1;
  }
  return rc;
}

int Lock(const plat::FileOps *self, Handle h, int how) {
  FAIL_IF("lock");
  return Sys()->lock(Sys(), h, how);
}

int SetMode(const plat::FileOps *self, Handle h, unsigned perm, const plat::FileStatus *owner) {
  FAIL_IF("set_mode");
  return Sys()->set_mode(Sys(), h, perm, owner);
}

int ReadLinkAt(const plat::FileOps *self, Handle dir, const char *name, char *out, size_t cap) {
  FAIL_IF("read_link_at");
  return Sys()->read_link_at(Sys(), dir, name, out, cap);
}

int RenameAt(const plat::FileOps *self, Handle from_dir, const char *from, Handle to_dir, const char *to,
             bool no_replace) {
  FAIL_IF("rename_at");
  return Sys()->rename_at(Sys(), from_dir, from, to_dir, to, no_replace);
}

int UnlinkAt(const plat::FileOps *self, Handle dir, const char *name, bool directory) {
  FAIL_IF("unlink_at");
  return Sys()->unlink_at(Sys(), dir, name, directory);
}

int MkdirAt(const plat::FileOps *self, Handle dir, const char *name) {
  FAIL_IF("mkdir_at");
  return Sys()->mkdir_at(Sys(), dir, name);
}

int AccessAt(const plat::FileOps *self, Handle dir, const char *name, int mode) {
  FAIL_IF("access_at");
  return Sys()->access_at(Sys(), dir, name, mode);
}

int List(const plat::FileOps *self, Handle dir, int (*each)(void *, const plat::DirEntry *), void *ctx) {
  FAIL_IF("list");
  return Sys()->list(Sys(), dir, each, ctx);
}

int SyncDir(const plat::FileOps *self, Handle dir) {
  FAIL_IF("sync_dir");
  return Sys()->sync_dir(Sys(), dir);
}

// A failing close still releases the handle.
int CloseDir(const plat::FileOps *self, Handle dir) {
  bool fail = Self(self)->ShouldFail("close_dir");
  unsigned long code = plat::LastError();
  int rc = Sys()->close_dir(Sys(), dir);
  if (fail) {
    plat::SetLastError(code);
    return -1;
  }
  return rc;
}

}  // namespace

// Entries must follow FileOps's field order, with `this` last as the state that Self reads.
FaultyFiles::FaultyFiles()
    : table_{OpenDir,    OpenAt,  StatAt,   StatHandle, Read,     Write,   Sync,    Close,     Lock,   SetMode,
             ReadLinkAt, RenameAt, UnlinkAt, MkdirAt,   AccessAt, List,    SyncDir, CloseDir, this} {
  previous_ = plat::InstallFileOps(&table_);
}

FaultyFiles::~FaultyFiles() { plat::InstallFileOps(previous_); }

// n counts from now: with 4 calls recorded, FailNth(2) fails overall call 6. n = 0 disarms. code_
// is shared, so the last trigger armed sets the code for all.
void FaultyFiles::FailNth(long n, unsigned long code) {
  std::lock_guard<std::mutex> lock(mu_);
  nth_ = n == 0 ? 0 : static_cast<long>(calls_.size()) + n;
  code_ = code;
}

// Counted like FailNth, but every call from that one on fails until Clear or FailFrom(0).
void FaultyFiles::FailFrom(long n, unsigned long code) {
  std::lock_guard<std::mutex> lock(mu_);
  from_ = n == 0 ? 0 : static_cast<long>(calls_.size()) + n;
  code_ = code;
}

// k = 0 fails every call of op; otherwise only its kth call after arming fails. op may be the
// alias "create".
void FaultyFiles::FailNamed(const std::string &op, long k, unsigned long code) {
  std::lock_guard<std::mutex> lock(mu_);
  named_ = op;
  named_k_ = k;
  named_seen_ = 0;
  code_ = code;
}

// _Exit skips destructors and atexit handlers, so the process ends at that call with nothing
// flushed or cleaned up.
void FaultyFiles::ExitAtNth(long n, int status) {
  std::lock_guard<std::mutex> lock(mu_);
  exit_nth_ = n == 0 ? 0 : static_cast<long>(calls_.size()) + n;
  exit_status_ = status;
}

// The action gets the op name and its 1-based index and runs outside the lock, so it may call back
// into this object.
void FaultyFiles::BeforeEach(std::function<void(const std::string &, long)> action) {
  std::lock_guard<std::mutex> lock(mu_);
  before_ = std::move(action);
}

// calls_ empties too, so later N counts restart from the first call; before_ and code_ are kept.
void FaultyFiles::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  nth_ = 0;
  from_ = 0;
  exit_nth_ = 0;
  named_.clear();
  named_k_ = 0;
  named_seen_ = 0;
  calls_.clear();
}

std::vector<std::string> FaultyFiles::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

// Each wrapper calls this once per operation, so an index in calls_ is the count of file
// operations since Clear.
bool FaultyFiles::ShouldFail(const char *op, const char *alias) {
  bool fail = false;
  unsigned long code;
  long index;
  std::function<void(const std::string &, long)> before;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(op);
    index = static_cast<long>(calls_.size());
    // The exit check runs after the call is recorded and before any fault is judged.
    if (exit_nth_ != 0 && index == exit_nth_) std::_Exit(exit_status_);
    if (nth_ != 0 && index == nth_) fail = true;
    if (from_ != 0 && index >= from_) fail = true;
    if (!named_.empty() && (named_ == op || (alias != nullptr && named_ == alias))) {
      ++named_seen_;
      if (named_k_ == 0 || named_seen_ == named_k_) fail = true;
    }
    code = code_;
    // Copied under the lock and run after it is released.
    before = before_;
  }
  if (before) before(op, index);
  // The error code is set only on a fault; the wrapper returns -1 straight after.
  if (fail) plat::SetLastError(code);
  return fail;
}

}  // namespace testsupport
