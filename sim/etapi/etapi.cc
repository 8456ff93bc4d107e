// Simulated eToken R2 interface library etapi (etapi.dll / libetapi.so).
//
// The 14 ETOKEN_* functions over the context record of
// crypto/bio/etr2_abi.h, and the ETR2SIM_* / SIM_* controls of
// sim/etapi/etapi_sim.h, which describes the model.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "crypto/bio/etr2_abi.h"
#include "sim/common/sim_common.h"
#include "sim/etapi/etapi_sim.h"

#if defined(_WIN32)
#define ETAPI_EXPORT extern "C"  // names are listed in etapi.def
#else
// Elsewhere the entry points are made visible even when the library is built with hidden default
// visibility.
#define ETAPI_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// Name of the single blob that holds every reader and token; each call reaches it through
// WithState.
const char kStateName[] = "etapi.state";
// Written first in every stored state; a blob with another tag fails Parse and is then treated as
// empty.
const char kStateTag[] = "etapi-1";
// Reported as err_file by every failure, together with the source line where FAIL was used.
const char kSourceFile[] = "etapi/etoken.c";
// Bytes of file data a freshly formatted token accepts; directories use none of it (see
// Token::Used).
const uint32_t kDefaultCapacity = 32768;
// Largest size ETOKEN_create_file and ETR2SIM_put_file accept.
const uint32_t kMaxFileSize = 65535;
const size_t kMaxDepth = 17;  // the root and 16 levels below it
const size_t kMaxReaderName = 255;
// Marks a context that ETOKEN_init opened (first word of the library area).
const uint32_t kCtxMagic = 0x32525445u;  // "ETR2"

// ---- Device state ------------------------------------------------------------

struct Node {
  // Either a directory or a file; only files use attr and data, and the size of data is the file's
  // size.
  bool dir = false;
  uint32_t attr = 0;
  std::string data;
};

// One token's file system, keyed by identifier chain: "3f00e007" is the directory e007 below the
// root 3f00.
struct Token {
  bool present = false;
  unsigned long kind = ETR2SIM_TOKEN_R2;
  std::string serial;
  std::string pin;
  unsigned long capacity = kDefaultCapacity;
  unsigned long generation = 0;  // changes whenever a token is inserted
  // Identifier chain (lower case) -> node, and each directory's children
  // in creation order.
  std::map<std::string, Node> nodes;
  std::vector<std::string> order;  // every chain in creation order

  // Sums file sizes only; create_file checks space with it, and get_config reports free memory
  // with it.
  uint32_t Used() const {
    uint32_t used = 0;
    for (const auto &kv : nodes)
      if (!kv.second.dir) used += static_cast<uint32_t>(kv.second.data.size());
    return used;
  }
  // Keeps nodes and order in step, because each added chain goes into both.
  void Add(const std::string &chain, const Node &n) {
    nodes[chain] = n;
    order.push_back(chain);
  }
  // Removes only this node, so ETOKEN_delete refuses non-empty directories before calling it.
  void Remove(const std::string &chain) {
    nodes.erase(chain);
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i] == chain) {
        order.erase(order.begin() + static_cast<long>(i));
        break;
      }
    }
  }
  // A direct child is exactly one 4-digit component longer and starts with the chain: "3f00e007"
  // is a child of "3f00", while "3f00e0070001" is not.
  bool HasChildren(const std::string &chain) const {
    for (const auto &kv : nodes)
      if (kv.first.size() == chain.size() + 4 && kv.first.compare(0, chain.size(), chain) == 0) return true;
    return false;
  }
};

struct ReaderSlot {
  std::string name;
  Token token;
};

// next_generation gives each inserted token a new number, so a session opened on an earlier token
// no longer matches.
struct State {
  unsigned long next_generation = 1;
  std::vector<ReaderSlot> readers;

  // Linear search by exact name; ETR2SIM_add_reader and SIM_init_defaults both look a name up
  // before adding it.
  ReaderSlot *Find(const std::string &name) {
    for (ReaderSlot &r : readers)
      if (r.name == name) return &r;
    return nullptr;
  }
};

// Nodes are written in creation order, so Parse, which Adds them in read order, rebuilds order as
// it was.
void Serialize(const State &s, std::string *out) {
  simcommon::Writer w;
  w.Str(kStateTag);
  w.U32(s.next_generation);
  w.U32(s.readers.size());
  for (const ReaderSlot &r : s.readers) {
    w.Str(r.name);
    const Token &t = r.token;
    w.U32(t.present ? 1 : 0);
    w.U32(t.kind);
    w.Str(t.serial);
    w.Str(t.pin);
    w.U32(t.capacity);
    w.U32(t.generation);
    w.U32(t.order.size());
    for (const std::string &chain : t.order) {
      const Node &n = t.nodes.at(chain);
      w.Str(chain);
      w.U32(n.dir ? 1 : 0);
      w.U32(n.attr);
      w.Str(n.data);
    }
  }
  *out = w.data();
}

// Any short or malformed field fails the whole parse. An empty blob is a valid empty state with
// next_generation 1.
bool Parse(const std::string &blob, State *s) {
  *s = State();
  if (blob.empty()) return true;
  simcommon::Reader r(blob);
  std::string tag;
  unsigned long count = 0;
  if (!r.Str(&tag) || tag != kStateTag || !r.U32(&s->next_generation) || !r.U32(&count)) return false;
  for (unsigned long i = 0; i < count; ++i) {
    ReaderSlot slot;
    unsigned long present = 0, nodes = 0;
    Token &t = slot.token;
    if (!r.Str(&slot.name) || !r.U32(&present) || !r.U32(&t.kind) || !r.Str(&t.serial) || !r.Str(&t.pin) ||
        !r.U32(&t.capacity) || !r.U32(&t.generation) || !r.U32(&nodes))
      return false;
    t.present = present != 0;
    for (unsigned long j = 0; j < nodes; ++j) {
      std::string chain;
      unsigned long dir = 0, attr = 0;
      Node n;
      if (!r.Str(&chain) || !r.U32(&dir) || !r.U32(&attr) || !r.Str(&n.data)) return false;
      n.dir = dir != 0;
      n.attr = static_cast<uint32_t>(attr);
      t.Add(chain, n);
    }
    s->readers.push_back(slot);
  }
  return true;
}

// Runs fn on the device state; stores it again when fn answers true.
// A stored state that cannot be read counts as empty.
template <typename F>
void WithState(F fn) {
  // fn runs while the common mutex and the state file lock are held, so each call's read, check
  // and write happen as one step across processes.
  simcommon::Update(kStateName, [&fn](std::string &blob) {
    State s;
    if (!Parse(blob, &s)) s = State();
    if (!fn(s)) return false;
    Serialize(s, &blob);
    return true;
  });
}

// Whatever the slot held is replaced by a token with default capacity holding only the root 3f00
// and the directory 3f00e007.
void FormatToken(Token *t, unsigned long kind, const std::string &serial, const std::string &pin,
                 unsigned long generation) {
  *t = Token();
  t->present = true;
  t->kind = kind;
  t->serial = serial;
  t->pin = pin;
  t->generation = generation;
  Node dir;
  dir.dir = true;
  t->Add("3f00", dir);
  t->Add("3f00e007", dir);
}

// ---- Identifier chains -------------------------------------------------------

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Lower-case form of a valid chain: 4 hex digits per component, the root
// 3f00 first, no other component 3f00 or ffff, at most kMaxDepth levels.
bool CanonicalChain(const char *path, std::string *out) {
  if (path == nullptr) return false;
  size_t n = strlen(path);
  // Example: "3F00E007" (8 characters, 2 levels) passes and becomes "3f00e007"; "3f0" fails the
  // multiple-of-4 test, and 72 characters exceed 17 levels.
  if (n == 0 || n % 4 != 0 || n / 4 > kMaxDepth) return false;
  std::string s(path, n);
  for (char &c : s) {
    if (!IsHex(c)) return false;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  if (s.compare(0, 4, "3f00") != 0) return false;
  for (size_t i = 4; i < n; i += 4) {
    std::string id = s.substr(i, 4);
    if (id == "3f00" || id == "ffff") return false;
  }
  *out = s;
  return true;
}

// The root's parent is the empty chain, which is never stored as a node.
std::string Parent(const std::string &chain) { return chain.size() > 4 ? chain.substr(0, chain.size() - 4) : ""; }

// ---- Sessions -----------------------------------------------------------------

struct Session {
  // The reader the session was opened on; the token is looked up again by this name on every call.
  std::string reader;
  // Generation of the token at open time; a mismatch later means the token was removed or
  // replaced.
  unsigned long generation = 0;
  // Set by login or by the implicit login before a change; cleared by logout.
  bool logged_in = false;
};

// Guards the sessions, which live only in this process and are not part of the stored state.
std::mutex &SessionMu() {
  static std::mutex *mu = new std::mutex();
  return *mu;
}
std::map<uint32_t, Session> &Sessions() {
  static auto *m = new std::map<uint32_t, Session>();
  return *m;
}
// Guarded by SessionMu; ETOKEN_init skips 0 when the counter wraps, because 0 in ctx->session
// means no session.
uint32_t g_next_session = 1;

// A context is open only when its session id is nonzero, its library area starts with kCtxMagic
// and the id is still registered; a copy is returned so SessionMu is not held afterwards.
bool FindSession(const ETR2_CTX *ctx, Session *out) {
  uint32_t magic;
  memcpy(&magic, ctx->library_area, sizeof(magic));
  if (ctx->session == 0 || magic != kCtxMagic) return false;
  std::lock_guard<std::mutex> lock(SessionMu());
  auto it = Sessions().find(ctx->session);
  if (it == Sessions().end()) return false;
  *out = it->second;
  return true;
}

// Does nothing when the session has meanwhile been closed or reset.
void SetLoggedIn(const ETR2_CTX *ctx, bool v) {
  std::lock_guard<std::mutex> lock(SessionMu());
  auto it = Sessions().find(ctx->session);
  if (it != Sessions().end()) it->second.logged_in = v;
}

// ---- Errors -------------------------------------------------------------------

#define FAIL(ctx, func, reason) Fail((ctx), (func), (reason), __LINE__)

// Fills the context's error record and always answers 0, the failure value of the vendor calls;
// with a null ctx only the 0 remains.
int Fail(ETR2_CTX *ctx, int func, int reason, int line) {
  if (ctx != nullptr) {
    ctx->err_func = func;
    ctx->err_reason = reason;
    ctx->err_file = kSourceFile;
    ctx->err_line = line;
  }
  return 0;
}

std::string PathArg(const char *path) { return std::string("path=") + (path != nullptr ? path : "(null)"); }

// Enters a vendor call: traces it and applies an armed fault. Returns true
// when the call must answer *result at once.
bool Faulted(ETR2_CTX *ctx, const char *name, int func, const std::string &args, int *result) {
  // An armed fault answers its result as it is; a result of 0 also fills the error record with a
  // device error, as a real failure would.
  long r = 0;
  if (!simcommon::Enter(name, args, &r)) return false;
  *result = static_cast<int>(r);
  if (r == 0) Fail(ctx, func, ETR2SIM_R_DEVICE_ERROR, __LINE__);
  return true;
}

// The token of an open session, checked against the reader's present
// token. Answers a reason, 0 when usable; `need_r2` also refuses cards of
// another kind.
int SessionToken(const ETR2_CTX *ctx, State &s, Session *session, Token **token, bool need_r2) {
  // Example: a token inserted with generation 5 is opened, then removed and inserted again as 6;
  // the session now gets ETR2SIM_R_TOKEN_REMOVED although the reader holds a token.
  if (!FindSession(ctx, session)) return ETR2SIM_R_NOT_OPEN;
  ReaderSlot *slot = s.Find(session->reader);
  if (slot == nullptr || !slot->token.present || slot->token.generation != session->generation)
    return ETR2SIM_R_TOKEN_REMOVED;
  if (need_r2 && slot->token.kind != ETR2SIM_TOKEN_R2) return ETR2SIM_R_NOT_SUPPORTED;
  *token = &slot->token;
  return 0;
}

// The library's own login before a change: with the PIN of the stream
// arguments when the session is not logged in yet. Answers a reason or 0.
int EnsureLogin(const ETR2_CTX *ctx, const Session &session, const Token &t) {
  // A token without a PIN, or a session already logged in, needs nothing. Otherwise the PIN must
  // come in ctx->args with ETR2_ARG_PIN set, and a match keeps the session logged in for later
  // calls.
  if (t.pin.empty() || session.logged_in) return 0;
  const ETR2_ARGS *args = static_cast<const ETR2_ARGS *>(ctx->args);
  if (args == nullptr || (args->options & ETR2_ARG_PIN) == 0 || args->param == nullptr)
    return ETR2SIM_R_LOGIN_REQUIRED;
  if (t.pin != static_cast<const char *>(args->param)) return ETR2SIM_R_PIN_INCORRECT;
  SetLoggedIn(ctx, true);
  return 0;
}

// Runs a file-system operation on the session's token. `op` answers a
// reason (0 for success) and says through *changed whether the state must
// be stored.
template <typename Op>
int OnToken(ETR2_CTX *ctx, int func, bool modifies, Op op) {
  int reason = 0;
  WithState([&](State &s) {
    Session session;
    Token *t = nullptr;
    reason = SessionToken(ctx, s, &session, &t, true);
    // Only calls that change the token log in on the caller's behalf; reads work without a login.
    if (reason == 0 && modifies) reason = EnsureLogin(ctx, session, *t);
    bool changed = false;
    if (reason == 0) reason = op(*t, &changed);
    // The state is stored only when op succeeded and reported a change, so a failed op leaves the
    // stored token as it was, whatever it did to the copy.
    return reason == 0 && changed;
  });
  if (reason != 0) return Fail(ctx, func, reason, __LINE__);
  return 1;
}

void FillInfo(const std::string &chain, const Node &n, ETOKEN_FILE_INFO *info) {
  memset(info, 0, sizeof(*info));
  // The name is the last component's four hex characters, with no terminator.
  memcpy(info->name, chain.data() + chain.size() - 4, 4);
  info->is_file = n.dir ? 0 : 1;
  info->is_dir = n.dir ? 1 : 0;
  info->entry_word = n.attr;
  info->reserved = 0;
  // Directories report size 0.
  info->size = n.dir ? 0 : static_cast<uint32_t>(n.data.size());
}

std::string U(unsigned long v) { return std::to_string(v); }

}  // namespace

// ---- The 14 vendor functions ----------------------------------------------------

ETAPI_EXPORT int ETAPI_CALL ETOKEN_init(ETR2_CTX *ctx, const char *reader) {
  int r;
  if (Faulted(ctx, "ETOKEN_init", ETR2_F_ETOKEN_INIT, std::string("reader=") + (reader ? reader : "(null)"), &r))
    return r;
  // A null context has no error record, so it only answers 0.
  if (ctx == nullptr) return 0;
  if (reader == nullptr || reader[0] == '\0') return FAIL(ctx, ETR2_F_ETOKEN_INIT, ETR2SIM_R_BAD_ARGUMENT);
  int reason = 0;
  unsigned long generation = 0;
  // Only looks at the state; the lambda answers false so nothing is rewritten.
  WithState([&](State &s) {
    ReaderSlot *slot = s.Find(reader);
    if (slot == nullptr)
      reason = ETR2SIM_R_READER_NOT_FOUND;
    else if (!slot->token.present)
      reason = ETR2SIM_R_NO_TOKEN;
    else
      generation = slot->token.generation;
    return false;
  });
  if (reason != 0) return FAIL(ctx, ETR2_F_ETOKEN_INIT, reason);
  {
    std::lock_guard<std::mutex> lock(SessionMu());
    // A context that is still open is closed first.
    if (ctx->session != 0) Sessions().erase(ctx->session);
    uint32_t id = g_next_session++;
    if (g_next_session == 0) g_next_session = 1;
    Session session;
    session.reader = reader;
    session.generation = generation;
    Sessions()[id] = session;
    ctx->session = id;
  }
  // The magic goes in only after the session is registered, so the context becomes valid for
  // FindSession only once it is complete.
  memcpy(ctx->library_area, &kCtxMagic, sizeof(kCtxMagic));
  return 1;
}

ETAPI_EXPORT int ETAPI_CALL ETOKEN_close(ETR2_CTX *ctx) {
  int r;
  // Errors of close are filed under ETR2_F_ETOKEN_INIT.
  if (Faulted(ctx, "ETOKEN_close", ETR2_F_ETOKEN_INIT, "", &r)) return r;
  if (ctx == nullptr) return 0;
  Session session;
  if (!FindSession(ctx, &session)) return FAIL(ctx, ETR2_F_ETOKEN_INIT, ETR2SIM_R_NOT_OPEN);
  {
    std::lock_guard<std::mutex> lock(SessionMu());
    Sessions().erase(ctx->session);
  }
  ctx->session = 0;
  // Clearing the library area removes kCtxMagic, so further calls on this context fail with
  // ETR2SIM_R_NOT_OPEN.
  memset(ctx->library_area, 0, sizeof(ctx->library_area));
  return 1;
}

ETAPI_EXPORT int ETAPI_CALL ETOKEN_login(ETR2_CTX *ctx, const char *pin) {
  int r;
  if (Faulted(ctx, "ETOKEN_login", ETR2_F_ETOKEN_LOGIN, "", &r)) return r;
  if (ctx == nullptr) return 0;
  if (pin == nullptr) return FAIL(ctx, ETR2_F_ETOKEN_LOGIN, ETR2SIM_R_BAD_ARGUMENT);
  // modifies is false here, so no implicit login runs before the PIN is compared.
  return OnToken(ctx, ETR2_F_ETOKEN_LOGIN, false, [&](Token &t, bool *) {
    // A token without a PIN accepts any PIN and still marks the session logged in.
    if (!t.pin.empty() && t.pin != pin) return ETR2SIM_R_PIN_INCORRECT;
    SetLoggedIn(ctx, true);
    return 0;
  });
}

ETAPI_EXPORT int ETAPI_CALL ETOKEN_logout(ETR2_CTX *ctx) {
  int r;
  if (Faulted(ctx, "ETOKEN_logout", ETR2_F_ETOKEN_LOGOUT, "", &r)) return r;
  if (ctx == nullptr) return 0;
  return OnToken(ctx, ETR2_F_ETOKEN_LOGOUT, false, [&](Token &, bool *) {
    SetLoggedIn(ctx, false);
    return 0;
  });
}

ETAPI_EXPORT int ETAPI_CALL ETOKEN_change_password(ETR2_CTX *ctx, const char *old_pin, const char *new_pin) {
  int r;
  if (Faulted(ctx, "ETOKEN_change_password", ETR2_F_ETOKEN_CHANGE_PASSWORD, "", &r)) return r;
  if (ctx == nullptr) return 0;
  if (old_pin == nullptr || new_pin == nullptr)
    return FAIL(ctx, ETR2_F_ETOKEN_CHANGE_PASSWORD, ETR2SIM_R_BAD_ARGUMENT);
  // The old PIN must match exactly; on a token without a PIN only the empty string matches. No
  // login is required first.
  return OnToken(ctx, ETR2_F_ETOKEN_CHANGE_PASSWORD, false, [&](Token &t, bool *changed) {
    if (t.pin != old_pin) return ETR2SIM_R_PIN_INCORRECT;
    t.pin = new_pin;
    *changed = true;
    return 0;
  });
}

ETAPI_EXPORT int ETAPI_CALL ETOKEN_create_directory(ETR2_CTX *ctx, const char *path, uint32_t reserved) {
  int r;
  if (Faulted(ctx, "ETOKEN_create_directory", ETR2_F_ETOKEN_CREATE_DIRECTORY, PathArg(path) + " arg=" + U(reserved),
              &r))
    return r;
  if (ctx == nullptr) return 0;
  std::string chain;
  if (!CanonicalChain(path, &chain)) return FAIL(ctx, ETR2_F_ETOKEN_CREATE_DIRECTORY, ETR2SIM_R_BAD_ARGUMENT);
  return OnToken(ctx, ETR2_F_ETOKEN_CREATE_DIRECTORY, true, [&](Token &t, bool *changed) {
    // Only a direct child of an existing directory can be made here; missing parent directories
    // give ETR2SIM_R_NOT_FOUND, unlike ETR2SIM_make_dir.
    if (t.nodes.count(chain) != 0) return ETR2SIM_R_EXISTS;
    auto parent = t.nodes.find(Parent(chain));
    if (parent == t.nodes.end()) return ETR2SIM_R_NOT_FOUND;
    if (!parent->second.dir) return ETR2SIM_R_NOT_A_DIRECTORY;
    Node n;
    n.dir = true;
    t.Add(chain, n);
    *changed = true;
    return 0;
  });
}

ETAPI_EXPORT int ETAPI_CALL ETOKEN_create_file(ETR2_CTX *ctx, const char *path, uint32_t size, uint32_t attr) {
  int r;
  if (Faulted(ctx, "ETOKEN_create_file", ETR2_F_ETOKEN_CREATE_FILE,
              PathArg(path) + " size=" + U(size) + " attr=" + U(attr), &r))
    return r;
  if (ctx == nullptr) return 0;
  std::string chain;
  // The root alone cannot be a file.
  if (!CanonicalChain(path, &chain) || chain.size() == 4)
    return FAIL(ctx, ETR2_F_ETOKEN_CREATE_FILE, ETR2SIM_R_BAD_ARGUMENT);
  if (size > kMaxFileSize) return FAIL(ctx, ETR2_F_ETOKEN_CREATE_FILE, ETR2SIM_R_OUT_OF_RANGE);
  return OnToken(ctx, ETR2_F_ETOKEN_CREATE_FILE, true, [&](Token &t, bool *changed) {
    if (t.nodes.count(chain) != 0) return ETR2SIM_R_EXISTS;
    auto parent = t.nodes.find(Parent(chain));
    if (parent == t.nodes.end()) return ETR2SIM_R_NOT_FOUND;
    if (!parent->second.dir) return ETR2SIM_R_NOT_A_DIRECTORY;
    // The sum is taken in unsigned long. Example: capacity 32768, 32000 bytes used, size 1000
    // gives ETR2SIM_R_NO_SPACE.
    if (static_cast<unsigned long>(t.Used()) + size > t.capacity) return ETR2SIM_R_NO_SPACE;
    Node n;
    n.attr = attr;
    // A new file gets its full size at once, filled with zero bytes; ETOKEN_write only overwrites
    // inside it.
    n.data.assign(size, '\0');
    t.Add(chain, n);
    *changed = true;
    return 0;
  });
}

ETAPI_EXPORT int ETAPI_CALL ETOKEN_delete(ETR2_CTX *ctx, const char *path) {
  int r;
  if (Faulted(ctx, "ETOKEN_delete", ETR2_F_ETOKEN_DELETE, PathArg(path), &r)) return r;
  if (ctx == nullptr) return 0;
  std::string chain;
  if (!CanonicalChain(path, &chain)) return FAIL(ctx, ETR2_F_ETOKEN_DELETE, ETR2SIM_R_BAD_ARGUMENT);
  return OnToken(ctx, ETR2_F_ETOKEN_DELETE, true, [&](Token &t, bool *changed) {
    // The root can never be deleted.
    if (chain.size() == 4) return ETR2SIM_R_ACCESS_DENIED;
    auto it = t.nodes.find(chain);
    if (it == t.nodes.end()) return ETR2SIM_R_NOT_FOUND;
    if (it->second.dir && t.HasChildren(chain)) return ETR2SIM_R_NOT_EMPTY;
    t.Remove(chain);
    *changed = true;
    return 0;
  });
}

ETAPI_EXPORT int ETAPI_CALL ETOKEN_write(ETR2_CTX *ctx, const char *path, const void *data, uint32_t offset,
                                         uint32_t count) {
  int r;
  if (Faulted(ctx, "ETOKEN_write", ETR2_F_ETOKEN_WRITE,
              PathArg(path) + " offset=" + U(offset) + " count=" + U(count), &r))
    return r;
  if (ctx == nullptr) return 0;
  std::string chain;
  if (!CanonicalChain(path, &chain) || (data == nullptr && count != 0))
    return FAIL(ctx, ETR2_F_ETOKEN_WRITE, ETR2SIM_R_BAD_ARGUMENT);
  return OnToken(ctx, ETR2_F_ETOKEN_WRITE, true, [&](Token &t, bool *changed) {
    auto it = t.nodes.find(chain);
    if (it == t.nodes.end()) return ETR2SIM_R_NOT_FOUND;
    if (it->second.dir) return ETR2SIM_R_IS_A_DIRECTORY;
    std::string &bytes = it->second.data;
    // Checked this way so that offset + count cannot overflow. Example: on a 12-byte file, offset
    // 10 with count 6 fails because 6 > 12 - 10.
    if (offset > bytes.size() || count > bytes.size() - offset) return ETR2SIM_R_OUT_OF_RANGE;
    if (count > 0) {
      // Writes never grow a file, and only a nonzero count marks the state changed.
      bytes.replace(offset, count, static_cast<const char *>(data), count);
      *changed = true;
    }
    return 0;
  });
}

ETAPI_EXPORT int ETAPI_CALL ETOKEN_read(ETR2_CTX *ctx, const char *path, void *buf, uint32_t offset,
                                        uint32_t count) {
  int r;
  if (Faulted(ctx, "ETOKEN_read", ETR2_F_ETOKEN_READ, PathArg(path) + " offset=" + U(offset) + " count=" + U(count),
              &r))
    return r;
  if (ctx == nullptr) return 0;
  std::string chain;
  if (!CanonicalChain(path, &chain) || (buf == nullptr && count != 0))
    return FAIL(ctx, ETR2_F_ETOKEN_READ, ETR2SIM_R_BAD_ARGUMENT);
  return OnToken(ctx, ETR2_F_ETOKEN_READ, false, [&](Token &t, bool *) {
    auto it = t.nodes.find(chain);
    if (it == t.nodes.end()) return ETR2SIM_R_NOT_FOUND;
    if (it->second.dir) return ETR2SIM_R_IS_A_DIRECTORY;
    const std::string &bytes = it->second.data;
    if (offset > bytes.size() || count > bytes.size() - offset) return ETR2SIM_R_OUT_OF_RANGE;
    // count 0 with a valid offset succeeds without touching buf, which may then be null.
    if (count > 0) memcpy(buf, bytes.data() + offset, count);
    return 0;
  });
}

ETAPI_EXPORT int ETAPI_CALL ETOKEN_is_file_exist(ETR2_CTX *ctx, const char *path, int32_t *exists) {
  int r;
  if (Faulted(ctx, "ETOKEN_is_file_exist", ETR2_F_ETOKEN_IS_FILE_EXIST, PathArg(path), &r)) return r;
  if (ctx == nullptr) return 0;
  std::string chain;
  if (!CanonicalChain(path, &chain) || exists == nullptr)
    return FAIL(ctx, ETR2_F_ETOKEN_IS_FILE_EXIST, ETR2SIM_R_BAD_ARGUMENT);
  // The flag is only ever set: an absent path leaves it as the caller had it.
  return OnToken(ctx, ETR2_F_ETOKEN_IS_FILE_EXIST, false, [&](Token &t, bool *) {
    if (t.nodes.count(chain) != 0) *exists = 1;
    return 0;
  });
}

ETAPI_EXPORT int ETAPI_CALL ETOKEN_get_file_info(ETR2_CTX *ctx, const char *path, ETOKEN_FILE_INFO *info) {
  int r;
  if (Faulted(ctx, "ETOKEN_get_file_info", ETR2_F_ETOKEN_GET_FILE_INFO, PathArg(path), &r)) return r;
  if (ctx == nullptr) return 0;
  std::string chain;
  if (!CanonicalChain(path, &chain) || info == nullptr)
    return FAIL(ctx, ETR2_F_ETOKEN_GET_FILE_INFO, ETR2SIM_R_BAD_ARGUMENT);
  return OnToken(ctx, ETR2_F_ETOKEN_GET_FILE_INFO, false, [&](Token &t, bool *) {
    auto it = t.nodes.find(chain);
    if (it == t.nodes.end()) return ETR2SIM_R_NOT_FOUND;
    FillInfo(chain, it->second, info);
    return 0;
  });
}

ETAPI_EXPORT int ETAPI_CALL ETOKEN_get_config(ETR2_CTX *ctx, void *config) {
  int r;
  if (Faulted(ctx, "ETOKEN_get_config", ETR2_F_ETOKEN_GET_CONFIG, "", &r)) return r;
  if (ctx == nullptr) return 0;
  if (config == nullptr) return FAIL(ctx, ETR2_F_ETOKEN_GET_CONFIG, ETR2SIM_R_BAD_ARGUMENT);
  // Block: version, memory size, free memory, serial (16 bytes), PIN flag,
  // reserved word; 32-bit little-endian words.
  return OnToken(ctx, ETR2_F_ETOKEN_GET_CONFIG, false, [&](Token &t, bool *) {
    // Layout: words at bytes 0, 4 and 8, the serial from byte 12 cut to 15 bytes so a zero byte
    // follows it, the PIN flag at byte 28, every other byte zero.
    uint8_t block[ETR2_CONFIG_SIZE] = {};
    // Free memory is capacity minus Used, computed in 32 bits.
    uint32_t words[3] = {0x00020000u, static_cast<uint32_t>(t.capacity),
                         static_cast<uint32_t>(t.capacity) - t.Used()};
    for (int i = 0; i < 3; ++i)
      for (int b = 0; b < 4; ++b) block[i * 4 + b] = static_cast<uint8_t>(words[i] >> (8 * b));
    size_t n = t.serial.size() < 15 ? t.serial.size() : 15;
    memcpy(block + 12, t.serial.data(), n);
    block[28] = t.pin.empty() ? 0 : 1;
    memcpy(config, block, sizeof(block));
    return 0;
  });
}

ETAPI_EXPORT int ETAPI_CALL ETOKEN_list_files(ETR2_CTX *ctx, const char *path, void *list,
                                              ETR2_entry_new_fn entry_new, ETR2_list_append_fn append) {
  int r;
  if (Faulted(ctx, "ETOKEN_list_files", ETR2_F_ETOKEN_GET_FILE_INFO, PathArg(path), &r)) return r;
  if (ctx == nullptr) return 0;
  std::string chain;
  if (!CanonicalChain(path, &chain) || entry_new == nullptr || append == nullptr)
    return FAIL(ctx, ETR2_F_ETOKEN_GET_FILE_INFO, ETR2SIM_R_BAD_ARGUMENT);
  // Gather the entries first; the callbacks run outside the state lock.
  std::vector<std::pair<std::string, Node>> entries;
  int reason = 0;
  WithState([&](State &s) {
    Session session;
    Token *t = nullptr;
    reason = SessionToken(ctx, s, &session, &t, true);
    if (reason != 0) return false;
    auto it = t->nodes.find(chain);
    if (it == t->nodes.end()) {
      reason = ETR2SIM_R_NOT_FOUND;
    } else if (!it->second.dir) {
      reason = ETR2SIM_R_NOT_A_DIRECTORY;
    } else {
      // Children come out in creation order, taken from order, not sorted by name.
      for (const std::string &c : t->order)
        if (c.size() == chain.size() + 4 && c.compare(0, chain.size(), chain) == 0)
          entries.emplace_back(c, t->nodes.at(c));
    }
    // Listing changes nothing, so the state is never rewritten.
    return false;
  });
  if (reason != 0) return FAIL(ctx, ETR2_F_ETOKEN_GET_FILE_INFO, reason);
  // Each record comes from entry_new and goes to append; a failure stops the listing, and the
  // records appended before it stay in the list.
  for (const auto &e : entries) {
    ETOKEN_FILE_INFO *info = entry_new();
    if (info == nullptr) return FAIL(ctx, ETR2_F_ETOKEN_FILE_INFO_NEW, ETR2SIM_R_NO_MEMORY);
    FillInfo(e.first, e.second, info);
    // A refused record stays the list owner's: it came from its constructor.
    if (append(list, info) == 0) return FAIL(ctx, ETR2_F_ETOKEN_FILE_INFO_NEW, ETR2SIM_R_LIST_REFUSED);
  }
  return 1;
}

// ---- Controls -------------------------------------------------------------------

namespace {

// Accepts a non-empty name of at most kMaxReaderName (255) bytes.
bool ValidReaderName(const char *name) {
  return name != nullptr && name[0] != '\0' && strlen(name) <= kMaxReaderName;
}

// Runs fn on a reader's present token; false when there is none.
template <typename F>
bool WithToken(const char *reader, F fn) {
  bool ok = false;
  if (reader == nullptr) return false;
  WithState([&](State &s) {
    ReaderSlot *slot = s.Find(reader);
    if (slot == nullptr || !slot->token.present) return false;
    bool changed = false;
    ok = fn(slot->token, &changed);
    // Stores the state only when fn succeeds and reports a change.
    return ok && changed;
  });
  return ok;
}

// Creates every missing directory of `chain` (the chain itself included
// when `last_too`); false when a file is in the way.
bool MakeDirs(Token &t, const std::string &chain, bool last_too) {
  // Example: for "3f00e0070001" with last_too false, the prefixes "3f00" and "3f00e007" are
  // created when missing; with last_too true, "3f00e0070001" is added as a directory too.
  size_t end = last_too ? chain.size() : chain.size() - 4;
  for (size_t len = 4; len <= end; len += 4) {
    std::string part = chain.substr(0, len);
    auto it = t.nodes.find(part);
    if (it == t.nodes.end()) {
      Node n;
      n.dir = true;
      t.Add(part, n);
    } else if (!it->second.dir) {
      return false;
    }
  }
  return true;
}

void DescribeToken(const Token &t, std::string *out) {
  char line[160];
  snprintf(line, sizeof(line), "  token %s (%s)%s, %lu of %lu bytes used\n", t.serial.c_str(),
           t.kind == ETR2SIM_TOKEN_R2 ? "eToken R2" : "other card", t.pin.empty() ? "" : ", PIN set",
           static_cast<unsigned long>(t.Used()), t.capacity);
  *out += line;
  for (const std::string &chain : t.order) {
    const Node &n = t.nodes.at(chain);
    std::string shown;
    // Shows a chain with a backslash before each component, as \3f00\e007.
    for (size_t i = 0; i < chain.size(); i += 4) shown += "\\" + chain.substr(i, 4);
    if (n.dir)
      snprintf(line, sizeof(line), "    %s\\\n", shown.c_str());
    else
      snprintf(line, sizeof(line), "    %s  %lu bytes\n", shown.c_str(), static_cast<unsigned long>(n.data.size()));
    *out += line;
  }
}

}  // namespace

// Clears the stored state, every session of this process, the faults and the trace; contexts still
// held by callers then fail FindSession.
ETAPI_EXPORT void ETAPI_CALL ETR2SIM_reset(void) {
  simcommon::Erase(kStateName);
  {
    std::lock_guard<std::mutex> lock(SessionMu());
    Sessions().clear();
  }
  simcommon::ClearFaults();
  simcommon::ClearTrace();
}

ETAPI_EXPORT int ETAPI_CALL ETR2SIM_add_reader(const char *name) {
  if (!ValidReaderName(name)) return 0;
  bool ok = false;
  WithState([&](State &s) {
    // A name already in use answers 0 and leaves the state as it was.
    if (s.Find(name) != nullptr) return false;
    ReaderSlot slot;
    slot.name = name;
    s.readers.push_back(slot);
    ok = true;
    return true;
  });
  return ok ? 1 : 0;
}

ETAPI_EXPORT int ETAPI_CALL ETR2SIM_remove_reader(const char *name) {
  if (name == nullptr) return 0;
  bool ok = false;
  WithState([&](State &s) {
    for (size_t i = 0; i < s.readers.size(); ++i) {
      if (s.readers[i].name == name) {
        // A removed reader takes its token with it, so sessions on it then get
        // ETR2SIM_R_TOKEN_REMOVED.
        s.readers.erase(s.readers.begin() + static_cast<long>(i));
        ok = true;
        return true;
      }
    }
    return false;
  });
  return ok ? 1 : 0;
}

ETAPI_EXPORT int ETAPI_CALL ETR2SIM_insert_token(const char *reader, int kind, const char *serial, const char *pin) {
  if (reader == nullptr || (kind != ETR2SIM_TOKEN_R2 && kind != ETR2SIM_TOKEN_OTHER)) return 0;
  bool ok = false;
  WithState([&](State &s) {
    ReaderSlot *slot = s.Find(reader);
    if (slot == nullptr) return false;
    // Inserting into a reader that already holds a token reformats it with a new generation, which
    // ends the sessions opened on it.
    FormatToken(&slot->token, static_cast<unsigned long>(kind), serial != nullptr ? serial : "",
                pin != nullptr ? pin : "", s.next_generation++);
    ok = true;
    return true;
  });
  return ok ? 1 : 0;
}

ETAPI_EXPORT int ETAPI_CALL ETR2SIM_remove_token(const char *reader) {
  if (reader == nullptr) return 0;
  bool ok = false;
  WithState([&](State &s) {
    ReaderSlot *slot = s.Find(reader);
    if (slot == nullptr || !slot->token.present) return false;
    // Token() has present false and no files, so the reader is empty again.
    slot->token = Token();
    ok = true;
    return true;
  });
  return ok ? 1 : 0;
}

ETAPI_EXPORT int ETAPI_CALL ETR2SIM_set_capacity(const char *reader, uint32_t bytes) {
  return WithToken(reader, [&](Token &t, bool *changed) {
           // The new capacity is not compared with the bytes already used.
           t.capacity = bytes;
           *changed = true;
           return true;
         })
             ? 1
             : 0;
}

ETAPI_EXPORT int ETAPI_CALL ETR2SIM_make_dir(const char *reader, const char *chain) {
  std::string c;
  if (!CanonicalChain(chain, &c)) return 0;
  return WithToken(reader, [&](Token &t, bool *changed) {
           *changed = true;
           return MakeDirs(t, c, true);
         })
             ? 1
             : 0;
}

ETAPI_EXPORT int ETAPI_CALL ETR2SIM_put_file(const char *reader, const char *chain, const void *data, int len) {
  std::string c;
  if (!CanonicalChain(chain, &c) || c.size() == 4 || len < 0 || static_cast<uint32_t>(len) > kMaxFileSize ||
      (data == nullptr && len > 0))
    return 0;
  return WithToken(reader, [&](Token &t, bool *changed) {
           // Missing parent directories are created; an existing file is overwritten as a whole,
           // while a directory at the chain refuses.
           if (!MakeDirs(t, c, false)) return false;
           auto it = t.nodes.find(c);
           if (it != t.nodes.end() && it->second.dir) return false;
           if (it == t.nodes.end()) t.Add(c, Node());
           std::string &bytes = t.nodes[c].data;
           if (len > 0)
             bytes.assign(static_cast<const char *>(data), static_cast<size_t>(len));
           else
             bytes.clear();
           *changed = true;
           return true;
         })
             ? 1
             : 0;
}

ETAPI_EXPORT int ETAPI_CALL ETR2SIM_get_file(const char *reader, const char *chain, void *buf, int size) {
  std::string c;
  if (!CanonicalChain(chain, &c)) return -1;
  int result = -1;
  WithToken(reader, [&](Token &t, bool *) {
    auto it = t.nodes.find(c);
    if (it == t.nodes.end() || it->second.dir) return false;
    const std::string &d = it->second.data;
    // Copies at most size bytes but answers the full file size, so a result above size means the
    // copy was cut; -1 for an absent file, a directory or no token.
    if (buf != nullptr && size > 0) memcpy(buf, d.data(), d.size() < static_cast<size_t>(size) ? d.size() : size);
    result = static_cast<int>(d.size());
    return true;
  });
  return result;
}

ETAPI_EXPORT int ETAPI_CALL ETR2SIM_node_kind(const char *reader, const char *chain) {
  std::string c;
  // An invalid chain, an absent node and a reader without a token all answer ETR2SIM_ABSENT.
  if (!CanonicalChain(chain, &c)) return ETR2SIM_ABSENT;
  int kind = ETR2SIM_ABSENT;
  WithToken(reader, [&](Token &t, bool *) {
    auto it = t.nodes.find(c);
    if (it != t.nodes.end()) kind = it->second.dir ? ETR2SIM_DIR : ETR2SIM_FILE;
    return true;
  });
  return kind;
}

ETAPI_EXPORT long ETAPI_CALL ETR2SIM_file_attr(const char *reader, const char *chain) {
  std::string c;
  if (!CanonicalChain(chain, &c)) return -1;
  long attr = -1;
  WithToken(reader, [&](Token &t, bool *) {
    auto it = t.nodes.find(c);
    // Directories and absent nodes leave -1.
    if (it != t.nodes.end() && !it->second.dir) attr = static_cast<long>(it->second.attr);
    return true;
  });
  return attr;
}

ETAPI_EXPORT int ETAPI_CALL ETR2SIM_open_sessions(void) {
  std::lock_guard<std::mutex> lock(SessionMu());
  // Counts the sessions of this process only.
  return static_cast<int>(Sessions().size());
}

ETAPI_EXPORT void ETAPI_CALL ETR2SIM_fail_call(const char *function, int nth, long result) {
  simcommon::ArmFault(function, nth, result);
}

ETAPI_EXPORT void ETAPI_CALL ETR2SIM_clear_faults(void) { simcommon::ClearFaults(); }

ETAPI_EXPORT int ETAPI_CALL ETR2SIM_trace(char *buf, int size) {
  return simcommon::CopyOut(simcommon::Trace(), buf, size);
}

ETAPI_EXPORT void ETAPI_CALL ETR2SIM_clear_trace(void) { simcommon::ClearTrace(); }

ETAPI_EXPORT int ETAPI_CALL ETR2SIM_call_count(const char *function) { return simcommon::CallCount(function); }

// ---- Device tool ------------------------------------------------------------------

// The default device: reader "AKS ifdh 0" holding the eToken R2 "R2-0001"
// without a PIN, formatted (root 3f00 and application directory 3f00e007).
// Kept as it is when that reader exists already.
ETAPI_EXPORT int ETAPI_CALL SIM_init_defaults(void) {
  bool ok = true;
  WithState([&](State &s) {
    // An existing default reader is kept with whatever token and files it holds, and the state is
    // not rewritten.
    if (s.Find("AKS ifdh 0") != nullptr) return false;
    ReaderSlot slot;
    slot.name = "AKS ifdh 0";
    FormatToken(&slot.token, ETR2SIM_TOKEN_R2, "R2-0001", "", s.next_generation++);
    s.readers.push_back(slot);
    return true;
  });
  return ok ? 1 : 0;
}

ETAPI_EXPORT int ETAPI_CALL SIM_describe(char *buf, int size) {
  std::string out;
  WithState([&](State &s) {
    // With readers present this line is skipped, and each reader adds its own lines below.
    if (s.readers.empty()) out = "eToken R2 (etapi): no readers\n";
    for (const ReaderSlot &r : s.readers) {
      out += "eToken R2 reader \"" + r.name + "\"";
      if (!r.token.present) {
        out += ": empty\n";
        continue;
      }
      out += "\n";
      DescribeToken(r.token, &out);
    }
    return false;
  });
  // Answers the full text length, so a caller can size its buffer from a first call with a null
  // buffer.
  return simcommon::CopyOut(out, buf, size);
}

ETAPI_EXPORT void ETAPI_CALL SIM_reset(void) { ETR2SIM_reset(); }

// Every export has exactly the type the header gives it.
#define ETAPI_CHECK_TYPE(name) \
  static_assert(std::is_same<decltype(&name), name##_fn>::value, #name " matches its declared type")
// Each export is compared with the name##_fn type of the header, so a mismatch in any of them
// stops the build.
ETAPI_CHECK_TYPE(ETOKEN_init);
ETAPI_CHECK_TYPE(ETOKEN_close);
ETAPI_CHECK_TYPE(ETOKEN_login);
ETAPI_CHECK_TYPE(ETOKEN_logout);
ETAPI_CHECK_TYPE(ETOKEN_change_password);
ETAPI_CHECK_TYPE(ETOKEN_create_directory);
ETAPI_CHECK_TYPE(ETOKEN_create_file);
ETAPI_CHECK_TYPE(ETOKEN_delete);
ETAPI_CHECK_TYPE(ETOKEN_write);
ETAPI_CHECK_TYPE(ETOKEN_read);
ETAPI_CHECK_TYPE(ETOKEN_is_file_exist);
ETAPI_CHECK_TYPE(ETOKEN_get_file_info);
ETAPI_CHECK_TYPE(ETOKEN_get_config);
ETAPI_CHECK_TYPE(ETOKEN_list_files);
ETAPI_CHECK_TYPE(ETR2SIM_reset);
ETAPI_CHECK_TYPE(ETR2SIM_add_reader);
ETAPI_CHECK_TYPE(ETR2SIM_remove_reader);
ETAPI_CHECK_TYPE(ETR2SIM_insert_token);
ETAPI_CHECK_TYPE(ETR2SIM_remove_token);
ETAPI_CHECK_TYPE(ETR2SIM_set_capacity);
ETAPI_CHECK_TYPE(ETR2SIM_make_dir);
ETAPI_CHECK_TYPE(ETR2SIM_put_file);
ETAPI_CHECK_TYPE(ETR2SIM_get_file);
ETAPI_CHECK_TYPE(ETR2SIM_node_kind);
ETAPI_CHECK_TYPE(ETR2SIM_file_attr);
ETAPI_CHECK_TYPE(ETR2SIM_open_sessions);
ETAPI_CHECK_TYPE(ETR2SIM_fail_call);
ETAPI_CHECK_TYPE(ETR2SIM_clear_faults);
ETAPI_CHECK_TYPE(ETR2SIM_trace);
ETAPI_CHECK_TYPE(ETR2SIM_clear_trace);
ETAPI_CHECK_TYPE(ETR2SIM_call_count);
ETAPI_CHECK_TYPE(SIM_init_defaults);
ETAPI_CHECK_TYPE(SIM_describe);
ETAPI_CHECK_TYPE(SIM_reset);
