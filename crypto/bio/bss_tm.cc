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
// Write-back: the token stream's commit (bss_token_commit.cc) over the
// file primitives below, with a shadow on a directly written device; a
// device that takes program jobs replaces the file in one job instead.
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
constexpr int16_t kDeviceFull = -4;  // no room left on the device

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
    if (handle_ > 0) IBUTTON_end_session(handle_);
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

// Choose the port, open a session, check the device, enter the directory.
bool OpenParsed(IBUTTON_PARSE *p, Session *s) {
  if (!IBUTTON_select_port(&p->port_number, &p->port_type)) return false;
  if (!s->Open(p->port_number, p->port_type)) return false;
  if (!IBUTTON_device_present(s->handle(), s->state()) || !IBUTTON_enter_dir(s->handle(), s->state(), &p->dir)) {
    s->End();
    return false;
  }
  return true;
}

// Steps shared by the direct operations on files: parse, then OpenParsed.
bool OpenAt(const char *path, IBUTTON_PARSE *p, Session *s) {
  InitParse(p);
  unsigned exact = 0;
  if (!IBUTTON_parse_path_exact(path, &p->port_number, &p->port_type, &p->dir, &p->entry, &exact) ||
      (exact & IBUTTON_EXACT_ENTRY) == 0)
    return false;
  return OpenParsed(p, s);
}

// The directory a path names, read as the last level of its chain (one
// trailing separator allowed): "X.1" is the directory of that name, never
// the file X with extension 1. Fills the chain above it and an entry of
// the directory's name as written, with the directory mark. False when the
// device cannot hold the chain or the path names the root.
bool ParseDirectory(const char *path, IBUTTON_PARSE *p) {
  InitParse(p);
  char search[CADB_PATH_BUF];
  unsigned exact = 0;
  if (path == nullptr || !CADB_join_path(search, path, "*.*") ||
      !IBUTTON_parse_path_exact(search, &p->port_number, &p->port_type, &p->dir, &p->entry, &exact) ||
      (exact & IBUTTON_EXACT_CHAIN) == 0 || p->dir.count == 0)
    return false;
  --p->dir.count;
  InitEntry(&p->entry);
  memcpy(p->entry.name, p->dir.names[p->dir.count], IBUTTON_NAME_LEN);
  BlankName(p->dir.names[p->dir.count]);
  p->entry.ext = IBUTTON_EXT_DIR;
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
  // The reserved name of the library's shadows is no file of the caller's
  // to write (a load of it is answered from the file there).
  if ((flags & BIO_MODE_WRITE) != 0 && memcmp(f->entry.name, IBUTTON_SHADOW_NAME, IBUTTON_NAME_LEN) == 0 &&
      f->entry.ext == IBUTTON_SHADOW_EXT) {
    ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_OPEN, ERR_R_INTERNAL_ERROR);
    ERR_attach_text(1, "the name NDSW.126 is reserved for the library's shadow copies; nothing was written");
    return 0;
  }
  // (An erase opens for update: erasing the record works.)
  if ((flags & (BIO_MODE_WRITE | BIO_MODE_READ)) == BIO_MODE_WRITE && !CADB_record_write_allowed() &&
      memcmp(f->entry.name, CADB_RECORD_IBUTTON_NAME, IBUTTON_NAME_LEN) == 0 && f->entry.ext == CADB_RECORD_IBUTTON_EXT) {
    ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_OPEN, ERR_R_INTERNAL_ERROR);
    ERR_attach_text(1, "NDTX.126: " CADB_RECORD_REFUSAL);
    return 0;
  }
  // A load resolves the file (it may stand in its directory's shadow) in
  // the token stream.
  f->flags = static_cast<uint32_t>(flags);
  return 1;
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

void TmReport(TOKEN_STREAM *, TokenReport what) {
  ERR_PUT(ERR_LIB_BUF, what == kTokenLoadFailed ? IBUTTON_F_FILE_OPEN : IBUTTON_F_FILE_CLOSE, ERR_R_SYS_LIB);
}

extern const TOKEN_FILES kTmFiles;

const TOKEN_FAMILY kTouchMemoryFamily = {
    nullptr, TmOpen, nullptr,
    nullptr,  // remove: an erased file is deleted by name
    ReleaseRecord, TmControl, TmReport,
    false,  // strict_modes
    false,  // reset_commits
    true,   // crlf_lines
    false,  // free_without_context_fails
    false,  // reopen_checks_store: a second open closes the first file as the free does
    nullptr,
    &kTmFiles,
};

const TOKEN_METHOD kTouchMemory = TOKEN_METHOD_INIT("Touch Memory", &kTouchMemoryFamily);

// ---- File primitives of the crash-safe commit --------------------------------------
//
// One session for the whole load, commit or delete. Files are named in the
// directory of the stream's path: the key carries the name and extension,
// a NULL key names the shadow (IBUTTON_SHADOW_NAME.IBUTTON_SHADOW_EXT).
// The device tells no file's size: a file is read whole to learn it, and
// that read serves the read that follows.

// Largest file read (the most one read of the library moves).
constexpr int kReadMax = 0x7FFF;

struct Work {
  Session s;
  IBUTTON_ENTRY cached;  // the file whose bytes are cached
  bool has_cache = false;
  int cached_len = 0;
  nordaio::Block cache;
};

plat::Mutex *g_lock = nullptr;

Work *WorkOf(TOKEN_STREAM *ts) { return static_cast<Work *>(Record(ts)->work); }

void KeyEntry(const uint8_t *key, IBUTTON_ENTRY *e) {
  InitEntry(e);
  memcpy(e->name, key == nullptr ? reinterpret_cast<const uint8_t *>(IBUTTON_SHADOW_NAME) : key + 1, IBUTTON_NAME_LEN);
  e->ext = key == nullptr ? IBUTTON_SHADOW_EXT : key[1 + IBUTTON_NAME_LEN];
}

bool SameEntry(const IBUTTON_ENTRY &a, const IBUTTON_ENTRY &b) {
  return memcmp(a.name, b.name, IBUTTON_NAME_LEN) == 0 && a.ext == b.ext;
}

void FilesLock(const TOKEN_FAMILY *, bool on) {
  if (g_lock != nullptr) (on ? plat::LockMutex : plat::UnlockMutex)(g_lock);
}

void FilesEnd(TOKEN_STREAM *ts) {
  IBUTTON_FILE *f = Record(ts);
  if (f == nullptr || f->work == nullptr) return;
  nordaio::Delete(WorkOf(ts));
  f->work = nullptr;
}

// A session on the device with the file's directory entered (a write makes
// the directories that are missing).
int FilesBegin(TOKEN_STREAM *ts, bool write) {
  IBUTTON_FILE *f = Record(ts);
  if (f == nullptr || f->port_number < 0 || f->port_type < 0) {
    ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_CLOSE, ERR_R_SYS_LIB);
    return 0;
  }
  FilesEnd(ts);
  Work *w = nordaio::New<Work>();
  if (w == nullptr) {
    ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_CLOSE, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  f->work = w;
  if (!w->s.Open(f->port_number, f->port_type) || !IBUTTON_device_present(w->s.handle(), w->s.state())) {
    ERR_PUT(ERR_LIB_BUF, write ? IBUTTON_F_FILE_CLOSE : IBUTTON_F_FILE_OPEN, ERR_R_SYS_LIB);
    return 0;
  }
  if (IBUTTON_enter_dir(w->s.handle(), w->s.state(), &f->dir)) return 1;
  bool created = false;
  if (write && MakeDirs(w->s.handle(), w->s.state(), &f->dir, &created)) return 1;
  if (!write) ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_OPEN, ERR_R_SYS_LIB);
  return 0;
}

void FilesKey(TOKEN_STREAM *ts, uint8_t key[TOKEN_KEY_SIZE]) {
  IBUTTON_FILE *f = Record(ts);
  memset(key, 0, TOKEN_KEY_SIZE);
  key[0] = 'T';
  memcpy(key + 1, f->entry.name, IBUTTON_NAME_LEN);
  key[1 + IBUTTON_NAME_LEN] = f->entry.ext;
}

// Reads the file into the cache: 1, 0 when the device says there is no
// such file, -1 otherwise.
int Fetch(TOKEN_STREAM *ts, const uint8_t *key) {
  Work *w = WorkOf(ts);
  IBUTTON_ENTRY e;
  KeyEntry(key, &e);
  if (w->has_cache && SameEntry(w->cached, e)) return 1;
  w->has_cache = false;
  int16_t h = TM(TMOpenFile, w->s.handle(), w->s.state(), &e);
  if (h == kNoSuchFile || h == kNoSuchFile2) return 0;
  if (h < 0) {
    ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_OPEN, ERR_R_SYS_LIB);
    return -1;
  }
  int16_t n = -1;
  if (w->cache.get() != nullptr || w->cache.Alloc(kReadMax, true))
    n = TM(TMReadFile, w->s.handle(), w->s.state(), h, w->cache.bytes(), static_cast<int16_t>(kReadMax));
  TM(TMCloseFile, w->s.handle(), w->s.state(), h);
  if (n < 0 || n > kReadMax) {
    ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_OPEN, ERR_R_SYS_LIB);
    return -1;
  }
  // A full read may have left bytes behind: the size is then at least
  // that (more than any file the library writes).
  w->cached = e;
  w->cached_len = n;
  w->has_cache = true;
  return 1;
}

int FilesStat(TOKEN_STREAM *ts, const uint8_t *key, long *size) {
  int r = Fetch(ts, key);
  if (r > 0) *size = WorkOf(ts)->cached_len;
  return r;
}

int FilesRead(TOKEN_STREAM *ts, const uint8_t *key, char *buf, long size) {
  if (Fetch(ts, key) <= 0 || WorkOf(ts)->cached_len < size) {
    ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_OPEN, ERR_R_SYS_LIB);
    return 0;
  }
  if (size > 0) memcpy(buf, WorkOf(ts)->cache.chars(), static_cast<size_t>(size));
  return 1;
}

// Deletes the entry: true when done or not there.
bool DeleteEntry(Work *w, IBUTTON_ENTRY *e) {
  int16_t d = TM(TMDeleteFile, w->s.handle(), w->s.state(), e);
  if (w->has_cache && SameEntry(w->cached, *e)) w->has_cache = false;
  return d == 1 || d == kNoSuchFile;
}

// Creates the entry with the bytes; on failure nothing stays under it.
int CreateEntry(Work *w, IBUTTON_ENTRY *e, const char *data, long len) {
  if (w->has_cache && SameEntry(w->cached, *e)) w->has_cache = false;
  int16_t unused = 0;
  int16_t h = TM(TMCreateFile, w->s.handle(), w->s.state(), &unused, e);
  if (h < 0) {
    ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_CLOSE, ERR_R_SYS_LIB);
    if (h == kDeviceFull) CADB_note_no_room();
    return h == kDeviceFull ? TOKEN_CREATE_NO_ROOM : TOKEN_CREATE_FAILED;
  }
  // A write that stores fewer bytes than asked is a failed write.
  int16_t n = TM(TMWriteFile, w->s.handle(), w->s.state(), h, reinterpret_cast<const uint8_t *>(data),
                 static_cast<int16_t>(len));
  TM(TMCloseFile, w->s.handle(), w->s.state(), h);
  if (n == len) return TOKEN_CREATE_OK;
  ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_CLOSE, ERR_R_SYS_LIB);
  // Neither an empty nor a partly written file stays behind.
  DeleteEntry(w, e);
  if (n == kDeviceFull) CADB_note_no_room();
  return n == kDeviceFull ? TOKEN_CREATE_NO_ROOM : TOKEN_CREATE_FAILED;
}

int FilesCreate(TOKEN_STREAM *ts, const uint8_t *key, const char *data, long len) {
  if (len < 0 || len > kReadMax) return TOKEN_CREATE_FAILED;
  IBUTTON_ENTRY e;
  KeyEntry(key, &e);
  return CreateEntry(WorkOf(ts), &e, data, len);
}

// The device cannot overwrite a file in place: zeroing writes a new file
// of zeros under the name once the old one is deleted (a directly written
// device reuses the freed pages), then deletes that one too.
int FilesRemove(TOKEN_STREAM *ts, const uint8_t *key, bool zero_first) {
  Work *w = WorkOf(ts);
  IBUTTON_ENTRY e;
  KeyEntry(key, &e);
  long size = 0;
  if (zero_first) {
    int st = FilesStat(ts, key, &size);
    if (st < 0) return 0;
    if (st == 0) return 1;
  }
  if (!DeleteEntry(w, &e)) {
    ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_CLOSE, ERR_R_SYS_LIB);
    return 0;
  }
  if (!zero_first || size == 0) return 1;
  nordaio::Block zeros;
  if (!zeros.Alloc(static_cast<size_t>(size), false)) return 1;  // the file is gone all the same
  memset(zeros.get(), 0, static_cast<size_t>(size));
  if (CreateEntry(w, &e, zeros.chars(), size) == TOKEN_CREATE_OK && !DeleteEntry(w, &e)) {
    ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_CLOSE, ERR_R_SYS_LIB);
    return 0;
  }
  return 1;
}

// A device that takes program jobs replaces a file in one job: the deletion
// and the new file reach it together, or not at all.
int FilesReplace(TOKEN_STREAM *ts, const char *data, long len) {
  Work *w = WorkOf(ts);
  if (TM(TMCreateProgramJob, w->s.handle(), w->s.state()) != 1) return -1;
  IBUTTON_FILE *f = Record(ts);
  w->has_cache = false;
  int16_t d = TM(TMDeleteFile, w->s.handle(), w->s.state(), &f->entry);
  bool ok = d == 1 || d == kNoSuchFile;
  if (ok) {
    int16_t unused = 0;
    int16_t h = TM(TMCreateFile, w->s.handle(), w->s.state(), &unused, &f->entry);
    ok = h >= 0;
    if (h == kDeviceFull) CADB_note_no_room();
    if (ok) {
      int16_t n = TM(TMWriteFile, w->s.handle(), w->s.state(), h, reinterpret_cast<const uint8_t *>(data),
                     static_cast<int16_t>(len));
      ok = n == len;
      if (n == kDeviceFull) CADB_note_no_room();
      TM(TMCloseFile, w->s.handle(), w->s.state(), h);
    }
  }
  ok = ok && TM(TMDoProgramJob, w->s.handle(), w->s.state()) == 1;
  if (ok) return 1;
  // A job that did not run is dropped; the device keeps the old file.
  TM(TMCreateProgramJob, w->s.handle(), w->s.state());
  ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_CLOSE, ERR_R_SYS_LIB);
  return 0;
}

void FilesReportAbsent(TOKEN_STREAM *) {}

void FilesReportTooLarge(TOKEN_STREAM *) {
  ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_CLOSE, ERR_R_SYS_LIB);
  ERR_attach_text(1, "file too large for the device (at most 8192 bytes); nothing was written");
}

const TOKEN_FILES kTmFiles = {
    FilesLock,   FilesBegin,  FilesEnd,     FilesKey, FilesStat,         FilesRead,
    FilesCreate, FilesRemove, FilesReplace, nullptr,  FilesReportAbsent, FilesReportTooLarge,
    IBUTTON_READ_MAX,
    false,  // a file is deleted as it is (an erase writes zeros under its name first)
    true,   // a load gives the first IBUTTON_READ_MAX bytes of a longer file
};

}  // namespace

// ---- Binding ---------------------------------------------------------------------

int IBUTTON_load() {
  if (g_module != nullptr) return 1;
  g_search_mu = plat::CreateMutex();
  if (g_search_mu == nullptr) return IBUTTON_UNBOUND;
  if (g_lock == nullptr) g_lock = plat::CreateMutex();
  if (g_lock == nullptr) return IBUTTON_UNBOUND;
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
  IBUTTON_port_cache_clear();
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
  plat::DestroyMutex(g_lock);
  g_lock = nullptr;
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

void IBUTTON_end_session(int32_t session) {
  if (session <= 0 || TM(TMEndSession, session) == 1) return;
  // The session counts as ended either way: once more, so that the port
  // is not left held for every later session to wait on; the failure is
  // queued.
  TM(TMEndSession, session);
  ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_CLOSE, ERR_R_SYS_LIB);
  ERR_attach_text(1, "the device session could not be ended");
}

int IBUTTON_device_present(int32_t session, void *state) { return TM(TMFirst, session, state) == 1 ? 1 : 0; }

int16_t IBUTTON_setup(int32_t session) { return TM(TMSetup, session); }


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
  if (!ParseDirectory(path, &p) || !OpenParsed(&p, &s)) return 0;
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
  // Only the device's own "no more entries" (0) ends a search; a failure
  // midway is no end of the directory.
  if (r < 0) {
    ERR_PUT(ERR_LIB_BUF, IBUTTON_F_FILE_OPEN, ERR_R_SYS_LIB);
    ERR_attach_text(1, "the device failed in the middle of a directory listing");
    return -1;
  }
  return r;
}

void IBUTTON_find_close(IBUTTON_FINDER *finder) {
  if (finder == nullptr || finder->session <= 0) return;
  IBUTTON_end_session(finder->session);
  if (g_search_mu != nullptr) FreeSearch(TakeSearch(finder->session));
  finder->session = 0;
}

// ---- Stream method ---------------------------------------------------------------------

const BIO_METHOD *BIO_s_touch_memory() { return &kTouchMemory.m; }

const TOKEN_FAMILY *IBUTTON_family() { return &kTouchMemoryFamily; }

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
  f->work = nullptr;
  return f;
}
