// A key-store write as one transaction: finding and finishing a record,
// and committing a new store through one (pse_txn.h).
#include "crypto/nordaio/pse_txn.h"

#include <string.h>

#include "crypto/internal.h"
#include "crypto/nordaio/pse.h"
#include "crypto/p11/p11.h"
#include "include/nordaio.h"
#include "platform/file_ops.h"

#define ERR_FILE "crypto/nordaio/nordaio"

namespace nordaio {
namespace pse {

namespace {

const CADB_BACKEND *BackendOf(const char *path) { return CADB_backend(CADB_path_class(path)); }

// Queues a step's failure with the reason.
void Fail(int func, const char *reason, const char *path) {
  ERR_PUT(ERR_LIB_CADB, func, ERR_R_INTERNAL_ERROR);
  if (reason != nullptr) ERR_attach_text(path != nullptr ? 3 : 1, reason, path != nullptr ? ": " : "", path);
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Writes every file of the record. False at the first that fails; with
// *refused when a PIN was refused (nothing further is tried then).
bool Apply(const PSE_RECORD &r, unsigned refusals, bool *refused) {
  *refused = false;
  for (int i = 0; i < r.count; ++i) {
    const PSE_RECORD_ITEM &it = r.items[i];
    // The master key's file is created with the token's attribute 1.
    uint32_t options = it.kind == PSE_FILE_MKEY ? CADB_ARG_CREATE_ATTR : 0;
    int n = CADB_write_file_ex(it.path, it.content, it.length, options, nullptr);
    if (Refused(refusals)) {
      *refused = true;
      return false;
    }
    if (n != it.length) return false;
  }
  return true;
}

// Erases the record: true when no record is left.
bool Erase(const char *record_path) {
  CADB_RecordWrite allowed;
  return CADB_erase_file_ex(record_path, 0, nullptr) == 1;
}

// A fresh generation identifier (random letters and digits).
bool NewGeneration(uint8_t out[PSE_RECORD_GENERATION]) {
  for (int half = 0; half < 2; ++half) {
    char name[12];
    if (!platform::NewTemporaryName(name)) return false;
    memcpy(out + 8 * half, name + 3, 8);
  }
  return true;
}

}  // namespace

void RecordBytes::reset(BUFFER *b) {
  if (b_ != nullptr) BUFFER_free(b_);
  b_ = b;
}

bool Refused(unsigned refusals) {
  if (CADB_login_refusals() == refusals) return false;
  ERR_set_thread_last_error(LAST_ERROR_LOGIN);
  return true;
}

bool RecordPath(const char *mkey_path, char *out) {
  if (mkey_path == nullptr) return false;
  int cls = CADB_path_class(mkey_path);
  const char *name = CADB_record_name(cls);
  if (cls == CADB_PATH_PKCS11) {
    // A URI names its directory in the object attribute alone, wherever it
    // stands and with its separators escaped: the record goes beside the
    // master key on the same token, whatever the form.
    return P11_sibling_path(out, CADB_PATH_BUF, mkey_path, name) && CADB_path_class(out) == cls;
  }
  size_t n = strlen(mkey_path);
  size_t dir = 0;  // the directory's length, separator included
  for (size_t i = 0; i < n; ++i)
    if (mkey_path[i] == '\\' || mkey_path[i] == '/') dir = i + 1;
  size_t name_len = strlen(name);
  if (dir + name_len >= CADB_PATH_MAX) return false;
  memcpy(out, mkey_path, dir);
  memcpy(out + dir, name, name_len + 1);
  // A path without a directory of its own would put the record in another
  // class.
  return CADB_path_class(out) == cls;
}

bool SamePath(const char *a, const char *b) {
#if !defined(_WIN32)
  if (CADB_path_class(a) == CADB_PATH_DISK) return strcmp(a, b) == 0;
#endif
  if (CADB_path_class(a) == CADB_PATH_PKCS11) {
    // Object labels and token fields are matched exactly on a token; the
    // forms and separators of the text are not.
    if (CADB_path_class(b) != CADB_PATH_PKCS11) return false;
    P11_PATH pa, pb;
    if (P11_parse_path(a, &pa) != 0 || P11_parse_path(b, &pb) != 0) return false;
    return pa.form == pb.form && pa.has_label == pb.has_label && pa.has_serial == pb.has_serial &&
           pa.has_manufacturer == pb.has_manufacturer && pa.has_model == pb.has_model &&
           strcmp(pa.label, pb.label) == 0 && strcmp(pa.serial, pb.serial) == 0 &&
           strcmp(pa.manufacturer, pb.manufacturer) == 0 && strcmp(pa.model, pb.model) == 0 &&
           strcmp(pa.object, pb.object) == 0;
  }
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    char x = *a == '/' ? '\\' : Lower(*a);
    char y = *b == '/' ? '\\' : Lower(*b);
    if (x != y) return false;
  }
  return *a == *b;
}

Recovery Recover(const char *record_path, const char *const expected[PSE_RECORD_COMPONENTS], int func,
                 RecordBytes *bytes, PSE_RECORD *pending) {
  const unsigned refusals = CADB_login_refusals();
  int presence = CADB_presence(BackendOf(record_path), record_path, nullptr);
  if (Refused(refusals) || presence < 0) {
    // Unknown is not absent: a record that may stand is never passed by.
    Fail(func, "whether an unfinished key-store write is recorded could not be told", record_path);
    return kRecoveryFailed;
  }
  if (presence == 0) return kRecoveryNone;
  bytes->reset(BUFFER_read_file(record_path));
  BUFFER *b = bytes->get();
  if (Refused(refusals) || b == nullptr) {
    Fail(func, "the record of an unfinished key-store write could not be read", record_path);
    return kRecoveryFailed;
  }
  PSE_RECORD r;
  PseRecordKind kind = PSE_record_parse(b->data, static_cast<size_t>(b->length > 0 ? b->length : 0), &r);
  if (kind == kPseRecordForeign) return kRecoveryForeign;
  if (kind == kPseRecordDamaged) {
    // Cut short while it was written (no file of the store was touched
    // yet) or while it was erased (every file was written by then).
    bool erased = Erase(record_path);
    if (Refused(refusals) || !erased) {
      Fail(func, "a damaged record of a key-store write could not be erased", record_path);
      return kRecoveryFailed;
    }
    return kRecoveryFinished;
  }
  // A record is followed only to the files this context names: it cannot
  // send key material anywhere else.
  for (int i = 0; i < r.count; ++i) {
    const char *want = expected[r.items[i].kind];
    if (want == nullptr || !SamePath(want, r.items[i].path)) {
      Fail(func,
           "an unfinished key-store write names other file paths than this context; it is finished by a transfer "
           "with the same paths",
           r.items[i].path);
      return kRecoveryFailed;
    }
  }
  bool refused = false;
  if (Apply(r, refusals, &refused) && Erase(record_path)) return kRecoveryFinished;
  if (refused || Refused(refusals)) {
    Fail(func, "an unfinished key-store write could not be finished", record_path);
    return kRecoveryFailed;
  }
  // The record is whole: the store is the one it holds, whatever its
  // files hold now.
  *pending = r;
  return kRecoveryPending;
}

Commitment Commit(const char *record_path, const PSE_RECORD *store, int func) {
  PSE_RECORD r = *store;
  if (!NewGeneration(r.generation)) {
    Fail(func, "no random generation identifier", nullptr);
    return kNotCommitted;
  }
  size_t n = PSE_record_size(&r);
  nordaio::Block bytes;
  if (n == 0 || !bytes.Alloc(n, true) || PSE_record_encode(&r, bytes.bytes(), n) != n) {
    Fail(func, n == 0 ? "the store cannot be recorded" : nullptr, nullptr);
    return kNotCommitted;
  }
  const unsigned refusals = CADB_login_refusals();
  const unsigned rooms = CADB_no_room_count();
  int written;
  {
    CADB_RecordWrite allowed;
    written = CADB_write_file_ex(record_path, bytes.get(), static_cast<int>(n), CADB_ARG_CREATE_ATTR, nullptr);
  }
  if (Refused(refusals)) {
    Fail(func, nullptr, nullptr);
    return kNotCommitted;
  }
  if (written != static_cast<int>(n)) {
    // What the name holds now decides (a write may answer 0 with its
    // content in place: a directory whose sync failed, a token whose
    // connection broke). The write's own cause stays on the queue.
    const bool no_room = CADB_no_room_count() != rooms;
    QueueStash cause;
    cause.Take();
    int presence = CADB_presence(BackendOf(record_path), record_path, nullptr);
    RecordBytes now;
    if (presence == 1 && !Refused(refusals)) now.reset(BUFFER_read_file(record_path));
    bool ours = now.get() != nullptr && static_cast<size_t>(now.get()->length) == n &&
                memcmp(now.get()->data, bytes.get(), n) == 0;
    bool refused = Refused(refusals);
    ERR_clear_queue();
    if (ours) return kCommitted;
    // Whatever is left under the name is not a whole record of this write
    // (nor of an earlier one: those were finished first): it goes.
    bool clean = refused ? false : presence == 0 || Erase(record_path);
    refused = refused || Refused(refusals);
    ERR_clear_queue();
    cause.PutBack();
    if (refused) ERR_set_thread_last_error(LAST_ERROR_LOGIN);
    if (!clean) {
      Fail(func, "whether the key-store write was recorded is unknown; the next transfer finds the whole old or new store",
           record_path);
      return kNotCommitted;
    }
    if (no_room) return kNoRoom;
    Fail(func, "the record of the key-store write could not be written", record_path);
    return kNotCommitted;
  }
  // Committed. The files follow; a file that cannot be written now is
  // written by the next transfer, from the record that stays.
  bool refused = false;
  if (Apply(r, refusals, &refused)) Erase(record_path);
  ERR_clear_queue();
  return kCommitted;
}

void QueueStash::Take() {
  count_ = 0;
  for (;;) {
    const char *file = nullptr;
    const char *text = nullptr;
    int line = 0;
    int flags = 0;
    ERR_CODE code = ERR_pop_error(&file, &line, &text, &flags);
    if (code == 0) break;
    if (count_ == kMax) continue;  // cannot happen: the ring holds fewer
    Entry &e = entries_[count_++];
    e.code = code;
    e.file = file;
    e.line = line;
    e.text[0] = '\0';
    if (text != nullptr && (flags & ERR_TEXT_STRING) != 0) nordaio::CopyString(e.text, sizeof(e.text), text);
  }
  // The queue is empty now, so this is the number as it was set.
  last_error_ = ERR_get_thread_last_error();
}

void QueueStash::PutBack() const {
  for (int i = 0; i < count_; ++i) {
    const Entry &e = entries_[i];
    ERR_push_error(static_cast<int>(ERR_GET_LIB(e.code)), static_cast<int>(ERR_GET_FUNC(e.code)),
                   static_cast<int>(ERR_GET_REASON(e.code)), e.file, e.line);
    if (e.text[0] != '\0') ERR_attach_text(1, e.text);
  }
  ERR_set_thread_last_error(last_error_);
}

}  // namespace pse
}  // namespace nordaio
