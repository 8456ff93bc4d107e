// PIN text for the token vendors: the unchanged copy and the conversion
// from the ANSI code page to UTF-8.
//
// On POSIX the ANSI code page is NORDAIO_ACP, read at each conversion, so
// the tests set it themselves. On Windows it is the process's code page:
// the tests that need Windows-1251 run when the program was started in
// it (the ctest variant x509_test_cp1251 starts it with
// LC_ALL=ru_RU.CP1251 under Wine and sets NORDAIO_TEST_EXPECT_ACP=1251, so
// that a start in another code page fails instead of skipping).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/x509/x509.h"
#include "platform/platform.h"
#include "tests/support/alloc_hooks.h"

namespace {

namespace plat = nordaio::platform;

std::string Hex(const unsigned char *p, int n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ' ';
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

// Makes the ANSI code page `cp` for the test's duration where the test can
// choose it (POSIX); on Windows reports whether the process runs in it.
class AnsiCodePage {
 public:
  explicit AnsiCodePage(unsigned int cp) {
#if defined(_WIN32)
    active_ = plat::AnsiCodePage() == cp;
#else
    const char *old = getenv("NORDAIO_ACP");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    setenv("NORDAIO_ACP", std::to_string(cp).c_str(), 1);
    active_ = plat::AnsiCodePage() == cp;
#endif
  }
  ~AnsiCodePage() {
#if !defined(_WIN32)
    if (had_old_)
      setenv("NORDAIO_ACP", old_.c_str(), 1);
    else
      unsetenv("NORDAIO_ACP");
#endif
  }
  bool active() const { return active_; }

 private:
  bool active_ = false;
  bool had_old_ = false;
  std::string old_;
};

class X509Test : public ::testing::Test {
 protected:
  void SetUp() override { ERR_clear_queue(); }
  void TearDown() override { ERR_drop_queue(0); }

  // The codes on the queue, oldest first; empties it.
  static std::string Queue() {
    std::string s;
    for (;;) {
      ERR_CODE c = ERR_pop_error(nullptr, nullptr, nullptr, nullptr);
      if (c == 0) return s;
      char buf[16];
      snprintf(buf, sizeof(buf), "%s%08X", s.empty() ? "" : " ", static_cast<unsigned>(c));
      s += buf;
    }
  }
};

const std::string kConvFailed = "0B083021";  // (11, 131, 33)
const std::string kDupFailed = "0B089021";   // (11, 137, 33)

TEST(X509Setup, PosixCodePageIsReadAtEachCall) {
#if defined(_WIN32)
  GTEST_SKIP() << "the Windows code page belongs to the process";
#else
  {
    AnsiCodePage cp(1251);
    EXPECT_EQ(plat::AnsiCodePage(), 1251u);
  }
  {
    AnsiCodePage cp(1252);
    EXPECT_EQ(plat::AnsiCodePage(), 1252u);
  }
#endif
}

TEST(X509Setup, ExpectedCodePageOfTheVariant) {
  const char *want = getenv("NORDAIO_TEST_EXPECT_ACP");
  if (want == nullptr || *want == '\0') GTEST_SKIP() << "no code page expected";
  EXPECT_EQ(plat::AnsiCodePage(), static_cast<unsigned int>(atoi(want)))
      << "the program did not start in the expected ANSI code page";
}

TEST_F(X509Test, TextDupCopiesTheGivenLengthOrTheWholeText) {
  struct Case {
    const char *text;
    int len;
    const char *want;
    int want_len;
  } cases[] = {
      {"1234", 4, "1234", 4},      {"1234", 0, "1234", 4},  {"1234", -7, "1234", 4},
      {"123456", 3, "123", 3},     {"", 0, "", 0},          {"\xC0\xE0", 0, "\xC0\xE0", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\" len " + std::to_string(c.len));
    int out_len = -99;
    unsigned char *r = X509_text_dup(c.text, c.len, &out_len);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(out_len, c.want_len);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r), static_cast<size_t>(out_len)), c.want);
    EXPECT_EQ(r[out_len], 0) << "a NUL follows the counted bytes";
    X509_text_clear_free(r, out_len);
  }
  EXPECT_EQ(Queue(), "");
}

TEST_F(X509Test, TextDupRefusesNullArgumentsSilently) {
  int n = 5;
  EXPECT_EQ(X509_text_dup(nullptr, 3, &n), nullptr);
  EXPECT_EQ(X509_text_dup("abc", 3, nullptr), nullptr);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(Queue(), "");
}

TEST_F(X509Test, TextDupAllocationFailure) {
  testsupport::CountingHooks hooks;
  hooks.FailAt(1);
  int n = 5;
  EXPECT_EQ(X509_text_dup("1234", 0, &n), nullptr);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(Queue(), kDupFailed);
}

TEST_F(X509Test, Cp1251CyrillicBecomesTwoByteUtf8) {
  AnsiCodePage cp(1251);
  if (!cp.active()) GTEST_SKIP() << "the process does not run in Windows-1251";
  struct Case {
    const char *text;
    int len;
    const char *want_hex;
  } cases[] = {
      {"\xC0", 1, "D0 90"},                          // Cyrillic capital A
      {"\xC0", -1, "D0 90"},                         // length of the text
      {"\xFF", -1, "D1 8F"},                         // small ya
      {"p\xE0s\xF1", -1, "70 D0 B0 73 D1 81"},       // mixed with ASCII
      {"\xC0\xC1\xC2", 2, "D0 90 D0 91"},            // only `len` bytes
      {"\xC0\x00\xC1", 3, "D0 90 00 D0 91"},         // a NUL inside `len`
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want_hex);
    int out_len = -99;
    unsigned char *r = X509_ansi_to_utf8(c.text, c.len, &out_len);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Hex(r, out_len), c.want_hex) << "the length word counts the bytes without the NUL";
    EXPECT_EQ(r[out_len], 0);
    X509_text_clear_free(r, out_len);
  }
  EXPECT_EQ(Queue(), "");
}

TEST_F(X509Test, Cp1252GivesLatinLetters) {
  AnsiCodePage cp(1252);
  if (!cp.active()) GTEST_SKIP() << "the process does not run in Windows-1252";
  int out_len = 0;
  unsigned char *r = X509_ansi_to_utf8("\xC0\x80", -1, &out_len);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Hex(r, out_len), "C3 80 E2 82 AC");  // A grave, euro sign
  X509_text_clear_free(r, out_len);
}

TEST_F(X509Test, AsciiComesOutUnchangedInAnyCodePage) {
  const std::string pin = "0123 abcXYZ~!@#$%^&*()_+-=[]{};':\",./<>?\\|`";
  for (unsigned int code_page : {1251u, 1252u, 65001u}) {
    AnsiCodePage cp(code_page);
    SCOPED_TRACE(plat::AnsiCodePage());
    for (int len : {-1, static_cast<int>(pin.size())}) {
      int out_len = 0;
      unsigned char *r = X509_ansi_to_utf8(pin.c_str(), len, &out_len);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(out_len, static_cast<int>(pin.size()));
      EXPECT_EQ(std::string(reinterpret_cast<char *>(r)), pin);
      X509_text_clear_free(r, out_len);
    }
  }
  EXPECT_EQ(Queue(), "");
}

TEST_F(X509Test, ZeroLengthIsTheUnchangedCopyOfTheWholeText) {
  AnsiCodePage cp(1251);
  int out_len = 0;
  unsigned char *r = X509_ansi_to_utf8("\xC0z", 0, &out_len);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Hex(r, out_len), "C0 7A");  // copied, not converted
  X509_text_clear_free(r, out_len);
}

TEST_F(X509Test, AnsiToUtf8Failures) {
  int n = 7;
  EXPECT_EQ(X509_ansi_to_utf8(nullptr, 3, &n), nullptr);
  EXPECT_EQ(Queue(), kConvFailed);
  EXPECT_EQ(X509_ansi_to_utf8("abc", 3, nullptr), nullptr);
  EXPECT_EQ(Queue(), kConvFailed);
  EXPECT_EQ(n, 7) << "the length word is written only on success";
}

// Every allocation of the conversion failing in turn: NULL, one entry
// (11, 131, 33), nothing left allocated. Every intermediate block that
// held PIN text arrives zeroed at its release, on failure and on success.
TEST_F(X509Test, AnsiToUtf8AllocationFailuresAndZeroedIntermediates) {
  AnsiCodePage cp(1251);
  const char *pin = "s\xE5\xEA\xF0\xE5\xF2 PIN 9876";
  for (long fail = 1;; ++fail) {
    testsupport::CountingHooks hooks;
    hooks.CheckZeroOnFree(true);
    hooks.FailAt(fail);
    int out_len = -1;
    unsigned char *r = X509_ansi_to_utf8(pin, -1, &out_len);
    long made = hooks.attempts();
    if (r != nullptr) {
      EXPECT_GT(out_len, 0);
      X509_text_clear_free(r, out_len);
      EXPECT_EQ(Queue(), "");
    } else {
      EXPECT_EQ(Queue(), kConvFailed) << "allocation " << fail;
    }
    EXPECT_EQ(hooks.live(), 0) << "allocation " << fail;
    EXPECT_EQ(hooks.nonzero_frees(), 0) << "allocation " << fail;
    if (made < fail) {
      EXPECT_NE(r, nullptr) << "the run without a failed allocation succeeds";
      break;
    }
  }
}

}  // namespace
