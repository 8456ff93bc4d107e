// Vendor calls of the Touch Memory back-end per storage operation, counted
// from the simulated ibfs32 library's trace. Each line gives the calls the
// operation made, the calls of the back-end's documented sequence for it,
// and the difference: the reads that keeping a file's previous content
// needs (TMOpenFile, TMReadFile, TMCloseFile of the old file when a plain
// write replaces one; the TMOpenFile that finds none otherwise) and, on a
// directly written device, the shadow copy of the crash-safe commit (its
// lookup, TMCreateFile, TMWriteFile, TMCloseFile, TMDeleteFile); a device
// with program jobs replaces the file in its job and reads nothing first.
// The adapter port is chosen and cached before counting.
// Prints figures; asserts nothing.
// This program links the library's internals statically: the exports are
// plain functions here, not imports from the DLL.
#if !defined(NORDAIO_BUILDING)
#define NORDAIO_BUILDING
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "crypto/bio/bss_tm.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/nordaio/lib.h"
#include "include/nordaio.h"
#include "platform/platform.h"
#include "sim/ibfs32/ibfs32_sim.h"

namespace {

IBSIM_API g_sim;

void *Sym(void *module, const char *name) {
  return nordaio::platform::FindSymbol(static_cast<nordaio::platform::Module *>(module), name);
}

std::vector<std::string> Calls() {
  std::vector<char> buf(static_cast<size_t>(g_sim.IBSIM_trace(nullptr, 0)) + 1);
  g_sim.IBSIM_trace(buf.data(), static_cast<int>(buf.size()));
  std::vector<std::string> out;
  std::string all(buf.data());
  for (size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    size_t sp = all.find(' ', pos);
    out.push_back(all.substr(pos, (sp < nl ? sp : nl) - pos));
  }
  return out;
}

int CountEntries(const char *, void *n) {
  ++*static_cast<int *>(n);
  return 1;
}

// A device on port 1/1 with \KEYS\mk.001 (300 bytes) and two more files.
void Fresh(int jobs) {
  g_sim.IBSIM_insert_device(1, 1, nullptr, 256, jobs);
  std::string data(300, 'k');
  g_sim.IBSIM_put_file(1, 1, "KEYS\\mk.1", data.data(), 300);
  g_sim.IBSIM_put_file(1, 1, "KEYS\\mask.1", data.data(), 100);
  g_sim.IBSIM_put_file(1, 1, "KEYS\\kek.1", data.data(), 50);
}

struct Op {
  const char *name;
  int jobs;
  void (*run)();
  // The sequence the back-end is documented to make:
  int documented;
  // Reads made only to keep the old content.
  int keep_reads;
};

char g_buf[8192];
const std::string kData(200, 'n');

const Op kOps[] = {
    // Start, TMFirst, TMChangeDirectory, TMOpenFile, TMReadFile,
    // TMCloseFile, TMEndSession.
    {"read 300 bytes", 0, [] { CADB_read_file("iButton:\\KEYS\\mk.001", g_buf, sizeof(g_buf)); }, 7, 0},
    // Start, TMFirst, TMChangeDirectory, TMCreateProgramJob, TMDeleteFile,
    // TMCreateFile, TMWriteFile, TMCloseFile, TMEndSession.
    {"write over an existing file", 0,
     [] { CADB_write_file("iButton:\\KEYS\\mk.001", kData.data(), static_cast<int>(kData.size())); }, 9, 3},
    {"write a new file", 0,
     [] { CADB_write_file("iButton:\\KEYS\\new.001", kData.data(), static_cast<int>(kData.size())); }, 9, 1},
    // The same with TMDoProgramJob.
    {"write over a file, program jobs", 1,
     [] { CADB_write_file("iButton:\\KEYS\\mk.001", kData.data(), static_cast<int>(kData.size())); }, 10, 3},
    // Start, TMFirst, TMChangeDirectory (fails); root, NEW (fails),
    // TMCreateProgramJob, TMDirectoryMR, TMChangeDirectory; then the nine
    // calls of a write but the three already counted.
    {"write into a missing directory", 0,
     [] { CADB_write_file("iButton:\\NEW\\f.001", kData.data(), static_cast<int>(kData.size())); }, 14, 0},
    // exists (Start, TMFirst, TMChangeDirectory, TMOpenFile, TMCloseFile,
    // TMEndSession) 6; size (a read open) 7; the "r+b" open 7; the
    // write-back of the zeros 9; delete (Start, TMFirst,
    // TMChangeDirectory, TMDeleteFile, TMEndSession) 5.
    {"erase", 0, [] { CADB_erase_file("iButton:\\KEYS\\mk.001"); }, 34, 0},
    {"exists (a file)", 0, [] { CADB_file_exists("iButton:\\KEYS\\mk.001"); }, 6, 0},
    // The file test (5, TMOpenFile failing), then a search of the parent:
    // Start, TMFirst, TMChangeDirectory, TMFirstFile, TMNextFile x1,
    // TMEndSession.
    {"is_dir (a directory, 1 entry)", 0, [] { CADB_is_dir("iButton:\\KEYS"); }, 11, 0},
    // The file test (5), then Start, TMFirst, TMChangeDirectory,
    // TMFirstFile, TMNextFile x3, TMEndSession.
    {"listing of 3 files", 0,
     [] {
       int n = 0;
       CADB_by_dir("iButton:\\KEYS", 0, CountEntries, &n);
     },
     13, 0},
};

}  // namespace

int main() {
  // The developer's persistent devices stay untouched.
#if defined(_WIN32)
  _putenv_s("NORDAIO_SIM_HOME", "");
#else
  unsetenv("NORDAIO_SIM_HOME");
#endif
  if (!LIB_attach()) {
    fprintf(stderr, "the library did not attach\n");
    return 1;
  }
  void *module = nordaio::platform::LoadModule("ibfs32.dll");
  if (!IBSIM_bind(&g_sim, module, Sym) || !IBUTTON_bound()) {
    fprintf(stderr, "the simulated ibfs32 library is not bound\n");
    return 1;
  }
  g_sim.IBSIM_reset();
  Fresh(0);
  int16_t number, type;
  IBUTTON_select_port(&number, &type);  // caches port 1/1

  printf("%-34s %6s %11s %6s %6s  %s\n", "operation", "calls", "documented", "extra", "keep", "calls by function");
  for (const Op &op : kOps) {
    Fresh(op.jobs);
    g_sim.IBSIM_clear_trace();
    op.run();
    ERR_clear_queue();
    std::vector<std::string> calls = Calls();
    std::map<std::string, int> by;
    for (const std::string &c : calls) ++by[c.substr(2)];  // without "TM"
    std::string detail;
    for (const auto &kv : by) detail += kv.first + "=" + std::to_string(kv.second) + " ";
    int extra = static_cast<int>(calls.size()) - op.documented;
    printf("%-34s %6zu %11d %+6d %6d  %s%s\n", op.name, calls.size(), op.documented, extra, op.keep_reads,
           detail.c_str(), extra == op.keep_reads ? "" : "  <-- differs");
  }
  g_sim.IBSIM_reset();
  nordaio::platform::FreeModule(static_cast<nordaio::platform::Module *>(module));
  LIB_detach();
  return 0;
}
