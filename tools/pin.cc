// The PIN of the nordaio tool: where it comes from, the password callback
// that hands it to the library, and what happens when a token refuses it.
//
// The PIN comes from --pin-fd N, else --pin-file FILE (its first line),
// else the environment variable NORDAIO_PIN, else the terminal with echo
// off; never from an argument. It is read with plain read() calls, never
// through stdio buffers, and every copy is zeroed when the command ends.
// Once a token refuses it, the tool forgets it and gives the library no
// PIN again for the rest of the command: one wrong PIN costs one try.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "include/nordaio.h"
#include "platform/tool_os.h"
#include "tools/tool.h"

namespace nordaio_tool {
namespace {

// The longest PIN the library's callback area takes.
constexpr size_t kPinMax = 256;
// The longest token name the library gives (CADB_token_pin_requester).
constexpr size_t kNameMax = 640;
// Tokens one command may ask PINs for at the terminal.
constexpr int kTokens = 4;

// One token's PIN during a command.
struct TokenPin {
  bool used = false;
  std::string name;  // as the library names the token; empty when it cannot
  char pin[kPinMax + 1] = {0};
  size_t len = 0;
};

struct PinState {
  PinOptions options;
  bool have = false;        // a PIN was obtained during this command
  bool given = false;       // the callback handed it to the library
  bool asked_none = false;  // the callback was asked and had none
  bool refused = false;     // a token refused it
  bool several = false;     // a second token asked, and the terminal could not be asked
  std::string text;         // what the library said of the refusal
  // The first token gets the PIN of --pin-fd, --pin-file, NORDAIO_PIN or
  // the terminal; every other token that asks gets one of its own from
  // the terminal.
  TokenPin tokens[kTokens];
  // Where TakeLine puts a PIN.
  TokenPin *target = &tokens[0];
};
PinState g_pin;

void ForgetPin() {
  for (TokenPin &t : g_pin.tokens) {
    Wipe(t.pin, sizeof(t.pin));
    t.len = 0;
    t.used = false;
    t.name.clear();
  }
  g_pin.target = &g_pin.tokens[0];
  g_pin.have = false;
}

// Keeps the first line of `text` (n bytes) as the target's PIN. False when
// it is longer than the library takes.
bool TakeLine(const char *text, size_t n) {
  size_t end = 0;
  while (end < n && text[end] != '\n' && text[end] != '\r' && text[end] != '\0') ++end;
  if (end > kPinMax) return false;
  TokenPin *t = g_pin.target;
  memcpy(t->pin, text, end);
  t->pin[end] = '\0';
  t->len = end;
  t->used = true;
  return true;
}

// Reads up to the first newline (or the end) from `fd`, one read() at a
// time, into a stack area that is zeroed afterwards.
bool PinFromFd(int fd, const std::string &what) {
  char buf[kPinMax + 2];
  size_t n = 0;
  bool ok = true;
  while (n < sizeof(buf)) {
    long r = tool_os::ReadFd(fd, buf + n, 1);
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0 || buf[n] == '\n') break;
    ++n;
  }
  ok = ok && TakeLine(buf, n);
  Wipe(buf, sizeof(buf));
  if (!ok) fprintf(stderr, "nordaio: cannot take the PIN from %s (unreadable, or over %u characters)\n",
                   what.c_str(), static_cast<unsigned>(kPinMax));
  return ok;
}

bool PinFromFile(const std::string &path) {
  int fd = tool_os::OpenForReading(path);
  if (fd < 0) {
    fprintf(stderr, "nordaio: cannot open the PIN file %s: %s\n", Quote(path).c_str(), strerror(errno));
    return false;
  }
  // As ssh does for keys: a PIN that others can read is no secret.
  unsigned mode = 0;
  if (tool_os::ReadableByOthers(fd, &mode)) {
    fprintf(stderr,
            "nordaio: warning: the PIN file %s is readable by group or others (mode %03o); "
            "chmod 600 it\n",
            Quote(path).c_str(), mode);
  }
  bool ok = PinFromFd(fd, "the PIN file " + Quote(path));
  tool_os::CloseFd(fd);
  return ok;
}

// Asks at the terminal, with echo off, straight into a stack area that
// is zeroed afterwards. -1 when there is no terminal to ask.
int PinFromTerminal(const char *prompt) {
  char buf[kPinMax + 3];
  long n = tool_os::ReadTerminalQuietly(prompt, buf, sizeof(buf));
  bool taken = n > 0 && TakeLine(buf, static_cast<size_t>(n));
  Wipe(buf, sizeof(buf));
  return n < 0 ? -1 : taken ? 1 : 0;
}

// Obtains the first token's PIN once per command; false when there is
// none to give.
bool ObtainPin(const char *what) {
  if (g_pin.have) return true;
  g_pin.target = &g_pin.tokens[0];
  bool ok;
  if (g_pin.options.fd >= 0) {
    ok = PinFromFd(g_pin.options.fd, "file descriptor " + std::to_string(g_pin.options.fd));
  } else if (!g_pin.options.file.empty()) {
    ok = PinFromFile(g_pin.options.file);
  } else if (const char *env = getenv("NORDAIO_PIN")) {
    ok = TakeLine(env, strlen(env));
    if (!ok) fprintf(stderr, "nordaio: NORDAIO_PIN is longer than %u characters\n", static_cast<unsigned>(kPinMax));
  } else {
    std::string prompt = "PIN for " + Shown(what) + ": ";
    ok = PinFromTerminal(prompt.c_str()) > 0;
  }
  g_pin.have = ok;
  return ok;
}

// The PIN of a further token `name`, asked at the terminal naming it: a
// PIN goes only to the token it was given for. Null when there is none
// (no terminal: the command stops, the user must name the token).
TokenPin *OtherToken(const std::string &name) {
  for (TokenPin &t : g_pin.tokens) {
    if (t.used && t.name == name) return &t;
  }
  TokenPin *slot = nullptr;
  for (int i = 1; i < kTokens && slot == nullptr; ++i) {
    if (!g_pin.tokens[i].used) slot = &g_pin.tokens[i];
  }
  if (slot == nullptr) return nullptr;
  g_pin.target = slot;
  std::string prompt = "PIN for " + Escape(name) + ": ";
  int r = PinFromTerminal(prompt.c_str());
  g_pin.target = &g_pin.tokens[0];
  if (r < 0) g_pin.several = true;
  if (r <= 0) return nullptr;
  slot->name = name;
  return slot;
}

// The library's password callback. The user data is the path of the
// token operation (the tool gives no user data of its own); the library
// names the token that asks.
int NORDAIO_CALL PasswordCallback(char *buf, int size, int, void *user_data) {
  if (buf == nullptr || size <= 0) return -1;
  // A refused PIN is never offered again: the login fails at once.
  if (g_pin.refused || g_pin.several) return -1;
  char name_buf[kNameMax];
  int n = CADB_token_pin_requester(name_buf, sizeof(name_buf));
  std::string name = n > 0 ? std::string(name_buf, static_cast<size_t>(n)) : std::string();
  Wipe(name_buf, sizeof(name_buf));
  const char *what = user_data != nullptr ? static_cast<const char *>(user_data) : "the token";
  TokenPin *t = &g_pin.tokens[0];
  if (g_pin.have && !name.empty() && !t->name.empty() && name != t->name) {
    // Another token than the one the PIN went to.
    t = OtherToken(name);
    if (t == nullptr) {
      g_pin.asked_none = true;
      return g_pin.several ? -1 : 0;
    }
  } else if (!ObtainPin(what)) {
    g_pin.asked_none = true;
    return 0;  // no PIN: the login fails
  } else if (t->name.empty()) {
    t->name = name;
  }
  if (t->len > static_cast<size_t>(size)) return -1;
  memcpy(buf, t->pin, t->len);
  if (t->len < static_cast<size_t>(size)) buf[t->len] = '\0';
  g_pin.given = true;
  return static_cast<int>(t->len);
}

}  // namespace

bool PinRefused() { return g_pin.refused || g_pin.several; }

const char kSeveralTokens[] = "several tokens need a PIN; name the token";

std::string NotePinFailure(int last_error, bool login_reason_seen, const std::string &library_text) {
  if (g_pin.several) return kSeveralTokens;
  // The library's own words on the refusal ("PIN locked", the tries left)
  // are kept for every later report of this command.
  if (!library_text.empty() && g_pin.text.empty()) g_pin.text = library_text;
  const std::string wrong = g_pin.text.empty() ? std::string("wrong PIN") : g_pin.text;
  if (g_pin.refused) return wrong;
  if (last_error == LAST_ERROR_LOGIN && g_pin.given) {
    g_pin.refused = true;
    ForgetPin();
    return wrong;
  }
  if (login_reason_seen && g_pin.asked_none) return "no PIN given";
  if (login_reason_seen && g_pin.given) {
    // Without the last-error number: the login failed with our PIN.
    g_pin.refused = true;
    ForgetPin();
    return wrong;
  }
  return library_text;
}

PinOptions g_pin_options;

int RunWithPin(const PinOptions &options, const Action &action) {
  // Zeroes the PIN and removes the callback however the command ends.
  struct Scope {
    Scope(const PinOptions &o) {
      ForgetPin();
      g_pin.options = o;
      g_pin.given = g_pin.asked_none = g_pin.refused = g_pin.several = false;
      g_pin.text.clear();
      CADB_set_token_passwd_callback(PasswordCallback);
    }
    ~Scope() {
      CADB_set_token_passwd_callback(nullptr);
      ForgetPin();
    }
  } scope(options);
  return action();
}

}  // namespace nordaio_tool
