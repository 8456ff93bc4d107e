// The PKCS#11 storage: path and URI syntax, error texts, and every file
// operation against real SoftHSM2 tokens, checked with OpenSC's
// pkcs11-tool; a fault at each PKCS#11 call of a write, through the
// wrapping module sim/p11wrap.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto/p11/p11.h"
#include "crypto/p11/p11_abi.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "include/nordaio.h"
#include "tests/support/alloc_hooks.h"
#include "tests/support/softhsm.h"

#ifndef _WIN32
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace {

using testsupport::RunCommand;

// ---- Syntax ---------------------------------------------------------------------

struct PathCase {
  const char *path;
  int reason;  // 0: parses
  int form;
  const char *label;  // token label selected ("" none)
  const char *serial;
  const char *object;
};

TEST(P11Path, Syntax) {
  const std::string too_long = "PKCS11:\\" + std::string(260, 'x');
  const std::string just_fits = "PKCS11:\\" + std::string(251, 'y');  // 259 characters
  const PathCase cases[] = {
      {"PKCS11:\\dir\\file", 0, P11_FORM_FIRST, "", "", "/dir/file"},
      {"pkcs11:/dir/file", 0, P11_FORM_FIRST, "", "", "/dir/file"},
      {"Pkcs11:", 0, P11_FORM_FIRST, "", "", "/"},
      {"PKCS11:\\", 0, P11_FORM_FIRST, "", "", "/"},
      {"PKCS11:\\a\\\\b/", 0, P11_FORM_FIRST, "", "", "/a/b"},
      {"PKCS11 My Token:\\pse\\mk.db3", 0, P11_FORM_LABEL, "My Token", "", "/pse/mk.db3"},
      {"PKCS11 a:b:/x", 0, P11_FORM_LABEL, "a:b", "", "/x"},
      {"PKCS11 tok  :\\x", 0, P11_FORM_LABEL, "tok", "", "/x"},
      {"PKCS11 tok:", 0, P11_FORM_LABEL, "tok", "", "/"},
      {"pkcs11:token=My%20Token;object=%2Fdir%2Ffile", 0, P11_FORM_URI, "My Token", "", "/dir/file"},
      {"pkcs11:token=t;serial=0123abcd;object=/d/f;type=data", 0, P11_FORM_URI, "t", "0123abcd", "/d/f"},
      {"PKCS11:object=f", 0, P11_FORM_URI, "", "", "/f"},
      {"pkcs11:token=t", 0, P11_FORM_URI, "t", "", "/"},
      {"pkcs11:", 0, P11_FORM_FIRST, "", "", "/"},
      {"pkcs11:model=SoftHSM%20v2;manufacturer=SoftHSM%20project", 0, P11_FORM_URI, "", "", "/"},
      {just_fits.c_str(), 0, P11_FORM_FIRST, "", "", nullptr},
      // Empty values and an empty query (RFC 7512).
      {"pkcs11:object=", 0, P11_FORM_URI, "", "", "/"},
      {"pkcs11:token=;object=%2Fa", 0, P11_FORM_URI, "", "", "/a"},
      {"pkcs11:token=t;object=f?", 0, P11_FORM_URI, "t", "", "/f"},
      {"pkcs11:?", 0, P11_FORM_URI, "", "", "/"},
      {"pkcs11:type=", 0, P11_FORM_URI, "", "", "/"},
      // A label with separators and a colon stays whole.
      {"PKCS11 x/y:\\d\\f", 0, P11_FORM_LABEL, "x/y", "", "/d/f"},
      {"pkcs11:token=alpha;object=/d/f1", 0, P11_FORM_URI, "alpha", "", "/d/f1"},
      // Refused.
      {"PKCS11", P11_R_BAD_PATH, 0, "", "", ""},
      {"PKCS11x:\\f", P11_R_BAD_PATH, 0, "", "", ""},
      {"PKCS11 :\\f", P11_R_BAD_PATH, 0, "", "", ""},
      {"PKCS11 tok\\f", P11_R_BAD_PATH, 0, "", "", ""},
      {"PKCS11 123456789012345678901234567890123:\\f", P11_R_TOKEN_NOT_FOUND, 0, "", "", ""},
      {"PKCS11:\\a\\..\\b", P11_R_BAD_PATH, 0, "", "", ""},
      {"PKCS11:\\.\\b", P11_R_BAD_PATH, 0, "", "", ""},
      {"c:\\disk", P11_R_BAD_PATH, 0, "", "", ""},
      {"pkcs11:token=a;token=b", P11_R_URI_DUPLICATE, 0, "", "", ""},
      {"pkcs11:object=a;object=a", P11_R_URI_DUPLICATE, 0, "", "", ""},
      {"pkcs11:type=data;type=data", P11_R_URI_DUPLICATE, 0, "", "", ""},
      {"pkcs11:object=a%2", P11_R_URI_BAD_ESCAPE, 0, "", "", ""},
      {"pkcs11:object=a%zz", P11_R_URI_BAD_ESCAPE, 0, "", "", ""},
      {"pkcs11:object=a%", P11_R_URI_BAD_ESCAPE, 0, "", "", ""},
      {"pkcs11:object=a%00b", P11_R_URI_BAD_VALUE, 0, "", "", ""},
      {"pkcs11:token=12345678901234567890123456789012X", P11_R_URI_BAD_VALUE, 0, "", "", ""},
      {"pkcs11:colour=red", P11_R_URI_UNKNOWN_ATTR, 0, "", "", ""},
      {"pkcs11:Token=t", P11_R_URI_UNKNOWN_ATTR, 0, "", "", ""},
      {"pkcs11:id=%01", P11_R_URI_UNSUPPORTED_ATTR, 0, "", "", ""},
      {"pkcs11:type=cert", P11_R_URI_UNSUPPORTED_ATTR, 0, "", "", ""},
      {"pkcs11:object=f?module-path=/x.so", P11_R_URI_UNSUPPORTED_ATTR, 0, "", "", ""},
      {"pkcs11:object=f?pin-value=1234", P11_R_URI_PIN_VALUE, 0, "", "", ""},
      {"pkcs11:object=f?pin-source=file:/p&pin-value=1", P11_R_URI_UNSUPPORTED_ATTR, 0, "", "", ""},
      {"pkcs11:object=f?foo=1", P11_R_URI_UNKNOWN_ATTR, 0, "", "", ""},
      {"pkcs11:pin-value=1234", P11_R_URI_UNKNOWN_ATTR, 0, "", "", ""},
      {"pkcs11:object=a b", P11_R_URI_BAD_CHAR, 0, "", "", ""},
      {"pkcs11:object=a;", P11_R_URI_BAD_CHAR, 0, "", "", ""},
      {"pkcs11:;object=a", P11_R_URI_BAD_CHAR, 0, "", "", ""},
      {"pkcs11:object", P11_R_URI_BAD_CHAR, 0, "", "", ""},
      {"pkcs11:object=a?b", P11_R_URI_BAD_CHAR, 0, "", "", ""},
      {"pkcs11:object=%2E%2E", P11_R_BAD_PATH, 0, "", "", ""},
      {too_long.c_str(), P11_R_PATH_TOO_LONG, 0, "", "", ""},
  };
  for (const PathCase &c : cases) {
    SCOPED_TRACE(c.path);
    P11_PATH p;
    ASSERT_EQ(P11_parse_path(c.path, &p), c.reason);
    if (c.reason != 0) continue;
    EXPECT_EQ(p.form, c.form);
    EXPECT_EQ(std::string(p.has_label ? p.label : ""), c.label);
    EXPECT_EQ(std::string(p.has_serial ? p.serial : ""), c.serial);
    if (c.object != nullptr) {
      EXPECT_STREQ(p.object, c.object);
    }
  }
  EXPECT_EQ(P11_parse_path(nullptr, nullptr), P11_R_BAD_PATH);
  P11_PATH p;
  ASSERT_EQ(P11_parse_path("pkcs11:token=;object=a", &p), 0);
  EXPECT_TRUE(p.has_label);  // "token=" names the token with an empty label
  ASSERT_EQ(P11_parse_path("pkcs11:serial=1;object=a", &p), 0);
  EXPECT_TRUE(P11_searches_tokens(p));
  ASSERT_EQ(P11_parse_path("pkcs11:token=a;object=a", &p), 0);
  EXPECT_FALSE(P11_searches_tokens(p));
  EXPECT_EQ(P11_is_path("pKcS11 x:\\"), 1);
  EXPECT_EQ(P11_is_path("PKCS1"), 0);
}

// Every path a listing hands back parses again to the entry it names, in
// the form of the directory.
TEST(P11Path, JoinedPathsRoundTrip) {
  struct JoinCase {
    const char *dir, *name, *joined, *object;
  } cases[] = {
      {"PKCS11:\\d", "f1", "PKCS11:\\d\\f1", "/d/f1"},
      {"PKCS11:/d/", "f1", "PKCS11:/d/f1", "/d/f1"},
      {"PKCS11 x/y:\\", "f", "PKCS11 x/y:\\f", "/f"},
      {"PKCS11 a:b:/d", "f", "PKCS11 a:b:/d/f", "/d/f"},
      {"pkcs11:token=alpha;object=%2Fd", "f1", "pkcs11:token=alpha;object=%2Fd%2Ff1", "/d/f1"},
      {"pkcs11:object=%2Fd;token=alpha", "f 1", "pkcs11:token=alpha;object=%2Fd%2Ff%201", "/d/f 1"},
      {"pkcs11:token=alpha", "f", "pkcs11:token=alpha;object=%2Ff", "/f"},
      {"pkcs11:token=alpha;object=?", "f;x", "pkcs11:token=alpha;object=%2Ff%3Bx?", "/f;x"},
      {"pkcs11:", "f", "pkcs11:\\f", "/f"},
  };
  for (const JoinCase &c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
    char out[P11_PATH_BUF];
    ASSERT_TRUE(P11_join_path(out, sizeof(out), c.dir, c.name));
    if (c.object == nullptr) continue;
    EXPECT_STREQ(out, c.joined);
    P11_PATH p;
    ASSERT_EQ(P11_parse_path(out, &p), 0);
    EXPECT_STREQ(p.object, c.object);
  }
  char out[P11_PATH_BUF];
  EXPECT_FALSE(P11_join_path(out, sizeof(out), "PKCS11:\\d", ".."));
  EXPECT_FALSE(P11_join_path(out, sizeof(out), "PKCS11:\\d", "a/b"));
  EXPECT_FALSE(P11_join_path(out, sizeof(out), "c:\\x", "f"));
  EXPECT_FALSE(P11_join_path(out, sizeof(out), ("PKCS11:\\" + std::string(250, 'd')).c_str(), "toolong"));
}

// A name beside a file, on the same token: a URI's directory is in its
// object attribute alone (escaped separators, any position), and the token
// it selects stays selected.
TEST(P11Path, SiblingPathsStayOnTheTokenAndInTheDirectory) {
  struct SiblingCase {
    const char *path, *sibling, *object;
  } cases[] = {
      {"PKCS11:\\d\\mk.db3", "PKCS11:\\d\\n", "/d/n"},
      {"PKCS11 a:b:/d/f/", "PKCS11 a:b:/d/n", "/d/n"},
      {"PKCS11 x/y:\\f", "PKCS11 x/y:\\n", "/n"},
      {"pkcs11:token=t;object=%2Fd%2Fmk.db3", "pkcs11:token=t;object=%2Fd%2Fn", "/d/n"},
      {"pkcs11:object=/d/mk.db3;token=t", "pkcs11:token=t;object=%2Fd%2Fn", "/d/n"},
      {"pkcs11:serial=42;object=mk.db3?", "pkcs11:serial=42;object=%2Fn?", "/n"},
  };
  for (const SiblingCase &c : cases) {
    SCOPED_TRACE(c.path);
    char out[P11_PATH_BUF];
    ASSERT_TRUE(P11_sibling_path(out, sizeof(out), c.path, "n"));
    EXPECT_STREQ(out, c.sibling);
    P11_PATH was, now;
    ASSERT_EQ(P11_parse_path(c.path, &was), 0);
    ASSERT_EQ(P11_parse_path(out, &now), 0);
    EXPECT_STREQ(now.object, c.object);
    EXPECT_EQ(was.form, now.form);
    EXPECT_STREQ(was.label, now.label);
    EXPECT_STREQ(was.serial, now.serial);
  }
  char out[P11_PATH_BUF];
  EXPECT_FALSE(P11_sibling_path(out, sizeof(out), "pkcs11:token=t", "n")) << "the root has no directory";
  EXPECT_FALSE(P11_sibling_path(out, sizeof(out), "PKCS11 t:\\", "n"));
  EXPECT_FALSE(P11_sibling_path(out, sizeof(out), "PKCS11:\\d\\f", "a/b"));
  EXPECT_FALSE(P11_sibling_path(out, sizeof(out), "PKCS11:\\d\\f", ".."));
  EXPECT_FALSE(P11_sibling_path(out, sizeof(out), "c:\\d\\f", "n"));
  EXPECT_FALSE(P11_sibling_path(out, 16, "pkcs11:token=t;object=%2Fd%2Ff", "n")) << "no room";
}

// Labels other programs wrote: only well-formed paths are files.
TEST(P11Path, LabelsFromTheToken) {
  struct LabelCase {
    const char *label;
    bool ok, tmp;
  } cases[] = {
      {"/f", true, false},         {"/d/f", true, false},     {"/d/f/..", true, true},
      {"/d/", false, false},       {"d/f", false, false},     {"/d//f", false, false},
      {"/d/../f", false, false},   {"/./f", false, false},    {"/d\\f", false, false},
      {"/", false, false},         {"", false, false},        {"/..", false, false},
      {"/d/f/../..", false, true}, {"/d/.../f", true, false},
  };
  for (const LabelCase &c : cases) {
    SCOPED_TRACE(c.label);
    bool tmp = false;
    EXPECT_EQ(P11_label_ok(c.label, strlen(c.label), true, &tmp), c.ok);
    EXPECT_EQ(tmp, c.tmp);
  }
  EXPECT_FALSE(P11_label_ok("/a\0b", 4, true, nullptr));
  EXPECT_FALSE(P11_label_ok("/d/f/..", 7, false, nullptr));
}

TEST(P11Errors, QueueTexts) {
  char buf[200];
  EXPECT_NE(strstr(ERR_code_text(ERR_PACK(ERR_LIB_PKCS11, P11_F_C_LOGIN, CKR_PIN_INCORRECT), buf),
                   ":PKCS11 routines:C_Login:CKR_PIN_INCORRECT"),
            nullptr)
      << buf;
  EXPECT_NE(strstr(ERR_code_text(ERR_PACK(ERR_LIB_PKCS11, P11_F_C_CREATEOBJECT, CKR_DEVICE_MEMORY), buf),
                   ":PKCS11 routines:C_CreateObject:CKR_DEVICE_MEMORY"),
            nullptr)
      << buf;
  EXPECT_NE(strstr(ERR_code_text(ERR_PACK(ERR_LIB_PKCS11, P11_F_PARSE_PATH, P11_R_URI_PIN_VALUE), buf),
                   ":PKCS11 routines:P11_parse_path:PIN in URI refused"),
            nullptr)
      << buf;
  EXPECT_STREQ(P11_rv_name(CKR_PIN_LOCKED), "CKR_PIN_LOCKED");
  EXPECT_EQ(P11_rv_name(0x80000001UL), nullptr);
}

// ---- Against SoftHSM2 ---------------------------------------------------------

const char kPin[] = "1234";

std::string QueueText() {
  char *t = ERR_queue_text();
  std::string s = t != nullptr ? t : "";
  LIB_free(t);
  return s;
}

P11_ARGS PinArgs(const char *pin = kPin) {
  P11_ARGS a;
  a.options = CADB_ARG_PIN;
  a.param = const_cast<char *>(pin);
  return a;
}

std::string Content(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 8));
  return s;
}

// Reads a file; "<missing>" or "<failed>" when it cannot.
std::string Read(const std::string &path, const P11_ARGS *args) {
  uint8_t *data = nullptr;
  size_t len = 0;
  if (!P11_read_file(path.c_str(), args, &data, &len)) {
    std::string q = QueueText();
    return q.find("file not found") != std::string::npos ? "<missing>" : "<failed>" + q;
  }
  std::string s(reinterpret_cast<char *>(data), len);
  nordaio::SecureZero(data, len);
  LIB_free(data);
  return s;
}

bool Write(const std::string &path, const std::string &content, const P11_ARGS *args) {
  return P11_write_file(path.c_str(), args, content.data(), content.size()) == 1;
}

std::vector<std::string> List(const std::string &path, const P11_ARGS *args) {
  P11_ENTRY *e = nullptr;
  size_t n = 0;
  std::vector<std::string> out;
  if (!P11_list_dir(path.c_str(), args, &e, &n)) {
    out.push_back("<failed>" + QueueText());
    return out;
  }
  for (size_t i = 0; i < n; ++i) out.push_back(std::string(e[i].is_dir ? "d:" : "f:") + e[i].name);
  LIB_free(e);
  return out;
}

class P11Token : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    hsm_ = testsupport::SoftHsm::WithTokens({"alpha", "beta"}, kPin, &skip_);
    if (hsm_ == nullptr) return;
    UseModule(testsupport::kSoftHsmModule);
  }
  static void TearDownTestSuite() {
    P11_unload();
    unsetenv_compat("NORDAIO_PKCS11_MODULE");
    delete hsm_;
    hsm_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ERR_clear_queue();
  }

  static void setenv_compat(const char *n, const char *v) {
#ifdef _WIN32
    _putenv_s(n, v);
#else
    setenv(n, v, 1);
#endif
  }
  static void unsetenv_compat(const char *n) {
#ifdef _WIN32
    _putenv_s(n, "");
#else
    unsetenv(n);
#endif
  }
  // Loads the module at `path` in place of the current one.
  static void UseModule(const char *path) {
    P11_unload();
    setenv_compat("NORDAIO_PKCS11_MODULE", path);
  }

  static std::string skip_;
  static testsupport::SoftHsm *hsm_;
};

std::string P11Token::skip_;
testsupport::SoftHsm *P11Token::hsm_ = nullptr;

TEST_F(P11Token, WriteReadOverwriteEveryForm) {
  P11_ARGS pin = PinArgs();
  // The same file reached by the three forms of path.
  const char *forms[] = {"PKCS11 beta:\\rw\\file.bin", "pkcs11:token=beta;object=%2Frw%2Ffile.bin",
                         "PKCS11 beta:/rw/file.bin"};
  const size_t sizes[] = {0, 1, 1024, 65536, 3};
  int k = 0;
  for (size_t n : sizes) {
    const char *path = forms[k++ % 3];
    SCOPED_TRACE(std::string(path) + " size " + std::to_string(n));
    std::string content = Content(n, static_cast<char>('a' + k));
    ASSERT_TRUE(Write(path, content, &pin)) << QueueText();
    EXPECT_EQ(Read(forms[k % 3], &pin), content);
    EXPECT_EQ(P11_file_size(path, &pin), static_cast<long long>(n));
  }
  // The other token does not see it.
  EXPECT_EQ(Read("PKCS11 alpha:\\rw\\file.bin", &pin), "<missing>");
  EXPECT_EQ(P11_erase_file(forms[0], &pin), 1);
}

TEST_F(P11Token, FirstTokenFormFindsTheTokenHoldingTheFile) {
  P11_ARGS pin = PinArgs();
  char first[40];
  int len = sizeof(first);
  ASSERT_EQ(P11_get_label("PKCS11:\\", first, &len), 1);
  std::string other = std::string(first) == "alpha" ? "beta" : "alpha";
  ASSERT_TRUE(Write("PKCS11 " + other + ":\\only\\there", "second token", &pin));
  EXPECT_EQ(Read("PKCS11:\\only\\there", &pin), "second token");
  // Replacing goes to the token that holds the file ...
  ASSERT_TRUE(Write("PKCS11:\\only\\there", "replaced", &pin));
  EXPECT_EQ(Read("PKCS11 " + other + ":\\only\\there", &pin), "replaced");
  EXPECT_EQ(Read(std::string("PKCS11 ") + first + ":\\only\\there", &pin), "<missing>");
  // ... a new file to the first token.
  ASSERT_TRUE(Write("PKCS11:\\new\\one", "new", &pin));
  EXPECT_EQ(Read(std::string("PKCS11 ") + first + ":\\new\\one", &pin), "new");
  EXPECT_EQ(P11_erase_file("PKCS11:\\only\\there", &pin), 1);
  EXPECT_EQ(P11_erase_file("PKCS11:\\new\\one", &pin), 1);
}

TEST_F(P11Token, DirectoriesAndListing) {
  P11_ARGS pin = PinArgs();
  const char *files[] = {"/ls/b", "/ls/a", "/ls/sub2/x", "/ls/sub1/y", "/ls/sub1/deep/z", "/lsx/not"};
  for (const char *f : files) ASSERT_TRUE(Write(std::string("PKCS11 alpha:") + f, f, &pin));
  std::vector<std::string> want = {"d:sub1", "d:sub2", "f:a", "f:b"};
  EXPECT_EQ(List("PKCS11 alpha:\\ls", &pin), want);
  EXPECT_EQ(List("PKCS11 alpha:\\ls\\", &pin), want);
  want = {"d:deep", "f:y"};
  EXPECT_EQ(List("pkcs11:token=alpha;object=/ls/sub1", &pin), want);
  EXPECT_TRUE(List("PKCS11 alpha:\\nothing", &pin).empty());

  EXPECT_EQ(P11_is_dir("PKCS11 alpha:\\ls\\sub1", &pin), 1);
  EXPECT_EQ(P11_is_dir("PKCS11 alpha:\\ls\\a", &pin), 0);
  EXPECT_EQ(P11_is_dir("PKCS11 alpha:\\", &pin), 1);
  EXPECT_EQ(P11_is_file("PKCS11 alpha:\\ls\\a", &pin), 1);
  EXPECT_EQ(P11_is_file("PKCS11 alpha:\\ls\\sub1", &pin), 0);
  EXPECT_EQ(P11_is_file("PKCS11 alpha:\\ls\\A", &pin), 0);  // letter case is kept

  // Directories are label prefixes: mkdir creates nothing, rmdir removes
  // nothing and refuses while something lies below.
  EXPECT_EQ(P11_mkdir("PKCS11 alpha:\\empty", &pin), 1);
  EXPECT_EQ(P11_is_dir("PKCS11 alpha:\\empty", &pin), 0);
  EXPECT_EQ(P11_rmdir("PKCS11 alpha:\\empty", &pin), 1);
  EXPECT_EQ(P11_rmdir("PKCS11 alpha:\\ls\\sub1", &pin), 0);
  EXPECT_NE(QueueText().find("directory not empty"), std::string::npos);
  EXPECT_EQ(P11_rmdir("PKCS11 alpha:\\ls\\a", &pin), 0);
  EXPECT_EQ(P11_mkdir("PKCS11 nosuch:\\d", &pin), 0);
  EXPECT_NE(QueueText().find("token not found"), std::string::npos);

  for (const char *f : files) EXPECT_EQ(P11_erase_file((std::string("PKCS11 alpha:") + f).c_str(), &pin), 1);
  EXPECT_EQ(P11_rmdir("PKCS11 alpha:\\ls\\sub1", &pin), 1);
}

TEST_F(P11Token, EraseAndMissingFiles) {
  P11_ARGS pin = PinArgs();
  ASSERT_TRUE(Write("PKCS11 alpha:\\gone", "secret", &pin));
  EXPECT_EQ(P11_erase_file("PKCS11 alpha:\\gone", &pin), 1);
  EXPECT_EQ(Read("PKCS11 alpha:\\gone", &pin), "<missing>");
  EXPECT_EQ(P11_erase_file("PKCS11 alpha:\\gone", &pin), 1);  // nothing there: done
  EXPECT_EQ(P11_file_size("PKCS11 alpha:\\gone", &pin), -1);
  // A token that cannot be reached is no success.
  EXPECT_EQ(P11_erase_file("PKCS11 nosuch:\\gone", &pin), 0);
  ASSERT_EQ(P11_logout("PKCS11 alpha:\\"), 1);
  EXPECT_EQ(P11_erase_file("PKCS11 alpha:\\gone", nullptr), 0);
  EXPECT_NE(QueueText().find("no PIN given"), std::string::npos);
  // File operations on the root are refused.
  EXPECT_FALSE(Write("PKCS11 alpha:\\", "x", &pin));
  EXPECT_NE(QueueText().find("not a file"), std::string::npos);
}

int g_cb_calls = 0;
int g_cb_result = -1;
void *g_cb_data = nullptr;
std::string g_cb_text;
const char *g_cb_pin = kPin;
int NORDAIO_CALL PinCallback(char *buf, int size, int rwflag, void *data) {
  ++g_cb_calls;
  g_cb_data = data;
  g_cb_text = data != nullptr ? static_cast<const char *>(data) : "";
  nordaio::CopyString(buf, static_cast<size_t>(size), g_cb_pin);
  return g_cb_result >= 0 ? g_cb_result : static_cast<int>(strlen(g_cb_pin));
}

TEST_F(P11Token, LoginRules) {
  P11_ARGS pin = PinArgs();
  ASSERT_TRUE(Write("PKCS11 alpha:\\login", "x", &pin));
  // The login is kept: later operations need no PIN, until the logout.
  EXPECT_EQ(Read("PKCS11 alpha:\\login", nullptr), "x");
  ASSERT_EQ(P11_logout("PKCS11 alpha:\\"), 1);
  EXPECT_NE(Read("PKCS11 alpha:\\login", nullptr).find("no PIN given"), std::string::npos);

  // A wrong PIN: LAST_ERROR_LOGIN, the module's answer and "wrong PIN" on
  // the queue; the same PIN again is not offered (see the counting test).
  P11_ARGS wrong = PinArgs("9999");
  ERR_set_thread_last_error(0);
  uint8_t *data = nullptr;
  size_t len = 0;
  EXPECT_EQ(P11_read_file("PKCS11 alpha:\\login", &wrong, &data, &len), 0);
  EXPECT_EQ(ERR_get_thread_last_error(), LAST_ERROR_LOGIN);
  std::string q = QueueText();
  EXPECT_NE(q.find("PKCS11 routines:C_Login:CKR_PIN_INCORRECT"), std::string::npos) << q;
  EXPECT_NE(q.find("wrong PIN"), std::string::npos) << q;
  EXPECT_EQ(P11_write_file("PKCS11 alpha:\\login", &wrong, "y", 1), 0);
  q = QueueText();
  EXPECT_NE(q.find("refused before"), std::string::npos) << q;
  EXPECT_EQ(q.find("C_Login:CKR_PIN_INCORRECT"), std::string::npos) << q;
  EXPECT_EQ(Read("PKCS11 alpha:\\login", &pin), "x");
  ASSERT_EQ(P11_logout("PKCS11 alpha:\\"), 1);

  // The password callback: asked once per login, with the path as user
  // data, or the caller's pointer with CADB_ARG_CB_DATA; never when a PIN
  // is given.
  CADB_set_token_passwd_callback(PinCallback);
  g_cb_calls = 0;
  EXPECT_EQ(Read("PKCS11 alpha:\\login", nullptr), "x");
  EXPECT_EQ(g_cb_calls, 1);
  EXPECT_EQ(g_cb_text, "PKCS11 alpha:\\login");
  EXPECT_EQ(Read("PKCS11 alpha:\\login", nullptr), "x");
  EXPECT_EQ(g_cb_calls, 1);  // the login is kept
  ASSERT_EQ(P11_logout("PKCS11 alpha:\\"), 1);
  int marker = 0;
  P11_ARGS cb = {CADB_ARG_CB_DATA, &marker};
  EXPECT_EQ(Read("PKCS11 alpha:\\login", &cb), "x");
  EXPECT_EQ(g_cb_data, &marker);
  ASSERT_EQ(P11_logout("PKCS11 alpha:\\"), 1);
  g_cb_calls = 0;
  EXPECT_EQ(Read("PKCS11 alpha:\\login", &pin), "x");
  EXPECT_EQ(g_cb_calls, 0);
  ASSERT_EQ(P11_logout("PKCS11 alpha:\\"), 1);
  g_cb_pin = "0000";
  g_cb_calls = 0;
  EXPECT_EQ(Read("PKCS11 alpha:\\login", nullptr).rfind("<failed>", 0), 0u);
  EXPECT_EQ(g_cb_calls, 1);
  // The callback answers the refused PIN again: it is not offered.
  std::string again = Read("PKCS11 alpha:\\login", nullptr);
  EXPECT_NE(again.find("refused before"), std::string::npos) << again;
  // A different PIN is offered.
  g_cb_pin = kPin;
  EXPECT_EQ(Read("PKCS11 alpha:\\login", nullptr), "x");
  ASSERT_EQ(P11_logout("PKCS11 alpha:\\"), 1);
  g_cb_result = 257;  // out of range: refused although a PIN was written
  std::string refused = Read("PKCS11 alpha:\\login", nullptr);
  EXPECT_NE(refused.find("phrase is too short or reading failed"), std::string::npos) << refused;
  g_cb_result = -1;
  CADB_set_token_passwd_callback(nullptr);
  EXPECT_EQ(P11_erase_file("PKCS11 alpha:\\login", &pin), 1);
}

TEST_F(P11Token, TokenQuestions) {
  char buf[64];
  int len = sizeof(buf);
  EXPECT_EQ(P11_get_label("PKCS11 beta:\\", buf, &len), 1);
  EXPECT_STREQ(buf, "beta");
  EXPECT_EQ(len, 4);
  len = 0;
  EXPECT_EQ(P11_get_label("PKCS11 beta:\\", nullptr, &len), 1);
  EXPECT_EQ(len, 4);
  len = 4;  // no room for the NUL
  EXPECT_EQ(P11_get_label("PKCS11 beta:\\", buf, &len), 0);
  EXPECT_EQ(len, 4);
  ERR_clear_queue();
  len = sizeof(buf);
  ASSERT_EQ(P11_get_id("PKCS11 beta:\\", buf, &len), 1);
  EXPECT_GT(len, 0);
  EXPECT_NE(buf[len - 1], ' ');
  // The serial number selects the token in a URI.
  std::string uri = std::string("pkcs11:serial=") + buf;
  len = sizeof(buf);
  EXPECT_EQ(P11_get_label(uri.c_str(), buf, &len), 1);
  EXPECT_STREQ(buf, "beta");

  EXPECT_EQ(P11_token_inserted("PKCS11 alpha:\\"), 1);
  EXPECT_EQ(P11_token_inserted("PKCS11:\\x"), 1);
  EXPECT_EQ(P11_token_inserted("PKCS11 gamma:\\"), 0);
  EXPECT_EQ(P11_token_inserted("pkcs11:token=alpha;serial=nope"), 0);
  EXPECT_EQ(P11_logout("PKCS11 alpha:\\"), 1);
  EXPECT_EQ(P11_logout("PKCS11 gamma:\\"), 0);
}

#ifndef _WIN32
// OpenSC's pkcs11-tool, a program no one here wrote, sees what the library
// wrote, and the library reads what pkcs11-tool wrote.
TEST_F(P11Token, InteroperatesWithPkcs11Tool) {
  if (RunCommand("command -v pkcs11-tool >/dev/null") != 0) GTEST_SKIP() << "pkcs11-tool (opensc) missing";
  P11_ARGS pin = PinArgs();
  std::string content = Content(3000, 'q');
  ASSERT_TRUE(Write("PKCS11 beta:\\interop\\ours", content, &pin));
  std::string tool = std::string("pkcs11-tool --module ") + testsupport::kSoftHsmModule +
                     " --token-label beta --login --pin " + kPin;
  std::string listing;
  ASSERT_EQ(RunCommand(tool + " --list-objects --type data 2>/dev/null", &listing), 0);
  EXPECT_NE(listing.find("'/interop/ours'"), std::string::npos) << listing;
  EXPECT_NE(listing.find("'nordaio'"), std::string::npos) << listing;
  EXPECT_NE(listing.find("private"), std::string::npos) << listing;
  std::string out = hsm_->dir() + "/read.bin";
  ASSERT_EQ(RunCommand(tool + " --read-object --type data --label /interop/ours --application-label nordaio -o " +
                       out + " >/dev/null 2>&1"),
            0);
  EXPECT_EQ(testsupport::ReadWholeFile(out), content);

  std::string theirs = Content(777, 'T');
  std::string in = hsm_->dir() + "/theirs.bin";
  ASSERT_TRUE(testsupport::WriteWholeFile(in, theirs));
  ASSERT_EQ(RunCommand(tool + " --write-object " + in +
                       " --type data --label /interop/theirs --application-label nordaio --private >/dev/null 2>&1"),
            0);
  EXPECT_EQ(Read("PKCS11 beta:\\interop\\theirs", &pin), theirs);
  std::vector<std::string> want = {"f:ours", "f:theirs"};
  EXPECT_EQ(List("PKCS11 beta:\\interop", &pin), want);
  // Replacing their object keeps one object of the label.
  ASSERT_TRUE(Write("PKCS11 beta:\\interop\\theirs", "mine now", &pin));
  listing.clear();
  ASSERT_EQ(RunCommand(tool + " --list-objects --type data 2>/dev/null", &listing), 0);
  size_t first = listing.find("/interop/theirs");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(listing.find("/interop/theirs", first + 1), std::string::npos) << listing;
  EXPECT_EQ(listing.find("/.."), std::string::npos) << listing;
  EXPECT_EQ(P11_erase_file("PKCS11 beta:\\interop\\ours", &pin), 1);
  EXPECT_EQ(P11_erase_file("PKCS11 beta:\\interop\\theirs", &pin), 1);
}

// Only private objects of this application are files: a public object
// anyone could plant without the PIN is never read, listed, counted as a
// second copy or touched.
TEST_F(P11Token, PublicObjectsAreNotFiles) {
  if (RunCommand("command -v pkcs11-tool >/dev/null") != 0) GTEST_SKIP() << "pkcs11-tool (opensc) missing";
  P11_ARGS pin = PinArgs();
  ASSERT_TRUE(Write("PKCS11 beta:\\planted\\real", "ours", &pin));
  std::string tool = std::string("pkcs11-tool --module ") + testsupport::kSoftHsmModule + " --token-label beta";
  std::string in = hsm_->dir() + "/planted.bin";
  ASSERT_TRUE(testsupport::WriteWholeFile(in, "planted bytes"));
  for (const char *label : {"/planted/rand.opq", "/planted/real"}) {
    ASSERT_EQ(RunCommand(tool + " --login --pin " + kPin + " --write-object " + in + " --type data --label " + label +
                         " --application-label nordaio >/dev/null 2>&1"),
              0);
  }
  EXPECT_EQ(Read("PKCS11 beta:\\planted\\rand.opq", &pin), "<missing>");
  EXPECT_EQ(Read("PKCS11 beta:\\planted\\real", &pin), "ours");
  EXPECT_EQ(List("PKCS11 beta:\\planted", &pin), std::vector<std::string>{"f:real"});
  ASSERT_TRUE(Write("PKCS11 beta:\\planted\\real", "ours again", &pin));
  EXPECT_EQ(Read("PKCS11 beta:\\planted\\real", &pin), "ours again");
  EXPECT_EQ(P11_erase_file("PKCS11 beta:\\planted\\real", &pin), 1);
  // The planted objects are still there, untouched.
  std::string listing;
  ASSERT_EQ(RunCommand(tool + " --list-objects --type data 2>/dev/null", &listing), 0);
  EXPECT_NE(listing.find("/planted/rand.opq"), std::string::npos) << listing;
  EXPECT_NE(listing.find("/planted/real"), std::string::npos) << listing;
  RunCommand(tool + " --login --pin " + std::string(kPin) +
             " --delete-object --type data --label /planted/rand.opq >/dev/null 2>&1");
  RunCommand(tool + " --login --pin " + std::string(kPin) +
             " --delete-object --type data --label /planted/real >/dev/null 2>&1");
}

// What a replacement cut short leaves behind: an object under the
// temporary label "<label>/..". Beside the file it is ignored and cleared
// by the next write; alone it is the file until a write replaces it.
TEST_F(P11Token, LeftoverTemporaryObjects) {
  if (RunCommand("command -v pkcs11-tool >/dev/null") != 0) GTEST_SKIP() << "pkcs11-tool (opensc) missing";
  P11_ARGS pin = PinArgs();
  std::string tool = std::string("pkcs11-tool --module ") + testsupport::kSoftHsmModule +
                     " --token-label beta --login --pin " + kPin;
  auto put = [&](const std::string &label, const std::string &content) {
    std::string in = hsm_->dir() + "/put.bin";
    ASSERT_TRUE(testsupport::WriteWholeFile(in, content));
    ASSERT_EQ(RunCommand(tool + " --write-object " + in + " --type data --label '" + label +
                         "' --application-label nordaio --private >/dev/null 2>&1"),
              0);
  };
  auto objects = [&](const std::string &label) {
    std::string listing;
    RunCommand(tool + " --list-objects --type data 2>/dev/null", &listing);
    int n = 0;
    for (size_t at = listing.find("'" + label + "'"); at != std::string::npos;
         at = listing.find("'" + label + "'", at + 1))
      ++n;
    return n;
  };
  // Beside the file.
  ASSERT_TRUE(Write("PKCS11 beta:\\left\\a", "file", &pin));
  put("/left/a/..", "half-done");
  EXPECT_EQ(Read("PKCS11 beta:\\left\\a", &pin), "file");
  EXPECT_EQ(List("PKCS11 beta:\\left", &pin), std::vector<std::string>{"f:a"});
  ASSERT_TRUE(Write("PKCS11 beta:\\left\\a", "replaced", &pin));
  EXPECT_EQ(objects("/left/a/.."), 0);
  EXPECT_EQ(objects("/left/a"), 1);
  EXPECT_EQ(Read("PKCS11 beta:\\left\\a", &pin), "replaced");
  // Alone.
  put("/left/b/..", "only copy");
  EXPECT_EQ(Read("PKCS11 beta:\\left\\b", &pin), "only copy");
  EXPECT_EQ(P11_is_file("PKCS11 beta:\\left\\b", &pin), 1);
  EXPECT_EQ(List("PKCS11 beta:\\left", &pin), (std::vector<std::string>{"f:a", "f:b"}));
  ASSERT_TRUE(Write("PKCS11 beta:\\left\\b", "now whole", &pin));
  EXPECT_EQ(objects("/left/b/.."), 0);
  EXPECT_EQ(objects("/left/b"), 1);
  EXPECT_EQ(Read("PKCS11 beta:\\left\\b", &pin), "now whole");
  // Erase takes both.
  put("/left/b/..", "again");
  EXPECT_EQ(P11_erase_file("PKCS11 beta:\\left\\b", &pin), 1);
  EXPECT_EQ(objects("/left/b/.."), 0);
  EXPECT_EQ(objects("/left/b"), 0);
  EXPECT_EQ(P11_erase_file("PKCS11 beta:\\left\\a", &pin), 1);
}

// The module is named by absolute path only; without a name, p11-kit's
// proxy serves the modules the system registers (SoftHSM2 among them).
TEST_F(P11Token, ModuleChoice) {
  UseModule("libsofthsm2.so");
  EXPECT_EQ(P11_token_inserted("PKCS11 alpha:\\"), 0);
  EXPECT_FALSE(P11_available());
  EXPECT_NE(QueueText().find("P11_load:module path is not absolute"), std::string::npos);
  UseModule("/nonexistent/module.so");
  EXPECT_FALSE(P11_available());
  EXPECT_NE(QueueText().find("module cannot be loaded"), std::string::npos);
  P11_unload();
  unsetenv_compat("NORDAIO_PKCS11_MODULE");
  if (RunCommand("test -r /usr/share/p11-kit/modules/softhsm2.module") == 0) {
    EXPECT_EQ(P11_token_inserted("PKCS11 alpha:\\"), 1);
  }
  UseModule(testsupport::kSoftHsmModule);
  EXPECT_EQ(P11_token_inserted("PKCS11 alpha:\\"), 1);
}

// A setting too long to honour loads no module, with its own reason: the
// initialisation arguments are never dropped (the module would start
// without them), another module than the one named is never loaded.
TEST_F(P11Token, SettingsTooLongLoadNothing) {
  const std::string long_path = "/" + std::string(1100, 'm') + "/module.so";
  const struct {
    const char *variable;
    std::string value;
    const char *reason;  // in the queue after P11_available
  } cases[] = {
      {"NORDAIO_PKCS11_INIT_ARGS", std::string(1024, 'a'), "P11_load:NORDAIO_PKCS11_INIT_ARGS too long"},
      {"NORDAIO_PKCS11_INIT_ARGS", std::string(5000, 'a'), "P11_load:NORDAIO_PKCS11_INIT_ARGS too long"},
      {"NORDAIO_PKCS11_MODULE", long_path, "P11_load:module cannot be loaded"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " of " + std::to_string(c.value.size()) + " bytes");
    UseModule(testsupport::kSoftHsmModule);
    setenv_compat(c.variable, c.value.c_str());
    EXPECT_FALSE(P11_available());
    std::string q = QueueText();
    EXPECT_NE(q.find(c.reason), std::string::npos) << q;
    EXPECT_EQ(q.find("C_Initialize"), std::string::npos) << "no module was started: " << q;
    unsetenv_compat(c.variable);
  }
  // One byte less fits, and reaches the module's C_Initialize as pReserved
  // (SoftHSM2 wants none there and refuses it).
  UseModule(testsupport::kSoftHsmModule);
  setenv_compat("NORDAIO_PKCS11_INIT_ARGS", std::string(1023, 'a').c_str());
  EXPECT_FALSE(P11_available());
  std::string q = QueueText();
  EXPECT_NE(q.find("C_Initialize"), std::string::npos) << q;
  EXPECT_EQ(q.find("too long"), std::string::npos) << q;
  unsetenv_compat("NORDAIO_PKCS11_INIT_ARGS");
  UseModule(testsupport::kSoftHsmModule);
  EXPECT_TRUE(P11_available()) << QueueText();
}

// ---- Faults through the wrapping module ------------------------------------

struct Wrap {
  void *h = nullptr;
  void (*reset)() = nullptr;
  void (*fail_at)(unsigned long, CK_RV) = nullptr;
  void (*refuse)(const char *, CK_RV) = nullptr;
  unsigned long (*calls)() = nullptr;
  long (*sessions)() = nullptr;
  unsigned long (*count)(const char *) = nullptr;
  void (*no_login)(int) = nullptr;
  std::string path;

  bool Open() {
    // The wrapper lies beside the test programs.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return false;
    self[n] = '\0';
    path = self;
    path = path.substr(0, path.rfind('/')) + "/libp11wrap.so";
    h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return false;
    reset = reinterpret_cast<void (*)()>(dlsym(h, "p11wrap_reset"));
    fail_at = reinterpret_cast<void (*)(unsigned long, CK_RV)>(dlsym(h, "p11wrap_fail_at"));
    refuse = reinterpret_cast<void (*)(const char *, CK_RV)>(dlsym(h, "p11wrap_refuse"));
    calls = reinterpret_cast<unsigned long (*)()>(dlsym(h, "p11wrap_calls"));
    sessions = reinterpret_cast<long (*)()>(dlsym(h, "p11wrap_open_sessions"));
    count = reinterpret_cast<unsigned long (*)(const char *)>(dlsym(h, "p11wrap_count"));
    no_login = reinterpret_cast<void (*)(int)>(dlsym(h, "p11wrap_no_login"));
    return reset && fail_at && refuse && calls && sessions && count && no_login;
  }
  ~Wrap() {
    if (h != nullptr) dlclose(h);
  }
};

class P11Fault : public P11Token {
 protected:
  void SetUp() override {
    P11Token::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(wrap_.Open()) << "sim module libp11wrap.so";
    setenv("P11WRAP_MODULE", testsupport::kSoftHsmModule, 1);
    UseModule(wrap_.path.c_str());
    ASSERT_TRUE(P11_available()) << QueueText();
    wrap_.reset();
  }
  void TearDown() override {
    if (wrap_.h != nullptr) {
      wrap_.reset();
      wrap_.no_login(0);
      UseModule(testsupport::kSoftHsmModule);
    }
  }
  Wrap wrap_;
};

// A fault at each PKCS#11 call of a write in turn: afterwards the file is
// exactly the old content (result 0) or exactly the new (result 1), and no
// session is left open. Over an existing file, a missing one, and on a
// token that refuses changing an object's application (the copy path).
TEST_F(P11Fault, WriteUnderAFaultAtEachCall) {
  P11_ARGS pin = PinArgs();
  const std::string path = "PKCS11 alpha:\\fault\\file";
  const std::string old_content = Content(1500, 'o'), new_content = Content(900, 'n');
  struct Variant {
    const char *name;
    bool existing;
    const char *refused;
  } variants[] = {
      {"overwrite", true, nullptr},
      {"new file", false, nullptr},
      {"overwrite, relabel refused", true, "C_SetAttributeValue"},
  };
  for (const Variant &v : variants) {
    SCOPED_TRACE(v.name);
    // The calls of an undisturbed run.
    wrap_.reset();
    P11_erase_file(path.c_str(), &pin);
    if (v.existing) ASSERT_TRUE(Write(path, old_content, &pin));
    wrap_.refuse(v.refused, CKR_ATTRIBUTE_READ_ONLY);
    wrap_.fail_at(0, CKR_OK);
    ASSERT_TRUE(Write(path, new_content, &pin)) << QueueText();
    unsigned long total = wrap_.calls();
    ASSERT_GT(total, 5u);
    int failed = 0, succeeded = 0;
    for (unsigned long n = 1; n <= total; ++n) {
      SCOPED_TRACE("fault at call " + std::to_string(n));
      wrap_.refuse(nullptr, CKR_OK);
      P11_erase_file(path.c_str(), &pin);
      if (v.existing) ASSERT_TRUE(Write(path, old_content, &pin));
      wrap_.refuse(v.refused, CKR_ATTRIBUTE_READ_ONLY);
      wrap_.fail_at(n, CKR_DEVICE_ERROR);
      bool ok = Write(path, new_content, &pin);
      ++(ok ? succeeded : failed);
      std::string queue = QueueText();
      wrap_.fail_at(0, CKR_OK);
      EXPECT_LE(wrap_.sessions(), 1);  // the one kept session at most
      std::string now = Read(path, &pin);
      if (ok) {
        EXPECT_EQ(now, new_content);
      } else if (queue.find("commit outcome unknown") != std::string::npos) {
        // The connection broke during the commit: either content, whole.
        EXPECT_TRUE(now == new_content || now == (v.existing ? old_content : "<missing>")) << now;
      } else {
        EXPECT_EQ(now, v.existing ? old_content : "<missing>");
        EXPECT_NE(queue.find("PKCS11 routines:C_"), std::string::npos) << queue;
      }
      // No temporary object is ever left visible as a second file.
      std::vector<std::string> listed;
      if (now != "<missing>") listed.push_back("f:file");
      EXPECT_EQ(List("PKCS11 alpha:\\fault", &pin), listed);
    }
    // Faults before the commit fail the write; after it (relabel, copy,
    // clean-up, close) the new content stands.
    EXPECT_GT(failed, 3);
    if (v.existing) EXPECT_GT(succeeded, 0);
  }
  wrap_.refuse(nullptr, CKR_OK);
  EXPECT_EQ(P11_erase_file(path.c_str(), &pin), 1);
}

// A PIN goes to the token it was given for: a first-token search that
// meets a second token needing a login asks the password callback again
// (user data unchanged) or fails with "no PIN given"; one C_Login per
// token, and none while the login is kept.
TEST_F(P11Fault, APinGoesOnlyToItsToken) {
  P11_ARGS pin = PinArgs();
  char first[40];
  int len = sizeof(first);
  ASSERT_EQ(P11_get_label("PKCS11:\\", first, &len), 1);
  std::string other = std::string(first) == "alpha" ? "beta" : "alpha";
  ASSERT_TRUE(Write("PKCS11 " + other + ":\\pin\\there", "x", &pin));
  auto logout_both = [] {
    ASSERT_EQ(P11_logout("PKCS11 alpha:\\"), 1);
    ASSERT_EQ(P11_logout("PKCS11 beta:\\"), 1);
  };
  logout_both();
  CADB_set_token_passwd_callback(nullptr);
  wrap_.reset();
  std::string got = Read("PKCS11:\\pin\\there", &pin);
  EXPECT_NE(got.find("no PIN given"), std::string::npos) << got;
  EXPECT_EQ(wrap_.count("C_Login"), 1u);

  logout_both();
  CADB_set_token_passwd_callback(PinCallback);
  g_cb_calls = 0;
  g_cb_pin = kPin;
  wrap_.reset();
  EXPECT_EQ(Read("PKCS11:\\pin\\there", &pin), "x");
  EXPECT_EQ(g_cb_calls, 1);
  EXPECT_EQ(g_cb_text, "PKCS11:\\pin\\there");
  EXPECT_EQ(wrap_.count("C_Login"), 2u);
  // The logins are kept: no further C_Login, no further session.
  wrap_.reset();
  EXPECT_EQ(Read("PKCS11:\\pin\\there", &pin), "x");
  EXPECT_EQ(P11_file_size("PKCS11:\\pin\\there", &pin), 1);
  EXPECT_EQ(wrap_.count("C_Login"), 0u);
  EXPECT_EQ(wrap_.count("C_OpenSession"), 0u);
  CADB_set_token_passwd_callback(nullptr);
  EXPECT_EQ(P11_erase_file(("PKCS11 " + other + ":\\pin\\there").c_str(), &pin), 1);
}

// A token that needs no login is used without one; a token that has no
// user login (CKR_USER_TYPE_INVALID) is never "wrong PIN".
TEST_F(P11Fault, TokensWithoutALogin) {
  P11_ARGS pin = PinArgs();
  ASSERT_TRUE(Write("PKCS11 alpha:\\nl\\f", "x", &pin));
  ASSERT_EQ(P11_logout("PKCS11 alpha:\\"), 1);
  wrap_.no_login(1);
  wrap_.reset();
  P11_ENTRY *e = nullptr;
  size_t n = 9;
  EXPECT_EQ(P11_list_dir("PKCS11 alpha:\\", nullptr, &e, &n), 1) << QueueText();
  LIB_free(e);
  EXPECT_EQ(wrap_.count("C_Login"), 0u);
  wrap_.no_login(0);
  wrap_.refuse("C_Login", CKR_USER_TYPE_INVALID);
  ERR_set_thread_last_error(0);
  std::string got = Read("PKCS11 alpha:\\nl\\f", &pin);
  EXPECT_EQ(got.find("wrong PIN"), std::string::npos) << got;
  EXPECT_NE(ERR_get_thread_last_error(), LAST_ERROR_LOGIN);
  wrap_.refuse(nullptr, CKR_OK);
  EXPECT_EQ(Read("PKCS11 alpha:\\nl\\f", &pin), "x");
  EXPECT_EQ(P11_erase_file("PKCS11 alpha:\\nl\\f", &pin), 1);
}

// A locked PIN is reported as such; a fault at each call of a read gives
// the content or a failure, never other bytes.
TEST_F(P11Fault, LockedPinAndReadFaults) {
  P11_ARGS pin = PinArgs();
  const std::string path = "PKCS11 alpha:\\fault\\read";
  ASSERT_TRUE(Write(path, "content", &pin));
  ASSERT_EQ(P11_logout("PKCS11 alpha:\\"), 1);
  wrap_.refuse("C_Login", CKR_PIN_LOCKED);
  ERR_set_thread_last_error(0);
  uint8_t *data = nullptr;
  size_t len = 0;
  EXPECT_EQ(P11_read_file(path.c_str(), &pin, &data, &len), 0);
  EXPECT_EQ(ERR_get_thread_last_error(), LAST_ERROR_LOGIN);
  std::string queue = QueueText();
  EXPECT_NE(queue.find("PKCS11 routines:C_Login:CKR_PIN_LOCKED"), std::string::npos) << queue;
  // Offered again, it is not tried: the token is not asked.
  unsigned long before = wrap_.calls();
  EXPECT_EQ(P11_read_file(path.c_str(), &pin, &data, &len), 0);
  EXPECT_NE(QueueText().find("refused before"), std::string::npos);
  EXPECT_LE(wrap_.calls() - before, 4u);  // slot list, token info, session info
  wrap_.refuse(nullptr, CKR_OK);
  wrap_.fail_at(0, CKR_OK);
  // After a logout (the PIN was reset, say) the PIN is offered again.
  ASSERT_EQ(P11_logout("PKCS11 alpha:\\"), 1);
  std::string ok = Read(path, &pin);
  ASSERT_EQ(ok, "content");
  unsigned long total = wrap_.calls();
  for (unsigned long n = 1; n <= total; ++n) {
    wrap_.fail_at(n, CKR_DEVICE_ERROR);
    std::string got = Read(path, &pin);
    wrap_.fail_at(0, CKR_OK);
    EXPECT_TRUE(got == "content" || got.rfind("<failed>", 0) == 0) << n << ": " << got;
    EXPECT_LE(wrap_.sessions(), 1);
  }
  EXPECT_EQ(P11_erase_file(path.c_str(), &pin), 1);
}
#endif  // !_WIN32

// Allocation failure at each allocation of a replacement and of a read.
TEST_F(P11Token, AllocationFailures) {
  P11_ARGS pin = PinArgs();
  const std::string path = "PKCS11 alpha:\\alloc";
  ASSERT_TRUE(Write(path, "old", &pin));
  std::string expect = "old";
  long runs = testsupport::ForEachAllocationFailure([&] {
    bool ok = Write(path, expect == "old" ? "new" : "old", &pin);
    if (ok) expect = expect == "old" ? "new" : "old";
    ERR_clear_queue();
  });
  EXPECT_GE(runs, 1);  // with the session kept, a write may need no allocation
  EXPECT_EQ(Read(path, &pin), expect);
  testsupport::ForEachAllocationFailure([&] {
    uint8_t *data = nullptr;
    size_t len = 0;
    if (P11_read_file(path.c_str(), &pin, &data, &len)) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(data), len), expect);
      LIB_free(data);
    }
    ERR_clear_queue();
  });
  EXPECT_EQ(P11_erase_file(path.c_str(), &pin), 1);
}

}  // namespace
