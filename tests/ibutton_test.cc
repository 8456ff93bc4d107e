// The Touch Memory back-end against the simulated file-system library:
// path parsing, port choice and the port cache, busy ports, the stream
// method with its write-back (directories, program jobs, the old file kept
// through every failure), the storage API on iButton paths, and a key
// store on an iButton.
// This program links the library's internals statically: the exports are
// plain functions here, not imports from the DLL.
#if !defined(NORDAIO_BUILDING)
#define NORDAIO_BUILDING
#endif

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "crypto/bio/bss_tm.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "include/nordaio.h"
#include "sim/ibfs32/ibfs32_sim.h"
#include "sim/norda/norda_sim.h"
#include "tests/support/alloc_hooks.h"
#include "tests/support/sim_loader.h"

namespace {

IBSIM_API g_sim;

const ERR_CODE kWriteBackFailed = ERR_PACK(7, IBUTTON_F_FILE_CLOSE, 2);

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

// The TMEX default-port settings: the registry values on Windows, their
// environment stand-ins elsewhere. NULL removes a value.
void SetDefaultPort(const char *number, const char *type) {
#if defined(_WIN32)
  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, IBUTTON_SETTINGS_KEY, 0, nullptr, 0,
                                           KEY_SET_VALUE, nullptr, &key, nullptr));
  const char *names[2] = {"DefaultPortNum", "DefaultPortType"};
  const char *values[2] = {number, type};
  for (int i = 0; i < 2; ++i) {
    if (values[i] == nullptr)
      RegDeleteValueA(key, names[i]);
    else
      RegSetValueExA(key, names[i], 0, REG_SZ, reinterpret_cast<const BYTE *>(values[i]),
                     static_cast<DWORD>(strlen(values[i]) + 1));
  }
  RegCloseKey(key);
#else
  SetEnv("NORDAIO_TMEX_DEFAULT_PORT_NUM", number);
  SetEnv("NORDAIO_TMEX_DEFAULT_PORT_TYPE", type);
#endif
}

std::vector<ERR_CODE> DrainQueue() {
  std::vector<ERR_CODE> codes;
  for (ERR_CODE c; (c = ERR_pop_error(nullptr, nullptr, nullptr, nullptr)) != 0;) codes.push_back(c);
  return codes;
}

bool Contains(const std::vector<ERR_CODE> &v, ERR_CODE c) { return std::find(v.begin(), v.end(), c) != v.end(); }

std::string SimTrace() {
  int n = g_sim.IBSIM_trace(nullptr, 0);
  std::string s(static_cast<size_t>(n) + 1, '\0');
  g_sim.IBSIM_trace(&s[0], n + 1);
  s.resize(static_cast<size_t>(n));
  return s;
}

std::vector<std::string> TraceLines() {
  std::vector<std::string> lines;
  std::istringstream in(SimTrace());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The function names of the trace, in call order.
std::vector<std::string> TraceCalls() {
  std::vector<std::string> calls;
  for (const std::string &l : TraceLines()) calls.push_back(l.substr(0, l.find(' ')));
  return calls;
}

// Session starts of the trace as "number/type".
std::vector<std::string> Starts() {
  std::vector<std::string> out;
  for (const std::string &l : TraceLines()) {
    int n, t;
    if (sscanf(l.c_str(), "TMExtendedStartSession num=%d type=%d", &n, &t) == 2)
      out.push_back(std::to_string(n) + "/" + std::to_string(t));
  }
  return out;
}

std::string DeviceFile(const char *path, int type = 1, int number = 1) {
  std::vector<char> buf(20000);
  int n = g_sim.IBSIM_get_file(type, number, path, buf.data(), static_cast<int>(buf.size()));
  if (n < 0) return "<absent>";
  return std::string(buf.data(), static_cast<size_t>(std::min(n, 20000)));
}

std::string DeviceTree(int type = 1, int number = 1) {
  char buf[4096];
  int n = g_sim.IBSIM_list(type, number, buf, sizeof(buf));
  return n < 0 ? "<no device>" : std::string(buf);
}

std::string Name(const char *four) { return std::string(four, IBUTTON_NAME_LEN); }

class IbuttonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Never touch a developer's persistent devices.
    SetEnv("NORDAIO_SIM_HOME", nullptr);
    ASSERT_TRUE(IBSIM_bind(&g_sim, SimModule("ibfs32.dll"), SimSymbol));
  }
  void SetUp() override {
    g_sim.IBSIM_reset();
    SetDefaultPort(nullptr, nullptr);
    // A fresh binding empties the port cache.
    IBUTTON_unload();
    ASSERT_EQ(1, IBUTTON_load());
    ERR_clear_queue();
  }
  void TearDown() override {
    EXPECT_EQ(0, g_sim.IBSIM_open_sessions()) << "a session was left open";
    if (!IBUTTON_bound()) IBUTTON_load();
    g_sim.IBSIM_reset();
    SetDefaultPort(nullptr, nullptr);
    ERR_clear_queue();
  }
  static void Device(int type, int number, int jobs = 0, int pages = 256) {
    ASSERT_EQ(1, g_sim.IBSIM_insert_device(type, number, nullptr, pages, jobs));
  }
};

// ---- Paths ------------------------------------------------------------------

TEST(IbuttonPath, Parsing) {
  const unsigned kChain = IBUTTON_EXACT_CHAIN, kEntry = IBUTTON_EXACT_ENTRY;
  struct Case {
    const char *path;
    int result;
    std::vector<const char *> dirs;
    const char *name;
    int ext;
    unsigned exact = kChain | kEntry;
  } cases[] = {
      {"iButton:\\KEYS\\mk.001", 1, {"KEYS"}, "mk  ", 1},
      {"iButton:\\0001.000", 1, {}, "0001", 0},
      {"iButton:\\KEYS", 1, {}, "KEYS", 0},
      {"IBUTTON:\\keys\\MK.001", 1, {"keys"}, "MK  ", 1},  // case kept
      {"ibutton:/KEYS/mk.001", 1, {"KEYS"}, "mk  ", 1},
      {"iButton:\\KEYS\\mk  .001", 1, {"KEYS"}, "mk  ", 1},  // key-store names
      {"iButton7 (port):\\A\\b.2", 1, {"A   "}, "b   ", 2},  // text before ':' ignored
      {"iButton:\\A\\x.255", 1, {"A   "}, "x   ", 255},
      {"iButton:\\A\\x.0000001", 1, {"A   "}, "x   ", 1},
      {"iButton:\\A\\x", 1, {"A   "}, "x   ", 0},
      {"iButton:\\A\\\\B\\c.1", 1, {"A   ", "    ", "B   "}, "c   ", 1},
      {"iButton:\\A\\\\c.1", 1, {"A   ", "    "}, "c   ", 1},  // not "iButton:\\A\\c.1"
      {"iButton:\\1\\2\\3\\4\\5\\6\\7\\8\\9\\10\\f.1", 1,
       {"1   ", "2   ", "3   ", "4   ", "5   ", "6   ", "7   ", "8   ", "9   ", "10  "}, "f   ", 1},
      // Names the device cannot hold exactly: the entry gets extension 127,
      // never another file's name, and the verdict says what can be held.
      {"iButton:\\abcde.001", 1, {}, "    ", 127, kChain},
      {"iButton:\\ABCDE\\mk.001", 1, {}, "mk  ", 127, 0},
      {"iButton:KEYS\\mk.001", 1, {}, "mk  ", 127, 0},
      {"iButton:mk.001", 1, {}, "    ", 127, 0},
      {"iButton:\\A\\x.300", 1, {"A   "}, "    ", 127, kChain},
      {"iButton:\\A\\x.256", 1, {"A   "}, "    ", 127, kChain},
      {"iButton:\\A\\ab.bin", 1, {"A   "}, "    ", 127, kChain},
      {"iButton:\\A\\x.", 1, {"A   "}, "    ", 127, kChain},
      {"iButton:\\A\\x.-1", 1, {"A   "}, "    ", 127, kChain},
      {"iButton:\\A\\x.+1", 1, {"A   "}, "    ", 127, kChain},
      {"iButton:\\A\\x. 1", 1, {"A   "}, "    ", 127, kChain},
      {"iButton:\\A\\x.1a", 1, {"A   "}, "    ", 127, kChain},
      {"iButton:\\A\\*.*", 1, {"A   "}, "    ", 127, kChain},  // a search pattern
      {"iButton:\\1\\2\\3\\4\\5\\6\\7\\8\\9\\10\\11\\f.1", 1,
       {"1   ", "2   ", "3   ", "4   ", "5   ", "6   ", "7   ", "8   ", "9   ", "10  "}, "f   ", 127, 0},
      // Not iButton paths.
      {"iButton\\KEYS\\mk.001", 0, {}, "    ", 0},
      {"eToken:\\KEYS\\mk.001", 0, {}, "    ", 0},
      {"iBut:\\x", 0, {}, "    ", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    int16_t number = -1, type = -1;
    IBUTTON_DIR_PATH dir;
    memset(&dir, 0, sizeof(dir));
    dir.ref = '\\';
    memset(dir.names, ' ', sizeof(dir.names));
    IBUTTON_ENTRY entry;
    memset(&entry, 0, sizeof(entry));
    memset(entry.name, ' ', sizeof(entry.name));
    unsigned exact = 99;
    ASSERT_EQ(c.result, IBUTTON_parse_path_exact(c.path, &number, &type, &dir, &entry, &exact));
    if (c.result == 0) continue;
    EXPECT_EQ(c.exact, exact);
    EXPECT_EQ(0, number);
    EXPECT_EQ(0, type);
    ASSERT_EQ(c.dirs.size(), dir.count);
    EXPECT_EQ('\\', dir.ref);
    for (size_t i = 0; i < c.dirs.size(); ++i) EXPECT_EQ(Name(c.dirs[i]), Name(dir.names[i])) << i;
    EXPECT_EQ(Name(c.name), Name(entry.name));
    EXPECT_EQ(c.ext, entry.ext);
  }
  int16_t number = -1, type = -1;
  EXPECT_EQ(1, IBUTTON_parse_path("iButton:\\x", &number, &type, nullptr, nullptr));
  EXPECT_EQ(0, number);

  // A path cut to the copy's size names nothing exactly, even when the cut
  // leaves a well-formed name ("mk" of "mk.001").
  for (size_t pad : {250u, 300u}) {
    std::string cut = "iButton" + std::string(pad, 'x') + ":\\KEYS\\mk.001";
    SCOPED_TRACE(cut.size());
    unsigned exact = 99;
    IBUTTON_DIR_PATH dir;
    memset(&dir, 0, sizeof(dir));
    IBUTTON_ENTRY entry;
    memset(&entry, 0, sizeof(entry));
    EXPECT_EQ(1, IBUTTON_parse_path_exact(cut.c_str(), nullptr, nullptr, &dir, &entry, &exact));
    EXPECT_EQ(0u, exact);
    EXPECT_EQ(IBUTTON_EXT_DIR, entry.ext);
    EXPECT_EQ(0, IBUTTON_check_name(cut.c_str(), 1));
  }
  EXPECT_FALSE(DrainQueue().empty());
}

// ---- Ports --------------------------------------------------------------------

TEST_F(IbuttonTest, PortScanOrderAndCache) {
  Device(2, 3);
  g_sim.IBSIM_clear_trace();
  int16_t number = -1, type = -1;
  ASSERT_EQ(1, IBUTTON_select_port(&number, &type));
  EXPECT_EQ(3, number);
  EXPECT_EQ(2, type);
  std::vector<std::string> expected;
  for (int n = 1; n <= 15; ++n) expected.push_back(std::to_string(n) + "/1");
  for (int n = 1; n <= 3; ++n) expected.push_back(std::to_string(n) + "/2");
  EXPECT_EQ(expected, Starts());
  EXPECT_EQ(1, g_sim.IBSIM_call_count("TMSetup"));

  // Cached: the working port is not opened again.
  g_sim.IBSIM_clear_trace();
  ASSERT_EQ(1, IBUTTON_select_port(&number, &type));
  EXPECT_EQ(3, number);
  EXPECT_EQ(17u, Starts().size()) << "the ports before it are tried again";
  EXPECT_EQ(0, g_sim.IBSIM_call_count("TMSetup"));
  EXPECT_EQ(1, IBUTTON_port_cache_count());

  // TMSetup answering 0 leaves a port out; 2 counts as working.
  IBUTTON_unload();
  ASSERT_EQ(1, IBUTTON_load());
  Device(1, 4);
  Device(1, 6);
  ASSERT_EQ(1, g_sim.IBSIM_set_setup_result(1, 4, 0));
  ASSERT_EQ(1, g_sim.IBSIM_set_setup_result(1, 6, 2));
  ASSERT_EQ(1, IBUTTON_select_port(&number, &type));
  EXPECT_EQ(6, number);
  EXPECT_EQ(1, type);
  EXPECT_EQ(1, IBUTTON_port_cache_count());
}

TEST_F(IbuttonTest, DefaultPortFromTheSettings) {
  Device(1, 1);
  Device(1, 5);
  SetDefaultPort("5", "1");
  g_sim.IBSIM_clear_trace();
  int16_t number = -1, type = -1;
  ASSERT_EQ(1, IBUTTON_select_port(&number, &type));
  EXPECT_EQ(5, number);
  EXPECT_EQ(std::vector<std::string>{"5/1"}, Starts()) << "no scan";
  g_sim.IBSIM_clear_trace();
  ASSERT_EQ(1, IBUTTON_select_port(&number, &type));
  EXPECT_EQ(5, number);
  EXPECT_TRUE(Starts().empty()) << "found in the cache";

  // Invalid or unusable defaults: the scan runs (and finds 1/1 first).
  struct Case {
    const char *number, *type;
  } bad[] = {{"16", "1"}, {"-1", "1"}, {"5", "16"}, {"5", nullptr}, {"9", "1"}};
  for (const Case &c : bad) {
    SCOPED_TRACE(std::string(c.number) + "/" + (c.type ? c.type : "(none)"));
    IBUTTON_unload();
    ASSERT_EQ(1, IBUTTON_load());
    SetDefaultPort(c.number, c.type);
    g_sim.IBSIM_clear_trace();
    ASSERT_EQ(1, IBUTTON_select_port(&number, &type));
    EXPECT_EQ(1, number);
    EXPECT_EQ(1, type);
    std::vector<std::string> starts = Starts();
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ("1/1", starts.back());
  }
}

TEST_F(IbuttonTest, AFullCacheTriesNoNewPort) {
  for (int n = 1; n <= 11; ++n) Device(1, n);
  for (int n = 1; n <= 10; ++n) {
    SetDefaultPort(std::to_string(n).c_str(), "1");
    int16_t number = -1, type = -1;
    ASSERT_EQ(1, IBUTTON_select_port(&number, &type));
    ASSERT_EQ(n, number);
  }
  EXPECT_EQ(10, IBUTTON_port_cache_count());
  SetDefaultPort("11", "1");
  g_sim.IBSIM_clear_trace();
  EXPECT_EQ(0, IBUTTON_check_port(11, 1));
  EXPECT_TRUE(Starts().empty());
  int16_t number = -1, type = -1;
  ASSERT_EQ(1, IBUTTON_select_port(&number, &type));
  EXPECT_EQ(1, number) << "the scan takes the first cached port";
}

TEST_F(IbuttonTest, ABusyPortIsWaitedFor) {
  Device(1, 1);
  ASSERT_EQ(1, g_sim.IBSIM_put_file(1, 1, "KEYS\\mk.1", "abc", 3));
  ASSERT_EQ(1, g_sim.IBSIM_set_busy(1, 1, 0, 2000));
  g_sim.IBSIM_clear_trace();
  EXPECT_EQ(1, IBUTTON_file_exists("iButton:\\KEYS\\mk.001"));
  EXPECT_GT(g_sim.IBSIM_call_count("TMExtendedStartSession"), 10) << "the port was polled";

  // Busy throughout: the start gives up (after 10 seconds) with 0.
  ASSERT_EQ(1, g_sim.IBSIM_set_busy(1, 1, 0, 60000));
  EXPECT_EQ(0, IBUTTON_start_session(1, 1));
  g_sim.IBSIM_set_busy(1, 1, 0, 0);
}

TEST_F(IbuttonTest, UnboundBackEnd) {
  Device(1, 1);
  ASSERT_EQ(1, g_sim.IBSIM_put_file(1, 1, "F.1", "x", 1));
  IBUTTON_unload();
  g_sim.IBSIM_clear_trace();
  EXPECT_EQ(IBUTTON_UNBOUND, IBUTTON_start_session(1, 1));
  EXPECT_EQ(0, IBUTTON_file_exists("iButton:\\F.001"));
  EXPECT_EQ(0, CADB_file_exists("iButton:\\F.001"));
  char buf[4];
  EXPECT_EQ(-1, CADB_read_file("iButton:\\F.001", buf, sizeof(buf)));
  EXPECT_EQ(0, g_sim.IBSIM_call_count(nullptr)) << "nothing reaches the library";
}

// ---- Stream method ---------------------------------------------------------------

TEST_F(IbuttonTest, ReadingLoadsAtMost8192Bytes) {
  Device(1, 1, 0, 1024);
  std::string big(10000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 1);
  ASSERT_EQ(1, g_sim.IBSIM_put_file(1, 1, "KEYS\\big.1", big.data(), static_cast<int>(big.size())));
  std::vector<char> buf(20000);
  EXPECT_EQ(8192, CADB_read_file("iButton:\\KEYS\\big.001", buf.data(), static_cast<int>(buf.size())));
  EXPECT_EQ(0, memcmp(buf.data(), big.data(), 8192));
  EXPECT_EQ(8192, CADB_file_size("iButton:\\KEYS\\big.001"));

  BIO *b = CADB_open_bio("iButton:\\KEYS\\big.001", "rb");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(8192, BIO_ctrl(b, BIO_CTRL_PENDING, 0, nullptr));
  EXPECT_EQ(1, BIO_free(b));
  EXPECT_EQ(-1, CADB_file_size("iButton:\\KEYS\\none.001"));
}

// A file that reads could never give back whole is not written: the old
// file stays, and the largest file that reads back whole is written.
TEST_F(IbuttonTest, WritesLongerThanReadsGiveBackAreRefused) {
  Device(1, 1, 0, 1024);
  const char *path = "iButton:\\KEYS\\k.001";
  ASSERT_EQ(3, CADB_write_file(path, "old", 3));
  std::string over(8193, 'x'), max(8192, 'y');
  ERR_clear_queue();
  EXPECT_EQ(0, CADB_write_file(path, over.data(), static_cast<int>(over.size())));
  EXPECT_TRUE(Contains(DrainQueue(), kWriteBackFailed));
  char small[8];
  ASSERT_EQ(3, CADB_read_file(path, small, sizeof(small)));
  EXPECT_EQ(0, memcmp(small, "old", 3));

  ASSERT_EQ(8192, CADB_write_file(path, max.data(), static_cast<int>(max.size())));
  std::vector<char> buf(9000);
  ASSERT_EQ(8192, CADB_read_file(path, buf.data(), static_cast<int>(buf.size())));
  EXPECT_EQ(0, memcmp(buf.data(), max.data(), max.size()));
}

// A name the device cannot hold as written never reaches the file it
// would once have been cut to ("ab.bin" and "ab.txt" were both "ab",
// "mk.257" was "mk.001", an eleventh level was dropped): every operation
// refuses it with the name queued, and the other file stays as it was.
TEST_F(IbuttonTest, NamesTheDeviceCannotHoldAreRefused) {
  Device(1, 1);
  const std::string deep = "iButton:\\1\\2\\3\\4\\5\\6\\7\\8\\9\\10";
  const struct {
    std::string held;   // a file on the device
    std::string alias;  // a name that once reached it
  } cases[] = {
      {"iButton:\\KEYS\\ab", "iButton:\\KEYS\\ab.bin"},
      {"iButton:\\KEYS\\ab", "iButton:\\KEYS\\ab."},
      {"iButton:\\KEYS\\mk.001", "iButton:\\KEYS\\mk.257"},
      {"iButton:\\KEYS\\mk.001", "iButton:\\KEYS\\mk.+1"},
      {deep + "\\f.001", deep + "\\11\\f.001"},
  };
  const ERR_CODE kRefused = ERR_PACK(ERR_LIB_BIO, IBUTTON_F_FILE_OPEN, BIO_R_INVALID_ARGUMENT);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.alias);
    const std::string &held = c.held;
    ASSERT_EQ(3, CADB_write_file(held.c_str(), "old", 3));
    ERR_clear_queue();
    const char *a = c.alias.c_str();
    char buf[16];
    EXPECT_EQ(0, CADB_write_file(a, "new", 3));
    EXPECT_TRUE(Contains(DrainQueue(), kRefused)) << "write";
    EXPECT_EQ(-1, CADB_read_file(a, buf, sizeof(buf)));
    EXPECT_EQ(0, CADB_erase_file(a));
    EXPECT_TRUE(Contains(DrainQueue(), kRefused)) << "erase";
    EXPECT_EQ(0, CADB_file_exists(a));
    std::vector<std::string> listed;
    CADB_by_dir(a, 0, [](const char *p, void *u) -> int {
      static_cast<std::vector<std::string> *>(u)->push_back(p);
      return 1;
    }, &listed);
    EXPECT_TRUE(listed.empty()) << listed.front();
    ERR_clear_queue();
    ASSERT_EQ(3, CADB_read_file(held.c_str(), buf, sizeof(buf)));
    EXPECT_EQ(0, memcmp(buf, "old", 3));
  }

  // Directories: an eleventh level is not made, and a directory is not
  // removed under a name with an extension.
  ASSERT_EQ(1, CADB_mkdir("iButton:\\KEYS\\SUB"));
  EXPECT_EQ(0, CADB_mkdir((deep + "\\11").c_str()));
  EXPECT_EQ(0, CADB_rmdir("iButton:\\KEYS\\SUB.x", 0));
  EXPECT_EQ(1, CADB_is_dir("iButton:\\KEYS\\SUB"));
  EXPECT_EQ(std::string::npos, DeviceTree().find("11")) << DeviceTree();
  ERR_clear_queue();
}

TEST_F(IbuttonTest, StreamOperations) {
  Device(1, 1);
  ASSERT_EQ(1, g_sim.IBSIM_put_file(1, 1, "T.1", "ab\r\n\nrest", 9));
  BIO *b = CADB_open_bio("iButton:\\T.001", "r+b");
  ASSERT_NE(nullptr, b);
  char line[16];
  EXPECT_EQ(3, BIO_gets(b, line, sizeof(line)));  // CR LF becomes LF
  EXPECT_STREQ("ab\n", line);
  EXPECT_EQ(1, BIO_gets(b, line, sizeof(line)));
  EXPECT_STREQ("\n", line);
  EXPECT_EQ(2, BIO_write(b, "XY", 2));
  EXPECT_EQ("ab\r\n\nrest", DeviceFile("T.1")) << "nothing reaches the device before the commit";
  // The flush is the commit; the free then only releases.
  EXPECT_EQ(1, BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr));
  EXPECT_EQ("restXY", DeviceFile("T.1")) << "unread bytes followed by the new ones";
  ASSERT_EQ(1, g_sim.IBSIM_put_file(1, 1, "T.1", "other", 5));
  EXPECT_EQ(1, BIO_free(b));
  EXPECT_EQ("other", DeviceFile("T.1")) << "the free after a commit stores nothing";

  // A discarded stream stores nothing, neither at a flush nor at the free.
  b = CADB_open_bio("iButton:\\T.001", "wb");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(3, BIO_write(b, "new", 3));
  EXPECT_EQ(1, BIO_ctrl(b, BIO_C_DISCARD, 0, nullptr));
  EXPECT_EQ(1, BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr));
  EXPECT_EQ(1, BIO_free(b));
  EXPECT_EQ("other", DeviceFile("T.1"));

  // Without a commit the free stores the content, as it always did.
  b = CADB_open_bio("iButton:\\T.001", "r+b");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(2, BIO_write(b, "XY", 2));
  EXPECT_EQ(1, BIO_free(b));
  EXPECT_EQ("otherXY", DeviceFile("T.1"));

  // A write-only open touches no device; the free reports the failure.
  b = CADB_open_bio("iButton:\\T.001", "wb");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(-1, BIO_ctrl(b, BIO_CTRL_PENDING, 0, nullptr));
  ASSERT_EQ(1, g_sim.IBSIM_set_present(1, 1, 0));
  EXPECT_EQ(0, BIO_free(b));
  EXPECT_TRUE(Contains(DrainQueue(), kWriteBackFailed));
  ASSERT_EQ(1, g_sim.IBSIM_set_present(1, 1, 1));

  // Writing 0 bytes leaves an empty file.
  EXPECT_EQ(0, CADB_write_file("iButton:\\T.001", "", 0));
  EXPECT_EQ("", DeviceFile("T.1"));
  EXPECT_TRUE(DrainQueue().empty());
}

TEST_F(IbuttonTest, WriteBackCreatesMissingDirectoriesWithProgramJobs) {
  Device(1, 1, /*jobs=*/1);
  ASSERT_EQ(1, g_sim.IBSIM_make_dir(1, 1, "A"));
  g_sim.IBSIM_clear_trace();
  ASSERT_EQ(1, CADB_write_file("iButton:\\A\\b\\c\\0001.000", "x", 1));
  EXPECT_EQ("\\A\\\n\\A\\B\\\n\\A\\B\\C\\\n\\A\\B\\C\\0001.000 1\n", DeviceTree());

  // Each missing level: its own job around the creation.
  std::vector<std::string> mr;
  std::vector<std::string> calls = TraceCalls();
  std::vector<std::string> lines = TraceLines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (calls[i] != "TMDirectoryMR") continue;
    ASSERT_GT(i, 0u);
    ASSERT_LT(i + 1, lines.size());
    EXPECT_EQ("TMCreateProgramJob", calls[i - 1]);
    EXPECT_EQ("TMDoProgramJob", calls[i + 1]);
    mr.push_back(lines[i].substr(lines[i].find("name=")));
  }
  EXPECT_EQ((std::vector<std::string>{"name='B   '.0", "name='C   '.0"}), mr);
  EXPECT_EQ(3, g_sim.IBSIM_call_count("TMDoProgramJob")) << "two directories and the file";

  // Names in small letters: directories are created in capitals, the
  // file keeps its name, and the same path reads it back.
  ASSERT_EQ(3, CADB_write_file("IBUTTON:\\keys\\mk.001", "abc", 3));
  EXPECT_EQ("abc", DeviceFile("KEYS\\mk.1"));
  EXPECT_NE(std::string::npos, DeviceTree().find("\\KEYS\\mk.001 3\n"));
  char buf[8];
  EXPECT_EQ(3, CADB_read_file("iButton:\\keys\\mk.001", buf, sizeof(buf)));
}

// A fault at each vendor call of a write-back, in turn: the failure is
// reported and the device holds the old file; a success leaves the new one.
TEST_F(IbuttonTest, AFaultAtAnyWriteBackCallNeverLosesTheFile) {
  const char *kPath = "iButton:\\KEYS\\mk.001";
  const std::string kOld = "old content", kNew = "new, longer content";
  struct Variant {
    int jobs;
    bool old_file;  // and its directory
  } variants[] = {{0, true}, {1, true}, {0, false}, {1, false}};
  // Failing one of these always fails the write.
  const std::vector<std::string> must_fail = {"TMExtendedStartSession", "TMFirst", "TMOpenFile", "TMReadFile",
                                              "TMDeleteFile", "TMCreateFile", "TMWriteFile", "TMDoProgramJob",
                                              "TMDirectoryMR"};
  for (const Variant &v : variants) {
    auto prepare = [&]() {
      Device(1, 1, v.jobs);
      if (v.old_file) {
        ASSERT_EQ(1, g_sim.IBSIM_put_file(1, 1, "KEYS\\mk.1", kOld.data(), static_cast<int>(kOld.size())));
      }
    };
    const std::string old_state = v.old_file ? kOld : "<absent>";
    // The calls of a clean write-back.
    prepare();
    BIO *b = CADB_open_bio(kPath, "wb");
    ASSERT_NE(nullptr, b);
    ASSERT_EQ(static_cast<int>(kNew.size()), BIO_write(b, kNew.data(), static_cast<int>(kNew.size())));
    g_sim.IBSIM_clear_trace();
    ASSERT_EQ(1, BIO_free(b));
    ASSERT_EQ(kNew, DeviceFile("KEYS\\mk.1"));
    std::vector<std::string> calls = TraceCalls();

    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i] == "TMEndSession") continue;  // its result is not looked at
      int nth = static_cast<int>(std::count(calls.begin(), calls.begin() + static_cast<long>(i) + 1, calls[i]));
      SCOPED_TRACE("jobs " + std::to_string(v.jobs) + (v.old_file ? ", old file" : ", no old file") +
                   ": fault at " + calls[i] + " #" + std::to_string(nth));
      prepare();
      ERR_clear_queue();
      b = CADB_open_bio(kPath, "wb");
      ASSERT_NE(nullptr, b);
      BIO_write(b, kNew.data(), static_cast<int>(kNew.size()));
      g_sim.IBSIM_fail_call(calls[i].c_str(), nth, -1);
      int r = BIO_free(b);
      g_sim.IBSIM_clear_faults();
      std::string now = DeviceFile("KEYS\\mk.1");
      if (r == 1) {
        EXPECT_EQ(kNew, now);
      } else {
        EXPECT_EQ(old_state, now);
        EXPECT_TRUE(Contains(DrainQueue(), kWriteBackFailed));
      }
      // On a directly written device the last deletion is the shadow's,
      // once the file is whole: tried again, it fails nothing.
      bool shadow_drop = v.jobs == 0 && calls[i] == "TMDeleteFile" && nth == (v.old_file ? 2 : 1);
      if (!shadow_drop && std::find(must_fail.begin(), must_fail.end(), calls[i]) != must_fail.end()) {
        EXPECT_EQ(0, r);
      }
      EXPECT_EQ(-1, g_sim.IBSIM_get_file(1, 1, "KEYS\\NDSW.126", nullptr, 0)) << "a shadow was left behind";
      EXPECT_EQ(0, g_sim.IBSIM_open_sessions());
    }
  }
}

int CountPaths(const char *, void *user) {
  ++*static_cast<int *>(user);
  return 1;
}

// A session whose end fails counts as ended: the port is not left held
// (the next operation does not wait for it) and the failure is queued. A
// search whose TMNextFile fails midway fails the listing.
TEST_F(IbuttonTest, AFailedSessionEndOrSearchStepIsReported) {
  Device(1, 1);
  const char *path = "iButton:\\KEYS\\mk.001";
  ASSERT_EQ(3, CADB_write_file(path, "old", 3));
  ERR_clear_queue();
  g_sim.IBSIM_fail_call("TMEndSession", 1, -1);
  EXPECT_EQ(3, CADB_write_file(path, "new", 3));
  g_sim.IBSIM_clear_faults();
  EXPECT_EQ(0, g_sim.IBSIM_open_sessions());
  char buf[8] = {};
  EXPECT_EQ(3, CADB_read_file(path, buf, sizeof(buf)));
  EXPECT_STREQ("new", buf);

  ASSERT_EQ(2, CADB_write_file("iButton:\\KEYS\\b.001", "bb", 2));
  ASSERT_EQ(2, CADB_write_file("iButton:\\KEYS\\c.001", "cc", 2));
  ERR_clear_queue();
  g_sim.IBSIM_fail_call("TMNextFile", 1, -1);
  int entries = 0;
  EXPECT_EQ(0, CADB_by_dir("iButton:\\KEYS", 0, CountPaths, &entries));
  g_sim.IBSIM_clear_faults();
  EXPECT_FALSE(DrainQueue().empty());
  entries = 0;
  EXPECT_EQ(1, CADB_by_dir("iButton:\\KEYS", 0, CountPaths, &entries));
  EXPECT_EQ(3, entries) << "no shadow is listed";
}

// The name NDSW.126 is the library's: a write to it is refused; a file
// there that the library did not write is read and left alone.
TEST_F(IbuttonTest, TheShadowNameIsReserved) {
  Device(1, 1);
  EXPECT_GE(0, CADB_write_file("iButton:\\KEYS\\NDSW.126", "x", 1));
  EXPECT_EQ(-1, g_sim.IBSIM_get_file(1, 1, "KEYS\\NDSW.126", nullptr, 0));
  ASSERT_EQ(1, g_sim.IBSIM_put_file(1, 1, "KEYS\\NDSW.126", "foreign", 7));
  ASSERT_EQ(3, CADB_write_file("iButton:\\KEYS\\mk.001", "new", 3));
  EXPECT_EQ("foreign", DeviceFile("KEYS\\NDSW.126"));
  char buf[16] = {};
  EXPECT_EQ(7, CADB_read_file("iButton:\\KEYS\\NDSW.126", buf, sizeof(buf)));
  int entries = 0;
  EXPECT_EQ(1, CADB_by_dir("iButton:\\KEYS", 0, CountPaths, &entries));
  EXPECT_EQ(2, entries);
  ERR_clear_queue();
}

TEST_F(IbuttonTest, AllocationFailuresLoseNothing) {
  Device(1, 1);
  int16_t number, type;
  ASSERT_EQ(1, IBUTTON_select_port(&number, &type));
  const std::string kOld = "old", kNew = "new content";
  const int len = static_cast<int>(kNew.size());
  long runs = testsupport::ForEachAllocationFailure([&] {
    ASSERT_EQ(1, g_sim.IBSIM_put_file(1, 1, "KEYS\\mk.1", kOld.data(), static_cast<int>(kOld.size())));
    int r = CADB_write_file_ex("iButton:\\KEYS\\mk.001", kNew.data(), len, 0, nullptr);
    if (r == len) {
      EXPECT_EQ(kNew, DeviceFile("KEYS\\mk.1"));
    } else {
      EXPECT_EQ(0, r);
      EXPECT_EQ(kOld, DeviceFile("KEYS\\mk.1"));
    }
    char buf[32];
    int got = CADB_read_file_ex("iButton:\\KEYS\\mk.001", buf, sizeof(buf), 0, nullptr);
    if (got >= 0) {
      EXPECT_EQ(r == len ? kNew : kOld, std::string(buf, static_cast<size_t>(got)));
    }
    ERR_clear_queue();
  });
  EXPECT_GT(runs, 5);
  EXPECT_EQ(0, g_sim.IBSIM_open_sessions());

  // The file record of an open cannot be had.
  BIO *b = BIO_new(BIO_s_touch_memory());
  ASSERT_NE(nullptr, b);
  {
    testsupport::CountingHooks hooks;
    hooks.FailAt(1);
    EXPECT_EQ(0, BIO_ctrl(b, BIO_C_SET_FILENAME, BIO_MODE_CLOSE | BIO_MODE_READ,
                          const_cast<char *>("iButton:\\KEYS\\mk.001")));
  }
  EXPECT_TRUE(Contains(DrainQueue(), ERR_PACK(7, IBUTTON_F_FILE_OPEN, 33)));
  EXPECT_EQ(1, BIO_free(b));
}

// ---- Storage API on iButton paths -----------------------------------------------

int Collect(const char *path, void *user) {
  static_cast<std::vector<std::string> *>(user)->push_back(path);
  return 1;
}

TEST_F(IbuttonTest, StorageApi) {
  Device(1, 1);
  ASSERT_EQ(1, g_sim.IBSIM_put_file(1, 1, "KEYS\\mk.1", "key", 3));
  ASSERT_EQ(1, g_sim.IBSIM_put_file(1, 1, "KEYS\\0001", "z", 1));
  ASSERT_EQ(1, g_sim.IBSIM_make_dir(1, 1, "KEYS\\SUB"));

  // Queries.
  EXPECT_EQ(1, CADB_is_file("iButton:\\KEYS\\mk.001"));
  EXPECT_EQ(0, CADB_is_dir("iButton:\\KEYS\\mk.001"));
  EXPECT_EQ(1, CADB_is_dir("iButton:\\keys"));
  EXPECT_EQ(1, CADB_is_dir("iButton:\\KEYS\\sub"));
  EXPECT_EQ(1, CADB_is_dir("iButton:\\NONE\\")) << "a trailing separator reads as a directory";
  EXPECT_EQ(0, CADB_file_exists("iButton:\\KEYS\\none.001"));
  EXPECT_EQ(0, CADB_file_exists("iButton:\\KEYS\\abcde.001"));
  EXPECT_FALSE(DrainQueue().empty()) << "a name the device cannot hold is refused";
  EXPECT_EQ(1, CADB_access("iButton:\\KEYS\\mk.001", 6));

  // Listing: ".%03i" for extensions 1..255, none for 0, directories only
  // when asked for.
  std::vector<std::string> seen;
  EXPECT_EQ(1, CADB_by_dir("iButton:\\KEYS", 0, Collect, &seen));
  EXPECT_EQ((std::vector<std::string>{"iButton:\\KEYS\\mk.001", "iButton:\\KEYS\\0001"}), seen);
  seen.clear();
  EXPECT_EQ(1, CADB_by_dir("iButton:/KEYS", CADB_DIR_WITH_DIRS, Collect, &seen));
  EXPECT_EQ(3u, seen.size());
  EXPECT_EQ("iButton:\\KEYS\\SUB.127", seen.back());
  seen.clear();
  EXPECT_EQ(1, CADB_by_dir("iButton:\\KEYS\\mk.001", 0, Collect, &seen));
  EXPECT_EQ(std::vector<std::string>{"iButton:\\KEYS\\mk.001"}, seen);

  // mkdir through the marker file, which does not stay.
  EXPECT_EQ(1, CADB_mkdir("iButton:\\KEYS\\NEW"));
  EXPECT_EQ(1, CADB_is_dir("iButton:\\KEYS\\NEW"));
  EXPECT_EQ(std::string::npos, DeviceTree().find("NEW\\0001"));
  EXPECT_EQ(1, CADB_mkdir("iButton:\\KEYS"));
  EXPECT_EQ(0, CADB_mkdir("iButton:\\KEYS\\mk.001"));
  EXPECT_EQ(1, CADB_rmdir("iButton:\\KEYS\\NEW", 0));
  EXPECT_EQ(0, CADB_is_dir("iButton:\\KEYS\\NEW"));

  // Erase: zeros are written, then the file is deleted.
  g_sim.IBSIM_clear_trace();
  EXPECT_EQ(1, CADB_erase_file("iButton:\\KEYS\\mk.001"));
  EXPECT_EQ("<absent>", DeviceFile("KEYS\\mk.1"));
  std::string trace = SimTrace();
  size_t zeros = trace.find("TMWriteFile");
  ASSERT_NE(std::string::npos, zeros);
  EXPECT_NE(std::string::npos, trace.find("len=3", zeros));
  EXPECT_NE(std::string::npos, trace.find("TMDeleteFile", zeros));
  EXPECT_EQ(1, CADB_erase_file("iButton:\\KEYS\\mk.001")) << "nothing to erase";
  EXPECT_TRUE(DrainQueue().empty());
  EXPECT_EQ(1, CADB_erase_file("iButton:\\NONE\\mk.001")) << "no such directory";
  EXPECT_TRUE(DrainQueue().empty());

  // A device that does not answer cannot say the file is gone.
  ASSERT_EQ(3, CADB_write_file("iButton:\\KEYS\\mk.002", "key", 3));
  ASSERT_EQ(1, g_sim.IBSIM_set_present(1, 1, 0));
  EXPECT_EQ(0, CADB_erase_file("iButton:\\KEYS\\mk.002"));
  EXPECT_FALSE(DrainQueue().empty());
  ASSERT_EQ(1, g_sim.IBSIM_set_present(1, 1, 1));
  EXPECT_EQ("key", DeviceFile("KEYS\\mk.2"));
}

// Every path a listing yields reads back as the entry it was listed for:
// blanks inside a name stay, and the extension is written out wherever the
// name alone would read as another entry ("x.12" as x with extension 12,
// "." and ".." as the directory and its parent).
TEST_F(IbuttonTest, ListedPathsReadBackAsTheirOwnEntries) {
  Device(1, 1);
  const struct {
    const char *on_device;  // the simulator's spelling: the name, '.', the extension
    const char *listed;
    const char *content;
  } files[] = {
      {"a b", "iButton:\\a b", "a blank inside the name"},
      {"x.12.000", "iButton:\\x.12.000", "x.12 without extension"},
      {"x.12", "iButton:\\x.012", "x with extension 12"},
      {"..000", "iButton:\\..000", "a file named ."},
      {"...000", "iButton:\\...000", "a file named .."},
      {"mk.1", "iButton:\\mk.001", "a plain name"},
      {"0001", "iButton:\\0001", "a plain name without extension"},
  };
  std::vector<std::string> want;
  for (const auto &f : files) {
    ASSERT_EQ(1, g_sim.IBSIM_put_file(1, 1, f.on_device, f.content, static_cast<int>(strlen(f.content))))
        << f.on_device;
    want.push_back(f.listed);
  }
  std::vector<std::string> seen;
  EXPECT_EQ(1, CADB_by_dir("iButton:\\", 0, Collect, &seen));
  std::sort(seen.begin(), seen.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, seen);
  for (const auto &f : files) {
    SCOPED_TRACE(f.listed);
    char buf[64] = {};
    ASSERT_EQ(static_cast<int>(strlen(f.content)), CADB_read_file(f.listed, buf, sizeof(buf) - 1));
    EXPECT_STREQ(f.content, buf);
  }
}

// A last name with a '.' of its own ("X.1") reads as the file X with
// extension 1 and, where a directory is meant, as the directory X.1: the
// directory operations reach that directory, never the file beside it nor
// the directory X.
TEST_F(IbuttonTest, DirectoryNamesWithADot) {
  Device(1, 1);
  ASSERT_EQ(1, g_sim.IBSIM_put_file(1, 1, "KEYS\\X.1", "file", 4));  // X, extension 1
  ASSERT_EQ(1, g_sim.IBSIM_make_dir(1, 1, "KEYS\\X"));
  EXPECT_EQ(1, CADB_mkdir("iButton:\\KEYS\\X.1")) << "the file is not in the way";
  EXPECT_EQ(1, CADB_mkdir("iButton:\\KEYS\\X.1")) << "there already";
  ASSERT_EQ(2, CADB_write_file("iButton:\\KEYS\\X.1\\f", "in", 2));
  EXPECT_NE(std::string::npos, DeviceTree().find("\\KEYS\\X.1\\f.000")) << DeviceTree();
  // Written with a final separator, the name is the directory's only.
  std::vector<std::string> seen;
  EXPECT_EQ(1, CADB_by_dir("iButton:\\KEYS\\X.1\\", 0, Collect, &seen));
  EXPECT_EQ(std::vector<std::string>{"iButton:\\KEYS\\X.1\\f"}, seen);

  EXPECT_EQ(0, CADB_rmdir("iButton:\\KEYS\\X.1", 0)) << "not empty";
  ASSERT_EQ(1, CADB_erase_file("iButton:\\KEYS\\X.1\\f"));
  EXPECT_EQ(1, CADB_rmdir("iButton:\\KEYS\\X.1", 0));
  EXPECT_EQ(0, CADB_rmdir("iButton:\\KEYS\\X.1\\", 0)) << "gone: nothing to remove";
  EXPECT_EQ(std::string::npos, DeviceTree().find("X.1\\")) << DeviceTree();
  EXPECT_EQ(1, CADB_is_dir("iButton:\\KEYS\\X")) << "the directory X stays";
  EXPECT_EQ("file", DeviceFile("KEYS\\X.1"));
  EXPECT_EQ(0, CADB_rmdir("iButton:\\", 0)) << "the root is no directory to remove";

  // A file whose name is four blanks is no stand-in for the directory.
  ASSERT_EQ(1, g_sim.IBSIM_put_file(1, 1, "KEYS\\Y.2\\ .000", "blank", 5));
  ASSERT_EQ(1, g_sim.IBSIM_put_file(1, 1, "KEYS\\Y.2\\g", "g", 1));
  seen.clear();
  EXPECT_EQ(1, CADB_by_dir("iButton:\\KEYS\\Y.2\\", 0, Collect, &seen));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ((std::vector<std::string>{"iButton:\\KEYS\\Y.2\\.000", "iButton:\\KEYS\\Y.2\\g"}), seen);
  ERR_clear_queue();
}

// The callback of a listing runs after the device session has ended, so
// that it may use the same token; file types come from the directory
// search.
int CollectWithSessions(const char *path, void *user) {
  auto *seen = static_cast<std::vector<std::string> *>(user);
  seen->push_back(std::string(path) + (g_sim.IBSIM_open_sessions() != 0 ? " (session open)" : ""));
  return 1;
}

TEST_F(IbuttonTest, ListingCallbacksRunWithoutASessionAndTypesComeFromTheSearch) {
  Device(1, 1);
  ASSERT_EQ(1, g_sim.IBSIM_put_file(1, 1, "mk.1", "k", 1));
  ASSERT_EQ(1, g_sim.IBSIM_put_file(1, 1, "file.5", "f", 1));
  ASSERT_EQ(1, g_sim.IBSIM_make_dir(1, 1, "KEYS"));
  std::vector<std::string> seen;
  EXPECT_EQ(1, CADB_by_dir("iButton:\\", CADB_DIR_WITH_DIRS, CollectWithSessions, &seen));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ((std::vector<std::string>{"iButton:\\KEYS.127", "iButton:\\file.005", "iButton:\\mk.001"}), seen);

  EXPECT_EQ(CADB_MODE_DIR, CADB_ibutton_file_mode("iButton:\\Keys")) << "matched without regard to case";
  EXPECT_EQ(CADB_MODE_FILE, CADB_ibutton_file_mode("iButton:/mk.001"));
  EXPECT_EQ(0, CADB_ibutton_file_mode("iButton:\\file")) << "extension 5 is no directory";
  EXPECT_EQ(CADB_MODE_DIR, CADB_ibutton_file_mode("iButton:\\nowhere\\"));
  EXPECT_EQ(0, CADB_ibutton_file_mode("iButton:"));
  EXPECT_EQ(0, g_sim.IBSIM_open_sessions());
}

TEST_F(IbuttonTest, SearchesOnTwoPortsKeepTheirOwnPlaces) {
  Device(1, 1);
  Device(1, 2);
  ASSERT_EQ(1, g_sim.IBSIM_put_file(1, 1, "D\\A.1", "x", 1));
  ASSERT_EQ(1, g_sim.IBSIM_put_file(1, 1, "D\\B.1", "x", 1));
  ASSERT_EQ(1, g_sim.IBSIM_put_file(1, 2, "E\\C.1", "x", 1));
  SetDefaultPort("1", "1");
  IBUTTON_FINDER one, two;
  ASSERT_GT(IBUTTON_find_first("iButton:\\D\\*.*", &one), 0);
  SetDefaultPort("2", "1");
  ASSERT_GT(IBUTTON_find_first("iButton:\\E\\*.*", &two), 0);
  EXPECT_EQ(Name("C   "), Name(two.parse.entry.name));
  // The first search continues where it was, in its own directory.
  ASSERT_GT(IBUTTON_find_next(&one), 0);
  EXPECT_EQ(Name("B   "), Name(one.parse.entry.name));
  EXPECT_EQ(0, IBUTTON_find_next(&two));
  IBUTTON_find_close(&one);
  IBUTTON_find_close(&two);

  // An empty directory answers 0; the session still ends at the close.
  ASSERT_EQ(1, g_sim.IBSIM_make_dir(1, 2, "EMPT"));
  EXPECT_EQ(0, IBUTTON_find_first("iButton:\\EMPT\\*.*", &two));
  EXPECT_EQ(1, g_sim.IBSIM_open_sessions());
  IBUTTON_find_close(&two);
}

TEST_F(IbuttonTest, ThreadsTakeTurnsOnTheDevice) {
  Device(1, 1);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 10; ++i) {
        std::string path = "iButton:\\T" + std::to_string(t) + "\\f.00" + std::to_string(i % 3);
        std::string data = "thread " + std::to_string(t) + " round " + std::to_string(i);
        if (CADB_write_file(path.c_str(), data.data(), static_cast<int>(data.size())) !=
            static_cast<int>(data.size()))
          ++failures;
        char buf[64];
        int n = CADB_read_file(path.c_str(), buf, sizeof(buf));
        if (n != static_cast<int>(data.size()) || std::string(buf, static_cast<size_t>(n)) != data) ++failures;
      }
      ERR_clear_queue();
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(0, failures.load());
}

// ---- Key store ------------------------------------------------------------------

TEST_F(IbuttonTest, KeyStoreOnAnIbutton) {
  void *norda = SimModule("norda.dll");
  ASSERT_NE(nullptr, norda);
  auto make_pse = SimFunction<NORDASIM_make_pse_fn>(norda, "NORDASIM_make_pse");
  auto reset = SimFunction<NORDASIM_reset_fn>(norda, "NORDASIM_reset");
  auto set_path = SimFunction<norda_PSE_CTX_set_path_fn>(norda, "PSE_CTX_set_path");
  auto set_mkey = SimFunction<norda_PSE_CTX_set_bytes_fn>(norda, "PSE_CTX_set_mkey");
  auto set_masks = SimFunction<norda_PSE_CTX_set_bytes_fn>(norda, "PSE_CTX_set_masks");
  auto set_kek = SimFunction<norda_PSE_CTX_set_bytes_fn>(norda, "PSE_CTX_set_kek");
  auto ctx_free = SimFunction<norda_PSE_CTX_free_fn>(norda, "PSE_CTX_free");
  ASSERT_TRUE(make_pse && reset && set_path && set_mkey && set_masks && set_kek && ctx_free);
  reset();

  unsigned char mk[64], ma[1024], ke[1024], ra[36];
  int mkl = sizeof(mk), mal = sizeof(ma), kel = sizeof(ke);
  ASSERT_EQ(1, make_pse(7, mk, &mkl, ma, &mal, ke, &kel, ra));
  Device(1, 1);

  PSE_CTX *w = PSE_CTX_new();
  ASSERT_NE(nullptr, w);
  ASSERT_EQ(1, set_path(w, "iButton:\\KEYS"));
  ASSERT_EQ(1, set_mkey(w, mk, mkl));
  ASSERT_EQ(1, set_masks(w, ma, mal));
  ASSERT_EQ(1, set_kek(w, ke, kel));
  EXPECT_EQ(1, PSE_CTX_write(w));
  ctx_free(w);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(mk), static_cast<size_t>(mkl)), DeviceFile("KEYS\\mk.1"));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(ma), static_cast<size_t>(mal)), DeviceFile("KEYS\\mask.1"));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(ke), static_cast<size_t>(kel)), DeviceFile("KEYS\\kek.1"));

  // Reading it back opens the key store and saves the new random state.
  PSE_CTX *r = PSE_CTX_new();
  ASSERT_NE(nullptr, r);
  ASSERT_EQ(1, set_path(r, "iButton:\\KEYS"));
  EXPECT_EQ(1, PSE_CTX_read(r));
  ctx_free(r);
  EXPECT_EQ(36u, DeviceFile("KEYS\\rand.1").size());
  EXPECT_EQ("\\KEYS\\\n\\KEYS\\mk.001 " + std::to_string(mkl) + "\n\\KEYS\\mask.001 " + std::to_string(mal) +
                "\n\\KEYS\\kek.001 " + std::to_string(kel) + "\n\\KEYS\\rand.001 36\n",
            DeviceTree());
  reset();
}

}  // namespace
