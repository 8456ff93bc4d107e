// The operating-system layer on Linux (glibc).
//
// Windows conventions are emulated where the library depends on them:
// module names "NAME.dll" become "libNAME.so", '\' in paths becomes '/',
// errno values are reported in Windows numbering, code pages are Windows
// numbers converted with iconv, and the file search follows the wildcard
// rules of the Windows C runtime.
#include "platform/platform.h"
#include "platform/posix_path.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "crypto/internal.h"

namespace nordaio {
namespace platform {

// Fills a status record from the system's (platform/file_ops_posix.cc).
void FillStatusPosix(const struct stat &s, FileStatus *st);

namespace {

// ---- Error numbers ---------------------------------------------------------
//
// LastError() reports errno in Windows numbering. Only the values that the
// library can meet after a file or module call are translated; every other
// errno is passed through unchanged (2, "no such file", is the same number
// on both systems and by far the most common).
//
//   ENOENT        2  -> 2   ERROR_FILE_NOT_FOUND
//   ENOTDIR      20  -> 3   ERROR_PATH_NOT_FOUND
//   EPERM         1  -> 5   ERROR_ACCESS_DENIED
//   EACCES       13  -> 5   ERROR_ACCESS_DENIED
//   EISDIR       21  -> 5   ERROR_ACCESS_DENIED (a directory opened as a file)
//   EROFS        30  -> 5   ERROR_ACCESS_DENIED
//   EBADF         9  -> 6   ERROR_INVALID_HANDLE
//   ENOMEM       12  -> 8   ERROR_NOT_ENOUGH_MEMORY
//   EINVAL       22  -> 87  ERROR_INVALID_PARAMETER
//   ENOSPC       28  -> 112 ERROR_DISK_FULL
//   EMFILE       24  -> 4   ERROR_TOO_MANY_OPEN_FILES
//   ENAMETOOLONG 36  -> 206 ERROR_FILENAME_EXCED_RANGE
//   ENOTEMPTY    39  -> 145 ERROR_DIR_NOT_EMPTY
//
// SetLastError(n) stores the errno that maps to n (the first row above that
// gives n), or n itself when no row does, so that LastError() reads back n.
// ERROR_INVALID_NAME (123) never arises here: Linux accepts every name the
// library can form.
struct ErrnoMapping {
  int err;
  unsigned long win;
};
constexpr ErrnoMapping kErrnoMap[] = {
    {ENOENT, 2},   {ENOTDIR, 3},       {EACCES, 5},    {EPERM, 5},   {EISDIR, 5},
    {EROFS, 5},    {EBADF, 6},         {ENOMEM, 8},    {EINVAL, 87}, {ENOSPC, 112},
    {EMFILE, 4},   {ENAMETOOLONG, 206}, {ENOTEMPTY, 145},
};

// Windows error numbers set by this file.
constexpr unsigned long kErrorInvalidParameter = 87;
constexpr unsigned long kErrorInsufficientBuffer = 122;

// ---- Paths -----------------------------------------------------------------

}  // namespace

bool NativePath(const char *path, char *out) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  size_t i = 0;
  for (; path[i] != '\0'; ++i) {
    if (i + 1 >= kPathCap) {
      errno = ENAMETOOLONG;
      return false;
    }
    out[i] = path[i] == '\\' ? '/' : path[i];
  }
  out[i] = '\0';
  return true;
}

namespace {

// ---- Modules ---------------------------------------------------------------

// The directory that holds the code of this file (libnordaio.so, or the
// program when the library is linked into it statically), without a
// trailing '/'. False when it cannot be found.
bool OwnDirectory(char *out, size_t cap) {
  Dl_info info;
  struct link_map *map = nullptr;
  void *self = reinterpret_cast<void *>(&OwnDirectory);
  char path[kPathCap];
  path[0] = '\0';
  if (dladdr1(self, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) != 0 &&
      map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    // A shared object: its name as it was loaded, made absolute.
    if (realpath(map->l_name, path) == nullptr) return false;
  } else {
    // The main program (its link map has an empty name).
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return false;
    path[n] = '\0';
  }
  char *slash = strrchr(path, '/');
  if (slash == nullptr) return false;
  if (slash == path) slash[1] = '\0';  // the root directory keeps its '/'
  else *slash = '\0';
  int n = snprintf(out, cap, "%s", path);
  return n > 0 && static_cast<size_t>(n) < cap;
}

// Why the last module search of this thread found nothing usable where a
// file of the name was present (it did not load, or the module directory
// could not be trusted); empty when nothing was found at all.
thread_local char t_load_problem[320];

void NoteLoadProblem(const char *fmt, const char *a, const char *b) {
  if (t_load_problem[0] != '\0') return;  // the first problem is the telling one
  snprintf(t_load_problem, sizeof(t_load_problem), fmt, a, b != nullptr ? b : "");
}

void *OpenIn(const char *dir, size_t dir_len, const char *file) {
  char path[kPathCap];
  int n = snprintf(path, sizeof(path), "%.*s/%s", static_cast<int>(dir_len), dir, file);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(path)) return nullptr;
  void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr && access(path, F_OK) == 0) NoteLoadProblem("%s does not load: %s", path, dlerror());
  return h;
}

// The module directory fixed at build time: NORDAIO_MODULE_DIR, an absolute
// directory, or one relative to the directory that holds the library
// ("nordaio/modules": $libdir/nordaio/modules). False when it cannot be
// told.
#ifndef NORDAIO_MODULE_DIR
#define NORDAIO_MODULE_DIR "nordaio/modules"
#endif
bool ModuleDirectoryPath(char *out, size_t cap) {
  const char *fixed = NORDAIO_MODULE_DIR;
  int n;
  if (fixed[0] == '/') {
    n = snprintf(out, cap, "%s", fixed);
  } else {
    char own[kPathCap];
    if (!OwnDirectory(own, sizeof(own))) return false;
    n = snprintf(out, cap, "%s%s%s", own, strcmp(own, "/") == 0 ? "" : "/", fixed);
  }
  return n > 0 && static_cast<size_t>(n) < cap;
}

// A directory or file of the module directory may be trusted when root or
// the process's effective user owns it and nobody else may write it;
// otherwise anybody with that write access could put code into every
// program that uses the library.
bool Trusted(const struct stat &st) {
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void *OpenInModuleDirectory(const char *file) {
  char dir[kPathCap];
  if (!ModuleDirectoryPath(dir, sizeof(dir))) return nullptr;
  struct stat st;
  if (stat(dir, &st) != 0) return nullptr;  // no module directory: nothing to load
  if (!S_ISDIR(st.st_mode) || !Trusted(st)) {
    char path[kPathCap];
    int n = snprintf(path, sizeof(path), "%s/%s", dir, file);
    if (n > 0 && static_cast<size_t>(n) < sizeof(path) && stat(path, &st) == 0)
      NoteLoadProblem("the module directory %s is passed over: others than root and this user may write it%s",
                      dir, "");
    return nullptr;
  }
  char path[kPathCap];
  int n = snprintf(path, sizeof(path), "%s/%s", dir, file);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(path)) return nullptr;
  if (stat(path, &st) != 0) return nullptr;
  if (!S_ISREG(st.st_mode) || !Trusted(st)) {
    NoteLoadProblem("%s is passed over: others than root and this user may write it%s", path, "");
    return nullptr;
  }
  void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) NoteLoadProblem("%s does not load: %s", path, dlerror());
  return h;
}

// ---- Thread-exit notification ----------------------------------------------

std::atomic<void (*)()> g_exit_hook{nullptr};
pthread_key_t g_exit_key;
std::atomic<bool> g_exit_key_valid{false};

void OnThreadExit(void *) {
  void (*fn)() = g_exit_hook.load(std::memory_order_acquire);
  if (fn != nullptr) fn();
}

// ---- Text conversion -------------------------------------------------------

struct CodePageName {
  unsigned int cp;
  const char *name;
};
constexpr CodePageName kCodePages[] = {
    {65001, "UTF-8"},      {1250, "CP1250"},      {1251, "CP1251"},     {1252, "CP1252"},
    {1253, "CP1253"},      {1254, "CP1254"},      {1255, "CP1255"},     {1256, "CP1256"},
    {1257, "CP1257"},      {1258, "CP1258"},      {874, "CP874"},       {437, "CP437"},
    {850, "CP850"},        {852, "CP852"},        {855, "CP855"},       {866, "CP866"},
    {20127, "ASCII"},      {20866, "KOI8-R"},     {21866, "KOI8-U"},    {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"}, {28595, "ISO-8859-5"}, {28605, "ISO-8859-15"},
};

// Code page 0 is CP_ACP, the ANSI code page, as on Windows.
const char *CodePageCharset(unsigned int cp) {
  if (cp == 0) cp = AnsiCodePage();
  for (const CodePageName &c : kCodePages) {
    if (c.cp == cp) return c.name;
  }
  return nullptr;
}

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr const char kUtf16[] = "UTF-16LE";
#else
constexpr const char kUtf16[] = "UTF-16BE";
#endif

// Runs `cd` over in_bytes of `in`. Output goes to `out` (out_cap bytes), or
// is only counted when out is NULL. A sequence that cannot be converted is
// replaced by `repl` and skipped by `skip` bytes (the whole tail when it is
// incomplete), which is what the Windows functions do without flags.
// Returns the bytes produced, or -1 with the Windows error set.
long long RunIconv(iconv_t cd, const char *in, size_t in_bytes, char *out, size_t out_cap,
                   size_t skip, const char *repl, size_t repl_len) {
  // Counting converts into this area; the text may be a PIN, so the area
  // is zeroed on every way out.
  struct Scratch {
    char bytes[256];
    ~Scratch() { SecureZero(bytes, sizeof(bytes)); }
  } scratch_area;
  char *const scratch = scratch_area.bytes;
  char *ip = const_cast<char *>(in);
  size_t il = in_bytes;
  long long produced = 0;
  // Converts the input, then (il == 0) lets the converter return to its
  // initial shift state; the single-byte and Unicode sets write nothing then.
  for (bool flushing = false;;) {
    char *start = out != nullptr ? out + produced : scratch;
    size_t room = out != nullptr ? out_cap - static_cast<size_t>(produced) : sizeof(scratch_area.bytes);
    char *op = start;
    size_t ol = room;
    size_t r = flushing ? iconv(cd, nullptr, nullptr, &op, &ol) : iconv(cd, &ip, &il, &op, &ol);
    int e = errno;
    produced += op - start;
    if (r != static_cast<size_t>(-1)) {
      if (flushing) return produced;
      if (il == 0) flushing = true;
      continue;
    }
    if (e == E2BIG) {
      if (out == nullptr) continue;  // only counting: reuse the scratch area
      SetLastError(kErrorInsufficientBuffer);
      return -1;
    }
    if (!flushing && (e == EILSEQ || e == EINVAL)) {
      if (out != nullptr) {
        if (out_cap - static_cast<size_t>(produced) < repl_len) {
          SetLastError(kErrorInsufficientBuffer);
          return -1;
        }
        memcpy(out + produced, repl, repl_len);
      }
      produced += static_cast<long long>(repl_len);
      size_t n = (e == EINVAL || skip > il) ? il : skip;
      ip += n;
      il -= n;
      if (il == 0) flushing = true;
      continue;
    }
    SetLastError(kErrorInvalidParameter);
    return -1;
  }
}

}  // namespace

// ---- Loadable modules ------------------------------------------------------

Module *LoadModule(const char *dll_name) {
  if (dll_name == nullptr || dll_name[0] == '\0' || strchr(dll_name, '/') != nullptr ||
      strchr(dll_name, '\\') != nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // "NAME.dll" -> "libNAME.so"; the letter case of NAME is kept.
  size_t len = strlen(dll_name);
  if (len >= 4 && strcasecmp(dll_name + len - 4, ".dll") == 0) len -= 4;
  char file[NAME_MAX + 1];
  int n = snprintf(file, sizeof(file), "lib%.*s.so", static_cast<int>(len), dll_name);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(file)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }

  void *h = nullptr;
  t_load_problem[0] = '\0';
  // 1. The directories of NORDAIO_MODULE_PATH, unless the process runs with
  //    raised privileges (set-user-id and the like), where the environment
  //    is the caller's to choose. Only absolute entries count: an empty or
  //    relative entry (".", "lib", "../x") would name a directory under the
  //    current one, where anybody who can place a file could plant a module.
  const char *list = getauxval(AT_SECURE) != 0 ? nullptr : getenv("NORDAIO_MODULE_PATH");
  while (h == nullptr && list != nullptr && *list != '\0') {
    const char *end = strchr(list, ':');
    size_t dir_len = end != nullptr ? static_cast<size_t>(end - list) : strlen(list);
    if (dir_len > 0 && list[0] == '/') h = OpenIn(list, dir_len, file);
    list = end != nullptr ? end + 1 : nullptr;
  }
  // 2. The directory that holds the library.
  if (h == nullptr) {
    char dir[kPathCap];
    if (OwnDirectory(dir, sizeof(dir))) {
      size_t dir_len = strlen(dir);
      if (dir_len > 0 && dir[dir_len - 1] == '/') --dir_len;
      h = OpenIn(dir, dir_len, file);
    }
  }
  // 3. The module directory, where a user installs the real crypto and
  //    vendor libraries (only when root or this user alone may write it).
  if (h == nullptr) h = OpenInModuleDirectory(file);
  // 4. The system's search.
  if (h == nullptr) h = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) errno = ENOENT;
  return static_cast<Module *>(h);
}

bool DescribeModuleMiss(const char *dll_name, char *buf, size_t cap) {
  if (buf == nullptr || cap == 0) return false;
  size_t len = dll_name != nullptr ? strlen(dll_name) : 0;
  if (len >= 4 && strcasecmp(dll_name + len - 4, ".dll") == 0) len -= 4;
  char dir[kPathCap];
  if (!ModuleDirectoryPath(dir, sizeof(dir))) snprintf(dir, sizeof(dir), "(unknown)");
  int n;
  if (t_load_problem[0] != '\0') {
    n = snprintf(buf, cap, "lib%.*s.so: %s", static_cast<int>(len), dll_name != nullptr ? dll_name : "",
                 t_load_problem);
  } else {
    n = snprintf(buf, cap,
                 "lib%.*s.so was not found (looked in NORDAIO_MODULE_PATH, beside libnordaio, in the module "
                 "directory %s and in the system's library path)",
                 static_cast<int>(len), dll_name != nullptr ? dll_name : "", dir);
  }
  return n > 0;
}

void *FindSymbol(Module *m, const char *name) {
  if (m == nullptr || name == nullptr) return nullptr;
  return dlsym(m, name);
}

void FreeModule(Module *m) {
  if (m != nullptr) dlclose(m);
}

bool ModulePresent(const char *dll_name) {
  Module *m = LoadModule(dll_name);
  if (m == nullptr) return false;
  FreeModule(m);
  return true;
}

Module *LoadModuleFile(const char *absolute_path) {
  if (absolute_path == nullptr || absolute_path[0] != '/') {
    errno = EINVAL;
    return nullptr;
  }
  return static_cast<Module *>(dlopen(absolute_path, RTLD_NOW | RTLD_LOCAL));
}

Setting ReadUserSetting(const char *name, char *buf, size_t size) {
  if (name == nullptr || buf == nullptr || size == 0) return Setting::kUnset;
  buf[0] = '\0';
  if (getauxval(AT_SECURE) != 0) return Setting::kUnset;
  const char *v = getenv(name);
  if (v == nullptr || v[0] == '\0') return Setting::kUnset;
  size_t n = strlen(v);
  if (n >= size) return Setting::kTooLong;
  memcpy(buf, v, n + 1);
  return Setting::kSet;
}

// ---- Mutexes and threads ---------------------------------------------------

// The owner and depth let DestroyMutex release the caller's own holds;
// both change only while the mutex is held.
struct Mutex {
  pthread_mutex_t m;
  std::atomic<uint32_t> owner;  // thread id of the holder, 0 when free
  int depth;                    // the holder's number of acquisitions
};

Mutex *CreateMutex() {
  Mutex *mx = static_cast<Mutex *>(LIB_malloc(sizeof(Mutex)));
  if (mx == nullptr) return nullptr;
  new (&mx->owner) std::atomic<uint32_t>(0);
  mx->depth = 0;
  pthread_mutexattr_t attr;
  bool ok = pthread_mutexattr_init(&attr) == 0;
  if (ok) {
    ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
         pthread_mutex_init(&mx->m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
  }
  if (!ok) {
    LIB_free(mx);
    return nullptr;
  }
  return mx;
}

void LockMutex(Mutex *m) {
  if (m == nullptr || pthread_mutex_lock(&m->m) != 0) return;
  if (m->depth++ == 0) m->owner.store(CurrentThreadId(), std::memory_order_relaxed);
}

void UnlockMutex(Mutex *m) {
  if (m == nullptr) return;
  if (m->owner.load(std::memory_order_relaxed) != CurrentThreadId()) return;  // not ours
  if (--m->depth == 0) m->owner.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&m->m);
}

// Like closing a Windows mutex handle, destroying is allowed while the
// calling thread still holds the mutex: its holds are released first.
// A mutex held by another thread must not be destroyed.
void DestroyMutex(Mutex *m) {
  if (m == nullptr) return;
  while (m->owner.load(std::memory_order_relaxed) == CurrentThreadId()) UnlockMutex(m);
  pthread_mutex_destroy(&m->m);
  LIB_free(m);
}

// The kernel's id of the calling thread, asked once per thread (the system
// call dominates an error push otherwise). A forked child starts with its
// parent's cached value, so the child handler forgets it.
namespace {
thread_local uint32_t t_thread_id = 0;
void ForgetThreadIdInChild() { t_thread_id = 0; }
std::once_flag g_atfork_once;
}  // namespace

uint32_t CurrentThreadId() {
  if (t_thread_id == 0) {
    std::call_once(g_atfork_once, [] { pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild); });
    t_thread_id = static_cast<uint32_t>(syscall(SYS_gettid));
  }
  return t_thread_id;
}

// The hook runs from a thread-specific-data destructor, on the ending
// thread, before the thread's identity goes away (gettid still answers).
bool InstallThreadExitHook(void (*fn)()) {
  if (fn == nullptr) return false;
  if (!g_exit_key_valid.load(std::memory_order_acquire)) {
    if (pthread_key_create(&g_exit_key, OnThreadExit) != 0) return false;
    g_exit_key_valid.store(true, std::memory_order_release);
  }
  g_exit_hook.store(fn, std::memory_order_release);
  return true;
}

void WatchCurrentThread() {
  if (!g_exit_key_valid.load(std::memory_order_acquire)) return;
  if (pthread_getspecific(g_exit_key) == nullptr) {
    static char marker;
    pthread_setspecific(g_exit_key, &marker);
  }
}

void RemoveThreadExitHook() {
  g_exit_hook.store(nullptr, std::memory_order_release);
  if (g_exit_key_valid.exchange(false, std::memory_order_acq_rel)) pthread_key_delete(g_exit_key);
}

// ---- Errors, time ----------------------------------------------------------

unsigned long LastError() {
  int e = errno;
  for (const ErrnoMapping &m : kErrnoMap) {
    if (m.err == e) return m.win;
  }
  return static_cast<unsigned long>(e);
}

void SetLastError(unsigned long code) {
  for (const ErrnoMapping &m : kErrnoMap) {
    if (m.win == code) {
      errno = m.err;
      return;
    }
  }
  errno = static_cast<int>(code);
}

void SleepMilliseconds(unsigned int ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

long long CalendarTime() { return static_cast<long long>(time(nullptr)); }

// ---- Text conversion -------------------------------------------------------

unsigned int AnsiCodePage() {
  const char *v = getenv("NORDAIO_ACP");
  if (v == nullptr || *v == '\0') return kCodePageUtf8;
  unsigned long cp = 0;
  for (const char *p = v; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return kCodePageUtf8;
    cp = cp * 10 + static_cast<unsigned long>(*p - '0');
    if (cp > 65535) return kCodePageUtf8;
  }
  return cp == 0 ? kCodePageUtf8 : static_cast<unsigned int>(cp);
}

int MultiByteToWide(unsigned int code_page, const char *in, int in_len, uint16_t *out,
                    int out_units) {
  const char *charset = CodePageCharset(code_page);
  if (charset == nullptr || in == nullptr || in_len == 0 || in_len < -1 || out_units < 0) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  size_t in_bytes = in_len == -1 ? strlen(in) + 1 : static_cast<size_t>(in_len);
  iconv_t cd = iconv_open(kUtf16, charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  static const uint16_t kReplacement = 0xFFFD;
  char repl[2];
  memcpy(repl, &kReplacement, sizeof(repl));
  bool counting = out == nullptr || out_units == 0;
  long long bytes =
      RunIconv(cd, in, in_bytes, counting ? nullptr : reinterpret_cast<char *>(out),
               counting ? 0 : static_cast<size_t>(out_units) * 2, 1, repl, sizeof(repl));
  iconv_close(cd);
  if (bytes < 0) return 0;
  if (bytes / 2 > INT32_MAX) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  return static_cast<int>(bytes / 2);
}

int WideToMultiByte(unsigned int code_page, const uint16_t *in, int in_units, char *out,
                    int out_bytes) {
  const char *charset = CodePageCharset(code_page);
  if (charset == nullptr || in == nullptr || in_units == 0 || in_units < -1 || out_bytes < 0) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  size_t units = 0;
  if (in_units == -1) {
    while (in[units] != 0) ++units;
    ++units;
  } else {
    units = static_cast<size_t>(in_units);
  }
  iconv_t cd = iconv_open(charset, kUtf16);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  // Unmappable characters become the default character, '?' (U+FFFD in
  // UTF-8). No "best fit" look-alikes: a look-alike of '\' or '/' must not
  // appear in a path.
  bool utf8 = strcmp(charset, "UTF-8") == 0;
  const char *repl = utf8 ? "\xEF\xBF\xBD" : "?";
  bool counting = out == nullptr || out_bytes == 0;
  long long bytes = RunIconv(cd, reinterpret_cast<const char *>(in), units * 2,
                             counting ? nullptr : out, counting ? 0 : static_cast<size_t>(out_bytes),
                             2, repl, strlen(repl));
  iconv_close(cd);
  if (bytes < 0) return 0;
  if (bytes > INT32_MAX) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  return static_cast<int>(bytes);
}

// ---- Settings --------------------------------------------------------------

bool ReadMachineSetting(const char *key, const char *value, char *buf, size_t size) {
  if (value == nullptr || buf == nullptr || size == 0) return false;
  const char *var = nullptr;
  if (strcasecmp(value, "DefaultPortNum") == 0) {
    var = "NORDAIO_TMEX_DEFAULT_PORT_NUM";
  } else if (strcasecmp(value, "DefaultPortType") == 0) {
    var = "NORDAIO_TMEX_DEFAULT_PORT_TYPE";
  } else {
    return false;
  }
  const char *v = getenv(var);
  if (v == nullptr) return false;
  size_t len = strlen(v);
  if (len >= size) return false;  // a cut value would be a different value
  memcpy(buf, v, len + 1);
  return true;
}

// ---- Files -----------------------------------------------------------------

FILE *OpenFile(const char *path, const char *mode) {
  char p[kPathCap];
  if (mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (!NativePath(path, p)) return nullptr;
  return OpenNative(p, mode);
}

FILE *OpenNative(const char *path, const char *mode) {
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  bool plus = strchr(mode, '+') != nullptr;
  int flags;
  switch (mode[0]) {
    case 'r':
      flags = plus ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  if (strchr(mode, 'x') != nullptr) flags |= O_EXCL;
  // Key files are nobody else's business: a new file is the owner's only.
  int fd = open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, mode);
  if (f == nullptr) {
    int e = errno;
    close(fd);
    errno = e;
  }
  return f;
}

int StatOpenFile(FILE *f, FileStatus *st) {
  struct stat s;
  if (f == nullptr || st == nullptr) {
    errno = EBADF;
    return -1;
  }
  int fd = fileno(f);
  if (fd < 0 || fstat(fd, &s) != 0) return -1;
  FillStatusPosix(s, st);
  return 0;
}

void SetTextMode(FILE *, bool) {}

int SyncFile(FILE *f) {
  if (f == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (fflush(f) != 0) return -1;
  int fd = fileno(f);
  if (fd < 0) return -1;
  return fsync(fd) == 0 ? 0 : -1;
}

bool CurrentDirectory(char *buf, size_t size) {
  if (buf == nullptr || size == 0) return false;
  return getcwd(buf, size) != nullptr;
}

}  // namespace platform
}  // namespace nordaio
