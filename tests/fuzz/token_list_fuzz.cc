// libFuzzer target over what token libraries hand back to a listing: the
// reader entries and the directory and file entries of the SDK libraries
// (ruToken, eToken SDK), the file-information records of the eToken R2
// library, the directory entries of the iButton file system, and the
// shadow files a listing reads on the way. The device is fake_vendor.cc,
// loaded by the library under the four vendor names; it answers every call
// from the input.
//
// Input: a control byte, then the device's answers.
//   bits 0-1  family: ruToken, eToken SDK, eToken R2, iButton
//   bit 2     recursive walk          bit 3  subdirectories reported too
//   bit 4     a subdirectory is listed instead of the root
//   bit 5     the callback says stop after the first path
//
// Checked on every input, whatever the device answered:
// - no vendor handle, session or context is left open;
// - every reported path is the listed path itself (a file) or lies below
//   it, and every name below it names exactly the entry it came from:
//   SDK and eToken R2 names are one identifier of four hexadecimal digits
//   (SDK: one per level of a recursive walk); an iButton name has no
//   separator, is not "." or "..", and reads back (IBUTTON_parse_path_exact)
//   as a name and extension the device handed out (or, when a shadow file
//   was read, as a name the device can hold); no subdirectory is reported
//   without CADB_DIR_WITH_DIRS on iButton;
// - no path longer than the storage API's limit is reported;
// - a callback that said stop is not called again (non-recursive walks).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <dlfcn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crypto/bio/bss_tm.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/nordaio/lib.h"
#include "include/nordaio.h"

namespace {

typedef void (*FeedFn)(const uint8_t *, size_t);
typedef long (*CountFn)();
typedef int (*SeenFn)(const char *, unsigned);

FeedFn g_feed = nullptr;
CountFn g_open_handles = nullptr;
CountFn g_reads = nullptr;
SeenFn g_seen = nullptr;

std::string g_input_hex;

[[noreturn]] void Fault(const char *what, const std::string &detail) {
  std::string shown;
  for (unsigned char c : detail) {
    char b[8];
    snprintf(b, sizeof(b), c < 0x20 || c >= 0x7f ? "\\x%02x" : "%c", c);
    shown += b;
  }
  fprintf(stderr, "token_list_fuzz: %s: %s (input %s)\n", what, shown.c_str(), g_input_hex.c_str());
  abort();
}

struct Family {
  const char *root;
  const char *sub;
};
const Family kFamilies[4] = {
    {"ruToken:\\0000\\f001", "ruToken:\\0000\\f001\\1a2b"},
    {"eToken:\\3f00\\e007", "eToken:\\3f00\\e007\\1a2b"},
    {"eTR2:\\3f00\\e007", "eTR2:\\3f00\\e007\\1a2b"},
    {"iButton:\\", "iButton:\\AB"},
};

struct Walk {
  std::vector<std::string> paths;
  bool stop_first = false;
  bool called_after_stop = false;
};

int NORDAIO_CALL Collect(const char *path, void *user) {
  Walk *w = static_cast<Walk *>(user);
  if (w->stop_first && !w->paths.empty()) w->called_after_stop = true;
  w->paths.emplace_back(path);
  return w->stop_first ? 0 : 1;
}

int NORDAIO_CALL GivePin(char *buf, int size, int, void *) {
  if (size < 5) return -1;
  memcpy(buf, "1234", 5);
  return 4;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool FourHex(const std::string &s, bool lower_only) {
  if (s.size() != 4) return false;
  for (char c : s)
    if (!IsHex(c) || (lower_only && c >= 'A' && c <= 'F')) return false;
  return true;
}

std::vector<std::string> Split(const std::string &s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find('\\', start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

void CheckIbutton(const std::string &path, const std::string &name, bool with_dirs) {
  if (name.empty() || name == "." || name == "..") Fault("iButton listing names no entry", path);
  if (name.find('/') != std::string::npos) Fault("iButton listing yields a separator", path);
  IBUTTON_DIR_PATH dir;
  IBUTTON_ENTRY entry;
  memset(&dir, 0, sizeof(dir));
  memset(&entry, 0, sizeof(entry));
  unsigned exact = 0;
  if (!IBUTTON_parse_path_exact(path.c_str(), nullptr, nullptr, &dir, &entry, &exact) ||
      (exact & IBUTTON_EXACT_ENTRY) == 0)
    Fault("iButton listing yields a name the device cannot hold", path);
  if (!with_dirs && entry.ext == IBUTTON_EXT_DIR) Fault("iButton subdirectory reported without WITH_DIRS", path);
  // The name reads back as an entry the device handed out; a file whose
  // replace was cut short is listed from the shadow's trailer instead.
  if (!g_seen(entry.name, entry.ext) && g_reads() == 0)
    Fault("iButton listing yields a name that reads back as another entry", path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The fake device under the vendor names, ahead of the simulators that
  // lie beside this program.
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) abort();
  exe[n] = '\0';
  std::string dir(exe);
  dir.resize(dir.rfind('/'));
  dir += "/fake_vendor";
  setenv("NORDAIO_MODULE_PATH", dir.c_str(), 1);
  unsetenv("NORDAIO_TMEX_DEFAULT_PORT_NUM");
  unsetenv("NORDAIO_TMEX_DEFAULT_PORT_TYPE");
  if (LIB_attach() != 1) {
    fprintf(stderr, "token_list_fuzz: the library does not attach\n");
    abort();
  }
  void *fake = dlopen((dir + "/libfake_vendor.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (fake == nullptr) {
    fprintf(stderr, "token_list_fuzz: the fake device was not loaded from %s\n", dir.c_str());
    abort();
  }
  g_feed = reinterpret_cast<FeedFn>(dlsym(fake, "FAKEVENDOR_feed"));
  g_open_handles = reinterpret_cast<CountFn>(dlsym(fake, "FAKEVENDOR_open_handles"));
  g_reads = reinterpret_cast<CountFn>(dlsym(fake, "FAKEVENDOR_reads"));
  g_seen = reinterpret_cast<SeenFn>(dlsym(fake, "FAKEVENDOR_ibutton_entry_seen"));
  if (g_feed == nullptr || g_open_handles == nullptr || g_reads == nullptr || g_seen == nullptr) abort();
  const int classes[] = {CADB_PATH_RUTOKEN, CADB_PATH_ETOKEN, CADB_PATH_ETR2, CADB_PATH_IBUTTON};
  for (int c : classes) {
    if (CADB_registered_backend(c) == nullptr) {
      fprintf(stderr, "token_list_fuzz: a token class has no back-end (%d)\n", c);
      abort();
    }
  }
  CADB_set_token_passwd_callback(GivePin);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  g_input_hex.clear();
  for (size_t i = 0; i < size && i < 512; ++i) {
    char b[4];
    snprintf(b, sizeof(b), "%02x", data[i]);
    g_input_hex += b;
  }
  uint8_t control = data[0];
  int family = control & 3;
  bool recursive = (control & 4) != 0, with_dirs = (control & 8) != 0;
  std::string base = (control & 16) ? kFamilies[family].sub : kFamilies[family].root;
  Walk w;
  w.stop_first = (control & 32) != 0;
  int flags = (recursive ? CADB_DIR_RECURSIVE : 0) | (with_dirs ? CADB_DIR_WITH_DIRS : 0);

  // The device's answers are a copy of exactly their size: ASan reports a
  // read past them.
  std::vector<uint8_t> answers(data + 1, data + size);
  g_feed(answers.data(), answers.size());
  CADB_by_dir(base.c_str(), flags, Collect, &w);
  ERR_clear_queue();

  if (g_open_handles() != 0) Fault("vendor handles left open", std::to_string(g_open_handles()));
  bool recursive_sdk = recursive && family < 2;
  if (w.called_after_stop && !recursive_sdk) Fault("callback called after it said stop", base);
  std::string prefix = base;
  if (prefix.back() != '\\') prefix += '\\';
  for (const std::string &p : w.paths) {
    if (p.size() > CADB_PATH_MAX) Fault("path longer than the limit", p);
    if (p == base) continue;  // the listed path is a file
    if (p.compare(0, prefix.size(), prefix) != 0 || p.size() == prefix.size())
      Fault("path outside the listed directory", p);
    std::string rel = p.substr(prefix.size());
    std::vector<std::string> names = Split(rel);
    if (names.size() > 1 && !recursive_sdk) Fault("a listing yields a name with a separator", p);
    for (const std::string &name : names) {
      if (family == 3) {
        CheckIbutton(p, name, with_dirs);
      } else if (!FourHex(name, family < 2)) {
        Fault("a listing yields a name that is no identifier of four hexadecimal digits", p);
      }
    }
  }
  g_feed(nullptr, 0);  // the answers go away with this call
  return 0;
}
