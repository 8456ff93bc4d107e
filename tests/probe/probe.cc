// Load probe: loads the library from the probe's own directory, beside
// whatever crypto-library module that directory holds, and checks how the
// library came up.
//
//   norda_variant_probe unbound
//       The directory holds no usable crypto library. Windows: loading
//       nordaio.dll fails with ERROR_DLL_INIT_FAILED. POSIX (a shared object
//       cannot refuse its loading): the load succeeds, every export fails
//       cleanly, and no crypto library stays loaded.
//   norda_variant_probe bound [missing-function]
//       The directory holds a crypto library (lacking the named optional
//       function): the library loads, binds that very module and merges
//       its errors; unloading the library releases it again.
//
// Prints one line per check and returns 0 when all pass, 1 otherwise.
#include <stdio.h>
#include <string.h>

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "nordaio.h"
#include "sim/norda/norda_sim.h"

namespace {

int g_failures = 0;

void Check(bool ok, const char *what) {
  printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++g_failures;
}

#if defined(_WIN32)
const char kLibrary[] = "nordaio.dll";
const char kCrypto[] = "norda.dll";
#else
const char kLibrary[] = "libnordaio.so";
const char kCrypto[] = "libnorda.so";
#endif

// The probe's directory, with a trailing separator.
std::string OwnDirectory() {
  char buf[4096];
#if defined(_WIN32)
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof(buf));
  if (n == 0 || n >= sizeof(buf)) return std::string();
  std::string path(buf, n);
  size_t cut = path.find_last_of("\\/");
#else
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) return std::string();
  std::string path(buf, static_cast<size_t>(n));
  size_t cut = path.rfind('/');
#endif
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

void *Symbol(void *module, const char *name) {
#if defined(_WIN32)
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
  return dlsym(module, name);
#endif
}

template <typename F>
F Function(void *module, const char *name) {
  return reinterpret_cast<F>(Symbol(module, name));
}

void Unload(void *module) {
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(module));
#else
  dlclose(module);
#endif
}

// The crypto library module as currently loaded in the process (NULL when
// none is). POSIX: the handle holds a reference; release it with Unload.
void *LoadedCrypto(const std::string &dir) {
#if defined(_WIN32)
  (void)dir;
  return reinterpret_cast<void *>(GetModuleHandleA(kCrypto));
#else
  void *h = dlopen((dir + kCrypto).c_str(), RTLD_NOW | RTLD_NOLOAD);
  // Any module of that name, from wherever it came.
  if (h == nullptr) h = dlopen(kCrypto, RTLD_NOW | RTLD_NOLOAD);
  return h;
#endif
}

void ReleaseCryptoRef(void *h) {
#if !defined(_WIN32)
  if (h != nullptr) dlclose(h);
#else
  (void)h;
#endif
}

#if !defined(_WIN32)
bool FileExists(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}
#endif

using GetErrorsFn = decltype(&ERR_get_errors);
using GetLastErrorFn = decltype(&ERR_get_last_error);
using SetLastErrorFn = decltype(&ERR_set_last_error);
using RemoveStateFn = decltype(&ERR_remove_state);
using PrintErrorsFn = decltype(&ERR_print_errors_file);
using MemFreeFn = decltype(&NDLIB_mem_free);
using MemClearFreeFn = decltype(&NDLIB_mem_clear_free);
using PseNewFn = decltype(&PSE_CTX_new);
using PseCtxFn = decltype(&PSE_CTX_read);

struct Exports {
  GetErrorsFn get_errors;
  GetLastErrorFn get_last_error;
  SetLastErrorFn set_last_error;
  RemoveStateFn remove_state;
  PrintErrorsFn print_errors_file;
  MemFreeFn mem_free;
  MemClearFreeFn mem_clear_free;
  PseNewFn pse_new;    // optional
  PseCtxFn pse_read;   // optional
  PseCtxFn pse_write;  // optional
};

bool Bind(void *lib, Exports *e) {
  e->get_errors = Function<GetErrorsFn>(lib, "ERR_get_errors");
  e->get_last_error = Function<GetLastErrorFn>(lib, "ERR_get_last_error");
  e->set_last_error = Function<SetLastErrorFn>(lib, "ERR_set_last_error");
  e->remove_state = Function<RemoveStateFn>(lib, "ERR_remove_state");
  e->print_errors_file = Function<PrintErrorsFn>(lib, "ERR_print_errors_file");
  e->mem_free = Function<MemFreeFn>(lib, "NDLIB_mem_free");
  e->mem_clear_free = Function<MemClearFreeFn>(lib, "NDLIB_mem_clear_free");
  e->pse_new = Function<PseNewFn>(lib, "PSE_CTX_new");
  e->pse_read = Function<PseCtxFn>(lib, "PSE_CTX_read");
  e->pse_write = Function<PseCtxFn>(lib, "PSE_CTX_write");
  return e->get_errors && e->get_last_error && e->set_last_error && e->remove_state &&
         e->print_errors_file && e->mem_free && e->mem_clear_free;
}

void *LoadLibraryFrom(const std::string &path, unsigned long *error) {
#if defined(_WIN32)
  SetLastError(0);
  HMODULE h = LoadLibraryA(path.c_str());
  *error = h == nullptr ? GetLastError() : 0;
  return reinterpret_cast<void *>(h);
#else
  void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char *why = dlerror();
    printf("dlopen: %s\n", why != nullptr ? why : "?");
  }
  *error = 0;
  return h;
#endif
}

int Unbound(const std::string &dir) {
  unsigned long error = 0;
  void *lib = LoadLibraryFrom(dir + kLibrary, &error);
#if defined(_WIN32)
  Check(lib == nullptr, "loading the library fails");
  printf("LoadLibraryA error %lu\n", error);
  Check(error == ERROR_DLL_INIT_FAILED, "with ERROR_DLL_INIT_FAILED (1114)");
  if (lib != nullptr) Unload(lib);
  Check(LoadedCrypto(dir) == nullptr, "no crypto library stays loaded");
#else
  Check(lib != nullptr, "the shared object loads (POSIX cannot refuse it)");
  if (lib == nullptr) return 1;
  void *crypto = LoadedCrypto(dir);
  Check(crypto == nullptr, "no crypto library stays loaded");
  ReleaseCryptoRef(crypto);

  Exports e;
  Check(Bind(lib, &e), "the error and memory exports exist");
  if (g_failures != 0) return 1;
  Check(e.get_errors() == nullptr, "ERR_get_errors gives NULL");
  Check(e.get_last_error() == 0, "ERR_get_last_error gives 0");
  e.set_last_error(LAST_ERROR_PSE);
  Check(e.get_last_error() == 0, "ERR_set_last_error changes nothing");
  e.remove_state(0);
  e.remove_state(12345);
  e.mem_free(nullptr);
  e.mem_clear_free(nullptr, 16);
  e.print_errors_file(nullptr);
  std::string out = dir + "probe-errors.txt";
  remove(out.c_str());
  e.print_errors_file(out.c_str());
  Check(!FileExists(out), "ERR_print_errors_file creates no file");
  remove(out.c_str());
  if (e.pse_new != nullptr) Check(e.pse_new() == nullptr, "PSE_CTX_new gives NULL");
  if (e.pse_read != nullptr) Check(e.pse_read(nullptr) == 0, "PSE_CTX_read fails");
  if (e.pse_write != nullptr) Check(e.pse_write(nullptr) == 0, "PSE_CTX_write fails");
  Check(e.get_errors() == nullptr, "still no errors queued");
  Unload(lib);
#endif
  return g_failures == 0 ? 0 : 1;
}

int Bound(const std::string &dir, const char *lacking) {
  unsigned long error = 0;
  void *lib = LoadLibraryFrom(dir + kLibrary, &error);
  Check(lib != nullptr, "the library loads");
  if (lib == nullptr) {
    printf("load error %lu\n", error);
    return 1;
  }
  Exports e;
  Check(Bind(lib, &e), "the error and memory exports exist");
  void *crypto = LoadedCrypto(dir);
  Check(crypto != nullptr, "the crypto library of this directory is loaded");
  if (g_failures != 0) return 1;

  auto sim_calls = Function<NORDASIM_call_count_fn>(crypto, "NORDASIM_call_count");
  auto sim_push = Function<NORDASIM_push_error_fn>(crypto, "NORDASIM_push_error");
  auto sim_blocks = Function<NORDASIM_live_blocks_fn>(crypto, "NORDASIM_live_blocks");
  auto sim_last = Function<norda_ERR_get_last_error_fn>(crypto, "ERR_get_last_error");
  Check(sim_calls && sim_push && sim_blocks && sim_last, "it is the simulator");
  if (lacking != nullptr) {
    Check(Symbol(crypto, lacking) == nullptr, "it lacks the function this directory is about");
  }
  if (g_failures != 0) return 1;

  Check(e.get_errors() == nullptr, "ERR_get_errors gives NULL with no errors");
  Check(sim_calls("ERR_get_errors") == 1, "and asked the crypto library");
  sim_push("probe");
  char *text = e.get_errors();
  Check(text != nullptr && strstr(text, ":norda:test:probe\n") != nullptr,
        "ERR_get_errors returns the crypto library's error");
  if (text != nullptr) e.mem_free(text);
  Check(sim_blocks() == 0, "and released the crypto library's text");

  e.set_last_error(LAST_ERROR_PSE);
  Check(e.get_last_error() == LAST_ERROR_PSE && sim_last() == LAST_ERROR_PSE,
        "ERR_set_last_error reaches both libraries");
  e.set_last_error(0);
  Check(e.get_last_error() == 0, "ERR_set_last_error(0) clears it");

  if (e.pse_new != nullptr) {
    auto sim_sbox = Function<NORDASIM_get_sbox_fn>(crypto, "NORDASIM_get_sbox");
    auto sim_free = Function<norda_PSE_CTX_free_fn>(crypto, "PSE_CTX_free");
    void *ctx = e.pse_new();
    Check(ctx != nullptr, "PSE_CTX_new gives a context");
    if (ctx != nullptr) {
      int want = Symbol(crypto, "PSE_CTX_set_sbox") != nullptr ? 31 : -1;
      Check(sim_sbox(static_cast<PSE_CTX *>(ctx)) == want,
            want == 31 ? "with selector 31" : "without a selector");
      sim_free(static_cast<PSE_CTX *>(ctx));
    }
  }

  ReleaseCryptoRef(crypto);
  Unload(lib);
  crypto = LoadedCrypto(dir);
  Check(crypto == nullptr, "unloading the library releases the crypto library");
  ReleaseCryptoRef(crypto);
  return g_failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = OwnDirectory();
  if (dir.empty()) {
    printf("cannot find the probe's directory\n");
    return 1;
  }
  printf("directory %s\n", dir.c_str());
  if (argc == 2 && strcmp(argv[1], "unbound") == 0) return Unbound(dir);
  if ((argc == 2 || argc == 3) && strcmp(argv[1], "bound") == 0) {
    return Bound(dir, argc == 3 ? argv[2] : nullptr);
  }
  printf("usage: %s unbound | bound [missing-function]\n", argv[0]);
  return 2;
}
