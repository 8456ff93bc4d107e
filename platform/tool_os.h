// The operating-system calls of the programs (the nordaio tool, the device
// tool nordaio-sim and the load probe): file descriptors, the terminal,
// loaded modules, the program's own directory. The library has its own
// layer (platform.h); this one shares nothing with it and uses nothing of
// the library, so the programs stay plain consumers of its public API.
//
// Modules are only ever named by a full path or found among those already
// loaded: nothing here searches for a module, least of all in the current
// directory.
#ifndef NORDAIO_PLATFORM_TOOL_OS_H
#define NORDAIO_PLATFORM_TOOL_OS_H

#include <stddef.h>

#include <string>

namespace tool_os {

// ---- File descriptors -------------------------------------------------------------

// Opens a local file for reading, in binary mode and not inherited by
// child processes; -1 on failure (errno set).
int OpenForReading(const std::string &path);
void CloseFd(int fd);
// One read of at most `n` bytes (n up to 1 GiB), repeated when a signal
// interrupts it, unless that was one CatchInterrupts caught: the bytes
// read, 0 at the end, -1 on an error.
long ReadFd(int fd, void *buf, size_t n);
// One write of at most `n` bytes (n up to 1 GiB), repeated when a signal
// interrupts it: the bytes written, -1 on an error.
long WriteFd(int fd, const void *data, size_t n);
bool IsTerminal(int fd);
// Switches `fd` to binary mode where text mode exists (Windows); no-op
// elsewhere.
void SetBinaryMode(int fd);
// The keys that end input typed at the terminal: "Ctrl-D", "Ctrl-Z, Enter".
const char *EndOfInputKeys();

// ---- Interrupts -----------------------------------------------------------------

// From now on SIGINT and SIGTERM (on Windows Ctrl-C, Ctrl-Break and the
// console's close) only note the signal for InterruptSignal, so that the
// program can end the operation in progress whole and leave nothing half
// written; a read that the signal interrupts fails (ReadFd -1).
void CatchInterrupts();
// The signal that arrived since CatchInterrupts (2 SIGINT, 15 SIGTERM), or 0.
int InterruptSignal();

// ---- Secrets --------------------------------------------------------------------

// True when group or others may read the open file `fd` (POSIX permission
// bits; *mode gets the file's permission bits). Always false where files
// carry no such bits.
bool ReadableByOthers(int fd, unsigned *mode);
// Writes `prompt` to the controlling terminal (the console on Windows),
// reads one line with echo off into `buf` and restores the terminal, also
// when SIGINT, SIGTERM, SIGHUP or SIGQUIT arrives meanwhile (the signal then takes
// its usual course). Returns the bytes read (the line end included, if it
// fit), or -1 without a terminal or on an error. The line goes straight
// from the terminal into `buf`; the caller zeroes it.
long ReadTerminalQuietly(const char *prompt, char *buf, size_t size);

// ---- Paths and environment ------------------------------------------------------

// True where '\' separates path components as '/' does (Windows).
bool BackslashSeparates();
// The separator the system writes in its own paths: '\' on Windows, '/'.
char PathSeparator();
// Where per-user application data lives: %LOCALAPPDATA% on Windows;
// $XDG_DATA_HOME, else $HOME/.local/share elsewhere. Empty when unset.
std::string UserDataHome();
bool SetEnvironment(const char *name, const std::string &value);
// Creates the directory `dir`, private to the user; true when it exists
// afterwards because of this call or before it.
bool MakePrivateDirectory(const std::string &dir);
// Writes a new file of `len` bytes that only the user may read, durably;
// never replaces or follows an existing name. On failure the file is
// removed again.
bool WriteNewPrivateFile(const std::string &path, const unsigned char *data, size_t len);

// The absolute path of the local file or directory `path` with every link
// resolved; false when it cannot be resolved (a dangling link, say).
bool ResolvedPath(const std::string &path, std::string *out);

// ---- Modules ----------------------------------------------------------------------

// The file name of the module `name`: "libNAME.so", "NAME.dll".
std::string ModuleFileName(const char *name);
// The module `name` (as ModuleFileName names it) if this process has
// loaded it already, else NULL. Nothing is loaded and no reference is
// kept: the handle stays good while whoever loaded the module keeps it.
void *FindLoadedModule(const char *name);
// The same for a module named by its file path.
void *FindLoadedModuleFile(const std::string &path);
// Loads the module at the full path `path`, its own references resolved
// inside it. On failure NULL, with the system's error number in *code
// (Windows) or its message in *why (POSIX), where given.
void *LoadModuleFile(const std::string &path, unsigned long *code, std::string *why);
// Loads ModuleFileName(name) from the directory `dir` (ending in a
// separator) when that file exists; NULL quietly when it does not.
void *LoadModuleFrom(const std::string &dir, const char *name, std::string *why);
void *ModuleSymbol(void *module, const char *name);
void UnloadModule(void *module);
// The PKCS#11 module used when none is named: p11-kit's proxy where the
// build knows it, "p11-kit-proxy.dll" on Windows, else empty.
const char *DefaultPkcs11Module();

// ---- The program ----------------------------------------------------------------

// The directory of the running program, with a trailing separator; empty
// when unknown.
std::string ProgramDirectory();
// A write to a closed pipe or a broken connection (a remote token's
// socket) fails with its cause instead of ending the program (SIGPIPE
// ignored); nothing to do on Windows.
void IgnoreBrokenPipe();

}  // namespace tool_os

#endif  // NORDAIO_PLATFORM_TOOL_OS_H
