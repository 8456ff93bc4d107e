// libFuzzer target over the path helpers of the storage API: path
// classification, composition (CADB_make_path) and parent-directory
// creation (CADB_make_parent_dirs) inside a scratch directory.
//
// Input: a selector byte, then up to three parts separated by NUL bytes.
// Checked on every input: the class functions agree with each other;
// composition never writes past its 261-byte buffer and gives what a
// plain model of it gives; a successful parent creation leaves the file's
// directory in place.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
namespace plat = nordaio::platform;

std::string *g_scratch = nullptr;
long g_runs = 0;

[[noreturn]] void Fault(const char *what, const std::string &input) {
  fprintf(stderr, "path_fuzz: %s (input \"%s\")\n", what, input.c_str());
  abort();
}

void CheckClass(const std::string &p) {
  const char *s = p.c_str();
  int c = CADB_path_class(s);
  int hits = CADB_is_ibutton_path(s) + CADB_is_etr2_path(s) + CADB_is_etoken_path(s) + CADB_is_rutoken_path(s) +
             CADB_is_pkcs11_path(s);
  if (hits > 1) Fault("path of two classes", p);
  if ((c == CADB_PATH_DISK) != (hits == 0)) Fault("class and class tests disagree", p);
  if (c == CADB_PATH_IBUTTON && !CADB_is_ibutton_path(s)) Fault("iButton class", p);
  if (c == CADB_PATH_ETR2 && !CADB_is_etr2_path(s)) Fault("eTR2 class", p);
  if (c == CADB_PATH_ETOKEN && !CADB_is_etoken_path(s)) Fault("eToken class", p);
  if (c == CADB_PATH_RUTOKEN && !CADB_is_rutoken_path(s)) Fault("ruToken class", p);
  if (c == CADB_PATH_PKCS11 && !CADB_is_pkcs11_path(s)) Fault("PKCS#11 class", p);
}

// What composition must give, written plainly.
std::string ModelMakePath(const std::string &start, const char *dir, const char *name, const char *ext) {
  const size_t cap = CADB_PATH_MAX;
  std::string out;
  if (dir != nullptr) {
    out = std::string(dir).substr(0, cap);
    if (!out.empty() && out.back() != '\\' && out.back() != '/' && out.size() < cap) out += '/';
  } else {
    out = start.substr(0, cap);
  }
  if (name != nullptr) out = (out + name).substr(0, cap);
  if (ext != nullptr) {
    if (ext[0] != '.') out = (out + ".").substr(0, cap);
    out = (out + ext).substr(0, cap);
  }
  for (char &c : out) {
    if (c == '/') c = '\\';
  }
  if (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

void CheckMakePath(const std::string &start, const char *dir, const char *name, const char *ext) {
  // The buffer is exactly 261 bytes long on the heap, so that ASan sees
  // any write past it.
  std::vector<char> out(CADB_PATH_BUF);
  size_t n = start.size() < CADB_PATH_MAX ? start.size() : CADB_PATH_MAX;
  memcpy(out.data(), start.data(), n);
  out[n] = '\0';
  if (CADB_make_path(out.data(), dir, name, ext) != out.data()) Fault("make_path result", start);
  size_t len = strnlen(out.data(), CADB_PATH_BUF);
  if (len > CADB_PATH_MAX) Fault("make_path longer than 260", start);
  if (std::string(out.data(), len) != ModelMakePath(start, dir, name, ext)) Fault("make_path differs from the model", start);
}

void CheckParentDirs(const std::string &part) {
  // Token paths and bare names need nothing and touch nothing.
  int c = CADB_path_class(part.c_str());
  if (c != CADB_PATH_DISK) {
    if (CADB_make_parent_dirs(part.c_str()) != 1) Fault("token path refused", part);
    return;
  }
  // Disk: only inside the scratch directory, never upwards out of it.
  if (part.find("..") != std::string::npos) return;
  std::string path = *g_scratch + "/" + part;
  int r = CADB_make_parent_dirs(path.c_str());
  ERR_clear_queue();
  if (r != 1) return;
  if (path.size() >= CADB_PATH_MAX) Fault("over-long path accepted", part);
  std::string native = path;
  for (char &ch : native) {
    if (ch == '\\') ch = '/';
  }
  std::string dir = native.substr(0, native.rfind('/'));
  plat::FileStatus st;
  if (!dir.empty() && (plat::Stat(dir.c_str(), &st) != 0 || (st.mode & CADB_MODE_DIR) == 0))
    Fault("parent directory missing after success", part);
}

}  // namespace

// The library is not attached: the helpers under test need no crypto
// library and no token vendor (whose modules would come and go).
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = fs::current_path();
  g_scratch = new std::string((base / ("nordaio-fuzz-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))).string());
  fs::create_directories(*g_scratch, ec);
  atexit([] {
    std::error_code e;
    fs::remove_all(*g_scratch, e);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  uint8_t selector = data[0];
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  std::vector<std::string> parts;
  size_t from = 0;
  while (parts.size() < 3) {
    size_t nul = rest.find('\0', from);
    parts.push_back(rest.substr(from, nul == std::string::npos ? std::string::npos : nul - from));
    if (nul == std::string::npos) break;
    from = nul + 1;
  }
  while (parts.size() < 3) parts.emplace_back();

  for (const std::string &p : parts) CheckClass(p);

  // Each of dir, name and ext present or NULL as the selector's bits say.
  const char *dir = (selector & 1) ? parts[0].c_str() : nullptr;
  const char *name = (selector & 2) ? parts[1].c_str() : nullptr;
  const char *ext = (selector & 4) ? parts[2].c_str() : nullptr;
  CheckMakePath((selector & 8) ? parts[1] : std::string(), dir, name, ext);

  if (selector & 16) CheckParentDirs(parts[0]);

  // Keep the scratch directory small.
  if (++g_runs % 2000 == 0) {
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(*g_scratch, ec)) fs::remove_all(e.path(), ec);
  }
  return 0;
}
