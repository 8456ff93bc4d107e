// The crash-safe load, commit and delete of the whole-file token stream,
// on top of a family's file primitives (bss_token.h, TOKEN_FILES).
//
// A commit in steps, each a state a dying process may leave behind:
//   1. the directory's shadow is looked at: a whole one (an earlier commit
//      that did not finish) is finished first, a stale one removed, a
//      foreign one makes this directory fall back to the in-memory commit;
//   2. the shadow is created with the new content and its trailer; until
//      its last byte is written it is not whole, and the file is the old
//      one;
//   3. the old file is deleted (zeroed first where the family does that),
//      the new one created and written: while it is not whole the shadow
//      is, and every reader takes the shadow's content;
//   4. the shadow is deleted (zeroed first): from then on the file is
//      whole again.
// A failure the process lives through puts the old content back from
// memory, as the in-memory commit does.
#include <string.h>

#include "crypto/bio/bss_token.h"
#include "crypto/buffer/buffer.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"

#define ERR_FILE "crypto/bio/bio_lib"

namespace {

const char kMark[8] = {'n', 'd', 'S', 'h', 'd', 'w', '0', '1'};

using nordaio::GetU32;
using nordaio::PutU32;

// FNV-1a over the content, the key and the length.
uint32_t Checksum(const char *data, long len, const uint8_t *key) {
  uint32_t h = 2166136261u;
  auto mix = [&h](uint8_t c) {
    h ^= c;
    h *= 16777619u;
  };
  for (long i = 0; i < len; ++i) mix(static_cast<uint8_t>(data[i]));
  for (int i = 0; i < TOKEN_KEY_SIZE; ++i) mix(key[i]);
  uint8_t l[4];
  PutU32(l, static_cast<uint32_t>(len));
  for (uint8_t c : l) mix(c);
  return h;
}

bool SameKey(const uint8_t *a, const uint8_t *b) { return memcmp(a, b, TOKEN_KEY_SIZE) == 0; }

const TOKEN_FILES *Files(const TOKEN_STREAM *ts) { return ts->family->files; }

bool Refused(TOKEN_STREAM *ts) { return Files(ts)->login_refused != nullptr && Files(ts)->login_refused(ts); }

// The shadow's bytes, judged.
struct Shadow {
  TokenShadowKind kind = kTokenShadowNone;
  uint8_t key[TOKEN_KEY_SIZE] = {};
  long len = 0;  // the content's length when whole
  nordaio::Block bytes;
};

// Reads the shadow. False when it could not be told whether there is one
// or what it holds (the reason queued).
bool ReadShadow(TOKEN_STREAM *ts, Shadow *s) {
  const TOKEN_FILES *fs = Files(ts);
  long size = 0;
  int st = fs->stat(ts, nullptr, &size);
  if (st < 0) return false;
  if (st == 0) {
    s->kind = kTokenShadowNone;
    return true;
  }
  // The library writes no shadow longer than the device's largest file: a
  // longer one is someone else's, and is not read (the device could claim
  // any size, and the whole of it would be allocated first).
  if (size > fs->max_size) {
    s->kind = kTokenShadowForeign;
    return true;
  }
  if (size < 0 || !s->bytes.Alloc(static_cast<size_t>(size), true)) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_WRITE, ERR_R_MALLOC_FAILURE);
    return false;
  }
  if (size > 0 && !fs->read(ts, nullptr, s->bytes.chars(), size)) return false;
  s->kind = TOKEN_shadow_judge(s->bytes.chars(), size, s->key, &s->len);
  return true;
}

// Deletes the shadow, zeroed first where the family zeroes.
bool DropShadow(TOKEN_STREAM *ts) {
  const TOKEN_FILES *fs = Files(ts);
  if (fs->remove(ts, nullptr, fs->zero_on_delete)) return true;
  // Once more the other way: without the zeros that failed, or with zeros
  // that leave the shadow no longer whole should its deletion keep
  // failing (a whole shadow outliving its commit would hide a later
  // change of the file by another program).
  return !Refused(ts) && fs->remove(ts, nullptr, !fs->zero_on_delete);
}

// Makes the file the whole shadow names hold its content, then drops the
// shadow: the end of a commit that did not finish.
bool Finish(TOKEN_STREAM *ts, const Shadow &s) {
  const TOKEN_FILES *fs = Files(ts);
  if (!fs->remove(ts, s.key, fs->zero_on_delete)) return false;
  if (fs->create(ts, s.key, s.bytes.chars(), s.len) != TOKEN_CREATE_OK) return false;
  return DropShadow(ts);
}

// Brings the directory's shadow into a state a commit can start from:
// none (true, *foreign false) or a foreign file (true, *foreign true).
bool Settle(TOKEN_STREAM *ts, bool *foreign) {
  *foreign = false;
  Shadow s;
  if (!ReadShadow(ts, &s)) return false;
  switch (s.kind) {
    case kTokenShadowNone:
      return true;
    case kTokenShadowForeign:
      *foreign = true;
      return true;
    case kTokenShadowStale:
      return DropShadow(ts);
    case kTokenShadowWhole:
      return Finish(ts, s);
  }
  return false;
}

// The old file's content, kept for putting it back.
struct Old {
  int state = 0;  // 1 there, 0 absent
  long size = 0;
  nordaio::Block bytes;
};

bool ReadOld(TOKEN_STREAM *ts, const uint8_t *key, bool keep, Old *old) {
  const TOKEN_FILES *fs = Files(ts);
  old->state = fs->stat(ts, key, &old->size);
  if (old->state < 0) return false;
  // A file longer than the device's largest cannot be put back whole: it
  // is not replaced.
  if (old->state == 1 && old->size > fs->max_size) {
    fs->report_too_large(ts);
    return false;
  }
  if (old->state == 0 || !keep) return true;
  if (old->size < 0 || !old->bytes.Alloc(static_cast<size_t>(old->size), true)) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_WRITE, ERR_R_MALLOC_FAILURE);
    return false;
  }
  return old->size == 0 || fs->read(ts, key, old->bytes.chars(), old->size) != 0;
}

// Puts the old file back after a failed replace (the device may hold
// anything under the file's name). True when it holds the old state.
bool PutBack(TOKEN_STREAM *ts, const uint8_t *key, const Old &old) {
  const TOKEN_FILES *fs = Files(ts);
  if (!fs->remove(ts, key, false)) return false;
  if (old.state != 1) return true;
  return fs->create(ts, key, old.bytes.chars(), old.size) == TOKEN_CREATE_OK;
}

// Queues the family's "the write-back failed".
int Failed(TOKEN_STREAM *ts, const char *text) {
  ts->family->report(ts, kTokenCommitFailed);
  if (text != nullptr) ERR_attach_text(1, text);
  return 0;
}

// The commit without a shadow: the old content is kept in memory and put
// back when a step fails.
int InMemory(TOKEN_STREAM *ts, const uint8_t *key, const char *data, long len, bool keep_old) {
  const TOKEN_FILES *fs = Files(ts);
  Old old;
  if (!ReadOld(ts, key, keep_old, &old)) return Failed(ts, nullptr);
  if (old.state == 1 && !fs->remove(ts, key, fs->zero_on_delete)) {
    if (Refused(ts) || !keep_old) return Failed(ts, nullptr);
    return Failed(ts, PutBack(ts, key, old) ? "the previous content was restored"
                                        : "the previous content could not be restored");
  }
  if (fs->create(ts, key, data, len) == TOKEN_CREATE_OK) return 1;
  if (!keep_old && old.state == 1) return Failed(ts, nullptr);
  return Failed(ts, PutBack(ts, key, old) ? (old.state == 1 ? "the previous content was restored" : nullptr)
                                      : "the previous content could not be restored");
}

int WithShadow(TOKEN_STREAM *ts, const uint8_t *key, const char *data, long len, bool keep_old) {
  const TOKEN_FILES *fs = Files(ts);
  bool foreign = false;
  if (!Settle(ts, &foreign)) return Failed(ts, nullptr);
  // No room for the trailer in one file, or a file under the reserved name
  // that is not the library's: the write goes ahead without a shadow.
  if (foreign || len > fs->max_size - TOKEN_TRAILER_SIZE) return InMemory(ts, key, data, len, keep_old);

  Old old;
  if (!ReadOld(ts, key, keep_old, &old)) return Failed(ts, nullptr);

  nordaio::Block shadow;
  if (!shadow.Alloc(static_cast<size_t>(len) + TOKEN_TRAILER_SIZE, true)) {
    ERR_PUT(ERR_LIB_BIO, BIO_F_BIO_WRITE, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  if (len > 0) memcpy(shadow.chars(), data, static_cast<size_t>(len));
  uint8_t *t = shadow.bytes() + len;
  memcpy(t, key, TOKEN_KEY_SIZE);
  PutU32(t + 8, static_cast<uint32_t>(len));
  PutU32(t + 12, Checksum(data, len, key));
  memcpy(t + 16, kMark, sizeof(kMark));

  int mark = ERR_mark();
  int c = fs->create(ts, nullptr, shadow.chars(), len + TOKEN_TRAILER_SIZE);
  if (c == TOKEN_CREATE_NO_ROOM) {
    // Crash safety needs the room for a second copy; the write itself
    // does not.
    ERR_drop_to_mark(mark);
    return InMemory(ts, key, data, len, keep_old);
  }
  if (c != TOKEN_CREATE_OK) {
    // The file is untouched; what the attempt left goes.
    if (!Refused(ts)) DropShadow(ts);
    return Failed(ts, nullptr);
  }

  // From here the shadow holds the new content whole.
  bool replaced = old.state != 1 || fs->remove(ts, key, fs->zero_on_delete);
  if (replaced) {
    int made = fs->create(ts, key, data, len);
    // Room for the file but not for it and the shadow together: the
    // shadow goes, and the write is finished as without one.
    if (made == TOKEN_CREATE_NO_ROOM && DropShadow(ts)) made = fs->create(ts, key, data, len);
    replaced = made == TOKEN_CREATE_OK;
  }
  if (!replaced) {
    if (keep_old && PutBack(ts, key, old) && DropShadow(ts))
      return Failed(ts, old.state == 1 ? "the previous content was restored" : nullptr);
    return Failed(ts, "the previous content could not be restored; the file reads as the new content");
  }
  // A shadow that cannot be deleted now holds the file's content and
  // goes with the next commit in the directory.
  int before = ERR_mark();
  if (!DropShadow(ts)) ERR_drop_to_mark(before);
  return 1;
}

}  // namespace

// ---- Shadows -----------------------------------------------------------------------

TokenShadowKind TOKEN_shadow_judge(const char *bytes, long size, uint8_t key[TOKEN_KEY_SIZE], long *len) {
  if (size <= 0) return kTokenShadowStale;  // created, nothing written yet
  const uint8_t *b = reinterpret_cast<const uint8_t *>(bytes);
  if (size >= TOKEN_TRAILER_SIZE && memcmp(b + size - 8, kMark, 8) == 0) {
    const uint8_t *t = b + size - TOKEN_TRAILER_SIZE;
    long n = static_cast<long>(GetU32(t + 8));
    if (n != size - TOKEN_TRAILER_SIZE || GetU32(t + 12) != Checksum(bytes, n, t)) return kTokenShadowStale;
    memcpy(key, t, TOKEN_KEY_SIZE);
    *len = n;
    return kTokenShadowWhole;
  }
  // Created at its full size but not written yet (the device fills with
  // zeros).
  for (long i = 0; i < size; ++i)
    if (b[i] != 0) return kTokenShadowForeign;
  return kTokenShadowStale;
}

TokenShadowKind TOKEN_shadow_probe(TOKEN_STREAM *ts, uint8_t key[TOKEN_KEY_SIZE], long *len, bool *failed) {
  Shadow s;
  *failed = !ReadShadow(ts, &s);
  if (*failed) return kTokenShadowNone;
  if (s.kind == kTokenShadowWhole) {
    memcpy(key, s.key, TOKEN_KEY_SIZE);
    *len = s.len;
  }
  return s.kind;
}

bool TOKEN_list_resolve(TOKEN_STREAM *ts, CADB_LIST *list, const char *shadow_name,
                        void (*key_name)(const uint8_t *key, char name[8]), TOKEN_FILE_INFO *(*new_info)(void *arg),
                        void *arg) {
  TOKEN_FILE_INFO *shadow = nullptr;
  for (int i = 0; i < CADB_LIST_count(list); ++i) {
    TOKEN_FILE_INFO *e = static_cast<TOKEN_FILE_INFO *>(CADB_LIST_item(list, i));
    if (e != nullptr && e->is_file && strncmp(e->name, shadow_name, sizeof(e->name)) == 0) shadow = e;
  }
  if (shadow == nullptr) return true;
  uint8_t key[TOKEN_KEY_SIZE];
  long len = 0;
  bool failed = false;
  TokenShadowKind kind = TOKEN_shadow_probe(ts, key, &len, &failed);
  if (failed) return false;
  if (kind == kTokenShadowForeign || kind == kTokenShadowNone) return true;
  // An entry without a name is never reported.
  memset(shadow->name, 0, sizeof(shadow->name));
  if (kind != kTokenShadowWhole) return true;
  char name[8];
  key_name(key, name);
  for (int i = 0; i < CADB_LIST_count(list); ++i) {
    TOKEN_FILE_INFO *e = static_cast<TOKEN_FILE_INFO *>(CADB_LIST_item(list, i));
    if (e != nullptr && strncmp(e->name, name, sizeof(e->name)) == 0) {
      if (e->is_file) e->size = static_cast<uint32_t>(len);
      return true;
    }
  }
  TOKEN_FILE_INFO *info = new_info(arg);
  if (info == nullptr) return false;
  memcpy(info->name, name, sizeof(info->name));
  info->is_file = 1;
  info->size = static_cast<uint32_t>(len);
  if (!CADB_LIST_push(list, info)) {
    nordaio::SecureZero(info, sizeof(*info));
    LIB_free(info);
    return false;
  }
  return true;
}

int TOKEN_probe_file(const BIO_METHOD *method, const char *path, long *size) {
  BIO *b = BIO_new(method);
  if (b == nullptr) return -1;
  long r = TOKEN_open(b, BIO_MODE_CLOSE | BIO_MODE_READ, path, nullptr);
  if (r > 0 && size != nullptr) *size = b->size;
  BIO_free(b);
  return r > 0 ? 1 : 0;
}

TokenLock::TokenLock(const TOKEN_FAMILY *f) : f_(f) {
  if (f_ != nullptr && f_->files != nullptr && f_->files->lock != nullptr) f_->files->lock(f_, true);
}

TokenLock::~TokenLock() {
  if (f_ != nullptr && f_->files != nullptr && f_->files->lock != nullptr) f_->files->lock(f_, false);
}

// ---- Load, commit, delete -------------------------------------------------------------

long TOKEN_files_load(TOKEN_STREAM *ts, BIO *b) {
  const TOKEN_FILES *fs = Files(ts);
  TokenLock lock(ts->family);
  if (!fs->begin(ts, false)) {
    fs->end(ts);
    ts->family->report(ts, kTokenLoadFailed);
    return 0;
  }
  long r = 0;
  do {
    uint8_t key[TOKEN_KEY_SIZE];
    fs->key(ts, key);
    // The shadow first: the file's own answer is then the device's last.
    Shadow s;
    if (!ReadShadow(ts, &s)) break;
    if (s.kind == kTokenShadowWhole && SameKey(s.key, key)) {
      // A commit of this file did not finish: the shadow is its content.
      char *buf = TOKEN_content_reserve(ts, static_cast<int>(s.len));
      if (buf == nullptr) break;
      memcpy(buf, s.bytes.chars(), static_cast<size_t>(s.len));
      TOKEN_content_set_length(ts, static_cast<int>(s.len));
      b->size = static_cast<int>(s.len);
      r = 1;
      break;
    }
    long size = 0;
    int st = fs->stat(ts, key, &size);
    if (st < 0) break;
    if (st == 0) {
      fs->report_absent(ts);
      break;
    }
    // A load gives at most the largest file the device holds (a longer
    // file, written by someone else, is cut there, as a read of the
    // device itself would cut it).
    if (size > fs->max_size && fs->load_cuts) size = fs->max_size;
    if (size > fs->max_size || size < 0) {
      fs->report_too_large(ts);
      break;
    }
    b->size = static_cast<int>(size);
    if (size > 0) {
      char *buf = TOKEN_content_reserve(ts, static_cast<int>(size));
      if (buf == nullptr || !fs->read(ts, key, buf, size)) break;
    }
    r = 1;
  } while (false);
  fs->end(ts);
  if (!r) ts->family->report(ts, kTokenLoadFailed);
  return r;
}

int TOKEN_files_commit(TOKEN_STREAM *ts, const char *data, int len, bool keep_old) {
  const TOKEN_FILES *fs = Files(ts);
  // More than a file holds is refused before the device is touched.
  if (len < 0 || len > fs->max_size) {
    fs->report_too_large(ts);
    return 0;
  }
  TokenLock lock(ts->family);
  if (!fs->begin(ts, true)) {
    fs->end(ts);
    return 0;
  }
  uint8_t key[TOKEN_KEY_SIZE];
  fs->key(ts, key);
  int r = fs->replace != nullptr ? fs->replace(ts, data, len) : -1;
  if (r < 0) r = WithShadow(ts, key, data, len, keep_old);
  fs->end(ts);
  // A success leaves no line of the steps that were tried on the way.
  if (r) ERR_clear_queue();
  return r;
}

int TOKEN_files_delete(TOKEN_STREAM *ts) {
  const TOKEN_FILES *fs = Files(ts);
  TokenLock lock(ts->family);
  if (!fs->begin(ts, false)) {
    fs->end(ts);
    return 0;
  }
  uint8_t key[TOKEN_KEY_SIZE];
  fs->key(ts, key);
  int r = 0;
  Shadow s;
  if (ReadShadow(ts, &s)) {
    if (s.kind == kTokenShadowWhole && !SameKey(s.key, key) && !Finish(ts, s)) {
      r = 0;
    } else {
      // The file first: a shadow of it outlives it only while the file is
      // already gone, and then reads as the file's newest content.
      // An erased file is zeroed before its deletion; when the zeros
      // cannot be written the file still goes, and the erase fails.
      r = fs->remove(ts, key, true);
      if (!r && !Refused(ts)) fs->remove(ts, key, false);
      bool ours = s.kind == kTokenShadowStale || (s.kind == kTokenShadowWhole && SameKey(s.key, key));
      if (r && ours) r = DropShadow(ts) ? 1 : 0;
    }
  }
  fs->end(ts);
  if (!r) ts->family->report(ts, kTokenCommitFailed);
  return r;
}
