// The tool's PIN prompt on a terminal: runs the nordaio tool on a pseudo
// terminal of its own (its controlling terminal) and checks, from the
// other side, that the prompt appears, echo is off while it waits, the
// PIN typed never comes back, and the terminal's echo is on again when
// the tool is done -- also when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends it at the
// prompt.
//
//   pin_tty_test TOOL SIM_TOOL WORKDIR      (absolute paths)
//
// Prints one line per check; exit status 0 when all pass.
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace {

int g_failures = 0;

void Check(bool ok, const std::string &what) {
  printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++g_failures;
}

struct Run {
  int master = -1;
  int slave = -1;  // the parent's own handle, to look at the settings
  pid_t pid = -1;
  std::string seen;
};

bool EchoOn(const Run &r) {
  struct termios t;
  return tcgetattr(r.slave, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// Starts TOOL ARGS... in a new session whose controlling terminal is a
// new pseudo terminal with echo on.
bool Start(const char *tool, const char *const *args, Run *r) {
  r->master = posix_openpt(O_RDWR | O_NOCTTY);
  if (r->master < 0 || grantpt(r->master) != 0 || unlockpt(r->master) != 0) return false;
  const char *name = ptsname(r->master);
  if (name == nullptr) return false;
  std::string slave_name = name;
  r->slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
  if (r->slave < 0) return false;
  struct termios t;
  if (tcgetattr(r->slave, &t) != 0) return false;
  t.c_lflag |= ECHO | ICANON;
  if (tcsetattr(r->slave, TCSANOW, &t) != 0) return false;
  r->pid = fork();
  if (r->pid < 0) return false;
  if (r->pid == 0) {
    setsid();
    int fd = open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
    if (fd < 0) _exit(126);
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    std::string argv0 = tool;
    const char *argv[16] = {argv0.c_str()};
    int n = 1;
    for (; args[n - 1] != nullptr && n < 15; ++n) argv[n] = args[n - 1];
    argv[n] = nullptr;
    execv(tool, const_cast<char *const *>(argv));
    _exit(127);
  }
  return true;
}

// Reads what the tool writes until `text` shows up (false after ten
// seconds without it); with no text, whatever is left to read.
bool WaitFor(Run *r, const char *text) {
  for (int i = 0; i < 100; ++i) {
    if (text != nullptr && r->seen.find(text) != std::string::npos) return true;
    struct pollfd p = {r->master, POLLIN, 0};
    int n = poll(&p, 1, 100);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && text == nullptr) return true;
    if (n <= 0) continue;
    char buf[512];
    ssize_t got = read(r->master, buf, sizeof(buf));
    if (got <= 0) return text == nullptr;
    r->seen.append(buf, static_cast<size_t>(got));
  }
  return false;
}

int Finish(Run *r) {
  int status = 0;
  waitpid(r->pid, &status, 0);
  WaitFor(r, nullptr);
  return status;
}

void Close(Run *r) {
  if (r->slave >= 0) close(r->slave);
  if (r->master >= 0) close(r->master);
}

void TypedPin(const char *tool, const char *pin, int want_exit, const char *want_text) {
  const char *args[] = {"put", "ruToken:/c001", "data.bin", nullptr};
  Run r;
  std::string name = std::string("PIN ") + pin + ": ";
  if (!Start(tool, args, &r)) {
    Check(false, name + "the tool starts on a terminal");
    return;
  }
  // The prompt names the path as every other output does: '/' only.
  bool prompt = WaitFor(&r, "PIN for ruToken:/c001: ");
  Check(prompt, name + "the prompt names the path");
  if (!prompt) printf("the terminal shows: %s\n", r.seen.c_str());
  Check(!EchoOn(r), name + "echo is off at the prompt");
  std::string line = std::string(pin) + "\n";
  ssize_t w = write(r.master, line.data(), line.size());
  (void)w;
  int status = Finish(&r);
  Check(WIFEXITED(status) && WEXITSTATUS(status) == want_exit,
        name + "exit status " + std::to_string(want_exit));
  Check(r.seen.find(pin) == std::string::npos, name + "the PIN is not shown");
  Check(want_text == nullptr || r.seen.find(want_text) != std::string::npos,
        name + "says " + (want_text != nullptr ? want_text : "nothing more"));
  Check(EchoOn(r), name + "echo is on again");
  Close(&r);
}

void SignalAtPrompt(const char *tool, int sig, const char *sig_name) {
  const char *args[] = {"put", "ruToken:/c002", "data.bin", nullptr};
  Run r;
  std::string name = std::string(sig_name) + ": ";
  if (!Start(tool, args, &r)) {
    Check(false, name + "the tool starts on a terminal");
    return;
  }
  Check(WaitFor(&r, "PIN for "), name + "the prompt appears");
  Check(!EchoOn(r), name + "echo is off at the prompt");
  kill(r.pid, sig);
  int status = Finish(&r);
  Check(WIFSIGNALED(status) && WTERMSIG(status) == sig, name + "the tool ends by the signal");
  Check(EchoOn(r), name + "echo is on again");
  Close(&r);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s TOOL SIM_TOOL WORKDIR\n", argv[0]);
    return 2;
  }
  const char *tool = argv[1];
  std::string work = argv[3];
  std::string sim = work + "/sim";
  mkdir(work.c_str(), 0700);
  if (chdir(work.c_str()) != 0 || setenv("NORDAIO_SIM_HOME", sim.c_str(), 1) != 0) {
    perror(work.c_str());
    return 1;
  }
  unsetenv("NORDAIO_PIN");
  // SIGQUIT's usual course writes a core file: none here.
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  std::string reset = std::string("'") + argv[2] + "' reset >/dev/null && '" + argv[2] + "' init >/dev/null";
  Check(system(reset.c_str()) == 0, "the simulated devices are made");
  FILE *f = fopen("data.bin", "wb");
  Check(f != nullptr && fputs("data", f) >= 0 && fclose(f) == 0, "the file to write is made");

  TypedPin(tool, "12345678", 0, nullptr);
  TypedPin(tool, "87654321", 1, "wrong PIN");
  SignalAtPrompt(tool, SIGINT, "SIGINT");
  SignalAtPrompt(tool, SIGTERM, "SIGTERM");
  SignalAtPrompt(tool, SIGHUP, "SIGHUP");
  SignalAtPrompt(tool, SIGQUIT, "SIGQUIT");
  return g_failures == 0 ? 0 : 1;
}
