/*
 * Loads a simulator module by its Windows name from the running program's own directory and looks
 * up its exports. On POSIX the name is mapped to lib<name>.so, and dlopen and dlsym take the place
 * of LoadLibraryA and GetProcAddress.
 */
#include "tests/support/sim_loader.h"

#include <string.h>

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>
#endif

namespace testsupport {

namespace {

// The running program's directory with a trailing separator; empty when
// it cannot be found.
std::string ProgramDirectory() {
  char buf[4096];
#if defined(_WIN32)
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof(buf));
  // A return of sizeof(buf) means the path was cut short, so it is treated as not found.
  if (n == 0 || n >= sizeof(buf)) return std::string();
  std::string path(buf, n);
  size_t cut = path.find_last_of("\\/");
#else
  // readlink does not add a terminator, and a result filling the buffer may be cut short.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) return std::string();
  std::string path(buf, static_cast<size_t>(n));
  size_t cut = path.rfind('/');
#endif
  // The trailing separator is kept so that the directory and the file name join directly.
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

}  // namespace

void *SimModule(const char *dll_name) {
  if (dll_name == nullptr) return nullptr;
  std::string dir = ProgramDirectory();
  if (dir.empty()) return nullptr;
#if defined(_WIN32)
  return reinterpret_cast<void *>(LoadLibraryA((dir + dll_name).c_str()));
#else
  std::string name(dll_name);
  // The ".dll" ending is matched in any case, so "etsdk.dll" becomes ".../libetsdk.so"; a name
  // without it is used whole.
  if (name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".dll") == 0) {
    name.resize(name.size() - 4);
  }
  // RTLD_NOW makes the load fail at once if any of the module's symbols cannot be resolved;
  // RTLD_LOCAL keeps its symbols out of the global lookup.
  return dlopen((dir + "lib" + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
}

void *SimSymbol(void *module, const char *name) {
  if (module == nullptr || name == nullptr) return nullptr;
#if defined(_WIN32)
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
  return dlsym(module, name);
#endif
}

}  // namespace testsupport
