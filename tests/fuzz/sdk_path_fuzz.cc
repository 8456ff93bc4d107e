// libFuzzer target over the way the SDK token back-ends (ruToken, eToken
// SDK) read a path before any vendor call: the working copy (eToken: the
// canonical form below 3f00\e007), the reader choice and reader matching,
// and the identifiers handed to the walk.
//
// Input: a control byte, then the path. The control byte can stretch the
// path to the edges of the working buffers (filler behind it, or in the
// reader qualifier), so that short inputs reach them too.
//
// Checked on every input, for both back-ends:
// - the canonical form, written into a heap block of exactly `cap` bytes,
//   is accepted exactly when it fits, equals a plain model of it, is
//   idempotent, and its token part begins with 3f00;
// - the reader choice stays inside its buffers, equals a model of the
//   prefix and qualifier, and selects a reader named after it (and no
//   reader with status 0, and no longer name);
// - the identifiers hold no separator, equal the model (root identifier
//   strings removed), only groups of four hexadecimal digits are walkable,
//   and every spelling of the root in front of them gives them back;
// - the walk itself, on the simulated token of each back-end (one reader,
//   a small tree): a context is built exactly for the paths that name a
//   node of the tree, as a directory or as the file with its identifier and
//   size; a refusal queues only reasons of the back-end's table, a success
//   leaves the queue empty, and no vendor handle is left open either way.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <dlfcn.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "crypto/bio/bss_sdk_int.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/nordaio/lib.h"
#include "sim/sdk_common/sdk_sim.h"
#include "tests/fuzz/path_input.h"

namespace {

[[noreturn]] void Fault(const char *what, const std::string &input) {
  fprintf(stderr, "sdk_path_fuzz: %s (input \"%s\")\n", what, input.c_str());
  abort();
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

// ---- Models ----------------------------------------------------------------------------------

std::string ModelCanonical(const std::string &p) {
  size_t colon = p.find(':');
  if (colon == std::string::npos) return p;
  size_t q = colon + 1;
  if (q < p.size() && (p[q] == '\\' || p[q] == '/')) ++q;
  if (StartsNoCase(p, q, "3f00")) return p;
  std::string out = p.substr(0, q) + "3f00\\e007";
  if (q < p.size()) out += "\\" + p.substr(q);
  return out;
}

struct ModelChoice {
  bool found = false;
  std::string reader_prefix, qual;
};

ModelChoice ModelReaders(const SdkVariant *v, const std::string &work) {
  ModelChoice m;
  for (const SdkPathPrefix *p = v->prefixes; p->path_prefix != nullptr; ++p) {
    if (!StartsNoCase(work, 0, p->path_prefix)) continue;
    m.found = true;
    m.reader_prefix = p->reader_prefix;
    size_t q = strlen(p->path_prefix);
    while (q < work.size() && work[q] == ' ') ++q;
    size_t colon = work.find(':', q);
    if (q < work.size() && work[q] != ':' && colon != std::string::npos) m.qual = work.substr(q, colon - q);
    break;
  }
  return m;
}

// The identifiers and the outcome SDK_id_path should give.
SdkIdPath ModelIds(const SdkVariant *v, const std::string &work, std::string *ids) {
  size_t colon = work.find(':');
  std::string rest = colon == std::string::npos ? work : work.substr(colon + 1);
  ids->clear();
  for (char c : rest)
    if (c != '\\' && c != '/') *ids += c;
  if (v->root_id_required && work.size() < 8) return kSdkIdsTooShort;
  for (const char *const *r = v->root_ids; *r != nullptr; ++r) {
    if (StartsNoCase(*ids, 0, *r)) {
      ids->erase(0, strlen(*r));
      return kSdkIdsOk;
    }
  }
  return v->root_id_required ? kSdkIdsNoRoot : kSdkIdsOk;
}

// ---- Checks ----------------------------------------------------------------------------------

// The canonical form into a block of exactly `cap` bytes; "" and false
// when refused.
bool Canonical(const std::string &path, size_t cap, std::string *out) {
  std::vector<char> block(cap);  // exact size: ASan reports a byte past it
  if (!SDK_canonical_path(path.c_str(), block.data(), cap)) return false;
  if (memchr(block.data(), '\0', cap) == nullptr) Fault("canonical form not terminated in its buffer", path);
  *out = block.data();
  return true;
}

void CheckCanonical(const std::string &path) {
  std::string want = ModelCanonical(path);
  std::string got;
  bool ok = Canonical(path, SDK_PATH_BUF, &got);
  if (ok != (want.size() < SDK_PATH_BUF)) Fault("canonical form refused although it fits, or the reverse", path);
  if (ok && got != want) Fault("canonical form differs from the model", path + " -> " + got);
  // Exactly at the edge of the buffer: one byte short is refused, the
  // exact size is taken.
  if (!Canonical(path, want.size() + 1, &got) || got != want) Fault("canonical form refused in an exact buffer", path);
  if (Canonical(path, want.size(), &got)) Fault("canonical form taken by a buffer one byte short", path);
  if (!ok) return;
  std::string again;
  if (!Canonical(want, SDK_PATH_BUF, &again) || again != want) Fault("canonical form not idempotent", path);
  size_t colon = want.find(':');
  if (colon != std::string::npos) {
    size_t q = colon + 1;
    if (q < want.size() && (want[q] == '\\' || want[q] == '/')) ++q;
    if (!StartsNoCase(want, q, "3f00")) Fault("canonical token part does not begin with 3f00", path);
  }
}

void CheckReaders(const SdkVariant *v, const std::string &work) {
  ModelChoice m = ModelReaders(v, work);
  SdkReaderChoice c;
  memset(&c, 0x5a, sizeof(c));
  bool ok = SDK_choose_readers(v, work.c_str(), &c);
  if (!m.found) {
    if (ok) Fault("reader choice without a prefix of the class", work);
    return;
  }
  bool whole = v->match == kSdkMatchWholeName;
  size_t need = whole ? (m.qual.empty() ? 0 : m.reader_prefix.size() + m.qual.size()) : m.qual.size() + 1;
  bool fits = need < SDK_MATCH_BUF && m.reader_prefix.size() < SDK_MATCH_BUF;
  if (ok != fits) Fault("reader choice refused although it fits, or the reverse", work);
  if (!ok) return;
  if (c.mode != v->match) Fault("reader choice with the wrong mode", work);
  if (memchr(c.text, '\0', sizeof(c.text)) == nullptr || memchr(c.qualifier, '\0', sizeof(c.qualifier)) == nullptr)
    Fault("reader choice not terminated in its buffers", work);
  std::string text = c.text, qualifier = c.qualifier;
  std::string want_text = whole ? (m.qual.empty() ? "" : m.reader_prefix + m.qual) : m.reader_prefix;
  std::string want_qualifier = whole || m.qual.empty() ? "" : " " + m.qual;
  if (text != want_text || qualifier != want_qualifier)
    Fault("reader choice differs from the model", work + " -> [" + text + "][" + qualifier + "]");
  if (text.find(':') != std::string::npos || qualifier.find(':') != std::string::npos)
    Fault("reader choice runs past the ':' that ends it", work);

  // A reader named after the choice is taken; with status 0, or with one
  // more character, it is not.
  std::string name;
  if (whole) {
    name = text.empty() ? "Any Reader 7" : text;
  } else if (m.qual.find(' ') == std::string::npos) {
    name = text + (text.empty() || text.back() == ' ' ? "R" : "") + qualifier;
  } else {
    return;  // a qualifier with a space cannot equal a name's part from its last space
  }
  if (name.size() + 1 >= SDK_READER_NAME_SIZE) return;
  SDK_READER_ENTRY e;
  memset(&e, 0, sizeof(e));
  memcpy(e.name, name.c_str(), name.size() + 1);
  e.status = 1;
  for (char *p = e.name; *p != '\0'; ++p)  // letter case does not count
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  if (!SDK_reader_matches(c, e)) Fault("reader named after the choice not taken", work + " -> " + name);
  e.status = 0;
  if (SDK_reader_matches(c, e)) Fault("reader with status 0 taken", work);
  bool selective = whole ? !text.empty() : !qualifier.empty();
  if (selective) {
    e.status = 1;
    size_t n = strlen(e.name);
    e.name[n] = 'Z';
    e.name[n + 1] = '\0';
    if (SDK_reader_matches(c, e)) Fault("reader with a longer name taken", work + " -> " + e.name);
  }
}

// The identifiers of a working copy; false when refused.
bool Ids(const SdkVariant *v, const std::string &work, std::string *ids, SdkIdPath *r) {
  std::vector<char> block(work.size() + 1);
  memset(block.data(), 0x5a, block.size());
  *r = SDK_id_path(v, work.c_str(), block.data());
  if (memchr(block.data(), '\0', block.size()) == nullptr) Fault("identifiers not terminated in their buffer", work);
  *ids = block.data();
  return *r == kSdkIdsOk;
}

void CheckIds(const SdkVariant *v, const std::string &work) {
  std::string want, got;
  SdkIdPath want_r = ModelIds(v, work, &want), got_r;
  bool ok = Ids(v, work, &got, &got_r);
  if (got_r != want_r) Fault("identifier outcome differs from the model", work);
  if (!ok) return;
  if (got != want) Fault("identifiers differ from the model", work + " -> " + got);
  if (got.find_first_of("\\/") != std::string::npos) Fault("separator left in the identifiers", work);
  bool walkable = got.size() % 4 == 0;
  for (char c : got) walkable = walkable && IsHex(c);
  if (SDK_ids_walkable(got.c_str()) != walkable) Fault("walkable identifiers misjudged", work + " -> " + got);
  if (!walkable) return;

  // Every spelling of the root in front of the identifiers gives them back.
  if (StartsNoCase(got, 0, "3f00") || StartsNoCase(got, 0, "0000f001")) return;
  std::string groups;
  for (size_t i = 0; i < got.size(); i += 4) groups += (i % 8 == 0 ? "/" : "\\") + got.substr(i, 4);
  const char *const roots_et[] = {"", "/3f00/e007", "\\3F00\\E007", "/3f00/6666/e007", nullptr};
  const char *const roots_rt[] = {"", "/0000/f001", "\\0000F001", nullptr};
  const char *prefix = v->canonical_form ? "eToken" : "ruToken";
  for (const char *const *r = v->canonical_form ? roots_et : roots_rt; *r != nullptr; ++r) {
    std::string path = std::string(prefix) + ":" + *r + groups;
    std::vector<char> block(SDK_PATH_BUF);
    if (!SDK_work_copy(v, path.c_str(), block.data())) continue;  // too long with this root
    std::string copy = block.data();
    std::string back;
    SdkIdPath br;
    if (!Ids(v, copy, &back, &br) || back != got) Fault("identifiers lost under another spelling of the root", path);
  }
}

void CheckVariant(const SdkVariant *v, const std::string &path) {
  if (CADB_path_class(path.c_str()) != v->path_class) return;
  std::vector<char> block(SDK_PATH_BUF, '\x5a');  // exact size: ASan reports a byte past it
  bool ok = SDK_work_copy(v, path.c_str(), block.data());
  std::string want = v->canonical_form ? ModelCanonical(path) : path;
  if (ok != (want.size() < SDK_PATH_BUF)) Fault("working copy refused although it fits, or the reverse", path);
  if (!ok) return;
  if (memchr(block.data(), '\0', block.size()) == nullptr) Fault("working copy not terminated in its buffer", path);
  std::string copy = block.data();
  if (copy != want) Fault("working copy differs from the model", path + " -> " + copy);
  CheckReaders(v, copy);
  CheckIds(v, copy);
}


// ---- The walk on a simulated token ---------------------------------------------------------

const char kSerial[] = "f022";

// The tree on each simulated token: identifier chains below the back-end's
// root, and the size of each file (-1: a directory).
const struct {
  const char *chain;
  int size;
} kTree[] = {
    {"1a2b", -1}, {"1a2b/a001", 3}, {"1a2b/c0de", -1}, {"1a2b/c0de/0000", 0}, {"a001", 9}, {"ffff", 5},
};

struct SimToken {
  SdkBackend *be = nullptr;
  const char *reader = nullptr;
  SDKSIM_open_handles_fn open_handles = nullptr;
  SDKSIM_clear_trace_fn clear_trace = nullptr;
  std::map<std::string, int> nodes;  // lower-case identifiers, no separators -> size or -1
};
SimToken g_sims[2];
bool g_walk = false;

template <typename F>
F Control(void *mod, const char *prefix, const char *name) {
  return reinterpret_cast<F>(dlsym(mod, (std::string(prefix) + name).c_str()));
}

// The simulated module of a back-end: the very file the library bound.
bool SetUpSim(SimToken *t, SdkBackend *be, const char *module, const char *prefix, const char *reader) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0 || !be->available) return false;
  exe[n] = '\0';
  std::string dir(exe);
  dir.resize(dir.rfind('/') + 1);
  void *mod = dlopen((dir + module).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (mod == nullptr) return false;
  auto reset = Control<SDKSIM_reset_fn>(mod, prefix, "reset");
  auto add_reader = Control<SDKSIM_add_reader_fn>(mod, prefix, "add_reader");
  auto insert = Control<SDKSIM_insert_token_fn>(mod, prefix, "insert_token");
  auto put = Control<SDKSIM_put_fn>(mod, prefix, "put");
  auto mkdir = Control<SDKSIM_mkdir_fn>(mod, prefix, "mkdir");
  t->open_handles = Control<SDKSIM_open_handles_fn>(mod, prefix, "open_handles");
  t->clear_trace = Control<SDKSIM_clear_trace_fn>(mod, prefix, "clear_trace");
  if (reset == nullptr || add_reader == nullptr || insert == nullptr || put == nullptr || mkdir == nullptr ||
      t->open_handles == nullptr || t->clear_trace == nullptr)
    return false;
  reset();
  if (add_reader(reader) != 1 || insert(reader, kSerial, "Fuzz", "1234", 0) != 1) return false;
  for (const auto &node : kTree) {
    std::string data(node.size > 0 ? static_cast<size_t>(node.size) : 0, 'x');
    if ((node.size < 0 ? mkdir(kSerial, node.chain) : put(kSerial, node.chain, data.data(), node.size, 0)) != 1)
      return false;
    std::string key;
    for (const char *c = node.chain; *c != '\0'; ++c)
      if (*c != '/') key += *c;
    t->nodes[key] = node.size;
  }
  t->nodes[""] = -1;  // the root
  t->be = be;
  t->reader = reader;
  return true;
}

// What the path names on the simulated token: -2 nothing, -1 a
// directory, else the size of the file.
int Named(const SimToken &t, const std::string &path) {
  const SdkVariant *v = t.be->v;
  std::vector<char> work(SDK_PATH_BUF);
  if (CADB_path_class(path.c_str()) != v->path_class || !SDK_work_copy(v, path.c_str(), work.data())) return -2;
  SdkReaderChoice c;
  if (!SDK_choose_readers(v, work.data(), &c)) return -2;
  SDK_READER_ENTRY e;
  memset(&e, 0, sizeof(e));
  memcpy(e.name, t.reader, strlen(t.reader) + 1);
  e.status = 1;
  if (!SDK_reader_matches(c, e)) return -2;
  std::vector<char> ids(strlen(work.data()) + 1);
  if (SDK_id_path(v, work.data(), ids.data()) != kSdkIdsOk || !SDK_ids_walkable(ids.data())) return -2;
  std::string key;
  for (const char *p = ids.data(); *p != '\0'; ++p) key += Lower(*p);
  auto it = t.nodes.find(key);
  return it == t.nodes.end() ? -2 : it->second;
}

// True when the path's identifier groups are not all four hexadecimal
// digits: a name no token can hold, refused before the token is touched.
bool Unholdable(const SimToken &t, const std::string &path) {
  const SdkVariant *v = t.be->v;
  std::vector<char> work(SDK_PATH_BUF);
  if (CADB_path_class(path.c_str()) != v->path_class || !SDK_work_copy(v, path.c_str(), work.data())) return false;
  std::vector<char> ids(strlen(work.data()) + 1);
  return SDK_id_path(v, work.data(), ids.data()) == kSdkIdsOk && !SDK_ids_walkable(ids.data());
}

void CheckWalk(const SimToken &t, const std::string &path) {
  int named = Named(t, path);
  bool unholdable = Unholdable(t, path);
  ERR_clear_queue();
  t.clear_trace();
  SDK_CTX *ctx = SDK_touch(t.be, path.c_str(), 0, nullptr, 0);
  for (ERR_CODE code; (code = ERR_pop_error(nullptr, nullptr, nullptr, nullptr)) != 0;) {
    if (ctx != nullptr) Fault("errors queued by a walk that succeeded", path);
    int func = static_cast<int>(ERR_GET_FUNC(code)), reason = static_cast<int>(ERR_GET_REASON(code));
    if ((func == SDK_F_TOUCH || func == SDK_F_CHDIR) && reason != ERR_R_INTERNAL_ERROR && reason != ERR_R_BIO_LIB &&
        reason != ERR_R_MALLOC_FAILURE && reason != BIO_R_TOKEN_READER_NOT_FOUND && reason != BIO_R_TOKEN_NOT_FOUND &&
        !(unholdable && func == SDK_F_TOUCH && reason == BIO_R_INVALID_ARGUMENT))
      Fault("walk failed with a reason outside its table", path);
  }
  if ((ctx != nullptr) != (named != -2)) {
    if (ctx != nullptr) SDK_free(ctx);
    Fault(named == -2 ? "walk reached a node the path does not name" : "walk missed the node the path names", path);
  }
  if (ctx != nullptr) {
    bool ok = named == -1 ? (ctx->is_dir == 1 && ctx->file_id == 0 && ctx->file == 0 && ctx->dir != 0)
                          : (ctx->is_dir == 0 && ctx->file != 0 && ctx->file_info.size == named);
    if (!ok) Fault("walk reached a node of the wrong kind or size", path);
    if (named >= 0 && ctx->file_id != Hex4(ctx->id_path + strlen(ctx->id_path) - 4))
      Fault("walk gave the file another identifier", path);
    if (SDK_free(ctx) != 1) Fault("context release failed", path);
  }
  if (t.open_handles() != 0) Fault("vendor handles left open", path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The library attached as a process would attach it; the walk is
  // checked only when both simulated modules are there.
  if (LIB_attach() != 1) return 0;
  g_walk = SetUpSim(&g_sims[0], RTSDK_backend(), "librtapilt.so", "RTSIM_", "Aktiv Co. ruToken 0") &&
           SetUpSim(&g_sims[1], ETSDK_backend(), "libetsdk.so", "ETSIM_", "AKS ifdh 0");
  if (!g_walk) fprintf(stderr, "sdk_path_fuzz: simulated token libraries not found, the walk is not checked\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in;
  if (!StretchedPath(data, size, 'q', "0123456789abcdef/", &in)) return 0;

  CheckCanonical(in);
  CheckVariant(RTSDK_backend()->v, in);
  CheckVariant(ETSDK_backend()->v, in);
  if (g_walk) {
    CheckWalk(g_sims[0], in);
    CheckWalk(g_sims[1], in);
  }
  return 0;
}
