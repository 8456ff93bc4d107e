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

#if defined(_WIN32)
#include <windows.h>
#define TOOL_CALL __cdecl
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#define TOOL_CALL
#endif

#ifndef NORDAIO_VERSION
#define NORDAIO_VERSION "unknown"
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
  const char *home = getenv("NORDAIO_SIM_HOME");
  if (home != nullptr && home[0] != '\0') return home;
#if defined(_WIN32)
  const char *local = getenv("LOCALAPPDATA");
  if (local != nullptr && local[0] != '\0') return std::string(local) + "\\nordaio\\sim";
#else
  const char *data = getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] != '\0') return std::string(data) + "/nordaio/sim";
  const char *user = getenv("HOME");
  if (user != nullptr && user[0] != '\0') return std::string(user) + "/.local/share/nordaio/sim";
#endif
  return std::string();
}

bool SetEnv(const char *name, const std::string &value) {
#if defined(_WIN32)
  return _putenv_s(name, value.c_str()) == 0;
#else
  return setenv(name, value.c_str(), 1) == 0;
#endif
}

// Creates `dir` and its missing parents, private to the user.
bool MakePrivateDirs(const std::string &dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  std::filesystem::path so_far;
  for (const auto &part : p) {
    so_far /= part;
    if (std::filesystem::is_directory(so_far, ec)) continue;
#if defined(_WIN32)
    if (!CreateDirectoryA(so_far.string().c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
#else
    if (mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) return false;
#endif
  }
  return std::filesystem::is_directory(p, ec);
}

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


typedef int(TOOL_CALL *MakePseFn)(uint32_t seed, unsigned char *mkey, int *mkey_len, unsigned char *masks,
                                  int *masks_len, unsigned char *kek, int *kek_len, unsigned char *rand);

void Wipe(void *p, size_t n) {
  volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
  while (n-- > 0) *v++ = 0;
}

// Writes a new file that only the user may read; never replaces one.
bool WriteNewPrivateFile(const std::string &path, const unsigned char *data, size_t len) {
#if defined(_WIN32)
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  bool ok = WriteFile(h, data, static_cast<DWORD>(len), &done, nullptr) && done == len;
  ok = FlushFileBuffers(h) && ok;
  CloseHandle(h);
#else
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == len && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
#endif
  if (!ok) remove(path.c_str());
  return ok;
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
  static const char *const kNames[4] = {"mk.db3", "masks.db3", "kek.opq", "rand.opq"};
  std::string base = dir;
  if (!base.empty() && base.back() != '/' && base.back() != '\\') base += '/';
  std::error_code ec;
  for (const char *name : kNames) {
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
  uint32_t seed = static_cast<uint32_t>(time(nullptr));
  int status = 0;
  if (make(seed, mkey, &mkey_len, masks, &masks_len, kek, &kek_len, rnd) != 1) {
    fprintf(stderr, "nordaio-sim: the simulated crypto library made no key store\n");
    status = 1;
  } else {
    const unsigned char *data[4] = {mkey, masks, kek, rnd};
    size_t lens[4] = {static_cast<size_t>(mkey_len), static_cast<size_t>(masks_len), static_cast<size_t>(kek_len),
                      sizeof(rnd)};
    for (int k = 0; k < 4 && status == 0; ++k) {
      if (!WriteNewPrivateFile(base + kNames[k], data[k], lens[k])) {
        fprintf(stderr, "nordaio-sim: cannot write %s%s: %s\n", base.c_str(), kNames[k], strerror(errno));
        status = 1;
      }
    }
    if (status == 0) printf("demo key store written to %s (mk.db3 masks.db3 kek.opq rand.opq)\n", dir.c_str());
  }
  Wipe(mkey, sizeof(mkey));
  Wipe(masks, sizeof(masks));
  Wipe(kek, sizeof(kek));
  Wipe(rnd, sizeof(rnd));
  return status;
}

}  // namespace

int main(int argc, char **argv) {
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
  if (command == "reset" && argc == 3) {
    only = FindFamily(argv[2]);
    if (only == nullptr) {
      fprintf(stderr, "nordaio-sim: unknown family '%s'\n\n%s", argv[2], kUsage);
      return 2;
    }
  } else if (command == "pse-demo") {
    if (argc != 3 || argv[2][0] == '\0') {
      fputs(kUsage, stderr);
      return 2;
    }
  } else if ((command != "init" && command != "list" && command != "reset") || argc != 2) {
    fputs(kUsage, stderr);
    return 2;
  }

  std::string dir = ProgramDirectory();
  if (command == "pse-demo") return PseDemo(dir, argv[2]);

  std::string home = SimHome();
  if (home.empty()) {
    fprintf(stderr,
            "nordaio-sim: neither NORDAIO_SIM_HOME nor a home directory is set; set NORDAIO_SIM_HOME\n"
            "to the directory that should hold the simulated devices.\n");
    return 1;
  }
  // The simulated libraries read the variable when they are loaded.
  if (!MakePrivateDirs(home) || !SetEnv("NORDAIO_SIM_HOME", home)) {
    fprintf(stderr, "nordaio-sim: cannot use %s as the device directory\n", home.c_str());
    return 1;
  }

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
    printf("devices in %s\n", home.c_str());
    for (const Loaded &l : modules) fputs(Describe(l).c_str(), stdout);
  } else if (command == "list") {
    printf("devices in %s\n", home.c_str());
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
