// The operating-system layer on Windows: thin wrappers over the Win32 API
// and the C runtime, whose behaviour the library relies on as it is.
#include <windows.h>
// windows.h maps these names to other functions (ANSI/Unicode variants,
// FreeLibrary); the layer's own functions of the same name keep theirs.
#undef CreateMutex
#undef RemoveDirectory
#undef FreeModule

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "crypto/internal.h"
#include "platform/platform.h"

static_assert(sizeof(wchar_t) == sizeof(uint16_t), "UTF-16 units are wchar_t on Windows");

namespace nordaio {
namespace platform {
namespace {

constexpr DWORD kErrorInvalidParameter = 87;

void FillStatus(const struct _stat64 &s, FileStatus *st) {
  st->size = static_cast<long long>(s.st_size);
  st->mode = static_cast<unsigned int>(s.st_mode);
  st->perm = static_cast<unsigned int>(s.st_mode & 0777);
  st->is_link = false;
  st->links = static_cast<unsigned int>(s.st_nlink);
  st->owner = -1;
  st->group = -1;
  st->device = static_cast<unsigned long long>(s.st_dev);
  st->inode = static_cast<unsigned long long>(s.st_ino);
}

// ---- Thread-exit notification ----------------------------------------------

void (*volatile g_exit_hook)() = nullptr;
DWORD g_fls_index = FLS_OUT_OF_INDEXES;

// Runs when a watched thread (or fiber) ends. FlsFree also runs it, on the
// freeing thread, for every slot still set: the hook is cleared before that,
// so those calls do nothing.
VOID NTAPI OnFlsRelease(PVOID data) {
  void (*fn)() = g_exit_hook;
  if (data != nullptr && fn != nullptr) fn();
}

}  // namespace

// ---- Loadable modules ------------------------------------------------------

// The search covers the program's directory, directories added with
// AddDllDirectory and System32; never the current directory, and the
// process-wide search settings stay untouched.
Module *LoadModule(const char *dll_name) {
  if (dll_name == nullptr || dll_name[0] == '\0' || strchr(dll_name, '/') != nullptr ||
      strchr(dll_name, '\\') != nullptr) {
    ::SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  HMODULE h = LoadLibraryExA(dll_name, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  return reinterpret_cast<Module *>(h);
}

bool DescribeModuleMiss(const char *dll_name, char *buf, size_t cap) {
  if (buf == nullptr || cap == 0) return false;
  int n = snprintf(buf, cap,
                   "%s was not found or did not load (looked beside the program and in the system "
                   "directories; Windows error %lu)",
                   dll_name != nullptr ? dll_name : "", static_cast<unsigned long>(GetLastError()));
  return n > 0;
}

void *FindSymbol(Module *m, const char *name) {
  if (m == nullptr || name == nullptr) return nullptr;
  FARPROC p = GetProcAddress(reinterpret_cast<HMODULE>(m), name);
  void *out;
  static_assert(sizeof(out) == sizeof(p), "function and data pointers differ in size");
  memcpy(&out, &p, sizeof(out));
  return out;
}

void FreeModule(Module *m) {
  if (m != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(m));
}

bool ModulePresent(const char *dll_name) {
  Module *m = LoadModule(dll_name);
  if (m == nullptr) return false;
  FreeModule(m);
  return true;
}

Module *LoadModuleFile(const char *absolute_path) {
  // "X:\..." or "\\server\..." only.
  bool absolute = absolute_path != nullptr &&
                  ((((absolute_path[0] | 0x20) >= 'a' && (absolute_path[0] | 0x20) <= 'z') &&
                    absolute_path[1] == ':' && (absolute_path[2] == '\\' || absolute_path[2] == '/')) ||
                   (absolute_path[0] == '\\' && absolute_path[1] == '\\'));
  if (!absolute) {
    ::SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  HMODULE h = LoadLibraryExA(absolute_path, nullptr,
                             LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  return reinterpret_cast<Module *>(h);
}

Setting ReadUserSetting(const char *name, char *buf, size_t size) {
  if (name == nullptr || buf == nullptr || size == 0) return Setting::kUnset;
  buf[0] = '\0';
  // No value is longer than 32767 characters: a larger buffer holds any.
  DWORD cap = size > 32768 ? 32768 : static_cast<DWORD>(size);
  DWORD n = GetEnvironmentVariableA(name, buf, cap);
  if (n == 0) {
    buf[0] = '\0';
    return Setting::kUnset;
  }
  if (n >= cap) {
    // Too small: n is the length the value needs, its terminator included.
    buf[0] = '\0';
    return Setting::kTooLong;
  }
  return Setting::kSet;
}

// ---- Mutexes and threads ---------------------------------------------------

// A Mutex is the mutex's handle itself.
Mutex *CreateMutex() {
  HANDLE h = CreateMutexA(nullptr, FALSE, nullptr);
  return reinterpret_cast<Mutex *>(h);
}

void LockMutex(Mutex *m) {
  if (m != nullptr) WaitForSingleObject(reinterpret_cast<HANDLE>(m), INFINITE);
}

void UnlockMutex(Mutex *m) {
  if (m != nullptr) ReleaseMutex(reinterpret_cast<HANDLE>(m));
}

void DestroyMutex(Mutex *m) {
  if (m != nullptr) CloseHandle(reinterpret_cast<HANDLE>(m));
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(GetCurrentThreadId()); }

// Fiber-local storage with a release callback notifies every watched thread
// at its end, also in programs that link the library statically (where no
// DllMain runs).
bool InstallThreadExitHook(void (*fn)()) {
  if (fn == nullptr) return false;
  if (g_fls_index == FLS_OUT_OF_INDEXES) {
    DWORD index = FlsAlloc(OnFlsRelease);
    if (index == FLS_OUT_OF_INDEXES) return false;
    g_fls_index = index;
  }
  g_exit_hook = fn;
  return true;
}

void WatchCurrentThread() {
  if (g_fls_index == FLS_OUT_OF_INDEXES) return;
  if (FlsGetValue(g_fls_index) == nullptr) {
    static char marker;
    FlsSetValue(g_fls_index, &marker);
  }
}

void RemoveThreadExitHook() {
  g_exit_hook = nullptr;
  if (g_fls_index != FLS_OUT_OF_INDEXES) {
    DWORD index = g_fls_index;
    g_fls_index = FLS_OUT_OF_INDEXES;
    FlsFree(index);
  }
}

// ---- Errors, time ----------------------------------------------------------

unsigned long LastError() { return static_cast<unsigned long>(GetLastError()); }

void SetLastError(unsigned long code) { ::SetLastError(static_cast<DWORD>(code)); }

void SleepMilliseconds(unsigned int ms) { Sleep(ms); }

long long CalendarTime() { return static_cast<long long>(time(nullptr)); }

// ---- Text conversion -------------------------------------------------------

unsigned int AnsiCodePage() { return GetACP(); }

int MultiByteToWide(unsigned int code_page, const char *in, int in_len, uint16_t *out,
                    int out_units) {
  if (out == nullptr) out_units = 0;
  return MultiByteToWideChar(code_page, 0, in, in_len, reinterpret_cast<wchar_t *>(out),
                             out_units);
}

int WideToMultiByte(unsigned int code_page, const uint16_t *in, int in_units, char *out,
                    int out_bytes) {
  if (out == nullptr) out_bytes = 0;
  return WideCharToMultiByte(code_page, 0, reinterpret_cast<const wchar_t *>(in), in_units, out,
                             out_bytes, nullptr, nullptr);
}

// ---- Settings --------------------------------------------------------------

bool ReadMachineSetting(const char *key, const char *value, char *buf, size_t size) {
  if (key == nullptr || value == nullptr || buf == nullptr || size == 0 || size > MAXDWORD) {
    return false;
  }
  HKEY hk;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &hk) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD len = static_cast<DWORD>(size - 1);  // room for a terminator of our own
  LONG rc = RegQueryValueExA(hk, value, nullptr, &type, reinterpret_cast<BYTE *>(buf), &len);
  RegCloseKey(hk);
  // A value that does not fit fails (ERROR_MORE_DATA) instead of being cut.
  if (rc != ERROR_SUCCESS || type != REG_SZ || len > size - 1) {
    buf[0] = '\0';
    return false;
  }
  buf[len] = '\0';  // stored strings need not carry their terminator
  return true;
}

// ---- Files -----------------------------------------------------------------

FILE *OpenFile(const char *path, const char *mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  return fopen(path, mode);
}

FILE *OpenNative(const char *path, const char *mode) {
  // A new file inherits the access rules of its directory.
  return path == nullptr || mode == nullptr ? nullptr : fopen(path, mode);
}

int StatOpenFile(FILE *f, FileStatus *st) {
  struct _stat64 s;
  if (f == nullptr || st == nullptr) return -1;
  int fd = _fileno(f);
  if (fd < 0 || _fstat64(fd, &s) != 0) return -1;
  FillStatus(s, st);
  return 0;
}

void SetTextMode(FILE *f, bool text) {
  if (f == nullptr) return;
  int fd = _fileno(f);
  if (fd >= 0) _setmode(fd, text ? _O_TEXT : _O_BINARY);
}

int SyncFile(FILE *f) {
  if (f == nullptr || fflush(f) != 0) return -1;
  int fd = _fileno(f);
  if (fd < 0) return -1;
  intptr_t os = _get_osfhandle(fd);
  if (os == -1) return -1;
  return FlushFileBuffers(reinterpret_cast<HANDLE>(os)) ? 0 : -1;
}

bool CurrentDirectory(char *buf, size_t size) {
  if (buf == nullptr || size == 0) return false;
  int cap = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
  return _getcwd(buf, cap) != nullptr;
}

long long EffectiveUser() { return -1; }

}  // namespace platform
}  // namespace nordaio
