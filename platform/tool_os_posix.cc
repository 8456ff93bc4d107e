// The programs' operating-system calls on POSIX systems.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/tool_os.h"

namespace tool_os {

// ---- File descriptors -------------------------------------------------------------

int OpenForReading(const std::string &path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

// Each file descriptor is closed once; close errors are not reported.
void CloseFd(int fd) { close(fd); }

namespace {
// Holds the first caught signal, 0 until one arrives; volatile sig_atomic_t, so the handler's
// store is seen by the loop in ReadFd that polls it.
volatile sig_atomic_t g_interrupt = 0;

extern "C" void NoteInterrupt(int sig) {
  // Only the first signal is kept: a SIGTERM after a SIGINT leaves 2 in place.
  if (g_interrupt == 0) g_interrupt = sig;
}
}  // namespace

void CatchInterrupts() {
  // sa_flags stay 0, so the handler stays installed after it runs and later signals keep being
  // noted.
  struct sigaction sa = {};
  sa.sa_handler = NoteInterrupt;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a read waiting for input ends at once.
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int InterruptSignal() { return static_cast<int>(g_interrupt); }

long ReadFd(int fd, void *buf, size_t n) {
  ssize_t r;
  // The retry stops once a caught interrupt is noted, so the EINTR reaches the caller as -1; an
  // EINTR from any other signal repeats the read.
  do {
    r = read(fd, buf, n);
  } while (r < 0 && errno == EINTR && g_interrupt == 0);
  return static_cast<long>(r);
}

long WriteFd(int fd, const void *data, size_t n) {
  ssize_t w;
  // Unlike ReadFd, a write is retried on every EINTR, so a noted interrupt does not cut a write
  // short.
  do {
    w = write(fd, data, n);
  } while (w < 0 && errno == EINTR);
  return static_cast<long>(w);
}

bool IsTerminal(int fd) { return isatty(fd) != 0; }

void SetBinaryMode(int) {}

const char *EndOfInputKeys() { return "Ctrl-D"; }

// ---- Secrets --------------------------------------------------------------------

bool ReadableByOthers(int fd, unsigned *mode) {
  struct stat st;
  // When fstat fails, the result is false and *mode is left as it was.
  if (fstat(fd, &st) != 0) return false;
  *mode = static_cast<unsigned>(st.st_mode & 0777);
  // Only the read bits of group and others decide: 0600 gives false, 0640 true, 0711 false.
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

namespace {

// The terminal's settings while echo is off, for the signal handler.
int g_tty = -1;
struct termios g_saved_tty;

extern "C" void RestoreTerminalAndDie(int sig) {
  // The settings are put back only while a quiet read is in progress; then the default action is
  // restored and the signal raised again, so the process ends as it would have.
  if (g_tty >= 0) tcsetattr(g_tty, TCSAFLUSH, &g_saved_tty);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

long ReadTerminalQuietly(const char *prompt, char *buf, size_t size) {
  // /dev/tty is the controlling terminal even when stdin and stdout are redirected; O_NOCTTY keeps
  // the open from making it one.
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct termios t;
  if (tcgetattr(fd, &t) != 0) {
    close(fd);
    return -1;
  }
  // The settings are saved before any handler goes in, so a signal caught from here on restores
  // them.
  g_saved_tty = t;
  g_tty = fd;
  struct sigaction sa = {}, old_int = {}, old_term = {}, old_hup = {}, old_quit = {};
  sa.sa_handler = RestoreTerminalAndDie;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);
  sigaction(SIGHUP, &sa, &old_hup);
  sigaction(SIGQUIT, &sa, &old_quit);
  // Echo and its variants are cleared; ICANON keeps line editing, so read returns a whole line.
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  t.c_lflag |= ICANON;
  // If the terminal cannot be switched, nothing is prompted or read, and -1 follows.
  bool quiet = tcsetattr(fd, TCSAFLUSH, &t) == 0;
  ssize_t n = -1;
  if (quiet) {
    ssize_t w = write(fd, prompt, strlen(prompt));
    (void)w;
    do {
      n = read(fd, buf, size);
    } while (n < 0 && errno == EINTR);
    // TCSAFLUSH also drops input still unread, such as the rest of a line longer than size.
    tcsetattr(fd, TCSAFLUSH, &g_saved_tty);
    // Stands in for the line end that echo did not show.
    w = write(fd, "\n", 1);
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  g_tty = -1;
  close(fd);
  // An empty read, such as end of input at once, gives -1 just as an error does.
  return n > 0 ? static_cast<long>(n) : -1;
}

// ---- Paths and environment ------------------------------------------------------

bool BackslashSeparates() { return false; }

char PathSeparator() { return '/'; }

// An empty XDG_DATA_HOME counts as unset and falls back to HOME.
std::string UserDataHome() {
  const char *data = getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] != '\0') return data;
  const char *user = getenv("HOME");
  if (user != nullptr && user[0] != '\0') return std::string(user) + "/.local/share";
  return std::string();
}

bool SetEnvironment(const char *name, const std::string &value) { return setenv(name, value.c_str(), 1) == 0; }

bool MakePrivateDirectory(const std::string &dir) { return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST; }

bool WriteNewPrivateFile(const std::string &path, const unsigned char *data, size_t len) {
  // O_EXCL fails on any existing name, O_NOFOLLOW refuses a final symbolic link, and 0600 leaves
  // the file to its owner.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // fsync runs only when every byte went out; close runs in all cases, and its failure counts too.
  bool ok = done == len && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok) remove(path.c_str());
  return ok;
}

bool ResolvedPath(const std::string &path, std::string *out) {
  char *r = realpath(path.c_str(), nullptr);
  if (r == nullptr) return false;
  out->assign(r);
  free(r);
  return true;
}

// ---- Modules ----------------------------------------------------------------------

std::string ModuleFileName(const char *name) { return "lib" + std::string(name) + ".so"; }

void *FindLoadedModuleFile(const std::string &path) {
  // RTLD_NOLOAD gives a handle only for a module already loaded; the reference it adds is dropped
  // by the dlclose below.
  void *m = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (m != nullptr) dlclose(m);  // whoever loaded it keeps its own reference
  return m;
}

// FindLoadedModule("p11") looks for libp11.so.
void *FindLoadedModule(const char *name) { return FindLoadedModuleFile(ModuleFileName(name)); }

void *LoadModuleFile(const std::string &path, unsigned long *code, std::string *why) {
  // RTLD_NOW resolves every symbol at load, so a missing one fails here; RTLD_LOCAL keeps the
  // module's symbols out of the global namespace.
  void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (code != nullptr) *code = 0;
  if (h == nullptr && why != nullptr) {
    const char *text = dlerror();
    *why = text != nullptr ? text : "?";
  }
  return h;
}

void *LoadModuleFrom(const std::string &dir, const char *name, std::string *why) {
  std::string file = dir + ModuleFileName(name);
  // A missing file gives a quiet NULL with *why untouched; any other load failure fills *why.
  if (access(file.c_str(), F_OK) != 0) return nullptr;
  return LoadModuleFile(file, nullptr, why);
}

void *ModuleSymbol(void *module, const char *name) { return dlsym(module, name); }

void UnloadModule(void *module) { dlclose(module); }

const char *DefaultPkcs11Module() {
#ifdef NORDAIO_P11_PROXY
  return NORDAIO_P11_PROXY;
#else
  return "";
#endif
}

// ---- The program ----------------------------------------------------------------

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

std::string ProgramDirectory() {
  char buf[4096];
  // readlink does not terminate its result, and a result that fills the buffer may be cut, so it
  // is refused.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) return std::string();
  std::string path(buf, static_cast<size_t>(n));
  size_t cut = path.rfind('/');
  // The trailing '/' is kept: "/usr/bin/nordaio" gives "/usr/bin/".
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

}  // namespace tool_os
