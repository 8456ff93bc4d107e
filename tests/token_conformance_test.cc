// One suite over the token families (iButton, eToken R2, ruToken, eToken
// SDK, each against its simulated vendor library; PKCS#11 against a
// SoftHSM2 token behind the wrapping module p11wrap, where SoftHSM2 runs),
// each driven through the storage API: what every token storage must do
// alike. Whole-file
// write, overwrite, read whole and in part, empty files, erase; a fault
// at each vendor call of an overwrite in turn, and an allocation failure
// at each allocation of an overwrite in turn, leave the file exactly old
// or exactly new with a result that says which, and no session open;
// reads under each allocation failure give -1 or the right bytes;
// listings that cannot report every entry say so.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "crypto/bio/bss_tm.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "include/nordaio.h"
#include "sim/etapi/etapi_sim.h"
#include "sim/ibfs32/ibfs32_sim.h"
#include "tests/support/alloc_hooks.h"
#include "tests/support/sdk_sim_access.h"
#include "tests/support/sim_loader.h"
#include "tests/support/softhsm.h"

#ifndef _WIN32
#include <dlfcn.h>
#include <unistd.h>

#include "crypto/p11/p11.h"
#include "crypto/p11/p11_abi.h"
#endif

namespace {

const char kAbsent[] = "<absent>";

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l.substr(0, l.find(' ')));
  return out;
}

// One token family: its simulated library, its paths and how to look at
// the device behind the library's back. Files are numbered 1..3 and lie
// in one directory below the token's root.
class Family {
 public:
  virtual ~Family() = default;
  virtual void Reset() = 0;
  virtual std::string Path(int n) const = 0;
  virtual std::string Dir() const = 0;
  virtual void Put(int n, const std::string &content) = 0;
  virtual std::string Get(int n) const = 0;  // kAbsent when there is none
  // The nth next call of `fn` fails (answers `result` for the families
  // whose failure results are not fixed).
  virtual void Fault(const std::string &fn, int nth) = 0;
  virtual void ClearFaults() = 0;
  virtual void ClearTrace() = 0;
  virtual std::vector<std::string> Calls() const = 0;
  // Calls whose results the back-end does not examine (closes): a fault
  // there only makes the simulator keep its handle.
  virtual bool ResultIgnored(const std::string &fn) const = 0;
  virtual int OpenSessions() const = 0;
  // A write call that can report fewer bytes than asked, and how to make
  // it do so once: empty when the family's write call has no count.
  virtual std::string ShortWriteCall() const { return std::string(); }
  virtual void ShortWrite() {}
};

// ---- iButton ------------------------------------------------------------

class Ibutton : public Family {
 public:
  Ibutton() { ok_ = IBSIM_bind(&sim_, SimModule("ibfs32.dll"), SimSymbol); }
  bool ok() const { return ok_; }
  void Reset() override {
    sim_.IBSIM_reset();
    IBUTTON_unload();  // an empty port cache
    IBUTTON_load();
    sim_.IBSIM_insert_device(1, 1, nullptr, 256, 0);
    sim_.IBSIM_make_dir(1, 1, "KEYS");
  }
  std::string Path(int n) const override { return "iButton:\\KEYS\\F" + std::to_string(n) + ".001"; }
  std::string Dir() const override { return "iButton:\\KEYS"; }
  void Put(int n, const std::string &c) override {
    sim_.IBSIM_put_file(1, 1, Device(n).c_str(), c.data(), static_cast<int>(c.size()));
  }
  std::string Get(int n) const override {
    std::vector<char> buf(10000);
    int len = sim_.IBSIM_get_file(1, 1, Device(n).c_str(), buf.data(), static_cast<int>(buf.size()));
    return len < 0 ? kAbsent : std::string(buf.data(), static_cast<size_t>(len));
  }
  void Fault(const std::string &fn, int nth) override { sim_.IBSIM_fail_call(fn.c_str(), nth, -2); }
  void ClearFaults() override { sim_.IBSIM_clear_faults(); }
  void ClearTrace() override { sim_.IBSIM_clear_trace(); }
  std::vector<std::string> Calls() const override {
    int n = sim_.IBSIM_trace(nullptr, 0);
    std::string s(static_cast<size_t>(n) + 1, '\0');
    sim_.IBSIM_trace(&s[0], n + 1);
    s.resize(static_cast<size_t>(n));
    return Lines(s);
  }
  bool ResultIgnored(const std::string &fn) const override {
    return fn == "TMEndSession" || fn == "TMCloseFile";
  }
  int OpenSessions() const override { return sim_.IBSIM_open_sessions(); }
  std::string ShortWriteCall() const override { return "TMWriteFile"; }
  // The write answers "0 bytes written" without storing anything.
  void ShortWrite() override { sim_.IBSIM_fail_call("TMWriteFile", 1, 0); }

 private:
  static std::string Device(int n) { return "KEYS\\F" + std::to_string(n) + ".1"; }
  IBSIM_API sim_ = {};
  bool ok_ = false;
};

// ---- eToken R2 ----------------------------------------------------------

class Etr2 : public Family {
 public:
  Etr2() { ok_ = sim_.Bind(SimModule("etapi.dll"), SimSymbol); }
  bool ok() const { return ok_; }
  void Reset() override {
    sim_.reset();
    sim_.add_reader(kReader);
    sim_.insert_token(kReader, ETR2SIM_TOKEN_R2, "R2-C", nullptr);
    sim_.make_dir(kReader, "3f00e007aaaa");
  }
  std::string Path(int n) const override { return "eTR2:\\aaaa\\a00" + std::to_string(n); }
  std::string Dir() const override { return "eTR2:\\aaaa"; }
  void Put(int n, const std::string &c) override {
    sim_.put_file(kReader, Chain(n).c_str(), c.data(), static_cast<int>(c.size()));
  }
  std::string Get(int n) const override {
    int len = sim_.get_file(kReader, Chain(n).c_str(), nullptr, 0);
    if (len < 0) return kAbsent;
    std::string s(static_cast<size_t>(len), '\0');
    if (len > 0) sim_.get_file(kReader, Chain(n).c_str(), &s[0], len);
    return s;
  }
  void Fault(const std::string &fn, int nth) override { sim_.fail_call(fn.c_str(), nth, 0); }
  void ClearFaults() override { sim_.clear_faults(); }
  void ClearTrace() override { sim_.clear_trace(); }
  std::vector<std::string> Calls() const override {
    int n = sim_.trace(nullptr, 0);
    std::string s(static_cast<size_t>(n) + 1, '\0');
    sim_.trace(&s[0], n + 1);
    s.resize(static_cast<size_t>(n));
    return Lines(s);
  }
  bool ResultIgnored(const std::string &fn) const override { return fn == "ETOKEN_close"; }
  int OpenSessions() const override { return sim_.open_sessions(); }

 private:
  static constexpr const char *kReader = "AKS ifdh 0";
  static std::string Chain(int n) { return "3f00e007aaaaa00" + std::to_string(n); }
  mutable Etr2SimApi sim_ = {};
  bool ok_ = false;
};

// ---- ruToken and eToken SDK -----------------------------------------------

const char kSdkSerial[] = "c0ffee";
const char kSdkPin[] = "2468";

int NORDAIO_CALL SdkPin(char *buf, int size, int, void *) {
  int n = static_cast<int>(strlen(kSdkPin));
  if (n > size) return -1;
  memcpy(buf, kSdkPin, static_cast<size_t>(n));
  if (n < size) buf[n] = '\0';
  return n;
}

class Sdk : public Family {
 public:
  Sdk(const char *dll, const char *control_prefix, const char *reader, const char *path_prefix)
      : sim_(dll, control_prefix), reader_(reader), prefix_(path_prefix) {}
  bool ok() const { return sim_.ok(); }
  void Reset() override {
    sim_.reset();
    sim_.add_reader(reader_);
    // Writes need a login: the PIN comes from the callback.
    sim_.insert_token(reader_, kSdkSerial, "conformance", kSdkPin, SDKSIM_LOGIN_WRITE);
    sim_.mkdir(kSdkSerial, "1a2b");
    CADB_set_token_passwd_callback(SdkPin);
  }
  std::string Path(int n) const override { return prefix_ + ":/1a2b/a00" + std::to_string(n); }
  std::string Dir() const override { return prefix_ + ":/1a2b"; }
  void Put(int n, const std::string &c) override {
    sim_.put(kSdkSerial, Node(n).c_str(), c.data(), static_cast<int>(c.size()), 0);
  }
  std::string Get(int n) const override {
    std::string s = sim_.Get(kSdkSerial, Node(n).c_str());
    return s == "<none>" ? kAbsent : s;
  }
  void Fault(const std::string &fn, int nth) override { sim_.fault(fn.c_str(), nth, SDKSIM_E_INVALID_ARG); }
  void ClearFaults() override { sim_.clear_faults(); }
  void ClearTrace() override { sim_.clear_trace(); }
  std::vector<std::string> Calls() const override { return sim_.Calls(); }
  bool ResultIgnored(const std::string &fn) const override {
    return fn.find("Close") != std::string::npos || fn.find("Unbind") != std::string::npos;
  }
  int OpenSessions() const override { return sim_.open_handles(); }

 private:
  static std::string Node(int n) { return "1a2b/a00" + std::to_string(n); }
  mutable testsupport::SdkSim sim_;
  const char *reader_;
  std::string prefix_;
};

// ---- PKCS#11 (SoftHSM2 through p11wrap) ------------------------------------------

// Why a family that needs software this machine may lack cannot run here.
std::string g_family_skip;

#ifndef _WIN32
const char kP11Label[] = "conformance";
const char kP11Pin[] = "97531";

int NORDAIO_CALL P11Pin(char *buf, int size, int, void *) {
  int n = static_cast<int>(strlen(kP11Pin));
  if (n > size) return -1;
  memcpy(buf, kP11Pin, static_cast<size_t>(n));
  return n;
}

// The library reaches SoftHSM2 through the wrapping module, which counts
// its calls and fails the chosen one; the test looks at the token through
// SoftHSM2's own function list, past the wrapper and past the library.
class P11 : public Family {
 public:
  P11() {
    static testsupport::SoftHsm *hsm = nullptr;  // kept for the whole run
    if (hsm == nullptr) {
      std::string why;
      hsm = testsupport::SoftHsm::WithTokens({kP11Label}, kP11Pin, &why);
      if (hsm == nullptr) {
        g_family_skip = why;
        return;
      }
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return;
    self[n] = '\0';
    wrap_path_ = self;
    wrap_path_ = wrap_path_.substr(0, wrap_path_.rfind('/')) + "/libp11wrap.so";
    wrap_ = dlopen(wrap_path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    real_ = dlopen(testsupport::kSoftHsmModule, RTLD_NOW | RTLD_LOCAL);
    if (wrap_ == nullptr || real_ == nullptr) return;
    reset_ = reinterpret_cast<void (*)()>(dlsym(wrap_, "p11wrap_reset"));
    fail_at_ = reinterpret_cast<void (*)(unsigned long, CK_RV)>(dlsym(wrap_, "p11wrap_fail_at"));
    calls_ = reinterpret_cast<unsigned long (*)()>(dlsym(wrap_, "p11wrap_calls"));
    sessions_ = reinterpret_cast<long (*)()>(dlsym(wrap_, "p11wrap_open_sessions"));
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(real_, "C_GetFunctionList"));
    if (get_list == nullptr || get_list(&f_) != CKR_OK) f_ = nullptr;
    setenv("P11WRAP_MODULE", testsupport::kSoftHsmModule, 1);
    P11_unload();
    setenv("NORDAIO_PKCS11_MODULE", wrap_path_.c_str(), 1);
    ok_ = reset_ && fail_at_ && calls_ && sessions_ && f_ != nullptr && P11_available();
    ERR_clear_queue();
  }
  ~P11() override {
    P11_unload();
    unsetenv("NORDAIO_PKCS11_MODULE");
    if (wrap_ != nullptr) dlclose(wrap_);
    if (real_ != nullptr) dlclose(real_);
  }
  bool ok() const { return ok_; }
  void Reset() override {
    for (int n = 1; n <= 3; ++n) Put(n, kAbsent);
    reset_();
    CADB_set_token_passwd_callback(P11Pin);
  }
  std::string Path(int n) const override { return "PKCS11 conformance:/conf/a00" + std::to_string(n); }
  std::string Dir() const override { return "PKCS11 conformance:/conf"; }
  // kAbsent removes the file.
  void Put(int n, const std::string &content) override {
    CK_SESSION_HANDLE s;
    if (!Open(&s)) return;
    for (const std::string &label : {Label(n), Label(n) + "/.."}) {
      for (CK_OBJECT_HANDLE h : Find(s, label)) f_->C_DestroyObject(s, h);
    }
    if (content != kAbsent) {
      std::string label = Label(n);
      CK_OBJECT_CLASS cls = CKO_DATA;
      CK_BBOOL yes = CK_TRUE;
      CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                          {CKA_TOKEN, &yes, sizeof(yes)},
                          {CKA_PRIVATE, &yes, sizeof(yes)},
                          {CKA_APPLICATION, const_cast<char *>("nordaio"), 7},
                          {CKA_LABEL, &label[0], label.size()},
                          {CKA_VALUE, const_cast<char *>(content.data()), content.size()}};
      CK_OBJECT_HANDLE h;
      f_->C_CreateObject(s, t, sizeof(t) / sizeof(t[0]), &h);
    }
    f_->C_CloseSession(s);
  }
  // The file is the object of its label, else the object of its
  // temporary label (a replacement cut short after the old one went).
  std::string Get(int n) const override {
    CK_SESSION_HANDLE s;
    if (!Open(&s)) return "<no session>";
    std::string out = kAbsent;
    for (const std::string &label : {Label(n), Label(n) + "/.."}) {
      std::vector<CK_OBJECT_HANDLE> found = Find(s, label);
      if (found.size() > 1) out = "<two objects>";
      if (found.size() != 1) continue;
      CK_ATTRIBUTE a = {CKA_VALUE, nullptr, 0};
      if (f_->C_GetAttributeValue(s, found[0], &a, 1) != CKR_OK) break;
      std::string v(a.ulValueLen, '\0');
      a.pValue = v.empty() ? nullptr : &v[0];
      if (!v.empty() && f_->C_GetAttributeValue(s, found[0], &a, 1) != CKR_OK) break;
      out = v;
      break;
    }
    f_->C_CloseSession(s);
    return out;
  }
  // The wrapper counts calls, not names: the nth call is "call" #n.
  void Fault(const std::string &, int nth) override { fail_at_(static_cast<unsigned long>(nth), CKR_DEVICE_ERROR); }
  void ClearFaults() override { fail_at_(0, CKR_OK); }
  void ClearTrace() override { reset_(); }
  std::vector<std::string> Calls() const override { return std::vector<std::string>(calls_(), "call"); }
  bool ResultIgnored(const std::string &) const override { return false; }
  // The library keeps one session for the one token it uses here: only
  // sessions beyond it were left open.
  int OpenSessions() const override {
    long n = sessions_();
    return static_cast<int>(n > 1 ? n - 1 : 0);
  }

 private:
  static std::string Label(int n) { return "/conf/a00" + std::to_string(n); }
  bool Open(CK_SESSION_HANDLE *s) const {
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    if (f_->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return false;
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_TOKEN_INFO info;
      if (f_->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
      if (memcmp(info.label, kP11Label, strlen(kP11Label)) != 0 || info.label[strlen(kP11Label)] != ' ') continue;
      if (f_->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, s) != CKR_OK)
        return false;
      CK_RV rv = f_->C_Login(*s, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(kP11Pin)),
                             strlen(kP11Pin));
      if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return true;
      f_->C_CloseSession(*s);
      return false;
    }
    return false;
  }
  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, std::string label) const {
    std::vector<CK_OBJECT_HANDLE> out;
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_LABEL, &label[0], label.size()}};
    if (f_->C_FindObjectsInit(s, t, 2) != CKR_OK) return out;
    CK_OBJECT_HANDLE h[8];
    CK_ULONG got = 0;
    while (f_->C_FindObjects(s, h, 8, &got) == CKR_OK && got > 0) out.insert(out.end(), h, h + got);
    f_->C_FindObjectsFinal(s);
    return out;
  }

  void *wrap_ = nullptr;
  void *real_ = nullptr;
  std::string wrap_path_;
  CK_FUNCTION_LIST *f_ = nullptr;
  void (*reset_)() = nullptr;
  void (*fail_at_)(unsigned long, CK_RV) = nullptr;
  unsigned long (*calls_)() = nullptr;
  long (*sessions_)() = nullptr;
  bool ok_ = false;
};
#endif

Family *MakeP11() {
#ifndef _WIN32
  P11 *f = new P11();
  if (f->ok()) return f;
  delete f;
  if (g_family_skip.empty()) g_family_skip = "SoftHSM2 behind p11wrap could not be set up";
#else
  g_family_skip = "SoftHSM2 runs in the Linux builds only";
#endif
  return nullptr;
}

struct FamilyParam {
  const char *name;
  Family *(*make)();
};
void PrintTo(const FamilyParam &p, std::ostream *os) { *os << p.name; }

template <typename F>
Family *MakeChecked(F *f) {
  if (!f->ok()) {
    delete f;
    return nullptr;
  }
  return f;
}

const FamilyParam kFamilies[] = {
    {"iButton", [] { return MakeChecked(new Ibutton()); }},
    {"eTokenR2", [] { return MakeChecked(new Etr2()); }},
    {"ruToken",
     [] { return MakeChecked(new Sdk("rtapilt.dll", "RTSIM_", "Aktiv Co. ruToken 0", "ruToken")); }},
    {"eToken", [] { return MakeChecked(new Sdk("etsdk.dll", "ETSIM_", "AKS ifdh 0", "eToken")); }},
    {"PKCS11", MakeP11},
};

std::string FamilyName(const testing::TestParamInfo<FamilyParam> &info) { return info.param.name; }

int Write(const std::string &path, const std::string &data) {
  return CADB_write_file(path.c_str(), data.data(), static_cast<int>(data.size()));
}

// Reads the whole file through the storage API; kAbsent when it fails.
std::string Read(const std::string &path) {
  std::vector<char> buf(10000);
  int n = CADB_read_file(path.c_str(), buf.data(), static_cast<int>(buf.size()));
  return n < 0 ? kAbsent : std::string(buf.data(), static_cast<size_t>(n));
}

// The calling thread's queue as text; empties it.
std::string TakeQueue() {
  char *t = ERR_queue_text();
  std::string s = t != nullptr ? t : "";
  LIB_free(t);
  return s;
}

// Whether nothing is queued; empties the queue (keeping the thread's
// queue itself, which the allocation-failure runs count as theirs).
bool QueueEmpty() {
  bool empty = ERR_pop_error(nullptr, nullptr, nullptr, nullptr) == 0;
  ERR_clear_queue();
  return empty;
}

class TokenConformance : public testing::TestWithParam<FamilyParam> {
 protected:
  void SetUp() override {
    g_family_skip.clear();
    family_.reset(GetParam().make());
    if (family_ == nullptr && !g_family_skip.empty()) GTEST_SKIP() << g_family_skip;
    ASSERT_NE(nullptr, family_) << "the simulated library of " << GetParam().name << " cannot be loaded";
    family_->Reset();
    ERR_clear_queue();
  }
  void TearDown() override {
    if (family_ != nullptr) {
      EXPECT_EQ(0, family_->OpenSessions()) << "a vendor session was left open";
      family_->ClearFaults();
      family_->Reset();
    }
    CADB_set_token_passwd_callback(nullptr);
    ERR_clear_queue();
  }
  Family &F() { return *family_; }

  std::unique_ptr<Family> family_;
};

// ---- Whole files ---------------------------------------------------------------

TEST_P(TokenConformance, WholeFileOperations) {
  const std::string a(300, 'a'), b(500, 'b'), c = "short";
  // Write, read back, overwrite with longer and shorter content.
  EXPECT_EQ(300, Write(F().Path(1), a));
  EXPECT_EQ(a, F().Get(1));
  EXPECT_EQ(a, Read(F().Path(1)));
  EXPECT_EQ(500, Write(F().Path(1), b));
  EXPECT_EQ(b, F().Get(1));
  EXPECT_EQ(5, Write(F().Path(1), c));
  EXPECT_EQ(c, F().Get(1));
  EXPECT_EQ(5, CADB_file_size(F().Path(1).c_str()));

  // Reads in part: fewer bytes than the file holds, and more.
  char buf[16];
  EXPECT_EQ(3, CADB_read_file(F().Path(1).c_str(), buf, 3));
  EXPECT_EQ("sho", std::string(buf, 3));
  EXPECT_EQ(5, CADB_read_file(F().Path(1).c_str(), buf, sizeof(buf)));

  // An empty file is written, measured and read as 0 bytes.
  EXPECT_EQ(0, Write(F().Path(2), ""));
  EXPECT_EQ("", F().Get(2));
  EXPECT_EQ(0, CADB_file_size(F().Path(2).c_str()));
  EXPECT_EQ(0, CADB_read_file(F().Path(2).c_str(), buf, sizeof(buf)));
  BIO *s = CADB_open_bio(F().Path(2).c_str(), "rb");
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(0, BIO_read(s, buf, sizeof(buf))) << "an empty stream reads as the end of the file";
  EXPECT_EQ(1, BIO_free(s));
  EXPECT_EQ("", TakeQueue());

  // Erase: the file is gone; erasing what is not there succeeds.
  EXPECT_EQ(1, CADB_erase_file(F().Path(1).c_str()));
  EXPECT_EQ(kAbsent, F().Get(1));
  EXPECT_EQ(0, CADB_file_exists(F().Path(1).c_str()));
  EXPECT_EQ(1, CADB_erase_file(F().Path(1).c_str()));
  EXPECT_EQ(1, CADB_erase_file(F().Path(2).c_str()));
  EXPECT_EQ(kAbsent, F().Get(2));
  EXPECT_EQ(-1, CADB_read_file(F().Path(2).c_str(), buf, sizeof(buf)));
}

TEST_P(TokenConformance, CommitAndDiscardOfAStream) {
  F().Put(1, "old");
  // The flush commits; the free then stores nothing more.
  BIO *b = CADB_open_bio(F().Path(1).c_str(), "wb");
  ASSERT_NE(nullptr, b);
  ASSERT_EQ(3, BIO_write(b, "new", 3));
  EXPECT_EQ("old", F().Get(1));
  EXPECT_EQ(1, BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr));
  EXPECT_EQ("new", F().Get(1));
  F().Put(1, "later");
  EXPECT_EQ(1, BIO_free(b));
  EXPECT_EQ("later", F().Get(1));

  // A discarded stream stores nothing.
  b = CADB_open_bio(F().Path(1).c_str(), "wb");
  ASSERT_NE(nullptr, b);
  ASSERT_EQ(3, BIO_write(b, "xyz", 3));
  EXPECT_EQ(1, BIO_ctrl(b, BIO_C_DISCARD, 0, nullptr));
  BIO_free(b);
  EXPECT_EQ("later", F().Get(1));
  EXPECT_TRUE(QueueEmpty());
}

// ---- Faults at each vendor call ----------------------------------------------------

// Runs `op` once without faults to learn its vendor calls, then once per
// call with that call failing; after each run the file is exactly `old`
// or exactly `fresh`, and the result says which.
void EachCallFails(Family &f, const std::string &old, const std::string &fresh) {
  const bool had_old = old != kAbsent;
  auto prepare = [&] {
    f.ClearFaults();
    if (had_old) {
      f.Put(1, old);
    } else {
      CADB_erase_file(f.Path(1).c_str());
    }
    ERR_clear_queue();
    f.ClearTrace();
  };
  prepare();
  ASSERT_EQ(static_cast<int>(fresh.size()), Write(f.Path(1), fresh));
  std::vector<std::string> calls = f.Calls();
  ASSERT_FALSE(calls.empty());
  std::map<std::string, int> seen;
  for (const std::string &fn : calls) {
    int nth = ++seen[fn];
    if (f.ResultIgnored(fn)) continue;
    SCOPED_TRACE(fn + " #" + std::to_string(nth) + (had_old ? " over an old file" : " of a new file"));
    prepare();
    f.Fault(fn, nth);
    int r = Write(f.Path(1), fresh);
    f.ClearFaults();
    std::string now = f.Get(1);
    if (r == static_cast<int>(fresh.size())) {
      EXPECT_EQ(fresh, now) << "the write reported success";
    } else {
      EXPECT_EQ(0, r);
      EXPECT_EQ(old, now) << "the write reported failure";
      EXPECT_FALSE(QueueEmpty()) << "a failure without a reason";
    }
    EXPECT_EQ(0, f.OpenSessions());
  }
}

TEST_P(TokenConformance, AFaultAtEachVendorCallOfAnOverwrite) {
  EachCallFails(F(), std::string(300, 'o'), std::string(500, 'n'));
}

TEST_P(TokenConformance, AFaultAtEachVendorCallOfANewFile) {
  EachCallFails(F(), kAbsent, std::string(200, 'n'));
}

TEST_P(TokenConformance, AWriteCallThatStoresFewerBytesFails) {
  if (F().ShortWriteCall().empty()) GTEST_SKIP() << "the family's write call reports no count";
  F().Put(1, "previous");
  F().ShortWrite();
  EXPECT_EQ(0, Write(F().Path(1), std::string(500, 'n')));
  F().ClearFaults();
  EXPECT_EQ("previous", F().Get(1));
  EXPECT_FALSE(QueueEmpty());
  ERR_clear_queue();

  F().ShortWrite();
  EXPECT_EQ(0, Write(F().Path(2), std::string(500, 'n')));
  F().ClearFaults();
  EXPECT_EQ(kAbsent, F().Get(2)) << "a new file that could not be written is not left behind";
}

// ---- Allocation failures ---------------------------------------------------------------

TEST_P(TokenConformance, AnAllocationFailureAtEachAllocationOfAnOverwrite) {
  const std::string old(300, 'o'), fresh(500, 'n');
  long runs = testsupport::ForEachAllocationFailure([&] {
    F().Put(1, old);
    int r = Write(F().Path(1), fresh);
    std::string now = F().Get(1);
    if (r == static_cast<int>(fresh.size())) {
      EXPECT_EQ(fresh, now);
    } else {
      EXPECT_EQ(0, r);
      EXPECT_EQ(old, now) << "a failed write changed the file";
      EXPECT_FALSE(QueueEmpty());
    }
    EXPECT_EQ(0, F().OpenSessions());
    ERR_clear_queue();
  });
  EXPECT_GT(runs, 2);
}

TEST_P(TokenConformance, ReadsUnderEachAllocationFailure) {
  const std::string content(300, 'r');
  F().Put(1, content);
  F().Put(2, "");
  for (int n : {1, 2}) {
    const std::string want = n == 1 ? content : "";
    testsupport::ForEachAllocationFailure([&] {
      std::vector<char> buf(1000);
      int r = CADB_read_file(F().Path(n).c_str(), buf.data(), static_cast<int>(buf.size()));
      if (r >= 0) {
        EXPECT_EQ(want, std::string(buf.data(), static_cast<size_t>(r)));
      } else {
        EXPECT_EQ(-1, r);
        EXPECT_FALSE(QueueEmpty());
      }
      EXPECT_EQ(0, F().OpenSessions());
      ERR_clear_queue();
    });
  }
}

// ---- Listings ------------------------------------------------------------------------------

int Collect(const char *path, void *user) {
  static_cast<std::vector<std::string> *>(user)->push_back(path);
  return 1;
}

TEST_P(TokenConformance, AListingReportsEveryEntryOrFails) {
  for (int n = 1; n <= 3; ++n) F().Put(n, "x");
  std::vector<std::string> all;
  ASSERT_EQ(1, CADB_by_dir(F().Dir().c_str(), 0, Collect, &all));
  ASSERT_EQ(3u, all.size());
  std::sort(all.begin(), all.end());
  testsupport::ForEachAllocationFailure([&] {
    std::vector<std::string> got;
    int r = CADB_by_dir(F().Dir().c_str(), 0, Collect, &got);
    if (r == 1) {
      std::sort(got.begin(), got.end());
      EXPECT_EQ(all, got) << "a listing that answers 1 reported every entry";
    } else {
      EXPECT_EQ(0, r);
      EXPECT_FALSE(QueueEmpty()) << "a listing that answers 0 says why";
    }
    EXPECT_EQ(0, F().OpenSessions());
    ERR_clear_queue();
  });
}

INSTANTIATE_TEST_SUITE_P(Families, TokenConformance, testing::ValuesIn(kFamilies), FamilyName);

}  // namespace
