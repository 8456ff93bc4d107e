/*
 * Gives every simulator module a call trace, armed faults and named state blobs, all behind one
 * recursive mutex. Enter records each vendor call, may end the process at the crash point, and
 * consumes a matching armed fault; Trace and CallCount read that record back. Update is the only
 * way into stored state. With NORDAIO_SIM_HOME set it also takes a lock file beside the blob,
 * reads the blob, lets the caller edit it and replaces the file atomically; without the variable
 * the blobs live in an in-process map. Writer and Reader give blobs a length-prefixed text format
 * of semicolon-ended decimal fields.
 */
#include "sim/common/sim_common.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace simcommon {
namespace {

struct Fault {
  std::string function;
  int remaining;
  long result;
};

// Allocated once and never deleted, so the mutex stays usable even while static objects are
// destroyed at exit; the same holds for the containers below.
std::recursive_mutex &Mu() {
  static std::recursive_mutex *mu = new std::recursive_mutex();
  return *mu;
}
std::vector<std::string> &Calls() {
  static auto *v = new std::vector<std::string>();
  return *v;
}
std::vector<Fault> &Faults() {
  static auto *v = new std::vector<Fault>();
  return *v;
}
std::map<std::string, std::string> &MemoryBlobs() {
  static auto *m = new std::map<std::string, std::string>();
  return *m;
}

std::string Home() {
  const char *h = getenv("NORDAIO_SIM_HOME");
  return (h != nullptr && h[0] != '\0') ? std::string(h) : std::string();
}

// Reads in 4 KiB chunks and fails only when the file cannot be opened, so a missing blob reads as
// an empty string.
bool ReadFile(const std::string &path, std::string *out) {
  out->clear();
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->append(buf, n);
  fclose(f);
  return true;
}

// The state files hold PINs and token files in clear: they are written
// private to the user (0600), whatever the umask, and never through a link.
bool WriteFileAtomically(const std::string &path, const std::string &data) {
  std::string tmp = path + ".tmp";
#if defined(_WIN32)
  FILE *f = fopen(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = fclose(f) == 0 && ok;
  if (!ok) {
    remove(tmp.c_str());
    return false;
  }
  return MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
  // A temporary left by an interrupted earlier write is removed first, because O_EXCL would refuse
  // to create it again.
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // fchmod applies 0600 again because the mode given to open is reduced by the umask.
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    // A write interrupted by a signal is retried, and a short write continues from the byte where
    // it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(tmp.c_str());
    return false;
  }
  // rename replaces the target in one step, so a reader sees either the old blob or the whole new
  // one.
  return rename(tmp.c_str(), path.c_str()) == 0;
#endif
}

// An exclusive lock across processes on <home>/<name>.lock.
class FileLock {
 public:
  // Blocks until the lock is held; if the lock file cannot be opened, the guard holds no lock.
  explicit FileLock(const std::string &path) {
#if defined(_WIN32)
    h_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h_ != INVALID_HANDLE_VALUE) {
      OVERLAPPED ov = {};
      LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov);
    }
#else
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
#endif
  }
  ~FileLock() {
#if defined(_WIN32)
    if (h_ != INVALID_HANDLE_VALUE) {
      OVERLAPPED ov = {};
      UnlockFileEx(h_, 0, 1, 0, &ov);
      CloseHandle(h_);
    }
#else
    if (fd_ >= 0) {
      flock(fd_, LOCK_UN);
      close(fd_);
    }
#endif
  }

 private:
#if defined(_WIN32)
  HANDLE h_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

}  // namespace

// The crash point of the crash tests: with NORDAIO_SIM_CRASH_AT=<k> set,
// the k-th vendor call of this module (counted from the first call that
// sees the variable) ends the process at once, before doing its work, as
// a kill or a pulled device would: no cleanup, no buffers flushed.
void CrashPoint() {
  static long calls = 0;
  const char *at = getenv("NORDAIO_SIM_CRASH_AT");
  if (at == nullptr || at[0] == '\0') return;
  long k = strtol(at, nullptr, 10);
  // calls advances only while a positive k is set. With k = 3 the third such call exits, and _Exit
  // skips atexit handlers and stdio flushing.
  if (k > 0 && ++calls == k) _Exit(kCrashExitCode);
}

bool Enter(const char *function, const std::string &args, long *result) {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  CrashPoint();
  Calls().push_back(args.empty() ? std::string(function) : std::string(function) + " " + args);
  for (size_t i = 0; i < Faults().size(); ++i) {
    Fault &f = Faults()[i];
    if (f.function != function) continue;
    // Matching faults are decremented in arming order, and the first one to reach zero fires and
    // is removed. Example: ArmFault("f", 2, r) leaves 1 after the next call to f, and the call
    // after that answers r.
    if (--f.remaining == 0) {
      if (result != nullptr) *result = f.result;
      Faults().erase(Faults().begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

void ArmFault(const char *function, int nth, long result) {
  // nth below 1 is ignored, because a decrement from 0 or below would never reach zero.
  if (function == nullptr || nth < 1) return;
  std::lock_guard<std::recursive_mutex> lock(Mu());
  Faults().push_back(Fault{function, nth, result});
}

void ClearFaults() {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  Faults().clear();
}

std::string Trace() {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  std::string out;
  for (const std::string &c : Calls()) out += c + "\n";
  return out;
}

void ClearTrace() {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  Calls().clear();
}

int CallCount(const char *function) {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  if (function == nullptr) return static_cast<int>(Calls().size());
  size_t n = strlen(function);
  int count = 0;
  for (const std::string &c : Calls())
    if (c.compare(0, n, function) == 0 && (c.size() == n || c[n] == ' ')) ++count;
  return count;
}

int CopyOut(const std::string &text, char *buf, int size) {
  if (buf != nullptr && size > 0) {
    // Example: a 10-byte text and size 4 copy 3 bytes plus the terminator and still return 10, so
    // the caller can retry with 11 bytes.
    size_t n = text.size() < static_cast<size_t>(size - 1) ? text.size() : static_cast<size_t>(size - 1);
    memcpy(buf, text.data(), n);
    buf[n] = '\0';
  }
  return static_cast<int>(text.size());
}

bool Update(const char *name, const std::function<bool(std::string &blob)> &fn) {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  std::string home = Home();
  if (home.empty()) {
    // fn edits a copy, so a refused edit leaves the memory blob untouched; operator[] creates an
    // empty blob for a new name.
    std::string &blob = MemoryBlobs()[name];
    std::string copy = blob;
    if (!fn(copy)) return false;
    blob = copy;
    return true;
  }
  std::string path = home + "/" + name;
  // The mutex orders threads of this process, and the lock file orders other processes; it is held
  // across the read, the edit and the write.
  FileLock flock_guard(path + ".lock");
  std::string blob;
  ReadFile(path, &blob);
  if (!fn(blob)) return false;
  return WriteFileAtomically(path, blob);
}

std::string Load(const char *name) {
  std::string blob;
  // The read goes through Update to take the same locks; the lambda answers false so nothing is
  // written back.
  Update(name, [&blob](std::string &b) {
    blob = b;
    return false;
  });
  return blob;
}

void Erase(const char *name) {
  std::lock_guard<std::recursive_mutex> lock(Mu());
  std::string home = Home();
  if (home.empty()) {
    MemoryBlobs().erase(name);
    return;
  }
  std::string path = home + "/" + name;
  FileLock flock_guard(path + ".lock");
  remove(path.c_str());
}

void Writer::U32(unsigned long v) {
  char buf[16];
  // Only the low 32 bits are kept, written as decimal digits and a ';' (5 becomes "5;").
  snprintf(buf, sizeof(buf), "%lu;", v & 0xFFFFFFFFul);
  out_ += buf;
}

// Example: "a;b" becomes "3;a;b", so the data may itself contain ';'.
void Writer::Str(const std::string &s) {
  U32(s.size());
  out_ += s;
}

bool Reader::U32(unsigned long *v) {
  size_t end = in_.find(';', pos_);
  // A field must be 1 to 10 digits, 10 being the length of the largest 32-bit value.
  if (end == std::string::npos || end == pos_ || end - pos_ > 10) return false;
  unsigned long x = 0;
  for (size_t i = pos_; i < end; ++i) {
    if (in_[i] < '0' || in_[i] > '9') return false;
    x = x * 10 + static_cast<unsigned long>(in_[i] - '0');
  }
  *v = x;
  pos_ = end + 1;
  return true;
}

bool Reader::Str(std::string *s) {
  unsigned long n;
  // The length must fit in the unread rest, so a truncated blob fails instead of reading past its
  // end.
  if (!U32(&n) || n > in_.size() - pos_) return false;
  s->assign(in_, pos_, n);
  pos_ += n;
  return true;
}

}  // namespace simcommon
