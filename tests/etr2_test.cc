// The eToken R2 back-end over the simulated etapi library: paths and reader
// choice, the stream with its write-back, the direct operations through the
// storage API, the library's errors, and a key store on an eToken R2.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto/bio/bss_et.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/nordaio/pin_memory.h"
#include "include/nordaio.h"
#include "sim/etapi/etapi_sim.h"
#include "sim/norda/norda_sim.h"
#include "tests/support/alloc_hooks.h"
#include "tests/support/sim_loader.h"

namespace {

const char kR0[] = "AKS ifdh 0";

struct QueuedError {
  unsigned lib, func, reason;
  std::string file;
  bool operator==(const QueuedError &o) const {
    return lib == o.lib && func == o.func && reason == o.reason && (file.empty() || o.file.empty() || file == o.file);
  }
};
std::ostream &operator<<(std::ostream &os, const QueuedError &e) {
  return os << "(" << e.lib << "," << e.func << "," << e.reason << (e.file.empty() ? "" : "," + e.file) << ")";
}

// The calling thread's queue, oldest first; empties it.
std::vector<QueuedError> Queue() {
  std::vector<QueuedError> out;
  const char *file = nullptr;
  int line = 0;
  for (ERR_CODE c; (c = ERR_pop_error(&file, &line, nullptr, nullptr)) != 0;)
    out.push_back({ERR_GET_LIB(c), ERR_GET_FUNC(c), ERR_GET_REASON(c), file != nullptr ? file : ""});
  return out;
}

class Etr2 : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.Bind(SimModule("etapi.dll"), SimSymbol));
    ASSERT_TRUE(ETR2_bound()) << "the back-end did not bind at attach";
    sim.reset();
    ASSERT_EQ(sim.add_reader(kR0), 1);
    ASSERT_EQ(sim.insert_token(kR0, ETR2SIM_TOKEN_R2, "R2-T", nullptr), 1);
    ERR_clear_queue();
    nordaio::PinForget(CADB_PATH_ETR2, nullptr);
  }
  void TearDown() override {
    // Every context the back-end opened was closed again.
    EXPECT_EQ(sim.open_sessions(), 0);
    sim.reset();
    ERR_clear_queue();
  }

  std::vector<std::string> Calls() {
    std::vector<char> buf(static_cast<size_t>(sim.trace(nullptr, 0)) + 1);
    sim.trace(buf.data(), static_cast<int>(buf.size()));
    std::vector<std::string> lines;
    std::string all(buf.data());
    for (size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1)
      lines.push_back(all.substr(pos, nl - pos));
    return lines;
  }
  // The readers that ETOKEN_init was asked for, in order.
  std::vector<std::string> Inits() {
    std::vector<std::string> out;
    for (const std::string &c : Calls())
      if (c.compare(0, 19, "ETOKEN_init reader=") == 0) out.push_back(c.substr(19));
    return out;
  }
  std::string Content(const char *chain, const char *reader = kR0) {
    int n = sim.get_file(reader, chain, nullptr, 0);
    if (n < 0) return "<absent>";
    std::string s(static_cast<size_t>(n), '\0');
    sim.get_file(reader, chain, &s[0], n);
    return s;
  }
  int Write(const char *path, const std::string &data) {
    return CADB_write_file(path, data.data(), static_cast<int>(data.size()));
  }

  Etr2SimApi sim = {};
};

// ---- Paths and readers ------------------------------------------------------------

TEST(Etr2Paths, NormalisationAndTokenPath) {
  struct Case {
    const char *path, *normalized, *chain;
  } cases[] = {
      {"eTR2:\\aaaa\\a001", "eTR2:\\3f00\\e007\\aaaa\\a001", "3f00e007aaaaa001"},
      {"eTR2 1:/3f00", "eTR2 1:/3f00", "3f00"},
      {"eTR2:\\", "eTR2:\\3f00\\e007", "3f00e007"},
      {"etr2:/a001", "etr2:/3f00\\e007\\a001", "3f00e007a001"},
      {"eTR2:/3F00/0001", "eTR2:/3F00/0001", "3F000001"},  // letter case ignored
      {"eTR2/My Reader:/3f00/e007/a001", "eTR2/My Reader:/3f00/e007/a001", "3f00e007a001"},
      {"eTR2/My Reader:/a001", "eTR2/My Reader:/3f00\\e007\\a001", "3f00e007a001"},
      {"eTR2:\\x:/a001", "eTR2:\\3f00\\e007\\x:/a001", "3f00e007x:a001"},  // ":\" before ":/"
      {"eTR2 no pair", "eTR2 no pair", "eTR2 no pair"},
      {"C:\\dir\\a001", "C:\\dir\\a001", "dira001"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    char out[CADB_PATH_BUF];
    ASSERT_EQ(ETR2_normalize_path(out, c.path), out);
    EXPECT_STREQ(out, c.normalized);
    char *chain = ETR2_token_path(out);
    ASSERT_NE(chain, nullptr);
    EXPECT_STREQ(chain, c.chain);
    LIB_free(chain);
  }
  char out[CADB_PATH_BUF];
  EXPECT_EQ(ETR2_normalize_path(nullptr, "eTR2:\\"), nullptr);
  EXPECT_EQ(ETR2_normalize_path(out, nullptr), nullptr);
  // Refused when the input or the normalised form exceeds 260 characters.
  std::string p = "eTR2:\\" + std::string(244, 'a');  // 250 characters
  EXPECT_EQ(ETR2_normalize_path(out, p.c_str()), out);
  EXPECT_EQ(strlen(out), 260u);
  p += "a";
  EXPECT_EQ(ETR2_normalize_path(out, p.c_str()), nullptr);
  p = "eTR2:/3f00" + std::string(250, 'a');  // 260 characters, no prefix added
  EXPECT_EQ(ETR2_normalize_path(out, p.c_str()), nullptr);
  p.pop_back();
  EXPECT_EQ(ETR2_normalize_path(out, p.c_str()), out);
}

TEST(Etr2Paths, ReaderNames) {
  const std::string long_name(300, 'R');
  const std::string long_path = "eTR2/" + long_name + ":/3f00";
  struct Case {
    const char *normalized;
    int index;
    std::string name;
    int attempts;
  } cases[] = {
      {"eTR2:\\3f00\\e007\\a001", 0, "AKS ifdh 0", 10},
      {"eTR2:\\3f00\\e007\\a001", 7, "AKS ifdh 7", 10},
      {"eTR2 3:\\3f00", 0, "AKS ifdh 3", 1},
      {"eTR2  3:\\3f00", 5, "AKS ifdh 3", 1},  // spaces skipped, the index does not count
      {"eTR2 12:\\3f00", 0, "AKS ifdh 1", 1},  // only the first digit
      {"eTR2/My Reader:/3f00", 4, "My Reader", 10},
      {"eTR2\\My Reader:\\3f00", 0, "My Reader", 10},
      {"eTR2/A:\\B:/3f00", 0, "A:\\B", 10},  // ":/" is looked for first
      {"eTR2/No end", 2, "AKS ifdh 2", 10},    // a name nothing ends counts as empty
      {"eTR2 x:\\3f00", 1, "AKS ifdh 1", 10},  // any other reader part too
      {long_path.c_str(), 0, std::string(255, 'R'), 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.normalized);
    char name[ETR2_READER_NAME_MAX + 1];
    EXPECT_EQ(ETR2_reader_name(c.normalized, c.index, name), c.attempts);
    EXPECT_EQ(std::string(name), c.name);
  }
}

TEST_F(Etr2, ReadersAreTriedWhileInitSucceedsAndThePathIsAbsent) {
  for (const char *r : {"AKS ifdh 1", "AKS ifdh 2", "AKS ifdh 3", "My Reader"}) {
    ASSERT_EQ(sim.add_reader(r), 1);
    ASSERT_EQ(sim.insert_token(r, ETR2SIM_TOKEN_R2, r, nullptr), 1);
  }
  ASSERT_EQ(sim.put_file("AKS ifdh 2", "3f00e007a001", "on 2", 4), 1);
  ASSERT_EQ(sim.put_file("AKS ifdh 3", "3f00e007a002", "on 3", 4), 1);
  ASSERT_EQ(sim.put_file("My Reader", "3f00e007a003", "mine", 4), 1);
  const std::vector<std::string> r0123 = {"AKS ifdh 0", "AKS ifdh 1", "AKS ifdh 2", "AKS ifdh 3"};
  struct Case {
    const char *path;
    int mode;
    std::vector<std::string> inits;
    bool errors;  // a reader that cannot be opened ended the search
  } cases[] = {
      {"eTR2:\\a001", CADB_MODE_FILE, {"AKS ifdh 0", "AKS ifdh 1", "AKS ifdh 2"}, false},
      {"eTR2:/3F00/E007", CADB_MODE_DIR, {"AKS ifdh 0"}, false},
      // Absent everywhere: the search stops at the first reader that
      // cannot be opened, with its errors.
      {"eTR2:\\a009", 0, {"AKS ifdh 0", "AKS ifdh 1", "AKS ifdh 2", "AKS ifdh 3", "AKS ifdh 4"}, true},
      {"eTR2 3:\\a002", CADB_MODE_FILE, {"AKS ifdh 3"}, false},
      {"eTR2  3:\\a001", 0, {"AKS ifdh 3"}, false},
      {"eTR2 12:\\a001", 0, {"AKS ifdh 1"}, false},
      {"eTR2 7:\\a001", 0, {"AKS ifdh 7"}, true},
      {"eTR2/My Reader:/3f00/e007/a003", CADB_MODE_FILE, {"My Reader"}, false},
      // A written reader is asked again for every attempt.
      {"eTR2/My Reader:/a001", 0, std::vector<std::string>(10, "My Reader"), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    sim.clear_trace();
    EXPECT_EQ(ETR2_file_mode(c.path), c.mode);
    EXPECT_EQ(Inits(), c.inits);
    EXPECT_EQ(CADB_file_exists(c.path), c.mode != 0 ? 1 : 0);
    EXPECT_EQ(CADB_is_dir(c.path), c.mode == CADB_MODE_DIR ? 1 : 0);
    std::vector<QueuedError> q = Queue();
    if (c.errors) {
      ASSERT_GE(q.size(), 3u);
      EXPECT_EQ(q[0], (QueuedError{70, 100, ETR2SIM_R_READER_NOT_FOUND, "etapi/etoken.c"}));
      EXPECT_EQ(q[1], (QueuedError{70, 100, 33, "crypto/bio/bss_et"}));
      EXPECT_EQ(q[2], (QueuedError{32, BIO_F_BIO_CTRL, 2, "crypto/bio/bss_et"}));
    } else {
      EXPECT_TRUE(q.empty()) << q[0];
    }
  }
  // The token path the library is asked for.
  sim.clear_trace();
  ETR2_file_mode("eTR2:/3F00/0001");
  EXPECT_EQ(Calls()[1], "ETOKEN_is_file_exist path=3F000001");
}

TEST_F(Etr2, TokenQuestions) {
  ASSERT_EQ(sim.add_reader("AKS ifdh 2"), 1);
  sim.clear_trace();
  EXPECT_EQ(CADB_token_inserted("eTR2 2:\\aaaa\\a001"), 0);  // empty reader
  ASSERT_EQ(sim.insert_token("AKS ifdh 2", ETR2SIM_TOKEN_R2, "T2", nullptr), 1);
  sim.clear_trace();
  Queue();
  EXPECT_EQ(CADB_token_inserted("eTR2 2:\\aaaa\\a001"), 1);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"ETOKEN_init reader=AKS ifdh 2", "ETOKEN_is_file_exist path=3f00",
                                               "ETOKEN_get_file_info path=3f00", "ETOKEN_close"}));
  EXPECT_EQ(CADB_token_logout("eTR2 2:\\"), 0);
  EXPECT_EQ(CADB_is_token("eTR2:"), 1);
  int len = 10;
  char buf[10];
  EXPECT_EQ(CADB_token_get_label("eTR2:", buf, &len), 0);
  EXPECT_EQ(len, 10);
}

// ---- Write-back -------------------------------------------------------------------

TEST_F(Etr2, WritingCreatesMissingDirectories) {
  const std::string data(300, 'x');
  sim.clear_trace();
  EXPECT_EQ(Write("eTR2:\\aaaa\\a001", data), 300);
  // The directory is looked for and made; the new content goes to the
  // shadow fffe (with its 24-byte trailer) before the file, and the
  // shadow goes once the file is whole.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "ETOKEN_init reader=AKS ifdh 0",
                         "ETOKEN_get_config",
                         "ETOKEN_is_file_exist path=3f00e007aaaa",
                         "ETOKEN_is_file_exist path=3f00",
                         "ETOKEN_get_file_info path=3f00",
                         "ETOKEN_is_file_exist path=3f00e007",
                         "ETOKEN_get_file_info path=3f00e007",
                         "ETOKEN_is_file_exist path=3f00e007aaaa",
                         "ETOKEN_create_directory path=3f00e007aaaa arg=0",
                         "ETOKEN_is_file_exist path=3f00e007aaaafffe",
                         "ETOKEN_is_file_exist path=3f00e007aaaaa001",
                         "ETOKEN_create_file path=3f00e007aaaafffe size=324 attr=0",
                         "ETOKEN_write path=3f00e007aaaafffe offset=0 count=324",
                         "ETOKEN_create_file path=3f00e007aaaaa001 size=300 attr=0",
                         "ETOKEN_write path=3f00e007aaaaa001 offset=0 count=300",
                         "ETOKEN_is_file_exist path=3f00e007aaaafffe",
                         "ETOKEN_delete path=3f00e007aaaafffe",
                         "ETOKEN_close",
                     }));
  EXPECT_EQ(Content("3f00e007aaaaa001"), data);
  EXPECT_EQ(sim.node_kind(kR0, "3f00e007aaaafffe"), ETR2SIM_ABSENT);
  EXPECT_TRUE(Queue().empty());

  // Overwriting: the old content is read (to be put back should the new
  // one fail), the new one goes to the shadow, the old file is deleted and
  // created anew with the new size, the shadow deleted.
  sim.clear_trace();
  EXPECT_EQ(Write("eTR2:/aaaa/a001", "short"), 5);
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "ETOKEN_init reader=AKS ifdh 0",
                         "ETOKEN_get_config",
                         "ETOKEN_is_file_exist path=3f00e007aaaa",
                         "ETOKEN_get_file_info path=3f00e007aaaa",
                         "ETOKEN_is_file_exist path=3f00e007aaaafffe",
                         "ETOKEN_is_file_exist path=3f00e007aaaaa001",
                         "ETOKEN_get_file_info path=3f00e007aaaaa001",
                         "ETOKEN_read path=3f00e007aaaaa001 offset=0 count=300",
                         "ETOKEN_create_file path=3f00e007aaaafffe size=29 attr=0",
                         "ETOKEN_write path=3f00e007aaaafffe offset=0 count=29",
                         "ETOKEN_is_file_exist path=3f00e007aaaaa001",
                         "ETOKEN_delete path=3f00e007aaaaa001",
                         "ETOKEN_create_file path=3f00e007aaaaa001 size=5 attr=0",
                         "ETOKEN_write path=3f00e007aaaaa001 offset=0 count=5",
                         "ETOKEN_is_file_exist path=3f00e007aaaafffe",
                         "ETOKEN_delete path=3f00e007aaaafffe",
                         "ETOKEN_close",
                     }));
  EXPECT_EQ(Content("3f00e007aaaaa001"), "short");
  char buf[16] = {};
  EXPECT_EQ(CADB_read_file("eTR2:\\aaaa\\a001", buf, sizeof(buf)), 5);
  EXPECT_EQ(std::string(buf), "short");
  EXPECT_EQ(CADB_file_size("eTR2:\\aaaa\\a001"), 5);
  EXPECT_EQ(CADB_is_file("eTR2:\\aaaa\\a001"), 1);
  EXPECT_EQ(CADB_is_dir("eTR2:\\aaaa"), 1);
}

TEST_F(Etr2, NeverOverwritesADirectoryOrWritesBelowAFile) {
  ASSERT_EQ(sim.make_dir(kR0, "3f00e007aaaa"), 1);
  ASSERT_EQ(sim.put_file(kR0, "3f00e007a001", "file", 4), 1);
  for (const char *path : {"eTR2:\\aaaa", "eTR2:\\a001\\b001"}) {
    SCOPED_TRACE(path);
    Queue();
    EXPECT_EQ(Write(path, "data"), 0);
    std::vector<QueuedError> q = Queue();
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(q[0], (QueuedError{32, BIO_F_BIO_WRITE, 2, "crypto/bio/bss_et"}));
  }
  EXPECT_EQ(sim.node_kind(kR0, "3f00e007aaaa"), ETR2SIM_DIR);
  EXPECT_EQ(Content("3f00e007a001"), "file");
  EXPECT_EQ(sim.call_count("ETOKEN_delete"), 0);
}

TEST_F(Etr2, EmptyFiles) {
  sim.clear_trace();
  EXPECT_EQ(Write("eTR2:\\a001", ""), 0);
  EXPECT_TRUE(Queue().empty());  // 0 bytes written successfully
  EXPECT_EQ(Content("3f00e007a001"), "");
  // The file is created empty and never written; only the shadow (its
  // trailer) was.
  EXPECT_EQ(sim.call_count("ETOKEN_create_file"), 2);
  EXPECT_EQ(sim.call_count("ETOKEN_write"), 1);
  EXPECT_EQ(sim.node_kind(kR0, "3f00e007fffe"), ETR2SIM_ABSENT);

  sim.clear_trace();
  BIO *b = CADB_open_bio("eTR2:\\a001", "rb");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->size, 0);
  EXPECT_EQ(BIO_ctrl(b, BIO_CTRL_PENDING, 0, nullptr), 0);
  char c;
  EXPECT_EQ(BIO_read(b, &c, 1), 0);
  EXPECT_EQ(BIO_free(b), 1);
  EXPECT_EQ(sim.call_count("ETOKEN_read"), 0);
  EXPECT_EQ(CADB_file_size("eTR2:\\a001"), 0);
  // Rewriting an empty file reads nothing to keep either.
  sim.clear_trace();
  EXPECT_EQ(Write("eTR2:\\a001", "1"), 1);
  EXPECT_EQ(sim.call_count("ETOKEN_read"), 0);
}

TEST_F(Etr2, StreamOpenRules) {
  ASSERT_EQ(sim.put_file(kR0, "3f00e007a001", "hello", 5), 1);
  BIO *b = BIO_new(BIO_s_etoken_r2());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(BIO_ctrl(b, BIO_C_SET_TOKEN_FILE_ATTR, 7, nullptr), 0);  // no context yet
  EXPECT_EQ(BIO_ctrl(b, BIO_C_SET_FILENAME, BIO_MODE_CLOSE, const_cast<char *>("eTR2:\\a001")), 0);
  EXPECT_EQ(Queue(), (std::vector<QueuedError>{{32, BIO_F_BIO_CTRL, BIO_R_BAD_FOPEN_MODE, ""}}));
  ASSERT_EQ(BIO_ctrl(b, BIO_C_SET_FILENAME, 3, const_cast<char *>("eTR2:\\a001")), 1);
  EXPECT_EQ(b->size, 5);
  EXPECT_EQ(BIO_ctrl(b, BIO_CTRL_PENDING, 0, nullptr), 0);
  EXPECT_EQ(BIO_write(b, "x", 1), -1);  // opened for reading only
  char line[8];
  EXPECT_EQ(BIO_gets(b, line, sizeof(line)), 5);
  EXPECT_STREQ(line, "hello");

  // Reopening for writing keeps the context (one session); the attribute
  // word reaches the created file; a flush writes back and closes.
  sim.clear_trace();
  ASSERT_EQ(BIO_ctrl(b, BIO_C_SET_FILENAME, 5, const_cast<char *>("eTR2:\\a002")), 1);
  EXPECT_EQ(b->size, 5);  // the size field belongs to the last read open
  EXPECT_EQ(BIO_ctrl(b, BIO_C_SET_TOKEN_FILE_ATTR, 7, nullptr), 1);
  EXPECT_EQ(BIO_puts(b, "abc"), 3);
  EXPECT_EQ(BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr), 1);
  EXPECT_EQ(b->init, 0);
  EXPECT_EQ(Content("3f00e007a002"), "abc");
  EXPECT_EQ(sim.file_attr(kR0, "3f00e007a002"), 7);
  EXPECT_EQ(sim.call_count("ETOKEN_init"), 0);

  // A reopen that fails writes nothing back, not even under the earlier
  // open's mode.
  ASSERT_EQ(BIO_ctrl(b, BIO_C_SET_FILENAME, 5, const_cast<char *>("eTR2:\\a003")), 1);
  EXPECT_EQ(BIO_write(b, "zz", 2), 2);
  EXPECT_EQ(BIO_ctrl(b, BIO_C_SET_FILENAME, 3, const_cast<char *>("eTR2:\\a004")), 0);
  EXPECT_EQ(Content("3f00e007a003"), "zz");  // written back before the new open
  EXPECT_EQ(BIO_free(b), 1);
  EXPECT_EQ(sim.node_kind(kR0, "3f00e007a004"), ETR2SIM_ABSENT);
  Queue();

  // A digit reader whose card does not answer the configuration query.
  ASSERT_EQ(sim.add_reader("AKS ifdh 4"), 1);
  ASSERT_EQ(sim.insert_token("AKS ifdh 4", ETR2SIM_TOKEN_OTHER, "card", nullptr), 1);
  EXPECT_EQ(CADB_open_bio("eTR2 4:\\a001", "rb"), nullptr);
  EXPECT_EQ(Queue(), (std::vector<QueuedError>{{70, 101, ETR2SIM_R_NOT_SUPPORTED, "etapi/etoken.c"},
                                               {32, BIO_F_BIO_CTRL, 2, "crypto/bio/bss_et"}}));
}

TEST_F(Etr2, LibraryErrorsComeBeforeTheBackEndsOwn) {
  ASSERT_EQ(sim.put_file(kR0, "3f00e007a001", "old", 3), 1);
  struct Case {
    const char *name;
    const char *fault;  // vendor call made to fail (NULL: none)
    const char *write;  // path written, or NULL for a read of `read`
    const char *read;
    std::vector<QueuedError> head;  // the first entries of the queue
  } cases[] = {
      {"read of a missing file", nullptr, nullptr, "eTR2:\\a009",
       {{70, 102, ETR2SIM_R_NOT_FOUND, "etapi/etoken.c"}, {32, BIO_F_BIO_CTRL, 2, "crypto/bio/bss_et"}}},
      {"failing content read", "ETOKEN_read", nullptr, "eTR2:\\a001",
       {{70, 111, ETR2SIM_R_DEVICE_ERROR, ""}, {32, BIO_F_BIO_CTRL, 2, ""}}},
      {"failing file creation", "ETOKEN_create_file", "eTR2:\\a002", nullptr,
       {{70, 108, ETR2SIM_R_DEVICE_ERROR, ""}, {32, BIO_F_BIO_WRITE, 2, ""}}},
      {"failing directory creation", "ETOKEN_create_directory", "eTR2:\\bbbb\\a002", nullptr,
       {{70, 107, ETR2SIM_R_DEVICE_ERROR, ""}, {32, BIO_F_BIO_WRITE, 2, ""}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Queue();
    if (c.fault != nullptr) sim.fail_call(c.fault, 1, 0);
    if (c.write != nullptr) {
      EXPECT_EQ(Write(c.write, "new"), 0);
    } else {
      char buf[4];
      EXPECT_EQ(CADB_read_file(c.read, buf, 4), -1);
    }
    sim.clear_faults();
    std::vector<QueuedError> q = Queue();
    ASSERT_GE(q.size(), c.head.size());
    for (size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(q[i], c.head[i]) << i;
    for (size_t i = c.head.size(); i < q.size(); ++i) EXPECT_EQ(q[i].lib, 66u) << q[i];
  }
}

// A fault at each vendor call of a write in turn: afterwards the token holds
// either the new content (the write succeeded) or exactly the old one.
TEST_F(Etr2, AFaultAtAnyCallOfAWriteKeepsThePreviousContent) {
  const std::string old_content = "previous content";
  const std::string new_content = "the new content, longer than before";
  ASSERT_EQ(sim.put_file(kR0, "3f00e007a001", old_content.data(), static_cast<int>(old_content.size())), 1);
  sim.clear_trace();
  ASSERT_EQ(Write("eTR2:\\a001", old_content), static_cast<int>(old_content.size()));
  const std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 17u);  // as in WritingCreatesMissingDirectories: the shadow, then the file

  for (size_t k = 0; k < calls.size(); ++k) {
    std::string name = calls[k].substr(0, calls[k].find(' '));
    int nth = 0;
    for (size_t j = 0; j <= k; ++j)
      if (calls[j].compare(0, name.size() + 1, name + " ") == 0 || calls[j] == name) ++nth;
    SCOPED_TRACE(calls[k]);
    ASSERT_EQ(sim.put_file(kR0, "3f00e007a001", old_content.data(), static_cast<int>(old_content.size())), 1);
    Queue();
    sim.fail_call(name.c_str(), nth, 0);
    int r = Write("eTR2:\\a001", new_content);
    sim.clear_faults();
    if (name == "ETOKEN_close") {
      EXPECT_EQ(r, static_cast<int>(new_content.size()));  // its result is not looked at
      EXPECT_EQ(Content("3f00e007a001"), new_content);
      // The session the failed close left open goes with a fresh token.
      EXPECT_EQ(sim.open_sessions(), 1);
      sim.reset();
      ASSERT_EQ(sim.add_reader(kR0), 1);
      ASSERT_EQ(sim.insert_token(kR0, ETR2SIM_TOKEN_R2, "R2-T", nullptr), 1);
    } else if (r != 0) {
      // A fault once the file is whole (the shadow's deletion, tried
      // again) does not fail the write.
      EXPECT_EQ(r, static_cast<int>(new_content.size()));
      EXPECT_EQ(Content("3f00e007a001"), new_content);
      EXPECT_EQ(sim.node_kind(kR0, "3f00e007fffe"), ETR2SIM_ABSENT);
    } else {
      EXPECT_EQ(Content("3f00e007a001"), old_content);
      EXPECT_EQ(sim.node_kind(kR0, "3f00e007fffe"), ETR2SIM_ABSENT);
      EXPECT_FALSE(Queue().empty());
    }
  }
  // Not enough room for the new content: the old one is put back.
  ASSERT_EQ(sim.put_file(kR0, "3f00e007a001", old_content.data(), static_cast<int>(old_content.size())), 1);
  ASSERT_EQ(sim.set_capacity(kR0, static_cast<uint32_t>(old_content.size()) + 4), 1);
  Queue();
  EXPECT_EQ(Write("eTR2:\\a001", new_content), 0);
  EXPECT_EQ(Content("3f00e007a001"), old_content);
  std::vector<QueuedError> q = Queue();
  ASSERT_GE(q.size(), 2u);
  EXPECT_EQ(q[0], (QueuedError{70, 108, ETR2SIM_R_NO_SPACE, ""}));
  EXPECT_EQ(q[1], (QueuedError{32, BIO_F_BIO_WRITE, 2, ""}));
  sim.clear_faults();
}

TEST_F(Etr2, AllocationFailuresLoseNothingAndLeaveNoContentBehind) {
  const std::string old_content = "previous secret";
  const std::string new_content = "following secret!";
  long runs = testsupport::ForEachAllocationFailure([&] {
    ASSERT_EQ(sim.put_file(kR0, "3f00e007a001", old_content.data(), static_cast<int>(old_content.size())), 1);
    int r = Write("eTR2:\\a001", new_content);
    EXPECT_EQ(Content("3f00e007a001"), r == static_cast<int>(new_content.size()) ? new_content : old_content);
    EXPECT_EQ(sim.open_sessions(), 0);
    ERR_clear_queue();
  });
  EXPECT_GT(runs, 3);

  // Blocks that held a file's content are zeroed before their release:
  // the kept previous content and the stream's copies.
  ASSERT_EQ(sim.put_file(kR0, "3f00e007a001", old_content.data(), static_cast<int>(old_content.size())), 1);
  testsupport::CountingHooks hooks;
  hooks.WatchSecret("secret");
  EXPECT_EQ(Write("eTR2:\\a001", new_content), static_cast<int>(new_content.size()));
  char buf[64];
  EXPECT_EQ(CADB_read_file("eTR2:\\a001", buf, sizeof(buf)), static_cast<int>(new_content.size()));
  EXPECT_EQ(CADB_erase_file("eTR2:\\a001"), 1);
  EXPECT_EQ(hooks.secret_frees(), 0);
  EXPECT_EQ(hooks.live(), 0);
}

// Only the token's own "not there" lets an erase succeed without erasing:
// a failing existence query or no token at all answers 0 and keeps the file.
TEST_F(Etr2, EraseThatCannotReachTheFileFails) {
  ASSERT_EQ(sim.put_file(kR0, "3f00e007a001", "secret", 6), 1);
  sim.fail_call("ETOKEN_is_file_exist", 1, 0);
  ERR_clear_queue();
  EXPECT_EQ(CADB_erase_file("eTR2:\\a001"), 0);
  EXPECT_NE(ERR_pop_error(nullptr, nullptr, nullptr, nullptr), 0u);
  sim.clear_faults();
  EXPECT_EQ(sim.node_kind(kR0, "3f00e007a001"), ETR2SIM_FILE);
  ASSERT_EQ(sim.remove_token(kR0), 1);
  ERR_clear_queue();
  EXPECT_EQ(CADB_erase_file("eTR2:\\a001"), 0);
  EXPECT_NE(ERR_pop_error(nullptr, nullptr, nullptr, nullptr), 0u);
  ERR_clear_queue();
}

TEST_F(Etr2, EraseZeroesThenDeletesAndKeepsNothing) {
  ASSERT_EQ(sim.put_file(kR0, "3f00e007a001", "secret", 6), 1);
  sim.clear_trace();
  EXPECT_EQ(CADB_erase_file("eTR2:\\a001"), 1);
  EXPECT_EQ(sim.node_kind(kR0, "3f00e007a001"), ETR2SIM_ABSENT);
  std::vector<std::string> calls = Calls();
  // The zeros are written before the delete; nothing follows the delete
  // but the close, and no old content is read back for keeping.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 3], "ETOKEN_write path=3f00e007a001 offset=0 count=6");
  EXPECT_EQ(calls[calls.size() - 2], "ETOKEN_delete path=3f00e007a001");
  EXPECT_EQ(calls.back(), "ETOKEN_close");
  EXPECT_EQ(sim.call_count("ETOKEN_read"), 2);  // the size query's open and the erase's own

  // A failing zero write fails the erase; the file goes all the same.
  ASSERT_EQ(sim.put_file(kR0, "3f00e007a001", "secret", 6), 1);
  sim.fail_call("ETOKEN_write", 1, 0);
  EXPECT_EQ(CADB_erase_file("eTR2:\\a001"), 0);
  sim.clear_faults();
  EXPECT_NE(Content("3f00e007a001"), "secret");
  Queue();

  // After ETR2_delete, freeing the stream writes nothing.
  ASSERT_EQ(sim.put_file(kR0, "3f00e007a002", "x", 1), 1);
  BIO *b = CADB_open_bio("eTR2:\\a002", "r+b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ETR2_delete(b), 1);
  sim.clear_trace();
  EXPECT_EQ(BIO_free(b), 1);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"ETOKEN_close"}));
  EXPECT_EQ(sim.node_kind(kR0, "3f00e007a002"), ETR2SIM_ABSENT);
}

// ---- Directories and listing --------------------------------------------------------

int Collect(const char *path, void *user) {
  static_cast<std::vector<std::string> *>(user)->push_back(path);
  return 1;
}

TEST_F(Etr2, DirectoriesThroughTheStorageApi) {
  EXPECT_EQ(CADB_mkdir("eTR2:\\aaaa\\bbbb"), 1);
  EXPECT_EQ(sim.node_kind(kR0, "3f00e007aaaabbbb"), ETR2SIM_DIR);
  EXPECT_EQ(sim.node_kind(kR0, "3f00e007aaaabbbb0001"), ETR2SIM_ABSENT);  // marker erased
  ASSERT_EQ(sim.put_file(kR0, "3f00e007aaaaa001", "1", 1), 1);

  std::vector<std::string> seen;
  EXPECT_EQ(CADB_by_dir("eTR2:\\aaaa", 0, Collect, &seen), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"eTR2:\\aaaa\\bbbb", "eTR2:\\aaaa\\a001"}));
  seen.clear();
  EXPECT_EQ(CADB_by_dir("eTR2:\\aaaa\\a001", 0, Collect, &seen), 1);  // a file reports itself
  EXPECT_EQ(seen, (std::vector<std::string>{"eTR2:\\aaaa\\a001"}));

  EXPECT_EQ(CADB_rmdir("eTR2:\\aaaa\\a001", 0), 0);  // not a directory
  EXPECT_EQ(ETR2_rmdir("eTR2:\\aaaa\\a001"), 0);
  EXPECT_EQ(Content("3f00e007aaaaa001"), "1");
  EXPECT_EQ(CADB_rmdir("eTR2:\\aaaa\\bbbb", 0), 1);
  EXPECT_EQ(sim.node_kind(kR0, "3f00e007aaaabbbb"), ETR2SIM_ABSENT);
  Queue();
}

// ---- Stream arguments -------------------------------------------------------------------

TEST_F(Etr2, ThePinOfTheStreamArgumentsReachesTheLibrary) {
  ASSERT_EQ(sim.insert_token(kR0, ETR2SIM_TOKEN_R2, "R2-P", "1234"), 1);
  EXPECT_EQ(Write("eTR2:\\a001", "data"), 0);
  std::vector<QueuedError> q = Queue();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q[0], (QueuedError{70, 108, ETR2SIM_R_LOGIN_REQUIRED, ""}));

  // The back-end keeps its own copy of the PIN: the caller's text may go
  // once the open has returned.
  char pin[] = "1234";
  BIO *b = CADB_open_bio("eTR2:\\a001", "wb", CADB_ARG_PIN, pin);
  ASSERT_NE(b, nullptr);
  memset(pin, 'x', 4);
  EXPECT_EQ(BIO_write(b, "data", 4), 4);
  EXPECT_EQ(BIO_free(b), 1);
  EXPECT_EQ(Content("3f00e007a001"), "data");

  // A caller that holds the stream itself hands the stream arguments to
  // the next open with control command 143.
  char pin2[] = "1234";
  CADB_BIO_ARGS args = {CADB_ARG_PIN, pin2};
  b = BIO_new(BIO_s_etoken_r2());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(BIO_ctrl(b, BIO_C_SET_TOKEN_PASSWD_CB, 0, &args), 1);
  char path[] = "eTR2:\\a002";
  ASSERT_EQ(BIO_ctrl(b, BIO_C_SET_FILENAME, BIO_MODE_CLOSE | BIO_MODE_WRITE, path), 1);
  EXPECT_EQ(BIO_write(b, "more", 4), 4);
  EXPECT_EQ(BIO_free(b), 1);
  EXPECT_EQ(Content("3f00e007a002"), "more");
}

// The library logs in by itself with the PIN of the stream arguments. Once
// it reported that the token refused a PIN, no context is opened on that
// reader with that PIN again (the library could log in with it anywhere),
// in later calls too: the call fails at once with "wrong PIN", last error
// 28. Another PIN is handed on; a logout starts afresh.
TEST_F(Etr2, ARefusedPinOpensNoFurtherContext) {
  ASSERT_EQ(sim.insert_token(kR0, ETR2SIM_TOKEN_R2, "R2-P", "1234"), 1);
  auto write = [](const char *path, const char *pin) {
    return CADB_write_file_ex(path, "data", 4, CADB_ARG_PIN, const_cast<char *>(pin));
  };
  // Attached texts of the queue, one a line (empties it).
  auto texts = [] {
    std::string all;
    const char *text = nullptr;
    int flags = 0;
    while (ERR_pop_error(nullptr, nullptr, &text, &flags) != 0) {
      if (text != nullptr && text[0] != '\0') all += std::string(text) + "\n";
    }
    return all;
  };
  struct Step {
    const char *what;
    const char *path;
    const char *pin;  // NULL: CADB_token_logout
    int result;
    size_t inits;     // ETOKEN_init calls the step makes
    const char *text;
  } steps[] = {
      {"a wrong PIN", "eTR2:\\a001", "9999", 0, 1, "wrong PIN"},
      {"the same PIN, another file", "eTR2:\\a002", "9999", 0, 0, "refused before"},
      {"the same PIN, reader named", "eTR2 0:\\a001", "9999", 0, 0, "refused before"},
      {"logout", "eTR2 0:\\", nullptr, 0, 0, ""},
      {"the same PIN after the logout", "eTR2:\\a001", "9999", 0, 1, "wrong PIN"},
      {"the right PIN", "eTR2:\\a001", "1234", 4, 1, ""},
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.what);
    sim.clear_trace();
    ERR_clear_queue();
    ERR_set_thread_last_error(0);
    if (st.pin == nullptr) {
      CADB_token_logout(st.path);
      continue;
    }
    EXPECT_EQ(write(st.path, st.pin), st.result);
    EXPECT_EQ(Inits().size(), st.inits);
    std::string t = texts();
    if (st.result == 0) {
      EXPECT_EQ(ERR_get_thread_last_error(), LAST_ERROR_LOGIN);
      EXPECT_NE(t.find(st.text), std::string::npos) << t;
    }
  }
  EXPECT_EQ(Content("3f00e007a001"), "data");
  EXPECT_EQ(Content("3f00e007a002"), "<absent>");
  // Without a PIN the library says it needs one: "no PIN given".
  ASSERT_EQ(sim.insert_token(kR0, ETR2SIM_TOKEN_R2, "R2-Q", "1234"), 1);
  ERR_clear_queue();
  EXPECT_EQ(Write("eTR2:\\a003", "data"), 0);
  std::string t = texts();
  EXPECT_NE(t.find("no PIN given"), std::string::npos) << t;
}

// ---- Key store -------------------------------------------------------------------------

TEST_F(Etr2, KeyStoreOnAnEtokenR2) {
  void *norda = SimModule("norda.dll");
  ASSERT_NE(norda, nullptr);
  auto reset = SimFunction<NORDASIM_reset_fn>(norda, "NORDASIM_reset");
  auto make_pse = SimFunction<NORDASIM_make_pse_fn>(norda, "NORDASIM_make_pse");
  auto set_path = SimFunction<norda_PSE_CTX_set_path_fn>(norda, "PSE_CTX_set_path");
  auto set_mkey = SimFunction<norda_PSE_CTX_set_bytes_fn>(norda, "PSE_CTX_set_mkey");
  auto set_masks = SimFunction<norda_PSE_CTX_set_bytes_fn>(norda, "PSE_CTX_set_masks");
  auto set_kek = SimFunction<norda_PSE_CTX_set_bytes_fn>(norda, "PSE_CTX_set_kek");
  auto ctx_free = SimFunction<norda_PSE_CTX_free_fn>(norda, "PSE_CTX_free");
  ASSERT_TRUE(reset && make_pse && set_path && set_mkey && set_masks && set_kek && ctx_free);
  reset();

  unsigned char mkey[64], masks[1024], kek[1024];
  int mkey_len = sizeof(mkey), masks_len = sizeof(masks), kek_len = sizeof(kek);
  ASSERT_EQ(make_pse(7, mkey, &mkey_len, masks, &masks_len, kek, &kek_len, nullptr), 1);
  PSE_CTX *ctx = PSE_CTX_new();
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(set_path(ctx, "eTR2:\\aaaa"), 1);
  ASSERT_EQ(set_mkey(ctx, mkey, mkey_len), 1);
  ASSERT_EQ(set_masks(ctx, masks, masks_len), 1);
  ASSERT_EQ(set_kek(ctx, kek, kek_len), 1);
  EXPECT_EQ(PSE_CTX_write(ctx), 1);
  ctx_free(ctx);
  EXPECT_EQ(Content("3f00e007aaaaa001"), std::string(reinterpret_cast<char *>(mkey), mkey_len));
  EXPECT_EQ(Content("3f00e007aaaab001"), std::string(reinterpret_cast<char *>(masks), masks_len));
  EXPECT_EQ(Content("3f00e007aaaac001"), std::string(reinterpret_cast<char *>(kek), kek_len));

  // Read back from the token: the PSE opens and its random state is saved
  // beside it.
  ctx = PSE_CTX_new();
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(set_path(ctx, "eTR2:\\aaaa"), 1);
  EXPECT_EQ(PSE_CTX_read(ctx), 1) << (Queue().empty() ? "" : "errors queued");
  ctx_free(ctx);
  EXPECT_EQ(sim.get_file(kR0, "3f00e007aaaad001", nullptr, 0), NORDASIM_RAND_LEN);
  reset();
}

// ---- Binding ---------------------------------------------------------------------------

TEST_F(Etr2, UnboundBackEndAnswersAsMissing) {
  ASSERT_EQ(sim.put_file(kR0, "3f00e007a001", "x", 1), 1);
  ETR2_unload();
  EXPECT_FALSE(ETR2_bound());
  EXPECT_EQ(CADB_registered_backend(CADB_PATH_ETR2), nullptr);
  sim.clear_trace();
  EXPECT_EQ(CADB_open_bio("eTR2:\\a001", "rb"), nullptr);
  EXPECT_EQ(BIO_new(BIO_s_etoken_r2()), nullptr);
  EXPECT_EQ(ETR2_file_mode("eTR2:\\a001"), 0);
  EXPECT_EQ(CADB_file_exists("eTR2:\\a001"), 0);
  EXPECT_EQ(sim.call_count(nullptr), 0);
  EXPECT_EQ(ETR2_load(), 1);
  EXPECT_EQ(CADB_file_exists("eTR2:\\a001"), 1);
}

}  // namespace
