// The simulated iButton file-system library against its own contract:
// ports and busy sessions, the device file system, program jobs, the state
// buffer, persistence, faults and the trace.
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/ibfs32/ibfs32_sim.h"
#include "tests/support/scratch.h"
#include "tests/support/sim_loader.h"

namespace {

// Table of the simulator's entry points, shared by every helper and test; SetUpTestSuite binds it
// once, before any SetUp calls through it.
IBSIM_API g_sim;

// A null value removes the variable on both platforms; the Windows branch does this by passing an
// empty string to _putenv_s. A non-null value always overwrites an existing one.
void SetEnv(const char *name, const char *value) {
#if defined(_WIN32)
  _putenv_s(name, value == nullptr ? "" : value);
#else
  if (value == nullptr)
    unsetenv(name);
  else
    setenv(name, value, 1);
#endif
}

// The entry is zeroed, then exactly IBUTTON_NAME_LEN bytes are copied, so callers pass
// blank-padded names such as "mk  ". The extension is cut to 8 bits: 300 would arrive as 44.
IBUTTON_ENTRY Entry(const char *name4, int ext) {
  IBUTTON_ENTRY e;
  memset(&e, 0, sizeof(e));
  memcpy(e.name, name4, IBUTTON_NAME_LEN);
  e.ext = static_cast<uint8_t>(ext);
  return e;
}

// The struct is first filled with blanks, so unused name slots read as blank names. The list must
// fit in the names array, and each name is copied as exactly IBUTTON_NAME_LEN bytes. An empty list
// gives count 0, which FileSystem uses to go back to the root.
IBUTTON_DIR_PATH Dir(std::vector<const char *> names) {
  IBUTTON_DIR_PATH d;
  memset(&d, ' ', sizeof(d));
  d.count = static_cast<uint8_t>(names.size());
  d.ref = '\\';
  for (size_t i = 0; i < names.size(); ++i) memcpy(d.names[i], names[i], IBUTTON_NAME_LEN);
  return d;
}

// Reads the simulator's store directly, without a session. The path uses the simulator's spelling:
// backslashes, unpadded names, and a decimal extension. Any negative answer becomes "<absent>",
// and the result is clamped to the 512-byte buffer.
std::string DeviceFile(int type, int number, const char *path) {
  char buf[512];
  int n = g_sim.IBSIM_get_file(type, number, path, buf, sizeof(buf));
  if (n < 0) return "<absent>";
  return std::string(buf, static_cast<size_t>(n < 512 ? n : 512));
}

// Each test starts with a reset simulator and a zeroed state buffer. TearDown resets again, so
// devices, sessions and faults never carry over into the next test.
class Ibfs32SimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(IBSIM_bind(&g_sim, SimModule("ibfs32.dll"), SimSymbol)); }
  void SetUp() override {
    g_sim.IBSIM_reset();
    // st() hands this buffer to every TM call. AStateBufferHoldsOneSessionsPlace shows that it
    // carries a session's current directory between calls.
    state_.assign(IBUTTON_STATE_BUFFER_SIZE, 0);
  }
  void TearDown() override { g_sim.IBSIM_reset(); }

  void *st() { return state_.data(); }
  // Creates a file in the session's current directory with the content.
  void WriteFile(int32_t s, const char *name4, int ext, const std::string &content) {
    IBUTTON_ENTRY e = Entry(name4, ext);
    // Starts at -1 so that the check below proves TMCreateFile wrote a page count.
    int16_t count = -1;
    int16_t h = g_sim.TMCreateFile(s, st(), &count, &e);
    ASSERT_GE(h, 0);
    EXPECT_GE(count, 0);
    // A failed ASSERT here returns only from this helper, so the calling test carries on after it.
    ASSERT_EQ(static_cast<int>(content.size()),
              g_sim.TMWriteFile(s, st(), h, reinterpret_cast<const uint8_t *>(content.data()),
                                static_cast<int16_t>(content.size())));
    EXPECT_EQ(1, g_sim.TMCloseFile(s, st(), h));
  }
  std::string ReadFile(int32_t s, const char *name4, int ext) {
    IBUTTON_ENTRY e = Entry(name4, ext);
    int16_t h = g_sim.TMOpenFile(s, st(), &e);
    // Errors come back as text rather than failing, so that tests can compare them with expected
    // content.
    if (h < 0) return "<error " + std::to_string(h) + ">";
    // One read of at most 600 bytes: a longer file comes back cut.
    uint8_t buf[600];
    int16_t n = g_sim.TMReadFile(s, st(), h, buf, sizeof(buf));
    g_sim.TMCloseFile(s, st(), h);
    return n < 0 ? "<error>" : std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
  }

  std::vector<uint8_t> state_;
};

TEST_F(Ibfs32SimTest, PortsSessionsAndBusyPorts) {
  // IBSIM_add_port takes the type first, while TMExtendedStartSession takes the number first; this
  // adds number 2 of type 1.
  ASSERT_EQ(1, g_sim.IBSIM_add_port(1, 2));
  EXPECT_EQ(IBSIM_ERR_PORT, g_sim.TMExtendedStartSession(5, 1, nullptr));  // no such port

  int32_t s = g_sim.TMExtendedStartSession(2, 1, nullptr);  // number 2, type 1
  ASSERT_GT(s, 0);
  // A start on a port that a session holds answers 0, not an error code.
  EXPECT_EQ(0, g_sim.TMExtendedStartSession(2, 1, nullptr)) << "the port is held by the session";
  EXPECT_EQ(1, g_sim.TMSetup(s));
  // From here on, TMSetup on this port answers 2 instead of 1.
  ASSERT_EQ(1, g_sim.IBSIM_set_setup_result(1, 2, 2));
  EXPECT_EQ(2, g_sim.TMSetup(s));
  EXPECT_EQ(1, g_sim.TMEndSession(s));
  // An ended session id becomes invalid for every later call.
  EXPECT_EQ(IBSIM_ERR_SESSION, g_sim.TMEndSession(s));
  EXPECT_EQ(IBSIM_ERR_SESSION, g_sim.TMSetup(s));

  // Busy for three calls, then free.
  ASSERT_EQ(1, g_sim.IBSIM_set_busy(1, 2, 3, 0));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, g_sim.TMExtendedStartSession(2, 1, nullptr)) << i;
  s = g_sim.TMExtendedStartSession(2, 1, nullptr);
  ASSERT_GT(s, 0);
  g_sim.TMEndSession(s);

  // Busy for a time.
  ASSERT_EQ(1, g_sim.IBSIM_set_busy(1, 2, 0, 60));
  EXPECT_EQ(0, g_sim.TMExtendedStartSession(2, 1, nullptr));
  // 120 ms is twice the 60 ms busy time, which leaves a margin for timer slack.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  s = g_sim.TMExtendedStartSession(2, 1, nullptr);
  EXPECT_GT(s, 0);
  g_sim.TMEndSession(s);
  EXPECT_EQ(0, g_sim.IBSIM_open_sessions());
}

TEST_F(Ibfs32SimTest, FileSystem) {
  // The fourth argument is the page count (64) and the fifth selects program jobs; 0 makes the
  // device directly written.
  ASSERT_EQ(1, g_sim.IBSIM_insert_device(1, 1, nullptr, 64, 0));
  int32_t s = g_sim.TMExtendedStartSession(1, 1, nullptr);
  ASSERT_GT(s, 0);
  EXPECT_EQ(1, g_sim.TMFirst(s, st()));

  IBUTTON_DIR_PATH keys = Dir({"KEYS"});
  EXPECT_EQ(IBSIM_ERR_NO_PATH, g_sim.TMChangeDirectory(s, st(), 0, &keys));
  IBUTTON_ENTRY keys_entry = Entry("KEYS", 0);
  EXPECT_EQ(1, g_sim.TMDirectoryMR(s, st(), 0, &keys_entry));
  EXPECT_EQ(IBSIM_ERR_EXISTS, g_sim.TMDirectoryMR(s, st(), 0, &keys_entry));
  IBUTTON_DIR_PATH lower = Dir({"keys"});
  EXPECT_EQ(1, g_sim.TMChangeDirectory(s, st(), 0, &lower)) << "names are found in any letter case";

  // Created in small letters here and found as "MK  " below, because names match without regard to
  // case.
  WriteFile(s, "mk  ", 1, "abc");
  IBUTTON_ENTRY same = Entry("MK  ", 1);
  int16_t count = 0;
  EXPECT_EQ(IBSIM_ERR_EXISTS, g_sim.TMCreateFile(s, st(), &count, &same));
  // Reads continue where the last one stopped.
  int16_t h = g_sim.TMOpenFile(s, st(), &same);
  ASSERT_GE(h, 0);
  uint8_t buf[8];
  // For the 3-byte file "abc": 2 bytes, then the remaining 1 ('c'), then 0 at the end.
  EXPECT_EQ(2, g_sim.TMReadFile(s, st(), h, buf, 2));
  EXPECT_EQ(1, g_sim.TMReadFile(s, st(), h, buf, 8));
  EXPECT_EQ('c', buf[0]);
  EXPECT_EQ(0, g_sim.TMReadFile(s, st(), h, buf, 8));
  // A handle from TMOpenFile is for reading only.
  EXPECT_EQ(IBSIM_ERR_ACCESS, g_sim.TMWriteFile(s, st(), h, buf, 1));
  EXPECT_EQ(1, g_sim.TMCloseFile(s, st(), h));
  EXPECT_EQ(IBSIM_ERR_HANDLE, g_sim.TMCloseFile(s, st(), h));

  IBUTTON_ENTRY missing = Entry("ZZ  ", 1), blank = Entry("    ", 1), other_ext = Entry("mk  ", 2);
  EXPECT_EQ(IBSIM_ERR_NOT_FOUND, g_sim.TMOpenFile(s, st(), &missing));
  EXPECT_EQ(IBSIM_ERR_NOT_FOUND, g_sim.TMOpenFile(s, st(), &other_ext));
  // A name of four blanks is refused as a bad name, where a valid but absent name gives NOT_FOUND.
  EXPECT_EQ(IBSIM_ERR_BAD_NAME, g_sim.TMOpenFile(s, st(), &blank));
  EXPECT_EQ(IBSIM_ERR_NOT_FOUND, g_sim.TMDeleteFile(s, st(), &missing));
  IBUTTON_ENTRY as_dir = Entry("mk  ", IBUTTON_EXT_DIR);
  // Extension IBUTTON_EXT_DIR is kept for directories, so no file may take it.
  EXPECT_EQ(IBSIM_ERR_BAD_NAME, g_sim.TMCreateFile(s, st(), &count, &as_dir));

  // Listing: directories carry extension 127, entries in creation order.
  IBUTTON_DIR_PATH root = Dir({});
  ASSERT_EQ(1, g_sim.TMChangeDirectory(s, st(), 0, &root));
  WriteFile(s, "0001", 0, "");
  IBUTTON_ENTRY e;
  ASSERT_EQ(1, g_sim.TMFirstFile(s, st(), &e));
  EXPECT_EQ(std::string("KEYS"), std::string(e.name, 4));
  EXPECT_EQ(IBUTTON_EXT_DIR, e.ext);
  ASSERT_EQ(1, g_sim.TMNextFile(s, st(), &e));
  EXPECT_EQ(std::string("0001"), std::string(e.name, 4));
  EXPECT_EQ(0, e.ext);
  EXPECT_EQ(0, g_sim.TMNextFile(s, st(), &e));

  // KEYS still holds mk.1, so removing it fails.
  EXPECT_EQ(IBSIM_ERR_NOT_EMPTY, g_sim.TMDirectoryMR(s, st(), 1, &keys_entry));
  EXPECT_EQ("abc", DeviceFile(1, 1, "KEYS\\mk.1"));

  // A device taken off the port answers nothing.
  ASSERT_EQ(1, g_sim.IBSIM_set_present(1, 1, 0));
  // The session stays valid while the device is gone, and answers again once it is back.
  EXPECT_EQ(0, g_sim.TMFirst(s, st()));
  EXPECT_EQ(IBSIM_ERR_NO_DEVICE, g_sim.TMOpenFile(s, st(), &same));
  ASSERT_EQ(1, g_sim.IBSIM_set_present(1, 1, 1));
  EXPECT_EQ(1, g_sim.TMFirst(s, st()));
  g_sim.TMEndSession(s);
}

// After the creation, 1 page is left, so 64 bytes is the most one page holds here.
TEST_F(Ibfs32SimTest, CapacityRefusesWhatDoesNotFit) {
  // Root 1 page + file: 3 pages hold 64 bytes, not 65.
  ASSERT_EQ(1, g_sim.IBSIM_insert_device(1, 1, nullptr, 3, 0));
  int32_t s = g_sim.TMExtendedStartSession(1, 1, nullptr);
  ASSERT_GT(s, 0);
  IBUTTON_ENTRY e = Entry("DATA", 0);
  int16_t count = -1;
  int16_t h = g_sim.TMCreateFile(s, st(), &count, &e);
  ASSERT_GE(h, 0);
  EXPECT_EQ(1, count) << "pages left after the creation";
  std::string big(65, 'x');
  // The refused write stores nothing: the device file at the end is exactly 64 bytes, not 65 plus
  // 64.
  EXPECT_EQ(IBSIM_ERR_FULL, g_sim.TMWriteFile(s, st(), h, reinterpret_cast<const uint8_t *>(big.data()), 65));
  EXPECT_EQ(64, g_sim.TMWriteFile(s, st(), h, reinterpret_cast<const uint8_t *>(big.data()), 64));
  g_sim.TMCloseFile(s, st(), h);
  g_sim.TMEndSession(s);
  EXPECT_EQ(std::string(64, 'x'), DeviceFile(1, 1, "DATA"));
}

TEST_F(Ibfs32SimTest, ProgramJobsReachTheDeviceOnlyWhenExecuted) {
  // The fifth argument 1 makes this a device whose changes wait for TMDoProgramJob.
  ASSERT_EQ(1, g_sim.IBSIM_insert_device(1, 1, nullptr, 64, 1));
  ASSERT_EQ(1, g_sim.IBSIM_put_file(1, 1, "A\\F.1", "old", 3));
  int32_t s = g_sim.TMExtendedStartSession(1, 1, nullptr);
  ASSERT_GT(s, 0);
  IBUTTON_DIR_PATH a = Dir({"A   "});
  ASSERT_EQ(1, g_sim.TMChangeDirectory(s, st(), 0, &a));
  IBUTTON_ENTRY f = Entry("F   ", 1);

  // With no job created, there is nothing to execute.
  EXPECT_EQ(IBSIM_ERR_NO_JOB, g_sim.TMDoProgramJob(s, st()));
  ASSERT_EQ(1, g_sim.TMCreateProgramJob(s, st()));
  EXPECT_EQ(1, g_sim.TMDeleteFile(s, st(), &f));
  WriteFile(s, "F   ", 1, "new");
  EXPECT_EQ("new", ReadFile(s, "F   ", 1)) << "the session sees its staged job";
  EXPECT_EQ("old", DeviceFile(1, 1, "A\\F.1")) << "the device does not, yet";
  EXPECT_EQ(1, g_sim.TMDoProgramJob(s, st()));
  EXPECT_EQ("new", DeviceFile(1, 1, "A\\F.1"));

  // A second TMCreateProgramJob drops the pending job.
  ASSERT_EQ(1, g_sim.TMCreateProgramJob(s, st()));
  EXPECT_EQ(1, g_sim.TMDeleteFile(s, st(), &f));
  // Re-creating the job drops the staged deletion, so executing the new, empty job leaves "new" on
  // the device.
  ASSERT_EQ(1, g_sim.TMCreateProgramJob(s, st()));
  EXPECT_EQ(1, g_sim.TMDoProgramJob(s, st()));
  EXPECT_EQ("new", DeviceFile(1, 1, "A\\F.1"));

  // Ending the session drops a pending job.
  ASSERT_EQ(1, g_sim.TMCreateProgramJob(s, st()));
  EXPECT_EQ(1, g_sim.TMDeleteFile(s, st(), &f));
  g_sim.TMEndSession(s);
  EXPECT_EQ("new", DeviceFile(1, 1, "A\\F.1"));

  // A directly written device has no jobs: changes land at once.
  ASSERT_EQ(1, g_sim.IBSIM_insert_device(1, 2, nullptr, 64, 0));
  ASSERT_EQ(1, g_sim.IBSIM_put_file(1, 2, "G", "x", 1));
  s = g_sim.TMExtendedStartSession(2, 1, nullptr);
  ASSERT_GT(s, 0);
  // A directly written device accepts no job (0), so the deletion below lands at once.
  EXPECT_EQ(0, g_sim.TMCreateProgramJob(s, st()));
  IBUTTON_ENTRY g = Entry("G   ", 0);
  EXPECT_EQ(1, g_sim.TMDeleteFile(s, st(), &g));
  EXPECT_EQ("<absent>", DeviceFile(1, 2, "G"));
  g_sim.TMEndSession(s);
}

TEST_F(Ibfs32SimTest, AStateBufferHoldsOneSessionsPlace) {
  for (int n = 1; n <= 2; ++n) {
    ASSERT_EQ(1, g_sim.IBSIM_insert_device(1, n, nullptr, 64, 0));
    ASSERT_EQ(1, g_sim.IBSIM_put_file(1, n, "A\\F.1", "data", 4));
  }
  int32_t s1 = g_sim.TMExtendedStartSession(1, 1, nullptr);
  int32_t s2 = g_sim.TMExtendedStartSession(2, 1, nullptr);
  ASSERT_GT(s1, 0);
  ASSERT_GT(s2, 0);
  IBUTTON_DIR_PATH a = Dir({"A   "});
  IBUTTON_ENTRY f = Entry("F   ", 1);

  // Shared buffer: the second session's call takes it over.
  ASSERT_EQ(1, g_sim.TMChangeDirectory(s1, st(), 0, &a));
  // Both sessions use one buffer, so s2's TMFirst overwrites the place s1 had set in KEYS' sibling
  // A.
  EXPECT_EQ(1, g_sim.TMFirst(s2, st()));
  EXPECT_EQ(IBSIM_ERR_NOT_FOUND, g_sim.TMOpenFile(s1, st(), &f)) << "s1 is back in the root";

  // One buffer each: both keep their places.
  std::vector<uint8_t> other(IBUTTON_STATE_BUFFER_SIZE, 0);
  ASSERT_EQ(1, g_sim.TMChangeDirectory(s1, st(), 0, &a));
  // With its own buffer, s2 leaves s1's place in A untouched.
  EXPECT_EQ(1, g_sim.TMFirst(s2, other.data()));
  int16_t h = g_sim.TMOpenFile(s1, st(), &f);
  EXPECT_GE(h, 0);
  g_sim.TMEndSession(s1);
  g_sim.TMEndSession(s2);
}

TEST_F(Ibfs32SimTest, DevicesPersistInSimHome) {
  testsupport::ScratchDir home;
  // With NORDAIO_SIM_HOME set, devices are kept in a file "ibfs32" under that directory.
  SetEnv("NORDAIO_SIM_HOME", home.path().c_str());
  ASSERT_EQ(1, g_sim.SIM_init_defaults());
  ASSERT_EQ(1, g_sim.IBSIM_put_file(IBSIM_DEFAULT_PORT_TYPE, IBSIM_DEFAULT_PORT_NUM, "KEYS\\mk.1", "abc", 3));
  EXPECT_TRUE(testsupport::FileExists(home.Path("ibfs32")));
  EXPECT_EQ(1, g_sim.SIM_init_defaults()) << "a second init keeps the device";

  // Without the variable the simulator does not see the persisted device; setting it again brings
  // the device back.
  SetEnv("NORDAIO_SIM_HOME", nullptr);
  EXPECT_EQ("<absent>", DeviceFile(IBSIM_DEFAULT_PORT_TYPE, IBSIM_DEFAULT_PORT_NUM, "KEYS\\mk.1"));

  SetEnv("NORDAIO_SIM_HOME", home.path().c_str());
  EXPECT_EQ("abc", DeviceFile(IBSIM_DEFAULT_PORT_TYPE, IBSIM_DEFAULT_PORT_NUM, "KEYS\\mk.1"));
  char text[1024];
  int n = g_sim.SIM_describe(text, sizeof(text));
  ASSERT_GT(n, 0);
  std::string d(text);
  EXPECT_NE(std::string::npos, d.find(IBSIM_DEFAULT_ROM)) << d;
  // The description spells the extension with three digits and follows it with the size in bytes.
  EXPECT_NE(std::string::npos, d.find("\\KEYS\\mk.001 3")) << d;

  // SIM_reset also removes the persisted device, even while the home is set.
  g_sim.SIM_reset();
  EXPECT_EQ("<absent>", DeviceFile(IBSIM_DEFAULT_PORT_TYPE, IBSIM_DEFAULT_PORT_NUM, "KEYS\\mk.1"));
  // Unset so that no later test uses the scratch directory, which is removed when home goes out of
  // scope.
  SetEnv("NORDAIO_SIM_HOME", nullptr);
}

TEST_F(Ibfs32SimTest, FaultsAndTrace) {
  ASSERT_EQ(1, g_sim.IBSIM_insert_device(1, 1, nullptr, 64, 0));
  int32_t s = g_sim.TMExtendedStartSession(1, 1, nullptr);
  ASSERT_GT(s, 0);
  g_sim.IBSIM_clear_trace();
  // Only the second TMOpenFile call answers -99; the calls before and after it run normally.
  g_sim.IBSIM_fail_call("TMOpenFile", 2, -99);
  IBUTTON_ENTRY e = Entry("mk  ", 1);
  EXPECT_EQ(IBSIM_ERR_NOT_FOUND, g_sim.TMOpenFile(s, st(), &e));
  EXPECT_EQ(-99, g_sim.TMOpenFile(s, st(), &e));
  EXPECT_EQ(IBSIM_ERR_NOT_FOUND, g_sim.TMOpenFile(s, st(), &e));
  // The failed call is counted too: 3 calls in all.
  EXPECT_EQ(3, g_sim.IBSIM_call_count("TMOpenFile"));
  char trace[512];
  g_sim.IBSIM_trace(trace, sizeof(trace));
  // A trace line holds the function name, the session id, and the entry as 'name'.extension,
  // ending in a newline.
  EXPECT_NE(nullptr, strstr(trace, ("TMOpenFile s=" + std::to_string(s) + " file='mk  '.1\n").c_str())) << trace;
  g_sim.TMEndSession(s);
}

}  // namespace
