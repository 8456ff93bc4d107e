// The Touch Memory (iButton) back-end: binding of the file-system library,
// adapter-port choice, the device file system and the stream method.
//
// Vendor state. Every call but the session start, the session end and
// TMSetup takes a state buffer that the library uses for the session's
// working state. Sessions never share one: each session allocates its own
// zeroed buffer when it opens and zeroes and releases it when it ends, so
// sessions on different ports can run on several threads without a lock
// around their calls. A directory search keeps its buffer, keyed by its
// session handle, in a small table of open searches.
//
// Write-back. Replacing a file deletes the old one before it creates the
// new one. So that a failed write never leaves the name without a file, a
// write-back of a file opened only for writing first reads the old file
// (when there is one), and when a step after the deletion fails on a
// device that is written directly, it removes what was written and puts
// the old content back; the write is reported as failed either way. On a
// device that takes program jobs the deletion and the new file reach the
// device together when the job runs, and a failed job is dropped, which
// leaves the old file in place. A file opened for reading and writing (the
// erase's overwrite with zeros) is not restored: its old content is meant
// to go.
#include "crypto/bio/bss_tm.h"
#include "crypto/bio/bss_token.h"

#include <string.h>

#include "crypto/bio/bio.h"
#include "crypto/buffer/buffer.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"
#include "platform/platform.h"

#define ERR_FILE "crypto/bio/bss_tm"

namespace plat = nordaio::platform;
using nordaio::SecureZero;


namespace {

// ---- Binding ----------------------------------------------------------------

struct TmexTable {
#define TM_FIELD(name) name##_fn name;
  TMEX_FUNCTIONS(TM_FIELD)
#undef TM_FIELD
};

plat::Module *g_module = nullptr;
TmexTable g_tm = {};

const char *const kNames[] = {
#define TM_NAME(name) #name,
    TMEX_FUNCTIONS(TM_NAME)
#undef TM_NAME
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 16, "16 vendor functions");

// A call through the table; IBUTTON_UNBOUND when the entry is empty.
#define TM(name, ...) \
  (g_tm.name != nullptr ? g_tm.name(__VA_ARGS__) : static_cast<int16_t>(IBUTTON_UNBOUND))

// Results of the vendor calls the back-end tells apart.
constexpr int16_t kNoSuchFile = -6;
constexpr int16_t kNoSuchPath = -8;  // a directory of the chain is missing
constexpr int16_t kNoSuchFile2 = -14;

// ---- Port cache ---------------------------------------------------------------

struct CachedPort {
  int16_t number;
  int16_t type;
  int32_t valid;
};

CachedPort g_cache[IBUTTON_PORT_CACHE_SIZE];
int g_cache_count = 0;

// Under LOCK_DEBUG_MALLOC.
bool InCache(int16_t number, int16_t type) {
  for (int i = 0; i < g_cache_count; ++i)
    if (g_cache[i].number == number && g_cache[i].type == type) return true;
  return false;
}

// ---- Sessions --------------------------------------------------------------------

// One vendor session and its own state buffer; ended when it goes away.
class Session {
 public:
  Session() = default;
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
  ~Session() { End(); }

  // Opens a session on the port (waiting while it is busy). False when no
  // buffer could be had or no session opened.
  bool Open(int16_t number, int16_t type) {
    End();
    if (!state_.Alloc(IBUTTON_STATE_BUFFER_SIZE, true)) return false;
    memset(state_.get(), 0, IBUTTON_STATE_BUFFER_SIZE);
    handle_ = IBUTTON_start_session(number, type);
    if (handle_ <= 0) {
      handle_ = 0;
      state_.reset();
      return false;
    }
    return true;
  }
  void End() {
    if (handle_ > 0) TM(TMEndSession, handle_);
    handle_ = 0;
    state_.reset();
  }
  int32_t handle() const { return handle_; }
  void *state() const { return state_.get(); }

 private:
  int32_t handle_ = 0;
  nordaio::Block state_;
};

// State buffers of the open directory searches, by session handle.
struct Search {
  int32_t session;
  uint8_t *state;
  Search *next;
};
plat::Mutex *g_search_mu = nullptr;
Search *g_searches = nullptr;

void AddSearch(Search *s) {
  plat::LockMutex(g_search_mu);
  s->next = g_searches;
  g_searches = s;
  plat::UnlockMutex(g_search_mu);
}

void *SearchState(int32_t session) {
  void *state = nullptr;
  plat::LockMutex(g_search_mu);
  for (Search *s = g_searches; s != nullptr; s = s->next) {
    if (s->session == session) {
      state = s->state;
      break;
    }
  }
  plat::UnlockMutex(g_search_mu);
  return state;
}

// Takes the search out of the table; NULL when it is not there.
Search *TakeSearch(int32_t session) {
  plat::LockMutex(g_search_mu);
  Search **link = &g_searches;
  while (*link != nullptr && (*link)->session != session) link = &(*link)->next;
  Search *s = *link;
  if (s != nullptr) *link = s->next;
  plat::UnlockMutex(g_search_mu);
  return s;
}

void FreeSearch(Search *s) {
  if (s == nullptr) return;
  if (s->state != nullptr) {
    SecureZero(s->state, IBUTTON_STATE_BUFFER_SIZE);
    LIB_free(s->state);
  }
  LIB_free(s);
}

// ---- Names -----------------------------------------------------------------------

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

void BlankName(char name[IBUTTON_NAME_LEN]) { memset(name, ' ', IBUTTON_NAME_LEN); }

void InitDir(IBUTTON_DIR_PATH *dir) {
  memset(dir, 0, sizeof(*dir));
  dir->count = 0;
  dir->ref = '\\';
  for (auto &n : dir->names) BlankName(n);
}

void InitEntry(IBUTTON_ENTRY *entry) {
  memset(entry, 0, sizeof(*entry));
  BlankName(entry->name);
  entry->ext = 0;
}

void InitParse(IBUTTON_PARSE *p) {
  p->port_number = -1;
  p->port_type = -1;
  InitDir(&p->dir);
  InitEntry(&p->entry);
}

// The C runtime's atoi on a bounded text, without its overflow: leading
// blanks, a sign, then digits; values beyond the int range are clamped.
long DecimalValue(const char *s) {
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v') ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    if (v < 100000000L) v = v * 10 + (*s - '0');
  }
  return negative ? -v : v;
}

// ---- Directory chain creation ------------------------------------------------------

// Enters the chain, creating the levels that are missing. *created tells
// whether any level was made. 0 with (7, 115, 2) queued on failure.
int MakeDirs(int32_t session, void *state, const IBUTTON_DIR_PATH *dir, bool *created) {
  *created = false;
  IBUTTON_DIR_PATH work;
  InitDir(&work);
  if (TM(TMChangeDirectory, session, state, 0, &work) != 1) {
    ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_CLOSE, ERR_R_SYS_LIB);
    return 0;
  }
  int count = dir->count > IBUTTON_MAX_DEPTH ? IBUTTON_MAX_DEPTH : dir->count;
  for (int i = 0; i < count; ++i) {
    if (work.count >= IBUTTON_MAX_DEPTH) {
      ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_CLOSE, ERR_R_SYS_LIB);
      return 0;
    }
    char *level = work.names[work.count];
    for (int k = 0; k < IBUTTON_NAME_LEN; ++k) level[k] = AsciiUpper(dir->names[i][k]);
    ++work.count;
    if (TM(TMChangeDirectory, session, state, 0, &work) == 1) continue;

    IBUTTON_ENTRY entry;
    InitEntry(&entry);
    memcpy(entry.name, level, IBUTTON_NAME_LEN);
    bool job = TM(TMCreateProgramJob, session, state) == 1;
    if (TM(TMDirectoryMR, session, state, 0, &entry) != 1) {
      ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_CLOSE, ERR_R_SYS_LIB);
      return 0;
    }
    if (job && TM(TMDoProgramJob, session, state) != 1) {
      ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_CLOSE, ERR_R_SYS_LIB);
      return 0;
    }
    *created = true;
    if (TM(TMChangeDirectory, session, state, 0, &work) != 1) {
      ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_CLOSE, ERR_R_SYS_LIB);
      return 0;
    }
  }
  return 1;
}

// Steps shared by the direct operations: parse, choose the port, open a
// session, check the device, enter the directory.
bool OpenAt(const char *path, IBUTTON_PARSE *p, Session *s) {
  InitParse(p);
  unsigned exact = 0;
  if (!IBUTTON_parse_path_exact(path, &p->port_number, &p->port_type, &p->dir, &p->entry, &exact) ||
      (exact & IBUTTON_EXACT_ENTRY) == 0)
    return false;
  if (!IBUTTON_select_port(&p->port_number, &p->port_type)) return false;
  if (!s->Open(p->port_number, p->port_type)) return false;
  if (!IBUTTON_device_present(s->handle(), s->state()) || !IBUTTON_enter_dir(s->handle(), s->state(), &p->dir)) {
    s->End();
    return false;
  }
  return true;
}

// ---- Stream hooks -----------------------------------------------------------------
//
// The shared whole-file token stream (crypto/bio/bss_token.h) with the
// hooks of the Touch Memory back-end: reads and writes of a stream that is
// not open answer 0 (the open mode is not looked at), gets turns CR LF
// into LF, a reset empties the copy, and the free of a stream whose close
// flag is off leaves its record alone.

IBUTTON_FILE *Record(TOKEN_STREAM *ts) { return static_cast<IBUTTON_FILE *>(ts->ctx); }

void ReleaseRecord(TOKEN_STREAM *ts) {
  IBUTTON_FILE *f = Record(ts);
  if (f != nullptr) {
    SecureZero(f, sizeof(*f));
    LIB_free(f);
  }
  ts->ctx = nullptr;
}

// Opens the file for the stream: a new record, the path parsed and the
// port chosen; a read open loads the file (at most 8192 bytes) within one
// session. A write open touches no device.
long TmOpen(TOKEN_STREAM *ts, BIO *b, long flags, const char *path, const CADB_BIO_ARGS *) {
  ReleaseRecord(ts);
  IBUTTON_FILE *f = IBUTTON_file_new();
  if (f == nullptr || !TOKEN_content_new(ts)) {
    if (f != nullptr) LIB_free(f);
    ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_OPEN, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  ts->ctx = f;
  b->init = 1;
  unsigned exact = 0;
  int parsed = IBUTTON_parse_path_exact(path, &f->port_number, &f->port_type, &f->dir, &f->entry, &exact);
  if (parsed && (exact & IBUTTON_EXACT_ENTRY) == 0) {
    IBUTTON_refuse_name();
    return 0;
  }
  if (!parsed || !IBUTTON_select_port(&f->port_number, &f->port_type)) {
    ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_OPEN, ERR_R_SYS_LIB);
    return 0;
  }
  if ((flags & BIO_MODE_READ) == 0) {
    f->flags = static_cast<uint32_t>(flags);
    return 1;
  }

  char *buf = TOKEN_content_reserve(ts, IBUTTON_READ_MAX);
  if (buf == nullptr) return 0;

  Session s;
  int16_t handle = -1;
  int16_t got = -1;
  if (s.Open(f->port_number, f->port_type) && IBUTTON_device_present(s.handle(), s.state()) &&
      IBUTTON_enter_dir(s.handle(), s.state(), &f->dir)) {
    handle = TM(TMOpenFile, s.handle(), s.state(), &f->entry);
    if (handle >= 0)
      got = TM(TMReadFile, s.handle(), s.state(), handle, reinterpret_cast<uint8_t *>(buf),
               static_cast<int16_t>(IBUTTON_READ_MAX));
  }
  if (handle >= 0) TM(TMCloseFile, s.handle(), s.state(), handle);
  s.End();
  if (got < 0 || got > IBUTTON_READ_MAX) {
    ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_OPEN, ERR_R_SYS_LIB);
    return 0;
  }
  TOKEN_content_set_length(ts, got);
  b->size = got;
  f->flags = static_cast<uint32_t>(flags);
  return 1;
}

int WriteBack(IBUTTON_FILE *f, const char *data, int count, bool keep_old);

int TmStore(TOKEN_STREAM *ts, const char *data, int len, bool keep_old) {
  IBUTTON_FILE *f = Record(ts);
  // A record without a chosen port was never opened on a device.
  if (f == nullptr || f->port_number < 0 || f->port_type < 0) return 1;
  return WriteBack(f, data, len, keep_old);
}

long TmControl(TOKEN_STREAM *ts, BIO *b, int cmd, long larg, void *parg, bool *handled) {
  *handled = true;
  switch (cmd) {
    case BIO_CTRL_RESET:
    case BIO_CTRL_EOF:
    case BIO_CTRL_INFO:
      if (ts->ctx == nullptr || ts->content == nullptr) return 1;
      return BIO_ctrl(ts->content, cmd, larg, parg);
    case BIO_CTRL_SET:
      // The open file is closed as the free would close it; the record
      // given becomes the stream's, which stays not open.
      TOKEN_commit(b, true);
      ReleaseRecord(ts);
      b->shutdown = static_cast<int>(larg);
      ts->ctx = parg;
      b->init = 0;
      return 1;
    case BIO_CTRL_GET:
      return 1;
    case BIO_CTRL_GET_CLOSE:
      return b->shutdown;
    case BIO_CTRL_SET_CLOSE:
      b->shutdown = static_cast<int>(larg);
      return 1;
    case BIO_CTRL_PENDING:
      return b->size;
    default:
      *handled = false;
      return 0;
  }
}

void TmReport(TOKEN_STREAM *, TokenReport) { ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_CLOSE, ERR_R_SYS_LIB); }

const TOKEN_FAMILY kTouchMemoryFamily = {
    nullptr, TmOpen, TmStore,
    nullptr,  // remove: an erased file is deleted by name
    ReleaseRecord, TmControl, TmReport,
    false,  // strict_modes
    false,  // reset_commits
    true,   // crlf_lines
    false,  // free_without_context_fails
    false,  // reopen_checks_store: a second open closes the first file as the free does
    nullptr,
};

const TOKEN_METHOD kTouchMemory = TOKEN_METHOD_INIT("Touch Memory", &kTouchMemoryFamily);

// ---- Write-back --------------------------------------------------------------------

// Largest old file the write-back keeps a copy of (the most one read and
// one write of the library move).
constexpr int kOldMax = 0x7FFF;

// The old file's content, or none.
struct OldFile {
  nordaio::Block bytes;
  int len = -1;  // -1: there was no such file
};

// Reads the file the entry names in the session's current directory. True
// with old->len -1 when there is none; false when it cannot be told.
bool ReadOld(const Session &s, IBUTTON_ENTRY *entry, OldFile *old) {
  old->len = -1;
  int16_t h = TM(TMOpenFile, s.handle(), s.state(), entry);
  if (h == kNoSuchFile || h == kNoSuchFile2) return true;
  if (h < 0) return false;
  int16_t n = -1;
  if (old->bytes.Alloc(kOldMax, true))
    n = TM(TMReadFile, s.handle(), s.state(), h, old->bytes.bytes(), static_cast<int16_t>(kOldMax));
  TM(TMCloseFile, s.handle(), s.state(), h);
  // A full read may have left bytes behind: such a file is not replaced.
  if (n < 0 || n >= kOldMax) return false;
  old->len = n;
  return true;
}

// After a failed write on a directly written device: removes what the
// write left under the name and puts the old file back. True when the
// device holds the old state again.
bool Restore(const Session &s, IBUTTON_ENTRY *entry, const OldFile &old) {
  int16_t d = TM(TMDeleteFile, s.handle(), s.state(), entry);
  if (d != 1 && d != kNoSuchFile) return false;
  if (old.len < 0) return true;
  int16_t count = 0;
  int16_t h = TM(TMCreateFile, s.handle(), s.state(), &count, entry);
  if (h < 0) return false;
  int16_t w = TM(TMWriteFile, s.handle(), s.state(), h, old.bytes.bytes(), static_cast<int16_t>(old.len));
  TM(TMCloseFile, s.handle(), s.state(), h);
  return w == old.len;
}

#define WRITE_BACK_FAILED() ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_CLOSE, ERR_R_SYS_LIB)

int WriteBack(IBUTTON_FILE *f, const char *bytes, int count, bool keep_old) {
  // A read gives back at most IBUTTON_READ_MAX bytes, so a longer file
  // could never be read whole: it is refused before the device is touched.
  if (count < 0 || count > IBUTTON_READ_MAX) {
    WRITE_BACK_FAILED();
    ERR_attach_text(1, "file too large for the device (at most 8192 bytes); nothing was written");
    return 0;
  }
  const uint8_t *data = reinterpret_cast<const uint8_t *>(bytes);

  Session s;
  if (!s.Open(f->port_number, f->port_type) || !IBUTTON_device_present(s.handle(), s.state())) {
    WRITE_BACK_FAILED();
    return 0;
  }
  // A directory that had to be created holds no old file.
  bool dir_existed = IBUTTON_enter_dir(s.handle(), s.state(), &f->dir) != 0;
  if (!dir_existed) {
    bool created = false;
    if (!MakeDirs(s.handle(), s.state(), &f->dir, &created)) {
      WRITE_BACK_FAILED();
      return 0;
    }
    dir_existed = !created;
  }
  OldFile old;
  if (keep_old && dir_existed && !ReadOld(s, &f->entry, &old)) {
    WRITE_BACK_FAILED();
    return 0;
  }

  bool job = TM(TMCreateProgramJob, s.handle(), s.state()) == 1;
  int16_t d = TM(TMDeleteFile, s.handle(), s.state(), &f->entry);
  if (d != 1 && d != kNoSuchFile) {
    WRITE_BACK_FAILED();
    return 0;
  }

  bool ok = false;
  int16_t unused = 0;
  int16_t h = TM(TMCreateFile, s.handle(), s.state(), &unused, &f->entry);
  if (h >= 0) {
    // A write that stores fewer bytes than asked is a failed write.
    ok = TM(TMWriteFile, s.handle(), s.state(), h, data, static_cast<int16_t>(count)) == count;
    TM(TMCloseFile, s.handle(), s.state(), h);
  }
  if (ok && job) {
    ok = TM(TMDoProgramJob, s.handle(), s.state()) == 1;
    // A job that did not run is dropped; the device keeps the old file.
    if (!ok) TM(TMCreateProgramJob, s.handle(), s.state());
  }
  if (ok) return 1;

  WRITE_BACK_FAILED();
  // Without a job the old file is already gone from the device.
  if (!job && keep_old) {
    if (!Restore(s, &f->entry, old))
      ERR_attach_text(1, "the old file could not be put back");
    else if (old.len >= 0)
      ERR_attach_text(1, "the old file was put back");
  }
  return 0;
}

}  // namespace

// ---- Binding ---------------------------------------------------------------------

int IBUTTON_load() {
  if (g_module != nullptr) return 1;
  g_search_mu = plat::CreateMutex();
  if (g_search_mu == nullptr) return IBUTTON_UNBOUND;
  plat::Module *m = plat::LoadModule("ibfs32.dll");
  if (m == nullptr) {
    IBUTTON_unload();
    return IBUTTON_UNBOUND;
  }
  void *syms[16];
  for (int i = 0; i < 16; ++i) {
    syms[i] = plat::FindSymbol(m, kNames[i]);
    if (syms[i] == nullptr) {
      plat::FreeModule(m);
      IBUTTON_unload();
      return IBUTTON_UNBOUND;
    }
  }
  int i = 0;
#define TM_BIND(name) g_tm.name = reinterpret_cast<name##_fn>(syms[i++]);
  TMEX_FUNCTIONS(TM_BIND)
#undef TM_BIND
  g_module = m;

  CADB_register_backend(CADB_PATH_IBUTTON, IBUTTON_backend());
  return 1;
}

void IBUTTON_unload() {
  CADB_register_backend(CADB_PATH_IBUTTON, nullptr);
  if (g_module != nullptr) plat::FreeModule(g_module);
  g_module = nullptr;
  g_tm = TmexTable();
  {
    nordaio::ScopedLock lock(LOCK_DEBUG_MALLOC, true);
    memset(g_cache, 0, sizeof(g_cache));
    g_cache_count = 0;
  }
  if (g_search_mu != nullptr) {
    // Searches still open at this point can no longer reach the library.
    while (g_searches != nullptr) {
      Search *s = g_searches;
      g_searches = s->next;
      FreeSearch(s);
    }
    plat::DestroyMutex(g_search_mu);
    g_search_mu = nullptr;
  }
}

bool IBUTTON_bound() { return g_module != nullptr; }

// ---- Sessions and ports --------------------------------------------------------------

int32_t IBUTTON_start_session(int16_t number, int16_t type) {
  long long deadline = plat::CalendarTime() + 10;
  for (;;) {
    int32_t s = g_tm.TMExtendedStartSession != nullptr ? g_tm.TMExtendedStartSession(number, type, nullptr)
                                                       : IBUTTON_UNBOUND;
    if (s != 0) return s;
    plat::SleepMilliseconds(1);
    if (plat::CalendarTime() >= deadline) return 0;
  }
}

int IBUTTON_device_present(int32_t session, void *state) { return TM(TMFirst, session, state) == 1 ? 1 : 0; }

int IBUTTON_read_default_port(int16_t *number, int16_t *type) {
  char buf[255];
  if (!plat::ReadMachineSetting(IBUTTON_SETTINGS_KEY, "DefaultPortNum", buf, sizeof(buf))) return 0;
  long n = DecimalValue(buf);
  if (!plat::ReadMachineSetting(IBUTTON_SETTINGS_KEY, "DefaultPortType", buf, sizeof(buf))) return 0;
  long t = DecimalValue(buf);
  if (n < 0 || n > 15 || t < 0 || t > 15) return 0;
  *number = static_cast<int16_t>(n);
  *type = static_cast<int16_t>(t);
  return 1;
}

int IBUTTON_check_port(int16_t number, int16_t type) {
  {
    nordaio::ScopedLock lock(LOCK_DEBUG_MALLOC, true);
    if (InCache(number, type)) return 1;
  }
  int result = 0;
  int32_t session = 0;
  {
    // Held while the port is tried, so that other threads wait for the
    // answer instead of trying the same port at once.
    nordaio::ScopedLock lock(LOCK_DEBUG_MALLOC, true);
    // Another thread may have cached the port meanwhile: no duplicate.
    if (InCache(number, type)) return 1;
    if (g_cache_count < IBUTTON_PORT_CACHE_SIZE) {
      session = IBUTTON_start_session(number, type);
      if (session > 0) {
        int16_t r = TM(TMSetup, session);
        if (r == 1 || r == 2) {
          g_cache[g_cache_count].number = number;
          g_cache[g_cache_count].type = type;
          g_cache[g_cache_count].valid = 1;
          ++g_cache_count;
          result = 1;
        }
      }
    }
  }
  if (session > 0) TM(TMEndSession, session);
  return result;
}

int IBUTTON_select_port(int16_t *number, int16_t *type) {
  int16_t n = 0, t = 0;
  if (IBUTTON_read_default_port(&n, &t) && IBUTTON_check_port(n, t)) {
    *number = n;
    *type = t;
    return 1;
  }
  for (int16_t scan_type = 1; scan_type <= 2; ++scan_type) {
    for (int16_t scan_num = 1; scan_num <= 15; ++scan_num) {
      if (IBUTTON_check_port(scan_num, scan_type)) {
        *number = scan_num;
        *type = scan_type;
        return 1;
      }
    }
  }
  return 0;
}

int IBUTTON_port_cache_count() {
  nordaio::ScopedLock lock(LOCK_DEBUG_MALLOC, true);
  return g_cache_count;
}

// ---- File system ---------------------------------------------------------------------

int IBUTTON_enter_dir(int32_t session, void *state, IBUTTON_DIR_PATH *dir) {
  return TM(TMChangeDirectory, session, state, 0, dir) == 1 ? 1 : 0;
}

int IBUTTON_make_dirs(int32_t session, void *state, const IBUTTON_DIR_PATH *dir) {
  bool created = false;
  return MakeDirs(session, state, dir, &created);
}

int IBUTTON_file_exists(const char *path) {
  IBUTTON_PARSE p;
  Session s;
  if (!OpenAt(path, &p, &s)) return 0;
  int16_t h = TM(TMOpenFile, s.handle(), s.state(), &p.entry);
  if (h < 0) return 0;
  TM(TMCloseFile, s.handle(), s.state(), h);
  return 1;
}

int IBUTTON_file_presence(const char *path) {
  IBUTTON_PARSE p;
  Session s;
  InitParse(&p);
  unsigned exact = 0;
  if (!IBUTTON_parse_path_exact(path, &p.port_number, &p.port_type, &p.dir, &p.entry, &exact) ||
      (exact & IBUTTON_EXACT_ENTRY) == 0 || !IBUTTON_select_port(&p.port_number, &p.port_type) ||
      !s.Open(p.port_number, p.port_type) ||
      !IBUTTON_device_present(s.handle(), s.state()))
    return -1;
  int16_t d = TM(TMChangeDirectory, s.handle(), s.state(), 0, &p.dir);
  if (d != 1) return d == kNoSuchFile || d == kNoSuchPath ? 0 : -1;
  int16_t h = TM(TMOpenFile, s.handle(), s.state(), &p.entry);
  if (h < 0) return h == kNoSuchFile ? 0 : -1;
  TM(TMCloseFile, s.handle(), s.state(), h);
  return 1;
}

int IBUTTON_delete_file(const char *path) {
  IBUTTON_PARSE p;
  Session s;
  if (!OpenAt(path, &p, &s)) return 0;
  int16_t r = TM(TMDeleteFile, s.handle(), s.state(), &p.entry);
  return (r == 1 || r == kNoSuchFile) ? 1 : 0;
}

int IBUTTON_rmdir(const char *path) {
  IBUTTON_PARSE p;
  Session s;
  if (!OpenAt(path, &p, &s)) return 0;
  int16_t r = TM(TMDirectoryMR, s.handle(), s.state(), 1, &p.entry);
  return (r == 1 || r == kNoSuchFile) ? 1 : 0;
}

int IBUTTON_find_first(const char *path, IBUTTON_FINDER *finder) {
  if (finder == nullptr) return 0;
  finder->session = 0;
  InitParse(&finder->parse);
  IBUTTON_PARSE &p = finder->parse;
  // Only the chain counts for a search; its last name is a pattern.
  unsigned exact = 0;
  if (!IBUTTON_parse_path_exact(path, &p.port_number, &p.port_type, &p.dir, &p.entry, &exact) ||
      (exact & IBUTTON_EXACT_CHAIN) == 0)
    return 0;
  if (!IBUTTON_select_port(&p.port_number, &p.port_type) || g_search_mu == nullptr) return 0;
  // A search that cannot be set up is no empty directory: -1.
  Search *search = static_cast<Search *>(nordaio::ZeroAlloc(sizeof(Search)));
  if (search == nullptr) {
    ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_OPEN, ERR_R_MALLOC_FAILURE);
    return -1;
  }
  search->state = static_cast<uint8_t *>(nordaio::ZeroAlloc(IBUTTON_STATE_BUFFER_SIZE));
  if (search->state == nullptr) {
    ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_OPEN, ERR_R_MALLOC_FAILURE);
    FreeSearch(search);
    return -1;
  }
  finder->session = IBUTTON_start_session(p.port_number, p.port_type);
  if (finder->session <= 0) {
    FreeSearch(search);
    return 0;
  }
  search->session = finder->session;
  AddSearch(search);
  void *state = search->state;
  if (!IBUTTON_device_present(finder->session, state) || !IBUTTON_enter_dir(finder->session, state, &p.dir))
    return 0;
  int16_t r = TM(TMFirstFile, finder->session, state, &p.entry);
  return r >= 0 ? r : 0;
}

int IBUTTON_find_next(IBUTTON_FINDER *finder) {
  if (finder == nullptr || finder->session <= 0 || g_search_mu == nullptr) return 0;
  void *state = SearchState(finder->session);
  if (state == nullptr) return 0;
  int16_t r = TM(TMNextFile, finder->session, state, &finder->parse.entry);
  return r >= 0 ? r : 0;
}

void IBUTTON_find_close(IBUTTON_FINDER *finder) {
  if (finder == nullptr || finder->session <= 0) return;
  TM(TMEndSession, finder->session);
  if (g_search_mu != nullptr) FreeSearch(TakeSearch(finder->session));
  finder->session = 0;
}

// ---- Stream method ---------------------------------------------------------------------

const BIO_METHOD *BIO_s_touch_memory() { return &kTouchMemory.m; }

long IBUTTON_open(BIO *b, long flags, const char *path, const CADB_BIO_ARGS *args) {
  if (TOKEN_family(b) != &kTouchMemoryFamily) return 0;
  return TOKEN_open(b, flags, path, args);
}

IBUTTON_FILE *IBUTTON_file_new() {
  IBUTTON_FILE *f = static_cast<IBUTTON_FILE *>(LIB_malloc(sizeof(IBUTTON_FILE)));
  if (f == nullptr) {
    ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  f->port_number = -1;
  f->port_type = -1;
  InitDir(&f->dir);
  InitEntry(&f->entry);
  f->flags = 0;
  return f;
}
