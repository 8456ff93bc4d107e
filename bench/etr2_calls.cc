// Vendor calls of the eToken R2 back-end per storage operation, counted
// from the simulated etapi library's trace. Each line gives the calls the
// operation made, the calls of the back-end's documented sequence for it,
// and the difference: the reads that keeping a file's previous content
// needs (one ETOKEN_read per write over an existing non-empty file) and,
// for writes, the shadow copy of the crash-safe commit (its existence
// checks, create_file, write and delete). Prints figures; asserts nothing.
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "crypto/bio/bss_et.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/nordaio/lib.h"
#include "include/nordaio.h"
#include "platform/platform.h"
#include "sim/etapi/etapi_sim.h"

namespace {

Etr2SimApi g_sim;
const char kR0[] = "AKS ifdh 0";

void *Sym(void *module, const char *name) {
  return nordaio::platform::FindSymbol(static_cast<nordaio::platform::Module *>(module), name);
}

std::vector<std::string> Trace() {
  std::vector<char> buf(static_cast<size_t>(g_sim.trace(nullptr, 0)) + 1);
  g_sim.trace(buf.data(), static_cast<int>(buf.size()));
  std::vector<std::string> out;
  std::string all(buf.data());
  for (size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1)
    out.push_back(all.substr(pos, all.find(' ', pos) < nl ? all.find(' ', pos) - pos : nl - pos));
  return out;
}

int NoReport(const char *, void *) { return 1; }

struct Op {
  const char *name;
  int documented;  // calls of the documented sequence
  int keep_reads;  // reads added to keep the previous content
  void (*setup)();
  void (*run)();
};

void Fresh() {
  g_sim.reset();
  g_sim.add_reader(kR0);
  g_sim.insert_token(kR0, ETR2SIM_TOKEN_R2, "R2-B", nullptr);
}
void WithFile() {
  Fresh();
  std::string data(300, 'o');
  g_sim.put_file(kR0, "3f00e007aaaaa001", data.data(), static_cast<int>(data.size()));
}
void WithEmptyFile() {
  Fresh();
  g_sim.put_file(kR0, "3f00e007aaaaa001", "", 0);
}
void WithDir() {
  Fresh();
  g_sim.make_dir(kR0, "3f00e007aaaa");
}
void ThreeReaders() {
  Fresh();
  g_sim.add_reader("AKS ifdh 1");
  g_sim.insert_token("AKS ifdh 1", ETR2SIM_TOKEN_R2, "R2-C", nullptr);
  g_sim.add_reader("AKS ifdh 2");
  g_sim.insert_token("AKS ifdh 2", ETR2SIM_TOKEN_R2, "R2-D", nullptr);
  g_sim.put_file("AKS ifdh 2", "3f00e007a001", "x", 1);
}

const std::string kData(300, 'n');

// Documented sequences (init and close bracket every operation):
//   open "wb": init, get_config; open "rb"/"r+b": + get_file_info, read (size > 0)
//   write-back over an existing file: is_file_exist, get_file_info, delete,
//     create_file, write; over no file: is_file_exist, per leading part
//     is_file_exist + (get_file_info | create_directory), create_file, write
//   find: init, is_file_exist, get_file_info, close (per reader tried: init,
//     is_file_exist, close)
const Op kOps[] = {
    // init, get_config, is_file_exist, 3 leading parts x 2, create_file, write, close
    {"write new file, directory exists", 12, 0, WithDir,
     [] { CADB_write_file("eTR2:\\aaaa\\a001", kData.data(), 300); }},
    // the same with is_file_exist + create_directory for the missing level
    {"write new file, directory missing", 12, 0, Fresh,
     [] { CADB_write_file("eTR2:\\aaaa\\a001", kData.data(), 300); }},
    {"write over existing 300 bytes", 8, 1, WithFile,
     [] { CADB_write_file("eTR2:\\aaaa\\a001", kData.data(), 300); }},
    {"write over existing empty file", 8, 0, WithEmptyFile,
     [] { CADB_write_file("eTR2:\\aaaa\\a001", kData.data(), 300); }},
    {"read 300 bytes", 5, 0, WithFile,
     [] {
       char buf[300];
       CADB_read_file("eTR2:\\aaaa\\a001", buf, 300);
     }},
    {"file size", 5, 0, WithFile, [] { CADB_file_size("eTR2:\\aaaa\\a001"); }},
    {"file exists", 4, 0, WithFile, [] { CADB_file_exists("eTR2:\\aaaa\\a001"); }},
    {"file exists, third reader", 10, 0, ThreeReaders, [] { CADB_file_exists("eTR2:\\a001"); }},
    // exists (4) + size (5) + open r+b (4) + zero write-back (5) + delete (1) + close (1)
    {"erase 300 bytes", 20, 0, WithFile, [] { CADB_erase_file("eTR2:\\aaaa\\a001"); }},
    // exists (absent on reader 0: init, is_file_exist, close; reader 1 cannot be
    // opened: init) + marker write (12) + marker erase (20)
    {"mkdir new directory", 4 + 12 + 20, 0, Fresh, [] { CADB_mkdir("eTR2:\\aaaa"); }},
    // is_dir (4) + the storage API's test that no marker file is there (4, as for
    // mkdir) + marker write (12) + marker erase (20) + rmdir (find 3, delete, close)
    {"rmdir empty directory", 4 + 4 + 12 + 20 + 5, 0, WithDir, [] { CADB_rmdir("eTR2:\\aaaa", 0); }},
    // get_file_info via find (4 + 1) + list via find (4 + 1)
    {"list directory", 10, 0, WithFile, [] { CADB_by_dir("eTR2:\\aaaa", 0, NoReport, nullptr); }},
    {"token inserted", 4, 0, Fresh, [] { CADB_token_inserted("eTR2:\\"); }},
};

}  // namespace

int main() {
  if (!LIB_attach()) {
    fprintf(stderr, "the library did not attach\n");
    return 1;
  }
  void *module = nordaio::platform::LoadModule("etapi.dll");
  if (!g_sim.Bind(module, Sym) || !ETR2_bound()) {
    fprintf(stderr, "the simulated etapi library is not bound\n");
    return 1;
  }
  printf("%-36s %6s %11s %6s %6s  %s\n", "operation", "calls", "documented", "extra", "reads", "calls by function");
  for (const Op &op : kOps) {
    op.setup();
    g_sim.clear_trace();
    op.run();
    ERR_clear_queue();
    std::vector<std::string> calls = Trace();
    std::map<std::string, int> by;
    for (const std::string &c : calls) ++by[c.substr(7)];  // without "ETOKEN_"
    std::string detail;
    for (const auto &kv : by) detail += kv.first + "=" + std::to_string(kv.second) + " ";
    int extra = static_cast<int>(calls.size()) - op.documented;
    printf("%-36s %6zu %11d %+6d %6d  %s%s\n", op.name, calls.size(), op.documented, extra, op.keep_reads,
           detail.c_str(), extra == op.keep_reads ? "" : "  <-- differs");
  }
  g_sim.reset();
  nordaio::platform::FreeModule(static_cast<nordaio::platform::Module *>(module));
  LIB_detach();
  return 0;
}
