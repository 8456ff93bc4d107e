// The whole-file token stream (module of each family: crypto/bio/bss_tm,
// bss_et, bss_rtdk, bss_etdk): one stream implementation for every token
// family. No token is streamed to: an open for reading loads the whole
// file into a memory copy, reads and writes work on that copy, and the
// content is stored as a whole by a commit.
//
// The stream owns the content (a memory stream whose consumed and
// released bytes are zeroed; reading past its end answers 0), the
// open-mode flags of the open, the mark that a write into the copy failed
// (such content is never stored), and the commit and discard:
//   - BIO_CTRL_FLUSH commits: the content is stored now (the family keeps
//     the old file until the new one is whole, and puts it back when a
//     later step fails) and the result says whether it was; afterwards the
//     stream holds no content and its free only releases.
//   - BIO_C_DISCARD drops the content: neither a flush nor the free stores
//     anything afterwards.
//   - A stream freed with neither stores its content at the free, whose
//     result is then the store's.
// A family supplies small hooks: open (bind the token, find the file,
// load it), store (replace the file by the content), remove (delete the
// file of an erased stream), release, its own control commands, and how
// it reports a refused store.
#ifndef NORDAIO_CRYPTO_BIO_BSS_TOKEN_H
#define NORDAIO_CRYPTO_BIO_BSS_TOKEN_H

#include <stdint.h>

#include "crypto/bio/bio.h"
#include "crypto/cadb/cadb.h"  // CADB_BIO_ARGS

struct TOKEN_STREAM;
struct TOKEN_FILES;

// What a family reports through its report hook.
enum TokenReport {
  kTokenStoreRefused,  // the content is not the caller's (a write into the copy failed)
  kTokenReopenFailed,  // a second open could not store the file the stream had open
  kTokenLoadFailed,    // (families with file primitives) an open for reading could not load the file
  kTokenCommitFailed,  // (families with file primitives) the content could not be stored
};

struct TOKEN_FAMILY {
  // The family is usable (its vendor library bound); NULL: always.
  bool (*available)(const TOKEN_FAMILY *f);
  // Opens `path` for the stream: sets ts->ctx (reusing or releasing the
  // context that is there), creates the content (TOKEN_content_new), loads
  // the file for a read open (TOKEN_content_reserve, TOKEN_content_set_length)
  // and sets the BIO's init and size fields. 1 on success; 0 with the
  // reasons queued (the context may stay attached: the free releases it
  // and stores nothing).
  long (*open)(TOKEN_STREAM *ts, BIO *b, long flags, const char *path, const CADB_BIO_ARGS *args);
  // Replaces the file by `len` bytes at `data`. keep_old: the previous
  // content is kept until the new content is whole and put back when a
  // later step fails (an erase keeps nothing). 1, or 0 with the reason
  // queued.
  int (*store)(TOKEN_STREAM *ts, const char *data, int len, bool keep_old);
  // Deletes the file of a stream whose zeros were just stored (an erase);
  // NULL when the family deletes by name instead. 1 or 0.
  int (*remove)(TOKEN_STREAM *ts);
  // Releases ts->ctx.
  void (*release)(TOKEN_STREAM *ts);
  // The family's own control commands; *handled stays false for commands
  // it does not know (they answer 0).
  long (*ctrl)(TOKEN_STREAM *ts, BIO *b, int cmd, long num, void *ptr, bool *handled);
  // Queues the family's error for a TokenReport.
  void (*report)(TOKEN_STREAM *ts, TokenReport what);
  // Reads and writes of a stream not open for them answer -1 (false: 0,
  // and the open mode is not looked at).
  bool strict_modes;
  // BIO_CTRL_RESET commits and closes, as a flush does (false: the family
  // answers it).
  bool reset_commits;
  // gets turns a line's CR LF into LF.
  bool crlf_lines;
  // A free without an open context answers 0 (false: 1).
  bool free_without_context_fails;
  // A second open stores the file the stream had open and fails when that
  // fails (false: the store's result is not looked at).
  bool reopen_checks_store;
  void *impl;  // the family's own state
  // The family's file primitives (TOKEN_FILES below). When set, the
  // stream loads, commits and deletes through them with a shadow copy
  // (crash-safe commit) and `store` and `remove` are not used; NULL: the
  // family's own store and remove.
  const TOKEN_FILES *files;
};

// A family's stream method: the BIO_METHOD (every operation is the token
// stream's) followed by the way back to the family.
struct TOKEN_METHOD {
  BIO_METHOD m;
  const TOKEN_FAMILY *family;
};

// The method data of every token stream.
struct TOKEN_STREAM {
  const TOKEN_FAMILY *family;
  void *ctx;          // the family's context; NULL until an open made one
  BIO *content;       // the memory copy; NULL when the file is closed
  uint32_t flags;     // open-mode flags of a successful open; write bit cleared once settled
  bool write_failed;  // a write into the copy failed since the open
  bool deleted;       // the file was deleted through the stream
};

int TOKEN_stream_write(BIO *b, const char *data, int len);
int TOKEN_stream_read(BIO *b, char *buf, int len);
int TOKEN_stream_puts(BIO *b, const char *text);
int TOKEN_stream_gets(BIO *b, char *buf, int size);
long TOKEN_stream_ctrl(BIO *b, int cmd, long num, void *ptr);
int TOKEN_stream_create(BIO *b);
int TOKEN_stream_destroy(BIO *b);

#define TOKEN_METHOD_INIT(name, family)                                                                   \
  {                                                                                                        \
    {BIO_TYPE_FILE, name, TOKEN_stream_write, TOKEN_stream_read, TOKEN_stream_puts, TOKEN_stream_gets,     \
     TOKEN_stream_ctrl, TOKEN_stream_create, TOKEN_stream_destroy},                                        \
        family                                                                                             \
  }

// The stream of a BIO of a token method, or NULL.
TOKEN_STREAM *TOKEN_stream(BIO *b);
const TOKEN_FAMILY *TOKEN_family(const BIO *b);

// The typed open (BIO_C_SET_FILENAME does the same with the stream
// arguments waiting in ex-data slot 0).
long TOKEN_open(BIO *b, long flags, const char *path, const CADB_BIO_ARGS *args);
// Stores the content now (keep_old as for the store hook); nothing more
// is stored afterwards. 1 when stored or when there was nothing to store.
int TOKEN_commit(BIO *b, bool keep_old);
// An erase's last step: the zeros the stream holds are stored (nothing of
// the old content kept), then the family deletes the file; the free then
// stores nothing. 1 or 0.
int TOKEN_delete(BIO *b);

// ---- For the families' open hooks --------------------------------------------

// A fresh, empty content (the old one zeroed and released); false when it
// cannot be made (nothing queued: the family reports).
bool TOKEN_content_new(TOKEN_STREAM *ts);
// Room for `size` bytes at the start of the content, to be filled by a
// load; NULL when the buffer cannot grow (the buffer layer has queued why).
char *TOKEN_content_reserve(TOKEN_STREAM *ts, int size);
// The content's length after a load (at most what was reserved).
void TOKEN_content_set_length(TOKEN_STREAM *ts, int length);
// Zeroes and releases the content.
void TOKEN_content_release(TOKEN_STREAM *ts);

// ---- Crash-safe commit ---------------------------------------------------------
//
// A family that offers the primitives below gets one commit for all its
// files: the new content goes first to the directory's shadow, a file
// under a name reserved for the library, followed by a trailer (the
// file's key, the length, a checksum and a mark). Once the shadow is
// whole, the file is replaced (old one deleted, new one created and
// written) and the shadow deleted. A process that dies at any moment
// leaves either the old file and no whole shadow, or a whole shadow
// naming the file: every load, existence question and listing resolves
// to the shadow's content while it is whole, so it sees exactly the old
// or exactly the new content without writing anything; the next commit
// or delete in the directory finishes the replace and drops the shadow.
// A shadow that is not whole (empty, zero-filled or with a bad checksum)
// is the library's and is removed by the next commit. A file under the
// reserved name that the library did not write is never touched: that
// directory is then written as before (old content kept in memory and
// put back on failure), as is a directory without room for the shadow.
//
// Files are named to the primitives by a key of TOKEN_KEY_SIZE bytes in
// the directory the stream's path leads to; a NULL key names the shadow.

#define TOKEN_KEY_SIZE 8
#define TOKEN_TRAILER_SIZE 24

// Results of TOKEN_FILES::create.
#define TOKEN_CREATE_OK 1
#define TOKEN_CREATE_FAILED 0
#define TOKEN_CREATE_NO_ROOM (-1)  // the device has no room; nothing was left behind

struct TOKEN_FILES {
  // Takes the family's lock (re-entrant); NULL: none.
  void (*lock)(const TOKEN_FAMILY *f, bool on);
  // Readies the device for the calls below (a session, the directory):
  // `write` may create missing directories. 1; 0 with the reason queued
  // (for a load: also when the directory is missing). end follows every
  // begin, whatever it answered.
  int (*begin)(TOKEN_STREAM *ts, bool write);
  void (*end)(TOKEN_STREAM *ts);
  // The key of the stream's file.
  void (*key)(TOKEN_STREAM *ts, uint8_t key[TOKEN_KEY_SIZE]);
  // 1 with *size when the file is there, 0 when the device says it is
  // not, -1 when it cannot be told (the reason queued).
  int (*stat)(TOKEN_STREAM *ts, const uint8_t *key, long *size);
  // Reads the whole file (size from stat) into buf. 1, or 0 queued.
  int (*read)(TOKEN_STREAM *ts, const uint8_t *key, char *buf, long size);
  // Creates the file with `len` bytes of `data` (the file must be absent).
  // TOKEN_CREATE_*.
  int (*create)(TOKEN_STREAM *ts, const uint8_t *key, const char *data, long len);
  // Deletes the file; zero_first: its bytes are overwritten with zeros
  // first. An absent file is no failure. 1, or 0 queued.
  int (*remove)(TOKEN_STREAM *ts, const uint8_t *key, bool zero_first);
  // Replaces the stream's file in one atomic step of the device, when the
  // device has one: 1 done, 0 failed (queued, the old file kept), -1 not
  // offered. NULL: never.
  int (*replace)(TOKEN_STREAM *ts, const char *data, long len);
  // The last call failed because a login was refused: nothing more is
  // tried (no PIN is offered twice). NULL: never.
  bool (*login_refused)(TOKEN_STREAM *ts);
  // Queues the device's own reason for a load of an absent file (the
  // load's failure is reported with kTokenLoadFailed after it).
  void (*report_absent)(TOKEN_STREAM *ts);
  // Queues that the content is too large for one file.
  void (*report_too_large)(TOKEN_STREAM *ts);
  long max_size;       // largest file the device holds
  bool zero_on_delete;  // files are overwritten with zeros before deletion
  bool load_cuts;       // a load of a longer file gives its first max_size bytes (else it fails)
};

// What a shadow found in a directory is.
enum TokenShadowKind {
  kTokenShadowNone,     // no file under the reserved name
  kTokenShadowWhole,    // the library's, whole: *key names its file, *len its length
  kTokenShadowStale,    // the library's, not whole
  kTokenShadowForeign,  // a file the library did not write
};
// Judges `size` bytes of a file under the reserved name.
TokenShadowKind TOKEN_shadow_judge(const char *bytes, long size, uint8_t key[TOKEN_KEY_SIZE], long *len);
// Looks at the shadow of the stream's directory (between begin and end).
// kTokenShadowNone also when it could not be read: -1 in *failed then.
TokenShadowKind TOKEN_shadow_probe(TOKEN_STREAM *ts, uint8_t key[TOKEN_KEY_SIZE], long *len, bool *failed);
// For the families' listings (records TOKEN_FILE_INFO, names of at most
// seven characters): the library's shadow in `list` is left out (its name
// emptied), a file whose replace was cut short is listed from it (a
// record from new_info(arg), named by key_name). A file under the
// reserved name that the library did not write stays listed. `ts` holds a
// context whose primitives reach the listed directory. False when the
// shadow could not be read or the record not added.
bool TOKEN_list_resolve(TOKEN_STREAM *ts, CADB_LIST *list, const char *shadow_name,
                        void (*key_name)(const uint8_t *key, char name[8]), TOKEN_FILE_INFO *(*new_info)(void *arg),
                        void *arg);
// For the families' existence questions and listings: opens `path` with
// the family's method as a load and answers 1 when it loads (through a
// shadow or not) with its size in *size, 0 when absent, -1 when it could
// not be told. Nothing is written.
int TOKEN_probe_file(const BIO_METHOD *method, const char *path, long *size);

// The family's lock, taken for the scope.
class TokenLock {
 public:
  explicit TokenLock(const TOKEN_FAMILY *f);
  ~TokenLock();
  TokenLock(const TokenLock &) = delete;
  TokenLock &operator=(const TokenLock &) = delete;

 private:
  const TOKEN_FAMILY *f_;
};

// The generic load, commit and delete (bss_token_commit.cc).
long TOKEN_files_load(TOKEN_STREAM *ts, BIO *b);
int TOKEN_files_commit(TOKEN_STREAM *ts, const char *data, int len, bool keep_old);
int TOKEN_files_delete(TOKEN_STREAM *ts);

#endif  // NORDAIO_CRYPTO_BIO_BSS_TOKEN_H
