// Key-store and token subcommands of the nordaio tool (see pse_cmds.h).
//
// The tool is an application like any other: it uses the library's
// exports, and for the PSE context the crypto library norda that the
// library has bound (the same loaded module, never a second copy).
//
// PIN handling: the password callback takes the PIN from --pin-file, from
// NORDAIO_PIN, or from the terminal with echo off; never from an argument.
// The PIN is never printed, and every copy the tool makes is zeroed when
// the command ends (and on exit).
#include "tools/pse_cmds.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "crypto/nordaio/norda_abi.h"
#include "include/nordaio.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace nordaio_tool {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;

// The longest PIN the library's callback area takes.
constexpr size_t kPinMax = 256;
// The longest PSE directory from which the library composes file paths.
constexpr size_t kPseDirMax = 247;

void Wipe(void *p, size_t n) {
  volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
  while (n-- > 0) *v++ = 0;
}

// ---- Reporting ------------------------------------------------------------------

void ClearErrors() { NDLIB_mem_free(ERR_get_errors()); }

// Prints the library's queued errors, then "nordaio NAME: sentence".
int Fail(const std::string &command, const std::string &sentence) {
  char *errors = ERR_get_errors();
  if (errors != nullptr && errors[0] != '\0') fputs(errors, stderr);
  NDLIB_mem_free(errors);
  fprintf(stderr, "nordaio %s: %s\n", command.c_str(), sentence.c_str());
  return kExitFailure;
}

std::string Quote(const std::string &s) { return "'" + s + "'"; }

// Vendor text (labels, identifiers) shown safely: printable ASCII as it
// is, every other byte as \xNN.
std::string Printable(const char *p, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      s += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02X", c);
      s += hex;
    }
  }
  return s;
}

// ---- Storage classes and PSE file names -------------------------------------------

bool HasPrefixNoCase(const std::string &s, const char *prefix) {
  size_t n = strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (tolower(static_cast<unsigned char>(s[i])) != tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

enum class Kind { kDisk, kIbutton, kEtr2, kSdk };

Kind KindOf(const std::string &path) {
  if (HasPrefixNoCase(path, "iButton")) return Kind::kIbutton;
  if (HasPrefixNoCase(path, "eTR2")) return Kind::kEtr2;
  for (const char *p : {"eToken", "AKS ifdh", "Aladdin Token JC", "ruToken", "Aktiv Co. ruToken"}) {
    if (HasPrefixNoCase(path, p)) return Kind::kSdk;
  }
  return Kind::kDisk;
}

// The four files of a PSE directory, by the storage class of the directory.
const char *const *PseNames(const std::string &dir) {
  static const char *const kDisk[4] = {"mk.db3", "masks.db3", "kek.opq", "rand.opq"};
  static const char *const kIbutton[4] = {"mk  .001", "mask.001", "kek .001", "rand.001"};
  static const char *const kToken[4] = {"a001", "b001", "c001", "d001"};
  switch (KindOf(dir)) {
    case Kind::kIbutton:
      return kIbutton;
    case Kind::kDisk:
      return kDisk;
    default:
      return kToken;
  }
}

const char *const kComponents[4] = {"master key", "masks", "key-encryption key", "random state"};

std::string Join(const std::string &dir, const char *name) {
  if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) return dir + name;
  return dir + "/" + name;
}

// Refuses what the library could not use as a PSE directory.
bool CheckDir(const std::string &command, const std::string &dir, int *status) {
  if (dir.empty()) {
    *status = Fail(command, "an empty path names no directory");
    return false;
  }
  if (dir.size() > kPseDirMax) {
    *status = Fail(command, Quote(dir) + ": a PSE directory path has at most " +
                                std::to_string(kPseDirMax) + " characters");
    return false;
  }
  if (CADB_is_token(dir.c_str()) && !CADB_token_inserted(dir.c_str())) {
    *status = Fail(command, "no token answered at " + Quote(dir) +
                                " (is it inserted and its vendor library installed?)");
    return false;
  }
  return true;
}

// ---- The PIN ------------------------------------------------------------------------

struct PinSource {
  std::string pin_file;  // --pin-file; empty: not given
  bool have = false;     // a PIN was obtained during this command
  char pin[kPinMax + 1] = {0};
  size_t len = 0;
};
PinSource g_pin;

void ForgetPin() {
  Wipe(g_pin.pin, sizeof(g_pin.pin));
  g_pin.len = 0;
  g_pin.have = false;
}

// Zeroes the PIN when a command ends, however it ends.
struct PinScope {
  explicit PinScope(const std::string &file) {
    ForgetPin();
    g_pin.pin_file = file;
  }
  ~PinScope() {
    ForgetPin();
    g_pin.pin_file.clear();
  }
  PinScope(const PinScope &) = delete;
  PinScope &operator=(const PinScope &) = delete;
};

// Keeps the first line of `text` (n bytes) as the PIN. False when it is
// longer than the library takes.
bool TakeLine(const char *text, size_t n) {
  size_t end = 0;
  while (end < n && text[end] != '\n' && text[end] != '\r' && text[end] != '\0') ++end;
  if (end > kPinMax) return false;
  memcpy(g_pin.pin, text, end);
  g_pin.pin[end] = '\0';
  g_pin.len = end;
  g_pin.have = true;
  return true;
}

bool PinFromFile(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    fprintf(stderr, "nordaio: cannot open the PIN file %s: %s\n", Quote(path).c_str(),
            strerror(errno));
    return false;
  }
  char buf[kPinMax + 3];
  size_t n = fread(buf, 1, sizeof(buf), f);
  bool read_error = ferror(f) != 0;
  fclose(f);
  bool ok = !read_error && TakeLine(buf, n);
  Wipe(buf, sizeof(buf));
  if (!ok) fprintf(stderr, "nordaio: the PIN file %s cannot be used\n", Quote(path).c_str());
  return ok;
}

#if defined(_WIN32)

bool PinFromTerminal(const char *prompt) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0,
                          nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  HANDLE out = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                           0, nullptr);
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) {
    CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    return false;
  }
  DWORD written = 0;
  if (out != INVALID_HANDLE_VALUE) {
    WriteConsoleA(out, prompt, static_cast<DWORD>(strlen(prompt)), &written, nullptr);
  }
  SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
  char buf[kPinMax + 3];
  DWORD got = 0;
  BOOL ok = ReadConsoleA(in, buf, sizeof(buf), &got, nullptr);
  SetConsoleMode(in, mode);
  if (out != INVALID_HANDLE_VALUE) {
    WriteConsoleA(out, "\r\n", 2, &written, nullptr);
    CloseHandle(out);
  }
  CloseHandle(in);
  bool taken = ok && got > 0 && TakeLine(buf, got);
  Wipe(buf, sizeof(buf));
  return taken;
}

#else

// The terminal's settings while echo is off, for the signal handler.
int g_tty = -1;
struct termios g_saved_tty;

extern "C" void RestoreTerminalAndDie(int sig) {
  if (g_tty >= 0) tcsetattr(g_tty, TCSAFLUSH, &g_saved_tty);
  signal(sig, SIG_DFL);
  raise(sig);
}

bool PinFromTerminal(const char *prompt) {
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct termios t;
  if (tcgetattr(fd, &t) != 0) {
    close(fd);
    return false;
  }
  g_saved_tty = t;
  g_tty = fd;
  struct sigaction sa = {}, old_int = {}, old_term = {}, old_hup = {};
  sa.sa_handler = RestoreTerminalAndDie;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);
  sigaction(SIGHUP, &sa, &old_hup);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  t.c_lflag |= ICANON;
  bool quiet = tcsetattr(fd, TCSAFLUSH, &t) == 0;
  char buf[kPinMax + 3];
  ssize_t n = -1;
  if (quiet) {
    ssize_t w = write(fd, prompt, strlen(prompt));
    (void)w;
    do {
      n = read(fd, buf, sizeof(buf));
    } while (n < 0 && errno == EINTR);
    tcsetattr(fd, TCSAFLUSH, &g_saved_tty);
    w = write(fd, "\n", 1);
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  g_tty = -1;
  close(fd);
  bool taken = n > 0 && TakeLine(buf, static_cast<size_t>(n));
  Wipe(buf, sizeof(buf));
  return taken;
}

#endif

// Obtains the PIN once per command; false when there is none to give.
bool ObtainPin(const char *what) {
  if (g_pin.have) return true;
  if (!g_pin.pin_file.empty()) return PinFromFile(g_pin.pin_file);
  const char *env = getenv("NORDAIO_PIN");
  if (env != nullptr) {
    if (TakeLine(env, strlen(env))) return true;
    fprintf(stderr, "nordaio: NORDAIO_PIN is longer than %u characters\n",
            static_cast<unsigned>(kPinMax));
    return false;
  }
  std::string prompt = "PIN for " + std::string(what) + ": ";
  return PinFromTerminal(prompt.c_str());
}

// The library's password callback. The user data is the path of the
// token operation (the tool gives no user data of its own).
int NORDAIO_CALL PasswordCallback(char *buf, int size, int, void *user_data) {
  if (buf == nullptr || size <= 0) return -1;
  const char *what = user_data != nullptr ? static_cast<const char *>(user_data) : "the token";
  if (!ObtainPin(what)) return 0;  // no PIN: the login fails
  if (g_pin.len > static_cast<size_t>(size)) return -1;
  memcpy(buf, g_pin.pin, g_pin.len);
  if (g_pin.len < static_cast<size_t>(size)) buf[g_pin.len] = '\0';
  return static_cast<int>(g_pin.len);
}

// The tool's password callback, installed for the time of one command.
struct CallbackScope {
  CallbackScope() { CADB_set_token_passwd_callback(PasswordCallback); }
  ~CallbackScope() { CADB_set_token_passwd_callback(nullptr); }
  CallbackScope(const CallbackScope &) = delete;
  CallbackScope &operator=(const CallbackScope &) = delete;
};

// ---- The crypto library's context functions -----------------------------------------

struct Norda {
  norda_PSE_CTX_free_fn free_ctx = nullptr;
  norda_PSE_CTX_set_path_fn set_path = nullptr;
};

// The crypto library the nordaio library has bound: the loaded module,
// looked up by name without loading anything.
bool BindNorda(Norda *n) {
#if defined(_WIN32)
  HMODULE m = GetModuleHandleA("norda.dll");
  if (m == nullptr) return false;
  n->free_ctx = reinterpret_cast<norda_PSE_CTX_free_fn>(GetProcAddress(m, "PSE_CTX_free"));
  n->set_path = reinterpret_cast<norda_PSE_CTX_set_path_fn>(GetProcAddress(m, "PSE_CTX_set_path"));
#else
  void *m = dlopen("libnorda.so", RTLD_NOW | RTLD_NOLOAD);
  if (m == nullptr) return false;
  n->free_ctx = reinterpret_cast<norda_PSE_CTX_free_fn>(dlsym(m, "PSE_CTX_free"));
  n->set_path = reinterpret_cast<norda_PSE_CTX_set_path_fn>(dlsym(m, "PSE_CTX_set_path"));
  dlclose(m);  // the library keeps its own reference
#endif
  return n->free_ctx != nullptr && n->set_path != nullptr;
}

// ---- Subcommands ----------------------------------------------------------------------

Action SetupPseShow(CLI::App *cmd) {
  auto dir = std::make_shared<std::string>();
  auto pin_file = std::make_shared<std::string>();
  cmd->add_option("DIR", *dir, "PSE directory on disk or on a token")->required();
  cmd->add_option("--pin-file", *pin_file, "file whose first line is the token PIN");
  return [=] {
    const std::string name = "pse show";
    PinScope pin(*pin_file);
    CallbackScope callback;
    ClearErrors();
    int status = kExitOk;
    if (!CheckDir(name, *dir, &status)) return status;
    const char *const *names = PseNames(*dir);
    printf("%s\n", dir->c_str());
    for (int k = 0; k < 4; ++k) {
      std::string path = Join(*dir, names[k]);
      ClearErrors();
      if (!CADB_file_exists(path.c_str())) {
        printf("  %-10s %-19s absent\n", names[k], kComponents[k]);
        continue;
      }
      int size = CADB_file_size(path.c_str());
      if (size >= 0)
        printf("  %-10s %-19s %d bytes\n", names[k], kComponents[k], size);
      else
        printf("  %-10s %-19s present, size unknown\n", names[k], kComponents[k]);
    }
    ClearErrors();
    if (fflush(stdout) != 0) return Fail(name, "cannot write to standard output");
    return kExitOk;
  };
}

Action SetupPseCopy(CLI::App *cmd) {
  auto src = std::make_shared<std::string>();
  auto dst = std::make_shared<std::string>();
  auto pin_file = std::make_shared<std::string>();
  auto force = std::make_shared<bool>(false);
  cmd->add_option("SRC_DIR", *src, "PSE directory to read")->required();
  cmd->add_option("DST_DIR", *dst, "directory to write the PSE to")->required();
  cmd->add_option("--pin-file", *pin_file, "file whose first line is the token PIN");
  cmd->add_flag("-f,--force", *force, "replace a key store that DST_DIR already holds");
  return [=] {
    const std::string name = "pse copy";
    PinScope pin(*pin_file);
    CallbackScope callback;
    ClearErrors();
    int status = kExitOk;
    if (!CheckDir(name, *src, &status) || !CheckDir(name, *dst, &status)) return status;
    Norda norda;
    if (!BindNorda(&norda)) {
      return Fail(name, "the crypto library norda is not loaded (is it installed beside nordaio?)");
    }
    // Never overwrite a key store by accident: its keys would be lost.
    if (!*force) {
      const char *const *names = PseNames(*dst);
      for (int k = 0; k < 4; ++k) {
        std::string path = Join(*dst, names[k]);
        if (CADB_file_exists(path.c_str())) {
          ClearErrors();
          return Fail(name, Quote(*dst) + " already holds a key store (" + names[k] +
                                " exists); use --force to replace it");
        }
      }
    }
    ClearErrors();
    PSE_CTX *ctx = PSE_CTX_new();
    if (ctx == nullptr) return Fail(name, "cannot create a PSE context");
    struct Release {
      Norda &n;
      PSE_CTX *c;
      ~Release() { n.free_ctx(c); }
    } release{norda, ctx};
    if (norda.set_path(ctx, src->c_str()) == 0) return Fail(name, "cannot set the PSE directory");
    if (PSE_CTX_read(ctx) != 1) return Fail(name, "cannot read the key store in " + Quote(*src));
    if (norda.set_path(ctx, dst->c_str()) == 0) return Fail(name, "cannot set the PSE directory");
    if (PSE_CTX_write(ctx) != 1) {
      return Fail(name, "cannot write the key store to " + Quote(*dst) +
                            "; files written before the failure stay");
    }
    ClearErrors();
    printf("copied the key store from %s to %s\n", src->c_str(), dst->c_str());
    if (fflush(stdout) != 0) return Fail(name, "cannot write to standard output");
    return kExitOk;
  };
}

// One token value (label or identifier): its length first, then the value.
std::string TokenValue(const std::string &path, bool label) {
  auto get = label ? CADB_token_get_label : CADB_token_get_id;
  int len = 0;
  if (get(path.c_str(), nullptr, &len) != 1 || len < 0 || len > 65536) return "(unavailable)";
  std::unique_ptr<char[]> buf(new char[static_cast<size_t>(len) + 1]());
  int size = len + 1;
  if (get(path.c_str(), buf.get(), &size) != 1) return "(unavailable)";
  if (size > len) size = len;
  // A NUL the vendor counted in the length is not part of the text.
  while (size > 0 && buf[static_cast<size_t>(size) - 1] == '\0') --size;
  return Printable(buf.get(), size);
}

Action SetupToken(CLI::App *cmd) {
  auto path = std::make_shared<std::string>();
  cmd->add_option("PATH", *path, "a token path, e.g. \"ruToken:/\" or \"eToken 1:/\"")->required();
  return [=] {
    const std::string name = "token";
    ClearErrors();
    if (!CADB_is_token(path->c_str())) return Fail(name, Quote(*path) + " is not a token path");
    bool inserted = CADB_token_inserted(path->c_str()) == 1;
    printf("path: %s\n", path->c_str());
    printf("inserted: %s\n", inserted ? "yes" : "no");
    Kind kind = KindOf(*path);
    if (kind == Kind::kSdk) {
      printf("label: %s\n", inserted ? TokenValue(*path, true).c_str() : "(no token)");
      printf("id: %s\n", inserted ? TokenValue(*path, false).c_str() : "(no token)");
    } else {
      printf("label: (not offered by this token family)\n");
      printf("id: (not offered by this token family)\n");
    }
    ClearErrors();
    if (fflush(stdout) != 0) return Fail(name, "cannot write to standard output");
    return inserted ? kExitOk : kExitFailure;
  };
}

Action SetupLogout(CLI::App *cmd) {
  auto path = std::make_shared<std::string>();
  cmd->add_option("PATH", *path, "a token path")->required();
  return [=] {
    const std::string name = "logout";
    ClearErrors();
    if (!CADB_is_token(path->c_str())) return Fail(name, Quote(*path) + " is not a token path");
    if (KindOf(*path) == Kind::kEtr2) {
      return Fail(name, "the eToken R2 interface offers no logout");
    }
    if (CADB_token_logout(path->c_str()) != 1) {
      return Fail(name, "cannot log out of the token at " + Quote(*path));
    }
    ClearErrors();
    return kExitOk;
  };
}

struct Sub {
  const char *name;
  const char *summary;
  Action (*setup)(CLI::App *);
};

}  // namespace

void AddPseCommands(CLI::App *app, const std::function<void(Action, const std::string &)> &choose) {
  std::atexit(ForgetPin);
  CLI::App *pse = app->add_subcommand("pse", "Key stores (PSE): show the files of one, copy one");
  pse->require_subcommand(1);
  const Sub pse_subs[] = {
      {"show", "Show which of a PSE directory's four files exist and their sizes (never contents)",
       SetupPseShow},
      {"copy", "Copy a key store from one directory to another (disk and tokens)", SetupPseCopy},
  };
  for (const Sub &s : pse_subs) {
    CLI::App *cmd = pse->add_subcommand(s.name, s.summary);
    Action action = s.setup(cmd);
    std::string full = std::string("pse ") + s.name;
    cmd->callback([choose, action, full] { choose(action, full); });
  }
  const Sub subs[] = {
      {"token", "Show whether a token answers at PATH, its label and identifier", SetupToken},
      {"logout", "End the login to the token at PATH", SetupLogout},
  };
  for (const Sub &s : subs) {
    CLI::App *cmd = app->add_subcommand(s.name, s.summary);
    Action action = s.setup(cmd);
    std::string full = s.name;
    cmd->callback([choose, action, full] { choose(action, full); });
  }
}

int RunWithPin(const std::string &pin_file, const Action &action) {
  PinScope pin(pin_file);
  CallbackScope callback;
  return action();
}

}  // namespace nordaio_tool
