// Reporting, escaping, storage classes, unbuffered I/O and the progress
// line of the nordaio tool (see tool.h).
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "include/nordaio.h"
#include "platform/tool_os.h"
#include "tools/tool.h"

namespace nordaio_tool {

std::string g_command = "nordaio";
bool g_verbose = false;

void Wipe(void *p, size_t n) {
  volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
  while (n-- > 0) *v++ = 0;
}

// ---- Bytes ---------------------------------------------------------------------------

bool Bytes::Allocate(size_t n) {
  Release();
  data_ = static_cast<unsigned char *>(malloc(n == 0 ? 1 : n));
  cap_ = data_ != nullptr ? (n == 0 ? 1 : n) : 0;
  size_ = 0;
  return data_ != nullptr;
}

bool Bytes::Reserve(size_t n) {
  if (n <= cap_) return true;
  unsigned char *p = static_cast<unsigned char *>(malloc(n));
  if (p == nullptr) return false;
  if (size_ > 0) memcpy(p, data_, size_);
  size_t keep = size_;
  Release();
  data_ = p;
  cap_ = n;
  size_ = keep;
  return true;
}

void Bytes::Release() {
  if (data_ != nullptr) {
    Wipe(data_, cap_);
    free(data_);
  }
  data_ = nullptr;
  cap_ = size_ = 0;
}

// ---- Storage classes -------------------------------------------------------------------

namespace {

bool HasPrefixNoCase(const std::string &s, const char *prefix) {
  size_t n = strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (tolower(static_cast<unsigned char>(s[i])) != tolower(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

}  // namespace

// Prefixes compared without regard to letter case, as the library does.
Kind KindOf(const std::string &path) {
  if (HasPrefixNoCase(path, "iButton")) return Kind::kIbutton;
  if (HasPrefixNoCase(path, "eTR2")) return Kind::kEtr2;
  if (HasPrefixNoCase(path, "PKCS11")) return Kind::kP11;
  for (const char *p : {"eToken", "AKS ifdh", "Aladdin Token JC", "ruToken", "Aktiv Co. ruToken"}) {
    if (HasPrefixNoCase(path, p)) return Kind::kSdk;
  }
  return Kind::kDisk;
}

long long MaxFileBytes(const std::string &path) {
  switch (KindOf(path)) {
    case Kind::kIbutton:
      return 8192;
    case Kind::kSdk:
      return 65535;
    default:
      return INT_MAX;
  }
}

// ---- The error line --------------------------------------------------------------------

namespace {

// The text of a system error code as the library reports it (the Windows
// numbering, on every platform).
const char *SystemErrorText(unsigned code) {
  switch (code) {
    case 2:
      return "no such file or directory";
    case 3:
      return "no such directory (or a part of the path is a file)";
    case 4:
      return "too many open files";
    case 5:
      return "permission denied";
    case 8:
    case 14:
      return "out of memory";
    case 19:
      return "the medium is write-protected";
    case 32:
    case 33:
      return "the file is in use by another process";
    case 39:
    case 112:
      return "no space left on the device";
    case 80:
    case 183:
      return "the file exists";
    case 123:
      return "invalid file name";
    case 145:
      return "directory not empty";
    case 206:
      return "file name too long";
    default:
      return nullptr;
  }
}

constexpr unsigned kLibSys = 2;
constexpr unsigned kLibBio = 32;
constexpr unsigned kLibEtoken = 70;
constexpr unsigned kLibRutoken = 84;
constexpr unsigned kReasonReaderNotFound = 126;
constexpr unsigned kReasonTokenNotFound = 127;
constexpr unsigned kReasonLoginFailed = 128;
constexpr unsigned kReasonPinRead = 129;
constexpr unsigned kReasonNoMemory = 33;
constexpr unsigned kReasonInvalidArgument = 109;

// Reason texts that only say which layer passed a failure on.
bool Generic(const std::string &reason) {
  static const char *const kGeneric[] = {"internal error", "system lib", "BIO lib", "CADB lib", "ETOKEN lib",
                                         "PSE lib", "BUF lib", "X509 lib"};
  for (const char *g : kGeneric) {
    if (reason == g) return true;
  }
  return reason.compare(0, 7, "reason(") == 0 || reason.empty();
}

struct QueueLine {
  unsigned lib = 0, reason = 0;
  std::string function;
  std::string reason_text;
  std::string data;  // the text attached to the line
};

// "tid:error:CODE:lib text:function:reason text:file:line:data". Lines of
// another shape (the crypto library's) give false.
bool ParseLine(const std::string &line, QueueLine *out) {
  std::vector<std::string> f;
  size_t start = 0;
  for (int i = 0; i < 6; ++i) {
    size_t colon = line.find(':', start);
    if (colon == std::string::npos) return false;
    f.push_back(line.substr(start, colon - start));
    start = colon + 1;
  }
  if (f[1] != "error" || f[2].size() != 8) return false;
  char *end = nullptr;
  unsigned long code = strtoul(f[2].c_str(), &end, 16);
  if (end == nullptr || *end != '\0') return false;
  out->lib = static_cast<unsigned>(code >> 24);
  out->reason = static_cast<unsigned>(code & 0xFFF);
  out->function = f[4];
  out->reason_text = f[5];
  // File and line, then the attached text (which may hold ':' itself).
  size_t colon = line.find(':', start);
  if (colon != std::string::npos) colon = line.find(':', colon + 1);
  if (colon != std::string::npos) out->data = line.substr(colon + 1);
  return true;
}

// The reader an eToken R2 path names, for the message: "AKS ifdh 3", a
// name written out, or empty (every reader).
std::string Etr2Reader(const std::string &path) {
  size_t p = 4;
  while (p < path.size() && path[p] == ' ') ++p;
  if (p < path.size() && isdigit(static_cast<unsigned char>(path[p]))) return "AKS ifdh " + path.substr(p, 1);
  if (p < path.size() && (path[p] == '/' || path[p] == '\\')) {
    size_t end = path.find(":/", p);
    if (end == std::string::npos) end = path.find(":\\", p);
    if (end != std::string::npos) return path.substr(p + 1, end - p - 1);
  }
  return std::string();
}

std::string NoEtr2(const std::string &path) {
  std::string reader = Etr2Reader(path);
  return reader.empty() ? "no eToken R2 answered (no reader AKS ifdh 0-9 with a token in it)"
                        : "no eToken R2 answered in the reader '" + Escape(reader) + "'";
}

constexpr unsigned kLibPkcs11 = 81;
constexpr unsigned kP11WrongPin = 0x817;       // .. 0x81C: the PKCS#11 layer's PIN reasons
constexpr unsigned kP11RefusedBefore = 0x81C;

// What a line says of the PIN, in the library's own words: the text a
// token back-end attaches to its login failure ("wrong PIN (14 tries
// left)", "PIN locked", "no PIN given", ...), or a PIN reason of the
// PKCS#11 layer. Empty for any other line.
std::string PinText(const QueueLine &q) {
  static const char *const kStarts[] = {"wrong PIN", "PIN locked", "no PIN given"};
  for (const char *s : kStarts) {
    if (q.data.compare(0, strlen(s), s) == 0) return Escape(q.data);
  }
  if (q.lib == kLibPkcs11 && q.reason >= kP11WrongPin && q.reason <= kP11RefusedBefore) return q.reason_text;
  return std::string();
}

// The most specific cause among the queued lines: what a line says of the
// PIN, else the first (deepest) line that says more than which layer
// passed the failure on. *pin_text: the cause is what the library said of
// the PIN.
std::string CauseOf(const std::string &queue, const std::string &path, bool *login_reason,
                    bool *pin_text = nullptr) {
  *login_reason = false;
  if (pin_text != nullptr) *pin_text = false;
  std::string found, vendor;
  size_t pos = 0;
  while (pos < queue.size()) {
    size_t nl = queue.find('\n', pos);
    std::string line = queue.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? queue.size() : nl + 1;
    QueueLine q;
    if (!ParseLine(line, &q)) continue;
    std::string pin = PinText(q);
    if (!pin.empty()) {
      *login_reason = true;
      if (pin_text != nullptr) *pin_text = true;
      return pin;
    }
    std::string cause;
    bool token_lib = q.lib == kLibBio || q.lib == kLibEtoken || q.lib == kLibRutoken;
    if (q.lib == kLibSys) {
      const char *t = SystemErrorText(q.reason);
      cause = t != nullptr ? t : "system error " + std::to_string(q.reason);
    } else if (token_lib && q.reason == kReasonReaderNotFound) {
      cause = "no such token reader";
    } else if (token_lib && q.reason == kReasonTokenNotFound) {
      cause = "no token in the reader";
    } else if (token_lib && (q.reason == kReasonLoginFailed || q.reason == kReasonPinRead)) {
      *login_reason = true;
      cause = "the token refused the login";
    } else if (q.lib == kLibEtoken && q.reason == kReasonNoMemory && q.function == "ETOKEN_init") {
      // The eToken R2 back-end files a reader that did not open under
      // this reason: what happened is that no token answered there, and
      // that says more than the vendor's own code before it.
      return NoEtr2(path);
    } else if (q.reason == kReasonNoMemory) {
      cause = "out of memory";
    } else if (token_lib && q.reason == kReasonInvalidArgument && !q.data.empty()) {
      // What the token cannot take, in the back-end's own words.
      cause = Escape(q.data);
    } else if (!Generic(q.reason_text)) {
      cause = q.reason_text;
    } else if (q.data.compare(0, 7, "cannot ") == 0) {
      // The library's own words on what it could not do.
      cause = Escape(q.data);
    }
    if (found.empty() && !cause.empty()) found = cause;
    if (vendor.empty() && q.lib == kLibEtoken && q.reason_text.compare(0, 7, "reason(") == 0) {
      vendor = "the eToken R2 library refused it (its error " + std::to_string(q.reason) + ", -v shows more)";
    }
  }
  return found.empty() ? vendor : found;
}

}  // namespace

void ClearErrors() { NDLIB_mem_free(ERR_get_errors()); }

void TakeQueue(std::string *queue, int *last_error) {
  *last_error = ERR_get_last_error();
  char *errors = ERR_get_errors();
  queue->assign(errors != nullptr ? errors : "");
  NDLIB_mem_free(errors);
}

bool NoteQueue(const std::string &queue, int last_error) {
  bool login_reason = false, pin_text = false;
  std::string cause = CauseOf(queue, std::string(), &login_reason, &pin_text);
  NotePinFailure(last_error, login_reason, pin_text ? cause : std::string());
  return PinRefused();
}

namespace {

std::string CauseFromQueue(const std::string &queue, int last_error, const std::string &path) {
  if (g_verbose && !queue.empty()) {
    // Line by line, each escaped: a name in the queue cannot forge a line.
    size_t pos = 0;
    while (pos < queue.size()) {
      size_t nl = queue.find('\n', pos);
      if (nl == std::string::npos) nl = queue.size();
      fprintf(stderr, "%s\n", Escape(queue.substr(pos, nl - pos)).c_str());
      pos = nl + 1;
    }
  }
  bool login_reason = false, pin_text = false;
  std::string cause = CauseOf(queue, path, &login_reason, &pin_text);
  // The library's own words on the PIN say more ("PIN locked", the tries
  // left) than the tool's "wrong PIN".
  std::string pin_cause = NotePinFailure(last_error, login_reason, pin_text ? cause : std::string());
  if (!pin_cause.empty()) return pin_cause;
  return cause;
}

const char *VendorModule(const std::string &path, const char **family) {
  switch (KindOf(path)) {
    case Kind::kIbutton:
      *family = "iButton";
      return "ibfs32";
    case Kind::kEtr2:
      *family = "eToken R2";
      return "etapi";
    case Kind::kSdk: {
      bool ru = tolower(static_cast<unsigned char>(path[0])) == 'r' ||
                (path.size() > 10 && tolower(static_cast<unsigned char>(path[10])) == 'r');
      *family = ru ? "ruToken" : "eToken";
      return ru ? "rtapilt" : "etsdk";
    }
    default:
      *family = "";
      return nullptr;
  }
}

// The parent directory of a path ("" when it has none the user wrote).
std::string Parent(const std::string &path) {
  size_t end = path.size();
  while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
  size_t cut = path.find_last_of("/\\", end == 0 ? 0 : end - 1);
  if (cut == std::string::npos || end == 0) return std::string();
  size_t colon = path.find(':');
  // The root of a token, or "/" of the disk: nothing above to name.
  if ((colon != std::string::npos && cut <= colon + 1) || cut == 0) return std::string();
  return path.substr(0, cut);
}

}  // namespace

std::string Unreachable(const std::string &path) {
  if (!CADB_is_token(path.c_str())) return std::string();
  const char *family = "";
  const char *module = VendorModule(path, &family);
  if (module == nullptr) return std::string();
  std::string cause;
  if (tool_os::FindLoadedModule(module) == nullptr) {
    cause = std::string("the ") + family + " vendor library (" + tool_os::ModuleFileName(module) +
            ") is not installed";
  } else if (KindOf(path) == Kind::kIbutton) {
    // The library tests no iButton presence: nothing to tell here.
  } else if (CADB_token_inserted(path.c_str()) != 1) {
    cause = KindOf(path) == Kind::kEtr2 ? NoEtr2(path)
                                        : std::string("no ") + family + " answered (no reader, or no token in it)";
  }
  ClearErrors();
  return cause;
}

namespace {

// The rule an eToken or ruToken path breaks (the library refuses such a
// name before it asks the token, but its existence queries only answer
// "no"); empty when the names are all 4 hexadecimal digits.
std::string SdkNameRule(const std::string &path) {
  if (KindOf(path) != Kind::kSdk) return std::string();
  size_t colon = path.find(':');
  if (colon == std::string::npos) return std::string();
  std::string ids;
  for (size_t i = colon + 1; i < path.size(); ++i) {
    if (path[i] != '/' && path[i] != '\\') ids += path[i];
  }
  bool ok = ids.size() % 4 == 0;
  for (char c : ids) ok = ok && isxdigit(static_cast<unsigned char>(c));
  if (ok) return std::string();
  const char *family = "";
  VendorModule(path, &family);
  return std::string("name not possible on ") + family + " (each name is 4 hexadecimal digits, e.g. /1a2b/a001)";
}

}  // namespace

std::string WhyParent(const std::string &path) {
  std::string rule = SdkNameRule(path);
  if (!rule.empty()) return rule;
  std::string cause = Unreachable(path);
  if (!cause.empty() || PinRefused()) return cause;
  // Upwards to the first directory there is: a file in the way, or the
  // highest missing directory.
  std::string missing;
  for (std::string parent = Parent(path); !parent.empty(); parent = Parent(parent)) {
    Type t = TypeOf(parent);
    if (t == Type::kDir || t == Type::kUnknown) break;
    if (t == Type::kFile) return "not a directory: " + Quote(parent) + " is a file";
    missing = parent;
  }
  ClearErrors();
  return missing.empty() ? std::string() : "no such directory " + Quote(missing);
}

std::string WhyAbsent(const std::string &path, bool want_dir) {
  std::string cause = WhyParent(path);
  if (!cause.empty()) return cause;
  return want_dir ? "no such directory" : "no such file or directory";
}

int FailStdout() {
  int e = errno;
  ClearErrors();
  fprintf(stderr, "%s: cannot write to standard output: %s\n", g_command.c_str(), strerror(e));
  return kExitFailure;
}

int FailQueued(const std::string &queue, int last_error, const std::string &verb, const std::string &path,
               const std::string &fallback) {
  std::string cause = CauseFromQueue(queue, last_error, path);
  // A token that did not answer says more than what the back-end made of it.
  if (!PinRefused() && (cause.empty() || cause == "out of memory")) {
    std::string unreachable = Unreachable(path);
    if (!unreachable.empty()) cause = unreachable;
  }
  if (cause.empty()) cause = fallback;
  if (cause.empty() && !queue.empty()) {
    cause = g_verbose ? "failed (the library's errors are above)" : "failed (-v shows the library's errors)";
  }
  if (cause.empty()) {
    if (const char *why = NDLIB_attach_error()) {
      cause = std::string("the nordaio library is not working: ") + why;
    } else if (!CADB_is_dir(".")) {
      cause = "the nordaio library is not working (is the crypto library norda installed beside it?)";
    } else {
      cause = "failed";
    }
    ClearErrors();
  }
  fprintf(stderr, "%s: cannot %s %s: %s\n", g_command.c_str(), verb.c_str(), Quote(path).c_str(), cause.c_str());
  return kExitFailure;
}

int FailAs(const std::string &queue, int last_error, const std::string &verb, const std::string &path,
           const std::string &cause) {
  CauseFromQueue(queue, last_error, path);  // -v prints the queue
  fprintf(stderr, "%s: cannot %s %s: %s\n", g_command.c_str(), verb.c_str(), Quote(path).c_str(), cause.c_str());
  return kExitFailure;
}

int Fail(const std::string &verb, const std::string &path, const std::string &fallback) {
  std::string queue;
  int last_error = 0;
  TakeQueue(&queue, &last_error);
  return FailQueued(queue, last_error, verb, path, fallback);
}

int FailText(const std::string &sentence) {
  TakeCause();
  fprintf(stderr, "%s: %s\n", g_command.c_str(), sentence.c_str());
  return kExitFailure;
}

std::string TakeCause() {
  std::string queue;
  int last_error = 0;
  TakeQueue(&queue, &last_error);
  return CauseFromQueue(queue, last_error, std::string());
}

// ---- Unbuffered I/O ------------------------------------------------------------------

bool ReadAllFd(int fd, Bytes *out) {
  if (!out->Allocate(64 * 1024)) return false;
  for (;;) {
    if (out->size() == out->capacity()) {
      size_t next = out->capacity() * 2;
      if (next > static_cast<size_t>(INT_MAX) + 1) next = static_cast<size_t>(INT_MAX) + 1;
      if (next <= out->capacity() || !out->Reserve(next)) return false;
    }
    size_t room = out->capacity() - out->size();
    if (room > (1u << 30)) room = 1u << 30;
    long n = tool_os::ReadFd(fd, out->data() + out->size(), room);
    if (n < 0) return false;
    if (n == 0) return true;
    out->set_size(out->size() + static_cast<size_t>(n));
    if (out->size() > static_cast<size_t>(INT_MAX)) return true;  // too big: the writer says so
  }
}

bool WriteAllFd(int fd, const void *data, size_t n) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  while (n > 0) {
    size_t chunk = n > (1u << 30) ? (1u << 30) : n;
    long w = tool_os::WriteFd(fd, p, chunk);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// ---- Progress ---------------------------------------------------------------------------

Progress::Progress(const char *what) : what_(what), tty_(tool_os::IsTerminal(2)) {
  start_ = last_ = std::chrono::steady_clock::now();
}

Progress::~Progress() {
  if (shown_) fputs("\r\033[K", stderr);
}

void Progress::Tick(long done) {
  if (!tty_) return;
  auto now = std::chrono::steady_clock::now();
  if (now - start_ < std::chrono::seconds(1)) return;
  if (shown_ && now - last_ < std::chrono::milliseconds(200)) return;
  last_ = now;
  shown_ = true;
  fprintf(stderr, "\r\033[K%s: %ld ...", what_, done);
  fflush(stderr);
}

}  // namespace nordaio_tool
