// The token model of the simulated SDK libraries, their test controls and
// the device-tool exports. One source for both modules; the flavour
// (SDKSIM_RUTOKEN or SDKSIM_ETOKEN) gives the constants that differ.
#include "sim/sdk_common/sdk_model.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sdksim {
namespace {

// ---- Flavour ------------------------------------------------------------------

#if defined(SDKSIM_RUTOKEN)
const char kModule[] = "rtapilt";
const char kFamily[] = "ruToken";
const char kStateName[] = "rtapilt.state";
const uint16_t kRootId = RTSDK_ROOT_ID;
const SDK_RESULT kLoginRequest = RTSDK_E_SECURITY;
const char kDefaultReader[] = RTSIM_DEFAULT_READER;
const char kDefaultSerial[] = RTSIM_DEFAULT_SERIAL;
const char kDefaultLabel[] = RTSIM_DEFAULT_LABEL;
const char kDefaultPin[] = RTSIM_DEFAULT_PIN;
#else
const char kModule[] = "etsdk";
const char kFamily[] = "eToken";
const char kStateName[] = "etsdk.state";
const uint16_t kRootId = ETSDK_ROOT_ID;
const SDK_RESULT kLoginRequest = ETSDK_SIM_E_SECURITY;
const char kDefaultReader[] = ETSIM_DEFAULT_READER;
const char kDefaultSerial[] = ETSIM_DEFAULT_SERIAL;
const char kDefaultLabel[] = ETSIM_DEFAULT_LABEL;
const char kDefaultPin[] = ETSIM_DEFAULT_PIN;
#endif

const char kStateMagic[] = "sdksim-2";
const char kStateMagicV1[] = "sdksim-1";  // read as before: no capacity stored

// ---- Device state (persistent) -----------------------------------------------

struct Node {
  uint16_t id = 0;
  bool dir = false;
  uint32_t attr = 0;
  std::string data;  // a file's bytes; its size is data.size()
  std::vector<Node> kids;
};

struct Token {
  std::string serial, label, pin;
  uint32_t flags = SDKSIM_LOGIN_WRITE;
  uint32_t retries = SDKSIM_PIN_RETRIES;
  uint32_t capacity = SDKSIM_DEFAULT_CAPACITY;  // bytes of file content the token holds
  Node root;
};

struct Reader {
  std::string name;
  uint32_t status = 1;
  std::string serial;  // inserted token, empty when none
};

struct State {
  std::vector<Reader> readers;
  std::vector<Token> tokens;
};

void PutNode(simcommon::Writer &w, const Node &n) {
  w.U32(n.id);
  w.U32(n.dir ? 1 : 0);
  w.U32(n.attr);
  w.Str(n.data);
  w.U32(n.kids.size());
  for (const Node &k : n.kids) PutNode(w, k);
}

bool GetNode(simcommon::Reader &r, Node *n, int depth) {
  unsigned long id = 0, dir = 0, attr = 0, count = 0;
  if (depth > 64 || !r.U32(&id) || !r.U32(&dir) || !r.U32(&attr) || !r.Str(&n->data) ||
      !r.U32(&count) || id > 0xFFFF || n->data.size() > 0xFFFF)
    return false;
  n->id = static_cast<uint16_t>(id);
  n->dir = dir != 0;
  n->attr = static_cast<uint32_t>(attr);
  n->kids.clear();
  for (unsigned long i = 0; i < count; ++i) {
    n->kids.emplace_back();
    if (!GetNode(r, &n->kids.back(), depth + 1)) return false;
  }
  return true;
}

std::string Serialize(const State &s) {
  simcommon::Writer w;
  w.Str(kStateMagic);
  w.U32(s.readers.size());
  for (const Reader &rd : s.readers) {
    w.Str(rd.name);
    w.U32(rd.status);
    w.Str(rd.serial);
  }
  w.U32(s.tokens.size());
  for (const Token &t : s.tokens) {
    w.Str(t.serial);
    w.Str(t.label);
    w.Str(t.pin);
    w.U32(t.flags);
    w.U32(t.retries);
    w.U32(t.capacity);
    PutNode(w, t.root);
  }
  return w.data();
}

// An unreadable blob gives an empty state.
State Parse(const std::string &blob) {
  State s;
  if (blob.empty()) return s;
  simcommon::Reader r(blob);
  std::string magic;
  unsigned long n;
  bool ok = r.Str(&magic) && (magic == kStateMagic || magic == kStateMagicV1) && r.U32(&n);
  bool v1 = magic == kStateMagicV1;
  for (unsigned long i = 0; ok && i < n; ++i) {
    Reader rd;
    unsigned long status = 0;
    ok = r.Str(&rd.name) && r.U32(&status) && r.Str(&rd.serial);
    rd.status = static_cast<uint32_t>(status);
    if (ok) s.readers.push_back(rd);
  }
  ok = ok && r.U32(&n);
  for (unsigned long i = 0; ok && i < n; ++i) {
    Token t;
    unsigned long flags = 0, retries = 0, capacity = SDKSIM_DEFAULT_CAPACITY;
    ok = r.Str(&t.serial) && r.Str(&t.label) && r.Str(&t.pin) && r.U32(&flags) && r.U32(&retries) &&
         (v1 || r.U32(&capacity)) && GetNode(r, &t.root, 0);
    t.capacity = static_cast<uint32_t>(capacity);
    t.flags = static_cast<uint32_t>(flags);
    t.retries = static_cast<uint32_t>(retries);
    if (ok) s.tokens.push_back(t);
  }
  if (!ok) return State();
  return s;
}

Token *FindToken(State &s, const std::string &serial) {
  for (Token &t : s.tokens)
    if (t.serial == serial) return &t;
  return nullptr;
}

Reader *FindReader(State &s, const std::string &name) {
  for (Reader &r : s.readers)
    if (r.name == name) return &r;
  return nullptr;
}

bool Inserted(const State &s, const std::string &serial) {
  for (const Reader &r : s.readers)
    if (r.serial == serial) return true;
  return false;
}

Node *Child(Node &dir, uint16_t id) {
  for (Node &k : dir.kids)
    if (k.id == id) return &k;
  return nullptr;
}

// Bytes of file content under a node.
size_t Used(const Node &n) {
  size_t used = n.data.size();
  for (const Node &k : n.kids) used += Used(k);
  return used;
}

Node *Walk(Node &root, const std::vector<uint16_t> &path) {
  Node *n = &root;
  for (uint16_t id : path) {
    if (!n->dir) return nullptr;
    n = Child(*n, id);
    if (n == nullptr) return nullptr;
  }
  return n;
}

// "1a2b/a001" -> {0x1a2b, 0xa001}; "" and "/" -> {}.
bool ParsePath(const char *text, std::vector<uint16_t> *out) {
  out->clear();
  if (text == nullptr) return false;
  const char *p = text;
  while (*p != '\0') {
    while (*p == '/' || *p == '\\') ++p;
    if (*p == '\0') break;
    unsigned v = 0;
    int digits = 0;
    for (; *p != '\0' && *p != '/' && *p != '\\'; ++p, ++digits) {
      char c = *p;
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0 || digits >= 4) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    out->push_back(static_cast<uint16_t>(v));
  }
  return true;
}

// ---- Process state ---------------------------------------------------------------

enum Kind { kReaders = 1, kToken, kDir, kFile, kDirEnum, kFilesEnum };

struct Handle {
  Kind kind;
  std::string serial;            // token, dir, file, sub-enumerations
  std::vector<uint16_t> path;    // dir, file: from the root
  std::vector<SDK_READER_ENTRY> readers;
  std::vector<SDK_DIR_ENTRY> dirs;
  std::vector<SDK_FILE_ENTRY> files;
  size_t pos = 0;
};

struct Process {
  std::recursive_mutex mu;
  std::map<SDK_HANDLE, Handle> handles;
  SDK_HANDLE next = 0x10;
  std::set<std::string> logged_in;
  SDK_RESULT login_request = kLoginRequest;
};

Process &P() {
  static Process *p = new Process();
  return *p;
}

SDK_HANDLE NewHandle(Handle h) {
  Process &p = P();
  SDK_HANDLE id;
  do {
    id = p.next++;
    if (p.next == 0) p.next = 0x10;
  } while (p.handles.count(id) != 0);
  p.handles[id] = std::move(h);
  return id;
}

Handle *GetHandle(SDK_HANDLE h, Kind kind) {
  auto it = P().handles.find(h);
  if (it == P().handles.end() || it->second.kind != kind) return nullptr;
  return &it->second;
}

// Runs fn on the device state under the process lock; the state is stored
// again when fn reports a change.
template <typename F>
SDK_RESULT Run(F fn) {
  std::lock_guard<std::recursive_mutex> lock(P().mu);
  SDK_RESULT result = SDKSIM_E_INVALID_ARG;
  simcommon::Update(kStateName, [&](std::string &blob) {
    State s = Parse(blob);
    bool changed = false;
    result = fn(s, changed);
    if (changed) blob = Serialize(s);
    return changed;
  });
  return result;
}

// The token of a handle, when still present. Drops the login of a token
// that left its reader.
SDK_RESULT PresentToken(State &s, const std::string &serial, Token **out) {
  Token *t = FindToken(s, serial);
  if (t == nullptr || !Inserted(s, serial)) {
    P().logged_in.erase(serial);
    return SDKSIM_E_TOKEN_REMOVED;
  }
  *out = t;
  return 0;
}

bool NeedsLogin(const Token &t, uint32_t cls) {
  return (t.flags & cls) != 0 && P().logged_in.count(t.serial) == 0;
}

// Resolves a directory or file handle to its node.
SDK_RESULT Resolve(State &s, SDK_HANDLE h, Kind kind, Handle **hp, Token **tp, Node **np) {
  Handle *hd = GetHandle(h, kind);
  if (hd == nullptr) return SDKSIM_E_INVALID_HANDLE;
  SDK_RESULT r = PresentToken(s, hd->serial, tp);
  if (r < 0) return r;
  Node *n = Walk((*tp)->root, hd->path);
  if (n == nullptr || n->dir != (kind == kDir)) return kind == kDir ? SDKSIM_E_PATH_NOT_FOUND : SDKSIM_E_NOT_FOUND;
  *hp = hd;
  *np = n;
  return 0;
}

}  // namespace

// ---- Trace ------------------------------------------------------------------------

bool Enter(const char *function, SDK_RESULT *result, const char *format, ...) {
  char args[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(args, sizeof(args), format, ap);
  va_end(ap);
  long r = 0;
  if (!simcommon::Enter(function, args, &r)) return false;
  *result = static_cast<SDK_RESULT>(r);
  return true;
}

// ---- Readers and tokens ------------------------------------------------------------

SDK_RESULT OpenReadersEnum(SDK_HANDLE *en) {
  if (en == nullptr) return SDKSIM_E_INVALID_ARG;
  return Run([&](State &s, bool &) -> SDK_RESULT {
    Handle h;
    h.kind = kReaders;
    for (const Reader &rd : s.readers) {
      SDK_READER_ENTRY e;
      memset(&e, 0, sizeof(e));
      snprintf(e.name, sizeof(e.name), "%s", rd.name.c_str());
      e.status = rd.status;
      h.readers.push_back(e);
    }
    *en = NewHandle(std::move(h));
    return 0;
  });
}

SDK_RESULT NextReader(SDK_HANDLE en, SDK_READER_ENTRY *entry) {
  std::lock_guard<std::recursive_mutex> lock(P().mu);
  Handle *h = GetHandle(en, kReaders);
  if (h == nullptr) return SDKSIM_E_INVALID_HANDLE;
  if (entry == nullptr) return SDKSIM_E_INVALID_ARG;
  if (h->pos >= h->readers.size()) return SDK_E_NO_MORE_ITEMS;
  *entry = h->readers[h->pos++];
  return 0;
}

SDK_RESULT CloseReadersEnum(SDK_HANDLE en) {
  std::lock_guard<std::recursive_mutex> lock(P().mu);
  if (GetHandle(en, kReaders) == nullptr) return SDKSIM_E_INVALID_HANDLE;
  P().handles.erase(en);
  return 0;
}

SDK_RESULT Bind(SDK_HANDLE *token, const char *reader) {
  if (token == nullptr || reader == nullptr) return SDKSIM_E_INVALID_ARG;
  return Run([&](State &s, bool &) -> SDK_RESULT {
    Reader *rd = FindReader(s, reader);
    if (rd == nullptr) return SDKSIM_E_UNKNOWN_READER;
    if (rd->status == 0) return SDKSIM_E_READER_UNAVAILABLE;
    if (rd->serial.empty() || FindToken(s, rd->serial) == nullptr) return SDKSIM_E_NO_TOKEN;
    Handle h;
    h.kind = kToken;
    h.serial = rd->serial;
    *token = NewHandle(std::move(h));
    return 0;
  });
}

SDK_RESULT Unbind(SDK_HANDLE token) {
  std::lock_guard<std::recursive_mutex> lock(P().mu);
  if (GetHandle(token, kToken) == nullptr) return SDKSIM_E_INVALID_HANDLE;
  P().handles.erase(token);
  return 0;
}

SDK_RESULT Login(SDK_HANDLE token, const char *pin) {
  return Run([&](State &s, bool &changed) -> SDK_RESULT {
    Handle *h = GetHandle(token, kToken);
    if (h == nullptr) return SDKSIM_E_INVALID_HANDLE;
    if (pin == nullptr) return SDKSIM_E_INVALID_ARG;
    Token *t;
    SDK_RESULT r = PresentToken(s, h->serial, &t);
    if (r < 0) return r;
    if (t->retries == 0) return SDKSIM_E_PIN_BLOCKED;
    if (t->pin != pin) {
      --t->retries;
      changed = true;
      P().logged_in.erase(t->serial);
      return SDKSIM_WRONG_PIN(t->retries);
    }
    if (t->retries != SDKSIM_PIN_RETRIES) {
      t->retries = SDKSIM_PIN_RETRIES;
      changed = true;
    }
    P().logged_in.insert(t->serial);
    return 0;
  });
}

SDK_RESULT Logout(SDK_HANDLE token) {
  return Run([&](State &s, bool &) -> SDK_RESULT {
    Handle *h = GetHandle(token, kToken);
    if (h == nullptr) return SDKSIM_E_INVALID_HANDLE;
    Token *t;
    SDK_RESULT r = PresentToken(s, h->serial, &t);
    if (r < 0) return r;
    P().logged_in.erase(t->serial);
    return 0;
  });
}

SDK_RESULT ChangePin(SDK_HANDLE token, const char *old_pin, const char *new_pin) {
  return Run([&](State &s, bool &changed) -> SDK_RESULT {
    Handle *h = GetHandle(token, kToken);
    if (h == nullptr) return SDKSIM_E_INVALID_HANDLE;
    if (old_pin == nullptr || new_pin == nullptr || strlen(new_pin) < 4 || strlen(new_pin) > 32)
      return SDKSIM_E_INVALID_ARG;
    Token *t;
    SDK_RESULT r = PresentToken(s, h->serial, &t);
    if (r < 0) return r;
    if (t->retries == 0) return SDKSIM_E_PIN_BLOCKED;
    changed = true;
    if (t->pin != old_pin) {
      --t->retries;
      return SDKSIM_WRONG_PIN(t->retries);
    }
    t->pin = new_pin;
    t->retries = SDKSIM_PIN_RETRIES;
    return 0;
  });
}

SDK_RESULT PinLength(SDK_HANDLE token, uint32_t *length, bool max) {
  std::lock_guard<std::recursive_mutex> lock(P().mu);
  if (GetHandle(token, kToken) == nullptr) return SDKSIM_E_INVALID_HANDLE;
  if (length == nullptr) return SDKSIM_E_INVALID_ARG;
  *length = max ? 32 : 4;
  return 0;
}

SDK_RESULT GetText(SDK_HANDLE token, char *buf, uint32_t *length, bool label) {
  return Run([&](State &s, bool &) -> SDK_RESULT {
    Handle *h = GetHandle(token, kToken);
    if (h == nullptr) return SDKSIM_E_INVALID_HANDLE;
    if (length == nullptr) return SDKSIM_E_INVALID_ARG;
    Token *t;
    SDK_RESULT r = PresentToken(s, h->serial, &t);
    if (r < 0) return r;
    const std::string &text = label ? t->label : t->serial;
    uint32_t need = static_cast<uint32_t>(text.size() + 1);
    if (buf == nullptr) {
      *length = need;
      return 0;
    }
    if (*length < need) return SDKSIM_E_BUFFER;
    memcpy(buf, text.c_str(), need);
    *length = need;
    return 0;
  });
}

// ---- Directories ----------------------------------------------------------------------

SDK_RESULT RootOpen(SDK_HANDLE *dir, SDK_HANDLE token, uint16_t root_id, uint32_t reserved) {
  return Run([&](State &s, bool &) -> SDK_RESULT {
    Handle *h = GetHandle(token, kToken);
    if (h == nullptr) return SDKSIM_E_INVALID_HANDLE;
    if (dir == nullptr || reserved != 0) return SDKSIM_E_INVALID_ARG;
    Token *t;
    SDK_RESULT r = PresentToken(s, h->serial, &t);
    if (r < 0) return r;
    if (root_id != kRootId) return SDKSIM_E_PATH_NOT_FOUND;
    if (NeedsLogin(*t, SDKSIM_LOGIN_OPEN)) return P().login_request;
    Handle d;
    d.kind = kDir;
    d.serial = t->serial;
    *dir = NewHandle(std::move(d));
    return 0;
  });
}

SDK_RESULT DirCreate(SDK_HANDLE *dir, SDK_HANDLE parent, uint16_t id, uint32_t attr) {
  return Run([&](State &s, bool &changed) -> SDK_RESULT {
    Handle *h;
    Token *t;
    Node *n;
    SDK_RESULT r = Resolve(s, parent, kDir, &h, &t, &n);
    if (r < 0) return r;
    if (dir == nullptr) return SDKSIM_E_INVALID_ARG;
    if (NeedsLogin(*t, SDKSIM_LOGIN_WRITE)) return P().login_request;
    if (Child(*n, id) != nullptr) return SDKSIM_E_EXISTS;
    Node k;
    k.id = id;
    k.dir = true;
    k.attr = attr;
    n->kids.push_back(k);
    changed = true;
    Handle d;
    d.kind = kDir;
    d.serial = h->serial;
    d.path = h->path;
    d.path.push_back(id);
    *dir = NewHandle(std::move(d));
    return 0;
  });
}

SDK_RESULT DirOpen(SDK_HANDLE *dir, SDK_HANDLE parent, uint16_t id) {
  return Run([&](State &s, bool &) -> SDK_RESULT {
    Handle *h;
    Token *t;
    Node *n;
    SDK_RESULT r = Resolve(s, parent, kDir, &h, &t, &n);
    if (r < 0) return r;
    if (dir == nullptr) return SDKSIM_E_INVALID_ARG;
    Node *k = Child(*n, id);
    if (k == nullptr || !k->dir) return SDKSIM_E_PATH_NOT_FOUND;
    if (NeedsLogin(*t, SDKSIM_LOGIN_OPEN)) return P().login_request;
    Handle d;
    d.kind = kDir;
    d.serial = h->serial;
    d.path = h->path;
    d.path.push_back(id);
    *dir = NewHandle(std::move(d));
    return 0;
  });
}

SDK_RESULT DirInfo(SDK_HANDLE dir, SDK_DIR_INFO *info) {
  return Run([&](State &s, bool &) -> SDK_RESULT {
    Handle *h;
    Token *t;
    Node *n;
    SDK_RESULT r = Resolve(s, dir, kDir, &h, &t, &n);
    if (r < 0) return r;
    if (info == nullptr) return SDKSIM_E_INVALID_ARG;
    if (NeedsLogin(*t, SDKSIM_LOGIN_OPEN)) return P().login_request;
    memset(info, 0, sizeof(*info));
    info->reserved[0] = static_cast<uint8_t>(n->id >> 8);
    info->reserved[1] = static_cast<uint8_t>(n->id);
    info->reserved[2] = 0x38;  // a directory
    info->reserved[3] = static_cast<uint8_t>(n->kids.size() > 255 ? 255 : n->kids.size());
    return 0;
  });
}

SDK_RESULT DirDelete(SDK_HANDLE dir) {
  return Run([&](State &s, bool &changed) -> SDK_RESULT {
    Handle *h;
    Token *t;
    Node *n;
    SDK_RESULT r = Resolve(s, dir, kDir, &h, &t, &n);
    if (r < 0) return r;
    if (NeedsLogin(*t, SDKSIM_LOGIN_WRITE)) return P().login_request;
    if (h->path.empty()) return SDKSIM_E_ACCESS_DENIED;
    if (!n->kids.empty()) return SDKSIM_E_DIR_NOT_EMPTY;
    std::vector<uint16_t> up(h->path.begin(), h->path.end() - 1);
    Node *parent = Walk(t->root, up);
    for (size_t i = 0; parent != nullptr && i < parent->kids.size(); ++i) {
      if (parent->kids[i].id == h->path.back()) {
        parent->kids.erase(parent->kids.begin() + static_cast<long>(i));
        changed = true;
        return 0;
      }
    }
    return SDKSIM_E_PATH_NOT_FOUND;
  });
}

SDK_RESULT DirClose(SDK_HANDLE dir) {
  std::lock_guard<std::recursive_mutex> lock(P().mu);
  if (GetHandle(dir, kDir) == nullptr) return SDKSIM_E_INVALID_HANDLE;
  P().handles.erase(dir);
  return 0;
}

SDK_RESULT SubEnumOpen(SDK_HANDLE *en, SDK_HANDLE dir, bool files) {
  return Run([&](State &s, bool &) -> SDK_RESULT {
    Handle *h;
    Token *t;
    Node *n;
    SDK_RESULT r = Resolve(s, dir, kDir, &h, &t, &n);
    if (r < 0) return r;
    if (en == nullptr) return SDKSIM_E_INVALID_ARG;
    if (NeedsLogin(*t, SDKSIM_LOGIN_READ)) return P().login_request;
    Handle e;
    e.kind = files ? kFilesEnum : kDirEnum;
    e.serial = h->serial;
    for (const Node &k : n->kids) {
      if (k.dir && !files) {
        SDK_DIR_ENTRY d;
        memset(&d, 0, sizeof(d));
        d.id = k.id;
        d.word = k.attr;
        e.dirs.push_back(d);
      } else if (!k.dir && files) {
        SDK_FILE_ENTRY f;
        memset(&f, 0, sizeof(f));
        f.id = k.id;
        f.word = k.attr;
        f.size = static_cast<uint16_t>(k.data.size());
        e.files.push_back(f);
      }
    }
    *en = NewHandle(std::move(e));
    return 0;
  });
}

SDK_RESULT DirNext(SDK_HANDLE en, SDK_DIR_ENTRY *entry) {
  std::lock_guard<std::recursive_mutex> lock(P().mu);
  Handle *h = GetHandle(en, kDirEnum);
  if (h == nullptr) return SDKSIM_E_INVALID_HANDLE;
  if (entry == nullptr) return SDKSIM_E_INVALID_ARG;
  if (h->pos >= h->dirs.size()) return SDK_E_NO_MORE_ITEMS;
  *entry = h->dirs[h->pos++];
  return 0;
}

SDK_RESULT FileNext(SDK_HANDLE en, SDK_FILE_ENTRY *entry) {
  std::lock_guard<std::recursive_mutex> lock(P().mu);
  Handle *h = GetHandle(en, kFilesEnum);
  if (h == nullptr) return SDKSIM_E_INVALID_HANDLE;
  if (entry == nullptr) return SDKSIM_E_INVALID_ARG;
  if (h->pos >= h->files.size()) return SDK_E_NO_MORE_ITEMS;
  *entry = h->files[h->pos++];
  return 0;
}

SDK_RESULT SubEnumClose(SDK_HANDLE en, bool files) {
  std::lock_guard<std::recursive_mutex> lock(P().mu);
  if (GetHandle(en, files ? kFilesEnum : kDirEnum) == nullptr) return SDKSIM_E_INVALID_HANDLE;
  P().handles.erase(en);
  return 0;
}

// ---- Files ------------------------------------------------------------------------------

SDK_RESULT FileOpen(SDK_HANDLE *file, SDK_HANDLE dir, uint16_t id) {
  return Run([&](State &s, bool &) -> SDK_RESULT {
    Handle *h;
    Token *t;
    Node *n;
    SDK_RESULT r = Resolve(s, dir, kDir, &h, &t, &n);
    if (r < 0) return r;
    if (file == nullptr) return SDKSIM_E_INVALID_ARG;
    Node *k = Child(*n, id);
    if (k == nullptr || k->dir) return SDKSIM_E_NOT_FOUND;
    if (NeedsLogin(*t, SDKSIM_LOGIN_OPEN)) return P().login_request;
    Handle f;
    f.kind = kFile;
    f.serial = h->serial;
    f.path = h->path;
    f.path.push_back(id);
    *file = NewHandle(std::move(f));
    return 0;
  });
}

SDK_RESULT FileCreate(SDK_HANDLE *file, SDK_HANDLE dir, uint16_t id, uint16_t size, uint32_t attr) {
  return Run([&](State &s, bool &changed) -> SDK_RESULT {
    Handle *h;
    Token *t;
    Node *n;
    SDK_RESULT r = Resolve(s, dir, kDir, &h, &t, &n);
    if (r < 0) return r;
    if (file == nullptr) return SDKSIM_E_INVALID_ARG;
    if (NeedsLogin(*t, SDKSIM_LOGIN_WRITE)) return P().login_request;
    if (Child(*n, id) != nullptr) return SDKSIM_E_EXISTS;
    if (Used(t->root) + size > t->capacity) return SDKSIM_E_DISK_FULL;
    Node k;
    k.id = id;
    k.attr = attr;
    k.data.assign(size, '\0');
    n->kids.push_back(k);
    changed = true;
    Handle f;
    f.kind = kFile;
    f.serial = h->serial;
    f.path = h->path;
    f.path.push_back(id);
    *file = NewHandle(std::move(f));
    return 0;
  });
}

SDK_RESULT FileRead(SDK_HANDLE file, uint16_t offset, void *buf, uint32_t want, uint32_t *got,
                    bool exact) {
  return Run([&](State &s, bool &) -> SDK_RESULT {
    Handle *h;
    Token *t;
    Node *n;
    SDK_RESULT r = Resolve(s, file, kFile, &h, &t, &n);
    if (r < 0) return r;
    if (NeedsLogin(*t, SDKSIM_LOGIN_READ)) return P().login_request;
    size_t size = n->data.size();
    if (offset > size || (want > 0 && buf == nullptr)) return SDKSIM_E_INVALID_ARG;
    size_t avail = size - offset;
    if (exact && want > avail) return SDKSIM_E_INVALID_ARG;
    size_t count = want < avail ? want : avail;
    if (count > 0) memcpy(buf, n->data.data() + offset, count);
    if (got != nullptr) *got = static_cast<uint32_t>(count);
    return 0;
  });
}

SDK_RESULT FileWrite(SDK_HANDLE file, uint16_t offset, const void *data, uint16_t length) {
  return Run([&](State &s, bool &changed) -> SDK_RESULT {
    Handle *h;
    Token *t;
    Node *n;
    SDK_RESULT r = Resolve(s, file, kFile, &h, &t, &n);
    if (r < 0) return r;
    if (NeedsLogin(*t, SDKSIM_LOGIN_WRITE)) return P().login_request;
    if ((length > 0 && data == nullptr) || static_cast<size_t>(offset) + length > n->data.size())
      return SDKSIM_E_INVALID_ARG;
    if (length > 0) {
      n->data.replace(offset, length, static_cast<const char *>(data), length);
      changed = true;
    }
    return 0;
  });
}

SDK_RESULT FileDelete(SDK_HANDLE file) {
  return Run([&](State &s, bool &changed) -> SDK_RESULT {
    Handle *h;
    Token *t;
    Node *n;
    SDK_RESULT r = Resolve(s, file, kFile, &h, &t, &n);
    if (r < 0) return r;
    if (NeedsLogin(*t, SDKSIM_LOGIN_WRITE)) return P().login_request;
    std::vector<uint16_t> up(h->path.begin(), h->path.end() - 1);
    Node *parent = Walk(t->root, up);
    for (size_t i = 0; parent != nullptr && i < parent->kids.size(); ++i) {
      if (parent->kids[i].id == h->path.back()) {
        parent->kids.erase(parent->kids.begin() + static_cast<long>(i));
        changed = true;
        return 0;
      }
    }
    return SDKSIM_E_NOT_FOUND;
  });
}

SDK_RESULT FileInfo(SDK_HANDLE file, SDK_FILE_INFO *info) {
  return Run([&](State &s, bool &) -> SDK_RESULT {
    Handle *h;
    Token *t;
    Node *n;
    SDK_RESULT r = Resolve(s, file, kFile, &h, &t, &n);
    if (r < 0) return r;
    if (info == nullptr) return SDKSIM_E_INVALID_ARG;
    if (NeedsLogin(*t, SDKSIM_LOGIN_OPEN)) return P().login_request;
    memset(info, 0, sizeof(*info));
    info->reserved[0] = static_cast<uint8_t>(n->id >> 8);
    info->reserved[1] = static_cast<uint8_t>(n->id);
    info->reserved[2] = 0x01;  // a transparent file
    info->reserved[3] = static_cast<uint8_t>(n->attr);
    info->size = static_cast<uint16_t>(n->data.size());
    return 0;
  });
}

SDK_RESULT FileClose(SDK_HANDLE file) {
  std::lock_guard<std::recursive_mutex> lock(P().mu);
  if (GetHandle(file, kFile) == nullptr) return SDKSIM_E_INVALID_HANDLE;
  P().handles.erase(file);
  return 0;
}

}  // namespace sdksim

// ==== Test controls ===================================================================

using sdksim::Node;
using sdksim::P;
using sdksim::Reader;
using sdksim::Run;
using sdksim::State;
using sdksim::Token;

namespace {

int Ok(SDK_RESULT r) { return r >= 0 ? 1 : 0; }

// The node a control path names, creating directories on the way when
// `create` is set (the last component excluded).
Node *ControlParent(Token &t, const std::vector<uint16_t> &path, bool create) {
  Node *n = &t.root;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    Node *k = sdksim::Child(*n, path[i]);
    if (k == nullptr) {
      if (!create) return nullptr;
      Node d;
      d.id = path[i];
      d.dir = true;
      n->kids.push_back(d);
      k = &n->kids.back();
    }
    if (!k->dir) return nullptr;
    n = k;
  }
  return n;
}

void Describe(const Node &n, int depth, std::string *out) {
  char line[128];
  snprintf(line, sizeof(line), "%*s%04x%s", 2 + 2 * depth, "", n.id, n.dir ? "/" : "");
  *out += line;
  if (!n.dir) {
    snprintf(line, sizeof(line), "  %u bytes", static_cast<unsigned>(n.data.size()));
    *out += line;
  }
  if (n.attr != 0) {
    snprintf(line, sizeof(line), "  attribute %u", static_cast<unsigned>(n.attr));
    *out += line;
  }
  *out += "\n";
  for (const Node &k : n.kids)
    if (k.dir) Describe(k, depth + 1, out);
  for (const Node &k : n.kids)
    if (!k.dir) Describe(k, depth + 1, out);
}

std::string LoginText(uint32_t flags) {
  if (flags == 0) return "no login needed";
  std::string s = "login for";
  if (flags & SDKSIM_LOGIN_OPEN) s += " opening";
  if (flags & SDKSIM_LOGIN_READ) s += " reading";
  if (flags & SDKSIM_LOGIN_WRITE) s += " writing";
  return s;
}

}  // namespace

SIM_EXPORT void SIM_reset(void) {
  std::lock_guard<std::recursive_mutex> lock(P().mu);
  simcommon::Erase(sdksim::kStateName);
  P().handles.clear();
  P().logged_in.clear();
  P().login_request = sdksim::kLoginRequest;
  simcommon::ClearFaults();
  simcommon::ClearTrace();
}

SIM_EXPORT void SDKSIM_CONTROL(reset)(void) { SIM_reset(); }

SIM_EXPORT int SDKSIM_CONTROL(add_reader)(const char *name) {
  if (name == nullptr || name[0] == '\0' || strlen(name) >= SDK_READER_NAME_SIZE) return 0;
  return Ok(Run([&](State &s, bool &changed) -> SDK_RESULT {
    if (sdksim::FindReader(s, name) != nullptr) return -1;
    Reader rd;
    rd.name = name;
    s.readers.push_back(rd);
    changed = true;
    return 0;
  }));
}

SIM_EXPORT int SDKSIM_CONTROL(remove_reader)(const char *name) {
  if (name == nullptr) return 0;
  return Ok(Run([&](State &s, bool &changed) -> SDK_RESULT {
    for (size_t i = 0; i < s.readers.size(); ++i) {
      if (s.readers[i].name == name) {
        s.readers.erase(s.readers.begin() + static_cast<long>(i));
        changed = true;
        return 0;
      }
    }
    return -1;
  }));
}

SIM_EXPORT int SDKSIM_CONTROL(set_reader_status)(const char *name, uint32_t status) {
  if (name == nullptr) return 0;
  return Ok(Run([&](State &s, bool &changed) -> SDK_RESULT {
    Reader *rd = sdksim::FindReader(s, name);
    if (rd == nullptr) return -1;
    rd->status = status;
    changed = true;
    return 0;
  }));
}

SIM_EXPORT int SDKSIM_CONTROL(insert_token)(const char *reader, const char *serial, const char *label,
                                            const char *pin, uint32_t login_flags) {
  if (reader == nullptr || serial == nullptr || serial[0] == '\0') return 0;
  return Ok(Run([&](State &s, bool &changed) -> SDK_RESULT {
    Reader *rd = sdksim::FindReader(s, reader);
    if (rd == nullptr) return -1;
    Token *t = sdksim::FindToken(s, serial);
    if (t == nullptr) {
      Token nt;
      nt.serial = serial;
      nt.root.id = sdksim::kRootId;
      nt.root.dir = true;
      s.tokens.push_back(nt);
      t = &s.tokens.back();
    }
    if (label != nullptr) t->label = label;
    if (pin != nullptr) {
      t->pin = pin;
      t->retries = SDKSIM_PIN_RETRIES;
    }
    t->flags = login_flags;
    for (Reader &other : s.readers)
      if (other.serial == serial) other.serial.clear();
    if (!rd->serial.empty()) P().logged_in.erase(rd->serial);
    rd->serial = serial;
    changed = true;
    return 0;
  }));
}

SIM_EXPORT int SDKSIM_CONTROL(eject_token)(const char *reader) {
  if (reader == nullptr) return 0;
  return Ok(Run([&](State &s, bool &changed) -> SDK_RESULT {
    Reader *rd = sdksim::FindReader(s, reader);
    if (rd == nullptr || rd->serial.empty()) return -1;
    P().logged_in.erase(rd->serial);
    rd->serial.clear();
    changed = true;
    return 0;
  }));
}

SIM_EXPORT int SDKSIM_CONTROL(set_pin)(const char *serial, const char *pin) {
  if (serial == nullptr || pin == nullptr) return 0;
  return Ok(Run([&](State &s, bool &changed) -> SDK_RESULT {
    Token *t = sdksim::FindToken(s, serial);
    if (t == nullptr) return -1;
    t->pin = pin;
    t->retries = SDKSIM_PIN_RETRIES;
    changed = true;
    return 0;
  }));
}

SIM_EXPORT int SDKSIM_CONTROL(set_capacity)(const char *serial, uint32_t bytes) {
  if (serial == nullptr) return 0;
  return Ok(Run([&](State &s, bool &changed) -> SDK_RESULT {
    Token *t = sdksim::FindToken(s, serial);
    if (t == nullptr) return -1;
    t->capacity = bytes;
    changed = true;
    return 0;
  }));
}

SIM_EXPORT int SDKSIM_CONTROL(set_login_flags)(const char *serial, uint32_t flags) {
  if (serial == nullptr) return 0;
  return Ok(Run([&](State &s, bool &changed) -> SDK_RESULT {
    Token *t = sdksim::FindToken(s, serial);
    if (t == nullptr) return -1;
    t->flags = flags;
    changed = true;
    return 0;
  }));
}

SIM_EXPORT int SDKSIM_CONTROL(logged_in)(const char *serial) {
  std::lock_guard<std::recursive_mutex> lock(P().mu);
  return serial != nullptr && P().logged_in.count(serial) != 0 ? 1 : 0;
}

SIM_EXPORT void SDKSIM_CONTROL(set_login_request)(uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(P().mu);
  P().login_request = static_cast<SDK_RESULT>(value);
}

SIM_EXPORT void SDKSIM_CONTROL(fault)(const char *function, int nth, int32_t result) {
  simcommon::ArmFault(function, nth, result);
}

SIM_EXPORT void SDKSIM_CONTROL(clear_faults)(void) { simcommon::ClearFaults(); }

SIM_EXPORT int SDKSIM_CONTROL(trace)(char *buf, int size) {
  return simcommon::CopyOut(simcommon::Trace(), buf, size);
}

SIM_EXPORT void SDKSIM_CONTROL(clear_trace)(void) { simcommon::ClearTrace(); }

SIM_EXPORT int SDKSIM_CONTROL(call_count)(const char *function) {
  return simcommon::CallCount(function);
}

SIM_EXPORT int SDKSIM_CONTROL(put)(const char *serial, const char *path, const void *data, int len,
                                   uint32_t attr) {
  std::vector<uint16_t> ids;
  if (serial == nullptr || !sdksim::ParsePath(path, &ids) || ids.empty() || len < 0 || len > 0xFFFF ||
      (len > 0 && data == nullptr))
    return 0;
  return Ok(Run([&](State &s, bool &changed) -> SDK_RESULT {
    Token *t = sdksim::FindToken(s, serial);
    if (t == nullptr) return -1;
    Node *parent = ControlParent(*t, ids, true);
    if (parent == nullptr) return -1;
    changed = true;  // directories may have been created
    Node *k = sdksim::Child(*parent, ids.back());
    if (k != nullptr && k->dir) return -1;
    if (k == nullptr) {
      Node f;
      f.id = ids.back();
      parent->kids.push_back(f);
      k = &parent->kids.back();
    }
    k->attr = attr;
    k->data.assign(static_cast<const char *>(data), static_cast<size_t>(len));
    return 0;
  }));
}

SIM_EXPORT int SDKSIM_CONTROL(mkdir)(const char *serial, const char *path) {
  std::vector<uint16_t> ids;
  if (serial == nullptr || !sdksim::ParsePath(path, &ids) || ids.empty()) return 0;
  return Ok(Run([&](State &s, bool &changed) -> SDK_RESULT {
    Token *t = sdksim::FindToken(s, serial);
    if (t == nullptr) return -1;
    Node *parent = ControlParent(*t, ids, true);
    if (parent == nullptr) return -1;
    changed = true;
    Node *k = sdksim::Child(*parent, ids.back());
    if (k != nullptr) return k->dir ? 0 : -1;
    Node d;
    d.id = ids.back();
    d.dir = true;
    parent->kids.push_back(d);
    return 0;
  }));
}

SIM_EXPORT int SDKSIM_CONTROL(get)(const char *serial, const char *path, void *buf, int size) {
  std::vector<uint16_t> ids;
  if (serial == nullptr || !sdksim::ParsePath(path, &ids)) return -1;
  int result = -1;
  Run([&](State &s, bool &) -> SDK_RESULT {
    Token *t = sdksim::FindToken(s, serial);
    if (t == nullptr) return -1;
    Node *n = sdksim::Walk(t->root, ids);
    if (n == nullptr || n->dir) return -1;
    result = static_cast<int>(n->data.size());
    if (buf != nullptr && size > 0)
      memcpy(buf, n->data.data(), n->data.size() < static_cast<size_t>(size) ? n->data.size() : static_cast<size_t>(size));
    return 0;
  });
  return result;
}

SIM_EXPORT int SDKSIM_CONTROL(node)(const char *serial, const char *path, uint32_t *attr) {
  std::vector<uint16_t> ids;
  if (serial == nullptr || !sdksim::ParsePath(path, &ids)) return SDKSIM_ABSENT;
  int kind = SDKSIM_ABSENT;
  Run([&](State &s, bool &) -> SDK_RESULT {
    Token *t = sdksim::FindToken(s, serial);
    if (t == nullptr) return -1;
    Node *n = sdksim::Walk(t->root, ids);
    if (n == nullptr) return -1;
    kind = n->dir ? SDKSIM_DIR : SDKSIM_FILE;
    if (attr != nullptr) *attr = n->attr;
    return 0;
  });
  return kind;
}

SIM_EXPORT int SDKSIM_CONTROL(open_handles)(void) {
  std::lock_guard<std::recursive_mutex> lock(P().mu);
  return static_cast<int>(P().handles.size());
}

// ---- Device tool ------------------------------------------------------------------------

SIM_EXPORT int SIM_init_defaults(void) {
  return Ok(Run([&](State &s, bool &changed) -> SDK_RESULT {
    Reader *rd = sdksim::FindReader(s, sdksim::kDefaultReader);
    if (rd == nullptr) {
      Reader nr;
      nr.name = sdksim::kDefaultReader;
      s.readers.push_back(nr);
      rd = &s.readers.back();
      changed = true;
    }
    Token *t = sdksim::FindToken(s, sdksim::kDefaultSerial);
    if (t == nullptr) {
      Token nt;
      nt.serial = sdksim::kDefaultSerial;
      nt.label = sdksim::kDefaultLabel;
      nt.pin = sdksim::kDefaultPin;
      nt.flags = SDKSIM_LOGIN_WRITE;
      nt.root.id = sdksim::kRootId;
      nt.root.dir = true;
      s.tokens.push_back(nt);
      changed = true;
    }
    if (rd->serial.empty() && !sdksim::Inserted(s, sdksim::kDefaultSerial)) {
      rd->serial = sdksim::kDefaultSerial;
      changed = true;
    }
    return 0;
  }));
}

SIM_EXPORT int SIM_describe(char *buf, int size) {
  std::string out;
  Run([&](State &s, bool &) -> SDK_RESULT {
    char line[512];
    snprintf(line, sizeof(line), "%s (%s): %u reader(s), %u token(s)\n", sdksim::kModule, sdksim::kFamily,
             static_cast<unsigned>(s.readers.size()), static_cast<unsigned>(s.tokens.size()));
    out += line;
    for (const Reader &rd : s.readers) {
      snprintf(line, sizeof(line), "reader \"%s\" status %u: %s%s\n", rd.name.c_str(),
               static_cast<unsigned>(rd.status), rd.serial.empty() ? "no token" : "token ",
               rd.serial.c_str());
      out += line;
    }
    for (const Token &t : s.tokens) {
      snprintf(line, sizeof(line), "token %s label \"%s\", %s, PIN of %u characters, %u retries left%s\n",
               t.serial.c_str(), t.label.c_str(), LoginText(t.flags).c_str(),
               static_cast<unsigned>(t.pin.size()), static_cast<unsigned>(t.retries),
               sdksim::Inserted(s, t.serial) ? "" : " (not inserted)");
      out += line;
      Describe(t.root, 0, &out);
    }
    return 0;
  });
  return simcommon::CopyOut(out, buf, size);
}
