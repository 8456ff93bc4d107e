// A key-store write as one transaction (module crypto/nordaio/nordaio).
//
// The four files of a store only make sense together, so a write never
// replaces them one by one on its own: it first writes the record of the
// whole new store (pse_record.h) beside the master-key file, under the
// name the storage class reserves for it, through the crash-safe commit
// of one file. Once that write has answered, the new store is committed:
// its files are written from it, each by the same one-file commit, and
// the record is erased. Every transfer first looks for a record beside
// the master key: a whole one is finished (its files written again, then
// erased), a damaged one (cut short in its creation, before any file was
// touched, or in its erase, after every file was written) is erased. So
// whenever a process dies, the next transfer sees the whole old store or
// the whole new one.
//
// A device without room for the record, and a directory where a file the
// library did not write stands under the reserved name, get the write of
// before: the previous files kept in memory and put back on failure (the
// caller does that, pse.cc).
//
// A refused PIN ends the transaction at once: no further file is read or
// written, so no PIN is offered twice in one call.
#ifndef NORDAIO_CRYPTO_NORDAIO_PSE_TXN_H
#define NORDAIO_CRYPTO_NORDAIO_PSE_TXN_H

#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/nordaio/pse_record.h"

namespace nordaio {
namespace pse {

// The record's path beside the master-key file `mkey_path`, into `out`
// (CADB_PATH_BUF bytes): in the same directory of the same device, a
// PKCS#11 URI's included (its object attribute changed, the others kept).
// False when the master key's path gives no directory of its own storage
// class (the store is then written without a record).
bool RecordPath(const char *mkey_path, char *out);

// Whether two paths of one class name the same file: letter case counts
// on POSIX disks and in PKCS#11 paths (object labels and token fields are
// matched exactly there), nowhere else.
bool SamePath(const char *a, const char *b);

// The bytes of a record read from storage (zeroed when released).
class RecordBytes {
 public:
  RecordBytes() = default;
  ~RecordBytes() { reset(); }
  RecordBytes(const RecordBytes &) = delete;
  RecordBytes &operator=(const RecordBytes &) = delete;
  BUFFER *get() const { return b_; }
  void reset(BUFFER *b = nullptr);

 private:
  BUFFER *b_ = nullptr;
};

enum Recovery {
  kRecoveryNone,      // no record: the files are the store
  kRecoveryFinished,  // a record was finished, or a damaged one erased
  kRecoveryForeign,   // a file the library did not write holds the name: left alone
  kRecoveryPending,   // a whole record whose files could not be written: *pending is the store
  kRecoveryFailed,    // stop: the cause is queued (a refused PIN: last error 28)
};

// Brings the store whose record is at `record_path` to one generation.
// expected[k] is the path the caller's context gives the file of kind k
// (NULL when it gives none): a record that names another path for one of
// its files is not followed (the call stops with the reason). `func` is
// the function code of the caller's errors. For kRecoveryPending the
// record's components point into `bytes`.
Recovery Recover(const char *record_path, const char *const expected[PSE_RECORD_COMPONENTS], int func,
                 RecordBytes *bytes, PSE_RECORD *pending);

enum Commitment {
  kCommitted,     // the record stands: the store is the new one (its files are written when they can be)
  kNoRoom,        // the device had no room for the record: nothing changed
  kNotCommitted,  // nothing changed, the cause queued
};

// Writes `store` as one transaction with its record at `record_path`.
Commitment Commit(const char *record_path, const PSE_RECORD *store, int func);

// The entries of the thread's queue, taken off it and put back later in
// the same order, with the thread's last-error number: clean-up work whose
// queries empty the queue (token queries do) cannot lose the cause of the
// failure it cleans up after.
class QueueStash {
 public:
  QueueStash() = default;
  QueueStash(const QueueStash &) = delete;
  QueueStash &operator=(const QueueStash &) = delete;
  void Take();
  void PutBack() const;

 private:
  static constexpr int kMax = ERR_QUEUE_SLOTS;
  struct Entry {
    ERR_CODE code;
    const char *file;
    int line;
    char text[400];
  };
  Entry entries_[kMax];
  int count_ = 0;
  int last_error_ = 0;
};

// A refused PIN since `refusals` (CADB_login_refusals): the call's last
// error becomes LAST_ERROR_LOGIN and true is returned.
bool Refused(unsigned refusals);

}  // namespace pse
}  // namespace nordaio

#endif  // NORDAIO_CRYPTO_NORDAIO_PSE_TXN_H
