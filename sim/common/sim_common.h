// Pieces shared by the simulated vendor libraries: a call trace with fault
// injection, and device state that persists in NORDAIO_SIM_HOME.
//
// Each simulator module compiles its own copy of this code, so every module
// has its own trace and its own faults, as separate vendor libraries would.
#ifndef NORDAIO_SIM_COMMON_SIM_COMMON_H
#define NORDAIO_SIM_COMMON_SIM_COMMON_H

#include <stddef.h>

#include <functional>
#include <string>

#if defined(_WIN32)
#define SIM_EXPORT extern "C"
#define SIM_CALL __cdecl
#define SIM_STDCALL __stdcall
#else
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))
#define SIM_CALL
#define SIM_STDCALL
#endif

namespace simcommon {

// ---- Trace and faults ------------------------------------------------------

// Records one vendor call ("TMReadFile port=1 handle=3") and tells whether
// a fault was armed for it; when it returns true, *result holds the value
// the call must answer instead of doing its work.
// With NORDAIO_SIM_CRASH_AT=<k> in the environment (only the crash tests
// set it), the k-th call of the module ends the process with exit code
// kCrashExitCode before it does anything.
bool Enter(const char *function, const std::string &args, long *result);
constexpr int kCrashExitCode = 86;

// Arms a fault: the nth call (1 = the next one) of `function` from now on
// answers `result`. Several faults may be armed at once.
void ArmFault(const char *function, int nth, long result);
void ClearFaults();

// The trace, one call a line ("name args\n"), oldest first.
std::string Trace();
void ClearTrace();
// Calls of `function` in the trace (all when NULL).
int CallCount(const char *function);

// Copies `text` into a caller's buffer of `size` bytes (always terminated
// when size > 0); returns the full length of `text`.
int CopyOut(const std::string &text, char *buf, int size);

// ---- Persistent device state ------------------------------------------------

// Runs `fn` on the stored state blob called `name` with exclusive access
// across threads and processes: the blob is read from
// $NORDAIO_SIM_HOME/<name> (empty when absent; kept in memory when the
// variable is unset), handed to fn, and written back when fn returns true.
bool Update(const char *name, const std::function<bool(std::string &blob)> &fn);
// Reads the blob (empty when absent).
std::string Load(const char *name);
// Removes the stored blob.
void Erase(const char *name);

// A small, text-safe serialisation for blobs: length-prefixed fields.
class Writer {
 public:
  void U32(unsigned long v);
  void Str(const std::string &s);
  const std::string &data() const { return out_; }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(const std::string &in) : in_(in) {}
  bool U32(unsigned long *v);
  bool Str(std::string *s);
  bool done() const { return pos_ >= in_.size(); }

 private:
  const std::string &in_;
  size_t pos_ = 0;
};

}  // namespace simcommon

#endif  // NORDAIO_SIM_COMMON_SIM_COMMON_H
