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

#include "nordaio.h"
#include "platform/tool_os.h"
#include "sim/norda/norda_sim.h"

namespace {

int g_failures = 0;

// Prints one result line per check. Each failed check increments g_failures, so the function that
// ran the checks returns 1.
void Check(bool ok, const char *what) {
  printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++g_failures;
}

void *Symbol(void *module, const char *name) { return tool_os::ModuleSymbol(module, name); }

// F must be a function-pointer type. An absent symbol gives a null pointer, which the callers test
// before any call.
template <typename F>
F Function(void *module, const char *name) {
  return reinterpret_cast<F>(Symbol(module, name));
}

// The crypto library module as currently loaded in the process: the one
// of this directory, else one of that name from wherever it came; NULL
// when none is. No reference is kept.
void *LoadedCrypto(const std::string &dir) {
  // The module file inside dir is looked for first. If it is not found, any loaded module named
  // "norda" counts, so a crypto library loaded from somewhere else also counts as loaded.
  void *h = tool_os::FindLoadedModuleFile(dir + tool_os::ModuleFileName("norda"));
  if (h == nullptr) h = tool_os::FindLoadedModule("norda");
  return h;
}

#if !defined(_WIN32)
// Existence is tested by opening the file for reading, so a file that exists but cannot be opened
// counts as absent.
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

// The library's exports as resolved by Bind. The three optional members may stay null and are only
// called when set.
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

// True only when all seven required exports resolve. The three PSE exports are looked up too, but
// their absence does not change the result.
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

// LoadModuleFile fills in the numeric error. The text reason is printed only when the load failed
// and a reason was given.
void *LoadLibraryFrom(const std::string &path, unsigned long *error) {
  std::string why;
  void *h = tool_os::LoadModuleFile(path, error, &why);
  if (h == nullptr && !why.empty()) printf("dlopen: %s\n", why.c_str());
  return h;
}

int Unbound(const std::string &dir) {
  unsigned long error = 0;
  void *lib = LoadLibraryFrom(dir + tool_os::ModuleFileName("nordaio"), &error);
#if defined(_WIN32)
  // A DLL whose DllMain refuses to start fails to load with this error.
  const unsigned long kDllInitFailed = 1114;  // ERROR_DLL_INIT_FAILED
  // On Windows the library must refuse to load. The check of the crypto library afterwards shows
  // the failed load left none behind.
  Check(lib == nullptr, "loading the library fails");
  printf("LoadLibraryA error %lu\n", error);
  Check(error == kDllInitFailed, "with ERROR_DLL_INIT_FAILED (1114)");
  // Unloads the library if it loaded after all, so the leftover check that follows still tests for
  // a stray crypto library.
  if (lib != nullptr) tool_os::UnloadModule(lib);
  Check(LoadedCrypto(dir) == nullptr, "no crypto library stays loaded");
#else
  Check(lib != nullptr, "the shared object loads (POSIX cannot refuse it)");
  // Nothing further can be tested without a handle, so the function stops with 1 here.
  if (lib == nullptr) return 1;
  Check(LoadedCrypto(dir) == nullptr, "no crypto library stays loaded");

  Exports e;
  Check(Bind(lib, &e), "the error and memory exports exist");
  // Stops before any export is called if a check failed so far, so a null function pointer is
  // never called.
  if (g_failures != 0) return 1;
  Check(e.get_errors() == nullptr, "ERR_get_errors gives NULL");
  Check(e.get_last_error() == 0, "ERR_get_last_error gives 0");
  e.set_last_error(LAST_ERROR_PSE);
  // With no crypto library bound, setting the last error must not take effect: reading it back
  // still gives 0.
  Check(e.get_last_error() == 0, "ERR_set_last_error changes nothing");
  // These calls only have to return: they get arbitrary or null arguments and their results are
  // not checked.
  e.remove_state(0);
  e.remove_state(12345);
  e.mem_free(nullptr);
  e.mem_clear_free(nullptr, 16);
  e.print_errors_file(nullptr);
  std::string out = dir + "probe-errors.txt";
  // The file is removed first, so a leftover from an earlier run cannot fail the check. It is
  // removed again afterwards in case the call created it.
  remove(out.c_str());
  e.print_errors_file(out.c_str());
  Check(!FileExists(out), "ERR_print_errors_file creates no file");
  remove(out.c_str());
  if (e.pse_new != nullptr) Check(e.pse_new() == nullptr, "PSE_CTX_new gives NULL");
  if (e.pse_read != nullptr) Check(e.pse_read(nullptr) == 0, "PSE_CTX_read fails");
  if (e.pse_write != nullptr) Check(e.pse_write(nullptr) == 0, "PSE_CTX_write fails");
  Check(e.get_errors() == nullptr, "still no errors queued");
  tool_os::UnloadModule(lib);
#endif
  return g_failures == 0 ? 0 : 1;
}

// lacking names an optional function that the bound crypto module must not export, or is null when
// nothing is required to be missing.
int Bound(const std::string &dir, const char *lacking) {
  unsigned long error = 0;
  void *lib = LoadLibraryFrom(dir + tool_os::ModuleFileName("nordaio"), &error);
  Check(lib != nullptr, "the library loads");
  if (lib == nullptr) {
    printf("load error %lu\n", error);
    return 1;
  }
  Exports e;
  Check(Bind(lib, &e), "the error and memory exports exist");
  // The crypto module is looked for only after the library load, so finding it shows that the load
  // pulled it in.
  void *crypto = LoadedCrypto(dir);
  Check(crypto != nullptr, "the crypto library of this directory is loaded");
  // Stops here so that symbols are never looked up through a null crypto handle.
  if (g_failures != 0) return 1;

  // These symbols exist only in the simulator, so resolving all four identifies the bound module
  // as it.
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
  // The simulator's call counter shows the library's ERR_get_errors forwarded to the crypto
  // library exactly once.
  Check(sim_calls("ERR_get_errors") == 1, "and asked the crypto library");
  sim_push("probe");
  // The error pushed into the simulator must appear in the library's merged text as a line ending
  // ":norda:test:probe".
  char *text = e.get_errors();
  Check(text != nullptr && strstr(text, ":norda:test:probe\n") != nullptr,
        "ERR_get_errors returns the crypto library's error");
  if (text != nullptr) e.mem_free(text);
  // Freeing the merged text with the library's mem_free must leave no simulator block alive. That
  // means the crypto library's own text was released during the merge.
  Check(sim_blocks() == 0, "and released the crypto library's text");

  e.set_last_error(LAST_ERROR_PSE);
  // The value must be visible both through the library and directly in the crypto library.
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
      // The expected selector is 31 when the crypto module exports PSE_CTX_set_sbox and -1 when it
      // does not.
      int want = Symbol(crypto, "PSE_CTX_set_sbox") != nullptr ? 31 : -1;
      Check(sim_sbox(static_cast<PSE_CTX *>(ctx)) == want,
            want == 31 ? "with selector 31" : "without a selector");
      // The context is freed with the crypto library's own PSE_CTX_free.
      sim_free(static_cast<PSE_CTX *>(ctx));
    }
  }

  tool_os::UnloadModule(lib);
  // After the library unloads, the crypto module must no longer be found, by path or by name.
  Check(LoadedCrypto(dir) == nullptr, "unloading the library releases the crypto library");
  return g_failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = tool_os::ProgramDirectory();
  // Without the directory no module paths can be built, so the probe exits with 1.
  if (dir.empty()) {
    printf("cannot find the probe's directory\n");
    return 1;
  }
  printf("directory %s\n", dir.c_str());
  // "unbound" takes no further argument, and "bound" takes an optional function name. Anything
  // else prints the usage and returns 2, which differs from a failed check's 1.
  if (argc == 2 && strcmp(argv[1], "unbound") == 0) return Unbound(dir);
  if ((argc == 2 || argc == 3) && strcmp(argv[1], "bound") == 0) {
    return Bound(dir, argc == 3 ? argv[2] : nullptr);
  }
  printf("usage: %s unbound | bound [missing-function]\n", argv[0]);
  return 2;
}
