// The operating-system layer: the only interface through which the library
// reaches the operating system. One implementation per platform
// (platform/win32.cc, platform/posix.cc); nothing else in the library
// includes an operating-system header.
//
// The library's own separator is '\'. The POSIX implementation turns every
// '\' into '/' before it hands a path to the file system, so callers never
// translate paths themselves.
#ifndef NORDAIO_PLATFORM_PLATFORM_H
#define NORDAIO_PLATFORM_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

namespace nordaio {
namespace platform {

// ---- Loadable modules ----------------------------------------------------

struct Module;  // opaque

// Loads a module by the name a Windows program would use ("norda.dll").
// Windows: LoadLibraryEx with per-call search flags (application directory,
// added directories, System32; never the current directory).
// POSIX: "libNAME.so" (letter case kept), looked up in each directory of
// NORDAIO_MODULE_PATH (colon-separated, absolute entries only: relative
// and empty ones are passed over; ignored in set-user-id processes),
// then in the directory holding the library itself, then in the module
// directory fixed at build time (NORDAIO_MODULE_DIR, by default
// "nordaio/modules" beside the library; passed over unless only root or
// the effective user may write it and the module), then by the system's
// search. NULL when it cannot be loaded.
Module *LoadModule(const char *dll_name);
// After LoadModule(dll_name) failed on this thread: one line saying where
// the module was looked for, or why a file that was found did not load.
bool DescribeModuleMiss(const char *dll_name, char *buf, size_t cap);
// Looks up an exported function; NULL when absent.
void *FindSymbol(Module *m, const char *name);
// Releases a module (NULL does nothing).
void FreeModule(Module *m);
// True when a module of that name can be loaded; the module is released
// again at once (the smart-card library presence test).
bool ModulePresent(const char *dll_name);
// Loads a module by its absolute file path (a module the user named by
// full path); a relative path is refused. Windows: the module's own
// directory and the system directories serve its dependencies.
Module *LoadModuleFile(const char *absolute_path);
// A setting of the user's environment (environment variable) into buf (at
// most size-1 bytes, terminated): kSet. kUnset when unset, empty, or the
// process runs with raised privileges (POSIX set-user-id and the like);
// kTooLong when it does not fit (buf then holds ""): a setting the user
// made that cannot be honoured, never to be taken as no setting.
enum class Setting { kUnset, kSet, kTooLong };
Setting ReadUserSetting(const char *name, char *buf, size_t size);

// ---- Mutexes and threads -------------------------------------------------

struct Mutex;  // opaque; recursive (the owning thread may lock it again)

Mutex *CreateMutex();  // NULL on failure
void LockMutex(Mutex *m);
void UnlockMutex(Mutex *m);
void DestroyMutex(Mutex *m);

// The operating system's identifier of the calling thread (Windows
// GetCurrentThreadId, Linux gettid).
uint32_t CurrentThreadId();

// Thread-exit notification: after InstallThreadExitHook(fn) succeeds, every
// thread that called WatchCurrentThread() runs fn() on its own thread when
// it ends (the counterpart of DllMain's thread detach). RemoveThreadExitHook
// stops the notifications before the library goes away.
bool InstallThreadExitHook(void (*fn)());
void WatchCurrentThread();
void RemoveThreadExitHook();

// ---- Errors, time --------------------------------------------------------

// The last system error in Windows numbering (GetLastError; on POSIX errno
// translated where the numbers differ: 2 no such file, 3 no such path,
// 5 denied, 206 name too long; the table is in platform/posix.cc).
unsigned long LastError();
void SetLastError(unsigned long code);

void SleepMilliseconds(unsigned int ms);
// Calendar time in seconds.
long long CalendarTime();

// ---- Text conversion -----------------------------------------------------

// Code-page numbers as Windows names them.
constexpr unsigned int kCodePageUtf8 = 65001;

// The process's ANSI code page (Windows GetACP; POSIX: NORDAIO_ACP, a
// Windows code-page number, default 65001).
unsigned int AnsiCodePage();
// MultiByteToWideChar / WideCharToMultiByte with no flags: with out == NULL
// (or out_units == 0) the needed size is returned. 0 on failure.
int MultiByteToWide(unsigned int code_page, const char *in, int in_len, uint16_t *out,
                    int out_units);
int WideToMultiByte(unsigned int code_page, const uint16_t *in, int in_units, char *out,
                    int out_bytes);

// ---- Settings ------------------------------------------------------------

// Reads a string value of a key under HKEY_LOCAL_MACHINE into buf (at most
// size-1 bytes, terminated). POSIX: the environment variable
// NORDAIO_TMEX_DEFAULT_PORT_NUM / NORDAIO_TMEX_DEFAULT_PORT_TYPE stands for
// the values "DefaultPortNum" / "DefaultPortType". False when absent.
bool ReadMachineSetting(const char *key, const char *value, char *buf, size_t size);

// ---- Files (paths with '\\') ---------------------------------------------
//
// The path-based calls below are built on the table of file operations
// (platform/file_ops.h): each opens the directory of its path once and
// works relative to it, so a test's wrapper sees every one of them.

FILE *OpenFile(const char *path, const char *mode);
// fopen() of a path already in the system's form; a file it creates is
// private to its owner (POSIX 0600; on Windows it inherits the directory's
// access rules). For the error log and tests, not for stored files.
FILE *OpenNative(const char *path, const char *mode);
// access(): mode 0 exists, 2 write, 4 read, 6 both. 0 on success, -1 failure.
int Access(const char *path, int mode);
// Whether the name itself is there, a link not followed: 1 present, 0 absent
// (no such file, or on Windows no such path), -1 when the system could not
// tell (LastError() says why).
int PathPresence(const char *path);

struct FileStatus {
  long long size;
  unsigned int mode;  // 0x8000 regular file, 0x4000 directory, with the 0777 bits
  unsigned int perm;  // permission bits with set-id and sticky (07777)
  bool is_link;       // a symbolic link or junction (a status of the name itself)
  unsigned int links; // number of names of the file
  long long owner;    // user and group ids; -1 where the system has none
  long long group;
  unsigned long long device;  // with inode: the file's identity
  unsigned long long inode;
};
// True when the two records describe the same file.
inline bool SameFile(const FileStatus &a, const FileStatus &b) {
  return a.device == b.device && a.inode == b.inode;
}
// stat(); 0 on success. A trailing separator behaves as the C runtime of
// the platform makes it behave.
int Stat(const char *path, FileStatus *st);
// fstat() of an open C stream; 0 on success, -1 when the descriptor is bad.
int StatOpenFile(FILE *f, FileStatus *st);
int MakeDirectory(const char *path);    // 0 on success
int RemoveDirectory(const char *path);  // 0 on success; never follows a link
int RemoveFile(const char *path);       // 0 on success; never removes a directory
// Read and write permission for the owner (clears the read-only
// attribute), on the name itself: a link is refused.
int MakeWritable(const char *path);
// Read-only (tests and tools).
int MakeReadOnly(const char *path);
// _setmode on the stream's descriptor: text translation or binary.
void SetTextMode(FILE *f, bool text);
// Pushes the stream's buffered bytes to the medium (fflush, then fsync or
// FlushFileBuffers); 0 on success.
int SyncFile(FILE *f);
// The current directory into buf; false when it does not fit or fails.
bool CurrentDirectory(char *buf, size_t size);
// The effective user id of the process (POSIX geteuid); -1 on Windows.
long long EffectiveUser();

// The file search with Windows wildcard rules ('*' any run, '?' one
// character, "*.*" every name, letter case ignored). Yields "." and ".."
// first and then the entries in the directory's order.
struct FindData {
  char name[260];
  bool is_dir;
  bool is_link;  // a symbolic link or junction: a walk never descends into it
  long long size;
};
struct FindHandle;  // opaque
// `pattern` is a directory and a wildcard name: "dir\*.*". NULL when
// nothing matches (or the directory cannot be read; LastError says which:
// 2 or 18 nothing, else the failure).
FindHandle *FindFirst(const char *pattern, FindData *out);
// As FindFirst, for listings that need names and types only: `size` is -1
// wherever telling it would cost a status query per entry.
FindHandle *FindFirstNames(const char *pattern, FindData *out);
bool FindNext(FindHandle *h, FindData *out);
void FindClose(FindHandle *h);

}  // namespace platform
}  // namespace nordaio

#endif  // NORDAIO_PLATFORM_PLATFORM_H
