// The ruToken and eToken SDK back-ends against their simulated libraries.
// Every test runs against both twins; where the twins differ (reader
// matching, path forms, login-request results, close order) the table of
// the test says how.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/bio/bss_sdk.h"
#include "crypto/nordaio/pin_memory.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "include/nordaio.h"
#include "sim/norda/norda_sim.h"
#include "tests/support/sdk_sim_access.h"

using testsupport::SdkSim;
using testsupport::SdkVendorNames;

namespace {

const char kSerial[] = "70ce11";
const char kLabel[] = "Test Label";
const char kPin[] = "4321";

struct Twin {
  const char *name;
  const char *dll;
  const char *nopin_dll;  // lacks one PIN function the back-end never calls
  const char *control_prefix;
  const SdkVendorNames &(*names)();
  SdkBackend *(*backend)();
  int (*load)();
  const char *prefix;  // path prefix
  const char *reader;  // the test token's reader
  int lib, lib_token;
  bool rutoken;
};

const Twin kTwins[] = {
    {"ruToken", "rtapilt.dll", "rtapilt_nopin.dll", "RTSIM_", testsupport::RutokenNames, RTSDK_backend,
     RTSDK_load, "ruToken", "Aktiv Co. ruToken 0", ERR_LIB_BIO, ERR_LIB_RUTOKEN, true},
    {"eToken", "etsdk.dll", "etsdk_nopin.dll", "ETSIM_", testsupport::EtokenNames, ETSDK_backend,
     ETSDK_load, "eToken", "AKS ifdh 0", ERR_LIB_ETOKEN, ERR_LIB_ETOKEN, false},
};

const int kPinLength = -1000;  // the callback returns the length of its PIN

void PrintTo(const Twin &t, std::ostream *os) { *os << t.name; }

// The password callback's script and what it saw.
struct Callback {
  int calls = 0;
  std::string pin = kPin;
  int result = kPinLength;
  bool path_user_data = true;
  void *user_data = nullptr;
  std::string path;  // the user data as text, when it is the path
  int size = 0;
  int rwflag = -1;
};
Callback g_cb;

int NORDAIO_CALL PinCallback(char *buf, int size, int rwflag, void *user_data) {
  ++g_cb.calls;
  g_cb.user_data = user_data;
  g_cb.size = size;
  g_cb.rwflag = rwflag;
  if (g_cb.path_user_data && user_data != nullptr) g_cb.path = static_cast<const char *>(user_data);
  size_t n = g_cb.pin.size() < static_cast<size_t>(size) ? g_cb.pin.size() : static_cast<size_t>(size);
  memcpy(buf, g_cb.pin.data(), n);
  if (n < static_cast<size_t>(size)) buf[n] = '\0';
  return g_cb.result != kPinLength ? g_cb.result : static_cast<int>(n);
}

// The queue's codes, oldest first; with `texts`, the texts attached to
// them, one a line.
std::vector<ERR_CODE> TakeErrors(std::string *texts = nullptr) {
  std::vector<ERR_CODE> v;
  const char *text = nullptr;
  int flags = 0;
  for (ERR_CODE c; (c = ERR_pop_error(nullptr, nullptr, &text, &flags)) != 0; text = nullptr) {
    v.push_back(c);
    if (texts != nullptr && text != nullptr) *texts += std::string(text) + "\n";
  }
  return v;
}

bool Has(const std::vector<ERR_CODE> &v, int lib, int func, int reason) {
  for (ERR_CODE c : v)
    if (c == ERR_PACK(lib, func, reason)) return true;
  return false;
}

std::string Hex(const std::vector<ERR_CODE> &v) {
  std::string s;
  char b[16];
  for (ERR_CODE c : v) {
    snprintf(b, sizeof(b), "%08X ", static_cast<unsigned>(c));
    s += b;
  }
  return s;
}

std::string Normal(std::string s) {
  for (char &c : s)
    if (c == '/') c = '\\';
  return s;
}

class SdkTwinTest : public ::testing::TestWithParam<Twin> {
 protected:
  void SetUp() override {
    sim_ = new SdkSim(GetParam().dll, GetParam().control_prefix);
    ASSERT_TRUE(sim_->ok());
    be_ = GetParam().backend();
    ASSERT_EQ(1, be_->available) << "the back-end did not bind its simulated library";
    sim_->reset();
    ASSERT_EQ(1, sim_->add_reader(GetParam().reader));
    ASSERT_EQ(1, sim_->insert_token(GetParam().reader, kSerial, kLabel, kPin, SDKSIM_LOGIN_WRITE));
    g_cb = Callback();
    CADB_set_token_passwd_callback(nullptr);
    ERR_clear_queue();
    // Every case starts with a token that refused nothing.
    nordaio::PinForget(GetParam().backend()->v->path_class, nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(0, sim_->open_handles()) << "vendor handles left open\n" << sim_->Trace();
    sim_->reset();
    CADB_set_token_passwd_callback(nullptr);
    ERR_clear_queue();
    delete sim_;
  }

  const SdkVendorNames &N() const { return GetParam().names(); }
  std::string P(const std::string &rest) const { return GetParam().prefix + rest; }
  int Count(const char *fn) const { return sim_->call_count(fn); }
  std::string Get(const char *path) const { return sim_->Get(kSerial, path); }
  int Node(const char *path, uint32_t *attr = nullptr) const { return sim_->node(kSerial, path, attr); }
  void Put(const char *path, const std::string &data, uint32_t attr = 0) {
    ASSERT_EQ(1, sim_->put(kSerial, path, data.data(), static_cast<int>(data.size()), attr));
  }

  // Writes through a stream opened on the path, as the storage API does.
  int WriteStream(const std::string &path, const std::string &data, uint32_t options = 0,
                  void *param = nullptr) {
    BIO *b = CADB_open_bio(path.c_str(), "wb", options, param);
    if (b == nullptr) return -1;
    if (!data.empty() && BIO_write(b, data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size())) {
      BIO_free(b);
      return -2;
    }
    return BIO_free(b);
  }

  SdkSim *sim_ = nullptr;
  SdkBackend *be_ = nullptr;
};

// ---- Paths --------------------------------------------------------------------------------

TEST(SdkCanonicalPath, ETokenPathsGoBelowTheApplicationDirectory) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"eToken:/a001", "eToken:/3f00\\e007\\a001"},
      {"eToken:\\1a2b\\a001", "eToken:\\3f00\\e007\\1a2b\\a001"},
      {"eToken:", "eToken:3f00\\e007"},
      {"eToken:/", "eToken:/3f00\\e007"},
      {"eToken:/3f00/6666/e007/a001", "eToken:/3f00/6666/e007/a001"},
      {"AKS ifdh 1:\\3F00\\e007", "AKS ifdh 1:\\3F00\\e007"},
      {"eToken", "eToken"},
  };
  for (const auto &c : cases) {
    char out[SDK_PATH_BUF];
    ASSERT_TRUE(ETSDK_canonical_path(c.in, out, sizeof(out))) << c.in;
    EXPECT_STREQ(c.out, out) << c.in;
  }
  // A canonical form that does not fit is refused.
  std::string longer = "eToken:/" + std::string(252, 'a');
  char out[SDK_PATH_BUF];
  EXPECT_FALSE(ETSDK_canonical_path(longer.c_str(), out, sizeof(out)));
}

TEST_P(SdkTwinTest, PathFormsNameTheRootDirectoriesAndFiles) {
  Put("1a2b/a001", "in a directory");
  Put("a001", "in the root");
  struct Case {
    int twin;  // 0 both, 1 ruToken, 2 eToken
    const char *rest;
    bool ok;
    bool is_dir;
    const char *content;  // of the file found
  } cases[] = {
      {0, ":", true, true, nullptr},
      {0, ":/", true, true, nullptr},
      {0, ":\\\\", true, true, nullptr},
      {0, ":/1a2b", true, true, nullptr},
      {0, ":/1A2B/", true, true, nullptr},
      {0, ":/1a2b/a001", true, false, "in a directory"},
      {0, ":\\1A2B\\A001", true, false, "in a directory"},
      {0, ":/a001", true, false, "in the root"},
      {0, ":/1a2b3", false, false, nullptr},   // not a multiple of four
      {0, ":/zz01", false, false, nullptr},    // not hexadecimal
      {0, ":/b001", false, false, nullptr},    // missing
      {1, ":/0000/f001", true, true, nullptr},
      {1, ":/0000F001/a001", true, false, "in the root"},
      {2, ":/3f00/e007/a001", true, false, "in the root"},
      {2, ":/3f00/6666/e007/a001", true, false, "in the root"},
      {2, ":/3F00/E007", true, true, nullptr},
      {2, ":/3f00/a001", false, false, nullptr},  // the root's identifiers are required
  };
  for (const Case &c : cases) {
    if (c.twin == (GetParam().rutoken ? 2 : 1)) continue;
    std::string path = P(c.rest);
    SCOPED_TRACE(path);
    ERR_clear_queue();
    sim_->clear_trace();
    SDK_CTX *ctx = SDK_touch(be_, path.c_str(), 0, nullptr, 0);
    std::vector<ERR_CODE> errors = TakeErrors();
    ASSERT_EQ(c.ok, ctx != nullptr) << Hex(errors);
    if (ctx == nullptr) {
      // A name the token cannot hold is refused with its rule (109), before
      // the vendor library is called at all; the others fail on the way (32).
      bool bad_name = strcmp(c.rest, ":/1a2b3") == 0 || strcmp(c.rest, ":/zz01") == 0;
      EXPECT_TRUE(Has(errors, GetParam().lib, SDK_F_TOUCH, bad_name ? 109 : 32)) << Hex(errors);
      if (bad_name) {
        EXPECT_EQ(0, sim_->call_count(nullptr)) << sim_->Trace();
      }
      continue;
    }
    EXPECT_TRUE(errors.empty()) << Hex(errors);
    EXPECT_EQ(c.is_dir ? 1 : 0, ctx->is_dir);
    if (c.is_dir) {
      EXPECT_EQ(0, ctx->file_id);
      EXPECT_EQ(0u, ctx->file);
    } else {
      EXPECT_NE(0u, ctx->file);
      uint16_t size = ctx->file_info.size;
      EXPECT_EQ(strlen(c.content), size);
    }
    EXPECT_EQ(1, SDK_free(ctx));
  }
  // The other class's paths are not this back-end's: no context, no error.
  const char *other = GetParam().rutoken ? "eToken:/a001" : "ruToken:/a001";
  EXPECT_EQ(nullptr, SDK_touch(be_, other, 0, nullptr, 0));
  EXPECT_TRUE(TakeErrors().empty());
}

// ---- Reader selection ------------------------------------------------------------------------

TEST_P(SdkTwinTest, ReaderSelectionAndItsReasons) {
  sim_->reset();
  struct Reader {
    const char *name;
    uint32_t status;
    const char *serial;  // NULL: no token
  };
  // Expected: the serial bound, or the reason of the failure.
  struct Case {
    const char *path;
    const char *serial;
    int reason;
  };
  static const Reader kRtReaders[] = {{"Aktiv Co. ruToken 0", 0, "aa00"},
                                      {"Aktiv Co. ruToken 1", 1, "bb11"},
                                      {"Aktiv Co. ruToken 2", 1, nullptr},
                                      {"Aktiv Co. ruToken 3", 1, "cc33"}};
  static const Case kRtCases[] = {{"ruToken:/", "bb11", 0},  // the first usable reader with a token
                                  {"ruToken 3:/", "cc33", 0},
                                  {"ruToken   3:/a001", "cc33", 0},  // spaces before the qualifier
                                  {"AKTIV CO. RUTOKEN 3:/", "cc33", 0},
                                  {"Aktiv Co. ruToken:/", "bb11", 0},
                                  {"ruToken 2:/", nullptr, 127},  // reader found, no token bound
                                  {"ruToken 0:/", nullptr, 126},  // status word 0
                                  {"ruToken 9:/", nullptr, 126},
                                  {"ruToken 3 :/", nullptr, 126}};  // the whole name must match
  static const Reader kEtReaders[] = {{"AKS ifdh", 1, "aa00"},
                                      {"AKS ifdh 1", 1, "bb11"},
                                      {"AKS ifdh 2", 1, nullptr},
                                      {"Aladdin Token JC 3", 1, "cc33"},
                                      {"AKS ifdh 4", 0, "dd44"}};
  static const Case kEtCases[] = {{"eToken:/", "aa00", 0},
                                  {"AKS ifdh 1:/", "bb11", 0},  // "AKS ifdh" itself ends in " ifdh"
                                  {"aks IFDH 1:/a001", "bb11", 0},
                                  {"AKS ifdh:/", "aa00", 0},
                                  {"eToken 3:/", "cc33", 0},  // no prefix text: only the qualifier counts
                                  {"Aladdin Token JC 3:/", "cc33", 0},
                                  {"Aladdin Token JC 1:/", nullptr, 126},
                                  {"AKS ifdh 2:/", nullptr, 127},
                                  {"AKS ifdh 4:/", nullptr, 126}};
  bool rt = GetParam().rutoken;
  std::vector<Reader> readers(rt ? std::begin(kRtReaders) : std::begin(kEtReaders),
                              rt ? std::end(kRtReaders) : std::end(kEtReaders));
  std::vector<Case> cases(rt ? std::begin(kRtCases) : std::begin(kEtCases),
                          rt ? std::end(kRtCases) : std::end(kEtCases));
  for (const Reader &r : readers) {
    ASSERT_EQ(1, sim_->add_reader(r.name));
    if (r.serial != nullptr) {
      ASSERT_EQ(1, sim_->insert_token(r.name, r.serial, "L", kPin, 0));
    }
    ASSERT_EQ(1, sim_->set_reader_status(r.name, r.status));
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    ERR_clear_queue();
    SDK_CTX *ctx = SDK_touch(be_, c.path, 0, nullptr, 1);
    std::vector<ERR_CODE> errors = TakeErrors();
    if (c.serial == nullptr) {
      EXPECT_EQ(nullptr, ctx);
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(ERR_PACK(GetParam().lib, SDK_F_TOUCH, c.reason), errors.back()) << Hex(errors);
      continue;
    }
    ASSERT_NE(nullptr, ctx) << Hex(errors);
    EXPECT_EQ(1, SDK_free(ctx));
    char id[32];
    int len = sizeof(id);
    ASSERT_EQ(1, SDK_get_id(be_, c.path, id, &len));
    EXPECT_STREQ(c.serial, id);
  }
}

// ---- Login ----------------------------------------------------------------------------------

TEST_P(SdkTwinTest, PinFromTheStreamArgumentsNeedsNoCallback) {
  CADB_set_token_passwd_callback(PinCallback);
  sim_->clear_trace();
  EXPECT_EQ(1, WriteStream(P(":/a001"), "abc", CADB_ARG_PIN, const_cast<char *>(kPin)));
  EXPECT_EQ(0, g_cb.calls);
  EXPECT_EQ(1, Count(N().login));
  EXPECT_EQ("abc", Get("a001"));
  // The login outlives the context: the next write logs in no more.
  EXPECT_EQ(1, WriteStream(P(":/a001"), "de"));
  EXPECT_EQ(1, Count(N().login));
  EXPECT_EQ(0, g_cb.calls);

  // A wrong PIN: reason 128 under the login, last error 28, one login.
  EXPECT_EQ(1, CADB_token_logout(P(":").c_str()));
  sim_->clear_trace();
  ERR_set_thread_last_error(0);
  EXPECT_EQ(0, CADB_write_file_ex(P(":/a001").c_str(), "xyz", 3, CADB_ARG_PIN, const_cast<char *>("1111")));
  std::vector<ERR_CODE> errors = TakeErrors();
  EXPECT_TRUE(Has(errors, GetParam().lib, SDK_F_LOGIN, 128)) << Hex(errors);
  EXPECT_EQ(LAST_ERROR_LOGIN, ERR_get_thread_last_error());
  EXPECT_EQ(1, Count(N().login));
  EXPECT_EQ(0, g_cb.calls);
  EXPECT_EQ("de", Get("a001"));
}

// Each token that needs a login asks the callback itself, with the
// caller's user data unchanged, and the callback can tell which token asks
// (CADB_token_pin_requester): a PIN given for one token never reaches the
// other.
std::vector<std::string> g_requesters;
int NORDAIO_CALL NamingCallback(char *buf, int size, int rwflag, void *user_data) {
  char name[512];
  int n = CADB_token_pin_requester(name, sizeof(name));
  g_requesters.push_back(n > 0 ? std::string(name, static_cast<size_t>(n)) : std::string());
  return PinCallback(buf, size, rwflag, user_data);
}

TEST_P(SdkTwinTest, EachTokenAsksForItsOwnPin) {
  std::string second = GetParam().reader;
  second.back() = '1';
  ASSERT_EQ(1, sim_->add_reader(second.c_str()));
  ASSERT_EQ(1, sim_->insert_token(second.c_str(), "5a6b7c8d", "other", "22222222", SDKSIM_LOGIN_WRITE));
  g_requesters.clear();
  CADB_set_token_passwd_callback(NamingCallback);
  g_cb.path_user_data = false;
  int marker = 0;
  EXPECT_EQ(1, WriteStream(P(" 0:/a001"), "one", CADB_ARG_CB_DATA, &marker));
  EXPECT_EQ(&marker, g_cb.user_data);
  // The second token asks the callback again, with the same user data,
  // although the first one's login is still in force.
  g_cb.pin = "22222222";
  g_cb.user_data = nullptr;
  EXPECT_EQ(1, WriteStream(P(" 1:/a001"), "two", CADB_ARG_CB_DATA, &marker));
  EXPECT_EQ(&marker, g_cb.user_data);
  EXPECT_EQ(2, g_cb.calls);
  ASSERT_EQ(2u, g_requesters.size());
  EXPECT_NE(std::string::npos, g_requesters[0].find(std::string("reader '") + GetParam().reader + "', ID " + kSerial))
      << g_requesters[0];
  EXPECT_NE(std::string::npos, g_requesters[1].find("reader '" + second + "', ID 5a6b7c8d")) << g_requesters[1];
  EXPECT_EQ("one", Get("a001"));
  EXPECT_EQ(2, sim_->call_count(N().login));
  // Outside a callback no token asks.
  char name[8];
  EXPECT_EQ(0, CADB_token_pin_requester(name, sizeof(name)));
}

// A caller that holds the stream gives it a password callback of its own
// with control command 143; the process-wide one is not asked.
TEST_P(SdkTwinTest, AStreamsOwnPasswordCallback) {
  CADB_set_token_passwd_callback(nullptr);
  // (A file in the root: the open creates no directory, so it needs no
  // login; the write-back does.)
  BIO *b = CADB_open_bio(P(":/a001").c_str(), "wb");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(1, BIO_ctrl(b, BIO_C_SET_TOKEN_PASSWD_CB, 0, reinterpret_cast<void *>(PinCallback)));
  EXPECT_EQ(4, BIO_write(b, "data", 4));
  EXPECT_EQ(1, BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr));
  EXPECT_EQ(1, g_cb.calls);
  EXPECT_EQ(1, BIO_free(b));
  EXPECT_EQ("data", Get("a001"));
}

TEST_P(SdkTwinTest, PinThroughTheCallbackAndItsUserData) {
  CADB_set_token_passwd_callback(PinCallback);
  std::string path = P(":/1a2b/a001");

  // Default user data: the back-end's copy of the path (the eToken SDK
  // back-end's is the canonical form).
  EXPECT_EQ(1, WriteStream(path, "one"));
  EXPECT_EQ(1, g_cb.calls);
  EXPECT_EQ(GetParam().rutoken ? path : P(":/3f00\\e007\\1a2b/a001"), g_cb.path);
  EXPECT_EQ(CADB_PIN_SIZE, g_cb.size);
  EXPECT_EQ(0, g_cb.rwflag);
  EXPECT_EQ("one", Get("1a2b/a001"));

  // CADB_ARG_CB_DATA: the caller's pointer, unchanged.
  ASSERT_EQ(1, CADB_token_logout(path.c_str()));
  g_cb = Callback();
  g_cb.path_user_data = false;
  int marker = 0;
  EXPECT_EQ(1, WriteStream(path, "two", CADB_ARG_CB_DATA, &marker));
  EXPECT_EQ(&marker, g_cb.user_data);

  // One callback per context, however many logins it makes.
  ASSERT_EQ(1, CADB_token_logout(path.c_str()));
  g_cb = Callback();
  sim_->clear_trace();
  EXPECT_EQ(1, WriteStream(path, "three", CADB_ARG_LOGOUT));
  EXPECT_GE(Count(N().login), 2);
  EXPECT_EQ(1, g_cb.calls);

  // A result above 256 is refused although a PIN was written; a callback
  // that writes nothing fails the login too. Neither reaches the vendor.
  struct {
    int result;
    std::string pin;
    int reason;
  } refusals[] = {{257, kPin, 129}, {kPinLength, "", 128}, {-1, kPin, 129}};
  for (const auto &r : refusals) {
    ASSERT_EQ(1, CADB_token_logout(path.c_str()));
    g_cb = Callback();
    g_cb.result = r.result;
    g_cb.pin = r.pin;
    sim_->clear_trace();
    ERR_clear_queue();
    EXPECT_EQ(0, WriteStream(path, "four"));
    std::vector<ERR_CODE> errors = TakeErrors();
    EXPECT_TRUE(Has(errors, GetParam().lib, SDK_F_LOGIN, r.reason)) << r.result << " " << Hex(errors);
    EXPECT_EQ(0, Count(N().login));
    EXPECT_EQ("three", Get("1a2b/a001"));
  }
}

TEST_P(SdkTwinTest, OneLoginAndOneRetry) {
  // The token asks again after a successful login: the wrapper fails with
  // reason 12 under its own name, after exactly one login and one retry.
  SDK_RESULT request = GetParam().rutoken ? RTSDK_E_SECURITY : ETSDK_SIM_E_SECURITY;
  sim_->fault(N().file_create, 2, request);
  sim_->clear_trace();
  EXPECT_EQ(0, WriteStream(P(":/a001"), "abc", CADB_ARG_PIN, const_cast<char *>(kPin)));
  std::vector<ERR_CODE> errors = TakeErrors();
  EXPECT_TRUE(Has(errors, GetParam().lib, SDK_F_FILE_CREATE, 12)) << Hex(errors);
  EXPECT_EQ(1, Count(N().login));
  EXPECT_EQ(2, Count(N().file_create));
  EXPECT_EQ(SDKSIM_ABSENT, Node("a001"));

  // A failed login fails the wrapper with reason 128 without a retry; the
  // file open reports reason 32 instead (here the file open alone asks).
  ASSERT_EQ(1, CADB_token_logout(P(":").c_str()));
  sim_->clear_faults();
  sim_->clear_trace();
  EXPECT_EQ(0, WriteStream(P(":/a001"), "abc", CADB_ARG_PIN, const_cast<char *>("0000")));
  errors = TakeErrors();
  EXPECT_TRUE(Has(errors, GetParam().lib, SDK_F_FILE_CREATE, 128)) << Hex(errors);
  EXPECT_EQ(1, Count(N().file_create));
  Put("b001", "x");
  sim_->fault(N().file_open, 1, GetParam().rutoken ? RTSDK_E_SECURITY : ETSDK_SIM_E_SECURITY);
  ERR_clear_queue();
  EXPECT_EQ(nullptr, CADB_open_bio(P(":/b001").c_str(), "rb", CADB_ARG_PIN, const_cast<char *>("0000")));
  errors = TakeErrors();
  EXPECT_TRUE(Has(errors, GetParam().lib, SDK_F_FILE_OPEN, 32)) << Hex(errors);
}

TEST_P(SdkTwinTest, WhatCountsAsALoginRequest) {
  // 0xC0006982: a login request for the eToken SDK (low half 0x6982), an
  // ordinary failure for ruToken (only 0x81116982 is one).
  sim_->set_login_request(0xC0006982u);
  sim_->clear_trace();
  int r = WriteStream(P(":/a001"), "abc", CADB_ARG_PIN, const_cast<char *>(kPin));
  if (GetParam().rutoken) {
    EXPECT_EQ(0, r);
    EXPECT_EQ(0, Count(N().login));
    EXPECT_TRUE(Has(TakeErrors(), ERR_LIB_BIO, SDK_F_FILE_CREATE, 12));
  } else {
    EXPECT_EQ(1, r);
    EXPECT_EQ(1, Count(N().login));
    EXPECT_EQ("abc", Get("a001"));
  }
  // A failure with another status word is never a login request.
  sim_->set_login_request(0x80006983u);
  ASSERT_EQ(1, CADB_token_logout(P(":").c_str()));
  sim_->clear_trace();
  EXPECT_EQ(0, WriteStream(P(":/b001"), "abc", CADB_ARG_PIN, const_cast<char *>(kPin)));
  EXPECT_EQ(0, Count(N().login));
}

TEST_P(SdkTwinTest, LogoutOptionLogsOutAfterEveryCall) {
  ASSERT_EQ(1, sim_->set_login_flags(kSerial, SDKSIM_LOGIN_OPEN | SDKSIM_LOGIN_READ | SDKSIM_LOGIN_WRITE));
  Put("1a2b/a001", "old");
  for (bool logout : {false, true}) {
    SCOPED_TRACE(logout ? "with CADB_ARG_LOGOUT" : "without");
    CADB_token_logout(P(":").c_str());
    sim_->clear_trace();
    uint32_t options = CADB_ARG_PIN | (logout ? CADB_ARG_LOGOUT : 0);
    EXPECT_EQ(3, CADB_write_file_ex(P(":/1a2b/a001").c_str(), "new", 3, options, const_cast<char *>(kPin)));
    EXPECT_EQ("new", Get("1a2b/a001"));
    std::vector<std::string> calls = sim_->Calls();
    int logins = 0, logouts = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i] == N().login) {
        ++logins;
        // login, the retried call, logout
        if (logout) {
          ASSERT_LT(i + 2, calls.size());
          EXPECT_EQ(N().logout, calls[i + 2]) << sim_->Trace();
        }
      }
      if (calls[i] == N().logout) ++logouts;
    }
    if (logout) {
      EXPECT_GE(logins, 5) << sim_->Trace();  // root, directory, file calls each log in again
      EXPECT_EQ(logins, logouts);
      EXPECT_EQ(0, sim_->logged_in(kSerial));
    } else {
      EXPECT_EQ(1, logins) << sim_->Trace();
      EXPECT_EQ(0, logouts);
      EXPECT_EQ(1, sim_->logged_in(kSerial));
    }
  }
}

// ---- Write-back ------------------------------------------------------------------------------

TEST_P(SdkTwinTest, WriteBackSequence) {
  ASSERT_EQ(1, sim_->set_login_flags(kSerial, 0));
  Put("1a2b/a001", "12345", 0);
  const SdkVendorNames &n = N();
  std::vector<std::string> open = {n.readers_open, n.reader_next, n.bind,     n.readers_close,
                                   n.root_open,    n.dir_open,    n.dir_close};
  // An existing file: the shadow fffe is looked for; the old file is read
  // (kept for a failure); the new content goes to the shadow with its
  // trailer; the old file is zeroed and deleted, created anew with the new
  // size and written; the shadow is zeroed and deleted.
  sim_->clear_trace();
  ASSERT_EQ(1, WriteStream(P(":/1a2b/a001"), "abc", CADB_ARG_CREATE_ATTR));
  std::vector<std::string> expected = open;
  for (const char *c : {n.file_open, n.file_open, n.file_info, n.file_close, n.file_open, n.file_read, n.file_close,
                        n.file_create, n.file_write, n.file_close, n.file_open, n.file_info, n.file_write,
                        n.file_delete, n.file_close, n.file_create, n.file_write, n.file_close, n.file_open,
                        n.file_info, n.file_write, n.file_delete, n.file_close})
    expected.push_back(c);
  std::vector<std::string> release = {n.dir_close, n.unbind};
  expected.insert(expected.end(), release.begin(), release.end());
  EXPECT_EQ(expected, sim_->Calls()) << sim_->Trace();
  std::string trace = sim_->Trace();
  EXPECT_NE(std::string::npos, trace.find("id=fffe size=27 attr=1\n")) << trace;  // 3 bytes and the trailer
  EXPECT_NE(std::string::npos, trace.find("offset=0 len=5\n")) << trace;           // the zeros
  EXPECT_NE(std::string::npos, trace.find("id=a001 size=3 attr=1\n")) << trace;
  EXPECT_EQ("abc", Get("1a2b/a001"));
  uint32_t attr = 0;
  EXPECT_EQ(SDKSIM_FILE, Node("1a2b/a001", &attr));
  EXPECT_EQ(1u, attr);
  EXPECT_EQ(SDKSIM_ABSENT, Node("1a2b/fffe"));

  // A new file: the failed open's errors (and older ones) leave the queue.
  ERR_push_error(ERR_LIB_BIO, 1, 1, "test", 1);
  sim_->clear_trace();
  ASSERT_EQ(1, WriteStream(P(":/1a2b/a002"), "xy"));
  expected = open;
  for (const char *c : {n.file_open, n.file_open, n.file_create, n.file_write, n.file_close, n.file_create,
                        n.file_write, n.file_close, n.file_open, n.file_info, n.file_write, n.file_delete,
                        n.file_close})
    expected.push_back(c);
  expected.insert(expected.end(), release.begin(), release.end());
  EXPECT_EQ(expected, sim_->Calls()) << sim_->Trace();
  EXPECT_TRUE(TakeErrors().empty());
  EXPECT_EQ("xy", Get("1a2b/a002"));

  // Empty content: a file of size 0, nothing written to it (the shadow
  // holds only its trailer).
  sim_->clear_trace();
  ASSERT_EQ(1, WriteStream(P(":/1a2b/a003"), ""));
  EXPECT_NE(std::string::npos, sim_->Trace().find("id=a003 size=0")) << sim_->Trace();
  EXPECT_EQ(std::string::npos, sim_->Trace().find("len=0\n")) << sim_->Trace();
  EXPECT_EQ("", Get("1a2b/a003"));
}

int NORDAIO_CALL CollectPath(const char *path, void *user) {
  static_cast<std::vector<std::string> *>(user)->push_back(path);
  return 1;
}

// The identifier fffe is the library's shadow: new writes to it are
// refused; a file there that the library did not write is read, listed and
// erased as any other, never touched by a write of its directory, which
// then goes ahead without a shadow.
TEST_P(SdkTwinTest, TheShadowIdentifierIsReservedAndAForeignFileThereIsLeftAlone) {
  ASSERT_EQ(1, sim_->set_login_flags(kSerial, 0));
  EXPECT_GE(0, WriteStream(P(":/1a2b/fffe"), "mine"));  // the open is refused
  EXPECT_EQ(SDKSIM_ABSENT, Node("1a2b/fffe"));
  char *text = ERR_get_errors();
  ASSERT_NE(nullptr, text);
  EXPECT_NE(nullptr, strstr(text, "reserved")) << text;
  NDLIB_mem_free(text);

  Put("1a2b/fffe", "foreign");
  Put("1a2b/a001", "old");
  sim_->clear_trace();
  ASSERT_EQ(1, WriteStream(P(":/1a2b/a001"), "new content"));
  EXPECT_EQ("new content", Get("1a2b/a001"));
  EXPECT_EQ("foreign", Get("1a2b/fffe"));
  EXPECT_EQ(std::string::npos, sim_->Trace().find("id=fffe size")) << "nothing created under fffe";
  char buf[16] = {};
  EXPECT_EQ(7, CADB_read_file(P(":/1a2b/fffe").c_str(), buf, sizeof(buf)));
  EXPECT_STREQ("foreign", buf);
  std::vector<std::string> listed;
  ASSERT_EQ(1, CADB_by_dir(P(":/1a2b").c_str(), 0, CollectPath, &listed));
  EXPECT_EQ(2u, listed.size());
  EXPECT_EQ(1, CADB_erase_file(P(":/1a2b/fffe").c_str()));
  EXPECT_EQ(SDKSIM_ABSENT, Node("1a2b/fffe"));
}

// A token without room for the shadow still takes a write that fits the
// old way; one with room for the file but not for both goes without the
// shadow at the end. Either way no shadow is left.
TEST_P(SdkTwinTest, NoRoomForTheShadowStillWrites) {
  ASSERT_EQ(1, sim_->set_login_flags(kSerial, 0));
  const std::string old_content(300, 'o'), fresh(500, 'n');
  for (uint32_t capacity : {700u, 900u}) {
    SCOPED_TRACE(capacity);
    ASSERT_EQ(1, sim_->set_capacity(kSerial, 100000));
    Put("1a2b/a001", old_content);
    ASSERT_EQ(1, sim_->set_capacity(kSerial, capacity));
    EXPECT_EQ(1, WriteStream(P(":/1a2b/a001"), fresh));
    EXPECT_EQ(fresh, Get("1a2b/a001"));
    EXPECT_EQ(SDKSIM_ABSENT, Node("1a2b/fffe"));
    EXPECT_TRUE(TakeErrors().empty());
  }
  // Room for neither: the old file stays.
  ASSERT_EQ(1, sim_->set_capacity(kSerial, 100000));
  Put("1a2b/a001", old_content);
  ASSERT_EQ(1, sim_->set_capacity(kSerial, 400));
  EXPECT_EQ(0, WriteStream(P(":/1a2b/a001"), fresh));
  EXPECT_EQ(old_content, Get("1a2b/a001"));
  EXPECT_EQ(SDKSIM_ABSENT, Node("1a2b/fffe"));
  ASSERT_EQ(1, sim_->set_capacity(kSerial, SDKSIM_DEFAULT_CAPACITY));
}

// Only the vendor's "no more entries" ends a listing: an enumeration that
// fails midway fails the listing, with its reason queued.
TEST_P(SdkTwinTest, AnEnumerationFailingMidwayFailsTheListing) {
  ASSERT_EQ(1, sim_->set_login_flags(kSerial, 0));
  Put("1a2b/a001", "1");
  Put("1a2b/a002", "2");
  Put("1a2b/c000/a003", "3");
  for (const char *fn : {N().file_next, N().dir_next}) {
    SCOPED_TRACE(fn);
    sim_->fault(fn, strcmp(fn, N().file_next) == 0 ? 2 : 1, SDKSIM_E_INVALID_ARG);
    std::vector<std::string> listed;
    EXPECT_EQ(0, CADB_by_dir(P(":/1a2b").c_str(), CADB_DIR_WITH_DIRS, CollectPath, &listed));
    sim_->clear_faults();
    EXPECT_FALSE(TakeErrors().empty());
  }
}

TEST_P(SdkTwinTest, ContentOverTheSizeLimitIsRefusedBeforeTheTokenChanges) {
  ASSERT_EQ(1, sim_->set_login_flags(kSerial, 0));
  Put("a001", "keep me");
  sim_->clear_trace();
  ERR_clear_queue();
  EXPECT_EQ(0, WriteStream(P(":/a001"), std::string(SDK_FILE_MAX + 1, 'x')));
  std::vector<ERR_CODE> errors = TakeErrors();
  EXPECT_TRUE(Has(errors, GetParam().lib, SDK_F_FLUSH, BIO_R_INVALID_ARGUMENT)) << Hex(errors);
  for (const char *fn : {N().file_open, N().file_write, N().file_create, N().file_delete})
    EXPECT_EQ(0, Count(fn)) << fn;
  EXPECT_EQ("keep me", Get("a001"));
  // The largest file fits.
  std::string largest(SDK_FILE_MAX, 'y');
  EXPECT_EQ(1, WriteStream(P(":/a001"), largest));
  EXPECT_EQ(largest, Get("a001"));
}

TEST_P(SdkTwinTest, FaultAtEachWriteBackCallKeepsThePreviousContent) {
  const SdkVendorNames &n = N();
  const std::string old_content(300, 'o');
  const std::string new_content(500, 'n');
  struct Case {
    const char *fn;
    int nth;
    bool written;  // the write-back succeeds anyway
  } cases[] = {
      // (A failing close is not examined; the simulated close then keeps
      // its handle, so it is left out here.)
      {n.file_open, 1, false},   {n.file_info, 1, false},   {n.file_read, 1, false},
      {n.file_write, 1, false},  {n.file_delete, 1, false}, {n.file_create, 1, false},
      {n.file_write, 2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.fn) + " #" + std::to_string(c.nth));
    Put("1a2b/a001", old_content);
    CADB_set_token_passwd_callback(PinCallback);
    BIO *b = CADB_open_bio(P(":/1a2b/a001").c_str(), "wb");
    ASSERT_NE(nullptr, b);
    ASSERT_EQ(static_cast<int>(new_content.size()), BIO_write(b, new_content.data(), static_cast<int>(new_content.size())));
    sim_->fault(c.fn, c.nth, SDKSIM_E_INVALID_ARG);
    int r = BIO_free(b);
    sim_->clear_faults();
    EXPECT_EQ(c.written ? 1 : 0, r);
    EXPECT_EQ(c.written ? new_content : old_content, Get("1a2b/a001"));
    EXPECT_EQ(0, sim_->open_handles());
  }

  // Without a previous file, a failed content write leaves no file.
  sim_->fault(n.file_write, 1, SDKSIM_E_INVALID_ARG);
  EXPECT_EQ(0, WriteStream(P(":/1a2b/a002"), "fresh"));
  EXPECT_EQ(SDKSIM_ABSENT, Node("1a2b/a002"));

  // An erase keeps nothing: the content is meant to go. The file is
  // zeroed in place before its deletion; a step that fails fails the
  // erase, and the file goes all the same.
  for (const char *fn : {n.file_delete, n.file_write}) {
    SCOPED_TRACE(fn);
    sim_->clear_faults();
    Put("1a2b/a003", old_content);
    sim_->fault(fn, 1, SDKSIM_E_INVALID_ARG);
    EXPECT_EQ(0, CADB_erase_file(P(":/1a2b/a003").c_str()));
    EXPECT_EQ(SDKSIM_ABSENT, Node("1a2b/a003"));
  }
  sim_->clear_faults();
  Put("1a2b/a003", old_content);
  EXPECT_EQ(1, CADB_erase_file(P(":/1a2b/a003").c_str()));
  EXPECT_EQ(SDKSIM_ABSENT, Node("1a2b/a003"));
}

// An erase answers 1 only when the file is gone or the token said it was
// never there: a refused PIN, a pulled token or an unknown reader leave the
// file, answer 0 and keep their reasons (and the last error) queued.
TEST_P(SdkTwinTest, EraseThatCannotReachTheFileFails) {
  ASSERT_EQ(1, sim_->set_login_flags(kSerial, SDKSIM_LOGIN_OPEN | SDKSIM_LOGIN_READ | SDKSIM_LOGIN_WRITE));
  Put("1a2b/a001", "secret");
  std::string path = P(":/1a2b/a001");

  ERR_set_thread_last_error(0);
  EXPECT_EQ(0, CADB_erase_file_ex(path.c_str(), CADB_ARG_PIN, const_cast<char *>("1111")));
  EXPECT_EQ(LAST_ERROR_LOGIN, ERR_get_thread_last_error());
  std::vector<ERR_CODE> errors = TakeErrors();
  EXPECT_TRUE(Has(errors, GetParam().lib, SDK_F_LOGIN, 128)) << Hex(errors);
  EXPECT_EQ("secret", Get("1a2b/a001"));

  // The right PIN erases; a second erase finds nothing and succeeds.
  EXPECT_EQ(1, CADB_erase_file_ex(path.c_str(), CADB_ARG_PIN, const_cast<char *>(kPin)));
  EXPECT_EQ(SDKSIM_ABSENT, Node("1a2b/a001"));
  EXPECT_EQ(1, CADB_erase_file_ex(path.c_str(), CADB_ARG_PIN, const_cast<char *>(kPin)));
  EXPECT_EQ(1, CADB_erase_file_ex(P(":/7777/a001").c_str(), CADB_ARG_PIN, const_cast<char *>(kPin)))
      << "a missing directory holds no file";
  EXPECT_TRUE(TakeErrors().empty());

  Put("1a2b/a001", "secret");
  ASSERT_EQ(1, CADB_token_logout(path.c_str()));
  ASSERT_EQ(1, sim_->eject_token(GetParam().reader));
  ERR_clear_queue();
  EXPECT_EQ(0, CADB_erase_file_ex(path.c_str(), CADB_ARG_PIN, const_cast<char *>(kPin)));
  EXPECT_FALSE(TakeErrors().empty());
  EXPECT_NE(0, ERR_get_thread_last_error());
  ASSERT_EQ(1, sim_->insert_token(GetParam().reader, kSerial, kLabel, kPin, SDKSIM_LOGIN_WRITE));
}

// A wrong PIN is tried once per call: one login at the token, one question
// to the callback, the call ends with last error 28 and its reasons queued,
// and the next call asks the callback again.
// One wrong PIN costs the token one try, whatever the caller does next:
// every later call with the same PIN fails at once (no vendor login), with
// the reason and last error 28; the callback is still asked, since the
// caller may have another PIN to give.
TEST_P(SdkTwinTest, AWrongPinIsOfferedOnceAcrossCalls) {
  ASSERT_EQ(1, sim_->set_login_flags(kSerial, SDKSIM_LOGIN_OPEN | SDKSIM_LOGIN_READ | SDKSIM_LOGIN_WRITE));
  Put("1a2b/a001", "secret");
  Put("1a2b/c003/a001", "inner");
  CADB_set_token_passwd_callback(PinCallback);
  g_cb.pin = "1111";
  std::string file = P(":/1a2b/a001");
  std::string dir = P(":/1a2b/c003");
  std::string fresh = P(":/1a2b/d004");
  char buf[16];
  struct Step {
    const char *what;
    std::function<int()> call;
  } steps[] = {
      {"read", [&] { return CADB_read_file(file.c_str(), buf, sizeof(buf)) >= 0 ? 1 : 0; }},
      {"write", [&] { return CADB_write_file(file.c_str(), "new", 3); }},
      {"erase", [&] { return CADB_erase_file(file.c_str()); }},
      {"mkdir", [&] { return CADB_mkdir(fresh.c_str()); }},
      {"rmdir", [&] { return CADB_rmdir(dir.c_str(), 0); }},
      {"exists", [&] { return CADB_file_exists(file.c_str()); }},
      {"size", [&] { return CADB_file_size(file.c_str()) >= 0 ? 1 : 0; }},
  };
  bool first = true;
  for (const Step &st : steps) {
    SCOPED_TRACE(st.what);
    g_cb.calls = 0;
    sim_->clear_trace();
    ERR_clear_queue();
    ERR_set_thread_last_error(0);
    EXPECT_EQ(0, st.call());
    EXPECT_EQ(first ? 1 : 0, Count(N().login)) << sim_->Trace();
    EXPECT_EQ(1, g_cb.calls);
    EXPECT_EQ(LAST_ERROR_LOGIN, ERR_get_thread_last_error());
    std::string texts;
    std::vector<ERR_CODE> errors = TakeErrors(&texts);
    EXPECT_TRUE(Has(errors, GetParam().lib, SDK_F_LOGIN, 128)) << Hex(errors);
    EXPECT_NE(std::string::npos, texts.find(first ? "wrong PIN (14 tries left)" : CADB_PIN_TEXT_AGAIN)) << texts;
    first = false;
  }
  EXPECT_EQ("secret", Get("1a2b/a001"));
  EXPECT_EQ("inner", Get("1a2b/c003/a001"));
  EXPECT_EQ(SDKSIM_ABSENT, Node("1a2b/d004"));
}

// What the memory of refused PINs forgets, and when: another PIN is tried,
// a logout starts afresh, the right PIN works, and a token that ran out of
// tries is reported as locked (and its PIN is not tried again).
TEST_P(SdkTwinTest, RefusedPinsAcrossCallsAndTheLock) {
  std::string file = P(":/a001");
  struct Case {
    const char *what;
    const char *pin;       // NULL: log out
    int logins;            // vendor logins the call makes
    int result;            // of the write
    const char *text;      // attached to the login failure
  } cases[] = {
      {"a wrong PIN", "1111", 1, 0, "wrong PIN (14 tries left)"},
      {"the same again", "1111", 0, 0, CADB_PIN_TEXT_AGAIN},
      {"another wrong PIN", "2222", 1, 0, "wrong PIN (13 tries left)"},
      {"the first again", "1111", 0, 0, CADB_PIN_TEXT_AGAIN},
      {"logout", nullptr, 0, 1, ""},
      {"the first after the logout", "1111", 1, 0, "wrong PIN (12 tries left)"},
      {"the right PIN", kPin, 1, 3, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim_->clear_trace();
    ERR_clear_queue();
    if (c.pin == nullptr) {
      EXPECT_EQ(1, CADB_token_logout(file.c_str()));
      continue;
    }
    EXPECT_EQ(c.result, CADB_write_file_ex(file.c_str(), "abc", 3, CADB_ARG_PIN, const_cast<char *>(c.pin)));
    EXPECT_EQ(c.logins, Count(N().login)) << sim_->Trace();
    std::string texts;
    TakeErrors(&texts);
    if (c.text[0] != '\0') {
      EXPECT_NE(std::string::npos, texts.find(c.text)) << texts;
    }
  }
  EXPECT_EQ("abc", Get("a001"));

  // Fourteen different wrong PINs use up the tries; the last one is told
  // as the lock, and then any PIN, the right one too, meets the lock.
  ASSERT_EQ(1, CADB_token_logout(file.c_str()));
  for (int i = 0; i < SDKSIM_PIN_RETRIES; ++i) {
    char pin[8];
    snprintf(pin, sizeof(pin), "9%03d", i);
    ERR_clear_queue();
    ASSERT_EQ(0, CADB_write_file_ex(file.c_str(), "x", 1, CADB_ARG_PIN, pin));
    std::string texts;
    TakeErrors(&texts);
    if (i == SDKSIM_PIN_RETRIES - 1) {
      EXPECT_NE(std::string::npos, texts.find("no tries left: PIN locked")) << texts;
    }
  }
  for (int round = 0; round < 2; ++round) {
    sim_->clear_trace();
    ERR_clear_queue();
    EXPECT_EQ(0, CADB_write_file_ex(file.c_str(), "x", 1, CADB_ARG_PIN, const_cast<char *>(kPin)));
    // Asked once: the token's answer is remembered for this PIN too.
    EXPECT_EQ(round == 0 ? 1 : 0, Count(N().login));
    std::string texts;
    TakeErrors(&texts);
    EXPECT_NE(std::string::npos, texts.find(CADB_PIN_TEXT_LOCKED)) << texts;
    EXPECT_EQ(std::string::npos, texts.find(CADB_PIN_TEXT_WRONG)) << texts;
  }
  EXPECT_EQ("abc", Get("a001"));
}

// ---- Stream method -----------------------------------------------------------------------------

TEST_P(SdkTwinTest, StreamOpensReadsAndWrites) {
  ASSERT_EQ(1, sim_->set_login_flags(kSerial, 0));
  std::string content(300, 'c');
  content[0] = 'A';
  Put("a001", content);
  Put("a000", "");
  sim_->mkdir(kSerial, "0d01");

  BIO *b = CADB_open_bio(P(":/a001").c_str(), "rb");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(300, b->size);
  char buf[400];
  EXPECT_EQ(300, BIO_read(b, buf, sizeof(buf)));
  EXPECT_EQ(content, std::string(buf, 300));
  EXPECT_EQ(0, BIO_read(b, buf, sizeof(buf))) << "the end of the content reads as 0, as on disk";
  EXPECT_EQ(-1, BIO_write(b, "x", 1));
  EXPECT_EQ(10, BIO_puts(b, "puts works"));
  EXPECT_EQ(10, BIO_gets(b, buf, sizeof(buf)));
  EXPECT_EQ(1, BIO_free(b));
  EXPECT_EQ(content, Get("a001"));

  b = CADB_open_bio(P(":/a000").c_str(), "rb");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(0, b->size);
  BIO_free(b);
  EXPECT_EQ(nullptr, CADB_open_bio(P(":/0d01").c_str(), "rb"));
  // The root directory cannot be written as a file.
  EXPECT_EQ(nullptr, CADB_open_bio(P(":/").c_str(), "wb"));
  EXPECT_EQ(SDKSIM_ABSENT, Node("0000"));

  // "wb" creates missing directories at once, the file at the free.
  b = CADB_open_bio(P(":/1a2b/a001").c_str(), "wb");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(-1, b->size);
  EXPECT_EQ(SDKSIM_DIR, Node("1a2b"));
  EXPECT_EQ(SDKSIM_ABSENT, Node("1a2b/a001"));
  EXPECT_EQ(-1, BIO_read(b, buf, 1));
  EXPECT_EQ(5, BIO_write(b, "hello", 5));
  // A flush writes back; the free then has nothing more to write.
  EXPECT_EQ(1, BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr));
  EXPECT_EQ("hello", Get("1a2b/a001"));
  sim_->clear_trace();
  EXPECT_EQ(1, BIO_free(b));
  EXPECT_EQ(0, Count(N().file_write));

  // Update: what was loaded and not read stays in front of what is written.
  for (bool read_all : {true, false}) {
    Put("a002", "old");
    b = CADB_open_bio(P(":/a002").c_str(), "r+b");
    ASSERT_NE(nullptr, b);
    if (read_all) {
      EXPECT_EQ(3, BIO_read(b, buf, 3));
    }
    EXPECT_EQ(5, BIO_write(b, "12345", 5));
    EXPECT_EQ(1, BIO_free(b));
    EXPECT_EQ(read_all ? "12345" : "old12345", Get("a002"));
  }

  // A read open that fails at the file read changes nothing, also for update.
  sim_->fault(N().file_read, 1, SDKSIM_E_INVALID_ARG);
  sim_->clear_trace();
  EXPECT_EQ(nullptr, CADB_open_bio(P(":/a001").c_str(), "r+b"));
  EXPECT_EQ(0, Count(N().file_write));
  EXPECT_EQ(content, Get("a001"));

  // Open modes and the token commands.
  b = BIO_new(GetParam().rutoken ? BIO_s_rutoken() : BIO_s_etoken());
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(0, BIO_ctrl(b, BIO_C_SET_TOKEN_FILE_ATTR, 1, nullptr));  // no context yet
  EXPECT_EQ(1, BIO_ctrl(b, BIO_C_SET_TOKEN_PIN, 0, const_cast<char *>(kPin)));
  ERR_clear_queue();
  EXPECT_EQ(0, BIO_ctrl(b, BIO_C_SET_FILENAME, BIO_MODE_CLOSE, const_cast<char *>(P(":/a001").c_str())));
  EXPECT_TRUE(Has(TakeErrors(), GetParam().lib, BIO_F_BIO_CTRL, BIO_R_BAD_FOPEN_MODE));
  BIO_free(b);
  b = CADB_open_bio(P(":/a001").c_str(), "rb", CADB_ARG_LOGOUT);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(GetParam().rutoken ? 0 : 2, BIO_ctrl(b, BIO_C_GET_TOKEN_FLAGS, 0, nullptr));
  EXPECT_EQ(1, BIO_ctrl(b, BIO_C_SET_TOKEN_FILE_ATTR, 7, nullptr));
  BIO_free(b);
}

// ---- Listings and directories ------------------------------------------------------------------

TEST_P(SdkTwinTest, ListingPutsDirectoriesFirstWithSmallHexNames) {
  ASSERT_EQ(1, sim_->set_login_flags(kSerial, 0));
  ASSERT_EQ(1, sim_->mkdir(kSerial, "0B01"));
  Put("A001", "abc", 9);
  ASSERT_EQ(1, sim_->mkdir(kSerial, "0a02"));
  Put("b001", "");
  Put("c001", "xy");
  CADB_LIST *list = CADB_LIST_new();
  ASSERT_NE(nullptr, list);
  ASSERT_EQ(1, SDK_list_dir(be_, P(":/").c_str(), list));
  struct {
    const char *name;
    int is_dir;
    int size;
  } expected[] = {{"0b01", 1, 0}, {"0a02", 1, 0}, {"a001", 0, 3}, {"b001", 0, 0}, {"c001", 0, 2}};
  ASSERT_EQ(5, CADB_LIST_count(list));
  for (int i = 0; i < 5; ++i) {
    auto *info = static_cast<TOKEN_FILE_INFO *>(CADB_LIST_item(list, i));
    EXPECT_STREQ(expected[i].name, info->name);
    EXPECT_EQ(expected[i].is_dir, info->is_dir);
    EXPECT_EQ(1 - expected[i].is_dir, info->is_file);
    EXPECT_EQ(static_cast<uint32_t>(expected[i].size), static_cast<uint32_t>(info->size));
    EXPECT_EQ(0u, info->reserved);
  }
  EXPECT_EQ(9u, static_cast<TOKEN_FILE_INFO *>(CADB_LIST_item(list, 2))->entry_word);
  // A file path lists nothing.
  EXPECT_EQ(0, SDK_list_dir(be_, P(":/a001").c_str(), list));
  EXPECT_EQ(5, CADB_LIST_count(list));
  CADB_LIST_free(list, [](void *p) { SDK_file_info_free(static_cast<TOKEN_FILE_INFO *>(p)); });

  // Recursive: the contents of the subdirectories come first.
  Put("0b01/d001", "d");
  ASSERT_EQ(1, sim_->mkdir(kSerial, "0a02/0e01"));
  Put("0a02/0e01/f001", "f");
  std::vector<std::string> seen;
  auto collect = [](const char *path, void *ud) -> int {
    static_cast<std::vector<std::string> *>(ud)->push_back(path);
    return 1;
  };
  ASSERT_EQ(1, CADB_by_dir(P(":/").c_str(), CADB_DIR_RECURSIVE | CADB_DIR_WITH_DIRS, collect, &seen));
  std::vector<std::string> want;
  for (const char *e : {"0b01/d001", "0a02/0e01/f001", "0a02/0e01", "0b01", "0a02", "a001", "b001", "c001"})
    want.push_back(Normal(P(":/") + e));
  EXPECT_EQ(want, seen);
}

TEST_P(SdkTwinTest, MkdirAndRmdirThroughTheMarker) {
  CADB_set_token_passwd_callback(PinCallback);
  std::string dir = P(":/1a2b/c3d4");
  EXPECT_EQ(1, CADB_mkdir(dir.c_str()));
  EXPECT_EQ(SDKSIM_DIR, Node("1a2b/c3d4"));
  EXPECT_EQ(SDKSIM_ABSENT, Node("1a2b/c3d4/0001"));
  EXPECT_EQ(1, CADB_is_dir(dir.c_str()));
  EXPECT_EQ(1, CADB_mkdir(dir.c_str()));  // exists already

  // A directory with a file stays, and so does the file.
  Put("1a2b/a001", "stays");
  EXPECT_EQ(0, CADB_rmdir(P(":/1a2b").c_str(), 0));
  EXPECT_EQ("stays", Get("1a2b/a001"));
  EXPECT_EQ(SDKSIM_ABSENT, Node("1a2b/0001"));
  // A file is no directory.
  EXPECT_EQ(0, CADB_rmdir(P(":/1a2b/a001").c_str(), 0));
  EXPECT_EQ("stays", Get("1a2b/a001"));

  EXPECT_EQ(1, CADB_rmdir(dir.c_str(), 0));
  EXPECT_EQ(SDKSIM_ABSENT, Node("1a2b/c3d4"));
  EXPECT_EQ(0, CADB_file_exists(dir.c_str()));
  EXPECT_TRUE(TakeErrors().empty());
}

TEST_P(SdkTwinTest, ExistenceAndTypeQueriesLeaveNoErrors) {
  Put("1a2b/a001", "f");
  ERR_push_error(ERR_LIB_BIO, 1, 1, "test", 1);
  struct {
    const char *rest;
    int exists, dir, file;
  } cases[] = {{":/", 1, 1, 0}, {":/1a2b", 1, 1, 0}, {":/1a2b/a001", 1, 0, 1}, {":/1a2b/b001", 0, 0, 0}};
  for (const auto &c : cases) {
    std::string path = P(c.rest);
    EXPECT_EQ(c.exists, CADB_file_exists(path.c_str())) << path;
    EXPECT_EQ(c.dir, CADB_is_dir(path.c_str())) << path;
    EXPECT_EQ(c.file, CADB_is_file(path.c_str())) << path;
    EXPECT_TRUE(TakeErrors().empty()) << path;
  }
}

// ---- Token questions ---------------------------------------------------------------------------

TEST_P(SdkTwinTest, LabelAndIdentifierSizes) {
  struct {
    int (*get)(const char *, char *, int *);
    int func;
    std::string value;
  } cases[] = {{CADB_token_get_label, SDK_F_GET_LABEL, kLabel}, {CADB_token_get_id, SDK_F_GET_ID, kSerial}};
  std::string path = P(":/any/thing");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    int needed = static_cast<int>(c.value.size()) + 1;  // the NUL counts
    int len = 0;
    EXPECT_EQ(1, c.get(path.c_str(), nullptr, &len));
    EXPECT_EQ(needed, len);
    char buf[64];
    len = needed - 1;
    ERR_clear_queue();
    EXPECT_EQ(0, c.get(path.c_str(), buf, &len));
    EXPECT_EQ(needed, len);
    EXPECT_TRUE(Has(TakeErrors(), GetParam().lib_token, c.func, 12));
    len = needed;
    EXPECT_EQ(1, c.get(path.c_str(), buf, &len));
    EXPECT_EQ(needed, len);
    EXPECT_EQ(c.value, std::string(buf));
    EXPECT_EQ(0, c.get(path.c_str(), buf, nullptr));
    EXPECT_TRUE(Has(TakeErrors(), GetParam().lib_token, c.func, 12));
  }
  // The default path asks the first usable reader.
  int len = 0;
  EXPECT_EQ(1, SDK_get_label(be_, nullptr, nullptr, &len));
  EXPECT_EQ(static_cast<int>(strlen(kLabel)) + 1, len);
}

TEST_P(SdkTwinTest, LogoutAsksTheVendorEvenWithoutALogin) {
  std::string path = P(":/a001");
  sim_->clear_trace();
  EXPECT_EQ(1, CADB_token_logout(path.c_str()));
  EXPECT_EQ(1, Count(N().logout));
  // (The identifier names the token whose refused PINs the logout forgets.)
  EXPECT_EQ((std::vector<std::string>{N().readers_open, N().reader_next, N().bind, N().readers_close, N().id,
                                      N().id, N().logout, N().unbind}),
            sim_->Calls());
  sim_->fault(N().logout, 1, SDKSIM_E_INVALID_ARG);
  EXPECT_EQ(0, CADB_token_logout(path.c_str()));
  EXPECT_TRUE(TakeErrors().empty());

  // A login of an earlier context ends with the logout.
  EXPECT_EQ(3, CADB_write_file_ex(path.c_str(), "abc", 3, CADB_ARG_PIN, const_cast<char *>(kPin)));
  EXPECT_EQ(1, sim_->logged_in(kSerial));
  EXPECT_EQ(1, CADB_token_logout(path.c_str()));
  EXPECT_EQ(0, sim_->logged_in(kSerial));

  EXPECT_EQ(1, CADB_token_inserted(path.c_str()));
  ASSERT_EQ(1, sim_->eject_token(GetParam().reader));
  EXPECT_EQ(0, CADB_token_inserted(path.c_str()));
  EXPECT_EQ(0, CADB_token_logout(path.c_str()));
  EXPECT_TRUE(TakeErrors().empty());
}

// ---- Key store ---------------------------------------------------------------------------------

TEST_P(SdkTwinTest, KeyStoreOnTheToken) {
  void *norda = SimModule("norda.dll");
  ASSERT_NE(nullptr, norda);
  auto reset = SimFunction<NORDASIM_reset_fn>(norda, "NORDASIM_reset");
  auto make = SimFunction<NORDASIM_make_pse_fn>(norda, "NORDASIM_make_pse");
  auto set_path = SimFunction<norda_PSE_CTX_set_path_fn>(norda, "PSE_CTX_set_path");
  auto set_mkey = SimFunction<norda_PSE_CTX_set_bytes_fn>(norda, "PSE_CTX_set_mkey");
  auto set_masks = SimFunction<norda_PSE_CTX_set_bytes_fn>(norda, "PSE_CTX_set_masks");
  auto set_kek = SimFunction<norda_PSE_CTX_set_bytes_fn>(norda, "PSE_CTX_set_kek");
  auto ctx_free = SimFunction<norda_PSE_CTX_free_fn>(norda, "PSE_CTX_free");
  ASSERT_TRUE(reset && make && set_path && set_mkey && set_masks && set_kek && ctx_free);
  reset();
  unsigned char mk[64], ma[1024], ke[1024];
  int mkl = sizeof(mk), mal = sizeof(ma), kel = sizeof(ke);
  ASSERT_EQ(1, make(7, mk, &mkl, ma, &mal, ke, &kel, nullptr));

  CADB_set_token_passwd_callback(PinCallback);
  std::string dir = P(":/aaaa");
  PSE_CTX *w = PSE_CTX_new();
  ASSERT_NE(nullptr, w);
  ASSERT_EQ(1, set_path(w, dir.c_str()));
  ASSERT_EQ(1, set_mkey(w, mk, mkl));
  ASSERT_EQ(1, set_masks(w, ma, mal));
  ASSERT_EQ(1, set_kek(w, ke, kel));
  EXPECT_EQ(1, PSE_CTX_write(w));
  ctx_free(w);
  uint32_t attr = 9;
  EXPECT_EQ(SDKSIM_FILE, Node("aaaa/a001", &attr));
  EXPECT_EQ(1u, attr);  // the master key is created with attribute 1
  EXPECT_EQ(std::string(reinterpret_cast<char *>(mk), static_cast<size_t>(mkl)), Get("aaaa/a001"));
  EXPECT_EQ(SDKSIM_FILE, Node("aaaa/b001", &attr));
  EXPECT_EQ(0u, attr);
  EXPECT_EQ(SDKSIM_FILE, Node("aaaa/c001", &attr));

  PSE_CTX *r = PSE_CTX_new();
  ASSERT_NE(nullptr, r);
  ASSERT_EQ(1, set_path(r, dir.c_str()));
  EXPECT_EQ(1, PSE_CTX_read(r));
  ctx_free(r);
  EXPECT_EQ(SDKSIM_FILE, Node("aaaa/d001"));  // the renewed random state
  reset();
}

// ---- Binding -----------------------------------------------------------------------------------

TEST_P(SdkTwinTest, UnavailableWithoutTheLibraryOrWithOneNameMissing) {
  SdkSim nopin(GetParam().nopin_dll, GetParam().control_prefix);
  ASSERT_TRUE(nopin.ok());
  struct {
    const char *scard, *vendor;
    bool vendor_stays_loaded;
  } cases[] = {
      {"WinSCard_absent.dll", GetParam().dll, false},  // no smart-card service
      {"WinSCard.dll", "vendor_absent.dll", false},    // no vendor library
      {"WinSCard.dll", GetParam().nopin_dll, true},    // a PIN function missing
  };
  Put("a001", "content");
  std::string path = P(":/a001");
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.scard) + " " + c.vendor);
    sim_->clear_trace();
    nopin.clear_trace();
    EXPECT_EQ(0, SDK_load(be_, c.scard, c.vendor));
    EXPECT_EQ(0, be_->available);
    EXPECT_EQ(c.vendor_stays_loaded, be_->module != nullptr);
    EXPECT_EQ(nullptr, CADB_registered_backend(GetParam().rutoken ? CADB_PATH_RUTOKEN : CADB_PATH_ETOKEN));

    ERR_clear_queue();
    EXPECT_EQ(0, CADB_file_exists(path.c_str()));
    EXPECT_EQ(0, CADB_is_dir(P(":/").c_str()));
    EXPECT_EQ(nullptr, CADB_open_bio(path.c_str(), "rb"));
    char content[16];
    EXPECT_EQ(-1, CADB_read_file(path.c_str(), content, sizeof(content)));
    EXPECT_EQ(0, CADB_token_inserted(path.c_str()));
    EXPECT_EQ(0, CADB_token_logout(path.c_str()));
    int len = 64;
    char buf[64];
    EXPECT_EQ(0, CADB_token_get_label(path.c_str(), buf, &len));
    TakeErrors();
    // The back-end itself: no stream, no context, and the errors it owes.
    EXPECT_EQ(nullptr, BIO_new(GetParam().rutoken ? BIO_s_rutoken() : BIO_s_etoken()));
    EXPECT_EQ(nullptr, SDK_touch(be_, path.c_str(), 0, nullptr, 0));
    EXPECT_EQ(0, SDK_rmdir(be_, P(":/1a2b").c_str()));
    EXPECT_TRUE(Has(TakeErrors(), GetParam().lib, SDK_F_DELETE, 32));
    EXPECT_EQ(0, SDK_get_id(be_, path.c_str(), buf, nullptr));
    EXPECT_TRUE(Has(TakeErrors(), GetParam().lib_token, SDK_F_GET_ID, 12));
    EXPECT_EQ(0, SDK_get_id(be_, path.c_str(), buf, &len));
    EXPECT_TRUE(TakeErrors().empty());

    EXPECT_EQ(0, sim_->call_count(nullptr)) << sim_->Trace();
    EXPECT_EQ(0, nopin.call_count(nullptr)) << nopin.Trace();
  }
  SDK_unload(be_);
  EXPECT_EQ(nullptr, be_->module);
  ASSERT_EQ(1, GetParam().load());
  EXPECT_EQ("content", Get("a001"));
  EXPECT_EQ(1, CADB_file_exists(path.c_str()));
}

INSTANTIATE_TEST_SUITE_P(Twins, SdkTwinTest, ::testing::ValuesIn(kTwins),
                         [](const ::testing::TestParamInfo<Twin> &i) { return std::string(i.param.name); });

}  // namespace
