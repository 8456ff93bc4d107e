// The PKCS#11 storage class through the storage API's exports, against
// real SoftHSM2 tokens: whole files, erase, directories and listings,
// token questions, streams, and a key store written and read back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto/p11/p11.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/norda.h"
#include "include/nordaio.h"
#include "sim/norda/norda_sim.h"
#include "tests/support/sim_loader.h"
#include "tests/support/softhsm.h"

namespace {

// The PIN the suite's tokens are created with; PinCallback and the CADB_ARG_PIN arguments hand
// back this same value, so a change here must reach all of them.
const char kPin[] = "4321";

// Renders the library's error queue as text for assertion messages, with an empty string when
// ERR_queue_text returns null.
std::string QueueText() {
  char *t = ERR_queue_text();
  std::string s = t != nullptr ? t : "";
  LIB_free(t);
  return s;
}

// Answers every PIN request with kPin: it copies the bytes without a terminating NUL and returns
// their count as the PIN's length, whatever the other arguments hold.
int PinCallback(char *buf, int size, int, void *) {
  size_t n = strlen(kPin);
  memcpy(buf, kPin, n);
  return static_cast<int>(n);
}

// Sets the variable, or removes it when v is null; on Windows removal is done by setting an empty
// value through _putenv_s.
void SetEnv(const char *n, const char *v) {
#ifdef _WIN32
  _putenv_s(n, v != nullptr ? v : "");
#else
  if (v != nullptr)
    setenv(n, v, 1);
  else
    unsetenv(n);
#endif
}

// Reads a file through the export; "<missing>" when it cannot.
std::string Read(const std::string &path) {
  int n = CADB_file_size(path.c_str());
  if (n < 0) return "<missing>";
  // The buffer is one byte longer than the reported size and that length is the read limit, so a
  // file that holds more than it reported makes the read return n + 1 and yields "<failed>" rather
  // than a silently cut string.
  std::string s(static_cast<size_t>(n) + 1, '\0');
  int r = CADB_read_file(path.c_str(), &s[0], n + 1);
  if (r != n) return "<failed>";
  s.resize(static_cast<size_t>(n));
  return s;
}

// True only when the export reports every byte stored; contents are limited to what fits in an int
// length.
bool Write(const std::string &path, const std::string &content) {
  return CADB_write_file(path.c_str(), content.data(), static_cast<int>(content.size())) ==
         static_cast<int>(content.size());
}

// Listing callback: appends each path in the order CADB_by_dir reports it and returns 1 for every
// path.
int Collect(const char *path, void *user) {
  static_cast<std::vector<std::string> *>(user)->push_back(path);
  return 1;
}

// The export's own result goes out through result when asked, because an empty vector alone cannot
// tell an empty listing from a failed one.
std::vector<std::string> List(const char *path, int flags, int *result = nullptr) {
  std::vector<std::string> out;
  int r = CADB_by_dir(path, flags, Collect, &out);
  if (result != nullptr) *result = r;
  return out;
}

class CadbP11 : public testing::Test {
 protected:
  // The tokens are made once for the whole suite; when WithTokens returns null it has filled
  // skip_, and SetUp turns that into a skip of every test. P11_unload runs before the module
  // variable is set, so no earlier PKCS#11 module load is carried into these tests.
  static void SetUpTestSuite() {
    hsm_ = testsupport::SoftHsm::WithTokens({"gamma", "delta", "x/y"}, kPin, &skip_);
    if (hsm_ == nullptr) return;
    P11_unload();
    SetEnv("NORDAIO_PKCS11_MODULE", testsupport::kSoftHsmModule);
  }
  // Unloads the module before clearing the variable and deleting the tokens it served.
  static void TearDownTestSuite() {
    P11_unload();
    SetEnv("NORDAIO_PKCS11_MODULE", nullptr);
    delete hsm_;
    hsm_ = nullptr;
  }
  // Each test starts with the PIN callback installed and an empty error queue, so QueueText shows
  // only that test's errors; TearDown removes the callback again.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    CADB_set_token_passwd_callback(PinCallback);
    ERR_clear_queue();
  }
  void TearDown() override { CADB_set_token_passwd_callback(nullptr); }

  // Empty when the tokens exist; otherwise the reason they could not be made.
  static std::string skip_;
  static testsupport::SoftHsm *hsm_;
};

std::string CadbP11::skip_;
testsupport::SoftHsm *CadbP11::hsm_ = nullptr;

TEST_F(CadbP11, WholeFilesThroughTheExports) {
  // The label form of a path on the gamma token, with backslash separators.
  const std::string sizes_path = "PKCS11 gamma:\\files\\f.bin";
  // Sizes from empty to 64 KiB; byte i is (i * 13 + n) truncated to a char, so each size writes
  // its own pattern, e.g. n = 1 gives the single byte 1 and n = 1024 starts 0, 13, 26.
  for (size_t n : {size_t{0}, size_t{1}, size_t{1024}, size_t{65536}}) {
    SCOPED_TRACE(n);
    std::string content(n, '\0');
    for (size_t i = 0; i < n; ++i) content[i] = static_cast<char>(i * 13 + n);
    ASSERT_TRUE(Write(sizes_path, content)) << QueueText();
    EXPECT_EQ(Read(sizes_path), content);
    // The same object through the other forms of path.
    EXPECT_EQ(Read("pkcs11:token=gamma;object=%2Ffiles%2Ff.bin"), content);
    // "PKCS11:" with no label searches every token; only gamma holds the object, so it is found
    // there.
    EXPECT_EQ(Read("PKCS11:/files/f.bin"), content);
    EXPECT_EQ(CADB_file_size(sizes_path.c_str()), static_cast<int>(n));
  }
  EXPECT_EQ(CADB_is_file(sizes_path.c_str()), 1);
  EXPECT_EQ(CADB_is_dir(sizes_path.c_str()), 0);
  EXPECT_EQ(CADB_file_exists(sizes_path.c_str()), 1);
  EXPECT_EQ(CADB_access(sizes_path.c_str(), 6), 1);
  // The directory exists only because an object lies below it; no mkdir was made.
  EXPECT_EQ(CADB_is_dir("PKCS11 gamma:\\files"), 1);
  EXPECT_EQ(CADB_is_file("PKCS11 gamma:\\files"), 0);
  // The other token does not hold it.
  EXPECT_EQ(Read("PKCS11 delta:\\files\\f.bin"), "<missing>");
  EXPECT_EQ(CADB_file_exists("PKCS11 delta:\\files\\f.bin"), 0);

  // A short buffer takes the first bytes.
  ASSERT_TRUE(Write(sizes_path, "abcdef"));
  // Three bytes with no room for a NUL; the read returns the buffer's length, 3, not the file's 6.
  char buf[3];
  EXPECT_EQ(CADB_read_file(sizes_path.c_str(), buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");

  // Erase: gone afterwards; erasing what is not there succeeds.
  EXPECT_EQ(CADB_erase_file(sizes_path.c_str()), 1) << QueueText();
  EXPECT_EQ(CADB_file_exists(sizes_path.c_str()), 0);
  // The second erase finds nothing and still answers 1; the failed read that follows leaves
  // errors, cleared at the end.
  EXPECT_EQ(CADB_erase_file(sizes_path.c_str()), 1);
  EXPECT_EQ(CADB_read_file(sizes_path.c_str(), buf, 3), -1);
  ERR_clear_queue();
}

TEST_F(CadbP11, PinRulesOfTheExports) {
  // Without the callback the PIN reaches the library only through CADB_ARG_PIN; the first write
  // logs in with the right one.
  CADB_set_token_passwd_callback(nullptr);
  const char *path = "PKCS11 gamma:\\pin\\f";
  char pin[] = "4321";
  char wrong[] = "0000";
  ASSERT_EQ(CADB_write_file_ex(path, "x", 1, CADB_ARG_PIN, pin), 1) << QueueText();
  // The login is kept until the logout; then a wrong PIN costs one try:
  // offered again (in any export) it is refused without asking the token.
  ASSERT_EQ(CADB_token_logout(path), 1);
  EXPECT_EQ(CADB_write_file_ex(path, "y", 1, CADB_ARG_PIN, wrong), 0);
  EXPECT_NE(QueueText().find("PKCS11 routines:C_Login:CKR_PIN_INCORRECT"), std::string::npos);
  char buf[4] = {0};
  ERR_set_thread_last_error(0);
  // The same wrong PIN through a different export: -1, thread last error 28, and a queue that says
  // it was refused before without any C_Login, so the token is not asked again.
  EXPECT_EQ(CADB_read_file_ex(path, buf, 4, CADB_ARG_PIN, wrong), -1);
  EXPECT_EQ(ERR_get_thread_last_error(), 28);
  std::string q = QueueText();
  EXPECT_NE(q.find("refused before"), std::string::npos) << q;
  EXPECT_EQ(q.find("C_Login"), std::string::npos) << q;
  // The right PIN still works; the read returns 1 because the file holds the one byte "x".
  EXPECT_EQ(CADB_read_file_ex(path, buf, 4, CADB_ARG_PIN, pin), 1);
  EXPECT_EQ(buf[0], 'x');

  // An erase that cannot log in reports failure and leaves the file; with
  // the PIN it erases.
  ASSERT_EQ(CADB_token_logout(path), 1);
  ERR_clear_queue();
  // With no callback and no PIN argument after the logout, the erase fails with "no PIN given" and
  // the read at the next step shows the file kept.
  EXPECT_EQ(CADB_erase_file(path), 0);
  EXPECT_NE(QueueText().find("no PIN given"), std::string::npos);
  EXPECT_EQ(CADB_read_file_ex(path, buf, 4, CADB_ARG_PIN, pin), 1);
  EXPECT_EQ(CADB_erase_file_ex(path, CADB_ARG_PIN, pin), 1) << QueueText();
  EXPECT_EQ(CADB_read_file_ex(path, buf, 4, CADB_ARG_PIN, pin), -1);
  ERR_clear_queue();
}

TEST_F(CadbP11, DirectoriesAndListings) {
  // Writing a file makes its parent directories appear; b is written before a, and the listing
  // still returns a first.
  ASSERT_TRUE(Write("PKCS11 delta:/tree/b", "1"));
  ASSERT_TRUE(Write("PKCS11 delta:/tree/a", "2"));
  ASSERT_TRUE(Write("PKCS11 delta:/tree/sub/c", "3"));
  ASSERT_TRUE(Write("PKCS11 delta:/tree/sub/deep/d", "4"));

  const char *top = "PKCS11 delta:\\tree";
  EXPECT_EQ(List(top, 0), (std::vector<std::string>{"PKCS11 delta:\\tree\\a", "PKCS11 delta:\\tree\\b"}));
  EXPECT_EQ(List(top, CADB_DIR_WITH_DIRS),
            (std::vector<std::string>{"PKCS11 delta:\\tree\\sub", "PKCS11 delta:\\tree\\a", "PKCS11 delta:\\tree\\b"}));
  // The expected orders show each listing putting a subdirectory's entries before the directory's
  // own files, deep/d before sub/c.
  EXPECT_EQ(List(top, CADB_DIR_RECURSIVE),
            (std::vector<std::string>{"PKCS11 delta:\\tree\\sub\\deep\\d", "PKCS11 delta:\\tree\\sub\\c",
                                      "PKCS11 delta:\\tree\\a", "PKCS11 delta:\\tree\\b"}));
  // A file lists itself.
  EXPECT_EQ(List("PKCS11 delta:/tree/a", 0), (std::vector<std::string>{"PKCS11 delta:/tree/a"}));
  // A directory that does not exist is no listing.
  int r = 1;
  // A missing directory lists nothing and the export's result is 0.
  EXPECT_TRUE(List("PKCS11 delta:\\nothing", 0, &r).empty());
  EXPECT_EQ(r, 0);
  ERR_clear_queue();

  // mkdir creates nothing that persists; rmdir refuses while files lie
  // below, succeeds once they are gone; mkdir over a file fails.
  EXPECT_EQ(CADB_mkdir("PKCS11 delta:\\empty"), 1) << QueueText();
  EXPECT_EQ(CADB_is_dir("PKCS11 delta:\\empty"), 0);
  // mkdir over an existing object fails, while mkdir of a fresh name at the step before answers 1.
  EXPECT_EQ(CADB_mkdir("PKCS11 delta:\\tree\\a"), 0);
  // rmdir with flags 0 fails while c and deep/d remain below sub, and the queue names PKCS11.
  EXPECT_EQ(CADB_rmdir("PKCS11 delta:\\tree\\sub", 0), 0);
  EXPECT_NE(QueueText().find("PKCS11"), std::string::npos);
  EXPECT_EQ(CADB_erase_file("PKCS11 delta:\\tree\\sub\\c"), 1);
  EXPECT_EQ(CADB_erase_file("PKCS11 delta:\\tree\\sub\\deep\\d"), 1);
  EXPECT_EQ(CADB_rmdir("PKCS11 delta:\\tree\\sub", 0), 1) << QueueText();
  EXPECT_EQ(CADB_is_dir("PKCS11 delta:\\tree\\sub"), 0);
  for (const char *f : {"PKCS11 delta:/tree/a", "PKCS11 delta:/tree/b"}) EXPECT_EQ(CADB_erase_file(f), 1);
  ERR_clear_queue();
}

// Every path a listing hands back is taken by every export in the form it
// was given: URIs list as URIs, a label with '/' stays whole, empty files
// are files.
TEST_F(CadbP11, ListedPathsRoundTripThroughEveryExport) {
  // The object is given unescaped here and %2F-escaped at the next write; the second holds an
  // empty content.
  ASSERT_TRUE(Write("pkcs11:token=delta;object=/uri/d/f1", "one")) << QueueText();
  ASSERT_TRUE(Write("pkcs11:token=delta;object=%2Furi%2Fe", ""));
  // A token label containing '/' in label form; the URI form at two steps below escapes it as %2F.
  ASSERT_TRUE(Write("PKCS11 x/y:/in/f", "slash"));
  EXPECT_EQ(Read("PKCS11 x/y:\\in\\f"), "slash");
  EXPECT_EQ(Read("pkcs11:token=x%2Fy;object=/in/f"), "slash");
  // A listing of a label-form path hands back the label form with the separator it was given.
  EXPECT_EQ(List("PKCS11 x/y:/in", 0), (std::vector<std::string>{"PKCS11 x/y:/in/f"}));
  EXPECT_EQ(Read("pkcs11:token=delta;object=/uri/e"), "");
  EXPECT_EQ(CADB_is_file("pkcs11:token=delta;object=/uri/e"), 1);

  // The listing of a URI returns URIs with every '/' of the object escaped, although f1 was
  // written unescaped.
  const char *top = "pkcs11:token=delta;object=%2Furi";
  // With both flags the file below d comes before the entry for d itself, then e.
  std::vector<std::string> all = List(top, CADB_DIR_RECURSIVE | CADB_DIR_WITH_DIRS);
  std::vector<std::string> want = {"pkcs11:token=delta;object=%2Furi%2Fd%2Ff1",
                                   "pkcs11:token=delta;object=%2Furi%2Fd", "pkcs11:token=delta;object=%2Furi%2Fe"};
  EXPECT_EQ(all, want);
  for (const std::string &p : all) {
    SCOPED_TRACE(p);
    // Searching from four characters before the end matches only a path that ends in "%2Fd", which
    // in this tree is the one directory; "...%2Fd%2Ff1" does not match.
    bool dir = p.find("%2Fd", p.size() - 4) != std::string::npos;
    EXPECT_EQ(CADB_is_dir(p.c_str()), dir ? 1 : 0);
    if (!dir) {
      // The empty file e must report size 0, not a negative failure.
      EXPECT_GE(CADB_file_size(p.c_str()), 0) << QueueText();
    }
  }
  EXPECT_EQ(Read(want[0]), "one");
  // A URI without token= searches every token, as PKCS11:\ does.
  EXPECT_EQ(Read("pkcs11:object=/in/f"), "slash");
  // A URI that names a model instead of a token also finds the object on delta.
  EXPECT_EQ(Read("pkcs11:model=SoftHSM%20v2;object=/uri/d/f1"), "one");
  // A directory missing on a present token: no such file or directory.
  ERR_clear_queue();
  int r = 1;
  EXPECT_TRUE(List("PKCS11 delta:/nowhere", 0, &r).empty());
  EXPECT_EQ(r, 0);
  EXPECT_NE(QueueText().find("no such file or directory"), std::string::npos);
  for (const char *f : {"PKCS11 delta:/uri/d/f1", "PKCS11 delta:/uri/e", "PKCS11 x/y:/in/f"})
    EXPECT_EQ(CADB_erase_file(f), 1) << f;
  ERR_clear_queue();
}

TEST_F(CadbP11, TokenQuestions) {
  char buf[64];
  int len = sizeof(buf);
  // len carries the buffer size in and the label's length out: 5 for "delta", with a NUL behind
  // it.
  ASSERT_EQ(CADB_token_get_label("PKCS11 delta:\\", buf, &len), 1) << QueueText();
  EXPECT_STREQ(buf, "delta");
  EXPECT_EQ(len, 5);
  len = sizeof(buf);
  ASSERT_EQ(CADB_token_get_id("PKCS11 delta:\\", buf, &len), 1) << QueueText();
  EXPECT_GT(len, 0);
  // The id's last byte is not a space, so blank padding of the PKCS#11 token field is removed.
  EXPECT_NE(buf[len - 1], ' ');
  EXPECT_EQ(CADB_token_inserted("PKCS11 gamma:\\"), 1);
  // A label no token carries answers 0.
  EXPECT_EQ(CADB_token_inserted("PKCS11 nosuch:\\"), 0);
  EXPECT_EQ(CADB_token_logout("PKCS11 gamma:\\"), 1);
  ERR_clear_queue();
}

TEST_F(CadbP11, StreamsCommitAtFlush) {
  const char *path = "PKCS11 gamma:\\bio\\s";
  ASSERT_TRUE(Write(path, "old"));
  // A write stream holds its bytes until the flush; the file keeps "old" until then.
  BIO *b = CADB_open_bio(path, "wb");
  ASSERT_NE(b, nullptr) << QueueText();
  EXPECT_EQ(BIO_write(b, "new content", 11), 11);
  EXPECT_EQ(Read(path), "old") << "nothing is stored before the commit";
  EXPECT_EQ(BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr), 1);
  BIO_free(b);
  EXPECT_EQ(Read(path), "new content");

  b = CADB_open_bio(path, "rb");
  ASSERT_NE(b, nullptr);
  // A read stream's size field carries the stored length.
  EXPECT_EQ(b->size, 11);
  char buf[32];
  EXPECT_EQ(BIO_read(b, buf, sizeof(buf)), 11);
  BIO_free(b);

  // A discarded stream stores nothing; a missing file does not open.
  b = CADB_open_bio(path, "wb");
  ASSERT_NE(b, nullptr);
  BIO_write(b, "zz", 2);
  // After BIO_C_DISCARD, freeing the stream stores nothing, so the earlier content stays.
  BIO_ctrl(b, BIO_C_DISCARD, 0, nullptr);
  BIO_free(b);
  EXPECT_EQ(Read(path), "new content");
  EXPECT_EQ(CADB_open_bio("PKCS11 gamma:\\bio\\none", "rb"), nullptr);
  EXPECT_EQ(CADB_erase_file(path), 1);
  ERR_clear_queue();
}

TEST_F(CadbP11, KeyStoreOnTheToken) {
  // The simulator library is loaded by name and each needed export looked up; all must resolve
  // before any is called.
  void *m = SimModule("norda.dll");
  ASSERT_NE(m, nullptr);
  auto set_path = SimFunction<norda_PSE_CTX_set_path_fn>(m, "PSE_CTX_set_path");
  auto set_mkey = SimFunction<norda_PSE_CTX_set_bytes_fn>(m, "PSE_CTX_set_mkey");
  auto set_masks = SimFunction<norda_PSE_CTX_set_bytes_fn>(m, "PSE_CTX_set_masks");
  auto set_kek = SimFunction<norda_PSE_CTX_set_bytes_fn>(m, "PSE_CTX_set_kek");
  auto make_pse = SimFunction<NORDASIM_make_pse_fn>(m, "NORDASIM_make_pse");
  auto free_ctx = SimFunction<norda_PSE_CTX_free_fn>(m, "PSE_CTX_free");
  ASSERT_TRUE(set_path && set_mkey && set_masks && set_kek && make_pse && free_ctx);

  // The three lengths go in as buffer capacities and come back as the lengths make_pse wrote; ra
  // has no length and is never read back here.
  unsigned char mk[64], ma[1024], ke[1024], ra[36];
  int mkl = sizeof(mk), mal = sizeof(ma), kel = sizeof(ke);
  ASSERT_EQ(make_pse(7, mk, &mkl, ma, &mal, ke, &kel, ra), 1);

  const char *dir = "PKCS11 gamma:\\keys\\pse";
  // The context comes from the library and is filled through the simulator's setters, then written
  // under the token directory and freed with the simulator's PSE_CTX_free.
  PSE_CTX *w = PSE_CTX_new();
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(set_path(w, dir), 1);
  ASSERT_EQ(set_mkey(w, mk, mkl), 1);
  ASSERT_EQ(set_masks(w, ma, mal), 1);
  ASSERT_EQ(set_kek(w, ke, kel), 1);
  ASSERT_EQ(PSE_CTX_write(w), 1) << QueueText();
  free_ctx(w);

  // The disk names under the directory's label prefix.
  EXPECT_EQ(Read("pkcs11:token=gamma;object=%2Fkeys%2Fpse%2Fmk.db3"),
            std::string(reinterpret_cast<char *>(mk), static_cast<size_t>(mkl)));
  // The other objects are checked by size only.
  EXPECT_EQ(CADB_file_size("PKCS11 gamma:/keys/pse/masks.db3"), mal);
  EXPECT_EQ(CADB_file_size("PKCS11 gamma:/keys/pse/kek.opq"), kel);

  // The read-back context gets only the path; its key fields must be filled by PSE_CTX_read from
  // the token.
  PSE_CTX *r = PSE_CTX_new();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(set_path(r, dir), 1);
  ASSERT_EQ(PSE_CTX_read(r), 1) << QueueText();
  ASSERT_NE(r->mkey, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(r->mkey->data), static_cast<size_t>(r->mkey->length)),
            std::string(reinterpret_cast<char *>(mk), static_cast<size_t>(mkl)));
  ASSERT_NE(r->kek, nullptr);
  // The kek is checked by length only, the master key byte for byte.
  EXPECT_EQ(r->kek->length, kel);
  free_ctx(r);

  // All four objects the write left are erased, rand.opq included, joining directory and name with
  // a backslash.
  for (const char *n : {"mk.db3", "masks.db3", "kek.opq", "rand.opq"})
    EXPECT_EQ(CADB_erase_file((std::string(dir) + "\\" + n).c_str()), 1);
  ERR_clear_queue();
}

}  // namespace
