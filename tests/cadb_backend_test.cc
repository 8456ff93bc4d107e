// Token paths through the back-end tables: what they answer with no
// back-end, and how the storage API and the building blocks the token
// back-ends share drive a back-end (an in-memory token registered for a
// class) for whole files, commit and discard, erase, mkdir, rmdir,
// listings and queries.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crypto/bio/bio.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"

namespace {

// ---- an in-memory token ------------------------------------------------------

// Keys are the part of the path behind its first ':', in small letters,
// with '\' separators and no separator at either end ("" is the root).
std::string Key(const char *path) {
  std::string s(path);
  size_t colon = s.find(':');
  s = colon == std::string::npos ? std::string() : s.substr(colon + 1);
  for (char &c : s) {
    if (c == '/') c = '\\';
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  while (!s.empty() && s.front() == '\\') s.erase(0, 1);
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

std::string Parent(const std::string &key) {
  size_t p = key.rfind('\\');
  return p == std::string::npos ? std::string() : key.substr(0, p);
}

struct Token {
  std::map<std::string, std::string> files;
  std::set<std::string> dirs{""};
  // What the storage API did.
  std::vector<int> read_chunks, write_chunks;
  std::vector<std::string> deleted_content;  // content at delete_bio
  std::vector<std::string> log;              // "open <key> <flags>", "store <key>", ...
  CADB_BIO_ARGS seen_args{0xFFFFFFFFu, nullptr};
  bool fail_store = false;
  int records_made = 0, records_released = 0;
  int sessions_open = 0, find_firsts = 0, find_closes = 0;
  std::vector<std::string> extra_names;  // odd names a listing yields too

  void AddDirs(const std::string &key) {
    for (std::string k = key; !k.empty(); k = Parent(k)) dirs.insert(k);
  }
  void Put(const std::string &key, const std::string &content) {
    AddDirs(Parent(key));
    files[key] = content;
  }
  std::vector<std::pair<std::string, bool>> Children(const std::string &dir) const {
    std::vector<std::pair<std::string, bool>> out;
    for (const std::string &d : dirs) {
      if (!d.empty() && Parent(d) == dir) out.emplace_back(d.substr(dir.empty() ? 0 : dir.size() + 1), true);
    }
    for (const auto &f : files) {
      if (Parent(f.first) == dir) out.emplace_back(f.first.substr(dir.empty() ? 0 : dir.size() + 1), false);
    }
    return out;
  }
};

Token *g_token = nullptr;

struct Stream {
  std::string key;
  std::string data;  // unread loaded bytes followed by what was written
  long flags = 0;
  bool deleted = false;
};

Stream *S(BIO *b) { return static_cast<Stream *>(b->ptr); }

int StreamCreate(BIO *b) {
  b->ptr = new Stream;
  b->init = 0;
  return 1;
}

bool Store(Stream *s) {
  if (g_token->fail_store) return false;
  g_token->log.push_back("store " + s->key);
  g_token->Put(s->key, s->data);
  return true;
}

int StreamDestroy(BIO *b) {
  Stream *s = S(b);
  int r = 1;
  if (b->init && (s->flags & BIO_MODE_WRITE) && !s->deleted) r = Store(s) ? 1 : 0;
  delete s;
  b->ptr = nullptr;
  return r;
}

int StreamRead(BIO *b, char *out, int n) {
  Stream *s = S(b);
  int k = std::min<int>(n, static_cast<int>(s->data.size()));
  memcpy(out, s->data.data(), static_cast<size_t>(k));
  s->data.erase(0, static_cast<size_t>(k));
  g_token->read_chunks.push_back(k);
  return k;
}

int StreamWrite(BIO *b, const char *in, int n) {
  S(b)->data.append(in, static_cast<size_t>(n));
  g_token->write_chunks.push_back(n);
  return n;
}

// The stream's typed open; the stream arguments are recorded.
long StreamOpen(BIO *b, long flags, const char *path, const CADB_BIO_ARGS *args) {
  if (args != nullptr) g_token->seen_args = *args;
  Stream *s = S(b);
  s->key = Key(path);
  s->flags = flags;
  g_token->log.push_back("open " + s->key + " " + std::to_string(flags));
  if (flags & BIO_MODE_READ) {
    auto it = g_token->files.find(s->key);
    if (it == g_token->files.end()) return 0;
    s->data = it->second;
    b->size = static_cast<int32_t>(s->data.size());
  }
  b->init = 1;
  return 1;
}

long StreamCtrl(BIO *b, int cmd, long larg, void *parg) {
  // The flush is the commit; after it, or after a discard, the free
  // stores nothing.
  if (cmd == BIO_CTRL_FLUSH || cmd == BIO_C_DISCARD) {
    Stream *s = S(b);
    int r = 1;
    if (cmd == BIO_CTRL_FLUSH && b->init && (s->flags & BIO_MODE_WRITE) && !s->deleted) r = Store(s) ? 1 : 0;
    s->flags &= ~static_cast<long>(BIO_MODE_WRITE);
    return r;
  }
  if (cmd != BIO_C_SET_FILENAME) return 0;
  return StreamOpen(b, larg, static_cast<const char *>(parg),
                    static_cast<const CADB_BIO_ARGS *>(BIO_get_ex_data(b, 0)));
}

const BIO_METHOD kStreamMethod = {
    BIO_TYPE_FILE, "fake token", StreamWrite, StreamRead, nullptr, nullptr, StreamCtrl, StreamCreate, StreamDestroy,
};

// ---- the fake back-ends' operations

BIO *OpOpen(const CADB_BACKEND *, const char *path, long flags, const CADB_BIO_ARGS *args) {
  return CADB_open_stream(&kStreamMethod, StreamOpen, path, flags, args);
}
int OpAccess(const CADB_BACKEND *, const char *p, int) {
  return g_token->files.count(Key(p)) + g_token->dirs.count(Key(p)) ? 1 : 0;
}
int OpMode(const CADB_BACKEND *, const char *p) {
  return g_token->dirs.count(Key(p)) ? CADB_MODE_DIR : g_token->files.count(Key(p)) ? CADB_MODE_FILE : 0;
}

// SDK and eTR2 style erase: the stream stores the zeros, then its file is
// deleted; iButton style: the commit stores them, the file goes by name.
int OpRemoveStream(const CADB_BACKEND *, BIO *b, const char *) {
  Stream *s = S(b);
  bool ok = Store(s);
  if (ok) {
    g_token->deleted_content.push_back(s->data);
    g_token->files.erase(s->key);
    g_token->log.push_back("delete " + s->key);
    s->deleted = true;
  }
  BIO_free(b);
  return ok ? 1 : 0;
}
int OpRemoveByName(const CADB_BACKEND *, BIO *b, const char *path) {
  bool written = BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr) > 0;
  BIO_free(b);
  if (!written) return 0;
  g_token->log.push_back("delete " + Key(path));
  g_token->files.erase(Key(path));
  return 1;
}

int OpMkdir(const CADB_BACKEND *be, const char *path, const CADB_BIO_ARGS *args) {
  return CADB_token_mkdir(be, path, args, nullptr);
}
int OpMkdirIbutton(const CADB_BACKEND *be, const char *path, const CADB_BIO_ARGS *args) {
  return CADB_token_mkdir(be, path, args, "000");
}
int OpRmdir(const CADB_BACKEND *be, const char *p, const CADB_BIO_ARGS *args) {
  if (OpMode(be, p) != CADB_MODE_DIR) return 0;
  CADB_token_rmdir_prepare(be, p, args);
  std::string key = Key(p);
  g_token->log.push_back("rmdir " + key);
  if (key.empty() || !g_token->dirs.count(key) || !g_token->Children(key).empty()) return 0;
  g_token->dirs.erase(key);
  return 1;
}

void ReleaseInfo(void *item) {
  ++g_token->records_released;
  nordaio::SecureZero(item, sizeof(TOKEN_FILE_INFO));
  LIB_free(item);
}

// A listing through the shared walk over listing records.
int Listed(const CADB_BACKEND *be, const char *path, const CADB_WALK *walk, bool descend, bool all_dirs) {
  char copy[CADB_PATH_BUF];
  if (!CADB_separator_copy(path, copy)) return 0;
  std::string key = Key(copy);
  if (g_token->files.count(key)) return CADB_walk_report(walk, copy);
  if (!g_token->dirs.count(key)) return 0;
  auto children = g_token->Children(key);
  std::stable_sort(children.begin(), children.end(),
                   [](const auto &a, const auto &b) { return a.second && !b.second; });
  for (const std::string &odd : g_token->extra_names) children.emplace_back(odd, true);
  CADB_LIST *list = CADB_LIST_new();
  for (const auto &c : children) {
    TOKEN_FILE_INFO *info = static_cast<TOKEN_FILE_INFO *>(nordaio::ZeroAlloc(sizeof(TOKEN_FILE_INFO)));
    nordaio::CopyString(info->name, sizeof(info->name), c.first.c_str());
    info->is_dir = c.second ? 1 : 0;
    info->is_file = c.second ? 0 : 1;
    ++g_token->records_made;
    CADB_LIST_push(list, info);
  }
  int r = CADB_walk_entries(be, copy, list, walk, descend, all_dirs);
  CADB_LIST_free(list, ReleaseInfo);
  return r;
}
int OpByDirSdk(const CADB_BACKEND *be, const char *p, const CADB_WALK *w) { return Listed(be, p, w, true, false); }
int OpByDirEtr2(const CADB_BACKEND *be, const char *p, const CADB_WALK *w) { return Listed(be, p, w, false, true); }

// Everything not set here answers as the missing back-end does.
CADB_BACKEND Table(int (*remove)(const CADB_BACKEND *, BIO *, const char *),
                   int (*mkdir)(const CADB_BACKEND *, const char *, const CADB_BIO_ARGS *),
                   int (*by_dir)(const CADB_BACKEND *, const char *, const CADB_WALK *)) {
  CADB_BACKEND t = *CADB_missing_backend();
  t.name = "fake";
  t.open = OpOpen;
  t.access = OpAccess;
  t.file_mode = OpMode;
  t.file_size = CADB_stream_file_size;
  t.read = CADB_stream_read;
  t.remove = remove;
  t.mkdir = mkdir;
  t.rmdir = OpRmdir;
  t.by_dir = by_dir;
  t.whole_file = true;
  t.presence = nullptr;  // the existence query answers
  return t;
}

// Installs the in-memory token for every token class (or none) and puts
// the tables of the real back-ends back afterwards.
class Backends : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int c = 0; c < CADB_PATH_CLASSES; ++c) saved_[c] = CADB_registered_backend(c);
    sdk_ = Table(OpRemoveStream, OpMkdir, OpByDirSdk);
    etr2_ = Table(OpRemoveStream, OpMkdir, OpByDirEtr2);
    ibutton_ = Table(OpRemoveByName, OpMkdirIbutton, OpByDirEtr2);
    g_token = &token_;
    ERR_clear_queue();
  }
  void TearDown() override {
    for (int c = 1; c < CADB_PATH_CLASSES; ++c) CADB_register_backend(c, saved_[c]);
    g_token = nullptr;
    ERR_clear_queue();
  }
  void InstallNone() {
    for (int c = 1; c < CADB_PATH_CLASSES; ++c) CADB_register_backend(c, nullptr);
  }
  void InstallFakes() {
    CADB_register_backend(CADB_PATH_RUTOKEN, &sdk_);
    CADB_register_backend(CADB_PATH_ETOKEN, &sdk_);
    CADB_register_backend(CADB_PATH_ETR2, &etr2_);
    CADB_register_backend(CADB_PATH_IBUTTON, &ibutton_);
  }

  const CADB_BACKEND *saved_[CADB_PATH_CLASSES] = {};
  CADB_BACKEND sdk_, etr2_, ibutton_;
  Token token_;
};

struct Listing {
  std::vector<std::string> paths;
  int stop_after = 0;
  bool session_was_open = false;
};

int Collect(const char *path, void *user) {
  Listing *l = static_cast<Listing *>(user);
  l->paths.push_back(path);
  if (g_token != nullptr && g_token->sessions_open != 0) l->session_was_open = true;
  return l->stop_after != 0 && static_cast<int>(l->paths.size()) >= l->stop_after ? 0 : 1;
}

const char *const kTokenPaths[] = {"iButton:\\KEYS\\mk.001", "eTR2:\\aaaa\\a001", "eToken:/a001",
                                   "AKS ifdh 0:/a001", "ruToken:/1a2b/a001", "Aktiv Co. ruToken 1:\\a001"};

// ---- no back-end --------------------------------------------------------------

TEST_F(Backends, WithoutABackendTokenPathsAnswerAsMissing) {
  const CADB_BACKEND missing = *CADB_missing_backend();  // a registered table that has nothing
  for (int round = 0; round < 2; ++round) {
    if (round == 0) {
      InstallNone();
    } else {
      for (int c = 1; c < CADB_PATH_CLASSES; ++c) CADB_register_backend(c, &missing);
    }
    for (const char *p : kTokenPaths) {
      SCOPED_TRACE(std::string(p) + (round ? " (missing table)" : " (no table)"));
      EXPECT_EQ(CADB_open_bio(p, "rb"), nullptr);
      EXPECT_EQ(CADB_open_bio(p, "wb"), nullptr);
      EXPECT_EQ(CADB_file_exists(p), 0);
      EXPECT_EQ(CADB_access(p, 0), 0);
      EXPECT_EQ(CADB_is_file(p), 0);
      EXPECT_EQ(CADB_is_dir(p), 0);
      EXPECT_EQ(CADB_ibutton_file_mode(p), 0);
      EXPECT_EQ(CADB_file_size(p), -1);
      char buf[8];
      EXPECT_EQ(CADB_read_file(p, buf, sizeof(buf)), -1);
      EXPECT_EQ(CADB_write_file(p, "abc", 3), 0);
      EXPECT_EQ(BUFFER_read_file(p), nullptr);
      // Without the library nothing can be told about the file: no success.
      ERR_clear_queue();
      EXPECT_EQ(CADB_erase_file(p), 0);
      EXPECT_NE(ERR_get_thread_last_error(), 0);
      EXPECT_NE(ERR_pop_error(nullptr, nullptr, nullptr, nullptr), 0u);
      EXPECT_EQ(CADB_mkdir(p), 0);
      EXPECT_EQ(CADB_rmdir(p, 0), 0);
      EXPECT_EQ(CADB_by_dir(p, CADB_DIR_RECURSIVE | CADB_DIR_WITH_DIRS, nullptr, nullptr), 0);
      EXPECT_EQ(CADB_make_parent_dirs(p), 1);
    }
    // An iButton path ending in a separator reads as a directory only when
    // a back-end is there to ask.
    EXPECT_EQ(CADB_is_dir("iButton:\\KEYS\\"), 0);
    ERR_clear_queue();
  }
}

// ---- whole files and erase -------------------------------------------------------

TEST_F(Backends, StreamArgumentsReachTheBackEndDuringTheOpenOnly) {
  InstallFakes();
  token_.Put("a001", "x");
  char pin[] = "1234";
  BIO *b = CADB_open_bio("ruToken:/a001", "rb", CADB_ARG_PIN, pin);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(token_.seen_args.options, static_cast<uint32_t>(CADB_ARG_PIN));
  EXPECT_EQ(token_.seen_args.param, pin);
  EXPECT_EQ(BIO_get_ex_data(b, 0), nullptr);  // nothing points into the opener's frame
  EXPECT_EQ(b->size, 1);
  BIO_free(b);

  EXPECT_EQ(CADB_write_file_ex("eToken:/b002", "data", 4, CADB_ARG_LOGOUT, nullptr), 4);
  EXPECT_EQ(token_.seen_args.options, static_cast<uint32_t>(CADB_ARG_LOGOUT));
  EXPECT_EQ(token_.files["b002"], "data");
  char buf[8] = {0};
  EXPECT_EQ(CADB_read_file("eToken:/b002", buf, sizeof(buf)), 4);
  EXPECT_STREQ(buf, "data");
  EXPECT_EQ(CADB_file_size("eToken:/b002"), 4);
}

TEST_F(Backends, AFailedWriteBackFailsTheWrite) {
  InstallFakes();
  token_.fail_store = true;
  ERR_set_thread_last_error(0);
  EXPECT_EQ(CADB_write_file("ruToken:/a001", "abc", 3), 0);
  EXPECT_EQ(token_.files.count("a001"), 0u);
  EXPECT_EQ(ERR_pop_error(nullptr, nullptr, nullptr, nullptr),
            ERR_PACK(ERR_LIB_CADB, CADB_F_CADB_WRITE_FILE, ERR_R_INTERNAL_ERROR));
}

TEST_F(Backends, EraseDrainsThenWritesZerosInChunksThenDeletes) {
  InstallFakes();
  std::string secret(10000, 'S');
  token_.Put("1a2b\\a001", secret);
  EXPECT_EQ(CADB_erase_file("ruToken:/1a2b/a001"), 1);
  EXPECT_EQ(token_.read_chunks, (std::vector<int>{4096, 4096, 1808}));
  EXPECT_EQ(token_.write_chunks, (std::vector<int>{4096, 4096, 1808}));
  ASSERT_EQ(token_.deleted_content.size(), 1u);
  EXPECT_EQ(token_.deleted_content[0], std::string(10000, '\0'));  // zeros only, no old byte
  EXPECT_EQ(token_.files.count("1a2b\\a001"), 0u);
  // The open for the erase was an update open (flags 7).
  EXPECT_NE(std::find(token_.log.begin(), token_.log.end(), "open 1a2b\\a001 7"), token_.log.end());

  // iButton: the zeros reach the device when the stream is freed, then the
  // file is deleted by name.
  token_.log.clear();
  token_.Put("keys\\mk.001", "KEY");
  EXPECT_EQ(CADB_erase_file("iButton:\\KEYS\\mk.001"), 1);
  EXPECT_EQ(token_.log.back(), "delete keys\\mk.001");
  EXPECT_EQ(token_.log[token_.log.size() - 2], "store keys\\mk.001");
  EXPECT_EQ(token_.files.count("keys\\mk.001"), 0u);

  // An empty token file: nothing read or written, and deleted.
  token_.read_chunks.clear();
  token_.write_chunks.clear();
  token_.Put("e", "");
  EXPECT_EQ(CADB_erase_file("eTR2:\\e"), 1);
  EXPECT_TRUE(token_.read_chunks.empty());
  EXPECT_TRUE(token_.write_chunks.empty());
  EXPECT_EQ(token_.files.count("e"), 0u);
}

TEST_F(Backends, AFailedZeroWriteKeepsTheIbuttonFile) {
  InstallFakes();
  token_.Put("keys\\mk.001", "KEY");
  token_.fail_store = true;
  EXPECT_EQ(CADB_erase_file("iButton:\\KEYS\\mk.001"), 0);
  EXPECT_EQ(token_.files["keys\\mk.001"], "KEY");  // not deleted: the erase can be retried
}

// ---- directories ------------------------------------------------------------------

TEST_F(Backends, MkdirWritesAndErasesAMarker) {
  InstallFakes();
  EXPECT_EQ(CADB_mkdir("ruToken:/a001/b002"), 1);
  EXPECT_TRUE(token_.dirs.count("a001\\b002"));
  EXPECT_TRUE(token_.Children("a001\\b002").empty());  // the marker is gone again
  EXPECT_EQ(token_.deleted_content, std::vector<std::string>{std::string(1, '\0')});

  token_.log.clear();
  EXPECT_EQ(CADB_mkdir("ruToken:/a001/"), 1);  // exists: nothing written
  EXPECT_TRUE(token_.log.empty());
  token_.Put("f001", "x");
  EXPECT_EQ(CADB_mkdir("ruToken:/f001"), 0);  // a file in the way

  // iButton: marker 0001.000; a trailing separator does not fake success.
  EXPECT_EQ(CADB_mkdir("iButton:\\NEW\\"), 1);
  EXPECT_TRUE(token_.dirs.count("new"));
  EXPECT_NE(std::find(token_.log.begin(), token_.log.end(), "store new\\0001.000"), token_.log.end());
}

TEST_F(Backends, RmdirNeverDestroysAFileOfTheMarkersName) {
  InstallFakes();
  token_.AddDirs("a001\\empty");
  EXPECT_EQ(CADB_rmdir("eToken:/a001/empty", 0), 1);
  EXPECT_FALSE(token_.dirs.count("a001\\empty"));

  token_.Put("a001\\0001", "the user's file");
  ERR_push_error(ERR_LIB_CADB, 1, 1, "x", 1);
  EXPECT_EQ(CADB_rmdir("eToken:/a001", 0), 0);  // not empty
  EXPECT_EQ(token_.files["a001\\0001"], "the user's file");
  EXPECT_EQ(ERR_pop_error(nullptr, nullptr, nullptr, nullptr), 0u);  // the queue was emptied

  EXPECT_EQ(CADB_rmdir("eToken:/a001/0001", 0), 0);  // a file: untouched
  EXPECT_EQ(token_.files["a001\\0001"], "the user's file");
}

// ---- listings ---------------------------------------------------------------------

TEST_F(Backends, SdkListingOrderFlagsAndStop) {
  InstallFakes();
  token_.Put("0d01\\0f01", "1");
  token_.Put("0d01\\0d02\\0f02", "2");
  token_.Put("0f00", "0");
  token_.extra_names = {""};  // the library's hidden shadow: never reported, never walked into

  Listing all;
  EXPECT_EQ(CADB_by_dir("ruToken:/", CADB_DIR_RECURSIVE | CADB_DIR_WITH_DIRS, Collect, &all), 1);
  EXPECT_EQ(all.paths, (std::vector<std::string>{"ruToken:\\0d01\\0d02\\0f02", "ruToken:\\0d01\\0d02",
                                                 "ruToken:\\0d01\\0f01", "ruToken:\\0d01", "ruToken:\\0f00"}));
  EXPECT_EQ(token_.records_made, token_.records_released);

  Listing files;
  EXPECT_EQ(CADB_by_dir("ruToken:/0d01", 0, Collect, &files), 1);
  EXPECT_EQ(files.paths, std::vector<std::string>{"ruToken:\\0d01\\0f01"});

  Listing self;
  EXPECT_EQ(CADB_by_dir("ruToken:/0d01/0f01", CADB_DIR_WITH_DIRS, Collect, &self), 1);
  EXPECT_EQ(self.paths, std::vector<std::string>{"ruToken:\\0d01\\0f01"});

  Listing stop;
  stop.stop_after = 2;
  EXPECT_EQ(CADB_by_dir("ruToken:", CADB_DIR_WITH_DIRS, Collect, &stop), 0);
  EXPECT_EQ(stop.paths.size(), 2u);
  EXPECT_EQ(token_.records_made, token_.records_released);

  EXPECT_EQ(CADB_by_dir("ruToken:/missing", 0, Collect, &stop), 0);
}

// A name that is no identifier of four hexadecimal digits would, as a
// path, name another entry ("a001b002": b002 in a001; "a\\b"; "..") or none:
// it is never reported nor walked into, and the listing says that an entry
// could not be listed. The rest is still reported.
TEST_F(Backends, ListingsReportNoNameThatNamesAnotherEntry) {
  InstallFakes();
  token_.Put("0d01\\0f01", "1");
  token_.Put("0f00", "0");
  const char *const odd[] = {".", "..", "a\\b", "a/b", "a001b002", "a0", "zzzz", "a01:"};
  for (const char *name : odd) {
    SCOPED_TRACE(name);
    token_.extra_names = {"", name};
    for (const char *path : {"ruToken:/", "eTR2:/"}) {
      SCOPED_TRACE(path);
      bool sdk = path[0] == 'r';
      Listing l;
      ERR_clear_queue();
      EXPECT_EQ(CADB_by_dir(path, CADB_DIR_RECURSIVE | CADB_DIR_WITH_DIRS, Collect, &l), 0);
      std::vector<std::string> want =
          sdk ? std::vector<std::string>{"ruToken:\\0d01\\0f01", "ruToken:\\0d01", "ruToken:\\0f00"}
              : std::vector<std::string>{"eTR2:\\0d01", "eTR2:\\0f00"};
      EXPECT_EQ(l.paths, want);
      bool told = false;
      for (ERR_CODE c; (c = ERR_pop_error(nullptr, nullptr, nullptr, nullptr)) != 0;)
        told = told || ERR_GET_REASON(c) == CADB_R_INVALID_CHARACTER;
      EXPECT_TRUE(told) << "the listing does not say why it failed";
      // A walk that would neither report nor enter it loses nothing.
      if (sdk) {
        Listing files;
        EXPECT_EQ(CADB_by_dir(path, 0, Collect, &files), 1);
        EXPECT_EQ(files.paths, std::vector<std::string>{"ruToken:\\0f00"});
      }
    }
  }
  EXPECT_EQ(token_.records_made, token_.records_released);
}

TEST_F(Backends, Etr2ListingReportsDirectoriesWithoutDescending) {
  InstallFakes();
  token_.Put("3f00\\0d01\\0f01", "1");
  token_.Put("3f00\\0f00", "0");
  Listing l;
  EXPECT_EQ(CADB_by_dir("eTR2:/3f00", CADB_DIR_RECURSIVE, Collect, &l), 1);
  EXPECT_EQ(l.paths, (std::vector<std::string>{"eTR2:\\3f00\\0d01", "eTR2:\\3f00\\0f00"}));
  Listing f;
  EXPECT_EQ(CADB_by_dir("eTR2:/3f00/0f00", 0, Collect, &f), 1);
  EXPECT_EQ(f.paths, std::vector<std::string>{"eTR2:\\3f00\\0f00"});
  EXPECT_EQ(CADB_is_dir("eTR2:/3f00/0d01"), 1);
  EXPECT_EQ(CADB_is_file("eTR2:/3f00/0f00"), 1);
  EXPECT_EQ(CADB_file_exists("eTR2:/3f00/none"), 0);
}

}  // namespace
