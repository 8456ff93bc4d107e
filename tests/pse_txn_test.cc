// The record of a key-store write: its format (every damage is caught),
// what a transfer does with a record it finds beside the master key (a
// whole one is finished, a damaged one erased, a foreign file left alone,
// one naming other files refused, one that cannot be finished read from),
// the names reserved for it in every class, and one PIN try per call.
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/nordaio/norda.h"
#include "crypto/nordaio/pse.h"
#include "crypto/nordaio/pse_record.h"
#include "crypto/nordaio/pse_txn.h"
#include "include/nordaio.h"
#include "sim/etapi/etapi_sim.h"
#include "sim/ibfs32/ibfs32_sim.h"
#include "sim/norda/norda_sim.h"
#include "tests/support/faulty_files.h"
#include "tests/support/scratch.h"
#include "tests/support/sdk_sim_access.h"
#include "tests/support/sim_loader.h"

namespace {

namespace fs = std::filesystem;
using testsupport::EtokenNames;
using testsupport::FileExists;
using testsupport::RutokenNames;
using testsupport::TraceCallNames;
using testsupport::SdkSim;
using testsupport::SdkVendorNames;
using testsupport::ReadWholeFile;
using testsupport::ScratchDir;
using testsupport::WriteWholeFile;
typedef std::string Bytes;

const unsigned char *U(const Bytes &b) { return reinterpret_cast<const unsigned char *>(b.data()); }

PSE_RECORD SampleRecord(const Bytes parts[4], const std::string &dir, int count) {
  PSE_RECORD r;
  memset(&r, 0, sizeof(r));
  memcpy(r.generation, "0123456789abcdef", PSE_RECORD_GENERATION);
  r.count = count;
  for (int k = 0; k < count; ++k) {
    char path[CADB_PATH_BUF];
    PSE_make_path(path, dir.c_str(), k);
    r.items[k].kind = k;
    memcpy(r.items[k].path, path, sizeof(path));
    r.items[k].content = U(parts[k]);
    r.items[k].length = static_cast<int>(parts[k].size());
  }
  return r;
}

Bytes Encode(const PSE_RECORD &r) {
  Bytes out(PSE_record_size(&r), '\0');
  if (out.empty() || PSE_record_encode(&r, reinterpret_cast<uint8_t *>(&out[0]), out.size()) != out.size()) return "";
  return out;
}

PseRecordKind Parse(const Bytes &b, PSE_RECORD *out = nullptr) {
  PSE_RECORD r;
  return PSE_record_parse(reinterpret_cast<const uint8_t *>(b.data()), b.size(), out != nullptr ? out : &r);
}

// ---- Format ------------------------------------------------------------------------------

TEST(PseRecord, RoundTripAndEveryDamageIsCaught) {
  const Bytes parts[4] = {Bytes(32, 'm'), Bytes(300, 's'), Bytes(48, 'k'), Bytes(36, 'r')};
  Bytes rec = Encode(SampleRecord(parts, "c:\\pse", 4));
  ASSERT_FALSE(rec.empty());
  PSE_RECORD back;
  ASSERT_EQ(kPseRecordValid, Parse(rec, &back));
  ASSERT_EQ(4, back.count);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(k, back.items[k].kind);
    EXPECT_EQ(parts[k], Bytes(reinterpret_cast<const char *>(back.items[k].content),
                              static_cast<size_t>(back.items[k].length)));
  }
  EXPECT_STREQ("c:\\pse\\kek.opq", back.items[2].path);

  // Any byte changed, any length cut, zeros from the start (an erase cut
  // short) or at the end (a creation cut short): the library's, not whole.
  for (size_t i = 0; i < rec.size(); ++i) {
    Bytes b = rec;
    b[i] ^= 0x01;
    EXPECT_EQ(kPseRecordDamaged, Parse(b)) << "byte " << i;
  }
  for (size_t n = 1; n < rec.size(); n += 7) {
    EXPECT_EQ(kPseRecordDamaged, Parse(rec.substr(0, n))) << "cut at " << n;
    Bytes zeroed_head = rec, zeroed_tail = rec;
    memset(&zeroed_head[0], 0, n);
    memset(&zeroed_tail[n], 0, rec.size() - n);
    EXPECT_EQ(kPseRecordDamaged, Parse(zeroed_head)) << "zeros up to " << n;
    EXPECT_EQ(kPseRecordDamaged, Parse(zeroed_tail)) << "zeros from " << n;
  }
  EXPECT_EQ(kPseRecordDamaged, Parse(Bytes(rec.size(), '\0')));
  // Neither mark and not zeros: some other program's file.
  EXPECT_EQ(kPseRecordForeign, Parse("a file of somebody else"));
  EXPECT_EQ(kPseRecordForeign, Parse(Bytes(8, '\x01')));
}

TEST(PseRecord, WhatCannotBeEncoded) {
  const Bytes parts[4] = {Bytes(32, 'm'), Bytes(1025, 's'), Bytes(48, 'k'), Bytes(36, 'r')};
  PSE_RECORD r = SampleRecord(parts, "c:\\pse", 4);
  EXPECT_EQ(0u, PSE_record_size(&r)) << "a component over 1024 bytes";
  r = SampleRecord(parts, "c:\\pse", 1);
  EXPECT_NE(0u, PSE_record_size(&r)) << "the master key alone";
  r.items[0].kind = 1;
  EXPECT_EQ(0u, PSE_record_size(&r)) << "no master key";
  r = SampleRecord(parts, "c:\\pse", 1);
  r.count = 2;
  r.items[1] = r.items[0];
  EXPECT_EQ(0u, PSE_record_size(&r)) << "a kind twice";
  r.count = 0;
  EXPECT_EQ(0u, PSE_record_size(&r));
}

// ---- Transfers that find a record -----------------------------------------------------

struct Store {
  Bytes part[4];
};

class PseTxnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    void *m = SimModule("norda.dll");
    ASSERT_NE(m, nullptr);
    set_path_ = SimFunction<norda_PSE_CTX_set_path_fn>(m, "PSE_CTX_set_path");
    set_mkey_ = SimFunction<norda_PSE_CTX_set_bytes_fn>(m, "PSE_CTX_set_mkey");
    set_masks_ = SimFunction<norda_PSE_CTX_set_bytes_fn>(m, "PSE_CTX_set_masks");
    set_kek_ = SimFunction<norda_PSE_CTX_set_bytes_fn>(m, "PSE_CTX_set_kek");
    free_ = SimFunction<norda_PSE_CTX_free_fn>(m, "PSE_CTX_free");
    make_ = SimFunction<NORDASIM_make_pse_fn>(m, "NORDASIM_make_pse");
    check_ = SimFunction<NORDASIM_check_fn>(m, "NORDASIM_check");
    reset_ = SimFunction<NORDASIM_reset_fn>(m, "NORDASIM_reset");
    inited_ = SimFunction<norda_PSE_rand_inited_fn>(m, "PSE_rand_inited");
    ASSERT_TRUE(set_path_ && set_mkey_ && set_masks_ && set_kek_ && free_ && make_ && check_ && reset_ && inited_);
    reset_();
    dir_ = d_.Path("pse");
    ASSERT_EQ(1, CADB_mkdir(dir_.c_str()));
    old_ = Make(31);
    new_ = Make(32);
    ERR_clear_queue();
  }
  void TearDown() override {
    for (PSE_CTX *c : contexts_) free_(c);
    reset_();
    ERR_clear_queue();
  }

  Store Make(uint32_t seed) {
    unsigned char mk[64], ma[1024], ke[1024], ra[36];
    int mkl = sizeof(mk), mal = sizeof(ma), kel = sizeof(ke);
    Store s;
    EXPECT_EQ(1, make_(seed, mk, &mkl, ma, &mal, ke, &kel, ra));
    s.part[0].assign(reinterpret_cast<char *>(mk), static_cast<size_t>(mkl));
    s.part[1].assign(reinterpret_cast<char *>(ma), static_cast<size_t>(mal));
    s.part[2].assign(reinterpret_cast<char *>(ke), static_cast<size_t>(kel));
    s.part[3].assign(reinterpret_cast<char *>(ra), sizeof(ra));
    return s;
  }
  PSE_CTX *Context(const std::string &dir, const Store *with = nullptr) {
    PSE_CTX *c = PSE_CTX_new();
    contexts_.push_back(c);
    set_path_(c, dir.c_str());
    if (with != nullptr) {
      set_mkey_(c, U(with->part[0]), static_cast<int>(with->part[0].size()));
      set_masks_(c, U(with->part[1]), static_cast<int>(with->part[1].size()));
      set_kek_(c, U(with->part[2]), static_cast<int>(with->part[2].size()));
    }
    return c;
  }
  std::string File(int kind) const { return dir_ + "/" + PSE_file_name(dir_.c_str(), kind); }
  std::string Record() const { return dir_ + "/" CADB_RECORD_NAME; }
  void PutFiles(const Store &s, int count = 4) {
    for (int k = 0; k < count; ++k) ASSERT_TRUE(WriteWholeFile(File(k), s.part[k]));
  }
  bool Holds(const Store &s, int count = 4) const {
    for (int k = 0; k < count; ++k)
      if (ReadWholeFile(File(k)) != s.part[k]) return false;
    return true;
  }
  bool RandOf(const Store &s, const Bytes &state) {
    return check_(NORDASIM_KIND_RAND, U(s.part[0]), static_cast<int>(s.part[0].size()), U(state),
                  static_cast<int>(state.size())) == 1;
  }
  // Leaves the record of a write of `s` (its first `count` files) under
  // the reserved name, as a writer that died after its commit would.
  void LeaveRecord(const Store &s, int count = 4, const std::string &dir = "") {
    Bytes rec = Encode(SampleRecord(s.part, dir.empty() ? dir_ : dir, count));
    ASSERT_FALSE(rec.empty());
    ASSERT_TRUE(WriteWholeFile(Record(), rec));
  }
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  norda_PSE_CTX_set_path_fn set_path_ = nullptr;
  norda_PSE_CTX_set_bytes_fn set_mkey_ = nullptr, set_masks_ = nullptr, set_kek_ = nullptr;
  norda_PSE_CTX_free_fn free_ = nullptr;
  NORDASIM_make_pse_fn make_ = nullptr;
  NORDASIM_check_fn check_ = nullptr;
  NORDASIM_reset_fn reset_ = nullptr;
  norda_PSE_rand_inited_fn inited_ = nullptr;
  ScratchDir d_;
  std::string dir_;
  Store old_, new_;
  std::vector<PSE_CTX *> contexts_;
};

// A whole record is finished by the next read and by the next write
// alike; a damaged one (cut short in its creation, before any file was
// touched) is erased and the files stay as they are.
TEST_F(PseTxnTest, AWholeRecordIsFinishedAndADamagedOneErased) {
  for (bool by_write : {false, true}) {
    SCOPED_TRACE(by_write ? "by a write" : "by a read");
    PutFiles(old_);
    ASSERT_TRUE(WriteWholeFile(File(0), new_.part[0]));  // the writer died after its first file
    LeaveRecord(new_);
    if (by_write) {
      // A write of the old store: the record is finished first, then the
      // old store written over it as a whole.
      ASSERT_EQ(1, PSE_CTX_read(Context(dir_)));  // starts the generator
      PutFiles(old_);
      ASSERT_TRUE(WriteWholeFile(File(1), new_.part[1]));
      LeaveRecord(new_);
      ASSERT_EQ(1, PSE_CTX_write(Context(dir_, &old_)));
      EXPECT_TRUE(Holds(old_, 3));
      EXPECT_TRUE(RandOf(old_, ReadWholeFile(File(3))));
    } else {
      PSE_CTX *c = Context(dir_);
      ASSERT_EQ(1, PSE_CTX_read(c));
      EXPECT_EQ(Bytes(reinterpret_cast<char *>(c->mkey->data), static_cast<size_t>(c->mkey->length)), new_.part[0]);
      EXPECT_TRUE(Holds(new_, 3));
      EXPECT_TRUE(RandOf(new_, ReadWholeFile(File(3))));
    }
    EXPECT_FALSE(FileExists(Record()));
    reset_();
  }

  for (const Bytes &damaged : {Bytes(), Bytes(200, '\0'), Encode(SampleRecord(new_.part, dir_, 4)).substr(0, 100)}) {
    PutFiles(old_);
    ASSERT_TRUE(WriteWholeFile(Record(), damaged));
    ASSERT_EQ(1, PSE_CTX_read(Context(dir_)));
    EXPECT_TRUE(Holds(old_, 3));
    EXPECT_FALSE(FileExists(Record()));
    reset_();
  }
}

// A file the library did not write under the reserved name: reads pass it
// by, writes go the in-memory way, nothing of it is touched, and the user's
// own writes to the name are refused (reads and erases work).
TEST_F(PseTxnTest, AForeignFileUnderTheReservedName) {
  const Bytes foreign = "another program's notes";
  ASSERT_TRUE(WriteWholeFile(Record(), foreign));
  PutFiles(old_);
  ASSERT_EQ(1, PSE_CTX_read(Context(dir_)));
  ASSERT_EQ(1, PSE_CTX_write(Context(dir_, &new_)));
  EXPECT_TRUE(Holds(new_, 3));
  EXPECT_EQ(foreign, ReadWholeFile(Record()));

  EXPECT_EQ(0, CADB_write_file(Record().c_str(), "x", 1));
  EXPECT_EQ(foreign, ReadWholeFile(Record()));
  char buf[64];
  EXPECT_EQ(static_cast<int>(foreign.size()), CADB_read_file(Record().c_str(), buf, sizeof(buf)));
  // Listings never show the name.
  std::vector<std::string> listed;
  ASSERT_EQ(1, CADB_by_dir(dir_.c_str(), 0,
                           [](const char *p, void *u) -> int {
                             static_cast<std::vector<std::string> *>(u)->push_back(p);
                             return 1;
                           },
                           &listed));
  for (const std::string &p : listed) EXPECT_EQ(std::string::npos, p.find(CADB_RECORD_NAME)) << p;
  EXPECT_EQ(1, CADB_erase_file(Record().c_str()));
  EXPECT_FALSE(FileExists(Record()));
}

// A record is followed only to the files the context names: one that
// names other paths (written for other files, or planted) stops both
// transfers, and nothing is written anywhere.
TEST_F(PseTxnTest, ARecordNamingOtherFilesIsNotFollowed) {
  ScratchDir elsewhere;
  PutFiles(old_);
  LeaveRecord(new_, 4, elsewhere.Path("x"));
  Bytes rec = ReadWholeFile(Record());
  EXPECT_EQ(0, PSE_CTX_read(Context(dir_)));
  EXPECT_EQ(0, PSE_CTX_write(Context(dir_, &new_)));
  EXPECT_TRUE(Holds(old_));
  EXPECT_EQ(rec, ReadWholeFile(Record()));
  EXPECT_FALSE(fs::exists(elsewhere.Path("x")));
  ERR_clear_queue();
}

// A whole record whose files cannot be written (every file creation is
// refused, as on a medium mounted read-only): the read opens the store the
// record holds, and leaves every file and the record as they were.
TEST_F(PseTxnTest, AReadThatCannotFinishOpensTheRecordedStore) {
  PutFiles(old_);
  LeaveRecord(new_);
  std::set<std::string> before = Names();
  PSE_CTX *c = Context(dir_);
  int r;
  {
    testsupport::FaultyFiles faults;
    faults.FailNamed("create", 0, testsupport::kAccessDenied);
    r = PSE_CTX_read(c);
  }
  ASSERT_EQ(1, r);
  EXPECT_EQ(Bytes(reinterpret_cast<char *>(c->mkey->data), static_cast<size_t>(c->mkey->length)), new_.part[0]);
  EXPECT_TRUE(Holds(old_));
  EXPECT_EQ(before, Names());
  // Once the medium takes writes again, the next transfer finishes it.
  ASSERT_EQ(1, PSE_CTX_read(Context(dir_)));
  EXPECT_TRUE(Holds(new_, 3));
  EXPECT_FALSE(FileExists(Record()));
}

// Without a running generator a write stores three files and leaves the
// old random-state file in place (the next read drops it, as not of this
// master key, and saves a new one).
TEST_F(PseTxnTest, AThreeFileWriteLeavesTheOldRandomState) {
  PutFiles(old_);
  ASSERT_EQ(0, inited_());
  ASSERT_EQ(1, PSE_CTX_write(Context(dir_, &new_)));
  EXPECT_TRUE(Holds(new_, 3));
  EXPECT_EQ(old_.part[3], ReadWholeFile(File(3)));
  EXPECT_FALSE(FileExists(Record()));
  ASSERT_EQ(1, PSE_CTX_read(Context(dir_)));
  EXPECT_TRUE(RandOf(new_, ReadWholeFile(File(3))));
}

// ---- No room for the record on a token ------------------------------------------------

// A token class seen past the library: its simulator's controls.
struct TokenSide {
  const char *name;
  const char *dir;  // the store directory
  std::function<bool(uint32_t capacity)> setup;  // a fresh token of that capacity with the directory
  std::function<void(const Bytes parts[4])> put;
  std::function<Bytes(int kind)> get;  // "<none>" when absent
  std::function<int()> leftovers;      // the record and the shadow
  std::function<void(const std::string &fn, int nth)> fault;
  std::function<void()> clear;  // faults and trace
  std::function<std::vector<std::string>()> calls;
  std::function<bool(const std::string &fn)> ignored;  // closes: their results are not looked at
};


const char *const kTokenIds[4] = {"a001", "b001", "c001", "d001"};

TokenSide Etr2Side(Etr2SimApi *et) {
  static const char kReader[] = "AKS ifdh 0";
  static const std::string kDir = "3f00e0071a2b";
  TokenSide t;
  t.name = "eToken R2";
  t.dir = "eTR2:\\1a2b";
  t.setup = [et](uint32_t capacity) {
    et->reset();
    return et->add_reader(kReader) == 1 && et->insert_token(kReader, ETR2SIM_TOKEN_R2, "R2", nullptr) == 1 &&
           et->set_capacity(kReader, capacity) == 1 && et->make_dir(kReader, kDir.c_str()) == 1;
  };
  t.put = [et](const Bytes parts[4]) {
    for (int k = 0; k < 4; ++k)
      et->put_file(kReader, (kDir + kTokenIds[k]).c_str(), parts[k].data(), static_cast<int>(parts[k].size()));
  };
  t.get = [et](int kind) {
    std::string chain = kDir + kTokenIds[kind];
    int n = et->get_file(kReader, chain.c_str(), nullptr, 0);
    if (n < 0) return Bytes("<none>");
    Bytes b(static_cast<size_t>(n), '\0');
    if (n > 0) et->get_file(kReader, chain.c_str(), &b[0], n);
    return b;
  };
  t.leftovers = [et] {
    return (et->node_kind(kReader, (kDir + "fffd").c_str()) != ETR2SIM_ABSENT ? 1 : 0) +
           (et->node_kind(kReader, (kDir + "fffe").c_str()) != ETR2SIM_ABSENT ? 1 : 0);
  };
  t.fault = [et](const std::string &fn, int nth) { et->fail_call(fn.c_str(), nth, 0); };
  t.clear = [et] {
    et->clear_faults();
    et->clear_trace();
  };
  t.calls = [et] {
    std::string s(static_cast<size_t>(et->trace(nullptr, 0)) + 1, '\0');
    s.resize(static_cast<size_t>(et->trace(&s[0], static_cast<int>(s.size()))));
    return TraceCallNames(s);
  };
  t.ignored = [](const std::string &fn) { return fn == "ETOKEN_close"; };
  return t;
}

TokenSide RutokenSide(SdkSim *ru) {
  static const char kSerial[] = "0a1b2c3d";
  TokenSide t;
  t.name = "ruToken";
  t.dir = "ruToken:\\1a2b";
  t.setup = [ru](uint32_t capacity) {
    ru->reset();
    return ru->add_reader("Aktiv Co. ruToken 0") == 1 &&
           ru->insert_token("Aktiv Co. ruToken 0", kSerial, "pse", "1234", 0) == 1 &&
           ru->set_capacity(kSerial, capacity) == 1 && ru->mkdir(kSerial, "1a2b") == 1;
  };
  t.put = [ru](const Bytes parts[4]) {
    for (int k = 0; k < 4; ++k)
      ru->put(kSerial, (std::string("1a2b/") + kTokenIds[k]).c_str(), parts[k].data(),
              static_cast<int>(parts[k].size()), 0);
  };
  t.get = [ru](int kind) { return ru->Get(kSerial, (std::string("1a2b/") + kTokenIds[kind]).c_str()); };
  t.leftovers = [ru] {
    uint32_t attr = 0;
    return (ru->node(kSerial, "1a2b/fffd", &attr) != SDKSIM_ABSENT ? 1 : 0) +
           (ru->node(kSerial, "1a2b/fffe", &attr) != SDKSIM_ABSENT ? 1 : 0);
  };
  t.fault = [ru](const std::string &fn, int nth) { ru->fault(fn.c_str(), nth, SDKSIM_E_INVALID_ARG); };
  t.clear = [ru] {
    ru->clear_faults();
    ru->clear_trace();
  };
  t.calls = [ru] { return ru->Calls(); };
  t.ignored = [](const std::string &fn) {
    return fn.find("Close") != std::string::npos || fn.find("Unbind") != std::string::npos;
  };
  return t;
}

// A token with room for the store's files (and a shadow of the largest)
// but not for the record: the write goes the in-memory way, and with a
// fault at any one vendor call it leaves the whole new store when it
// answers 1 and the whole old one when it answers 0, with no record or
// shadow behind.
TEST_F(PseTxnTest, NoRoomForTheRecordOnATokenWritesInMemory) {
  PutFiles(old_);
  ASSERT_EQ(1, PSE_CTX_read(Context(dir_)));  // a running generator: four files a write
  Etr2SimApi et;
  ASSERT_TRUE(et.Bind(SimModule("etapi.dll"), SimSymbol));
  SdkSim ru("rtapilt.dll", "RTSIM_");
  ASSERT_TRUE(ru.ok());
  size_t store = 0;
  for (const Bytes &part : old_.part) store += part.size();
  // Room for a shadow of the largest file, not for the record (its paths,
  // the whole store and some 100 bytes of its own).
  const uint32_t capacity = static_cast<uint32_t>(store + 200);

  for (const TokenSide &t : {Etr2Side(&et), RutokenSide(&ru)}) {
    SCOPED_TRACE(t.name);
    auto verdict = [&]() -> std::string {
      Bytes now[4];
      for (int k = 0; k < 4; ++k) now[k] = t.get(k);
      for (const Store *s : {&old_, &new_}) {
        if (now[0] != s->part[0]) continue;
        if (now[1] != s->part[1] || now[2] != s->part[2]) return "a mixed store";
        if (s == &old_ ? now[3] != old_.part[3] : !RandOf(new_, now[3])) return "a random state of another generation";
        return s == &old_ ? "old" : "new";
      }
      return "a master key of neither generation";
    };
    auto prepare = [&] {
      ASSERT_TRUE(t.setup(capacity));
      t.put(old_.part);
      t.clear();
      ERR_clear_queue();
    };
    prepare();
    const unsigned rooms = CADB_no_room_count();
    ASSERT_EQ(1, PSE_CTX_write(Context(t.dir, &new_)));
    EXPECT_NE(rooms, CADB_no_room_count()) << "the record found room";
    EXPECT_EQ("new", verdict());
    EXPECT_EQ(0, t.leftovers());

    std::map<std::string, int> seen;
    int olds = 0, news = 0;
    for (const std::string &fn : t.calls()) {
      int nth = ++seen[fn];
      if (t.ignored(fn)) continue;
      SCOPED_TRACE(fn + " #" + std::to_string(nth) + " fails");
      prepare();
      t.fault(fn, nth);
      int r = PSE_CTX_write(Context(t.dir, &new_));
      t.clear();
      std::string v = verdict();
      EXPECT_EQ(r == 1 ? "new" : "old", v);
      EXPECT_EQ(0, t.leftovers());
      (r == 1 ? news : olds) += 1;
      ERR_clear_queue();
    }
    EXPECT_GT(olds, 3);
    EXPECT_GT(news, 0);
    printf("%s without room for the record, a fault at each vendor call: %d old, %d new\n", t.name, olds, news);
    t.setup(capacity);
  }
  et.reset();
  ru.reset();
}

// ---- Reserved names on the tokens -------------------------------------------------------

TEST(PseRecordNames, WritesToTheReservedNamesAreRefusedInEveryClass) {
  IBSIM_API ib = {};
  ASSERT_TRUE(IBSIM_bind(&ib, SimModule("ibfs32.dll"), SimSymbol));
  ib.IBSIM_reset();
  ASSERT_EQ(1, ib.IBSIM_insert_device(1, 1, nullptr, 256, 0));
  SdkSim ru("rtapilt.dll", "RTSIM_");
  ASSERT_TRUE(ru.ok());
  ru.reset();
  ASSERT_EQ(1, ru.add_reader("Aktiv Co. ruToken 0"));
  ASSERT_EQ(1, ru.insert_token("Aktiv Co. ruToken 0", "0a1b2c3d", "ru", "1234", 0));
  Etr2SimApi et;
  ASSERT_TRUE(et.Bind(SimModule("etapi.dll"), SimSymbol));
  et.reset();
  ASSERT_EQ(1, et.add_reader("AKS ifdh 0"));
  ASSERT_EQ(1, et.insert_token("AKS ifdh 0", ETR2SIM_TOKEN_R2, "R2", nullptr));
  ScratchDir d;
  const std::string disk = d.Path("~NDPSE.REC");
  for (const char *path : {"iButton:\\NDTX.126", "ruToken:\\fffd", "eTR2:\\fffd", disk.c_str()}) {
    SCOPED_TRACE(path);
    ERR_clear_queue();
    EXPECT_EQ(0, CADB_write_file(path, "mine", 4));
    char *text = ERR_queue_text();
    EXPECT_NE(nullptr, text != nullptr ? strstr(text, "reserved for the library's key-store records") : nullptr);
    NDLIB_mem_free(text);
    ERR_clear_queue();
    EXPECT_EQ(0, CADB_file_exists(path));
    {
      CADB_RecordWrite allowed;
      EXPECT_EQ(4, CADB_write_file(path, "mine", 4));
    }
    EXPECT_EQ(1, CADB_erase_file(path));
    EXPECT_EQ(0, CADB_file_exists(path));
  }
  EXPECT_EQ(4, CADB_write_file("ruToken:\\fffc", "free", 4)) << "the names beside stay the caller's";
  ib.IBSIM_reset();
  ru.reset();
  et.reset();
}

// The record stands beside the master key, in its directory on its device,
// whatever form the master key's path has: a PKCS#11 URI (the form a store
// directory given as a URI hands its files) keeps the token it selects.
TEST(PseRecordNames, TheRecordStandsBesideTheMasterKey) {
  char uri_mkey[CADB_PATH_BUF];
  ASSERT_NE(nullptr, PSE_make_path(uri_mkey, "pkcs11:token=t;object=%2Fpse", PSE_FILE_MKEY));
  struct Case {
    const char *mkey, *record;
  } cases[] = {
      {"c:\\pse\\mk.db3", "c:\\pse\\~ndpse.rec"},
      {"iButton:\\KEYS\\MK  .001", "iButton:\\KEYS\\NDTX.126"},
      {"ruToken:\\1a2b\\a001", "ruToken:\\1a2b\\fffd"},
      {"PKCS11 t:\\pse\\mk.db3", "PKCS11 t:\\pse\\~ndpse.rec"},
      {uri_mkey, "pkcs11:token=t;object=%2Fpse%2F~ndpse.rec"},
      {"pkcs11:object=mk.db3;token=t", "pkcs11:token=t;object=%2F~ndpse.rec"},
      {"pkcs11:object=/pse/mk.db3;serial=7", "pkcs11:serial=7;object=%2Fpse%2F~ndpse.rec"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mkey);
    char out[CADB_PATH_BUF];
    ASSERT_TRUE(nordaio::pse::RecordPath(c.mkey, out));
    EXPECT_STREQ(c.record, out);
  }
  char out[CADB_PATH_BUF];
  EXPECT_FALSE(nordaio::pse::RecordPath("pkcs11:token=t", out)) << "the token's root is no file";

  // Two texts of one PKCS#11 file are the same path; letter case in an
  // object label or a token field makes another.
  EXPECT_TRUE(nordaio::pse::SamePath("pkcs11:token=t;object=%2Fa%2Fb", "pkcs11:object=/a/b;token=t"));
  EXPECT_TRUE(nordaio::pse::SamePath("PKCS11 t:\\a\\b", "pkcs11 t:/a/b"));
  EXPECT_FALSE(nordaio::pse::SamePath("PKCS11 t:\\a\\b", "PKCS11 t:\\a\\B"));
  EXPECT_FALSE(nordaio::pse::SamePath("PKCS11 t:\\a\\b", "PKCS11 T:\\a\\b"));
  EXPECT_FALSE(nordaio::pse::SamePath("pkcs11:token=t;object=%2Fa", "pkcs11:serial=t;object=%2Fa"));
  EXPECT_TRUE(nordaio::pse::SamePath("ruToken:\\1A2B\\a001", "rutoken:/1a2b/A001"));
}

// ---- One PIN try per call ---------------------------------------------------------------

int g_pin_calls = 0;
int NORDAIO_CALL WrongPin(char *buf, int size, int, void *) {
  ++g_pin_calls;
  const char pin[] = "9999";
  if (size < 5) return 0;
  memcpy(buf, pin, 5);
  return 4;
}

// A refused PIN ends the transfer at once: the password callback is asked
// once, the token sees one login, nothing of the store changes, and the
// call ends with last error 28.
TEST_F(PseTxnTest, ARefusedPinIsTriedOncePerTransfer) {
  struct Twin {
    const char *dll, *prefix, *reader, *path;
    const SdkVendorNames &(*names)();
  } twins[] = {{"rtapilt.dll", "RTSIM_", "Aktiv Co. ruToken 0", "ruToken:\\1a2b", RutokenNames},
               {"etsdk.dll", "ETSIM_", "AKS ifdh 0", "eToken:\\1a2b", EtokenNames}};
  for (const Twin &t : twins) {
    SCOPED_TRACE(t.dll);
    SdkSim sim(t.dll, t.prefix);
    ASSERT_TRUE(sim.ok());
    sim.reset();
    ASSERT_EQ(1, sim.add_reader(t.reader));
    ASSERT_EQ(1, sim.insert_token(t.reader, "0a1b2c3d", "pse", "1234", 0));
    const char *ids[4] = {"1a2b/a001", "1a2b/b001", "1a2b/c001", "1a2b/d001"};
    for (int k = 0; k < 4; ++k) ASSERT_EQ(1, sim.put("0a1b2c3d", ids[k], old_.part[k].data(), static_cast<int>(old_.part[k].size()), 0));
    ASSERT_EQ(1, sim.set_login_flags("0a1b2c3d", SDKSIM_LOGIN_OPEN | SDKSIM_LOGIN_READ | SDKSIM_LOGIN_WRITE));
    CADB_set_token_passwd_callback(WrongPin);
    for (bool write : {true, false}) {
      SCOPED_TRACE(write ? "write" : "read");
      g_pin_calls = 0;
      sim.clear_trace();
      ERR_clear_queue();
      ERR_set_last_error(0);
      EXPECT_EQ(0, write ? PSE_CTX_write(Context(t.path, &new_)) : PSE_CTX_read(Context(t.path)));
      EXPECT_EQ(1, g_pin_calls);
      // The read that follows offers the PIN the token just refused no more.
      EXPECT_EQ(write ? 1 : 0, sim.call_count(t.names().login));
      EXPECT_EQ(LAST_ERROR_LOGIN, ERR_get_last_error());
      for (int k = 0; k < 4; ++k) EXPECT_EQ(old_.part[k], sim.Get("0a1b2c3d", ids[k]));
    }
    CADB_set_token_passwd_callback(nullptr);
    sim.reset();
  }
  ERR_clear_queue();
}

// eToken R2: the vendor library logs in by itself, at the first change a
// context asks of a token with a PIN, with the PIN of the stream arguments;
// a key-store transfer gives none. The refusal it reports ends the
// transfer: one change is asked of the token (the one refused), no
// further context tries again, nothing on the token changes, and the call
// ends with last error 28. A write refused at its record or at finishing
// the record a dead writer left, and a read refused at finishing that
// record or at saving the random state of the generator it started.
TEST_F(PseTxnTest, ETokenR2RefusesOneLoginPerTransfer) {
  static const char kReader[] = "AKS ifdh 0";
  static const std::string kDir = "3f00e0071a2b";
  Etr2SimApi et;
  ASSERT_TRUE(et.Bind(SimModule("etapi.dll"), SimSymbol));
  const Bytes record = Encode(SampleRecord(new_.part, "eTR2:\\1a2b", 4));
  ASSERT_FALSE(record.empty());
  auto file = [&](const std::string &chain) {
    int n = et.get_file(kReader, chain.c_str(), nullptr, 0);
    if (n < 0) return Bytes("<none>");
    Bytes b(static_cast<size_t>(n), '\0');
    if (n > 0) et.get_file(kReader, chain.c_str(), &b[0], n);
    return b;
  };
  auto changes = [&] {
    return et.call_count("ETOKEN_create_file") + et.call_count("ETOKEN_write") + et.call_count("ETOKEN_delete") +
           et.call_count("ETOKEN_create_directory") + et.call_count("ETOKEN_login");
  };
  for (bool with_record : {false, true}) {
    for (bool write : {true, false}) {
      SCOPED_TRACE(std::string(write ? "write" : "read") + (with_record ? ", a record left" : ""));
      et.reset();
      ASSERT_EQ(1, et.add_reader(kReader));
      ASSERT_EQ(1, et.insert_token(kReader, ETR2SIM_TOKEN_R2, "R2", "1234"));
      for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(1, et.put_file(kReader, (kDir + kTokenIds[k]).c_str(), old_.part[k].data(),
                                 static_cast<int>(old_.part[k].size())));
      }
      if (with_record) {
        ASSERT_EQ(1, et.put_file(kReader, (kDir + "fffd").c_str(), record.data(), static_cast<int>(record.size())));
      }
      ERR_clear_queue();
      ERR_set_last_error(0);
      ASSERT_EQ(0, inited_()) << "the read starts the generator, so it saves a random state";
      EXPECT_EQ(0, write ? PSE_CTX_write(Context("eTR2:\\1a2b", &new_)) : PSE_CTX_read(Context("eTR2:\\1a2b")));
      EXPECT_EQ(1, changes());
      EXPECT_EQ(LAST_ERROR_LOGIN, ERR_get_last_error());
      for (int k = 0; k < 4; ++k) EXPECT_EQ(old_.part[k], file(kDir + kTokenIds[k])) << "file " << k;
      EXPECT_EQ(with_record ? record : Bytes("<none>"), file(kDir + "fffd"));
      EXPECT_EQ(ETR2SIM_ABSENT, et.node_kind(kReader, (kDir + "fffe").c_str()));
      EXPECT_EQ(0, et.open_sessions());
      EXPECT_EQ(0, inited_()) << "a failed read leaves the generator as it found it";
    }
  }
  et.reset();
  ERR_clear_queue();
}

}  // namespace
