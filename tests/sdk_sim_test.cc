// The simulated SDK token libraries on their own, through their exports:
// readers and binding, the file tree with fixed sizes, the login rules,
// label and identifier lengths, faults, the trace and persistence. Every
// test runs against both libraries with each one's own argument orders.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto/bio/sdk_abi.h"
#include "tests/support/scratch.h"
#include "tests/support/sdk_sim_access.h"

using testsupport::SdkSim;
using testsupport::SdkVendorNames;

namespace {

// One simulated library under test: its module file, the export prefix given to SdkSim, the table
// of its vendor export names, and whether Vendor calls it with the `rutoken` argument orders.
struct Flavour {
  const char *name;
  const char *dll;
  const char *prefix;
  const SdkVendorNames &(*names)();
  bool rutoken;
};

// The suite's parameter list; INSTANTIATE_TEST_SUITE_P below runs every TEST_P once per entry.
const Flavour kFlavours[] = {
    {"ruToken", "rtapilt.dll", "RTSIM_", testsupport::RutokenNames, true},
    {"eToken", "etsdk.dll", "ETSIM_", testsupport::EtokenNames, false},
};

// Lets gtest print a parameter as its name rather than as a byte dump of the struct.
void PrintTo(const Flavour &f, std::ostream *os) { *os << f.name; }

// The vendor functions of one library; the three calls whose arguments
// differ are reached through the flavour's own signature.
struct Vendor {
  // Resolves every export up front, including both signature variants of the three calls that
  // differ; only the variant matching `rutoken` is ever called. SetUp checks file_close alone for
  // null.
  explicit Vendor(const SdkSim &s, const Flavour &f) : rutoken(f.rutoken) {
    const SdkVendorNames &n = f.names();
    readers_open = s.Vendor<SDK_enum_open_fn>(n.readers_open);
    reader_next = s.Vendor<SDK_reader_next_fn>(n.reader_next);
    readers_close = s.Vendor<SDK_handle_fn>(n.readers_close);
    bind = s.Vendor<SDK_bind_fn>(n.bind);
    unbind = s.Vendor<SDK_handle_fn>(n.unbind);
    login = s.Vendor<SDK_login_fn>(n.login);
    logout = s.Vendor<SDK_handle_fn>(n.logout);
    label = s.Vendor<SDK_text_get_fn>(n.label);
    id = s.Vendor<SDK_text_get_fn>(n.id);
    // Both pointers come from the same export name, cast to two signatures; calling the one that
    // does not match the library would pass the wrong argument list.
    rt_root = s.Vendor<RTSDK_root_open_fn>(n.root_open);
    et_root = s.Vendor<ETSDK_root_open_fn>(n.root_open);
    rt_mkdir = s.Vendor<RTSDK_dir_create_fn>(n.dir_create);
    et_mkdir = s.Vendor<ETSDK_dir_create_fn>(n.dir_create);
    dir_open = s.Vendor<SDK_dir_open_fn>(n.dir_open);
    dir_info = s.Vendor<SDK_dir_info_fn>(n.dir_info);
    dir_delete = s.Vendor<SDK_handle_fn>(n.dir_delete);
    dir_close = s.Vendor<SDK_handle_fn>(n.dir_close);
    dir_enum_open = s.Vendor<SDK_sub_enum_open_fn>(n.dir_enum_open);
    dir_next = s.Vendor<SDK_dir_next_fn>(n.dir_next);
    dir_enum_close = s.Vendor<SDK_handle_fn>(n.dir_enum_close);
    files_enum_open = s.Vendor<SDK_sub_enum_open_fn>(n.files_enum_open);
    file_next = s.Vendor<SDK_file_next_fn>(n.file_next);
    files_enum_close = s.Vendor<SDK_handle_fn>(n.files_enum_close);
    file_open = s.Vendor<SDK_file_open_fn>(n.file_open);
    file_create = s.Vendor<SDK_file_create_fn>(n.file_create);
    rt_read = s.Vendor<RTSDK_file_read_fn>(n.file_read);
    et_read = s.Vendor<ETSDK_file_read_fn>(n.file_read);
    file_write = s.Vendor<SDK_file_write_fn>(n.file_write);
    file_delete = s.Vendor<SDK_handle_fn>(n.file_delete);
    file_info = s.Vendor<SDK_file_info_fn>(n.file_info);
    file_close = s.Vendor<SDK_handle_fn>(n.file_close);
  }
  // The rutoken signature takes one more trailing argument, passed as 0.
  SDK_RESULT RootOpen(SDK_HANDLE *dir, SDK_HANDLE token, uint16_t root) const {
    return rutoken ? rt_root(dir, token, root, 0) : et_root(dir, token, root);
  }
  // The orders differ: rutoken takes parent then id, the other takes id then parent; both get a
  // trailing 0.
  SDK_RESULT MkDir(SDK_HANDLE *dir, SDK_HANDLE parent, uint16_t id) const {
    return rutoken ? rt_mkdir(dir, parent, id, 0) : et_mkdir(dir, id, parent, 0);
  }
  // Reads `len` bytes; *got receives what the library reports as read.
  SDK_RESULT Read(SDK_HANDLE file, uint16_t offset, void *buf, uint16_t len, uint32_t *got) const {
    // The rutoken read is in/out, so *got carries the requested count in and the reported count
    // back. The other read reports no count, so *got becomes len on a non-negative result and 0
    // otherwise. Example: 4 bytes from offset 3 of a 5-byte file give 0 with *got 2 here, and a
    // negative result with *got 0 for the other flavour.
    if (rutoken) {
      *got = len;
      return rt_read(file, offset, RTSDK_READ_TAG, buf, got);
    }
    SDK_RESULT r = et_read(file, offset, ETSDK_READ_TAG, buf, len);
    *got = r >= 0 ? len : 0;
    return r;
  }

  // Picks which signature RootOpen, MkDir and Read call.
  bool rutoken;
  SDK_enum_open_fn readers_open;
  SDK_reader_next_fn reader_next;
  SDK_handle_fn readers_close, unbind, logout, dir_delete, dir_close, dir_enum_close, files_enum_close,
      file_delete, file_close;
  SDK_bind_fn bind;
  SDK_login_fn login;
  SDK_text_get_fn label, id;
  RTSDK_root_open_fn rt_root;
  ETSDK_root_open_fn et_root;
  RTSDK_dir_create_fn rt_mkdir;
  ETSDK_dir_create_fn et_mkdir;
  SDK_dir_open_fn dir_open;
  SDK_dir_info_fn dir_info;
  SDK_sub_enum_open_fn dir_enum_open, files_enum_open;
  SDK_dir_next_fn dir_next;
  SDK_file_next_fn file_next;
  SDK_file_open_fn file_open;
  SDK_file_create_fn file_create;
  RTSDK_file_read_fn rt_read;
  ETSDK_file_read_fn et_read;
  SDK_file_write_fn file_write;
  SDK_file_info_fn file_info;
};

// Each test gets a freshly reset simulator for the parameter's library, holding one reader "Reader
// A" with token 5e71a1 (label "Label A", PIN 1111, login flags SDKSIM_LOGIN_WRITE).
class SdkSimTest : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    // Held by pointer so TearDown can delete whatever was made, even after a SetUp ASSERT returned
    // early; unmade pointers stay null.
    sim_ = new SdkSim(GetParam().dll, GetParam().prefix);
    ASSERT_TRUE(sim_->ok());
    v_ = new Vendor(*sim_, GetParam());
    ASSERT_NE(v_->file_close, nullptr);
    // Clears earlier state so each test starts alike whatever a previous test left behind.
    sim_->reset();
    // The root identifier and the code a call returns when it needs a login differ per library;
    // tests compare against these fields.
    root_ = GetParam().rutoken ? RTSDK_ROOT_ID : ETSDK_ROOT_ID;
    login_request = GetParam().rutoken ? RTSDK_E_SECURITY : ETSDK_SIM_E_SECURITY;
    ASSERT_EQ(1, sim_->add_reader("Reader A"));
    ASSERT_EQ(1, sim_->insert_token("Reader A", "5e71a1", "Label A", "1111", SDKSIM_LOGIN_WRITE));
  }
  void TearDown() override {
    // Each test must close every handle it opened; open_handles counts those still open.
    if (sim_ != nullptr) {
      EXPECT_EQ(0, sim_->open_handles());
      sim_->reset();
    }
    delete v_;
    delete sim_;
  }
  // Returns the bound token handle, or 0 after recording a non-fatal failure.
  SDK_HANDLE Bind(const char *reader = "Reader A") {
    SDK_HANDLE t = 0;
    EXPECT_EQ(0, v_->bind(&t, reader));
    return t;
  }
  // Opens a bound token's root with the flavour's argument order; 0 after a recorded failure.
  SDK_HANDLE Root(SDK_HANDLE token) {
    SDK_HANDLE d = 0;
    EXPECT_EQ(0, v_->RootOpen(&d, token, root_));
    return d;
  }

  SdkSim *sim_ = nullptr;
  Vendor *v_ = nullptr;
  uint16_t root_ = 0;
  SDK_RESULT login_request = 0;
};

// Readers come back in the order added. The status follows set_reader_status, not token presence:
// B has no token yet reports 1. Bind then tells the three refusals apart.
TEST_P(SdkSimTest, ReadersEnumerateAndBindByState) {
  ASSERT_EQ(1, sim_->add_reader("Reader B"));  // no token
  ASSERT_EQ(1, sim_->add_reader("Reader C"));
  ASSERT_EQ(1, sim_->insert_token("Reader C", "5e71c3", "C", "2222", 0));
  ASSERT_EQ(1, sim_->set_reader_status("Reader C", 0));

  SDK_HANDLE en = 0;
  ASSERT_EQ(0, v_->readers_open(&en));
  std::vector<std::string> names;
  std::vector<uint32_t> status;
  SDK_READER_ENTRY e;
  SDK_RESULT r;
  while ((r = v_->reader_next(en, &e)) >= 0) {
    names.push_back(e.name);
    status.push_back(e.status);
  }
  EXPECT_EQ(SDK_E_NO_MORE_ITEMS, r);
  // An ended enumeration keeps answering SDK_E_NO_MORE_ITEMS instead of starting over.
  EXPECT_EQ(SDK_E_NO_MORE_ITEMS, v_->reader_next(en, &e));
  EXPECT_EQ(0, v_->readers_close(en));
  EXPECT_EQ((std::vector<std::string>{"Reader A", "Reader B", "Reader C"}), names);
  EXPECT_EQ((std::vector<uint32_t>{1, 1, 0}), status);

  SDK_HANDLE t = 0;
  EXPECT_EQ(SDKSIM_E_NO_TOKEN, v_->bind(&t, "Reader B"));
  EXPECT_EQ(SDKSIM_E_READER_UNAVAILABLE, v_->bind(&t, "Reader C"));
  // Reader names are matched exactly, case included.
  EXPECT_EQ(SDKSIM_E_UNKNOWN_READER, v_->bind(&t, "reader a"));
  t = Bind();
  ASSERT_NE(0u, t);
  // A token pulled out answers errors until it is unbound.
  ASSERT_EQ(1, sim_->eject_token("Reader A"));
  SDK_HANDLE d = 0;
  EXPECT_EQ(SDKSIM_E_TOKEN_REMOVED, v_->RootOpen(&d, t, root_));
  // The stale handle still needs unbind, which succeeds, leaving open_handles at zero for
  // TearDown.
  EXPECT_EQ(0, v_->unbind(t));
}

TEST_P(SdkSimTest, TreeWithFixedSizesAndSharedIdentifiers) {
  SDK_HANDLE t = Bind();
  SDK_HANDLE bad = 0;
  // XOR with 6 changes bits of the root identifier, giving one that is not the root.
  EXPECT_EQ(SDKSIM_E_PATH_NOT_FOUND, v_->RootOpen(&bad, t, static_cast<uint16_t>(root_ ^ 6)));
  // Logged in first because MkDir and the writes below follow under SDKSIM_LOGIN_WRITE.
  ASSERT_EQ(0, v_->login(t, "1111"));
  SDK_HANDLE root = Root(t);

  // Each library's own argument order creates 1a2b in the root.
  SDK_HANDLE d = 0;
  ASSERT_EQ(0, v_->MkDir(&d, root, 0x1a2b));
  // node reads the tree past the library; paths spell identifiers as four lowercase hex digits, so
  // 0x1a2b is "1a2b".
  EXPECT_EQ(SDKSIM_DIR, sim_->node("5e71a1", "1a2b", nullptr));
  SDK_HANDLE f = 0;
  // File a001 with fixed size 5 and attribute word 1, as node confirms below.
  ASSERT_EQ(0, v_->file_create(&f, d, 0xa001, 5, 1));
  // Writes must fit the fixed size: 6 bytes at 0 and 3 bytes at offset 3 both end at 6, past 5; 5
  // bytes at 0 fit exactly.
  EXPECT_EQ(SDKSIM_E_INVALID_ARG, v_->file_write(f, 0, "123456", 6));  // past the fixed size
  EXPECT_EQ(SDKSIM_E_INVALID_ARG, v_->file_write(f, 3, "123", 3));
  EXPECT_EQ(0, v_->file_write(f, 0, "hello", 5));
  SDK_FILE_INFO fi;
  ASSERT_EQ(0, v_->file_info(f, &fi));
  // EXPECT_EQ takes its arguments by reference, so the field is copied into a plain local first.
  uint16_t fsize = fi.size;
  EXPECT_EQ(5, fsize);
  char buf[8] = {};
  uint32_t got = 0;
  // Offset 1 plus count 4 ends exactly at size 5, giving "ello".
  EXPECT_EQ(0, v_->Read(f, 1, buf, 4, &got));
  EXPECT_EQ(4u, got);
  EXPECT_EQ(std::string("ello"), std::string(buf, 4));
  // At the end: the ruToken library reads what there is, the eToken SDK
  // reads exactly the count or fails.
  SDK_RESULT r = v_->Read(f, 3, buf, 4, &got);
  // Offset 3 plus count 4 is 7, past the end at 5: rutoken returns 0 with the 2 bytes left, the
  // other fails.
  if (GetParam().rutoken) {
    EXPECT_EQ(0, r);
    EXPECT_EQ(2u, got);
  } else {
    EXPECT_LT(r, 0);
  }
  EXPECT_EQ(std::string("hello"), sim_->Get("5e71a1", "1a2b/a001"));
  uint32_t attr = 0;
  EXPECT_EQ(SDKSIM_FILE, sim_->node("5e71a1", "1a2b/a001", &attr));
  EXPECT_EQ(1u, attr);

  // Files and directories share one identifier space.
  SDK_HANDLE x = 0;
  EXPECT_EQ(SDKSIM_E_EXISTS, v_->MkDir(&x, d, 0xa001));
  EXPECT_EQ(SDKSIM_E_EXISTS, v_->file_create(&x, root, 0x1a2b, 1, 0));
  // dir_open takes the identifier before the parent, file_open the parent first; a kind mismatch
  // reports PATH_NOT_FOUND for directories and NOT_FOUND for files.
  EXPECT_EQ(SDKSIM_E_PATH_NOT_FOUND, v_->dir_open(&x, 0xa001, d));
  EXPECT_EQ(SDKSIM_E_NOT_FOUND, v_->file_open(&x, root, 0x1a2b));

  // A directory with entries stays; the root never goes.
  EXPECT_EQ(SDKSIM_E_DIR_NOT_EMPTY, v_->dir_delete(d));
  EXPECT_EQ(SDKSIM_E_ACCESS_DENIED, v_->dir_delete(root));
  // Deleting leaves the handle open but stale: writes through it report NOT_FOUND and it still
  // must be closed.
  EXPECT_EQ(0, v_->file_delete(f));
  EXPECT_EQ(SDKSIM_E_NOT_FOUND, v_->file_write(f, 0, "h", 1));  // stale handle
  EXPECT_EQ(0, v_->file_close(f));
  // With its file gone d is empty and deletes; its handle likewise needs dir_close, and dir_info
  // through it reports PATH_NOT_FOUND.
  EXPECT_EQ(0, v_->dir_delete(d));
  SDK_DIR_INFO di;
  EXPECT_EQ(SDKSIM_E_PATH_NOT_FOUND, v_->dir_info(d, &di));
  EXPECT_EQ(0, v_->dir_close(d));
  EXPECT_EQ(0, v_->dir_info(root, &di));
  EXPECT_EQ(0, v_->dir_close(root));
  EXPECT_EQ(0, v_->unbind(t));
}

TEST_P(SdkSimTest, EnumerationsSnapshotAndEnd) {
  // Built past the library before binding, in an order that is not sorted by identifier.
  ASSERT_EQ(1, sim_->mkdir("5e71a1", "0b01"));
  ASSERT_EQ(1, sim_->put("5e71a1", "a001", "abc", 3, 7));
  ASSERT_EQ(1, sim_->mkdir("5e71a1", "0a01"));
  ASSERT_EQ(1, sim_->put("5e71a1", "b001", "", 0, 0));
  SDK_HANDLE t = Bind();
  SDK_HANDLE root = Root(t);

  SDK_HANDLE en = 0;
  ASSERT_EQ(0, v_->dir_enum_open(&en, root));
  std::vector<uint16_t> dirs;
  SDK_DIR_ENTRY de;
  SDK_RESULT r;
  while ((r = v_->dir_next(en, &de)) >= 0) {
    uint16_t id = de.id;
    dirs.push_back(id);
  }
  EXPECT_EQ(SDK_E_NO_MORE_ITEMS, r);
  EXPECT_EQ(0, v_->dir_enum_close(en));
  // Directories come in creation order (0b01 before 0a01), and files are listed apart from them.
  EXPECT_EQ((std::vector<uint16_t>{0x0b01, 0x0a01}), dirs);

  ASSERT_EQ(0, v_->files_enum_open(&en, root));
  // Added after files_enum_open, so the third file_next below still ends the listing.
  ASSERT_EQ(1, sim_->put("5e71a1", "c001", "late", 4, 0));  // not in the snapshot
  SDK_FILE_ENTRY fe;
  // (Packed fields are copied before they are compared.)
  ASSERT_EQ(0, v_->file_next(en, &fe));
  uint16_t id = fe.id, size = fe.size;
  uint32_t word = fe.word;
  EXPECT_EQ(0xa001, id);
  EXPECT_EQ(3, size);
  // put's last argument comes back as the entry's word: a001 was put with 7.
  EXPECT_EQ(7u, word);
  ASSERT_EQ(0, v_->file_next(en, &fe));
  id = fe.id;
  size = fe.size;
  EXPECT_EQ(0xb001, id);
  // A file put with no bytes lists with size 0.
  EXPECT_EQ(0, size);
  EXPECT_EQ(SDK_E_NO_MORE_ITEMS, v_->file_next(en, &fe));
  EXPECT_EQ(0, v_->files_enum_close(en));
  EXPECT_EQ(0, v_->dir_close(root));
  EXPECT_EQ(0, v_->unbind(t));
}

TEST_P(SdkSimTest, LoginRules) {
  SDK_HANDLE t = Bind();
  SDK_HANDLE root = Root(t);  // opening needs no login on this token
  SDK_HANDLE f = 0;
  // Without a login, creating a file returns the library's login-request code.
  EXPECT_EQ(login_request, v_->file_create(&f, root, 0xa001, 1, 0));
  // A wrong PIN reports the retries left, one fewer than SDKSIM_PIN_RETRIES after the first miss,
  // and leaves the token logged out.
  EXPECT_EQ(SDKSIM_WRONG_PIN(SDKSIM_PIN_RETRIES - 1), v_->login(t, "1112"));
  EXPECT_EQ(0, sim_->logged_in("5e71a1"));
  ASSERT_EQ(0, v_->login(t, "1111"));
  ASSERT_EQ(0, v_->file_create(&f, root, 0xa001, 1, 0));
  EXPECT_EQ(0, v_->file_close(f));
  EXPECT_EQ(0, v_->dir_close(root));
  EXPECT_EQ(0, v_->unbind(t));

  // The login outlives the binding, ends with a logout; a logout without a
  // login succeeds too.
  t = Bind();
  root = Root(t);
  EXPECT_EQ(0, v_->file_open(&f, root, 0xa001));
  EXPECT_EQ(0, v_->file_write(f, 0, "x", 1));
  EXPECT_EQ(0, v_->logout(t));
  // After logout the still-open handle refuses writes; the earlier "x" stays. The second logout,
  // with no login active, returns 0.
  EXPECT_EQ(login_request, v_->file_write(f, 0, "y", 1));
  EXPECT_EQ(0, v_->logout(t));
  EXPECT_EQ(std::string("x"), sim_->Get("5e71a1", "a001"));

  // Opening and reading need a login when the token says so; the value of
  // the request can be changed.
  ASSERT_EQ(1, sim_->set_login_flags("5e71a1", SDKSIM_LOGIN_OPEN | SDKSIM_LOGIN_READ));
  // With OPEN and READ set, opening and reading both refuse before a login.
  SDK_HANDLE g = 0;
  EXPECT_EQ(login_request, v_->file_open(&g, root, 0xa001));
  char c;
  uint32_t got;
  // Reads through the handle opened while logged in: the check applies to each call, not at open.
  EXPECT_EQ(login_request, v_->Read(f, 0, &c, 1, &got));
  // Every later login-needing call returns the new code; it is cast because its top bit is set and
  // SDK_RESULT is signed.
  sim_->set_login_request(0xC0006982u);
  EXPECT_EQ(static_cast<SDK_RESULT>(0xC0006982u), v_->Read(f, 0, &c, 1, &got));
  EXPECT_EQ(0, v_->login(t, "1111"));
  EXPECT_EQ(0, v_->Read(f, 0, &c, 1, &got));
  EXPECT_EQ('x', c);
  // Pulling the token out ends the login.
  ASSERT_EQ(1, sim_->eject_token("Reader A"));
  EXPECT_EQ(0, sim_->logged_in("5e71a1"));
  // After ejection, closing, dir_close and unbind still succeed, leaving no handle open.
  EXPECT_EQ(0, v_->file_close(f));
  EXPECT_EQ(0, v_->dir_close(root));
  EXPECT_EQ(0, v_->unbind(t));
}

TEST_P(SdkSimTest, PinRetriesRunOut) {
  SDK_HANDLE t = Bind();
  // Attempt i reports SDKSIM_WRONG_PIN(SDKSIM_PIN_RETRIES - 1 - i), counting down to 0 on the
  // last; if the count were 3: 2, 1, 0.
  for (int i = 0; i < SDKSIM_PIN_RETRIES; ++i)
    EXPECT_EQ(SDKSIM_WRONG_PIN(SDKSIM_PIN_RETRIES - 1 - i), v_->login(t, "0000"));
  // Once blocked, even the right PIN is refused until set_pin resets the token past the library.
  EXPECT_EQ(SDKSIM_E_PIN_BLOCKED, v_->login(t, "1111"));
  ASSERT_EQ(1, sim_->set_pin("5e71a1", "1111"));
  EXPECT_EQ(0, v_->login(t, "1111"));
  EXPECT_EQ(0, v_->unbind(t));
}

TEST_P(SdkSimTest, LabelAndIdentifierLengthsCountTheNul) {
  SDK_HANDLE t = Bind();
  // Both getters share SDK_text_get_fn, so one loop covers them.
  struct {
    SDK_text_get_fn fn;
    std::string text;
  } cases[] = {{v_->label, "Label A"}, {v_->id, "5e71a1"}};
  for (const auto &c : cases) {
    uint32_t len = 0;
    // A null buffer asks for the length, NUL counted: "Label A" gives 8, "5e71a1" gives 7.
    ASSERT_EQ(0, c.fn(t, nullptr, &len));
    EXPECT_EQ(c.text.size() + 1, len);
    char buf[32];
    memset(buf, 'z', sizeof(buf));
    // len is at least 1 after the check above, so this does not wrap.
    uint32_t small = len - 1;
    EXPECT_EQ(SDKSIM_E_BUFFER, c.fn(t, buf, &small));
    // The 'z' fill shows a refused call writes nothing.
    EXPECT_EQ('z', buf[0]);
    uint32_t exact = len;
    ASSERT_EQ(0, c.fn(t, buf, &exact));
    EXPECT_EQ(len, exact);
    EXPECT_EQ(c.text, std::string(buf));
  }
  EXPECT_EQ(0, v_->unbind(t));
}

TEST_P(SdkSimTest, FaultsAnswerWithoutWorkAndTraceKeepsArguments) {
  ASSERT_EQ(1, sim_->put("5e71a1", "a001", "abc", 3, 0));
  // Flags 0: no call needs a login, so the writes run without one.
  ASSERT_EQ(1, sim_->set_login_flags("5e71a1", 0));
  const SdkVendorNames &n = GetParam().names();
  // Only the second file_write call takes the fault; the first and third do their work, and all
  // three count in call_count.
  sim_->fault(n.file_write, 2, static_cast<int32_t>(0x80001234u));
  // Cleared before binding so the lines searched for come from this test.
  sim_->clear_trace();
  SDK_HANDLE t = Bind();
  SDK_HANDLE root = Root(t);
  SDK_HANDLE f = 0;
  ASSERT_EQ(0, v_->file_open(&f, root, 0xa001));
  EXPECT_EQ(0, v_->file_write(f, 0, "x", 1));
  EXPECT_EQ(static_cast<SDK_RESULT>(0x80001234u), v_->file_write(f, 0, "yz", 2));
  EXPECT_EQ(0, v_->file_write(f, 0, "yz", 2));
  EXPECT_EQ(std::string("yzc"), sim_->Get("5e71a1", "a001"));
  EXPECT_EQ(3, sim_->call_count(n.file_write));
  std::string trace = sim_->Trace();
  // Each traced call is one line: the export name, then key=value pairs; handles print in decimal,
  // identifiers as lowercase hex.
  EXPECT_NE(std::string::npos, trace.find(std::string(n.bind) + " reader=Reader A\n")) << trace;
  EXPECT_NE(std::string::npos, trace.find(std::string(n.file_open) + " dir=" + std::to_string(root) + " id=a001\n"))
      << trace;
  EXPECT_NE(std::string::npos, trace.find(" offset=0 len=2\n")) << trace;
  // A PIN appears only as its length.
  v_->login(t, "1111");
  EXPECT_EQ(std::string::npos, sim_->Trace().find("1111"));
  EXPECT_EQ(0, v_->file_close(f));
  EXPECT_EQ(0, v_->dir_close(root));
  EXPECT_EQ(0, v_->unbind(t));
}

TEST_P(SdkSimTest, StatePersistsInSimHome) {
  testsupport::ScratchDir home;
  // Saved and put back at the end, since the environment belongs to the whole process.
  const char *old = getenv("NORDAIO_SIM_HOME");
  std::string saved = old != nullptr ? old : "";
#if defined(_WIN32)
  // _putenv_s stands in for setenv on Windows.
  _putenv_s("NORDAIO_SIM_HOME", home.path().c_str());
#else
  setenv("NORDAIO_SIM_HOME", home.path().c_str(), 1);
#endif
  // Reset after the variable changes; init_defaults then builds the default reader and token,
  // returning 1 on a second call as well.
  sim_->reset();
  EXPECT_EQ(1, sim_->init_defaults());
  EXPECT_EQ(1, sim_->init_defaults());  // idempotent
  const char *serial = GetParam().rutoken ? RTSIM_DEFAULT_SERIAL : ETSIM_DEFAULT_SERIAL;
  ASSERT_EQ(1, sim_->put(serial, "1a2b/a001", "persisted", 9, 0));
  // The state file is named after the library and lives in the home directory.
  std::string file = home.Path(GetParam().rutoken ? "rtapilt.state" : "etsdk.state");
  EXPECT_TRUE(testsupport::FileExists(file));
  std::string d = sim_->Describe();
  EXPECT_NE(std::string::npos, d.find(GetParam().rutoken ? RTSIM_DEFAULT_READER : ETSIM_DEFAULT_READER)) << d;
  EXPECT_NE(std::string::npos, d.find("a001  9 bytes")) << d;
  // Describe leaves the default PIN out.
  EXPECT_EQ(std::string::npos, d.find(GetParam().rutoken ? RTSIM_DEFAULT_PIN : ETSIM_DEFAULT_PIN)) << d;

  // What another process would see: the file, not this module's memory.
  std::string blob = testsupport::ReadWholeFile(file);
  EXPECT_NE(std::string::npos, blob.find("persisted"));
  // reset removes the state file too, not only memory.
  sim_->reset();
  EXPECT_FALSE(testsupport::FileExists(file));
#if defined(_WIN32)
  // On Windows an empty value removes the variable, which matches the unset branch when it had
  // none.
  _putenv_s("NORDAIO_SIM_HOME", saved.c_str());
#else
  if (old != nullptr)
    setenv("NORDAIO_SIM_HOME", saved.c_str(), 1);
  else
    unsetenv("NORDAIO_SIM_HOME");
#endif
  EXPECT_EQ(std::string("<none>"), sim_->Get(serial, "1a2b/a001"));
}

// Instance names come from Flavour::name.
INSTANTIATE_TEST_SUITE_P(Both, SdkSimTest, ::testing::ValuesIn(kFlavours),
                         [](const ::testing::TestParamInfo<Flavour> &i) { return std::string(i.param.name); });

TEST(WinSCardSimTest, LoadsAndAnswers) {
  void *m = SimModule("WinSCard.dll");
  ASSERT_NE(m, nullptr);
  EXPECT_NE(SimSymbol(m, "SCardEstablishContext"), nullptr);
  EXPECT_NE(SimSymbol(m, "SCardReleaseContext"), nullptr);
#if !defined(_WIN32)
  // (A Windows system may hand out its own smart-card library under this
  // name, which serves the presence test as well.)
  EXPECT_NE(SimSymbol(m, "SIM_describe"), nullptr);
#endif
}

}  // namespace
