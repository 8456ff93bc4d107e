/*
 * Builds the simulated device classes the crash tests iterate. Each CrashClass carries the file
 * and directory paths as the library names them, plus closures that reset a simulator, lay out a
 * fresh device and count the shadow (fffe, NDSW.126) and record (fffd, NDTX.126) files by asking
 * the simulator directly instead of going through the library. Simulator objects are made once and
 * live for the whole program; the closures hold them by pointer. EndsWith matches listing names
 * after folding slashes and case.
 */
#include "tests/support/crash_classes.h"

#include <string.h>

#include "crypto/bio/bss_sdk.h"
#include "include/nordaio.h"
#include "sim/etapi/etapi_sim.h"
#include "sim/ibfs32/ibfs32_sim.h"
#include "tests/support/sdk_sim_access.h"
#include "tests/support/sim_loader.h"

namespace testsupport {

// Folds the tail to backslashes and lowercase before an exact compare, so "x:/1a2b/A001" matches
// "\\a001"; the suffix must already be in that folded form.
bool CrashClass::EndsWith(const std::string &p, const char *suffix) {
  size_t n = strlen(suffix);
  if (p.size() < n) return false;
  std::string tail = p.substr(p.size() - n);
  for (char &c : tail) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == suffix;
}

namespace {

const char kSerial[] = "c4a5f001";

CrashClass Sdk(const char *name, const char *dll, const char *prefix, const char *reader, const char *path,
               const char *dir) {
  // Never deleted; setup, teardown, shadows and records each hold this raw pointer.
  SdkSim *sim = new SdkSim(dll, prefix);  // one per class, for the program's life
  CrashClass c;
  c.name = name;
  c.path = path;
  c.dir = dir;
  c.file_suffix = "\\a001";
  c.shadow_suffix = "\\fffe";
  // reader is captured as a pointer; the literals passed in outlive the closure.
  c.setup = [sim, reader] {
    if (!sim->ok()) return false;
    sim->reset();
    return sim->add_reader(reader) == 1 && sim->insert_token(reader, kSerial, "crash", "1234", 0) == 1 &&
           sim->mkdir(kSerial, "1a2b") == 1;
  };
  c.teardown = [sim] { sim->reset(); };
  c.shadows = [sim] {
    uint32_t attr = 0;
    // attr is filled but not used; only whether the node exists counts.
    return sim->node(kSerial, "1a2b/fffe", &attr) != SDKSIM_ABSENT ? 1 : 0;
  };
  c.records = [sim] {
    uint32_t attr = 0;
    return sim->node(kSerial, "1a2b/fffd", &attr) != SDKSIM_ABSENT ? 1 : 0;
  };
  return c;
}

CrashClass EtokenR2() {
  Etr2SimApi *sim = new Etr2SimApi();
  // Bound once here; setup returns false on every call if binding failed.
  bool bound = sim->Bind(SimModule("etapi.dll"), SimSymbol);
  static const char kReader[] = "AKS ifdh 0";
  CrashClass c;
  c.name = "eTokenR2";
  c.path = "eTR2:\\1a2b\\a001";
  c.dir = "eTR2:\\1a2b";
  c.file_suffix = "\\a001";
  c.shadow_suffix = "\\fffe";
  c.setup = [sim, bound] {
    if (!bound) return false;
    sim->reset();
    return sim->add_reader(kReader) == 1 && sim->insert_token(kReader, ETR2SIM_TOKEN_R2, "R2-C", nullptr) == 1 &&
           sim->make_dir(kReader, "3f00e0071a2b") == 1;
  };
  c.teardown = [sim] { sim->reset(); };
  // Shadow and record paths append fffe and fffd to the directory chain that setup made.
  c.shadows = [sim] { return sim->node_kind(kReader, "3f00e0071a2bfffe") != ETR2SIM_ABSENT ? 1 : 0; };
  c.records = [sim] { return sim->node_kind(kReader, "3f00e0071a2bfffd") != ETR2SIM_ABSENT ? 1 : 0; };
  return c;
}

// An iButton on port (1, 1), written directly or through program jobs.
CrashClass Ibutton(const char *name, int jobs) {
  // Static, so both Ibutton classes share one simulator and one binding; the closures read the
  // statics and capture only jobs.
  static IBSIM_API *sim = nullptr;
  static bool bound = false;
  if (sim == nullptr) {
    sim = new IBSIM_API();
    bound = IBSIM_bind(sim, SimModule("ibfs32.dll"), SimSymbol);
  }
  CrashClass c;
  c.name = name;
  c.path = "iButton:\\KEYS\\MK.001";
  c.dir = "iButton:\\KEYS";
  c.file_suffix = "\\mk.001";
  c.shadow_suffix = "\\ndsw.126";
  c.setup = [jobs] {
    if (!bound) return false;
    sim->IBSIM_reset();
    // The two Ibutton classes differ only in the jobs argument passed here.
    return sim->IBSIM_insert_device(1, 1, nullptr, 1024, jobs) == 1 && sim->IBSIM_make_dir(1, 1, "KEYS") == 1;
  };
  c.teardown = [] { sim->IBSIM_reset(); };
  c.shadows = [] { return sim->IBSIM_get_file(1, 1, "KEYS\\NDSW.126", nullptr, 0) >= 0 ? 1 : 0; };
  c.records = [] { return sim->IBSIM_get_file(1, 1, "KEYS\\NDTX.126", nullptr, 0) >= 0 ? 1 : 0; };
  return c;
}

}  // namespace

// The array is built on the first call; each call returns a new vector of the same pointers.
std::vector<const CrashClass *> CrashClasses() {
  static const CrashClass *classes[] = {
      new CrashClass(Sdk("ruToken", "rtapilt.dll", "RTSIM_", "Aktiv Co. ruToken 0", "ruToken:/1a2b/a001",
                         "ruToken:/1a2b")),
      new CrashClass(Sdk("eToken", "etsdk.dll", "ETSIM_", "AKS ifdh 0", "eToken:/1a2b/a001", "eToken:/1a2b")),
      new CrashClass(EtokenR2()),
      new CrashClass(Ibutton("iButtonDirect", 0)),
      new CrashClass(Ibutton("iButtonJobs", 1)),
  };
  return std::vector<const CrashClass *>(std::begin(classes), std::end(classes));
}

}  // namespace testsupport
