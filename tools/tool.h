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
// "nordaio CMD: SENTENCE" (with -v after the queue). Returns kExitFailure.
int FailText(const std::string &sentence);
// The queue's most specific cause, empty when it holds nothing telling.
// Empties the queue (printing it first with -v).
std::string TakeCause();

// Text shown to the user: control characters escaped (\n, \t, \r, \033
// and other \ooo), everything else as it is.
std::string Escape(const std::string &s);
// A path with '\' separators as '/' on POSIX (as it is on Windows).
std::string SlashPath(const std::string &path);
// A path as shown: SlashPath, escaped.
std::string Shown(const std::string &path);
// Shown, in quotes.
std::string Quote(const std::string &path);
// A JSON string literal.
std::string JsonString(const std::string &s);

// ---- Storage classes -------------------------------------------------------------

enum class Kind { kDisk, kIbutton, kEtr2, kSdk, kP11 };
Kind KindOf(const std::string &path);
// The largest file the class of `path` can hold and give back whole.
long long MaxFileBytes(const std::string &path);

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
// True once a token refused the PIN during this command: the tool then
// gives the library no PIN again and stops.
bool PinRefused();
// Called by the reporting on a failure: notes a refused login (last error
// 28 after the tool gave a PIN) and forgets the PIN. Returns the cause to
// report ("wrong PIN", "no PIN given"), or empty.
std::string NotePinFailure(int last_error, bool login_reason_seen);

// ---- Subcommand registration -------------------------------------------------------

using Choose = std::function<void(Action, const std::string &)>;
void AddFileCommands(CLI::App *app, const Choose &choose);
void AddPseCommands(CLI::App *app, const Choose &choose);
void AddTokenCommands(CLI::App *app, const Choose &choose);

}  // namespace nordaio_tool

#endif  // NORDAIO_TOOLS_TOOL_H
