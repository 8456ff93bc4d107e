// Simulated iButton file-system library ibfs32 (ibfs32.dll / libibfs32.so).
//
// The 16 file-system functions of crypto/bio/tmex_abi.h over a model of
// adapter ports and the devices on them, plus IBSIM_* controls for tests
// (sim/ibfs32/ibfs32_sim.h) and the SIM_* functions of the device tool.
//
// Ports. A port is a (type, number) pair. TMExtendedStartSession answers
// IBSIM_ERR_PORT for a port that does not exist, 0 while the port is busy
// (another session of this process holds it, or IBSIM_set_busy says so),
// and otherwise a new session handle (> 0). TMSetup answers the port's
// configured setup result (1 unless set otherwise).
//
// Devices. A port holds at most one device, which may be taken off the
// port without losing its files. A device has a ROM id, a capacity in pages
// of 32 bytes, and a kind: written directly, or through program jobs. Its
// file system is a tree: directories (extension 127) and files (any other
// extension), each named by 4 bytes padded with blanks. Names are kept as
// written and found without regard to ASCII letter case. The root takes one
// page, every directory one page, every file one page per started 32 bytes
// (at least one). A change that would need more pages than the device has
// answers IBSIM_ERR_FULL and changes nothing.
//
// Sessions. Each open session has its own set of open files (at most 4;
// handles 0..3) and, on a device that takes program jobs, an open job.
// TMCreateProgramJob answers 1 on such a device and opens a job (dropping
// the pending one, if any); on a directly written device it answers 0.
// While a job is open, TMCreateFile, TMWriteFile, TMDeleteFile and
// TMDirectoryMR are staged: the session sees them, the device gets them
// only when TMDoProgramJob runs (all or nothing). A job that fails stays
// pending; ending the session drops a pending job. Outside a job every
// change reaches the device at once (the model has no write-once memory).
// TMWriteFile appends to a file created in the session; reading continues
// where the previous read of the handle stopped.
//
// State buffer. The buffer a caller passes holds the working state of one
// session at a time: its current directory and its listing position. A
// call whose session is not the one the buffer holds starts that session's
// working state afresh (root directory, listing from the start), so two
// sessions that take turns on one buffer lose their places.
//
// Persistence. Ports and devices are one blob, "ibfs32", kept through
// simcommon::Update: in NORDAIO_SIM_HOME when set (shared by processes,
// changes made under a cross-process lock), else in this process's memory.
// Sessions, busy ports, faults and the trace belong to the process.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "crypto/bio/tmex_abi.h"
#include "sim/common/sim_common.h"
#include "sim/ibfs32/ibfs32_sim.h"

namespace {

// Name of the one blob that holds every port and device; simcommon::Update, Load and Erase all use
// it, so every store read and write in this module goes through this key.
const char kBlob[] = "ibfs32";
// Header string written first by Serialise. Parse treats a blob with any other header as
// unreadable and starts with an empty store, so a change to the serialised layout must come with a
// new header string.
const char kFormat[] = "ibfs32 store 1";

// ---- Device model ------------------------------------------------------------

struct Node {
  // GetNode refuses any other length. The root's name is all blanks.
  std::string name;  // exactly 4 bytes
  // IBUTTON_EXT_DIR marks a directory and any other value is a file's extension. A directory and a
  // file, or two files that differ only in extension, can therefore share one name in the same
  // directory.
  uint8_t ext = 0;
  // Used only for files; PutNode writes it only when the node is not a directory.
  std::string data;            // a file's bytes
  // The listing cursor of the state buffer is an index into this vector, and deleting an entry
  // shifts the entries after it.
  std::vector<Node> children;  // a directory's entries, in creation order
  bool IsDir() const { return ext == IBUTTON_EXT_DIR; }
};

// While present is false the device keeps its files, but WithView, Change and TMDoProgramJob
// answer as if the port had no device. The control functions still reach it through EditDevice.
struct Device {
  std::string rom;
  int pages = IBSIM_DEFAULT_PAGES;
  // Decides whether TMCreateProgramJob opens a job or answers 0.
  bool jobs = false;
  bool present = true;
  Node root;
};

// setup is the value TMSetup returns for this port. When has_device is false, dev is neither used
// nor serialised.
struct Port {
  int type = 0;
  int number = 0;
  int setup = 1;
  bool has_device = false;
  Device dev;
};

// The whole persisted state. Ports keep their insertion order and are found by a linear search on
// (type, number).
struct Store {
  std::vector<Port> ports;
};

using Chain = std::vector<std::string>;  // directory names from the root

// Only ASCII a-z are changed, so bytes outside that range must match exactly.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Compares letters without regard to case: "key " matches "KEY ", but names of different lengths
// never match.
bool SameName(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

// The all-blank name is the root's name. It is refused for create, delete, mkdir, rmdir and open.
bool Blank(const std::string &name) { return name == std::string(IBUTTON_NAME_LEN, ' '); }

// Copies exactly IBUTTON_NAME_LEN bytes and does not stop at a NUL, so fixed-size name fields are
// taken as they are.
std::string Name4(const char *p) { return std::string(p, IBUTTON_NAME_LEN); }

// Pads a name of up to 4 characters with blanks; false when longer.
bool PadName(const std::string &in, std::string *out) {
  // The name is kept as written, with no change of case. For example, "ab" becomes "ab" followed
  // by two blanks.
  if (in.size() > IBUTTON_NAME_LEN) return false;
  *out = in + std::string(IBUTTON_NAME_LEN - in.size(), ' ');
  return true;
}

// Returns the first directory child whose name matches; files with the same name are skipped.
Node *FindDir(Node &dir, const std::string &name) {
  for (Node &c : dir.children)
    if (c.IsDir() && SameName(c.name, name)) return &c;
  return nullptr;
}

Node *FindFile(Node &dir, const std::string &name, uint8_t ext) {
  // A directory extension never names a file, so asking for it gives null instead of finding a
  // directory.
  if (ext == IBUTTON_EXT_DIR) return nullptr;
  for (Node &c : dir.children)
    if (!c.IsDir() && c.ext == ext && SameName(c.name, name)) return &c;
  return nullptr;
}

// Walks down from the root through directories only. An empty chain yields the root, and the first
// missing level yields null.
Node *Resolve(Device &d, const Chain &chain) {
  Node *n = &d.root;
  for (const std::string &name : chain) {
    n = FindDir(*n, name);
    if (n == nullptr) return nullptr;
  }
  return n;
}

// A file takes ceil(size / page size) pages, at least 1: with 32-byte pages, 0 bytes gives 1, 32
// gives 1 and 33 gives 2. A directory takes 1 page plus its whole subtree, so an empty device
// already uses 1 page, for the root.
int PagesOf(const Node &n) {
  if (!n.IsDir()) {
    int p = static_cast<int>((n.data.size() + IBSIM_PAGE_SIZE - 1) / IBSIM_PAGE_SIZE);
    return p < 1 ? 1 : p;
  }
  int total = 1;
  for (const Node &c : n.children) total += PagesOf(c);
  return total;
}

Device NewDevice(const char *rom, int pages, bool jobs) {
  Device d;
  // A null or empty ROM id is replaced by a fixed default id.
  d.rom = (rom != nullptr && rom[0] != '\0') ? std::string(rom) : std::string("0C00000000000001");
  d.pages = pages;
  d.jobs = jobs;
  d.present = true;
  d.root.name = std::string(IBUTTON_NAME_LEN, ' ');
  d.root.ext = IBUTTON_EXT_DIR;
  return d;
}

// ---- Store serialisation -----------------------------------------------------

void PutNode(simcommon::Writer &w, const Node &n) {
  // Writes the node in pre-order: name, extension, then either the child count followed by each
  // child, or the file's data. GetNode reads the same order.
  w.Str(n.name);
  w.U32(n.ext);
  if (n.IsDir()) {
    w.U32(n.children.size());
    for (const Node &c : n.children) PutNode(w, c);
  } else {
    w.Str(n.data);
  }
}

// depth starts at 0 for the root. Nesting deeper than IBUTTON_MAX_DEPTH + 1 is refused, which
// bounds the recursion on a damaged blob. Names must be exactly IBUTTON_NAME_LEN bytes and
// extensions must fit in a byte. On any failure the partly read node is abandoned, and Parse drops
// the whole store.
bool GetNode(simcommon::Reader &r, Node *n, int depth) {
  unsigned long ext;
  if (depth > IBUTTON_MAX_DEPTH + 1 || !r.Str(&n->name) || n->name.size() != IBUTTON_NAME_LEN ||
      !r.U32(&ext) || ext > 255)
    return false;
  n->ext = static_cast<uint8_t>(ext);
  if (!n->IsDir()) return r.Str(&n->data);
  unsigned long count;
  if (!r.U32(&count)) return false;
  for (unsigned long i = 0; i < count; ++i) {
    Node c;
    if (!GetNode(r, &c, depth + 1)) return false;
    n->children.push_back(std::move(c));
  }
  return true;
}

// Reads the low 32 bits back as a signed value, so a setup result of -3, written as 4294967293, is
// read back as -3.
long Signed(unsigned long v) { return static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(v))); }

// Layout: header, port count, then for each port its type, number, setup and device flag, followed
// by the device fields and node tree only when a device is present.
std::string Serialise(const Store &s) {
  simcommon::Writer w;
  w.Str(kFormat);
  w.U32(s.ports.size());
  for (const Port &p : s.ports) {
    w.U32(static_cast<unsigned long>(p.type));
    w.U32(static_cast<unsigned long>(p.number));
    // setup may be negative, so it is written as its 32-bit pattern, which Signed reverses.
    w.U32(static_cast<unsigned long>(static_cast<uint32_t>(p.setup)));
    w.U32(p.has_device ? 1 : 0);
    if (p.has_device) {
      w.Str(p.dev.rom);
      w.U32(static_cast<unsigned long>(p.dev.pages));
      w.U32(p.dev.jobs ? 1 : 0);
      w.U32(p.dev.present ? 1 : 0);
      PutNode(w, p.dev.root);
    }
  }
  return w.data();
}

// An empty or unreadable blob is an empty store.
Store Parse(const std::string &blob) {
  Store s;
  // An empty blob means nothing is stored yet; it gives an empty store without a message.
  if (blob.empty()) return s;
  simcommon::Reader r(blob);
  std::string format;
  unsigned long count;
  // A wrong header or a missing count prints a warning and gives an empty store.
  if (!r.Str(&format) || format != kFormat || !r.U32(&count)) {
    fprintf(stderr, "ibfs32 simulator: stored devices unreadable, starting empty\n");
    return Store();
  }
  for (unsigned long i = 0; i < count; ++i) {
    Port p;
    unsigned long type, number, setup, has, pages, jobs, present;
    // A truncated or damaged port record drops every port read so far, and no message is printed.
    if (!r.U32(&type) || !r.U32(&number) || !r.U32(&setup) || !r.U32(&has)) return Store();
    p.type = static_cast<int>(type);
    p.number = static_cast<int>(number);
    p.setup = static_cast<int>(Signed(setup));
    p.has_device = has != 0;
    if (p.has_device) {
      if (!r.Str(&p.dev.rom) || !r.U32(&pages) || !r.U32(&jobs) || !r.U32(&present) ||
          !GetNode(r, &p.dev.root, 0))
        return Store();
      p.dev.pages = static_cast<int>(pages);
      p.dev.jobs = jobs != 0;
      p.dev.present = present != 0;
    }
    s.ports.push_back(std::move(p));
  }
  return s;
}

// Returns a pointer into s.ports, which stays valid only until the vector grows.
Port *FindPort(Store &s, int type, int number) {
  for (Port &p : s.ports)
    if (p.type == type && p.number == number) return &p;
  return nullptr;
}

// Runs fn on the stored ports and devices; writes them back when fn
// returns true.
bool EditStore(const std::function<bool(Store &)> &fn) {
  // The whole store is parsed, edited and serialised inside simcommon::Update. When fn returns
  // false the callback returns false and the blob is left as it was.
  return simcommon::Update(kBlob, [&fn](std::string &blob) {
    Store s = Parse(blob);
    if (!fn(s)) return false;
    blob = Serialise(s);
    return true;
  });
}

// ---- Changes -------------------------------------------------------------------

enum OpKind { kCreate, kAppend, kDelete, kMkdir, kRmdir };

// One change, recorded with the directory chain it was made in, so a staged op replays against the
// same path whatever the current directory is later. data is used only by kAppend.
struct Op {
  OpKind kind;
  Chain dir;
  std::string name;
  uint8_t ext;
  std::string data;
};

// Returns 1 on success or an IBSIM_ERR_* code, and each failing case returns before changing d. It
// does not check capacity; ApplyChecked adds that.
int16_t Apply(Device &d, const Op &op) {
  Node *dir = Resolve(d, op.dir);
  if (dir == nullptr) return IBSIM_ERR_NO_PATH;
  switch (op.kind) {
    case kCreate: {
      // Creating a file with the directory extension is refused here; directories are made through
      // kMkdir.
      if (Blank(op.name) || op.ext == IBUTTON_EXT_DIR) return IBSIM_ERR_BAD_NAME;
      if (FindFile(*dir, op.name, op.ext) != nullptr) return IBSIM_ERR_EXISTS;
      Node n;
      n.name = op.name;
      n.ext = op.ext;
      dir->children.push_back(std::move(n));
      return 1;
    }
    case kAppend: {
      Node *f = FindFile(*dir, op.name, op.ext);
      if (f == nullptr) return IBSIM_ERR_NOT_FOUND;
      f->data += op.data;
      return 1;
    }
    // FindFile never matches the directory extension, so deleting with extension 127 answers
    // IBSIM_ERR_NOT_FOUND.
    case kDelete: {
      if (Blank(op.name)) return IBSIM_ERR_BAD_NAME;
      Node *f = FindFile(*dir, op.name, op.ext);
      if (f == nullptr) return IBSIM_ERR_NOT_FOUND;
      // FindFile returns a pointer into children, so the pointer is turned into an index for
      // erase.
      dir->children.erase(dir->children.begin() + (f - dir->children.data()));
      return 1;
    }
    case kMkdir: {
      if (Blank(op.name)) return IBSIM_ERR_BAD_NAME;
      if (FindDir(*dir, op.name) != nullptr) return IBSIM_ERR_EXISTS;
      Node n;
      n.name = op.name;
      n.ext = IBUTTON_EXT_DIR;
      dir->children.push_back(std::move(n));
      return 1;
    }
    case kRmdir: {
      if (Blank(op.name)) return IBSIM_ERR_BAD_NAME;
      Node *sub = FindDir(*dir, op.name);
      if (sub == nullptr) return IBSIM_ERR_NOT_FOUND;
      // Only an empty directory can be removed.
      if (!sub->children.empty()) return IBSIM_ERR_NOT_EMPTY;
      dir->children.erase(dir->children.begin() + (sub - dir->children.data()));
      return 1;
    }
  }
  // Reached only for a kind outside OpKind.
  return IBSIM_ERR_ARGUMENT;
}

// Applies a change and checks the capacity; d is left changed only on 1.
int16_t ApplyChecked(Device &d, const Op &op) {
  // The whole device tree is copied, so the change is all or nothing. For example, a 4-page device
  // holding the root, one directory and two one-page files is full: creating another file would
  // need 5 pages, so the call answers IBSIM_ERR_FULL and d is untouched.
  Device copy = d;
  int16_t rc = Apply(copy, op);
  if (rc != 1) return rc;
  if (PagesOf(copy.root) > copy.pages) return IBSIM_ERR_FULL;
  d = std::move(copy);
  return 1;
}

// ---- Sessions ------------------------------------------------------------------

struct OpenFile {
  // The directory that was current when the file was opened. Later directory changes do not move
  // the handle.
  Chain dir;
  std::string name;
  uint8_t ext = 0;
  // Set only by TMCreateFile. Write handles refuse reads and read handles refuse writes.
  bool write = false;
  // Read offset, advanced by the bytes each successful TMReadFile returns.
  size_t pos = 0;
};

// type and number are copied when the session starts, so later calls look the port up again by
// them. files maps handle numbers 0 to IBSIM_MAX_HANDLES-1 to open files.
struct Session {
  int type = 0;
  int number = 0;
  bool job = false;
  std::vector<Op> staged;
  std::map<int, OpenFile> files;
};

// calls is how many more session starts are refused; until is a deadline, and starts before it are
// refused once calls has run out.
struct Busy {
  int calls = 0;
  std::chrono::steady_clock::time_point until;
};

struct Globals {
  // Every export takes this lock before touching sessions, busy ports or the store, and helpers
  // such as FindSession expect it to be held.
  std::mutex mu;  // guards everything here
  std::map<int32_t, Session> sessions;
  std::map<std::pair<int, int>, Busy> busy;
  // Wraps back to 1 after 0x7FFFFFFF, so session handles stay positive.
  int32_t next_session = 1;
};

Globals &G() {
  // Allocated on first use and never deleted, so the object is not destroyed with other statics at
  // process exit.
  static Globals *g = new Globals();
  return *g;
}

// The returned pointer stays valid until that session is erased.
Session *FindSession(int32_t id) {
  auto it = G().sessions.find(id);
  return it == G().sessions.end() ? nullptr : &it->second;
}

// The working state a session keeps in the caller's state buffer.
struct SimState {
  // LoadState compares this to kStateMagic to tell whether the buffer holds this layout.
  uint32_t magic;
  // The session whose working state the buffer holds.
  int32_t session;
  // Number of entries in names that are in use; 0 means the root.
  uint8_t depth;
  // Levels beyond depth are filled with blanks by SetCurrentDir.
  char names[IBUTTON_MAX_DEPTH][IBUTTON_NAME_LEN];
  // Index of the next child TMNextFile reports in the current directory.
  int32_t cursor;
};
// LoadState and StoreState copy sizeof(SimState) bytes, so the caller's buffer of
// IBUTTON_STATE_BUFFER_SIZE bytes must hold the struct.
static_assert(sizeof(SimState) <= IBUTTON_STATE_BUFFER_SIZE, "state fits the buffer");
const uint32_t kStateMagic = 0x31534D54u;

// Reads the session's working state from the buffer, starting it afresh
// when the buffer holds another session's.
SimState LoadState(void *buffer, int32_t session) {
  SimState s;
  // Copies the first sizeof(SimState) bytes of the caller's buffer, whatever they hold.
  memcpy(&s, buffer, sizeof(s));
  // A depth above the limit also counts as foreign, so CurrentDir never reads past the names
  // array. A fresh state means the root directory and a listing from the start.
  if (s.magic != kStateMagic || s.session != session || s.depth > IBUTTON_MAX_DEPTH) {
    memset(&s, 0, sizeof(s));
    s.magic = kStateMagic;
    s.session = session;
  }
  return s;
}

// Callers store the state even when the operation then fails, so the buffer always carries this
// session's stamp.
void StoreState(void *buffer, const SimState &s) { memcpy(buffer, &s, sizeof(s)); }

Chain CurrentDir(const SimState &s) {
  Chain c;
  for (int i = 0; i < s.depth; ++i) c.push_back(Name4(s.names[i]));
  return c;
}

// Also resets the listing cursor, so a listing after a directory change starts from the first
// entry.
void SetCurrentDir(SimState *s, const Chain &c) {
  s->depth = static_cast<uint8_t>(c.size());
  memset(s->names, ' ', sizeof(s->names));
  for (size_t i = 0; i < c.size(); ++i) memcpy(s->names[i], c[i].data(), IBUTTON_NAME_LEN);
  s->cursor = 0;
}

// Runs fn on the session's view of its device: the stored device with the
// staged program job applied. No device: IBSIM_ERR_NO_DEVICE.
int16_t WithView(const Session &s, const std::function<int16_t(Device &)> &fn) {
  // Stays IBSIM_ERR_NO_DEVICE when the port is gone, has no device, or its device is taken off.
  int16_t rc = IBSIM_ERR_NO_DEVICE;
  // The callback always returns false, so the blob is never rewritten here and anything fn does to
  // the view is discarded.
  simcommon::Update(kBlob, [&](std::string &blob) {
    Store st = Parse(blob);
    Port *p = FindPort(st, s.type, s.number);
    if (p == nullptr || !p->has_device || !p->dev.present) return false;
    Device view = p->dev;
    for (const Op &op : s.staged) {
      // Staged ops are replayed on the copy without a capacity check. If one no longer applies,
      // for example because another process removed its directory, the call answers
      // IBSIM_ERR_NO_PATH.
      if (Apply(view, op) != 1) {
        rc = IBSIM_ERR_NO_PATH;  // the device changed under the job
        return false;
      }
    }
    rc = fn(view);
    return false;
  });
  return rc;
}

// Makes a change in the session: staged in an open job, else stored at
// once. *free_pages receives the pages left afterwards.
int16_t Change(Session &s, const Op &op, int *free_pages) {
  int16_t rc = IBSIM_ERR_NO_DEVICE;
  simcommon::Update(kBlob, [&](std::string &blob) {
    Store st = Parse(blob);
    Port *p = FindPort(st, s.type, s.number);
    if (p == nullptr || !p->has_device || !p->dev.present) return false;
    Device view = p->dev;
    for (const Op &staged : s.staged) {
      if (Apply(view, staged) != 1) {
        rc = IBSIM_ERR_NO_PATH;
        return false;
      }
    }
    // Checks capacity on the stored device plus the pending job plus this op, so staged changes
    // count against the space.
    rc = ApplyChecked(view, op);
    if (rc != 1) return false;
    // Example: a device of 16 pages whose view uses 5 pages after the change reports 11.
    if (free_pages != nullptr) *free_pages = view.pages - PagesOf(view.root);
    // Inside a job the op is only appended to the session's staged list, and the blob is left
    // unchanged.
    if (s.job) {
      s.staged.push_back(op);
      return false;
    }
    // With no open job the staged list is always empty, because it is cleared whenever job is set
    // false. The stored device therefore becomes the old device plus this op.
    p->dev = std::move(view);
    blob = Serialise(st);
    return true;
  });
  return rc;
}

void FillEntry(IBUTTON_ENTRY *e, const Node &n) {
  // Zeroes the entry first, so vendor bytes not set below stay 0.
  memset(e, 0, sizeof(*e));
  memcpy(e->name, n.name.data(), IBUTTON_NAME_LEN);
  e->ext = n.ext;
  size_t size = n.IsDir() ? 0 : n.data.size();
  // vendor[0] and vendor[1] hold the size low byte first, so sizes wrap at 65536: a 300-byte file
  // gives 0x2C, 0x01. Directories report size 0.
  e->vendor[0] = static_cast<uint8_t>(size & 0xFF);
  e->vendor[1] = static_cast<uint8_t>((size >> 8) & 0xFF);
  // Low byte of the page count; for a directory this counts its whole subtree.
  e->vendor[2] = static_cast<uint8_t>(PagesOf(n) & 0xFF);
}

// ---- Trace text ------------------------------------------------------------------

std::string Fmt(const char *format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  // vsnprintf cuts the text at 255 characters, so a longer trace argument is shortened.
  vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  return buf;
}

// Every byte outside printable ASCII becomes '?', so names with control or high bytes cannot break
// a trace line.
std::string Printable(const char *p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (p[i] >= 0x20 && p[i] < 0x7F) ? p[i] : '?';
  return out;
}

std::string EntryText(const IBUTTON_ENTRY *e) {
  if (e == nullptr) return "NULL";
  // For example, the name KEY followed by a blank with extension 5 gives 'KEY '.5.
  return "'" + Printable(e->name, IBUTTON_NAME_LEN) + "'." + std::to_string(e->ext);
}

// Starts with the ref character and joins names with a backslash. count is clamped so only the
// names array is read, and an oversized count is appended as " count=N".
std::string DirText(const IBUTTON_DIR_PATH *d) {
  if (d == nullptr) return "NULL";
  std::string out(1, d->ref);
  int n = d->count > IBUTTON_MAX_DEPTH ? IBUTTON_MAX_DEPTH : d->count;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\\';
    out += "'" + Printable(d->names[i], IBUTTON_NAME_LEN) + "'";
  }
  if (d->count > IBUTTON_MAX_DEPTH) out += Fmt(" count=%d", d->count);
  return out;
}

// The export hands its name and argument text to simcommon::Enter. When Enter answers true, the
// export returns the value placed in forced_, cast to int16_t, without doing its work.
#define SIM_ENTER(fn, args)                                                    \
  do {                                                                         \
    long forced_;                                                              \
    if (simcommon::Enter(fn, (args), &forced_)) return static_cast<int16_t>(forced_); \
  } while (0)

// ---- Control helpers ---------------------------------------------------------------

bool ValidPort(int type, int number) { return type >= 0 && type <= 15 && number >= 0 && number <= 15; }

// Splits a control path into directory names (padded) and, when
// want_file, the file's name and extension.
bool SplitPath(const char *path, bool want_file, Chain *dirs, std::string *name, uint8_t *ext) {
  // Both '\' and '/' separate components, and empty components are skipped, so "/A//B" is the
  // chain A, B.
  if (path == nullptr) return false;
  std::vector<std::string> parts;
  std::string cur;
  for (const char *p = path;; ++p) {
    if (*p == '\\' || *p == '/' || *p == '\0') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
  // A file path needs at least one component, the file itself.
  if (want_file && parts.empty()) return false;
  size_t ndirs = want_file ? parts.size() - 1 : parts.size();
  if (ndirs > IBUTTON_MAX_DEPTH) return false;
  for (size_t i = 0; i < ndirs; ++i) {
    std::string padded;
    if (!PadName(parts[i], &padded)) return false;
    dirs->push_back(padded);
  }
  if (!want_file) return true;
  std::string file = parts.back();
  // The last dot starts the extension: "a.b.5" gives the name "a.b" and extension 5, and a name
  // with no dot gets extension 0.
  size_t dot = file.rfind('.');
  long e = 0;
  if (dot != std::string::npos) {
    std::string digits = file.substr(dot + 1);
    // The extension must be 1 to 3 decimal digits; "KEY.", "KEY.x" and "KEY.1000" are refused.
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    e = strtol(digits.c_str(), nullptr, 10);
    file.resize(dot);
  }
  // Refuses extensions above 255, the directory extension, an empty name and names longer than 4
  // characters. "X.300" fails here.
  if (e > 255 || e == IBUTTON_EXT_DIR || file.empty() || !PadName(file, name)) return false;
  *ext = static_cast<uint8_t>(e);
  return true;
}

// Runs fn on the device of a port; writes the store back when fn returns
// true. False for an unknown port or a port without a device.
bool EditDevice(int type, int number, const std::function<bool(Device &)> &fn) {
  // Does not look at present, so controls reach a device that is taken off its port.
  return EditStore([&](Store &s) {
    Port *p = FindPort(s, type, number);
    if (p == nullptr || !p->has_device) return false;
    return fn(p->dev);
  });
}

// Strips trailing blanks for display: "AB" followed by two blanks shows as "AB".
std::string TrimName(const std::string &n) {
  std::string t = n;
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// Each directory is printed with a trailing backslash, followed by its contents. Each file is
// printed as its name, a dot, the extension in three digits, and its size: "\KEY.005 12".
void ListTree(const Node &dir, const std::string &prefix, std::string *out) {
  for (const Node &c : dir.children) {
    std::string shown = prefix + TrimName(c.name);
    if (c.IsDir()) {
      *out += shown + "\\\n";
      ListTree(c, shown + "\\", out);
    } else {
      *out += shown + Fmt(".%03d %d\n", c.ext, static_cast<int>(c.data.size()));
    }
  }
}

// Returns the lowest unused handle, or -1 when all IBSIM_MAX_HANDLES handles are open.
int FreeHandle(const Session &s) {
  for (int h = 0; h < IBSIM_MAX_HANDLES; ++h)
    if (s.files.find(h) == s.files.end()) return h;
  return -1;
}

// TMFirstFile / TMNextFile.
int16_t ListEntry(int32_t session, void *state, IBUTTON_ENTRY *entry, bool first) {
  std::lock_guard<std::mutex> lock(G().mu);
  Session *s = FindSession(session);
  if (s == nullptr) return IBSIM_ERR_SESSION;
  if (state == nullptr || entry == nullptr) return IBSIM_ERR_ARGUMENT;
  SimState st = LoadState(state, session);
  // TMFirstFile restarts the listing; TMNextFile continues from the stored cursor.
  if (first) st.cursor = 0;
  Chain cur = CurrentDir(st);
  int16_t rc = WithView(*s, [&](Device &d) -> int16_t {
    Node *dir = Resolve(d, cur);
    if (dir == nullptr) return IBSIM_ERR_NO_PATH;
    // At the end of the listing the call answers 0 and leaves the cursor where it is, so further
    // TMNextFile calls keep answering 0.
    if (st.cursor < 0 || static_cast<size_t>(st.cursor) >= dir->children.size()) return 0;
    FillEntry(entry, dir->children[static_cast<size_t>(st.cursor)]);
    ++st.cursor;
    return 1;
  });
  // The state is stored even on failure. The cursor has advanced only when an entry was filled.
  StoreState(state, st);
  return rc;
}

// Clears this process's sessions, busy ports, faults and trace, and erases the stored ports and
// devices.
void ResetAll() {
  std::lock_guard<std::mutex> lock(G().mu);
  G().sessions.clear();
  G().busy.clear();
  simcommon::Erase(kBlob);
  simcommon::ClearFaults();
  simcommon::ClearTrace();
}

}  // namespace

extern "C" {

// ---- The file-system library -------------------------------------------------------

SIM_EXPORT int32_t SIM_CALL TMExtendedStartSession(int16_t port_num, int16_t port_type, void *session_options) {
  long forced;
  // Calls Enter directly because the result is int32_t, and SIM_ENTER casts forced results to
  // int16_t.
  if (simcommon::Enter("TMExtendedStartSession", Fmt("num=%d type=%d", port_num, port_type), &forced))
    return static_cast<int32_t>(forced);
  std::lock_guard<std::mutex> lock(G().mu);
  bool exists = false;
  // Reads the store only; the callback returns false, so nothing is written.
  simcommon::Update(kBlob, [&](std::string &blob) {
    Store s = Parse(blob);
    exists = FindPort(s, port_type, port_num) != nullptr;
    return false;
  });
  if (!exists) return IBSIM_ERR_PORT;
  auto b = G().busy.find(std::make_pair(static_cast<int>(port_type), static_cast<int>(port_num)));
  if (b != G().busy.end()) {
    // Refused calls are used up first, and each refused start takes one. After they are gone the
    // deadline applies. For example, busy with calls=2 and no time refuses two starts and lets the
    // third through.
    if (b->second.calls > 0) {
      --b->second.calls;
      return 0;
    }
    if (std::chrono::steady_clock::now() < b->second.until) return 0;
  }
  // A process holds at most one session per port, so a second start on the same port answers 0
  // until the first ends.
  for (const auto &kv : G().sessions)
    if (kv.second.type == port_type && kv.second.number == port_num) return 0;
  int32_t id = G().next_session;
  G().next_session = id >= 0x7FFFFFFF ? 1 : id + 1;
  Session s;
  s.type = port_type;
  s.number = port_num;
  G().sessions[id] = std::move(s);
  return id;
}

// Erasing the session also drops its pending job and open file handles.
SIM_EXPORT int16_t SIM_CALL TMEndSession(int32_t session) {
  SIM_ENTER("TMEndSession", Fmt("s=%d", session));
  std::lock_guard<std::mutex> lock(G().mu);
  if (G().sessions.erase(session) == 0) return IBSIM_ERR_SESSION;
  return 1;
}

SIM_EXPORT int16_t SIM_CALL TMSetup(int32_t session) {
  SIM_ENTER("TMSetup", Fmt("s=%d", session));
  std::lock_guard<std::mutex> lock(G().mu);
  Session *s = FindSession(session);
  if (s == nullptr) return IBSIM_ERR_SESSION;
  int setup = IBSIM_ERR_PORT;
  simcommon::Update(kBlob, [&](std::string &blob) {
    Store st = Parse(blob);
    Port *p = FindPort(st, s->type, s->number);
    // A port removed after the session started leaves IBSIM_ERR_PORT, which is returned.
    if (p != nullptr) setup = p->setup;
    return false;
  });
  return static_cast<int16_t>(setup);
}

SIM_EXPORT int16_t SIM_CALL TMFirst(int32_t session, void *state) {
  SIM_ENTER("TMFirst", Fmt("s=%d", session));
  std::lock_guard<std::mutex> lock(G().mu);
  Session *s = FindSession(session);
  if (s == nullptr) return IBSIM_ERR_SESSION;
  if (state == nullptr) return IBSIM_ERR_ARGUMENT;
  // Stamps the buffer with this session, starting from the current working state or a fresh one.
  StoreState(state, LoadState(state, session));
  // Checks only that the device is reachable and any staged job still replays. Every failure is
  // answered as 0.
  int16_t rc = WithView(*s, [](Device &) -> int16_t { return 1; });
  return rc == 1 ? 1 : 0;
}

SIM_EXPORT int16_t SIM_CALL TMChangeDirectory(int32_t session, void *state, int16_t operation,
                                              IBUTTON_DIR_PATH *dir) {
  SIM_ENTER("TMChangeDirectory", Fmt("s=%d op=%d dir=", session, operation) + DirText(dir));
  std::lock_guard<std::mutex> lock(G().mu);
  Session *s = FindSession(session);
  if (s == nullptr) return IBSIM_ERR_SESSION;
  if (state == nullptr || dir == nullptr) return IBSIM_ERR_ARGUMENT;
  SimState st = LoadState(state, session);
  if (operation == 1) {  // read the current directory
    // Operation 1 blank-fills the whole path, then copies the depth and every name slot, with '\'
    // as ref.
    memset(dir, ' ', sizeof(*dir));
    dir->count = st.depth;
    dir->ref = '\\';
    memcpy(dir->names, st.names, sizeof(dir->names));
    StoreState(state, st);
    return 1;
  }
  if (operation != 0 || dir->count > IBUTTON_MAX_DEPTH) return IBSIM_ERR_ARGUMENT;
  Chain chain;
  // A ref of '.' makes the path relative to the current directory, '\' makes it absolute from the
  // root, and any other ref is refused.
  if (dir->ref == '.')
    chain = CurrentDir(st);
  else if (dir->ref != '\\')
    return IBSIM_ERR_ARGUMENT;
  for (int i = 0; i < dir->count; ++i) chain.push_back(Name4(dir->names[i]));
  // A relative path is refused when the current depth plus its count exceeds the limit.
  if (chain.size() > IBUTTON_MAX_DEPTH) return IBSIM_ERR_ARGUMENT;
  int16_t rc = WithView(*s, [&](Device &d) -> int16_t {
    return Resolve(d, chain) == nullptr ? IBSIM_ERR_NO_PATH : 1;
  });
  // On failure the current directory stays as it was, but the state is still stored.
  if (rc == 1) SetCurrentDir(&st, chain);
  StoreState(state, st);
  return rc;
}

SIM_EXPORT int16_t SIM_CALL TMFirstFile(int32_t session, void *state, IBUTTON_ENTRY *entry) {
  SIM_ENTER("TMFirstFile", Fmt("s=%d", session));
  return ListEntry(session, state, entry, true);
}

SIM_EXPORT int16_t SIM_CALL TMNextFile(int32_t session, void *state, IBUTTON_ENTRY *entry) {
  SIM_ENTER("TMNextFile", Fmt("s=%d", session));
  return ListEntry(session, state, entry, false);
}

SIM_EXPORT int16_t SIM_CALL TMOpenFile(int32_t session, void *state, IBUTTON_ENTRY *entry) {
  SIM_ENTER("TMOpenFile", Fmt("s=%d file=", session) + EntryText(entry));
  std::lock_guard<std::mutex> lock(G().mu);
  Session *s = FindSession(session);
  if (s == nullptr) return IBSIM_ERR_SESSION;
  if (state == nullptr || entry == nullptr) return IBSIM_ERR_ARGUMENT;
  SimState st = LoadState(state, session);
  // The buffer is stamped before the checks below, so even a failed open leaves it holding this
  // session.
  StoreState(state, st);
  OpenFile f;
  f.dir = CurrentDir(st);
  f.name = Name4(entry->name);
  f.ext = entry->ext;
  if (Blank(f.name)) return IBSIM_ERR_BAD_NAME;
  // Handles are checked before the device is touched, so a fifth open answers IBSIM_ERR_HANDLES
  // even for a missing file.
  int h = FreeHandle(*s);
  if (h < 0) return IBSIM_ERR_HANDLES;
  int16_t rc = WithView(*s, [&](Device &d) -> int16_t {
    Node *dir = Resolve(d, f.dir);
    if (dir == nullptr) return IBSIM_ERR_NO_PATH;
    return FindFile(*dir, f.name, f.ext) == nullptr ? IBSIM_ERR_NOT_FOUND : 1;
  });
  if (rc != 1) return rc;
  // The handle remembers the path, not the node. Each read looks the file up again in the
  // session's view.
  s->files[h] = f;
  return static_cast<int16_t>(h);
}

SIM_EXPORT int16_t SIM_CALL TMCreateFile(int32_t session, void *state, int16_t *count, IBUTTON_ENTRY *entry) {
  SIM_ENTER("TMCreateFile", Fmt("s=%d file=", session) + EntryText(entry));
  std::lock_guard<std::mutex> lock(G().mu);
  Session *s = FindSession(session);
  if (s == nullptr) return IBSIM_ERR_SESSION;
  if (state == nullptr || entry == nullptr) return IBSIM_ERR_ARGUMENT;
  SimState st = LoadState(state, session);
  StoreState(state, st);
  int h = FreeHandle(*s);
  if (h < 0) return IBSIM_ERR_HANDLES;
  // The file is created in the current directory. A name or extension already used there answers
  // IBSIM_ERR_EXISTS from Apply.
  Op op{kCreate, CurrentDir(st), Name4(entry->name), entry->ext, std::string()};
  int free_pages = 0;
  int16_t rc = Change(*s, op, &free_pages);
  if (rc != 1) return rc;
  // count receives the free pages after the creation, capped at 0x7FFF.
  if (count != nullptr) *count = static_cast<int16_t>(free_pages > 0x7FFF ? 0x7FFF : free_pages);
  OpenFile f;
  f.dir = op.dir;
  f.name = op.name;
  f.ext = op.ext;
  // The new handle can only append; reading the file needs a separate TMOpenFile.
  f.write = true;
  s->files[h] = f;
  return static_cast<int16_t>(h);
}

SIM_EXPORT int16_t SIM_CALL TMCloseFile(int32_t session, void *state, int16_t handle) {
  SIM_ENTER("TMCloseFile", Fmt("s=%d h=%d", session, handle));
  std::lock_guard<std::mutex> lock(G().mu);
  Session *s = FindSession(session);
  if (s == nullptr) return IBSIM_ERR_SESSION;
  // Closing only forgets the handle and never touches the device.
  if (s->files.erase(handle) == 0) return IBSIM_ERR_HANDLE;
  return 1;
}

SIM_EXPORT int16_t SIM_CALL TMReadFile(int32_t session, void *state, int16_t handle, uint8_t *buffer,
                                       int16_t max_len) {
  SIM_ENTER("TMReadFile", Fmt("s=%d h=%d max=%d", session, handle, max_len));
  std::lock_guard<std::mutex> lock(G().mu);
  Session *s = FindSession(session);
  if (s == nullptr) return IBSIM_ERR_SESSION;
  // A negative max_len is refused; 0 reads nothing and answers 0.
  if (state == nullptr || buffer == nullptr || max_len < 0) return IBSIM_ERR_ARGUMENT;
  auto it = s->files.find(handle);
  if (it == s->files.end()) return IBSIM_ERR_HANDLE;
  OpenFile &f = it->second;
  // A write handle from TMCreateFile cannot be read.
  if (f.write) return IBSIM_ERR_ACCESS;
  size_t got = 0;
  int16_t rc = WithView(*s, [&](Device &d) -> int16_t {
    Node *dir = Resolve(d, f.dir);
    if (dir == nullptr) return IBSIM_ERR_NO_PATH;
    Node *file = FindFile(*dir, f.name, f.ext);
    if (file == nullptr) return IBSIM_ERR_NOT_FOUND;
    // A position at or past the end gives 0 bytes, which tells the caller the file has been read
    // to its end.
    size_t left = file->data.size() > f.pos ? file->data.size() - f.pos : 0;
    got = left < static_cast<size_t>(max_len) ? left : static_cast<size_t>(max_len);
    if (got > 0) memcpy(buffer, file->data.data() + f.pos, got);
    return 1;
  });
  if (rc != 1) return rc;
  // The position advances only after a successful read.
  f.pos += got;
  return static_cast<int16_t>(got);
}

SIM_EXPORT int16_t SIM_CALL TMWriteFile(int32_t session, void *state, int16_t handle, const uint8_t *data,
                                        int16_t len) {
  SIM_ENTER("TMWriteFile", Fmt("s=%d h=%d len=%d", session, handle, len));
  std::lock_guard<std::mutex> lock(G().mu);
  Session *s = FindSession(session);
  if (s == nullptr) return IBSIM_ERR_SESSION;
  // A zero-length write with null data is allowed. It still goes through Change and its capacity
  // check.
  if (state == nullptr || len < 0 || (data == nullptr && len > 0)) return IBSIM_ERR_ARGUMENT;
  auto it = s->files.find(handle);
  if (it == s->files.end()) return IBSIM_ERR_HANDLE;
  const OpenFile &f = it->second;
  if (!f.write) return IBSIM_ERR_ACCESS;
  // Each write is a separate append op, so inside a job every write is staged on its own and
  // replayed in order.
  Op op{kAppend, f.dir, f.name, f.ext,
        std::string(reinterpret_cast<const char *>(data), static_cast<size_t>(len))};
  int16_t rc = Change(*s, op, nullptr);
  // Success answers the full len; there are no partial writes.
  return rc == 1 ? len : rc;
}

SIM_EXPORT int16_t SIM_CALL TMDeleteFile(int32_t session, void *state, IBUTTON_ENTRY *entry) {
  SIM_ENTER("TMDeleteFile", Fmt("s=%d file=", session) + EntryText(entry));
  std::lock_guard<std::mutex> lock(G().mu);
  Session *s = FindSession(session);
  if (s == nullptr) return IBSIM_ERR_SESSION;
  if (state == nullptr || entry == nullptr) return IBSIM_ERR_ARGUMENT;
  SimState st = LoadState(state, session);
  StoreState(state, st);
  // Works on files of the current directory only. Directories are removed with TMDirectoryMR
  // operation 1, and handles still open on the file then answer IBSIM_ERR_NOT_FOUND.
  Op op{kDelete, CurrentDir(st), Name4(entry->name), entry->ext, std::string()};
  return Change(*s, op, nullptr);
}

SIM_EXPORT int16_t SIM_CALL TMDirectoryMR(int32_t session, void *state, int16_t operation,
                                          IBUTTON_ENTRY *entry) {
  SIM_ENTER("TMDirectoryMR", Fmt("s=%d op=%d name=", session, operation) + EntryText(entry));
  std::lock_guard<std::mutex> lock(G().mu);
  Session *s = FindSession(session);
  if (s == nullptr) return IBSIM_ERR_SESSION;
  if (state == nullptr || entry == nullptr || (operation != 0 && operation != 1)) return IBSIM_ERR_ARGUMENT;
  SimState st = LoadState(state, session);
  StoreState(state, st);
  // Operation 0 makes a directory in the current directory; operation 1 removes an empty one.
  Op op{operation == 0 ? kMkdir : kRmdir, CurrentDir(st), Name4(entry->name), IBUTTON_EXT_DIR,
        std::string()};
  return Change(*s, op, nullptr);
}

SIM_EXPORT int16_t SIM_CALL TMCreateProgramJob(int32_t session, void *state) {
  SIM_ENTER("TMCreateProgramJob", Fmt("s=%d", session));
  std::lock_guard<std::mutex> lock(G().mu);
  Session *s = FindSession(session);
  if (s == nullptr) return IBSIM_ERR_SESSION;
  if (state == nullptr) return IBSIM_ERR_ARGUMENT;
  bool jobs = false;
  // A session with nothing staged reads the device as stored, so the jobs flag is found even when
  // the old pending job no longer replays.
  Session plain;  // the device as stored, without a pending job
  plain.type = s->type;
  plain.number = s->number;
  int16_t rc = WithView(plain, [&](Device &d) -> int16_t {
    jobs = d.jobs;
    return 1;
  });
  if (rc != 1) return rc;
  // Any pending job is dropped before the new one opens. On a directly written device job becomes
  // false, so later changes are stored at once.
  s->staged.clear();
  s->job = jobs;
  return jobs ? 1 : 0;
}

SIM_EXPORT int16_t SIM_CALL TMDoProgramJob(int32_t session, void *state) {
  SIM_ENTER("TMDoProgramJob", Fmt("s=%d", session));
  std::lock_guard<std::mutex> lock(G().mu);
  Session *s = FindSession(session);
  if (s == nullptr) return IBSIM_ERR_SESSION;
  if (state == nullptr) return IBSIM_ERR_ARGUMENT;
  if (!s->job) return IBSIM_ERR_NO_JOB;
  int16_t rc = IBSIM_ERR_NO_DEVICE;
  simcommon::Update(kBlob, [&](std::string &blob) {
    Store st = Parse(blob);
    Port *p = FindPort(st, s->type, s->number);
    if (p == nullptr || !p->has_device || !p->dev.present) return false;
    Device d = p->dev;
    // Replays every staged op with a capacity check. The first failure returns its code without
    // writing the blob, and the job and its ops stay pending.
    for (const Op &op : s->staged) {
      rc = ApplyChecked(d, op);
      if (rc != 1) return false;
    }
    p->dev = std::move(d);
    blob = Serialise(st);
    rc = 1;
    return true;
  });
  // Only a job that reached the device is closed and its staged ops cleared.
  if (rc == 1) {
    s->job = false;
    s->staged.clear();
  }
  return rc;
}

// ---- Test controls ------------------------------------------------------------------

SIM_EXPORT int SIM_CALL IBSIM_add_port(int type, int number) {
  // Refuses ports outside 0 to 15. A port that already exists makes EditStore return false, so the
  // call answers 0.
  if (!ValidPort(type, number)) return 0;
  std::lock_guard<std::mutex> lock(G().mu);
  return EditStore([&](Store &s) {
    if (FindPort(s, type, number) != nullptr) return false;
    Port p;
    p.type = type;
    p.number = number;
    s.ports.push_back(p);
    return true;
  });
  return 1;
}

SIM_EXPORT int SIM_CALL IBSIM_remove_port(int type, int number) {
  std::lock_guard<std::mutex> lock(G().mu);
  // Removes the port with its device. Sessions on it stay open, and later calls in them find no
  // port or device.
  return EditStore([&](Store &s) {
    for (size_t i = 0; i < s.ports.size(); ++i) {
      if (s.ports[i].type == type && s.ports[i].number == number) {
        s.ports.erase(s.ports.begin() + static_cast<long>(i));
        return true;
      }
    }
    return false;
  }) ? 1 : 0;
}

SIM_EXPORT int SIM_CALL IBSIM_set_setup_result(int type, int number, int result) {
  std::lock_guard<std::mutex> lock(G().mu);
  // Only existing ports are changed, and the port number is not range-checked.
  return EditStore([&](Store &s) {
    Port *p = FindPort(s, type, number);
    if (p == nullptr) return false;
    p->setup = result;
    return true;
  }) ? 1 : 0;
}

SIM_EXPORT int SIM_CALL IBSIM_insert_device(int type, int number, const char *rom, int pages, int program_jobs) {
  // Capacity must be 1 to 65535 pages.
  if (!ValidPort(type, number) || pages < 1 || pages > 0xFFFF) return 0;
  std::lock_guard<std::mutex> lock(G().mu);
  // Creates the port if needed and replaces any device with a fresh, empty one. Its old files are
  // lost, so staged jobs on that port may no longer replay.
  return EditStore([&](Store &s) {
    Port *p = FindPort(s, type, number);
    if (p == nullptr) {
      Port np;
      np.type = type;
      np.number = number;
      s.ports.push_back(np);
      p = &s.ports.back();
    }
    p->has_device = true;
    p->dev = NewDevice(rom, pages, program_jobs != 0);
    return true;
  }) ? 1 : 0;
}

SIM_EXPORT int SIM_CALL IBSIM_set_present(int type, int number, int present) {
  std::lock_guard<std::mutex> lock(G().mu);
  // Taking a device off keeps its files; putting it back makes them visible to sessions again.
  return EditDevice(type, number, [&](Device &d) {
    d.present = present != 0;
    return true;
  }) ? 1 : 0;
}

SIM_EXPORT int SIM_CALL IBSIM_set_capacity(int type, int number, int pages) {
  // The capacity may be set below the pages in use. The content stays, but every later change that
  // leaves the total above the new capacity answers IBSIM_ERR_FULL.
  if (pages < 1 || pages > 0xFFFF) return 0;
  std::lock_guard<std::mutex> lock(G().mu);
  return EditDevice(type, number, [&](Device &d) {
    d.pages = pages;
    return true;
  }) ? 1 : 0;
}

SIM_EXPORT int SIM_CALL IBSIM_set_busy(int type, int number, int calls, int milliseconds) {
  std::lock_guard<std::mutex> lock(G().mu);
  auto key = std::make_pair(type, number);
  // Both values 0 or below clear the busy state. Otherwise calls and the time window are set
  // together, replacing any earlier setting for the port.
  if (calls <= 0 && milliseconds <= 0) {
    G().busy.erase(key);
    return 1;
  }
  Busy b;
  b.calls = calls > 0 ? calls : 0;
  b.until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0);
  G().busy[key] = b;
  return 1;
}

SIM_EXPORT int SIM_CALL IBSIM_put_file(int type, int number, const char *path, const void *data, int len) {
  Chain dirs;
  std::string name;
  uint8_t ext = 0;
  // The path must name a file, and a directory extension is refused by SplitPath.
  if (len < 0 || (data == nullptr && len > 0) || !SplitPath(path, true, &dirs, &name, &ext)) return 0;
  std::lock_guard<std::mutex> lock(G().mu);
  return EditDevice(type, number, [&](Device &d) {
    // Works on a copy: missing directories are created, the file is created or its content
    // replaced, and the result is kept only if the whole tree fits the capacity.
    Device copy = d;
    Node *dir = &copy.root;
    for (const std::string &n : dirs) {
      Node *sub = FindDir(*dir, n);
      if (sub == nullptr) {
        Node nd;
        nd.name = n;
        nd.ext = IBUTTON_EXT_DIR;
        dir->children.push_back(std::move(nd));
        sub = &dir->children.back();
      }
      dir = sub;
    }
    Node *f = FindFile(*dir, name, ext);
    if (f == nullptr) {
      Node nf;
      nf.name = name;
      nf.ext = ext;
      dir->children.push_back(std::move(nf));
      f = &dir->children.back();
    }
    f->data.assign(static_cast<const char *>(data), static_cast<size_t>(len));
    if (PagesOf(copy.root) > copy.pages) return false;
    d = std::move(copy);
    return true;
  }) ? 1 : 0;
}

SIM_EXPORT int SIM_CALL IBSIM_get_file(int type, int number, const char *path, void *buf, int size) {
  Chain dirs;
  std::string name;
  uint8_t ext = 0;
  // The answer is the file's full size even when buf is smaller. Only min(size, file size) bytes
  // are copied, and -1 means a bad path, port, device or file.
  if (!SplitPath(path, true, &dirs, &name, &ext)) return -1;
  std::lock_guard<std::mutex> lock(G().mu);
  int len = -1;
  EditDevice(type, number, [&](Device &d) {
    Node *dir = Resolve(d, dirs);
    Node *f = dir == nullptr ? nullptr : FindFile(*dir, name, ext);
    if (f == nullptr) return false;
    len = static_cast<int>(f->data.size());
    if (buf != nullptr && size > 0)
      memcpy(buf, f->data.data(), f->data.size() < static_cast<size_t>(size) ? f->data.size() : static_cast<size_t>(size));
    // The callback returns false, so reading never rewrites the store.
    return false;
  });
  return len;
}

SIM_EXPORT int SIM_CALL IBSIM_make_dir(int type, int number, const char *path) {
  Chain dirs;
  // An empty path names the root and answers 1 without adding anything.
  if (!SplitPath(path, false, &dirs, nullptr, nullptr)) return 0;
  std::lock_guard<std::mutex> lock(G().mu);
  return EditDevice(type, number, [&](Device &d) {
    // Existing levels are reused and missing ones are added. The copy is kept only when the whole
    // tree still fits.
    Device copy = d;
    Node *dir = &copy.root;
    for (const std::string &n : dirs) {
      Node *sub = FindDir(*dir, n);
      if (sub == nullptr) {
        Node nd;
        nd.name = n;
        nd.ext = IBUTTON_EXT_DIR;
        dir->children.push_back(std::move(nd));
        sub = &dir->children.back();
      }
      dir = sub;
    }
    if (PagesOf(copy.root) > copy.pages) return false;
    d = std::move(copy);
    return true;
  }) ? 1 : 0;
}

SIM_EXPORT int SIM_CALL IBSIM_list(int type, int number, char *buf, int size) {
  std::lock_guard<std::mutex> lock(G().mu);
  std::string out;
  bool found = false;
  // found is set only when the port exists and holds a device; otherwise the call answers -1.
  EditDevice(type, number, [&](Device &d) {
    found = true;
    ListTree(d.root, "\\", &out);
    return false;
  });
  if (!found) return -1;
  return simcommon::CopyOut(out, buf, size);
}

SIM_EXPORT void SIM_CALL IBSIM_fail_call(const char *function, int nth, long result) {
  // Faults and the trace are kept by simcommon and belong to this process.
  simcommon::ArmFault(function, nth, result);
}

SIM_EXPORT void SIM_CALL IBSIM_clear_faults(void) { simcommon::ClearFaults(); }

SIM_EXPORT int SIM_CALL IBSIM_trace(char *buf, int size) { return simcommon::CopyOut(simcommon::Trace(), buf, size); }

SIM_EXPORT void SIM_CALL IBSIM_clear_trace(void) { simcommon::ClearTrace(); }

SIM_EXPORT int SIM_CALL IBSIM_call_count(const char *function) { return simcommon::CallCount(function); }

SIM_EXPORT int SIM_CALL IBSIM_open_sessions(void) {
  std::lock_guard<std::mutex> lock(G().mu);
  // Counts sessions of this process only.
  return static_cast<int>(G().sessions.size());
}

SIM_EXPORT void SIM_CALL IBSIM_reset(void) { ResetAll(); }

// ---- Device tool -----------------------------------------------------------------------

SIM_EXPORT int SIM_CALL SIM_init_defaults(void) {
  std::lock_guard<std::mutex> lock(G().mu);
  EditStore([](Store &s) {
    Port *p = FindPort(s, IBSIM_DEFAULT_PORT_TYPE, IBSIM_DEFAULT_PORT_NUM);
    // A default port that already holds a device is kept as it is, files included.
    if (p != nullptr && p->has_device) return false;  // keep what is there
    if (p == nullptr) {
      Port np;
      np.type = IBSIM_DEFAULT_PORT_TYPE;
      np.number = IBSIM_DEFAULT_PORT_NUM;
      s.ports.push_back(np);
      p = &s.ports.back();
    }
    p->has_device = true;
    p->dev = NewDevice(IBSIM_DEFAULT_ROM, IBSIM_DEFAULT_PAGES, false);
    return true;
  });
  // Reads the store again so that 1 is answered whenever the default port ends up holding a
  // device, whether it was just created or already there.
  bool ok = false;
  simcommon::Update(kBlob, [&](std::string &blob) {
    Store s = Parse(blob);
    Port *p = FindPort(s, IBSIM_DEFAULT_PORT_TYPE, IBSIM_DEFAULT_PORT_NUM);
    ok = p != nullptr && p->has_device;
    return false;
  });
  return ok ? 1 : 0;
}

SIM_EXPORT int SIM_CALL SIM_describe(char *buf, int size) {
  std::lock_guard<std::mutex> lock(G().mu);
  Store s = Parse(simcommon::Load(kBlob));
  // Only reports where devices are kept; the location itself is chosen inside simcommon.
  const char *home = getenv("NORDAIO_SIM_HOME");
  std::string out = "iButton (ibfs32): ";
  out += (home != nullptr && home[0] != '\0') ? std::string("devices in ") + home
                                              : std::string("devices in memory (NORDAIO_SIM_HOME unset)");
  out += "\n";
  if (s.ports.empty()) out += "  no ports\n";
  for (const Port &p : s.ports) {
    out += Fmt("  port type %d number %d: ", p.type, p.number);
    if (!p.has_device) {
      out += "no device\n";
      continue;
    }
    const Device &d = p.dev;
    out += "device " + d.rom + Fmt(", %d pages of %d bytes, %d used, ", d.pages, IBSIM_PAGE_SIZE, PagesOf(d.root));
    out += d.jobs ? "program jobs" : "written directly";
    if (!d.present) out += ", taken off the port";
    if (p.setup != 1) out += Fmt(", setup answers %d", p.setup);
    out += "\n";
    std::string tree;
    ListTree(d.root, "\\", &tree);
    // Indents each line of the device's tree by four spaces under its port line.
    size_t start = 0;
    while (start < tree.size()) {
      size_t end = tree.find('\n', start);
      out += "    " + tree.substr(start, end - start) + "\n";
      start = end + 1;
    }
  }
  return simcommon::CopyOut(out, buf, size);
}

// Does the same as IBSIM_reset.
SIM_EXPORT void SIM_CALL SIM_reset(void) { ResetAll(); }

}  // extern "C"
