// The simulated eToken R2 library on its own, through its exports: the
// contract the eToken R2 back-end relies on (sessions on named readers,
// identifier chains, errors left in the context, the listing callbacks)
// and the controls its tests use.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "sim/etapi/etapi_sim.h"
#include "tests/support/scratch.h"
#include "tests/support/sim_loader.h"

namespace {

// Sets an environment variable for one scope and restores the old state.
class ScopedEnv {
 public:
  // Records whether the variable was set, and its old text, before setting the new value, so the
  // destructor can bring back either state.
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    Set(value);
  }
  // A variable that was unset before is removed again rather than left empty.
  ~ScopedEnv() { Set(had_ ? old_.c_str() : nullptr); }

 private:
  void Set(const char *value) {
#if defined(_WIN32)
    // On Windows, _putenv with NAME= and nothing after it removes the variable, so a null value
    // and an empty one both remove it there. Elsewhere, setenv overwrites the value and unsetenv
    // removes it.
    _putenv((name_ + "=" + (value != nullptr ? value : "")).c_str());
#else
    if (value != nullptr)
      setenv(name_.c_str(), value, 1);
    else
      unsetenv(name_.c_str());
#endif
  }
  std::string name_;
  std::string old_;
  // True when the variable existed at construction; old_ means something only then.
  bool had_ = false;
};

class EtapiSim : public testing::Test {
 protected:
  // Each test starts from a reset simulator with one reader, AKS ifdh 0, holding an R2 token
  // labelled R2-A with no PIN.
  void SetUp() override {
    // Bind fails when any export is missing; the assertion then ends SetUp before reset is called.
    ASSERT_TRUE(api.Bind(SimModule("etapi.dll"), SimSymbol)) << "the module lacks an export";
    api.reset();
    ASSERT_EQ(api.add_reader("AKS ifdh 0"), 1);
    ASSERT_EQ(api.insert_token("AKS ifdh 0", ETR2SIM_TOKEN_R2, "R2-A", nullptr), 1);
  }
  void TearDown() override {
    // reset stays null when Bind failed, because api starts zeroed, so teardown checks before
    // calling it.
    if (api.reset != nullptr) api.reset();
  }

  // A zeroed context opened on `reader`.
  bool Open(ETR2_CTX *ctx, const char *reader = "AKS ifdh 0") {
    // Zeroed so that the session and the error fields read 0 unless the library sets them, since
    // the tests compare them against 0.
    memset(ctx, 0, sizeof(*ctx));
    return api.ETOKEN_init(ctx, reader) != 0;
  }
  std::string Trace() {
    // The first call, with no buffer, returns the trace length. One more byte holds the
    // terminator, and the second call copies the trace into the buffer.
    std::vector<char> buf(static_cast<size_t>(api.trace(nullptr, 0)) + 1);
    api.trace(buf.data(), static_cast<int>(buf.size()));
    return buf.data();
  }

  // Zero-initialised so that every function pointer is null until Bind fills it.
  Etr2SimApi api = {};
};

// Reader names match exactly, letter case included, so "aks ifdh 0" is not found. A reader that
// was added but holds no token gives NO_TOKEN whatever its name, and a name never added gives
// READER_NOT_FOUND.
TEST_F(EtapiSim, SessionsOpenOnNamedReadersOnly) {
  ASSERT_EQ(api.add_reader("My Reader"), 1);
  ASSERT_EQ(api.add_reader("AKS ifdh 1"), 1);  // empty
  struct Case {
    const char *reader;
    int reason;  // 0: opens
  } cases[] = {
      {"AKS ifdh 0", 0},
      {"AKS ifdh 1", ETR2SIM_R_NO_TOKEN},
      {"AKS ifdh 2", ETR2SIM_R_READER_NOT_FOUND},
      {"My Reader", ETR2SIM_R_NO_TOKEN},
      {"aks ifdh 0", ETR2SIM_R_READER_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reader);
    ETR2_CTX ctx;
    bool opened = Open(&ctx, c.reader);
    EXPECT_EQ(opened, c.reason == 0);
    // On success the context holds a nonzero session and no error function, and the simulator
    // counts one open session until close clears the session field.
    if (opened) {
      EXPECT_NE(ctx.session, 0u);
      EXPECT_EQ(ctx.err_func, 0);
      EXPECT_EQ(api.open_sessions(), 1);
      EXPECT_EQ(api.ETOKEN_close(&ctx), 1);
      EXPECT_EQ(ctx.session, 0u);
      EXPECT_EQ(api.open_sessions(), 0);
    } else {
      // On failure the session stays 0, and the context holds the failing function, the reason, a
      // non-empty source file and a positive line.
      EXPECT_EQ(ctx.session, 0u);
      EXPECT_EQ(ctx.err_func, ETR2_F_ETOKEN_INIT);
      EXPECT_EQ(ctx.err_reason, c.reason);
      ASSERT_NE(ctx.err_file, nullptr);
      EXPECT_STRNE(ctx.err_file, "");
      EXPECT_GT(ctx.err_line, 0);
    }
  }
  // A context never opened, or closed, is refused.
  ETR2_CTX ctx = {};
  int32_t flag = 0;
  EXPECT_EQ(api.ETOKEN_is_file_exist(&ctx, "3f00", &flag), 0);
  EXPECT_EQ(ctx.err_reason, ETR2SIM_R_NOT_OPEN);
}

TEST_F(EtapiSim, FilesAndDirectoriesByIdentifierChain) {
  ETR2_CTX ctx;
  ASSERT_TRUE(Open(&ctx));
  int32_t flag = 0;
  // The fresh token holds the root and the application directory; an
  // absent path leaves the flag alone.
  EXPECT_EQ(api.ETOKEN_is_file_exist(&ctx, "3F00E007", &flag), 1);
  EXPECT_EQ(flag, 1);
  flag = 0;
  EXPECT_EQ(api.ETOKEN_is_file_exist(&ctx, "3f00e007aaaa", &flag), 1);
  EXPECT_EQ(flag, 0);
  // is_file_exist returns 1 when the query itself works and writes the flag only for a path that
  // is present. The 7 staying 7 shows that callers must set the flag to 0 first.
  flag = 7;
  EXPECT_EQ(api.ETOKEN_is_file_exist(&ctx, "3f00e007aaaa", &flag), 1);
  EXPECT_EQ(flag, 7);

  // A file needs its directory; a directory its parent.
  EXPECT_EQ(api.ETOKEN_create_file(&ctx, "3f00e007aaaaa001", 5, 0), 0);
  EXPECT_EQ(ctx.err_func, ETR2_F_ETOKEN_CREATE_FILE);
  EXPECT_EQ(ctx.err_reason, ETR2SIM_R_NOT_FOUND);
  // Chains are compared without letter case: the directory created as AAAA is found and used as
  // aaaa, and a001 against A001 is a duplicate.
  ASSERT_EQ(api.ETOKEN_create_directory(&ctx, "3f00e007AAAA", 0), 1);
  // The size is fixed at creation, and the last argument is the attribute word, read back later as
  // entry_word 3.
  ASSERT_EQ(api.ETOKEN_create_file(&ctx, "3f00e007aaaaa001", 5, 3), 1);
  EXPECT_EQ(api.ETOKEN_create_file(&ctx, "3f00e007aaaaA001", 5, 0), 0);
  EXPECT_EQ(ctx.err_reason, ETR2SIM_R_EXISTS);
  EXPECT_EQ(api.ETOKEN_write(&ctx, "3f00e007aaaaa001", "hello", 0, 5), 1);
  // Six bytes into a file created with five fail, because writes never grow a file.
  EXPECT_EQ(api.ETOKEN_write(&ctx, "3f00e007aaaaa001", "hello!", 0, 6), 0);
  EXPECT_EQ(ctx.err_reason, ETR2SIM_R_OUT_OF_RANGE);
  // A file is no directory.
  EXPECT_EQ(api.ETOKEN_create_file(&ctx, "3f00e007aaaaa001b001", 1, 0), 0);
  EXPECT_EQ(ctx.err_reason, ETR2SIM_R_NOT_A_DIRECTORY);

  char buf[8] = {};
  EXPECT_EQ(api.ETOKEN_read(&ctx, "3f00e007aaaaa001", buf, 0, 5), 1);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // Offset 1 with count 5 would end past the five bytes, so the read fails.
  EXPECT_EQ(api.ETOKEN_read(&ctx, "3f00e007aaaaa001", buf, 1, 5), 0);
  EXPECT_EQ(ctx.err_func, ETR2_F_ETOKEN_READ);

  ETOKEN_FILE_INFO info;
  // Filled with 0xAB so that each checked field, reserved included, proves it was written. The
  // name comes back as the last component in lower case, even for an upper-case query.
  memset(&info, 0xAB, sizeof(info));
  ASSERT_EQ(api.ETOKEN_get_file_info(&ctx, "3F00E007AAAAA001", &info), 1);
  EXPECT_STREQ(info.name, "a001");
  EXPECT_EQ(info.is_file, 1);
  EXPECT_EQ(info.is_dir, 0);
  EXPECT_EQ(info.entry_word, 3u);
  EXPECT_EQ(info.reserved, 0u);
  EXPECT_EQ(info.size, 5u);
  ASSERT_EQ(api.ETOKEN_get_file_info(&ctx, "3f00e007aaaa", &info), 1);
  EXPECT_EQ(info.is_dir, 1);
  // A directory reports size 0.
  EXPECT_EQ(info.size, 0u);

  // Only empty directories go; the root never.
  EXPECT_EQ(api.ETOKEN_delete(&ctx, "3f00e007aaaa"), 0);
  EXPECT_EQ(ctx.err_reason, ETR2SIM_R_NOT_EMPTY);
  EXPECT_EQ(api.ETOKEN_delete(&ctx, "3f00"), 0);
  EXPECT_EQ(ctx.err_reason, ETR2SIM_R_ACCESS_DENIED);
  EXPECT_EQ(api.ETOKEN_delete(&ctx, "3f00e007aaaaa001"), 1);
  EXPECT_EQ(api.ETOKEN_delete(&ctx, "3f00e007aaaa"), 1);
  EXPECT_EQ(api.node_kind("AKS ifdh 0", "3f00e007aaaa"), ETR2SIM_ABSENT);

  // Chains: 4 hex digits per component, the root first.
  const char *bad[] = {"", "3f0", "3f00e00", "e0073f00", "3f00zz07", "3f003f00", "3f00e007\\a001"};
  for (const char *p : bad) {
    SCOPED_TRACE(p);
    ctx.err_func = 0;
    EXPECT_EQ(api.ETOKEN_get_file_info(&ctx, p, &info), 0);
    EXPECT_EQ(ctx.err_reason, ETR2SIM_R_BAD_ARGUMENT);
  }
  EXPECT_EQ(api.ETOKEN_close(&ctx), 1);
}

TEST_F(EtapiSim, ErrorsStayUntilOverwritten) {
  ETR2_CTX ctx;
  ASSERT_TRUE(Open(&ctx));
  ETOKEN_FILE_INFO info;
  // The failing call leaves its function and reason in the context. The later successful call
  // neither clears them nor touches the flags word the caller set.
  EXPECT_EQ(api.ETOKEN_get_file_info(&ctx, "3f00a001", &info), 0);
  EXPECT_EQ(ctx.err_func, ETR2_F_ETOKEN_GET_FILE_INFO);
  EXPECT_EQ(ctx.err_reason, ETR2SIM_R_NOT_FOUND);
  ctx.flags = 1;  // the back-end's word
  EXPECT_EQ(api.ETOKEN_get_file_info(&ctx, "3f00", &info), 1);
  EXPECT_EQ(ctx.err_func, ETR2_F_ETOKEN_GET_FILE_INFO);
  EXPECT_EQ(ctx.flags, 1u);
  api.ETOKEN_close(&ctx);
}

// A list of records for the listing callbacks, with a budget of appends.
struct TestList {
  // Owns the entries the list accepted.
  std::vector<ETOKEN_FILE_INFO *> items;
  // How many more appends the list takes.
  int accept = 1000;
};
// The number of entries NewEntry has handed out in the current case.
int g_constructed = 0;
// The count after which NewEntry returns null.
int g_construct_limit = 1000;
// Gives zero-filled entries from calloc, which are therefore released with free, until the limit
// is reached.
ETOKEN_FILE_INFO *NewEntry() {
  if (g_constructed >= g_construct_limit) return nullptr;
  ++g_constructed;
  return static_cast<ETOKEN_FILE_INFO *>(calloc(1, sizeof(ETOKEN_FILE_INFO)));
}
int Append(void *list, void *entry) {
  TestList *l = static_cast<TestList *>(list);
  // Post-decrement: with accept 2, the first two appends pass (2 to 1, then 1 to 0) and the third
  // sees 0 and is refused.
  if (l->accept-- <= 0) {
    free(entry);  // a refused record is the list owner's to release
    return 0;
  }
  // An accepted entry belongs to the list from here on.
  l->items.push_back(static_cast<ETOKEN_FILE_INFO *>(entry));
  return 1;
}

TEST_F(EtapiSim, ListingThroughTheCallbacks) {
  ASSERT_EQ(api.put_file("AKS ifdh 0", "3f00e007a001", "abc", 3), 1);
  ASSERT_EQ(api.make_dir("AKS ifdh 0", "3f00e007bbbb"), 1);
  // Put with the upper-case chain 0C01, this file is listed as 0c01.
  ASSERT_EQ(api.put_file("AKS ifdh 0", "3f00e0070C01", "", 0), 1);
  ETR2_CTX ctx;
  ASSERT_TRUE(Open(&ctx));

  struct Case {
    int construct_limit, accept;
    int result;
    size_t listed;
  } cases[] = {
      {1000, 1000, 1, 3},  // all, in creation order
      {1, 1000, 0, 1},     // constructor gives out
      {1000, 2, 0, 2},     // list refuses the third
  };
  // Both failure cases end with ETR2_F_ETOKEN_FILE_INFO_NEW in the context and keep the entries
  // appended before the failure: one when the constructor stops after one, two when the list
  // refuses the third.
  for (const Case &c : cases) {
    // Reset in each case because NewEntry's counters are globals shared by all cases.
    g_constructed = 0;
    g_construct_limit = c.construct_limit;
    TestList list;
    list.accept = c.accept;
    // Cleared so that the failure check sees this call's function and not an earlier one's.
    ctx.err_func = 0;
    EXPECT_EQ(api.ETOKEN_list_files(&ctx, "3f00e007", &list, NewEntry, Append), c.result);
    ASSERT_EQ(list.items.size(), c.listed);
    if (c.result == 0) {
      EXPECT_EQ(ctx.err_func, ETR2_F_ETOKEN_FILE_INFO_NEW);
    }
    const char *names[] = {"a001", "bbbb", "0c01"};
    for (size_t i = 0; i < list.items.size(); ++i) EXPECT_STREQ(list.items[i]->name, names[i]);
    if (c.listed == 3) {
      EXPECT_EQ(list.items[0]->size, 3u);
      EXPECT_EQ(list.items[1]->is_dir, 1);
      EXPECT_EQ(list.items[2]->is_file, 1);
    }
    // The entries came from calloc, so free releases them whatever the case's outcome.
    for (ETOKEN_FILE_INFO *e : list.items) free(e);
  }
  // Listing a file, or something absent, fails without calling back.
  g_constructed = 0;
  g_construct_limit = 1000;
  TestList list;
  EXPECT_EQ(api.ETOKEN_list_files(&ctx, "3f00e007a001", &list, NewEntry, Append), 0);
  EXPECT_EQ(ctx.err_reason, ETR2SIM_R_NOT_A_DIRECTORY);
  EXPECT_EQ(api.ETOKEN_list_files(&ctx, "3f00e007dddd", &list, NewEntry, Append), 0);
  EXPECT_EQ(ctx.err_reason, ETR2SIM_R_NOT_FOUND);
  // Still 0, since neither failing call asked for an entry.
  EXPECT_EQ(g_constructed, 0);
  api.ETOKEN_close(&ctx);
}

TEST_F(EtapiSim, OtherCardsAndPulledTokens) {
  ASSERT_EQ(api.add_reader("AKS ifdh 1"), 1);
  ASSERT_EQ(api.insert_token("AKS ifdh 1", ETR2SIM_TOKEN_OTHER, "X", nullptr), 1);
  ETR2_CTX ctx;
  ASSERT_TRUE(Open(&ctx, "AKS ifdh 1"));  // a card answers the reader
  // A token of another type still opens a session, but the library refuses it: the configuration
  // query fails with NOT_SUPPORTED, and the existence query fails without setting the flag.
  EXPECT_EQ(api.ETOKEN_get_config(&ctx, ctx.config), 0);
  EXPECT_EQ(ctx.err_reason, ETR2SIM_R_NOT_SUPPORTED);
  int32_t flag = 0;
  EXPECT_EQ(api.ETOKEN_is_file_exist(&ctx, "3f00", &flag), 0);
  EXPECT_EQ(flag, 0);
  api.ETOKEN_close(&ctx);

  ASSERT_TRUE(Open(&ctx));
  EXPECT_EQ(api.ETOKEN_get_config(&ctx, ctx.config), 1);
  // The R2 token's configuration carries its label R2-A at offset 12.
  EXPECT_EQ(memcmp(ctx.config + 12, "R2-A", 4), 0);
  // Pulling the token, or replacing it, ends the session's use.
  ASSERT_EQ(api.insert_token("AKS ifdh 0", ETR2SIM_TOKEN_R2, "R2-B", nullptr), 1);
  // Inserting into an occupied reader replaces the token, and the session already open then fails
  // with TOKEN_REMOVED; it must still be closed.
  EXPECT_EQ(api.ETOKEN_get_config(&ctx, ctx.config), 0);
  EXPECT_EQ(ctx.err_reason, ETR2SIM_R_TOKEN_REMOVED);
  api.ETOKEN_close(&ctx);
  ASSERT_EQ(api.remove_token("AKS ifdh 0"), 1);
  // With the reader empty, opening fails with NO_TOKEN.
  EXPECT_FALSE(Open(&ctx));
  EXPECT_EQ(ctx.err_reason, ETR2SIM_R_NO_TOKEN);
}

TEST_F(EtapiSim, ChangesNeedTheStreamArgumentsPin) {
  // Replaces the fixture's token with one whose PIN is 1234.
  ASSERT_EQ(api.insert_token("AKS ifdh 0", ETR2SIM_TOKEN_R2, "R2-P", "1234"), 1);
  ETR2_CTX ctx;
  ASSERT_TRUE(Open(&ctx));
  // Reading needs no login; changes do.
  int32_t flag = 0;
  EXPECT_EQ(api.ETOKEN_is_file_exist(&ctx, "3f00e007", &flag), 1);
  EXPECT_EQ(api.ETOKEN_create_directory(&ctx, "3f00e007aaaa", 0), 0);
  EXPECT_EQ(ctx.err_reason, ETR2SIM_R_LOGIN_REQUIRED);
  char wrong[] = "0000";
  // With the context pointing at a PIN argument, a wrong PIN gives PIN_INCORRECT and the right one
  // logs the session in.
  ETR2_ARGS args = {ETR2_ARG_PIN, wrong};
  ctx.args = &args;
  EXPECT_EQ(api.ETOKEN_create_directory(&ctx, "3f00e007aaaa", 0), 0);
  EXPECT_EQ(ctx.err_reason, ETR2SIM_R_PIN_INCORRECT);
  char right[] = "1234";
  args.param = right;
  EXPECT_EQ(api.ETOKEN_create_directory(&ctx, "3f00e007aaaa", 0), 1);
  // The session stays logged in.
  ctx.args = nullptr;
  EXPECT_EQ(api.ETOKEN_create_file(&ctx, "3f00e007aaaaa001", 0, 0), 1);
  api.ETOKEN_close(&ctx);

  // Explicit login and PIN change.
  ASSERT_TRUE(Open(&ctx));
  EXPECT_EQ(api.ETOKEN_login(&ctx, "1234"), 1);
  EXPECT_EQ(api.ETOKEN_change_password(&ctx, "1234", "5678"), 1);
  EXPECT_EQ(api.ETOKEN_logout(&ctx), 1);
  // After the change and the logout, changes need a login again, 1234 is refused, and 5678 logs
  // in.
  EXPECT_EQ(api.ETOKEN_delete(&ctx, "3f00e007aaaaa001"), 0);
  EXPECT_EQ(ctx.err_reason, ETR2SIM_R_LOGIN_REQUIRED);
  EXPECT_EQ(api.ETOKEN_login(&ctx, "1234"), 0);
  EXPECT_EQ(api.ETOKEN_login(&ctx, "5678"), 1);
  EXPECT_EQ(api.ETOKEN_delete(&ctx, "3f00e007aaaaa001"), 1);
  api.ETOKEN_close(&ctx);
}

TEST_F(EtapiSim, CapacityAndFileSizeLimits) {
  // With capacity 100, files of 60 and 41 bytes exceed it, while 60 and 40 fill it exactly, so
  // full use is allowed.
  ASSERT_EQ(api.set_capacity("AKS ifdh 0", 100), 1);
  ETR2_CTX ctx;
  ASSERT_TRUE(Open(&ctx));
  EXPECT_EQ(api.ETOKEN_create_file(&ctx, "3f00e007a001", 60, 0), 1);
  EXPECT_EQ(api.ETOKEN_create_file(&ctx, "3f00e007a002", 41, 0), 0);
  EXPECT_EQ(ctx.err_reason, ETR2SIM_R_NO_SPACE);
  EXPECT_EQ(api.ETOKEN_create_file(&ctx, "3f00e007a002", 40, 0), 1);
  ASSERT_EQ(api.set_capacity("AKS ifdh 0", 1u << 20), 1);
  // Even with a 1 MiB capacity a size of 65536 is refused as OUT_OF_RANGE, and 65535 is the
  // largest size accepted.
  EXPECT_EQ(api.ETOKEN_create_file(&ctx, "3f00e007a003", 65536, 0), 0);
  EXPECT_EQ(ctx.err_reason, ETR2SIM_R_OUT_OF_RANGE);
  EXPECT_EQ(api.ETOKEN_create_file(&ctx, "3f00e007a003", 65535, 0), 1);
  api.ETOKEN_close(&ctx);
}

TEST_F(EtapiSim, TraceAndFaults) {
  ETR2_CTX ctx;
  ASSERT_TRUE(Open(&ctx));
  // Cleared after the open, so the trace holds only the calls below.
  api.clear_trace();
  // Arms a fault at the second create_file call with a failing answer; the first call passes, and
  // the third works again.
  api.fail_call("ETOKEN_create_file", 2, 0);
  EXPECT_EQ(api.ETOKEN_create_file(&ctx, "3f00e007a001", 2, 0), 1);
  EXPECT_EQ(api.ETOKEN_create_file(&ctx, "3f00e007a002", 2, 0), 0);  // the armed fault
  EXPECT_EQ(ctx.err_func, ETR2_F_ETOKEN_CREATE_FILE);
  EXPECT_EQ(ctx.err_reason, ETR2SIM_R_DEVICE_ERROR);
  EXPECT_EQ(api.node_kind("AKS ifdh 0", "3f00e007a002"), ETR2SIM_ABSENT);  // no work done
  EXPECT_EQ(api.ETOKEN_create_file(&ctx, "3f00e007a002", 2, 0), 1);
  // A fault may answer success without doing the work.
  api.fail_call("ETOKEN_write", 1, 1);
  EXPECT_EQ(api.ETOKEN_write(&ctx, "3f00e007a002", "xy", 0, 2), 1);
  char buf[2] = {'?', '?'};
  // The file created with two bytes still holds zeros, and get_file returns its length, 2.
  EXPECT_EQ(api.get_file("AKS ifdh 0", "3f00e007a002", buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), std::string(2, '\0'));
  // Every call, the faulted ones too, appears as one line with its arguments.
  EXPECT_EQ(Trace(),
            "ETOKEN_create_file path=3f00e007a001 size=2 attr=0\n"
            "ETOKEN_create_file path=3f00e007a002 size=2 attr=0\n"
            "ETOKEN_create_file path=3f00e007a002 size=2 attr=0\n"
            "ETOKEN_write path=3f00e007a002 offset=0 count=2\n");
  EXPECT_EQ(api.call_count("ETOKEN_create_file"), 3);
  // A null name counts all calls since the trace was cleared: three creates and one write.
  EXPECT_EQ(api.call_count(nullptr), 4);
  api.ETOKEN_close(&ctx);
}

TEST_F(EtapiSim, StatePersistsInTheSimulatorHome) {
  testsupport::ScratchDir home;
  {
    // With the home set, the state is kept in etapi.state under it, and sim_reset and
    // init_defaults build that state there.
    ScopedEnv env("NORDAIO_SIM_HOME", home.path().c_str());
    api.sim_reset();
    EXPECT_EQ(api.init_defaults(), 1);
    EXPECT_EQ(api.put_file("AKS ifdh 0", "3f00e007a001", "kept", 4), 1);
    EXPECT_TRUE(testsupport::FileExists(home.Path("etapi.state")));
  }
  // Without the home the module works on its memory, which holds the
  // fixture of SetUp and not the file.
  EXPECT_EQ(api.node_kind("AKS ifdh 0", "3f00e007a001"), ETR2SIM_ABSENT);
  {
    ScopedEnv env("NORDAIO_SIM_HOME", home.path().c_str());
    char buf[4] = {};
    // Setting the home again reads the kept state back.
    EXPECT_EQ(api.get_file("AKS ifdh 0", "3f00e007a001", buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "kept");
    ETR2_CTX ctx;
    ASSERT_TRUE(Open(&ctx));
    EXPECT_EQ(api.ETOKEN_delete(&ctx, "3f00e007a001"), 1);
    api.ETOKEN_close(&ctx);
    // get_file with no buffer returns -1 for an absent path.
    EXPECT_EQ(api.get_file("AKS ifdh 0", "3f00e007a001", nullptr, 0), -1);
    api.sim_reset();
  }
}

TEST_F(EtapiSim, DeviceToolDefaults) {
  // After sim_reset the simulator has no readers, as describe reports.
  api.sim_reset();
  char text[512];
  api.describe(text, sizeof(text));
  EXPECT_NE(strstr(text, "no readers"), nullptr);
  EXPECT_EQ(api.init_defaults(), 1);
  EXPECT_EQ(api.init_defaults(), 1);  // kept as it is
  ASSERT_EQ(api.put_file("AKS ifdh 0", "3f00e007a001", "abc", 3), 1);
  // describe returns the length of its text, which must be below the buffer size for the searched
  // text to be whole.
  int n = api.describe(text, sizeof(text));
  ASSERT_LT(n, static_cast<int>(sizeof(text)));
  EXPECT_NE(strstr(text, "\"AKS ifdh 0\""), nullptr) << text;
  // The defaults hold reader AKS ifdh 0 with a token R2-0001, and describe lists files as
  // backslash chains with their sizes.
  EXPECT_NE(strstr(text, "R2-0001"), nullptr) << text;
  EXPECT_NE(strstr(text, "\\3f00\\e007\\a001  3 bytes"), nullptr) << text;
  ETR2_CTX ctx;
  ASSERT_TRUE(Open(&ctx));
  // The default token is an R2, so its configuration query succeeds.
  EXPECT_EQ(api.ETOKEN_get_config(&ctx, ctx.config), 1);
  api.ETOKEN_close(&ctx);
}

}  // namespace
