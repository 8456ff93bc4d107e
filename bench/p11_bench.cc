// Figures for the PKCS#11 storage on a SoftHSM2 token, beside a floor
// measured in the same run: the minimal sequence of PKCS#11 calls for the
// same whole-file operation, made directly on the module.
// Both keep one logged-in session (the layer keeps its own per token):
//   write (replacing an existing file of the same size):
//     floor  C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal,
//            C_DestroyObject, C_CreateObject                   (5 calls)
//            (SoftHSM2 refuses C_SetAttributeValue on CKA_VALUE, and
//            this order loses the file when the creation fails: it is
//            the floor, not a way to store files)
//     layer  P11_write_file: token choice, session, login, the search of
//            the file and of a leftover temporary object, the new object
//            under the temporary label, destruction of the old one,
//            relabelling, close
//   read:
//     floor  C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal,
//            C_GetAttributeValue (length), C_GetAttributeValue (value)
//                                                              (5 calls)
//     layer  P11_read_file
// The layer's calls per operation are counted through sim/p11wrap.
// Then whole tool commands (bin/nordaio, one process each, as a user runs
// them) beside the baseline commands of the same run:
//   ls -r of 1,000 objects          vs pkcs11-tool --list-objects --type data
//   ls -l of a 100-file directory   vs ls of it
//   cat of a 64-byte file (1,000-object token)
//                                   vs pkcs11-tool --read-object
// with the C_Login calls of each command counted (P11WRAP_LOG).
// Ratios above 1 mean the layer is slower. Asserts nothing.
// Usage: p11_bench [--quick]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>

#include "crypto/p11/p11.h"
#include "crypto/p11/p11_abi.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"

#ifdef _WIN32
int main() {
  printf("p11_bench: SoftHSM2 runs in the Linux builds only\n");
  return 0;
}
#else
#include <dlfcn.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
const char kModule[] = "/usr/lib/softhsm/libsofthsm2.so";
const char kPin[] = "1234";
const char kLabel[] = "/bench/file";

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

template <typename Op>
double Best(int reps, int ops, Op op, const char *what) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < ops; ++i)
      if (!op()) {
        fprintf(stderr, "p11_bench: %s failed\n", what);
        exit(1);
      }
    double t = Seconds(t0, Clock::now()) / ops;
    if (t < best) best = t;
  }
  return best;
}

// The floor: the module itself, with the slot found once beforehand.
struct Floor {
  CK_FUNCTION_LIST *f = nullptr;
  CK_SLOT_ID slot = 0;

  bool Init() {
    void *h = dlopen(kModule, RTLD_NOW | RTLD_LOCAL);
    auto get = h ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList")) : nullptr;
    if (get == nullptr || get(&f) != CKR_OK) return false;
    CK_C_INITIALIZE_ARGS init;
    memset(&init, 0, sizeof(init));
    init.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = f->C_Initialize(&init);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return false;
    CK_SLOT_ID slots[16];
    CK_ULONG n = 16;
    if (f->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK) return false;
    for (CK_ULONG i = 0; i < n; ++i) {
      CK_TOKEN_INFO t;
      if (f->C_GetTokenInfo(slots[i], &t) == CKR_OK && memcmp(t.label, "bench ", 6) == 0) {
        slot = slots[i];
        return true;
      }
    }
    return false;
  }

  bool Find(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE *o) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                        {CKA_APPLICATION, const_cast<char *>("nordaio"), 7},
                        {CKA_LABEL, const_cast<char *>(kLabel), static_cast<CK_ULONG>(strlen(kLabel))}};
    CK_ULONG got = 0;
    bool ok = f->C_FindObjectsInit(s, t, 3) == CKR_OK && f->C_FindObjects(s, o, 1, &got) == CKR_OK;
    return f->C_FindObjectsFinal(s) == CKR_OK && ok && got == 1;
  }

  // One session, logged in once (the module is shared with the layer in
  // this process: a login the layer holds counts).
  CK_SESSION_HANDLE kept = CK_INVALID_HANDLE;
  bool Session(bool, CK_SESSION_HANDLE *s) {
    if (kept == CK_INVALID_HANDLE) {
      if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &kept) != CKR_OK) return false;
      CK_RV rv = f->C_Login(kept, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(kPin)), 4);
      if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return false;
    }
    *s = kept;
    return true;
  }

  bool Write(const std::string &data) {
    CK_SESSION_HANDLE s;
    CK_OBJECT_HANDLE o, fresh;
    if (!Session(true, &s)) return false;
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                        {CKA_TOKEN, &yes, sizeof(yes)},
                        {CKA_PRIVATE, &yes, sizeof(yes)},
                        {CKA_APPLICATION, const_cast<char *>("nordaio"), 7},
                        {CKA_LABEL, const_cast<char *>(kLabel), static_cast<CK_ULONG>(strlen(kLabel))},
                        {CKA_VALUE, const_cast<char *>(data.data()), static_cast<CK_ULONG>(data.size())}};
    return Find(s, &o) && f->C_DestroyObject(s, o) == CKR_OK && f->C_CreateObject(s, t, 6, &fresh) == CKR_OK;
  }

  bool Read(std::string *out) {
    CK_SESSION_HANDLE s;
    CK_OBJECT_HANDLE o;
    if (!Session(false, &s)) return false;
    CK_ATTRIBUTE v = {CKA_VALUE, nullptr, 0};
    bool ok = Find(s, &o) && f->C_GetAttributeValue(s, o, &v, 1) == CKR_OK;
    if (ok) {
      out->resize(v.ulValueLen);
      v.pValue = &(*out)[0];
      ok = f->C_GetAttributeValue(s, o, &v, 1) == CKR_OK;
    }
    return ok;
  }
};

bool LayerWrite(const std::string &data) {
  P11_ARGS pin = {CADB_ARG_PIN, const_cast<char *>(kPin)};
  return P11_write_file("PKCS11 bench:\\bench\\file", &pin, data.data(), data.size()) == 1;
}

bool LayerRead(size_t expect) {
  P11_ARGS pin = {CADB_ARG_PIN, const_cast<char *>(kPin)};
  uint8_t *data = nullptr;
  size_t len = 0;
  if (!P11_read_file("PKCS11 bench:\\bench\\file", &pin, &data, &len)) return false;
  nordaio::SecureZero(data, len);
  LIB_free(data);
  return len == expect;
}

double CommandSeconds(const std::string &cmd, int reps) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    if (system(cmd.c_str()) != 0) {
      fprintf(stderr, "p11_bench: failed: %s\n", cmd.c_str());
      exit(1);
    }
    double t = Seconds(t0, Clock::now());
    if (t < best) best = t;
  }
  return best;
}

long CountLines(const std::string &file, const char *line) {
  FILE *f = fopen(file.c_str(), "r");
  if (f == nullptr) return 0;
  char buf[256];
  long n = 0;
  while (fgets(buf, sizeof(buf), f) != nullptr)
    if (strncmp(buf, line, strlen(line)) == 0 && buf[strlen(line)] == '\n') ++n;
  fclose(f);
  return n;
}

std::string OwnDirectory() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return ".";
  self[n] = '\0';
  std::string s = self;
  return s.substr(0, s.rfind('/'));
}

}  // namespace

int main(int argc, char **argv) {
  bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
  if (access(kModule, R_OK) != 0) {
    printf("p11_bench: SoftHSM2 is not installed (Debian package softhsm2)\n");
    return 0;
  }
  char dir[] = "/tmp/nordaio-p11-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string conf = std::string(dir) + "/softhsm2.conf";
  FILE *cf = fopen(conf.c_str(), "w");
  if (cf == nullptr) return 1;
  fprintf(cf, "directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n", dir);
  fclose(cf);
  setenv("SOFTHSM2_CONF", conf.c_str(), 1);
  std::string init = "softhsm2-util --init-token --free --label bench --pin 1234 --so-pin 87654321 >/dev/null";
  if (system(init.c_str()) != 0) {
    fprintf(stderr, "p11_bench: softhsm2-util failed\n");
    return 1;
  }
  if (!LIB_attach()) return 1;
  Floor floor;
  if (!floor.Init()) {
    fprintf(stderr, "p11_bench: the floor cannot reach the token\n");
    return 1;
  }

  // The layer's calls per operation, through the counting module.
  std::string wrap = OwnDirectory() + "/libp11wrap.so";
  void *wh = dlopen(wrap.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto reset = wh ? reinterpret_cast<void (*)()>(dlsym(wh, "p11wrap_reset")) : nullptr;
  auto calls = wh ? reinterpret_cast<unsigned long (*)()>(dlsym(wh, "p11wrap_calls")) : nullptr;
  unsigned long write_calls = 0, read_calls = 0, new_calls = 0;
  if (reset != nullptr && calls != nullptr) {
    setenv("P11WRAP_MODULE", kModule, 1);
    setenv("NORDAIO_PKCS11_MODULE", wrap.c_str(), 1);
    std::string one(1024, 'w');
    if (P11_available()) {
      reset();
      LayerWrite(one);
      new_calls = calls();
      reset();
      LayerWrite(one);
      write_calls = calls();
      reset();
      LayerRead(one.size());
      read_calls = calls();
    }
    P11_unload();
  }
  setenv("NORDAIO_PKCS11_MODULE", kModule, 1);

  int reps = quick ? 2 : 5;
  printf("PKCS#11 storage on SoftHSM2 (best of %d rounds; ratio = layer / floor)\n", reps);
  printf("%-8s %-6s %12s %12s %7s %11s %11s\n", "size", "op", "floor us", "layer us", "ratio", "floor calls",
         "layer calls");
  const size_t sizes[] = {1024, 65536};
  for (size_t size : sizes) {
    std::string data(size, 'd');
    if (!LayerWrite(data)) {
      fprintf(stderr, "p11_bench: the layer cannot write\n");
      return 1;
    }
    int ops = quick ? 20 : (size > 4096 ? 60 : 120);
    double fw = 0, lw = 0, fr = 0, lr = 0;
    // Floor and layer alternate round by round, so that drift in the
    // machine's load reaches both.
    double best_fw = 1e300, best_lw = 1e300, best_fr = 1e300, best_lr = 1e300;
    std::string back;
    for (int r = 0; r < reps; ++r) {
      fw = Best(1, ops, [&] { return floor.Write(data); }, "floor write");
      lw = Best(1, ops, [&] { return LayerWrite(data); }, "layer write");
      fr = Best(1, ops, [&] { return floor.Read(&back) && back.size() == size; }, "floor read");
      lr = Best(1, ops, [&] { return LayerRead(size); }, "layer read");
      if (fw < best_fw) best_fw = fw;
      if (lw < best_lw) best_lw = lw;
      if (fr < best_fr) best_fr = fr;
      if (lr < best_lr) best_lr = lr;
    }
    const char *label = size == 1024 ? "1 KiB" : "64 KiB";
    printf("%-8s %-6s %12.1f %12.1f %7.2f %11d %11lu\n", label, "write", best_fw * 1e6, best_lw * 1e6,
           best_lw / best_fw, 5, write_calls);
    printf("%-8s %-6s %12.1f %12.1f %7.2f %11d %11lu\n", label, "read", best_fr * 1e6, best_lr * 1e6,
           best_lr / best_fr, 5, read_calls);
  }
  printf("new file: %lu layer calls (C_CreateObject in place of the replacement)\n", new_calls);

  // Whole commands on a token of 1,000 objects: 10 directories of 100.
  std::string tool = OwnDirectory() + "/nordaio";
  if (access(tool.c_str(), X_OK) == 0 && system("command -v pkcs11-tool >/dev/null") == 0) {
    std::string small(64, 's');
    for (int d = 0; d < 10; ++d) {
      for (int i = 0; i < 100; ++i) {
        std::string path = "PKCS11 bench:\\tree\\d" + std::to_string(d) + "\\f" + std::to_string(i);
        P11_ARGS pin = {CADB_ARG_PIN, const_cast<char *>(kPin)};
        if (P11_write_file(path.c_str(), &pin, small.data(), small.size()) != 1) {
          fprintf(stderr, "p11_bench: cannot fill the token\n");
          return 1;
        }
      }
    }
    P11_unload();
    int creps = quick ? 2 : 5;
    std::string logins = std::string(dir) + "/logins";
    std::string env = "NORDAIO_PIN=1234 NORDAIO_PKCS11_MODULE='" + wrap + "' P11WRAP_MODULE='" + kModule +
                      "' P11WRAP_LOG='" + logins + "' ";
    std::string p11tool = std::string("pkcs11-tool --module '") + kModule + "' --token-label bench --login --pin 1234 ";
    struct Pair {
      const char *what;
      std::string ours, base;
    } pairs[] = {
        {"ls -r, 1,000 objects", env + "'" + tool + "' ls -r 'PKCS11 bench:/tree'", p11tool + "--list-objects --type data"},
        {"ls -l, 100 files", env + "'" + tool + "' ls -l 'PKCS11 bench:/tree/d3'",
         env + "'" + tool + "' ls 'PKCS11 bench:/tree/d3'"},
        {"cat 64 bytes", env + "'" + tool + "' cat 'PKCS11 bench:/tree/d7/f42'",
         p11tool + "--read-object --type data --label /tree/d7/f42 --application-label nordaio -o /dev/null"},
    };
    printf("\nwhole commands (best of %d; ratio = nordaio / baseline)\n", creps);
    printf("%-22s %12s %12s %7s %9s\n", "command", "baseline ms", "nordaio ms", "ratio", "C_Login");
    for (const Pair &p : pairs) {
      std::string ours = p.ours + " >/dev/null 2>&1", base = p.base + " >/dev/null 2>&1";
      double b = 1e300, o = 1e300;
      for (int r = 0; r < creps; ++r) {
        double tb = CommandSeconds(base, 1), to;
        remove(logins.c_str());
        to = CommandSeconds(ours, 1);
        if (tb < b) b = tb;
        if (to < o) o = to;
      }
      printf("%-22s %12.1f %12.1f %7.2f %9ld\n", p.what, b * 1e3, o * 1e3, o / b, CountLines(logins, "C_Login"));
    }
    printf("(the ls -l baseline is the nordaio ls of the same directory)\n");
  }
  P11_unload();
  LIB_detach();
  std::string rm = std::string("rm -rf '") + dir + "'";
  return system(rm.c_str()) == 0 ? 0 : 1;
}
#endif
