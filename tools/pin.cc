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

struct PinState {
  PinOptions options;
  bool have = false;      // a PIN was obtained during this command
  bool given = false;     // the callback handed it to the library
  bool asked_none = false;  // the callback was asked and had none
  bool refused = false;   // a token refused it
  char pin[kPinMax + 1] = {0};
  size_t len = 0;
};
PinState g_pin;

void ForgetPin() {
  Wipe(g_pin.pin, sizeof(g_pin.pin));
  g_pin.len = 0;
  g_pin.have = false;
}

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
// is zeroed afterwards.
bool PinFromTerminal(const char *prompt) {
  char buf[kPinMax + 3];
  long n = tool_os::ReadTerminalQuietly(prompt, buf, sizeof(buf));
  bool taken = n > 0 && TakeLine(buf, static_cast<size_t>(n));
  Wipe(buf, sizeof(buf));
  return taken;
}

// Obtains the PIN once per command; false when there is none to give.
bool ObtainPin(const char *what) {
  if (g_pin.have) return true;
  if (g_pin.options.fd >= 0) return PinFromFd(g_pin.options.fd, "file descriptor " + std::to_string(g_pin.options.fd));
  if (!g_pin.options.file.empty()) return PinFromFile(g_pin.options.file);
  const char *env = getenv("NORDAIO_PIN");
  if (env != nullptr) {
    if (TakeLine(env, strlen(env))) return true;
    fprintf(stderr, "nordaio: NORDAIO_PIN is longer than %u characters\n", static_cast<unsigned>(kPinMax));
    return false;
  }
  std::string prompt = "PIN for " + Shown(what) + ": ";
  return PinFromTerminal(prompt.c_str());
}

// The library's password callback. The user data is the path of the
// token operation (the tool gives no user data of its own).
int NORDAIO_CALL PasswordCallback(char *buf, int size, int, void *user_data) {
  if (buf == nullptr || size <= 0) return -1;
  // A refused PIN is never offered again: the login fails at once.
  if (g_pin.refused) return -1;
  const char *what = user_data != nullptr ? static_cast<const char *>(user_data) : "the token";
  if (!ObtainPin(what)) {
    g_pin.asked_none = true;
    return 0;  // no PIN: the login fails
  }
  if (g_pin.len > static_cast<size_t>(size)) return -1;
  memcpy(buf, g_pin.pin, g_pin.len);
  if (g_pin.len < static_cast<size_t>(size)) buf[g_pin.len] = '\0';
  g_pin.given = true;
  return static_cast<int>(g_pin.len);
}

}  // namespace

bool PinRefused() { return g_pin.refused; }

std::string NotePinFailure(int last_error, bool login_reason_seen) {
  if (g_pin.refused) return "wrong PIN";
  if (last_error == LAST_ERROR_LOGIN && g_pin.given) {
    g_pin.refused = true;
    ForgetPin();
    return "wrong PIN";
  }
  if (login_reason_seen && g_pin.asked_none) return "no PIN given";
  if (login_reason_seen && g_pin.given) {
    // Without the last-error number: the login failed with our PIN.
    g_pin.refused = true;
    ForgetPin();
    return "wrong PIN";
  }
  return std::string();
}

PinOptions g_pin_options;

int RunWithPin(const PinOptions &options, const Action &action) {
  // Zeroes the PIN and removes the callback however the command ends.
  struct Scope {
    Scope(const PinOptions &o) {
      ForgetPin();
      g_pin.options = o;
      g_pin.given = g_pin.asked_none = g_pin.refused = false;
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
