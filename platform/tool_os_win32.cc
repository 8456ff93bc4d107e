// The programs' operating-system calls on Windows.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "platform/tool_os.h"

namespace tool_os {

// ---- File descriptors -------------------------------------------------------------

int OpenForReading(const std::string &path) { return _open(path.c_str(), _O_RDONLY | _O_BINARY); }

void CloseFd(int fd) { _close(fd); }

// The size_t count is narrowed to unsigned for _read, with no retry loop.
long ReadFd(int fd, void *buf, size_t n) { return _read(fd, buf, static_cast<unsigned>(n)); }

long WriteFd(int fd, const void *data, size_t n) { return _write(fd, data, static_cast<unsigned>(n)); }

bool IsTerminal(int fd) { return _isatty(fd) != 0; }

// Without this, the text mode of the C runtime would turn CR LF into LF and treat Ctrl-Z as the
// end.
void SetBinaryMode(int fd) { _setmode(fd, _O_BINARY); }

const char *EndOfInputKeys() { return "Ctrl-Z, Enter"; }

// ---- Interrupts -----------------------------------------------------------------

namespace {
// The signal number of the first console event; a compare-exchange sets it once.
volatile LONG g_interrupt = 0;

// The system runs this handler on a thread of its own, so the store is interlocked.
BOOL WINAPI NoteInterrupt(DWORD event) {
  // Ctrl-C is SIGINT's; Ctrl-Break and the console's close end the
  // program as SIGTERM would.
  LONG sig = event == CTRL_C_EVENT ? 2 : 15;
  // Only a 0 is replaced: Ctrl-C followed by Ctrl-Break leaves 2.
  InterlockedCompareExchange(&g_interrupt, sig, 0);
  // On a close the system ends the process once the handler returns: give
  // the operation in progress a moment to end whole.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(2000);
  // TRUE marks the event handled, so the default handler, which ends the process, does not run for
  // Ctrl-C or Ctrl-Break.
  return TRUE;
}
}  // namespace

// TRUE adds the handler instead of removing it.
void CatchInterrupts() { SetConsoleCtrlHandler(NoteInterrupt, TRUE); }

int InterruptSignal() { return static_cast<int>(g_interrupt); }

// ---- Secrets --------------------------------------------------------------------

bool ReadableByOthers(int, unsigned *) { return false; }

long ReadTerminalQuietly(const char *prompt, char *buf, size_t size) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  // CONIN$ and CONOUT$ open the console itself, even when standard input and output are
  // redirected.
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0,
                          nullptr);
  if (in == INVALID_HANDLE_VALUE) return -1;
  HANDLE out = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                           0, nullptr);
  DWORD mode = 0;
  // GetConsoleMode fails when no console is attached, which gives -1 without a terminal.
  if (!GetConsoleMode(in, &mode)) {
    CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    return -1;
  }
  DWORD written = 0;
  if (out != INVALID_HANDLE_VALUE) {
    WriteConsoleA(out, prompt, static_cast<DWORD>(strlen(prompt)), &written, nullptr);
  }
  // ReadConsoleA returns once Enter is pressed; a line longer than size is cut to size bytes.
  SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
  DWORD got = 0;
  BOOL ok = ReadConsoleA(in, buf, static_cast<DWORD>(size), &got, nullptr);
  // The saved mode goes back even when the read failed.
  SetConsoleMode(in, mode);
  if (out != INVALID_HANDLE_VALUE) {
    // Moves to a new line, since the Enter was not echoed.
    WriteConsoleA(out, "\r\n", 2, &written, nullptr);
    CloseHandle(out);
  }
  CloseHandle(in);
  // Zero bytes read counts as a failure, as on POSIX.
  return ok && got > 0 ? static_cast<long>(got) : -1;
}

// ---- Paths and environment ------------------------------------------------------

bool BackslashSeparates() { return true; }

char PathSeparator() { return '\\'; }

std::string UserDataHome() {
  const char *local = getenv("LOCALAPPDATA");
  // There is no fallback: an unset or empty LOCALAPPDATA gives an empty path.
  if (local != nullptr && local[0] != '\0') return local;
  return std::string();
}

bool SetEnvironment(const char *name, const std::string &value) { return _putenv_s(name, value.c_str()) == 0; }

bool MakePrivateDirectory(const std::string &dir) {
  return CreateDirectoryA(dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool WriteNewPrivateFile(const std::string &path, const unsigned char *data, size_t len) {
  // CREATE_NEW fails on any existing name, and share mode 0 keeps others from opening the file
  // while it is written.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  // A single WriteFile writes the data; a short write counts as a failure.
  bool ok = WriteFile(h, data, static_cast<DWORD>(len), &done, nullptr) && done == len;
  ok = FlushFileBuffers(h) && ok;
  CloseHandle(h);
  if (!ok) remove(path.c_str());
  return ok;
}

bool ResolvedPath(const std::string &path, std::string *out) {
  // Access 0 with backup semantics opens files and directories alike, only to ask for their final
  // name.
  HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char buf[4096];
  // The result is the length without the terminator, or the size needed when buf is too small; the
  // check below refuses the latter.
  DWORD n = GetFinalPathNameByHandleA(h, buf, sizeof(buf), FILE_NAME_NORMALIZED);
  CloseHandle(h);
  if (n == 0 || n >= sizeof(buf)) return false;
  out->assign(buf, n);
  // "\\?\C:\dir": the drive form, '/' between names as the tool shows them.
  if (out->compare(0, 4, "\\\\?\\") == 0) out->erase(0, 4);
  // C:\dir\sub becomes C:/dir/sub.
  for (char &c : *out) {
    if (c == '\\') c = '/';
  }
  return true;
}

// ---- Modules ----------------------------------------------------------------------

std::string ModuleFileName(const char *name) { return std::string(name) + ".dll"; }

void *FindLoadedModuleFile(const std::string &path) {
  // GetModuleHandleA takes no reference, so nothing needs releasing.
  return reinterpret_cast<void *>(GetModuleHandleA(path.c_str()));
}

void *FindLoadedModule(const char *name) { return FindLoadedModuleFile(ModuleFileName(name)); }

void *LoadModuleFile(const std::string &path, unsigned long *code, std::string *) {
  // Cleared first, so *code reports only the error of this load.
  SetLastError(0);
  HMODULE h = LoadLibraryA(path.c_str());
  if (code != nullptr) *code = h == nullptr ? GetLastError() : 0;
  return reinterpret_cast<void *>(h);
}

void *LoadModuleFrom(const std::string &dir, const char *name, std::string *why) {
  std::string file = dir + ModuleFileName(name);
  // A missing file gives NULL quietly; why is unused on Windows.
  if (GetFileAttributesA(file.c_str()) == INVALID_FILE_ATTRIBUTES) return nullptr;
  return LoadModuleFile(file, nullptr, why);
}

void *ModuleSymbol(void *module, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void UnloadModule(void *module) { FreeLibrary(static_cast<HMODULE>(module)); }

const char *DefaultPkcs11Module() {
#ifdef NORDAIO_P11_PROXY
  return NORDAIO_P11_PROXY;
#else
  return "p11-kit-proxy.dll";
#endif
}

// ---- The program ----------------------------------------------------------------

void IgnoreBrokenPipe() {}

std::string ProgramDirectory() {
  char buf[4096];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof(buf));
  if (n == 0 || n >= sizeof(buf)) return std::string();
  std::string path(buf, n);
  // Either separator ends the directory: C:\Tools\nordaio.exe gives C:\Tools\.
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

}  // namespace tool_os
