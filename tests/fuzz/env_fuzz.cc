// libFuzzer target over the settings the library reads from the
// environment: NORDAIO_MODULE_PATH (where vendor modules are loaded from),
// NORDAIO_ACP (the ANSI code page), NORDAIO_PKCS11_INIT_ARGS (through the
// user-setting reader) and the iButton default port
// (NORDAIO_TMEX_DEFAULT_PORT_NUM / _TYPE).
//
// Input: up to five values separated by NUL bytes, in that order; a value
// that is missing leaves its variable unset. In the module path, '@'
// stands for an absolute scratch directory that holds a module
// libfzmod.so in its subdirectories a and b and in itself, and a file of
// that name that does not load in c; each input runs with that scratch
// directory as the current one, so relative entries ("a", ".", "") would
// find a module too.
//
// Checked on every input:
// - LoadModule("fzmod.dll") loads exactly the module of the first absolute
//   entry whose directory holds a loadable one (never through a relative
//   or empty entry), and nothing when there is none; the description of a
//   miss stays inside a buffer of any size;
// - the code page is the decimal value of NORDAIO_ACP when that is all
//   digits, 1 to 65535, and 65001 otherwise; conversions with code page 0
//   give what the explicit code page gives;
// - a user setting is read exactly when it is set, not empty and fits the
//   buffer (heap blocks of exactly that size), and then read whole; one
//   that is set but does not fit is told apart as too long;
// - the default port is taken exactly when both values read as decimal
//   numbers (leading blanks, a sign, digits up to the first other
//   character) from 0 to 15.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crypto/bio/bss_tm.h"
#include "platform/platform.h"

namespace plat = nordaio::platform;

namespace {

std::string g_root;                  // the scratch directory, resolved
std::vector<std::string> g_modules;  // resolved paths of the loadable modules
int g_home = -1;                     // the directory the fuzzer works in
int g_scratch = -1;                  // the scratch directory

[[noreturn]] void Fault(const char *what, const std::string &detail) {
  std::string shown;
  for (unsigned char c : detail) {
    char b[8];
    snprintf(b, sizeof(b), c < 0x20 || c >= 0x7f ? "\\x%02x" : "%c", c);
    shown += b;
  }
  fprintf(stderr, "env_fuzz: %s: %s\n", what, shown.c_str());
  if (fchdir(g_home) != 0) perror("env_fuzz: back to the fuzzer's directory");  // for the crash file
  abort();
}

bool CopyFile(const std::string &from, const std::string &to) {
  FILE *in = fopen(from.c_str(), "rb");
  if (in == nullptr) return false;
  FILE *out = fopen(to.c_str(), "wb");
  if (out == nullptr) {
    fclose(in);
    return false;
  }
  char buf[65536];
  size_t n;
  bool ok = true;
  while ((n = fread(buf, 1, sizeof(buf), in)) > 0) ok = ok && fwrite(buf, 1, n, out) == n;
  fclose(in);
  return fclose(out) == 0 && ok;
}

std::string Resolved(const std::string &path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

void Set(const char *name, const std::vector<std::string> &values, size_t index) {
  if (index < values.size()) {
    setenv(name, values[index].c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// ---- NORDAIO_MODULE_PATH -------------------------------------------------------------------

std::string ExpectedModule(const std::string &list) {
  size_t start = 0;
  for (;;) {
    size_t end = list.find(':', start);
    std::string entry = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!entry.empty() && entry[0] == '/' && entry.size() + strlen("/libfzmod.so") < PATH_MAX) {
      std::string r = Resolved(entry + "/libfzmod.so");
      for (const std::string &m : g_modules)
        if (!r.empty() && r == m) return m;
    }
    if (end == std::string::npos) return std::string();
    start = end + 1;
  }
}

void CheckModulePath(const std::string &list, bool set) {
  std::string want = set ? ExpectedModule(list) : std::string();
  plat::Module *m = plat::LoadModule("fzmod.dll");
  std::string got;
  if (m != nullptr) {
    void *sym = plat::FindSymbol(m, "FAKEVENDOR_feed");
    Dl_info info;
    if (sym == nullptr || dladdr(sym, &info) == 0 || info.dli_fname == nullptr) {
      plat::FreeModule(m);
      Fault("a loaded module cannot be told", list);
    }
    got = Resolved(info.dli_fname);
    plat::FreeModule(m);
  }
  if (got != want) Fault(("module loaded from \"" + got + "\", expected \"" + want + "\"").c_str(), list);
  if (m == nullptr) {
    // The miss described into a block of exactly each size up to the
    // whole line: never past it, always terminated.
    char full[1024];
    if (!plat::DescribeModuleMiss("fzmod.dll", full, sizeof(full))) Fault("a miss is not described", list);
    size_t len = strlen(full);
    for (size_t cap : {size_t{1}, len / 2 + 1, len + 1}) {
      std::vector<char> block(cap, 'x');
      plat::DescribeModuleMiss("fzmod.dll", block.data(), cap);
      if (memchr(block.data(), '\0', cap) == nullptr) Fault("a miss description is not terminated", list);
    }
  }
}

// ---- NORDAIO_ACP -----------------------------------------------------------------------------

unsigned ExpectedCodePage(const std::string *v) {
  if (v == nullptr || v->empty()) return plat::kCodePageUtf8;
  unsigned long cp = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return plat::kCodePageUtf8;
    cp = cp * 10 + static_cast<unsigned long>(c - '0');
    if (cp > 65535) return plat::kCodePageUtf8;
  }
  return cp == 0 ? plat::kCodePageUtf8 : static_cast<unsigned>(cp);
}

void CheckCodePage(const std::string *v) {
  unsigned cp = plat::AnsiCodePage();
  if (cp != ExpectedCodePage(v)) Fault("code page differs from the setting", v != nullptr ? *v : "(unset)");
  static const char kText[] = "A\xe9\xc3\xa9z";
  int by_acp = plat::MultiByteToWide(0, kText, -1, nullptr, 0);
  int by_number = plat::MultiByteToWide(cp, kText, -1, nullptr, 0);
  if (by_acp != by_number) Fault("code page 0 converts otherwise than the code page", std::to_string(cp));
  static const uint16_t kWide[] = {'A', 0xe9, 0x416, 0};
  if (plat::WideToMultiByte(0, kWide, -1, nullptr, 0) != plat::WideToMultiByte(cp, kWide, -1, nullptr, 0))
    Fault("code page 0 converts otherwise than the code page", std::to_string(cp));
}

// ---- User settings ---------------------------------------------------------------------------

void CheckUserSetting(const std::string *v) {
  const char *name = "NORDAIO_PKCS11_INIT_ARGS";
  size_t len = v != nullptr ? v->size() : 0;
  for (size_t cap : {size_t{1024}, len, len + 1, len + 2}) {
    if (cap == 0) continue;
    std::vector<char> block(cap, 'x');  // exact size: ASan reports a byte past it
    plat::Setting got = plat::ReadUserSetting(name, block.data(), cap);
    plat::Setting want = v == nullptr || v->empty() ? plat::Setting::kUnset
                         : len < cap                ? plat::Setting::kSet
                                                    : plat::Setting::kTooLong;
    if (got != want) Fault("user setting read otherwise than unset, set or too long", v != nullptr ? *v : "");
    if (got == plat::Setting::kSet && std::string(block.data()) != *v)
      Fault("user setting read otherwise than set", *v);
    if (got != plat::Setting::kSet && block[0] != '\0')
      Fault("a user setting not read left text behind", v != nullptr ? *v : "");
  }
}

// ---- iButton default port --------------------------------------------------------------------

bool ModelPortValue(const std::string *v, long *out) {
  if (v == nullptr || v->size() >= 255) return false;
  *out = strtol(v->c_str(), nullptr, 10);
  return true;
}

void CheckDefaultPort(const std::string *num, const std::string *type) {
  long n = -1, t = -1;
  bool want = ModelPortValue(num, &n) && ModelPortValue(type, &t) && n >= 0 && n <= 15 && t >= 0 && t <= 15;
  int16_t got_n = -7, got_t = -7;
  int got = IBUTTON_read_default_port(&got_n, &got_t);
  std::string shown = (num != nullptr ? *num : "(unset)") + " / " + (type != nullptr ? *type : "(unset)");
  if ((got == 1) != want) Fault("default port taken although it should not be, or the reverse", shown);
  if (got == 1 && (got_n != n || got_t != t)) Fault("default port read otherwise than set", shown);
  if (got != 1 && (got_n != -7 || got_t != -7)) Fault("a refused default port changed its outputs", shown);
}

void RemoveScratch() {
  for (const char *f : {"/a/libfzmod.so", "/b/libfzmod.so", "/c/libfzmod.so", "/libfzmod.so"})
    unlink((g_root + f).c_str());
  for (const char *d : {"/a", "/b", "/c", ""}) rmdir((g_root + d).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) abort();
  exe[n] = '\0';
  std::string bin(exe);
  bin.resize(bin.rfind('/'));
  std::string module = bin + "/fake_vendor/libfake_vendor.so";

  char tmpl[] = "/tmp/nordaio-env-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  g_root = Resolved(tmpl);
  for (const char *d : {"/a", "/b", "/c"})
    if (mkdir((g_root + d).c_str(), 0700) != 0) abort();
  for (const char *d : {"/a", "/b", ""}) {
    if (!CopyFile(module, g_root + d + "/libfzmod.so")) {
      fprintf(stderr, "env_fuzz: cannot copy %s\n", module.c_str());
      abort();
    }
    g_modules.push_back(Resolved(g_root + d + "/libfzmod.so"));
  }
  FILE *bad = fopen((g_root + "/c/libfzmod.so").c_str(), "wb");
  if (bad == nullptr || fputs("not a module\n", bad) < 0 || fclose(bad) != 0) abort();
  // Each input runs in the scratch directory; the fuzzer's own files stay
  // relative to where it was started.
  g_home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  g_scratch = open(g_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_home < 0 || g_scratch < 0) abort();
  atexit(RemoveScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> values;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      values.push_back(cur);
      cur.clear();
      if (values.size() == 5) break;
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (values.size() < 5 && (size == 0 || data[size - 1] != 0)) values.push_back(cur);
  if (!values.empty()) {
    std::string expanded;
    for (char c : values[0]) expanded += c == '@' ? g_root : std::string(1, c);
    values[0] = expanded;
  }
  auto value = [&](size_t i) { return i < values.size() ? &values[i] : nullptr; };

  if (fchdir(g_scratch) != 0) abort();
  Set("NORDAIO_MODULE_PATH", values, 0);
  Set("NORDAIO_ACP", values, 1);
  Set("NORDAIO_PKCS11_INIT_ARGS", values, 2);
  Set("NORDAIO_TMEX_DEFAULT_PORT_NUM", values, 3);
  Set("NORDAIO_TMEX_DEFAULT_PORT_TYPE", values, 4);

  CheckModulePath(values.empty() ? std::string() : values[0], !values.empty());
  CheckCodePage(value(1));
  CheckUserSetting(value(2));
  CheckDefaultPort(value(3), value(4));
  if (fchdir(g_home) != 0) abort();
  return 0;
}
