#include "tests/support/faulty_files.h"

#include <stdio.h>

namespace testsupport {
namespace {

namespace plat = nordaio::platform;

FaultyFiles *Self(const plat::FileOps *self) { return static_cast<FaultyFiles *>(self->state); }
const plat::FileOps *Sys() { return plat::SystemFileOps(); }

FILE *Open(const plat::FileOps *self, const char *path, const char *mode) {
  if (Self(self)->ShouldFail("open")) return nullptr;
  return Sys()->open(Sys(), path, mode);
}

int Resolve(const plat::FileOps *self, const char *path, char *out, size_t cap) {
  if (Self(self)->ShouldFail("resolve")) return -1;
  return Sys()->resolve(Sys(), path, out, cap);
}

FILE *CreateTemp(const plat::FileOps *self, const char *target, const plat::FileStatus *old,
                 char *temp, size_t cap) {
  if (Self(self)->ShouldFail("create_temp")) return nullptr;
  return Sys()->create_temp(Sys(), target, old, temp, cap);
}

int Write(const plat::FileOps *self, FILE *f, const void *data, size_t n) {
  if (Self(self)->ShouldFail("write")) return -1;
  return Sys()->write(Sys(), f, data, n);
}

size_t Read(const plat::FileOps *self, FILE *f, void *buf, size_t n) {
  if (Self(self)->ShouldFail("read")) return 0;
  return Sys()->read(Sys(), f, buf, n);
}

int Sync(const plat::FileOps *self, FILE *f) {
  if (Self(self)->ShouldFail("sync")) return -1;
  return Sys()->sync(Sys(), f);
}

// A failing close still releases the stream, as fclose does.
int Close(const plat::FileOps *self, FILE *f) {
  bool fail = Self(self)->ShouldFail("close");
  unsigned long code = plat::LastError();
  int rc = Sys()->close(Sys(), f);
  if (fail) {
    plat::SetLastError(code);
    return -1;
  }
  return rc;
}

int Stat(const plat::FileOps *self, const char *path, plat::FileStatus *st) {
  if (Self(self)->ShouldFail("stat")) return -1;
  return Sys()->stat(Sys(), path, st);
}

int Replace(const plat::FileOps *self, const char *from, const char *to) {
  if (Self(self)->ShouldFail("replace")) return -1;
  return Sys()->replace(Sys(), from, to);
}

int Remove(const plat::FileOps *self, const char *path) {
  if (Self(self)->ShouldFail("remove")) return -1;
  return Sys()->remove(Sys(), path);
}

int SyncDir(const plat::FileOps *self, const char *path) {
  if (Self(self)->ShouldFail("sync_dir")) return -1;
  return Sys()->sync_dir(Sys(), path);
}

}  // namespace

FaultyFiles::FaultyFiles()
    : table_{Open, Resolve, CreateTemp, Write, Read, Sync, Close, Stat, Replace, Remove, SyncDir, this} {
  previous_ = plat::InstallFileOps(&table_);
}

FaultyFiles::~FaultyFiles() { plat::InstallFileOps(previous_); }

void FaultyFiles::FailNth(long n, unsigned long code) {
  std::lock_guard<std::mutex> lock(mu_);
  nth_ = n == 0 ? 0 : static_cast<long>(calls_.size()) + n;
  code_ = code;
}

void FaultyFiles::FailNamed(const std::string &op, long k, unsigned long code) {
  std::lock_guard<std::mutex> lock(mu_);
  named_ = op;
  named_k_ = k;
  named_seen_ = 0;
  code_ = code;
}

void FaultyFiles::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  nth_ = 0;
  named_.clear();
  named_k_ = 0;
  named_seen_ = 0;
  calls_.clear();
}

std::vector<std::string> FaultyFiles::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

bool FaultyFiles::ShouldFail(const char *op) {
  bool fail = false;
  unsigned long code;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(op);
    if (nth_ != 0 && static_cast<long>(calls_.size()) == nth_) fail = true;
    if (!named_.empty() && named_ == op) {
      ++named_seen_;
      if (named_k_ == 0 || named_seen_ == named_k_) fail = true;
    }
    code = code_;
  }
  if (fail) plat::SetLastError(code);
  return fail;
}

}  // namespace testsupport
