// libFuzzer target over the iButton path parser: names, extensions and the
// directory chain.
//
// Checked on every input: the parser stays inside its records; it takes
// exactly the paths of the iButton class; a name it calls exact is the
// name as written (a plain model of the path gives the same chain, name
// and extension, so no two different names land on one file); a name it
// does not call exact carries the directory mark and is refused with an
// error; and an exact name composed back into a path parses the same.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto/bio/bss_tm.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"

namespace {

[[noreturn]] void Fault(const char *what, const std::string &input) {
  std::string shown;
  for (unsigned char c : input) {
    if (c >= 0x20 && c < 0x7f) {
      shown += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02x", c);
      shown += hex;
    }
  }
  fprintf(stderr, "ibutton_path_fuzz: %s (input \"%s\")\n", what, shown.c_str());
  abort();
}

// A record with guard bytes on both sides.
template <typename T>
struct Guarded {
  unsigned char before[16];
  T value;
  unsigned char after[16];
  Guarded() {
    memset(before, 0xA5, sizeof(before));
    memset(after, 0xA5, sizeof(after));
  }
  bool Intact() const {
    for (size_t i = 0; i < sizeof(before); ++i)
      if (before[i] != 0xA5 || after[i] != 0xA5) return false;
    return true;
  }
};

struct Parsed {
  int result = 0;
  unsigned exact = 0;
  std::vector<std::string> dirs;  // padded to four characters
  std::string name;
  int ext = 0;
};

std::string Padded(const std::string &s) { return s + std::string(IBUTTON_NAME_LEN - s.size(), ' '); }

Parsed Parse(const std::string &path) {
  Guarded<IBUTTON_DIR_PATH> dir;
  Guarded<IBUTTON_ENTRY> entry;
  memset(&dir.value, 0, sizeof(dir.value));
  dir.value.ref = '\\';
  memset(dir.value.names, ' ', sizeof(dir.value.names));
  memset(&entry.value, 0, sizeof(entry.value));
  memset(entry.value.name, ' ', sizeof(entry.value.name));
  int16_t number = -1, type = -1;
  Parsed p;
  p.exact = 99;
  p.result = IBUTTON_parse_path_exact(path.c_str(), &number, &type, &dir.value, &entry.value, &p.exact);
  if (!dir.Intact() || !entry.Intact()) Fault("parse wrote outside its records", path);
  if (p.result != 0 && p.result != 1) Fault("result neither 0 nor 1", path);
  if (p.result == 0) return p;
  if (number != 0 || type != 0) Fault("port request not 0, 0", path);
  if (dir.value.count > IBUTTON_MAX_DEPTH) Fault("chain deeper than the device", path);
  if (dir.value.ref != '\\') Fault("chain reference changed", path);
  for (uint32_t i = 0; i < dir.value.count; ++i) p.dirs.emplace_back(dir.value.names[i], IBUTTON_NAME_LEN);
  p.name.assign(entry.value.name, IBUTTON_NAME_LEN);
  p.ext = entry.value.ext;
  return p;
}

// The path as the device must see it, read plainly: the part behind the
// first ':' split at every separator; the last piece is the file, its
// extension the decimal text behind its last '.'. False when that reading
// gives no name the device can hold as written.
bool Model(const std::string &path, std::vector<std::string> *dirs, std::string *name, int *ext) {
  if (path.size() > CADB_PATH_MAX) return false;
  std::string s = path;
  for (char &c : s)
    if (c == '/') c = '\\';
  size_t colon = s.find(':');
  if (colon == std::string::npos) return false;
  std::string rest = s.substr(colon + 1);
  if (rest.empty() || rest[0] != '\\') return false;
  rest.erase(0, 1);
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t sep = rest.find('\\', start);
    pieces.push_back(rest.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  std::string file = pieces.back();
  pieces.pop_back();
  if (pieces.size() > IBUTTON_MAX_DEPTH) return false;
  for (const std::string &d : pieces) {
    if (d.size() > IBUTTON_NAME_LEN) return false;
    dirs->push_back(Padded(d));
  }
  *ext = 0;
  size_t dot = file.rfind('.');
  if (dot != std::string::npos) {
    std::string digits = file.substr(dot + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    size_t first = digits.find_first_not_of('0');
    if (first != std::string::npos && digits.size() - first > 3) return false;
    *ext = first == std::string::npos ? 0 : atoi(digits.c_str() + first);
    if (*ext > 255) return false;
    file.erase(dot);
  }
  if (file.size() > IBUTTON_NAME_LEN) return false;
  *name = Padded(file);
  return true;
}

std::string TrimBlanks(const std::string &s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}

void Check(const std::string &path) {
  Parsed p = Parse(path);

  // The class: a ':' somewhere and "iButton" first, in any case.
  bool ours = path.find(':') != std::string::npos && path.size() >= 7 && strncasecmp(path.c_str(), "iButton", 7) == 0;
  if ((p.result == 1) != ours) Fault("class decided wrongly", path);
  if (!ours) return;

  if ((p.exact & IBUTTON_EXACT_ENTRY) != 0 && (p.exact & IBUTTON_EXACT_CHAIN) == 0)
    Fault("an exact name in an inexact chain", path);
  if ((p.exact & IBUTTON_EXACT_ENTRY) == 0 && p.ext != IBUTTON_EXT_DIR) Fault("refused name without the mark", path);

  // The verdict alone agrees with the full parse.
  unsigned alone = 99;
  if (IBUTTON_parse_path_exact(path.c_str(), nullptr, nullptr, nullptr, nullptr, &alone) != 1 || alone != p.exact)
    Fault("verdict without records differs", path);

  // Refusals come with an error, and only refusals.
  ERR_clear_queue();
  int file_ok = IBUTTON_check_name(path.c_str(), 0);
  bool queued = ERR_pop_error(nullptr, nullptr, nullptr, nullptr) != 0;
  ERR_clear_queue();
  if (file_ok != ((p.exact & IBUTTON_EXACT_ENTRY) != 0 ? 1 : 0)) Fault("check and verdict disagree", path);
  if (queued == (file_ok == 1)) Fault("refusal and error queue disagree", path);

  std::vector<std::string> dirs;
  std::string name;
  int ext = 0;
  bool model_ok = Model(path, &dirs, &name, &ext);
  if (model_ok != ((p.exact & IBUTTON_EXACT_ENTRY) != 0)) Fault("exactness differs from the plain reading", path);
  if (!model_ok) return;
  if (dirs != p.dirs || name != p.name || ext != p.ext) Fault("exact name differs from the name as written", path);

  // Composed back, the name parses the same.
  std::string composed = "iButton:";
  for (const std::string &d : p.dirs) composed += "\\" + TrimBlanks(d);
  composed += "\\" + TrimBlanks(p.name);
  if (p.ext != 0 || p.name.find('.') != std::string::npos) {
    char suffix[8];
    snprintf(suffix, sizeof(suffix), ".%03d", p.ext);
    composed += suffix;
  }
  Parsed q = Parse(composed);
  if (q.result != 1 || q.exact != p.exact || q.dirs != p.dirs || q.name != p.name || q.ext != p.ext)
    Fault("composed path parses differently", path + " -> " + composed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), size);
  in = in.substr(0, strnlen(in.c_str(), in.size()));
  Check(in);
  Check("iButton:\\" + in);
  return 0;
}
