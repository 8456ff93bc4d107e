// nordaio-sim: creates, lists and resets the simulated token devices that
// the simulated vendor libraries keep in NORDAIO_SIM_HOME.
//
//   nordaio-sim init              one default device of each family
//   nordaio-sim list              what every family holds
//   nordaio-sim reset [FAMILY]    removes the devices of one family or all
//
// The tool loads every simulated vendor library that lies in its own
// directory (ibfs32, rtapilt, etsdk, etapi) and calls the three functions
// each of them exports for it: SIM_init_defaults, SIM_describe, SIM_reset.
// Exit status: 0 done, 1 failed, 2 wrong usage.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#define TOOL_CALL __cdecl
#else
#include <dlfcn.h>
#include <unistd.h>
#define TOOL_CALL
#endif

namespace {

typedef int(TOOL_CALL *InitDefaultsFn)(void);
typedef int(TOOL_CALL *DescribeFn)(char *buf, int size);
typedef void(TOOL_CALL *ResetFn)(void);

struct Family {
  const char *name;    // as the user names it
  const char *module;  // the vendor library's name
  const char *what;
};

const Family kFamilies[] = {
    {"ibutton", "ibfs32", "iButton (Touch Memory)"},
    {"rutoken", "rtapilt", "ruToken"},
    {"etoken", "etsdk", "eToken (SDK)"},
    {"etr2", "etapi", "eToken R2"},
};

struct Loaded {
  const Family *family;
  InitDefaultsFn init;
  DescribeFn describe;
  ResetFn reset;
};

const char kUsage[] =
    "usage: nordaio-sim init | list | reset [FAMILY]\n"
    "\n"
    "Manages the simulated token devices kept in the directory that\n"
    "NORDAIO_SIM_HOME names (created when missing).\n"
    "\n"
    "  init           create the default device of every family (devices\n"
    "                 that exist already are kept)\n"
    "  list           show the devices of every family and their files\n"
    "  reset [FAMILY] remove the devices of FAMILY, or of all families\n"
    "\n"
    "FAMILY: ibutton, rutoken, etoken, etr2 (or the library name: ibfs32,\n"
    "rtapilt, etsdk, etapi). A family whose simulated library is not beside\n"
    "this program is skipped.\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 wrong usage.\n";

std::string ProgramDirectory() {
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

void *LoadFrom(const std::string &dir, const char *module) {
#if defined(_WIN32)
  std::string file = dir + module + ".dll";
  if (GetFileAttributesA(file.c_str()) == INVALID_FILE_ATTRIBUTES) return nullptr;
  return reinterpret_cast<void *>(LoadLibraryA(file.c_str()));
#else
  std::string file = dir + "lib" + module + ".so";
  if (access(file.c_str(), F_OK) != 0) return nullptr;
  void *h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) fprintf(stderr, "nordaio-sim: %s\n", dlerror());
  return h;
#endif
}

void *Symbol(void *module, const char *name) {
#if defined(_WIN32)
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
  return dlsym(module, name);
#endif
}

std::vector<Loaded> LoadAll(const std::string &dir) {
  std::vector<Loaded> out;
  for (const Family &f : kFamilies) {
    void *m = LoadFrom(dir, f.module);
    if (m == nullptr) continue;
    Loaded l;
    l.family = &f;
    l.init = reinterpret_cast<InitDefaultsFn>(Symbol(m, "SIM_init_defaults"));
    l.describe = reinterpret_cast<DescribeFn>(Symbol(m, "SIM_describe"));
    l.reset = reinterpret_cast<ResetFn>(Symbol(m, "SIM_reset"));
    if (l.init == nullptr || l.describe == nullptr || l.reset == nullptr) {
      fprintf(stderr, "nordaio-sim: %s lacks the device-tool functions; skipped\n", f.module);
      continue;
    }
    out.push_back(l);
  }
  return out;
}

std::string Describe(const Loaded &l) {
  int n = l.describe(nullptr, 0);
  if (n <= 0) return std::string();
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  l.describe(buf.data(), n + 1);
  std::string text(buf.data());
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

const Family *FindFamily(const char *name) {
  for (const Family &f : kFamilies) {
#if defined(_WIN32)
    if (_stricmp(name, f.name) == 0 || _stricmp(name, f.module) == 0) return &f;
#else
    if (strcasecmp(name, f.name) == 0 || strcasecmp(name, f.module) == 0) return &f;
#endif
  }
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 2) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::string command = argv[1];
  const Family *only = nullptr;
  if (command == "reset" && argc == 3) {
    only = FindFamily(argv[2]);
    if (only == nullptr) {
      fprintf(stderr, "nordaio-sim: unknown family '%s'\n\n%s", argv[2], kUsage);
      return 2;
    }
  } else if ((command != "init" && command != "list" && command != "reset") || argc != 2) {
    fputs(kUsage, stderr);
    return 2;
  }

  const char *home = getenv("NORDAIO_SIM_HOME");
  if (home == nullptr || home[0] == '\0') {
    fprintf(stderr,
            "nordaio-sim: NORDAIO_SIM_HOME is not set; the simulated devices would live only\n"
            "in this process. Set it to the directory that should hold them.\n");
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (ec || !std::filesystem::is_directory(home, ec)) {
    fprintf(stderr, "nordaio-sim: cannot use %s as the device directory\n", home);
    return 1;
  }

  std::string dir = ProgramDirectory();
  std::vector<Loaded> modules = LoadAll(dir);
  if (modules.empty()) {
    fprintf(stderr, "nordaio-sim: no simulated vendor library in %s\n", dir.empty() ? "(unknown)" : dir.c_str());
    return 1;
  }

  int status = 0;
  if (command == "init") {
    for (const Loaded &l : modules) {
      if (l.init() != 1) {
        fprintf(stderr, "nordaio-sim: %s: creating the default devices failed\n", l.family->what);
        status = 1;
      }
    }
    for (const Loaded &l : modules) fputs(Describe(l).c_str(), stdout);
  } else if (command == "list") {
    printf("devices in %s\n", home);
    for (const Loaded &l : modules) fputs(Describe(l).c_str(), stdout);
  } else {  // reset
    bool done = false;
    for (const Loaded &l : modules) {
      if (only != nullptr && l.family != only) continue;
      l.reset();
      printf("%s: devices removed\n", l.family->what);
      done = true;
    }
    if (!done) {
      fprintf(stderr, "nordaio-sim: the %s library (%s) is not beside this program\n", only->what, only->module);
      status = 1;
    }
  }
  return status;
}
