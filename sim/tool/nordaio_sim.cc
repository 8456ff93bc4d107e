// nordaio-sim: creates, lists and resets the simulated token devices that
// the simulated vendor libraries keep in NORDAIO_SIM_HOME.
//
//   nordaio-sim init              one default device of each family
//   nordaio-sim list              what every family holds
//   nordaio-sim reset [FAMILY]    removes the devices of one family or all
//   nordaio-sim pse-demo DIR      writes a demo key store made with the
//                                 simulated crypto library into DIR
//
// The tool loads every simulated vendor library that lies in its own
// directory (ibfs32, rtapilt, etsdk, etapi) and calls the three functions
// each of them exports for it: SIM_init_defaults, SIM_describe, SIM_reset.
// Exit status: 0 done, 1 failed, 2 wrong usage.
#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/tool_os.h"

#if defined(_WIN32)
// The simulated libraries export their functions with the C calling convention; on Windows the
// pointer types below must say __cdecl so that calls through them match those exports.
#define TOOL_CALL __cdecl
#else
#define TOOL_CALL
#endif

#ifndef NORDAIO_VERSION
// Fallback when the build defines no version; only --version prints it.
#define NORDAIO_VERSION "unknown"
#endif

namespace {

// The three functions every simulated library exports for this tool; main treats any init result
// other than 1 as a failure, and describe follows the size-query pattern used in Describe.
typedef int(TOOL_CALL *InitDefaultsFn)(void);
typedef int(TOOL_CALL *DescribeFn)(char *buf, int size);
typedef void(TOOL_CALL *ResetFn)(void);

// One row per device family; FindFamily matches a user's word against either name, and module is
// the library name handed to the loader.
struct Family {
  const char *name;    // as the user names it
  const char *module;  // the vendor library's name
  const char *what;
};

// This order is the order in which families are loaded, initialised, listed and reset.
const Family kFamilies[] = {
    {"ibutton", "ibfs32", "iButton (Touch Memory)"},
    {"rutoken", "rtapilt", "ruToken"},
    {"etoken", "etsdk", "eToken (SDK)"},
    {"etr2", "etapi", "eToken R2"},
};

// A family whose library loaded; LoadAll keeps an entry only when all three pointers were
// resolved, so callers never test them for null.
struct Loaded {
  const Family *family;
  InitDefaultsFn init;
  DescribeFn describe;
  ResetFn reset;
};

// Printed to standard output for help (exit 0) and to standard error for wrong usage (exit 2).
const char kUsage[] =
    "Usage: nordaio-sim init | list | reset [FAMILY] | pse-demo DIR\n"
    "\n"
    "Manages the simulated token devices that the simulated vendor libraries\n"
    "beside this program keep in one directory: NORDAIO_SIM_HOME when set,\n"
    "else $XDG_DATA_HOME/nordaio/sim (~/.local/share/nordaio/sim), the same\n"
    "default as ./run.sh. The directory is created (mode 0700) when missing.\n"
    "\n"
    "  init           create the default device of every family (devices\n"
    "                 that exist already are kept)\n"
    "  list           show the devices of every family and their files\n"
    "  reset [FAMILY] remove the devices of FAMILY, or of all families\n"
    "  pse-demo DIR   write a demo key store (master key, masks, KEK, random\n"
    "                 state) made with the simulated crypto library into the\n"
    "                 disk directory DIR; refuses a DIR that holds one already\n"
    "\n"
    "FAMILY: ibutton, rutoken, etoken, etr2 (or the library name: ibfs32,\n"
    "rtapilt, etsdk, etapi). A family whose simulated library is not beside\n"
    "this program is skipped.\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 wrong usage.\n";

// The simulated devices' directory: NORDAIO_SIM_HOME, else the user's data
// home (as ./run.sh chooses it).
std::string SimHome() {
  // An empty NORDAIO_SIM_HOME counts as unset.
  const char *home = getenv("NORDAIO_SIM_HOME");
  if (home != nullptr && home[0] != '\0') return home;
  std::string data = tool_os::UserDataHome();
  // An empty result tells main that no device directory can be chosen.
  if (data.empty()) return std::string();
  const char sep = tool_os::PathSeparator();
  return data + sep + "nordaio" + sep + "sim";
}

// Creates `dir` and its missing parents, private to the user.
bool MakePrivateDirs(const std::string &dir) {
  // The error_code overloads keep the filesystem queries from throwing; a failed query reads as
  // false.
  std::error_code ec;
  std::filesystem::path p(dir);
  std::filesystem::path so_far;
  // Builds the path one component at a time, e.g. "/a/b" gives "/", "/a", "/a/b"; existing
  // directories are skipped, so only missing ones are created private and existing parents keep
  // their modes.
  for (const auto &part : p) {
    so_far /= part;
    if (std::filesystem::is_directory(so_far, ec)) continue;
    if (!tool_os::MakePrivateDirectory(so_far.string())) return false;
  }
  // The final check confirms that the whole path ended up as a directory.
  return std::filesystem::is_directory(p, ec);
}

// A simulated library beside this program, loaded; NULL when it is not
// there or does not load (said on standard error).
void *LoadFrom(const std::string &dir, const char *module) {
  std::string why;
  void *h = tool_os::LoadModuleFrom(dir, module, &why);
  // A message appears only when the loader explained the failure in `why`.
  if (h == nullptr && !why.empty()) fprintf(stderr, "nordaio-sim: %s\n", why.c_str());
  return h;
}

void *Symbol(void *module, const char *name) { return tool_os::ModuleSymbol(module, name); }

// Each family's library is loaded from `dir`; an absent library is skipped silently, one lacking
// any of the three exports with a message.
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
  // The first call, with no buffer, returns the text's length; zero or less yields an empty
  // description.
  int n = l.describe(nullptr, 0);
  if (n <= 0) return std::string();
  // One extra byte for the NUL; the vector starts zeroed, so the text stays terminated even if
  // describe writes less.
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  l.describe(buf.data(), n + 1);
  std::string text(buf.data());
  // Ensures each family's text ends its line so consecutive descriptions do not run together.
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

// ASCII letters compared without case.
bool SameNoCase(const char *a, const char *b) {
  // Stops at the end of either string; the result is true only if both ended together, e.g.
  // "rutok" against "rutoken" stops with 'k' left and fails.
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (tolower(static_cast<unsigned char>(*a)) != tolower(static_cast<unsigned char>(*b))) return false;
  }
  return *a == *b;
}

// Accepts either column, e.g. "RTAPILT" and "ruToken" both find the rutoken row.
const Family *FindFamily(const char *name) {
  for (const Family &f : kFamilies) {
    if (SameNoCase(name, f.name) || SameNoCase(name, f.module)) return &f;
  }
  return nullptr;
}


// Seed in; three buffers whose lengths go in as capacities and come back as used lengths; the rand
// buffer has no length and PseDemo passes 36 bytes; 1 means success.
typedef int(TOOL_CALL *MakePseFn)(uint32_t seed, unsigned char *mkey, int *mkey_len, unsigned char *masks,
                                  int *masks_len, unsigned char *kek, int *kek_len, unsigned char *rand);

// Volatile writes keep the compiler from dropping the zeroing of buffers that are about to go out
// of scope.
void Wipe(void *p, size_t n) {
  volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
  while (n-- > 0) *v++ = 0;
}

// nordaio-sim pse-demo DIR: a key store of the simulated crypto library,
// as the four disk files of a PSE directory.
int PseDemo(const std::string &program_dir, const std::string &dir) {
  void *norda = LoadFrom(program_dir, "norda");
  MakePseFn make = norda != nullptr ? reinterpret_cast<MakePseFn>(Symbol(norda, "NORDASIM_make_pse")) : nullptr;
  if (make == nullptr) {
    fprintf(stderr, "nordaio-sim: the simulated crypto library is not beside this program\n");
    return 1;
  }
  // Names of the store's files, in the same order as the data and length arrays below.
  static const char *const kNames[4] = {"mk.db3", "masks.db3", "kek.opq", "rand.opq"};
  std::string base = dir;
  // Adds a separator unless DIR already ends in '/' or '\'.
  if (!base.empty() && base.back() != '/' && base.back() != '\\') base += '/';
  std::error_code ec;
  for (const char *name : kNames) {
    // symlink_status makes even a dangling link at one of the names count; any existing name
    // refuses before the directory is created or anything is written.
    if (std::filesystem::exists(std::filesystem::symlink_status(base + name, ec))) {
      fprintf(stderr, "nordaio-sim: %s already holds a key store (%s exists)\n", dir.c_str(), name);
      return 1;
    }
  }
  if (!MakePrivateDirs(dir)) {
    fprintf(stderr, "nordaio-sim: cannot create the directory %s\n", dir.c_str());
    return 1;
  }
  unsigned char mkey[1024], masks[1024], kek[1024], rnd[36];
  int mkey_len = sizeof(mkey), masks_len = sizeof(masks), kek_len = sizeof(kek);
  // Seeded from the clock, so each run yields a different store.
  uint32_t seed = static_cast<uint32_t>(time(nullptr));
  int status = 0;
  if (make(seed, mkey, &mkey_len, masks, &masks_len, kek, &kek_len, rnd) != 1) {
    fprintf(stderr, "nordaio-sim: the simulated crypto library made no key store\n");
    status = 1;
  } else {
    const unsigned char *data[4] = {mkey, masks, kek, rnd};
    size_t lens[4] = {static_cast<size_t>(mkey_len), static_cast<size_t>(masks_len), static_cast<size_t>(kek_len),
                      sizeof(rnd)};
    // Stops at the first failed write; files already written stay in place.
    for (int k = 0; k < 4 && status == 0; ++k) {
      if (!tool_os::WriteNewPrivateFile(base + kNames[k], data[k], lens[k])) {
        fprintf(stderr, "nordaio-sim: cannot write %s%s: %s\n", base.c_str(), kNames[k], strerror(errno));
        status = 1;
      }
    }
    if (status == 0) printf("demo key store written to %s (mk.db3 masks.db3 kek.opq rand.opq)\n", dir.c_str());
  }
  // The buffers are wiped on every path after the make call, whether it failed or not.
  Wipe(mkey, sizeof(mkey));
  Wipe(masks, sizeof(masks));
  Wipe(kek, sizeof(kek));
  Wipe(rnd, sizeof(rnd));
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  // Help is checked first, so any further arguments after it are ignored.
  if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
    puts("nordaio-sim " NORDAIO_VERSION);
    return 0;
  }
  if (argc < 2) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::string command = argv[1];
  const Family *only = nullptr;
  // The family is resolved before anything is loaded, so an unknown name exits 2 without touching
  // the device directory.
  if (command == "reset" && argc == 3) {
    only = FindFamily(argv[2]);
    if (only == nullptr) {
      fprintf(stderr, "nordaio-sim: unknown family '%s'\n\n%s", argv[2], kUsage);
      return 2;
    }
  } else if (command == "pse-demo") {
    // pse-demo takes exactly one non-empty DIR.
    if (argc != 3 || argv[2][0] == '\0') {
      fputs(kUsage, stderr);
      return 2;
    }
  } else if ((command != "init" && command != "list" && command != "reset") || argc != 2) {
    fputs(kUsage, stderr);
    return 2;
  }

  std::string dir = tool_os::ProgramDirectory();
  // pse-demo needs no device directory, so it returns before SimHome is consulted.
  if (command == "pse-demo") return PseDemo(dir, argv[2]);

  std::string home = SimHome();
  if (home.empty()) {
    fprintf(stderr,
            "nordaio-sim: neither NORDAIO_SIM_HOME nor a home directory is set; set NORDAIO_SIM_HOME\n"
            "to the directory that should hold the simulated devices.\n");
    return 1;
  }
  // The simulated libraries read the variable when they are loaded.
  if (!MakePrivateDirs(home) || !tool_os::SetEnvironment("NORDAIO_SIM_HOME", home)) {
    fprintf(stderr, "nordaio-sim: cannot use %s as the device directory\n", home.c_str());
    return 1;
  }

  // Loading follows SetEnvironment so that each library sees the chosen directory.
  std::vector<Loaded> modules = LoadAll(dir);
  if (modules.empty()) {
    fprintf(stderr, "nordaio-sim: no simulated vendor library in %s\n", dir.empty() ? "(unknown)" : dir.c_str());
    return 1;
  }

  int status = 0;
  // A failing family does not stop the others, and the listing is printed either way.
  if (command == "init") {
    for (const Loaded &l : modules) {
      if (l.init() != 1) {
        fprintf(stderr, "nordaio-sim: %s: creating the default devices failed\n", l.family->what);
        status = 1;
      }
    }
    printf("devices in %s\n", home.c_str());
    for (const Loaded &l : modules) fputs(Describe(l).c_str(), stdout);
  } else if (command == "list") {
    printf("devices in %s\n", home.c_str());
    for (const Loaded &l : modules) fputs(Describe(l).c_str(), stdout);
  } else {  // reset
    // With no family named, at least one module is loaded, so done ends true; the error branch
    // arises only for a named family, and only is non-null there.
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
