// Shared parts of the nordaio tool: byte areas that are zeroed, the error
// line, text escaping, unbuffered file-descriptor I/O, the progress line
// and the PIN that the password callback hands to the library.
#ifndef NORDAIO_TOOLS_TOOL_H
#define NORDAIO_TOOLS_TOOL_H

#include <stddef.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tools/text.h"

namespace nordaio_tool {

using Action = std::function<int()>;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Zeroes memory in a way the compiler keeps.
void Wipe(void *p, size_t n);

// A byte area that is zeroed before its memory goes back, whatever happens.
class Bytes {
 public:
  Bytes() = default;
  Bytes(const Bytes &) = delete;
  Bytes &operator=(const Bytes &) = delete;
  ~Bytes() { Release(); }

  // Makes room for `n` bytes (contents not kept); false when out of memory.
  bool Allocate(size_t n);
  // Grows to at least `n` bytes keeping the contents; the old block is
  // zeroed, never left behind by a realloc.
  bool Reserve(size_t n);
  void Release();
  unsigned char *data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  void set_size(size_t n) { size_ = n; }

 private:
  unsigned char *data_ = nullptr;
  size_t cap_ = 0;
  size_t size_ = 0;
};

// ---- Reporting ------------------------------------------------------------------

// "nordaio ls", "nordaio pse copy": the start of every message.
extern std::string g_command;
// -v / --verbose: failures print the library's whole error queue too.
extern bool g_verbose;

// Drops whatever an earlier step left on the library's error queue.
void ClearErrors();

// Reports a failed operation in one line,
//   nordaio CMD: cannot VERB 'PATH': CAUSE
// where CAUSE is the most specific text the library's error queue holds
// (or `fallback` when it holds nothing telling); with -v the whole queue
// comes first. Also notices a PIN the token refused. Returns kExitFailure.
int Fail(const std::string &verb, const std::string &path, const std::string &fallback = std::string());
// Takes the queue's text and the last-error number (both emptied).
void TakeQueue(std::string *queue, int *last_error);
// Fail() on a queue taken before.
int FailQueued(const std::string &queue, int last_error, const std::string &verb, const std::string &path,
               const std::string &fallback = std::string());
// FailQueued with a cause found by looking (a directory where a file was
// expected): it says more than the queue's (Windows answers "permission
// denied" for a directory opened as a file).
int FailAs(const std::string &queue, int last_error, const std::string &verb, const std::string &path,
           const std::string &cause);
// "nordaio CMD: SENTENCE" (with -v after the queue). Returns kExitFailure.
int FailText(const std::string &sentence);
// Notes a refused PIN in a queue taken after a query (the query's answer
// alone cannot tell); true once a token refused the PIN.
bool NoteQueue(const std::string &queue, int last_error);
// Why a token path cannot be reached at all: the family's vendor library
// is not installed, or no token (iButton: no device) answers; empty when
// it answers or for a disk path. Asks nothing that logs in.
std::string Unreachable(const std::string &path);
// Why nothing can be at `path`: Unreachable, else a file in the way or
// the highest missing directory above it; empty when neither.
std::string WhyParent(const std::string &path);
// "cannot write to standard output: CAUSE" (from errno). Returns kExitFailure.
int FailStdout();
// Why `path` is not there: Unreachable, else the directory above it that
// is missing or is a file, else "no such file or directory" ("no such
// directory" with want_dir).
std::string WhyAbsent(const std::string &path, bool want_dir);
// The queue's most specific cause, empty when it holds nothing telling.
// Empties the queue (printing it first with -v).
std::string TakeCause();

// ---- Storage classes -------------------------------------------------------------

enum class Kind { kDisk, kIbutton, kEtr2, kSdk, kP11 };
Kind KindOf(const std::string &path);
// The largest file the class of `path` can hold and give back whole.
long long MaxFileBytes(const std::string &path);

// ---- What is at a path; walking trees (walk.cc) --------------------------------

// One of the library's queries (CADB_is_dir, CADB_file_exists, ...) on
// `path`, with the queue emptied before and afterwards; a PIN the token
// refused meanwhile is noted (PinRefused), so that no later call offers it.
int Ask(int (*query)(const char *), const std::string &path);

enum class Type { kAbsent, kFile, kDir, kUnknown };
// File, directory, absent, or unknown (a token refused the PIN; the
// library cannot tell absent from unreachable: see WhyAbsent).
Type TypeOf(const std::string &path);
// The file's size, -1 when unknown.
long long SizeOf(const std::string &path);

// The path as the library takes it: an iButton name "X.127" (how an iButton
// lists its subdirectory X) is the directory X; "X.1.127" at the end is
// "X.1/" (the name alone would read as the file X with extension 1).
std::string UserPath(const std::string &path);
// DIR + separator + NAME (no separator after a root such as "ruToken:/").
std::string Join(const std::string &dir, const std::string &name);
// The last name of a path ("" for a root such as "ruToken:/" or "/").
std::string Basename(const std::string &path);

struct Found {
  std::string path;  // as the library takes it (and as it is shown)
  std::string rel;   // below the walked directory, '/' between names
  bool dir = false;
  bool dir_known = false;  // `dir` was learnt while walking
};

// The entries of the directory `path` (with_dirs: its subdirectories too;
// recursive: everything below it, on every storage class), or the file
// itself. False, reported, when the listing failed or is incomplete (what
// was found is in *out), or was interrupted.
bool Walk(const std::string &path, bool recursive, bool with_dirs, const char *what, std::vector<Found> *out,
          int *status);

// ---- Unbuffered I/O (file contents never pass through stdio buffers) ----------------

// Reads the whole of `fd` into `out`. False on a read error or too much data.
bool ReadAllFd(int fd, Bytes *out);
// Writes all `n` bytes to `fd`.
bool WriteAllFd(int fd, const void *data, size_t n);

// ---- Progress on standard error ---------------------------------------------------

// A line on standard error, only when it is a terminal and only once the
// operation has taken more than about a second; erased at the end.
class Progress {
 public:
  explicit Progress(const char *what);
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;
  void Tick(long done);

 private:
  const char *what_;
  bool tty_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_, last_;
};

// ---- The PIN ------------------------------------------------------------------------

// Where the PIN comes from: --pin-fd, --pin-file, NORDAIO_PIN, the terminal.
struct PinOptions {
  std::string file;
  int fd = -1;
};

// The PIN options of the command line (global, and --pin-file of the key-
// store commands).
extern PinOptions g_pin_options;

// Runs `action` with the tool's password callback installed; every copy of
// the PIN is zeroed afterwards.
int RunWithPin(const PinOptions &options, const Action &action);
// True once a token refused the PIN during this command, or a second
// token asked for one that could not be given: the tool then gives the
// library no PIN again and stops.
bool PinRefused();
// The cause reported when a second token asked for a PIN and no terminal
// could be asked: the PIN of --pin-fd, --pin-file or NORDAIO_PIN goes to
// one token only.
extern const char kSeveralTokens[];
// Called by the reporting on a failure: notes a refused login (last error
// 28 after the tool gave a PIN) and forgets the PIN. `library_text` is what
// the library said of the PIN ("wrong PIN (14 tries left)", "PIN locked",
// ...), kept for the rest of the command. Returns the cause to report
// (that text, "wrong PIN", "no PIN given", kSeveralTokens), or empty.
std::string NotePinFailure(int last_error, bool login_reason_seen, const std::string &library_text = std::string());

// The whole tool: parses the command line and runs the command. Returns
// the exit status.
int ToolMain(int argc, char **argv);

// ---- Subcommand registration -------------------------------------------------------

using Choose = std::function<void(Action, const std::string &)>;
void AddFileCommands(CLI::App *app, const Choose &choose);
void AddPseCommands(CLI::App *app, const Choose &choose);
void AddTokenCommands(CLI::App *app, const Choose &choose);

}  // namespace nordaio_tool

#endif  // NORDAIO_TOOLS_TOOL_H
