// Token questions by path class, the process-wide password callback, and
// the PIN rules every back-end that logs in goes through.
// This program links the library's internals statically: the exports are
// plain functions here, not imports from the DLL.
#if !defined(NORDAIO_BUILDING)
#define NORDAIO_BUILDING
#endif

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto/bio/bss_tm.h"
#include "crypto/cadb/cadb.h"
#include "crypto/cadb/token.h"
#include "crypto/err/err.h"
#include "include/nordaio.h"

namespace {

// ---- PIN rules -------------------------------------------------------------------

// What the test callback does and what it saw.
struct CallbackScript {
  std::string write;  // copied into the area (without NUL when it fills it)
  int result = 0;
  int calls = 0;
  int size = -1;
  int rwflag = -1;
  void *user_data = nullptr;
};
// Global because ScriptedCallback reaches the script only through it: the fixture points it at
// script_ in SetUp and clears it in TearDown, and the callback dereferences it without a check, so
// it may only run inside a PinRules test.
CallbackScript *g_script = nullptr;

// Copies min(write.size(), size) bytes and adds a NUL only when there is room. For example, "1234"
// with size 256 copies 4 bytes and sets buf[4] to NUL. The return value is the scripted result,
// whatever was written, so the cases can pair any text with any claimed length.
int NORDAIO_CALL ScriptedCallback(char *buf, int size, int rwflag, void *user_data) {
  CallbackScript &s = *g_script;
  ++s.calls;
  s.size = size;
  s.rwflag = rwflag;
  s.user_data = user_data;
  size_t n = s.write.size() < static_cast<size_t>(size) ? s.write.size() : static_cast<size_t>(size);
  memcpy(buf, s.write.data(), n);
  // When the text fills all `size` bytes no NUL is written; the full-length case then relies on
  // the library's reserved byte after the offered area to end the string.
  if (n < static_cast<size_t>(size)) buf[n] = '\0';
  return s.result;
}

class PinRules : public ::testing::Test {
 protected:
  void SetUp() override {
    g_script = &script_;
    memset(pin_, 0x5A, sizeof(pin_));  // the reserved byte must be forced to NUL
    // An empty first byte means no PIN is given yet, so CADB_token_obtain_pin asks the callback; a
    // non-empty one is used as is (see AGivenPinIsUsedWithoutTheCallback).
    pin_[0] = '\0';
  }
  void TearDown() override { g_script = nullptr; }
  CallbackScript script_;
  char pin_[CADB_PIN_AREA];
};

TEST_F(PinRules, CallbackResultsDecideTheLogin) {
  const std::string full(CADB_PIN_SIZE, '7');
  struct Case {
    const char *name;
    std::string write;
    int result;
    int want;          // 0, 128 or 129
    std::string kept;  // the PIN left in the area
  } cases[] = {
      {"ordinary PIN", "1234", 4, 0, "1234"},
      {"256 characters fill the offered area", full, 256, 0, full},
      {"a result above 256 refuses a written PIN", "1234", 257, 129, ""},
      {"a negative result refuses", "1234", -1, 129, ""},
      {"nothing written", "", 0, 128, ""},
      {"nothing written, length claimed", "", 4, 128, ""},
      // The text up to its NUL is the PIN, whatever length was claimed.
      {"written PIN with result 0", "9876", 0, 0, "9876"},
  };
  // Among the cases, "nothing written, length claimed" shows that the claimed length 4 does not
  // count: the NUL at buf[0] makes the text empty, giving 128. A result of 257 or -1 gives 129
  // even though "1234" was written.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh script per case, so calls counts from zero and no earlier case's arguments remain.
    script_ = CallbackScript();
    script_.write = c.write;
    script_.result = c.result;
    // Each case starts from the same area, poisoned and empty, so the forced reserved byte and the
    // zeroing on refusal are visible.
    memset(pin_, 0x5A, sizeof(pin_));
    pin_[0] = '\0';
    EXPECT_EQ(CADB_token_obtain_pin(pin_, ScriptedCallback, nullptr, "ruToken:/0001"), c.want);
    EXPECT_EQ(script_.calls, 1);
    EXPECT_EQ(script_.size, CADB_PIN_SIZE);
    EXPECT_EQ(script_.rwflag, 0);
    EXPECT_EQ(pin_[CADB_PIN_SIZE], '\0') << "the reserved byte terminates the text";
    EXPECT_EQ(std::string(pin_), c.kept);
    // On refusal the whole area must be zero, not only the first byte: the 0x5A fill and the
    // written PIN must both be gone.
    if (c.want == 129) {
      for (size_t i = 0; i < sizeof(pin_); ++i) {
        ASSERT_EQ(pin_[i], 0) << "byte " << i;
      }
    }
  }
}

TEST_F(PinRules, NoCallbackAndNoPinFails) {
  EXPECT_EQ(CADB_token_obtain_pin(pin_, nullptr, nullptr, "eToken:/"), CADB_PIN_R_LOGIN_FAILED);
}

TEST_F(PinRules, AGivenPinIsUsedWithoutTheCallback) {
  // Taking the PIN argument fills pin_, so its first byte is no longer NUL and obtain_pin uses it
  // without calling back; calls stays 0.
  CADB_BIO_ARGS args = {CADB_ARG_PIN, const_cast<char *>("4321")};
  CADB_token_take_args(&args, pin_, nullptr);
  EXPECT_EQ(CADB_token_obtain_pin(pin_, ScriptedCallback, nullptr, "eToken:/"), 0);
  EXPECT_EQ(script_.calls, 0);
  EXPECT_STREQ(pin_, "4321");
}

TEST_F(PinRules, UserDataIsTheCallersPointerOrThePath) {
  const char *path = "Aktiv Co. ruToken 0:/0000f001/0001";
  int caller_data = 0;
  script_.write = "1";
  script_.result = 1;
  ASSERT_EQ(CADB_token_obtain_pin(pin_, ScriptedCallback, &caller_data, path), 0);
  EXPECT_EQ(script_.user_data, &caller_data);
  // Without clearing, the "1" from the first call would count as a given PIN, the callback would
  // not run, and user_data would still show the first call's value.
  pin_[0] = '\0';
  ASSERT_EQ(CADB_token_obtain_pin(pin_, ScriptedCallback, nullptr, path), 0);
  // The path pointer itself is passed, the same address the caller gave.
  EXPECT_EQ(script_.user_data, static_cast<const void *>(path));
}

TEST_F(PinRules, StreamArguments) {
  int data = 0;
  std::string long_pin(300, 'x');
  struct Case {
    const char *name;
    uint32_t options;
    void *param;
    std::string want_pin;
    void *want_data;
  } cases[] = {
      {"PIN", CADB_ARG_PIN, const_cast<char *>("1111"), "1111", nullptr},
      {"PIN wins over user data", CADB_ARG_PIN | CADB_ARG_CB_DATA, const_cast<char *>("2222"),
       "2222", nullptr},
      {"user data", CADB_ARG_CB_DATA | CADB_ARG_LOGOUT, &data, "", &data},
      {"NULL param has no effect", CADB_ARG_PIN | CADB_ARG_CB_DATA, nullptr, "", nullptr},
      {"PIN cut at 255 characters", CADB_ARG_PIN, &long_pin[0], std::string(255, 'x'), nullptr},
      {"other bits", CADB_ARG_LOGOUT | CADB_ARG_CREATE_ATTR, &data, "", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Zeroed so the 300-character case shows its cut: the string ends after 255 bytes.
    memset(pin_, 0, sizeof(pin_));
    void *cb_data = nullptr;
    CADB_BIO_ARGS args = {c.options, c.param};
    CADB_token_take_args(&args, pin_, &cb_data);
    EXPECT_EQ(std::string(pin_), c.want_pin);
    EXPECT_EQ(cb_data, c.want_data);
  }
  // A null argument block, with a null cb_data pointer too, must be ignored.
  CADB_token_take_args(nullptr, pin_, nullptr);  // no arguments: nothing happens
}

// ---- Exports by path class ------------------------------------------------------

// Fake back-end answers, and the calls they received.
struct Calls {
  // seen holds "<question> <path>" for each fake call in order; the callback fields keep the last
  // callback each SDK back-end was given and how many times it was set.
  std::vector<std::string> seen;
  CADB_passwd_cb etoken_cb = nullptr, rutoken_cb = nullptr;
  int etoken_cb_sets = 0, rutoken_cb_sets = 0;
};
Calls *g_calls = nullptr;

void Note(const char *what, const char *path) { g_calls->seen.push_back(std::string(what) + " " + path); }

// A path containing "absent" answers 0: this is how the "eTR2 absent:/" and "Aladdin Token JC
// absent" rows get their inserted answer.
int FakeInserted(const CADB_BACKEND *, const char *path) {
  Note("inserted", path);
  return strstr(path, "absent") == nullptr ? 1 : 0;
}
// Always stores the needed length 7. A null buf is a size query answered 1; a smaller buffer gives
// 0 with len 7; otherwise it copies the 7 bytes without a NUL.
int FakeLabel(const CADB_BACKEND *, const char *path, char *buf, int *len) {
  Note("label", path);
  if (len == nullptr) return 0;
  const char *v = "LABEL-7";
  int need = static_cast<int>(strlen(v));
  int have = *len;
  *len = need;
  if (buf == nullptr) return 1;
  if (have < need) return 0;
  memcpy(buf, v, static_cast<size_t>(need));
  return 1;
}
// Answers length 4 and, when buf is given, the bytes "1D07".
int FakeId(const CADB_BACKEND *, const char *path, char *buf, int *len) {
  Note("id", path);
  if (len == nullptr) return 0;
  *len = 4;
  if (buf != nullptr) memcpy(buf, "1D07", 4);
  return 1;
}
int FakeLogout(const CADB_BACKEND *, const char *path) {
  Note("logout", path);
  return 1;
}
// Answers 0, which is why the eTR2 rows show logout 0 even with back-ends present.
int FakeEtr2Logout(const CADB_BACKEND *, const char *path) {
  Note("etr2 logout", path);
  return 0;
}
void FakeEtokenSetCb(const CADB_BACKEND *, CADB_passwd_cb cb) {
  g_calls->etoken_cb = cb;
  ++g_calls->etoken_cb_sets;
}
void FakeRutokenSetCb(const CADB_BACKEND *, CADB_passwd_cb cb) {
  g_calls->rutoken_cb = cb;
  ++g_calls->rutoken_cb_sets;
}

// Every table starts as the missing back-end (all questions answered as
// without a vendor library) and gets the questions its class offers.
CADB_BACKEND MakeSdkTable(void (*set_cb)(const CADB_BACKEND *, CADB_passwd_cb)) {
  CADB_BACKEND t = *CADB_missing_backend();
  t.token_inserted = FakeInserted;
  t.get_label = FakeLabel;
  t.get_id = FakeId;
  t.logout = FakeLogout;
  t.set_passwd_callback = set_cb;
  return t;
}

// The two tables differ only in their callback setter, so the test can tell which back-end
// received the callback.
const CADB_BACKEND kEtoken = MakeSdkTable(FakeEtokenSetCb);
const CADB_BACKEND kRutoken = MakeSdkTable(FakeRutokenSetCb);
// The eToken R2 class has presence and a logout that always fails, no
// label, no identifier and no PIN callback.
const CADB_BACKEND kEtr2 = [] {
  CADB_BACKEND t = *CADB_missing_backend();
  t.token_inserted = FakeInserted;
  t.logout = FakeEtr2Logout;
  return t;
}();

// Used only for its address, to compare against what the back-ends received.
int NORDAIO_CALL SomeCallback(char *, int, int, void *) { return 0; }

class TokenExports : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = &calls_;
    // The fixture restores and clears classes from 1 on only, so class 0's registration is never
    // changed here.
    for (int c = 0; c < CADB_PATH_CLASSES; ++c) saved_[c] = CADB_registered_backend(c);
    saved_cb_ = CADB_token_passwd_callback();
    ERR_clear_queue();
  }
  void TearDown() override {
    for (int c = 1; c < CADB_PATH_CLASSES; ++c) CADB_register_backend(c, saved_[c]);
    CADB_set_token_passwd_callback(saved_cb_);
    ERR_drop_queue(0);
    g_calls = nullptr;
  }
  // The iButton back-end's questions need no device: its own table.
  static void RegisterFakes() {
    CADB_register_backend(CADB_PATH_IBUTTON, IBUTTON_backend());
    CADB_register_backend(CADB_PATH_ETR2, &kEtr2);
    CADB_register_backend(CADB_PATH_ETOKEN, &kEtoken);
    CADB_register_backend(CADB_PATH_RUTOKEN, &kRutoken);
  }
  static void RegisterNone() {
    for (int c = 1; c < CADB_PATH_CLASSES; ++c) CADB_register_backend(c, nullptr);
  }
  // Pops one error if there is one, so a failed check also consumes that error.
  static bool QueueEmpty() { return ERR_pop_error(nullptr, nullptr, nullptr, nullptr) == 0; }

  Calls calls_;
  const CADB_BACKEND *saved_[CADB_PATH_CLASSES] = {};
  CADB_passwd_cb saved_cb_ = nullptr;
};

// The answer of every question for every class, with back-ends present
// and with none; in the second column the vendor libraries are missing.
TEST_F(TokenExports, AnswersByClass) {
  struct Case {
    const char *path;
    int is_token, inserted, label, id, logout;           // back-ends present
    int inserted_none, label_none, id_none, logout_none;  // none registered
  } cases[] = {
      {"c:\\pse\\mk.db3", 0, 1, 0, 0, 1, 1, 0, 0, 1},
      {"\\\\server\\share\\x", 0, 1, 0, 0, 1, 1, 0, 0, 1},
      {"iButton:/pse", 1, 1, 0, 0, 1, 1, 0, 0, 1},
      {"IBUTTONx", 1, 1, 0, 0, 1, 1, 0, 0, 1},
      {"eTR2 0:/pse", 1, 1, 0, 0, 0, 0, 0, 0, 0},
      {"eTR2 absent:/", 1, 0, 0, 0, 0, 0, 0, 0, 0},
      {"eToken:/3f00e007", 1, 1, 1, 1, 1, 0, 0, 0, 0},
      {"aks IFDH 1:/", 1, 1, 1, 1, 1, 0, 0, 0, 0},
      {"Aladdin Token JC absent", 1, 0, 1, 1, 1, 0, 0, 0, 0},
      {"ruToken:/0001", 1, 1, 1, 1, 1, 0, 0, 0, 0},
      {"Aktiv Co. ruToken 2:/", 1, 1, 1, 1, 1, 0, 0, 0, 0},
  };
  // First pass with the fakes, second with nothing registered. In the second pass every token
  // class answers 0 to each question, logout included, while plain and iButton paths answer alike
  // in both passes.
  for (bool present : {true, false}) {
    if (present)
      RegisterFakes();
    else
      RegisterNone();
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.path) + (present ? " (back-ends)" : " (no back-end)"));
      EXPECT_EQ(CADB_is_token(c.path), c.is_token);
      EXPECT_EQ(CADB_token_inserted(c.path), present ? c.inserted : c.inserted_none);
      char buf[32] = {0};
      int len = sizeof(buf);
      EXPECT_EQ(CADB_token_get_label(c.path, buf, &len), present ? c.label : c.label_none);
      // When the label is not answered, len must stay at 32, the value passed in.
      if (!(present && c.label)) {
        EXPECT_EQ(len, 32) << "length left as it was";
      }
      len = sizeof(buf);
      EXPECT_EQ(CADB_token_get_id(c.path, buf, &len), present ? c.id : c.id_none);
      EXPECT_EQ(CADB_token_logout(c.path), present ? c.logout : c.logout_none);
      // None of these questions pushes an error, even when answered 0 without a back-end; only a
      // null length does (see MissingBackEndRefusesANullLength).
      EXPECT_TRUE(QueueEmpty());
    }
  }
  // The iButton paths are served by IBUTTON_backend or by nothing, so no fake may have noted them.
  for (const std::string &s : calls_.seen) {
    EXPECT_EQ(s.find("class without"), std::string::npos) << s;
    EXPECT_EQ(s.find("iButton"), std::string::npos) << s;
    EXPECT_EQ(s.find("IBUTTON"), std::string::npos) << s;
  }
}

// With a null path nothing reaches a back-end: the questions answer 0 except logout, which answers
// 1, and len stays 5.
TEST_F(TokenExports, NullPath) {
  RegisterFakes();
  int len = 5;
  EXPECT_EQ(CADB_is_token(nullptr), 0);
  EXPECT_EQ(CADB_token_inserted(nullptr), 0);
  EXPECT_EQ(CADB_token_get_label(nullptr, nullptr, &len), 0);
  EXPECT_EQ(CADB_token_get_id(nullptr, nullptr, &len), 0);
  EXPECT_EQ(CADB_token_logout(nullptr), 1);
  EXPECT_EQ(len, 5);
  EXPECT_TRUE(calls_.seen.empty());
  EXPECT_TRUE(QueueEmpty());
}

TEST_F(TokenExports, BackEndsGetTheFullPath) {
  RegisterFakes();
  int len = 0;
  // The back-ends must receive this exact path, with its class prefix and every directory after
  // it, not a shortened one.
  const char *path = "Aladdin Token JC 1:/3f00e007/0001/a001";
  CADB_token_inserted(path);
  CADB_token_get_label(path, nullptr, &len);
  CADB_token_get_id(path, nullptr, &len);
  CADB_token_logout(path);
  std::vector<std::string> want = {std::string("inserted ") + path, std::string("label ") + path,
                                   std::string("id ") + path, std::string("logout ") + path};
  EXPECT_EQ(calls_.seen, want);
}

TEST_F(TokenExports, LabelLengthContractPassesThrough) {
  RegisterFakes();
  int len = 0;
  // A null buffer is a size query: 1, with len set to the 7 bytes of "LABEL-7".
  EXPECT_EQ(CADB_token_get_label("ruToken", nullptr, &len), 1);
  EXPECT_EQ(len, 7);
  char small[4];
  len = sizeof(small);
  EXPECT_EQ(CADB_token_get_label("ruToken", small, &len), 0);
  EXPECT_EQ(len, 7) << "the size needed";
  char buf[16] = {0};
  len = sizeof(buf);
  EXPECT_EQ(CADB_token_get_label("ruToken", buf, &len), 1);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "LABEL-7");
}

// Without a back-end, a question without a length is refused with the
// error the missing back-end's own function reports.
TEST_F(TokenExports, MissingBackEndRefusesANullLength) {
  // Each class reports under its own library, and the label and id questions push different codes,
  // so both the class and the question can be checked.
  RegisterNone();
  struct Case {
    const char *path;
    bool label;
    ERR_CODE want;
  } cases[] = {
      {"eToken", true, ERR_PACK(ERR_LIB_ETOKEN, 137, 12)},
      {"eToken", false, ERR_PACK(ERR_LIB_ETOKEN, 138, 12)},
      {"ruToken", true, ERR_PACK(ERR_LIB_RUTOKEN, 137, 12)},
      {"ruToken", false, ERR_PACK(ERR_LIB_RUTOKEN, 138, 12)},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.label ? CADB_token_get_label(c.path, nullptr, nullptr)
                      : CADB_token_get_id(c.path, nullptr, nullptr),
              0);
    EXPECT_EQ(ERR_pop_error(nullptr, nullptr, nullptr, nullptr), c.want);
    EXPECT_TRUE(QueueEmpty());
  }
  // eTR2 has no label question, so even a null length is refused without an error.
  EXPECT_EQ(CADB_token_get_label("eTR2", nullptr, nullptr), 0);
  EXPECT_TRUE(QueueEmpty()) << "classes without the question push nothing";
}

TEST_F(TokenExports, PasswordCallbackGoesToBothSdkBackEnds) {
  RegisterFakes();
  // Setting the callback forwards it to the setter of both SDK tables each time, null included,
  // hence two sets each after set and clear.
  CADB_set_token_passwd_callback(SomeCallback);
  EXPECT_EQ(calls_.etoken_cb, SomeCallback);
  EXPECT_EQ(calls_.rutoken_cb, SomeCallback);
  EXPECT_EQ(CADB_token_passwd_callback(), SomeCallback);
  CADB_set_token_passwd_callback(nullptr);
  EXPECT_EQ(calls_.etoken_cb, nullptr);
  EXPECT_EQ(calls_.rutoken_cb, nullptr);
  EXPECT_EQ(CADB_token_passwd_callback(), nullptr);
  EXPECT_EQ(calls_.etoken_cb_sets, 2);
  EXPECT_EQ(calls_.rutoken_cb_sets, 2);
  EXPECT_TRUE(calls_.seen.empty()) << "the eTR2 and iButton back-ends have no use for it";

  // A back-end registered later reads the variable instead.
  RegisterNone();
  // With every class unregistered there is no setter to forward to, yet the value is still stored
  // and read back; TearDown restores saved_cb_.
  CADB_set_token_passwd_callback(SomeCallback);
  EXPECT_EQ(CADB_token_passwd_callback(), SomeCallback);
}

}  // namespace
