// Key-store transfer on disk against the simulated crypto library: file
// names per storage class, reading a PSE into a context (with the retry
// that drops a bad random state), writing a context's components, the
// failures, and the zeroing of every block that held key material.
// This program links the library's internals statically: the exports are
// plain functions here, not imports from the DLL.
#if !defined(NORDAIO_BUILDING)
#define NORDAIO_BUILDING
#endif

#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/norda.h"
#include "crypto/nordaio/pse.h"
#include "include/nordaio.h"
#include "sim/ibfs32/ibfs32_sim.h"
#include "sim/norda/norda_sim.h"
#include "tests/support/alloc_hooks.h"
#include "tests/support/faulty_files.h"
#include "tests/support/scratch.h"
#include "tests/support/sim_loader.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadWholeFile;
using testsupport::ScratchDir;
using testsupport::WriteWholeFile;

typedef std::string Bytes;

// The simulated crypto library's functions and controls that the tests use.
struct Sim {
  norda_PSE_CTX_free_fn PSE_CTX_free;
  norda_PSE_CTX_set_path_fn PSE_CTX_set_path;
  norda_PSE_CTX_set_bytes_fn PSE_CTX_set_mkey, PSE_CTX_set_masks, PSE_CTX_set_kek,
      PSE_CTX_set_rand;
  norda_PSE_rand_inited_fn PSE_rand_inited;
  NORDASIM_reset_fn reset;
  NORDASIM_call_count_fn call_count;
  NORDASIM_fail_call_fn fail_call;
  NORDASIM_set_rand_bad_fn set_rand_bad;
  NORDASIM_get_sbox_fn get_sbox;
  NORDASIM_last_read_fn last_read;
  NORDASIM_live_contexts_fn live_contexts;
  NORDASIM_make_pse_fn make_pse;
  NORDASIM_check_fn check;
};

struct Pse {
  Bytes mkey, masks, kek, rand;
};

const char *const kDiskNames[4] = {"mk.db3", "masks.db3", "kek.opq", "rand.opq"};

Bytes Of(const BUFFER *b) {
  if (b == nullptr || b->data == nullptr) return Bytes();
  return Bytes(reinterpret_cast<const char *>(b->data), static_cast<size_t>(b->length));
}

// The names in a directory.
std::set<std::string> Names(const std::string &dir) {
  std::set<std::string> out;
  for (const auto &e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

const unsigned char *U(const Bytes &b) { return reinterpret_cast<const unsigned char *>(b.data()); }

class PseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    void *m = SimModule("norda.dll");
    ASSERT_NE(m, nullptr);
    bool all = true;
    auto bind = [&](auto &slot, const char *name) {
      slot = SimFunction<std::remove_reference_t<decltype(slot)>>(m, name);
      if (slot == nullptr) {
        ADD_FAILURE() << "missing export " << name;
        all = false;
      }
    };
    bind(sim_.PSE_CTX_free, "PSE_CTX_free");
    bind(sim_.PSE_CTX_set_path, "PSE_CTX_set_path");
    bind(sim_.PSE_CTX_set_mkey, "PSE_CTX_set_mkey");
    bind(sim_.PSE_CTX_set_masks, "PSE_CTX_set_masks");
    bind(sim_.PSE_CTX_set_kek, "PSE_CTX_set_kek");
    bind(sim_.PSE_CTX_set_rand, "PSE_CTX_set_rand");
    bind(sim_.PSE_rand_inited, "PSE_rand_inited");
    bind(sim_.reset, "NORDASIM_reset");
    bind(sim_.call_count, "NORDASIM_call_count");
    bind(sim_.fail_call, "NORDASIM_fail_call");
    bind(sim_.set_rand_bad, "NORDASIM_set_rand_bad");
    bind(sim_.get_sbox, "NORDASIM_get_sbox");
    bind(sim_.last_read, "NORDASIM_last_read");
    bind(sim_.live_contexts, "NORDASIM_live_contexts");
    bind(sim_.make_pse, "NORDASIM_make_pse");
    bind(sim_.check, "NORDASIM_check");
    ASSERT_TRUE(all);
    sim_.reset();
    ERR_clear_queue();
    contexts_before_ = sim_.live_contexts();
  }

  void TearDown() override {
    for (PSE_CTX *c : contexts_) Free(c);
    EXPECT_EQ(sim_.live_contexts(), contexts_before_) << "a spare context was left behind";
    sim_.reset();
    ERR_drop_queue(0);
  }

  Pse MakePse(uint32_t seed) {
    unsigned char mk[64], ma[1024], ke[1024], ra[36];
    int mkl = sizeof(mk), mal = sizeof(ma), kel = sizeof(ke);
    EXPECT_EQ(sim_.make_pse(seed, mk, &mkl, ma, &mal, ke, &kel, ra), 1);
    Pse p;
    p.mkey.assign(reinterpret_cast<char *>(mk), static_cast<size_t>(mkl));
    p.masks.assign(reinterpret_cast<char *>(ma), static_cast<size_t>(mal));
    p.kek.assign(reinterpret_cast<char *>(ke), static_cast<size_t>(kel));
    p.rand.assign(reinterpret_cast<char *>(ra), sizeof(ra));
    return p;
  }

  // Writes the disk files of a PSE (the random state only if `with_rand`).
  void WritePse(const std::string &dir, const Pse &p, bool with_rand = true) {
    const Bytes *parts[4] = {&p.mkey, &p.masks, &p.kek, &p.rand};
    for (int k = 0; k < (with_rand ? 4 : 3); ++k) {
      ASSERT_TRUE(WriteWholeFile(dir + "/" + kDiskNames[k], *parts[k]));
    }
  }

  // A context from the export, on the PSE directory `dir` (none when
  // empty); released at the end of the test.
  PSE_CTX *Context(const std::string &dir) {
    PSE_CTX *c = PSE_CTX_new();
    EXPECT_NE(c, nullptr);
    if (c != nullptr) {
      contexts_.push_back(c);
      if (!dir.empty()) {
        EXPECT_EQ(sim_.PSE_CTX_set_path(c, dir.c_str()), 1);
      }
    }
    return c;
  }

  void SetComponents(PSE_CTX *c, const Pse &p) {
    ASSERT_EQ(sim_.PSE_CTX_set_mkey(c, U(p.mkey), static_cast<int>(p.mkey.size())), 1);
    ASSERT_EQ(sim_.PSE_CTX_set_masks(c, U(p.masks), static_cast<int>(p.masks.size())), 1);
    ASSERT_EQ(sim_.PSE_CTX_set_kek(c, U(p.kek), static_cast<int>(p.kek.size())), 1);
  }

  // Explicit file paths are this test's BUFFERs; they leave the context
  // before the crypto library releases it.
  void SetExplicitPath(PSE_CTX *c, int kind, const std::string &path) {
    explicit_.push_back(path);
    BUFFER b = {reinterpret_cast<unsigned char *>(&explicit_.back()[0]),
                static_cast<int32_t>(path.size())};
    buffers_.push_back(b);
    BUFFER *slot = &buffers_.back();
    BUFFER **field = kind == 0 ? &c->mkey_path : kind == 1 ? &c->masks_path
                     : kind == 2 ? &c->kek_path : &c->rand_path;
    *field = slot;
  }

  void Free(PSE_CTX *c) {
    c->mkey_path = c->masks_path = c->kek_path = c->rand_path = nullptr;
    sim_.PSE_CTX_free(c);
  }

  bool ValidRand(const Pse &p, const Bytes &state) {
    return sim_.check(NORDASIM_KIND_RAND, U(p.mkey), static_cast<int>(p.mkey.size()), U(state),
                      static_cast<int>(state.size())) == 1;
  }

  // The codes on this library's queue, oldest first; empties it.
  static std::vector<ERR_CODE> Queue() {
    std::vector<ERR_CODE> v;
    for (ERR_CODE c; (c = ERR_pop_error(nullptr, nullptr, nullptr, nullptr)) != 0;) v.push_back(c);
    return v;
  }

  static std::string Dir(const ScratchDir &d) { return d.path(); }

  Sim sim_ = {};
  std::vector<PSE_CTX *> contexts_;
  std::deque<std::string> explicit_;  // deques: elements never move
  std::deque<BUFFER> buffers_;
  int contexts_before_ = 0;
};

const ERR_CODE kReadStep = ERR_PACK(66, 333, 12);
const ERR_CODE kReadFailed = ERR_PACK(66, 333, 66);
const ERR_CODE kWriteStep = ERR_PACK(66, 334, 12);
const ERR_CODE kWriteFailed = ERR_PACK(66, 334, 66);

// A failed transfer keeps LAST_ERROR_PSE unless a step set a number of its
// own first (a failed file read LAST_ERROR_STORAGE, the NULL context
// LAST_ERROR_BAD_ARGUMENT).
const int kFailedTransfer = LAST_ERROR_PSE;

// ---- File names -----------------------------------------------------------------

TEST(PseNames, FileNamesFollowTheStorageClassOfTheDirectory) {
  struct Case {
    const char *dir;
    const char *names[6];
  } cases[] = {
      {"c:\\pse", {"mk.db3", "masks.db3", "kek.opq", "rand.opq", "keys", "store.pfx"}},
      {"/home/u/pse", {"mk.db3", "masks.db3", "kek.opq", "rand.opq", "keys", "store.pfx"}},
      {"eTR", {"mk.db3", "masks.db3", "kek.opq", "rand.opq", "keys", "store.pfx"}},
      {"iButton:/pse", {"mk  .001", "mask.001", "kek .001", "rand.001", "keys", "stor.001"}},
      {"IBUTTON9", {"mk  .001", "mask.001", "kek .001", "rand.001", "keys", "stor.001"}},
      {"eTR2", {"a001", "b001", "c001", "d001", "aaaa", "e001"}},
      {"eToken:/3f00e007", {"a001", "b001", "c001", "d001", "aaaa", "e001"}},
      {"aks ifdh 0", {"a001", "b001", "c001", "d001", "aaaa", "e001"}},
      {"Aladdin Token JC", {"a001", "b001", "c001", "d001", "aaaa", "e001"}},
      {"RUTOKEN:/0001", {"a001", "b001", "c001", "d001", "aaaa", "e001"}},
      {"Aktiv Co. ruToken 1", {"a001", "b001", "c001", "d001", "aaaa", "e001"}},
      {"PKCS11 tok:\\pse", {"mk.db3", "masks.db3", "kek.opq", "rand.opq", "keys", "store.pfx"}},
      {"pkcs11:token=t;object=%2Fpse", {"mk.db3", "masks.db3", "kek.opq", "rand.opq", "keys", "store.pfx"}},
  };
  for (const Case &c : cases) {
    for (int k = 0; k < PSE_FILE_KINDS; ++k) {
      EXPECT_STREQ(PSE_file_name(c.dir, k), c.names[k]) << c.dir << " kind " << k;
    }
  }
  EXPECT_EQ(PSE_file_name("c:\\", 6), nullptr);
  EXPECT_EQ(PSE_file_name("c:\\", -1), nullptr);
}

TEST(PseNames, MakePath) {
  char out[CADB_PATH_BUF];
  EXPECT_STREQ(PSE_make_path(out, "iButton:/pse/", PSE_FILE_MKEY), "iButton:\\pse\\mk  .001");
  EXPECT_STREQ(PSE_make_path(out, "ruToken:/0000f001/0010", PSE_FILE_RAND),
               "ruToken:\\0000f001\\0010\\d001");
  EXPECT_STREQ(PSE_make_path(out, "d:\\keys", PSE_FILE_KEK), "d:\\keys\\kek.opq");

  std::string dir(PSE_DIR_MAX, 'd');
  ASSERT_NE(PSE_make_path(out, dir.c_str(), PSE_FILE_MASKS), nullptr);
  EXPECT_EQ(std::string(out), dir + "\\masks.db3");
  memset(out, 'x', sizeof(out));
  dir += 'd';  // 248 characters: nothing is composed
  EXPECT_EQ(PSE_make_path(out, dir.c_str(), PSE_FILE_MASKS), nullptr);
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(PSE_make_path(nullptr, "c:\\", 0), nullptr);
  EXPECT_EQ(PSE_make_path(out, nullptr, 0), nullptr);
}

// ---- PSE_CTX_new ----------------------------------------------------------------

TEST_F(PseTest, NewContextGetsTheSelector31) {
  PSE_CTX *c = Context("");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(sim_.get_sbox(c), 31);
  EXPECT_EQ(sim_.call_count("PSE_CTX_set_sbox"), 1);
}

TEST_F(PseTest, NewContextWithoutTheSelectorFunction) {
  // A crypto library that lacks PSE_CTX_set_sbox (the binding leaves the
  // entry empty): the context comes without the call.
  auto &api = const_cast<nordaio::NordaApi &>(nordaio::Norda());
  norda_PSE_CTX_set_sbox_fn saved = api.PSE_CTX_set_sbox;
  api.PSE_CTX_set_sbox = nullptr;
  PSE_CTX *c = Context("");
  api.PSE_CTX_set_sbox = saved;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(sim_.get_sbox(c), -1);
  EXPECT_EQ(sim_.call_count("PSE_CTX_set_sbox"), 0);
}

TEST_F(PseTest, NewContextFailure) {
  ASSERT_EQ(sim_.fail_call("PSE_CTX_new", 1), 1);
  EXPECT_EQ(PSE_CTX_new(), nullptr);
  EXPECT_EQ(sim_.call_count("PSE_CTX_set_sbox"), 0);
}

// ---- PSE_CTX_read ----------------------------------------------------------------

TEST_F(PseTest, ReadLoadsTheFilesAndRenewsTheRandomState) {
  ScratchDir d;
  Pse p = MakePse(1);
  WritePse(Dir(d), p);
  PSE_CTX *c = Context(Dir(d));
  c->flags = 0x5a;

  ASSERT_EQ(PSE_CTX_read(c), 1);
  EXPECT_EQ(Of(c->mkey), p.mkey);
  EXPECT_EQ(Of(c->masks), p.masks);
  EXPECT_EQ(Of(c->kek), p.kek);
  EXPECT_EQ(Of(c->rand), p.rand) << "the state from the file went to the context";
  uint32_t flags = 1;
  int had_rand = 0;
  ASSERT_EQ(sim_.last_read(&flags, &had_rand), 1);
  EXPECT_EQ(flags, 0u) << "flags are held at 0 during the first attempt";
  EXPECT_EQ(had_rand, 1);
  EXPECT_EQ(c->flags, 0x5au) << "and restored afterwards";
  EXPECT_EQ(sim_.call_count("PSE_CTX_read"), 1);

  // The generator was initialised by this read: its renewed state is saved.
  EXPECT_EQ(sim_.PSE_rand_inited(), 1);
  Bytes saved = ReadWholeFile(d.Path("rand.opq"));
  EXPECT_EQ(saved.size(), 36u);
  EXPECT_NE(saved, p.rand);
  EXPECT_TRUE(ValidRand(p, saved));
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(ERR_get_last_error(), 0);
}

TEST_F(PseTest, ReadWithTheGeneratorAlreadyRunningLeavesTheStateFile) {
  ScratchDir a, b;
  Pse p = MakePse(2);
  WritePse(Dir(a), p);
  WritePse(Dir(b), p);
  ASSERT_EQ(PSE_CTX_read(Context(Dir(a))), 1);
  ASSERT_EQ(PSE_CTX_read(Context(Dir(b))), 1);
  EXPECT_EQ(ReadWholeFile(b.Path("rand.opq")), p.rand);
  EXPECT_EQ(sim_.call_count("PSE_rand_save_state"), 1);
}

// A missing random-state file, or one of any length but 36, is no state:
// no error remains, the PSE opens without it, and the new state is saved.
TEST_F(PseTest, MissingOrWrongSizedStateFileIsTreatedAsAbsent) {
  for (int size : {-1, 0, 35, 37}) {
    SCOPED_TRACE(size);
    sim_.reset();
    ScratchDir d;
    Pse p = MakePse(3);
    WritePse(Dir(d), p, false);
    if (size >= 0) {
      Bytes state = p.rand;
      state.resize(static_cast<size_t>(size), '\x11');
      ASSERT_TRUE(WriteWholeFile(d.Path("rand.opq"), state));
    }
    PSE_CTX *c = Context(Dir(d));
    ASSERT_EQ(PSE_CTX_read(c), 1);
    int had_rand = -1;
    sim_.last_read(nullptr, &had_rand);
    EXPECT_EQ(had_rand, 0);
    EXPECT_EQ(c->rand, nullptr);
    EXPECT_EQ(sim_.call_count("PSE_CTX_read"), 1) << "no retry was needed";
    EXPECT_TRUE(Queue().empty());
    Bytes saved = ReadWholeFile(d.Path("rand.opq"));
    EXPECT_TRUE(ValidRand(p, saved));
  }
}

// A random state the crypto library rejects: the state file is erased and
// the PSE opened through the spare context, which has the caller's flags
// and no state; then the new state is saved.
TEST_F(PseTest, BadRandomStateIsDroppedAndThePseOpenedWithoutIt) {
  ScratchDir d;
  Pse p = MakePse(4);
  WritePse(Dir(d), p);
  sim_.set_rand_bad(1);
  PSE_CTX *c = Context(Dir(d));
  c->flags = 0x33;

  ASSERT_EQ(PSE_CTX_read(c), 1);
  EXPECT_EQ(sim_.call_count("PSE_CTX_read"), 2);
  uint32_t flags = 0;
  int had_rand = -1;
  sim_.last_read(&flags, &had_rand);
  EXPECT_EQ(flags, 0x33u) << "the spare context carries the caller's flags";
  EXPECT_EQ(had_rand, 0);
  EXPECT_EQ(c->flags, 0x33u);
  Bytes saved = ReadWholeFile(d.Path("rand.opq"));
  EXPECT_NE(saved, p.rand);
  EXPECT_TRUE(ValidRand(p, saved));
  EXPECT_TRUE(Queue().empty()) << "the first attempt's failure is not reported";
  EXPECT_EQ(ERR_get_last_error(), 0);
  // Neither by the crypto library: the merged report holds no line.
  char *all = ERR_get_errors();
  EXPECT_TRUE(all == nullptr || all[0] == '\0') << all;
  if (all != nullptr) NDLIB_mem_free(all);
}

TEST_F(PseTest, BadRandomStateWithTheGeneratorRunningErasesTheFile) {
  ScratchDir a, d;
  Pse p = MakePse(5);
  WritePse(Dir(a), p);
  ASSERT_EQ(PSE_CTX_read(Context(Dir(a))), 1);  // starts the generator
  WritePse(Dir(d), p);
  sim_.set_rand_bad(1);
  ASSERT_EQ(PSE_CTX_read(Context(Dir(d))), 1);
  EXPECT_FALSE(FileExists(d.Path("rand.opq"))) << "erased, and nothing new to save";
  EXPECT_TRUE(FileExists(d.Path("mk.db3")));
}

TEST_F(PseTest, ComponentsInMemoryAreNotRead) {
  ScratchDir d;  // holds no files at all
  Pse p = MakePse(6);
  PSE_CTX *c = Context(Dir(d));
  SetComponents(c, p);
  ASSERT_EQ(PSE_CTX_read(c), 1);
  EXPECT_EQ(Of(c->mkey), p.mkey);
  EXPECT_TRUE(ValidRand(p, ReadWholeFile(d.Path("rand.opq"))));
  EXPECT_FALSE(FileExists(d.Path("mk.db3")));
  EXPECT_TRUE(Queue().empty());
}

// A state held in memory is used and renewed there: no state file is read,
// erased or written.
TEST_F(PseTest, RandomStateInMemoryStaysInMemory) {
  for (bool bad : {false, true}) {
    SCOPED_TRACE(bad ? "rejected state" : "good state");
    sim_.reset();
    ScratchDir d;
    Pse p = MakePse(7);
    WritePse(Dir(d), p, false);
    const Bytes sentinel(36, '\x42');
    ASSERT_TRUE(WriteWholeFile(d.Path("rand.opq"), sentinel));
    PSE_CTX *c = Context(Dir(d));
    ASSERT_EQ(sim_.PSE_CTX_set_rand(c, U(p.rand), 36), 1);
    sim_.set_rand_bad(bad ? 1 : 0);
    ASSERT_EQ(PSE_CTX_read(c), 1);
    EXPECT_EQ(sim_.call_count("PSE_CTX_read"), bad ? 2 : 1);
    EXPECT_EQ(ReadWholeFile(d.Path("rand.opq")), sentinel);
    Bytes renewed = Of(c->rand);
    EXPECT_NE(renewed, p.rand);
    EXPECT_TRUE(ValidRand(p, renewed));
  }
}

TEST_F(PseTest, ExplicitFilePathsOverrideTheDirectory) {
  ScratchDir d;
  Pse p = MakePse(8);
  const char *names[4] = {"one.bin", "two.bin", "three.bin", "four.bin"};
  std::string paths[4];
  const Bytes *parts[4] = {&p.mkey, &p.masks, &p.kek, &p.rand};
  for (int k = 0; k < 4; ++k) {
    paths[k] = d.Path(names[k]);
    ASSERT_TRUE(WriteWholeFile(paths[k], *parts[k]));
  }
  PSE_CTX *c = Context("");  // no PSE directory
  for (int k = 0; k < 4; ++k) SetExplicitPath(c, k, paths[k]);
  ASSERT_EQ(PSE_CTX_read(c), 1);
  EXPECT_EQ(Of(c->kek), p.kek);
  EXPECT_TRUE(ValidRand(p, ReadWholeFile(paths[3])));

  // The write goes to the same explicit paths.
  ScratchDir e;
  PSE_CTX *w = Context("");
  SetComponents(w, p);
  std::string out[4];
  for (int k = 0; k < 4; ++k) {
    out[k] = e.Path(std::string("sub/") + names[k]);
    SetExplicitPath(w, k, out[k]);
  }
  ASSERT_EQ(PSE_CTX_write(w), 1);
  EXPECT_EQ(ReadWholeFile(out[0]), p.mkey);
  EXPECT_EQ(ReadWholeFile(out[2]), p.kek);
  EXPECT_EQ(ReadWholeFile(out[3]).size(), 36u);
}

TEST_F(PseTest, OverlongPathsFailBothOperations) {
  ScratchDir d;
  Pse p = MakePse(9);
  // A PSE directory of exactly 247 characters works; one of 248 does not.
  std::string base = Dir(d) + "/";
  ASSERT_LT(base.size(), 200u);
  std::string ok_dir = base + std::string(PSE_DIR_MAX - base.size(), 'a');
  std::string long_dir = base + std::string(PSE_DIR_MAX + 1 - base.size(), 'b');
  ASSERT_EQ(ok_dir.size(), 247u);
  ASSERT_EQ(CADB_mkdir(ok_dir.c_str()), 1);
  ASSERT_EQ(CADB_mkdir(long_dir.c_str()), 1);
  WritePse(ok_dir, p);
  WritePse(long_dir, p);
  ASSERT_EQ(PSE_CTX_read(Context(ok_dir)), 1);

  PSE_CTX *c = Context(long_dir);
  EXPECT_EQ(PSE_CTX_read(c), 0);
  EXPECT_EQ(Queue(), (std::vector<ERR_CODE>{kReadStep, kReadFailed}));
  EXPECT_EQ(ERR_get_last_error(), kFailedTransfer);
  SetComponents(c, p);
  EXPECT_EQ(PSE_CTX_write(c), 0);
  EXPECT_EQ(Queue(), (std::vector<ERR_CODE>{kWriteStep, kWriteFailed}));

  // An explicit path of 260 characters is refused as the whole-file
  // operations refuse it; a missing KEK path is reported under PSE.
  PSE_CTX *e = Context(long_dir);
  SetExplicitPath(e, 0, d.Path(std::string(260, 'm')).substr(0, 260));
  EXPECT_EQ(PSE_CTX_read(e), 0);
  EXPECT_EQ(Queue(), (std::vector<ERR_CODE>{kReadStep, kReadFailed}));
  PSE_CTX *k = Context(long_dir);
  SetExplicitPath(k, 0, ok_dir + "/mk.db3");
  SetExplicitPath(k, 1, ok_dir + "/masks.db3");
  EXPECT_EQ(PSE_CTX_read(k), 0);
  EXPECT_EQ(Queue(), (std::vector<ERR_CODE>{ERR_PACK(74, 333, 12), kReadFailed}));
}

TEST_F(PseTest, NullContext) {
  EXPECT_EQ(PSE_CTX_read(nullptr), 0);
  EXPECT_EQ(Queue(), (std::vector<ERR_CODE>{kReadStep, kReadFailed}));
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  ERR_set_last_error(0);
  EXPECT_EQ(PSE_CTX_write(nullptr), 0);
  EXPECT_EQ(Queue(), (std::vector<ERR_CODE>{kWriteStep, kWriteFailed}));
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
}

// Failures of the read: each leaves the generator as it found it, the
// spare context released, last-error 5 and the final report.
TEST_F(PseTest, ReadFailures) {
  struct Case {
    const char *name;
    const char *fail_call;  // crypto-library call made to fail (or NULL)
    bool damage_mkey;
    bool remove_masks;
    int last_error;
  } cases[] = {
      {"masks file missing", nullptr, false, true, LAST_ERROR_STORAGE},
      {"both attempts fail", nullptr, true, false, kFailedTransfer},
      {"master key refused", "PSE_CTX_set_mkey", false, false, kFailedTransfer},
      {"spare context not created", "PSE_CTX_new", false, false, kFailedTransfer},
      {"state handed over refused", "PSE_CTX_set_rand", false, false, kFailedTransfer},
      {"state not saved", "PSE_rand_save_state", false, false, kFailedTransfer},
      {"no handle for the state", "PSE_CTX_get_pse", false, false, kFailedTransfer},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim_.reset();
    ScratchDir d;
    Pse p = MakePse(10);
    WritePse(Dir(d), p);
    if (c.damage_mkey) {
      ASSERT_TRUE(WriteWholeFile(d.Path("mk.db3"), Bytes(32, '\x01')));
    }
    if (c.remove_masks) {
      ASSERT_EQ(CADB_erase_file(d.Path("masks.db3").c_str()), 1);
    }
    PSE_CTX *ctx = Context(Dir(d));
    if (c.fail_call != nullptr) {
      ASSERT_EQ(sim_.fail_call(c.fail_call, 1), 1);
    }
    std::set<std::string> names = Names(Dir(d));
    std::vector<Bytes> contents;
    for (const char *n : kDiskNames) contents.push_back(FileExists(d.Path(n)) ? ReadWholeFile(d.Path(n)) : "-");
    int live = sim_.live_contexts();
    EXPECT_EQ(PSE_CTX_read(ctx), 0);
    EXPECT_EQ(sim_.live_contexts(), live);
    // A read that fails leaves the store's files as it found them: the
    // random state is neither erased nor renewed.
    EXPECT_EQ(Names(Dir(d)), names);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(FileExists(d.Path(kDiskNames[k])) ? ReadWholeFile(d.Path(kDiskNames[k])) : "-", contents[k])
          << kDiskNames[k];
    }
    EXPECT_EQ(sim_.PSE_rand_inited(), 0) << "a generator this read started is closed";
    std::vector<ERR_CODE> q = Queue();
    ASSERT_GE(q.size(), 2u);
    EXPECT_EQ(q[q.size() - 2], kReadStep);
    EXPECT_EQ(q.back(), kReadFailed);
    EXPECT_EQ(ERR_get_last_error(), c.last_error);
    ERR_set_last_error(0);
  }
}

// ---- PSE_CTX_write -----------------------------------------------------------------

TEST_F(PseTest, WriteStoresThreeOrFourFiles) {
  for (bool generator : {false, true}) {
    SCOPED_TRACE(generator ? "generator running" : "generator not initialised");
    sim_.reset();
    ScratchDir src, d;
    Pse p = MakePse(11);
    if (generator) {
      WritePse(Dir(src), p);
      ASSERT_EQ(PSE_CTX_read(Context(Dir(src))), 1);
    }
    PSE_CTX *c = Context(Dir(d) + "/new/pse/");
    SetComponents(c, p);
    ASSERT_EQ(PSE_CTX_write(c), 1);
    std::string dir = Dir(d) + "/new/pse/";
    EXPECT_EQ(ReadWholeFile(dir + "mk.db3"), p.mkey);
    EXPECT_EQ(ReadWholeFile(dir + "masks.db3"), p.masks);
    EXPECT_EQ(ReadWholeFile(dir + "kek.opq"), p.kek);
    EXPECT_EQ(FileExists(dir + "rand.opq"), generator);
    if (generator) {
      EXPECT_TRUE(ValidRand(p, ReadWholeFile(dir + "rand.opq")));
    }
    EXPECT_TRUE(Queue().empty());
    EXPECT_EQ(ERR_get_last_error(), 0);
  }
}

TEST_F(PseTest, WriteThatCannotStartTouchesNoFile) {
  // A component the crypto library does not give: nothing is written.
  ScratchDir d;
  Pse p = MakePse(12);
  PSE_CTX *c = Context(Dir(d));
  SetComponents(c, p);
  ASSERT_EQ(sim_.fail_call("PSE_CTX_get_kek", 1), 1);
  EXPECT_EQ(PSE_CTX_write(c), 0);
  EXPECT_FALSE(FileExists(d.Path("mk.db3")));
  EXPECT_FALSE(FileExists(d.Path("masks.db3")));
  EXPECT_FALSE(FileExists(d.Path("kek.opq")));
  EXPECT_EQ(Queue(), (std::vector<ERR_CODE>{kWriteStep, kWriteFailed}));
  EXPECT_EQ(ERR_get_last_error(), kFailedTransfer);

  // A name whose present content cannot be kept (a directory holds the
  // masks' name): refused before the first file is written.
  ERR_set_last_error(0);
  ScratchDir e;
  ASSERT_EQ(CADB_mkdir(e.Path("masks.db3").c_str()), 1);
  PSE_CTX *w = Context(Dir(e));
  SetComponents(w, p);
  EXPECT_EQ(PSE_CTX_write(w), 0);
  EXPECT_FALSE(FileExists(e.Path("mk.db3")));
  std::vector<ERR_CODE> q = Queue();
  ASSERT_GE(q.size(), 2u);
  EXPECT_EQ(q[q.size() - 2], kWriteStep);
  EXPECT_EQ(q.back(), kWriteFailed);
}

// A write over an existing store (or into an empty directory) whose
// n-th file operation of a kind fails, for every n up to past the last: a
// result of 0 leaves exactly the old store (or no file of the new one) and
// the failure's own cause on the queue; a result of 1 means the next read
// opens the new store, with exactly its files and no record left.
TEST_F(PseTest, WriteFailingAtEachStepLeavesAWholeStore) {
  ScratchDir src;
  Pse old_store = MakePse(20), new_store = MakePse(21);
  WritePse(Dir(src), new_store);
  ASSERT_EQ(PSE_CTX_read(Context(Dir(src))), 1);  // the generator runs: four files
  const char *const steps[] = {"create", "write", "sync", "rename_at", "sync_dir", "stat_at", "unlink_at"};
  int olds = 0, news = 0;
  for (unsigned long code : {testsupport::kAccessDenied, testsupport::kDiskFull}) {
    for (bool had_store : {true, false}) {
      for (const char *step : steps) {
        // A full disk matters where it makes a file: there the write goes
        // on without its record.
        bool makes = strcmp(step, "create") == 0 || strcmp(step, "write") == 0;
        if (code == testsupport::kDiskFull && !makes) continue;
        for (int nth = 1; nth <= (had_store ? 7 : 3); ++nth) {
          SCOPED_TRACE(std::string(had_store ? "over a store, " : "new store, ") + step + " " + std::to_string(nth) +
                       " fails with " + std::to_string(code));
          ScratchDir d;
          if (had_store) WritePse(Dir(d), old_store);
          std::set<std::string> before = Names(Dir(d));
          PSE_CTX *c = Context(Dir(d));
          SetComponents(c, new_store);
          int r;
          {
            testsupport::FaultyFiles faults;
            faults.FailNamed(step, nth, code);
            r = PSE_CTX_write(c);
          }
          std::vector<ERR_CODE> q = Queue();
          if (r == 0) {
            ++olds;
            EXPECT_EQ(Names(Dir(d)), before);
            if (had_store) {
              const Bytes *parts[4] = {&old_store.mkey, &old_store.masks, &old_store.kek, &old_store.rand};
              for (int k = 0; k < 4; ++k) EXPECT_EQ(ReadWholeFile(d.Path(kDiskNames[k])), *parts[k]) << kDiskNames[k];
            }
            ASSERT_GE(q.size(), 2u);
            EXPECT_EQ(q.back(), kWriteFailed);
            // The system's cause stays on the queue (a failed existence
            // query: the storage layer's "cannot tell").
            bool cause = false;
            for (ERR_CODE e : q) {
              cause |= ERR_GET_LIB(e) == 2 && ERR_GET_REASON(e) == static_cast<ERR_CODE>(code);
              cause |= strcmp(step, "stat_at") == 0 && e == ERR_PACK(ERR_LIB_CADB, CADB_F_CADB_ERASE_FILE, ERR_R_SYS_LIB);
            }
            EXPECT_TRUE(cause);
          } else {
            ++news;
            EXPECT_TRUE(q.empty());
            ASSERT_EQ(PSE_CTX_read(Context(Dir(d))), 1);
            EXPECT_EQ(ReadWholeFile(d.Path("mk.db3")), new_store.mkey);
            EXPECT_EQ(ReadWholeFile(d.Path("masks.db3")), new_store.masks);
            EXPECT_EQ(ReadWholeFile(d.Path("kek.opq")), new_store.kek);
            EXPECT_TRUE(ValidRand(new_store, ReadWholeFile(d.Path("rand.opq"))));
            EXPECT_EQ(Names(Dir(d)), (std::set<std::string>{"kek.opq", "masks.db3", "mk.db3", "rand.opq"}));
          }
          ERR_set_last_error(0);
        }
      }
    }
  }
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
}

// The same on a token: an iButton whose vendor write fails at each of its
// writes, once or from then on.
TEST_F(PseTest, TokenWriteFailingAtEachStepLeavesAWholeStore) {
  IBSIM_API ib = {};
  ASSERT_TRUE(IBSIM_bind(&ib, SimModule("ibfs32.dll"), SimSymbol));
  ScratchDir src;
  Pse old_store = MakePse(22), new_store = MakePse(23);
  WritePse(Dir(src), new_store);
  ASSERT_EQ(PSE_CTX_read(Context(Dir(src))), 1);  // the generator runs: four files
  const char *const names[4] = {"KEYS\\mk.1", "KEYS\\mask.1", "KEYS\\kek.1", "KEYS\\rand.1"};
  auto device_file = [&](const char *name) {
    char buf[2048];
    int n = ib.IBSIM_get_file(1, 1, name, buf, sizeof(buf));
    return n < 0 ? Bytes("<absent>") : Bytes(buf, static_cast<size_t>(n));
  };
  const Bytes *old_parts[4] = {&old_store.mkey, &old_store.masks, &old_store.kek, &old_store.rand};
  int olds = 0, news = 0;
  for (bool persistent : {false, true}) {
    for (int nth = 1; nth <= 12; ++nth) {
      SCOPED_TRACE(std::string(persistent ? "every vendor write fails from " : "vendor write fails at ") +
                   std::to_string(nth));
      ib.IBSIM_reset();
      ASSERT_EQ(1, ib.IBSIM_insert_device(1, 1, nullptr, 256, 0));
      for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(1, ib.IBSIM_put_file(1, 1, names[k], old_parts[k]->data(), static_cast<int>(old_parts[k]->size())));
      }
      PSE_CTX *c = Context("iButton:\\KEYS");
      SetComponents(c, new_store);
      if (persistent) {
        // Faults armed alike fire one after the other: every write from the
        // n-th on fails.
        for (int k = 0; k < 40; ++k) ib.IBSIM_fail_call("TMWriteFile", nth, -1);
      } else {
        ib.IBSIM_fail_call("TMWriteFile", nth, -1);
      }
      int r = PSE_CTX_write(c);
      ib.IBSIM_clear_faults();
      EXPECT_EQ(ib.IBSIM_open_sessions(), 0);
      std::vector<ERR_CODE> q = Queue();
      if (r == 0) {
        ++olds;
        for (int k = 0; k < 4; ++k) EXPECT_EQ(device_file(names[k]), *old_parts[k]) << names[k];
        ASSERT_FALSE(q.empty());
        EXPECT_EQ(q.back(), kWriteFailed);
      } else {
        ++news;
      }
      // The next read sees one whole store, and nothing of the library's
      // is left on the device.
      ASSERT_EQ(PSE_CTX_read(Context("iButton:\\KEYS")), 1);
      const Pse &now = r == 0 ? old_store : new_store;
      EXPECT_EQ(device_file(names[0]), now.mkey);
      EXPECT_EQ(device_file(names[1]), now.masks);
      EXPECT_EQ(device_file(names[2]), now.kek);
      EXPECT_TRUE(ValidRand(now, device_file(names[3])));
      EXPECT_EQ(device_file("KEYS\\NDTX.126"), "<absent>");
      EXPECT_EQ(device_file("KEYS\\NDSW.126"), "<absent>");
      ERR_set_last_error(0);
    }
  }
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
  ib.IBSIM_reset();
}

// ---- Zeroing and allocation failures ---------------------------------------------

// Every allocation of a read, then of a write, fails in turn. Each run
// ends with the documented result, no block of the library left and no
// context of the crypto library left; and in every run, the successful
// one included, no block is released that still holds key material. The
// watched secrets are the master key, the masks, the KEK, and the tag that
// begins every random state of this master key (so a renewed state, whose
// bytes are not known beforehand, is caught too).
TEST_F(PseTest, AllocationFailuresLeakNothingAndKeyMaterialIsZeroedOnEveryPath) {
  ScratchDir d, out;
  Pse p = MakePse(13);
  WritePse(Dir(d), p);
  ERR_push_error(66, 1, 1, "x", 1);  // the thread's queue exists before counting
  ERR_clear_queue();

  // The write replaces this store: afterwards a read finds it whole, or
  // the new one whole when the write answered 1.
  Pse old_store = MakePse(14);
  const Bytes secrets[4] = {p.mkey, p.masks, p.kek, p.rand.substr(0, 4)};
  const char *const secret_names[4] = {"master key", "masks", "KEK", "random state"};
  enum { kRead, kWrite };
  for (int op : {kRead, kWrite}) {
    for (int s = 0; s < 4; ++s) {
      SCOPED_TRACE(std::string(op == kRead ? "read, " : "write, ") + secret_names[s]);
      bool succeeded = false;
      for (long fail = 1; fail < 10000; ++fail) {
        sim_.reset();
        WritePse(Dir(d), p);
        if (op == kRead) {
          // Half the runs with a rejected state: the retry path too.
          sim_.set_rand_bad(fail % 2);
        } else {
          ASSERT_EQ(PSE_CTX_read(Context(Dir(d))), 1);  // the generator runs: four files
          WritePse(Dir(out), old_store);
        }
        PSE_CTX *c = Context(op == kRead ? Dir(d) : Dir(out));
        if (op == kWrite) SetComponents(c, p);
        int live_contexts = sim_.live_contexts();
        long made;
        int r;
        std::vector<ERR_CODE> q;
        {
          testsupport::CountingHooks hooks;
          hooks.WatchSecret(secrets[s]);
          hooks.FailAt(fail);
          r = op == kRead ? PSE_CTX_read(c) : PSE_CTX_write(c);
          made = hooks.attempts();
          // The texts of the errors belong to the queue (a popped one stays
          // readable until its slot is reused or the queue cleared): a
          // failed call may leave some, such as the system's reason for a
          // failed open; once the queue is cleared nothing may stay.
          q = Queue();
          ERR_clear_queue();
          EXPECT_EQ(hooks.live(), 0) << "allocation " << fail;
          EXPECT_EQ(hooks.secret_frees(), 0) << "allocation " << fail << ": released unzeroed";
        }
        EXPECT_EQ(sim_.live_contexts(), live_contexts) << "allocation " << fail;
        if (op == kWrite) {
          // The next transfer finishes or drops what the failed one left.
          ASSERT_EQ(PSE_CTX_read(Context(Dir(out))), 1) << "allocation " << fail;
          ERR_clear_queue();
          const Pse &want = r == 1 ? p : old_store;
          const Bytes *parts[3] = {&want.mkey, &want.masks, &want.kek};
          for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(ReadWholeFile(out.Path(kDiskNames[k])), *parts[k]) << "allocation " << fail << ", " << kDiskNames[k];
          }
        }
        if (r == 1) {
          EXPECT_TRUE(q.empty()) << "allocation " << fail;
        } else {
          ASSERT_FALSE(q.empty());
          EXPECT_EQ(q.back(), op == kRead ? kReadFailed : kWriteFailed) << "allocation " << fail;
          if (op == kRead) {
            EXPECT_EQ(sim_.PSE_rand_inited(), 0) << "allocation " << fail;
          }
        }
        if (made < fail) {
          EXPECT_EQ(r, 1) << "the run without a failed allocation succeeds";
          succeeded = true;
          break;
        }
      }
      EXPECT_TRUE(succeeded);
    }
  }
}

// A read that touches no file allocates nothing but its random-state area,
// so every block it releases must be all zeros: the renewed state it held
// included. The area is checked on success and on a failure after the
// state was saved into it.
TEST_F(PseTest, RandomStateAreaIsZeroedOnSuccessAndFailure) {
  ERR_push_error(66, 1, 1, "x", 1);
  ERR_clear_queue();
  Pse p = MakePse(14);
  for (bool fail_store : {false, true}) {
    SCOPED_TRACE(fail_store ? "storing the state fails" : "success");
    sim_.reset();
    PSE_CTX *c = Context("");
    SetComponents(c, p);
    ASSERT_EQ(sim_.PSE_CTX_set_rand(c, U(p.rand), 36), 1);
    // The second set_rand is the one that stores the renewed state.
    if (fail_store) {
      ASSERT_EQ(sim_.fail_call("PSE_CTX_set_rand", 2), 1);
    }
    testsupport::CountingHooks hooks;
    hooks.CheckZeroOnFree(true);
    EXPECT_EQ(PSE_CTX_read(c), fail_store ? 0 : 1);
    EXPECT_GE(hooks.total_bytes(), 36);
    EXPECT_EQ(hooks.live(), 0);
    EXPECT_EQ(hooks.nonzero_frees(), 0);
    Queue();
  }
}

}  // namespace
