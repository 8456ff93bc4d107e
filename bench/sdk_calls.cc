// Vendor calls of the ruToken and eToken SDK back-ends per storage
// operation, and the bytes each write-back passes to the token, counted
// from the simulated libraries' traces. A write-back goes through the
// directory's shadow: the new content with its 24-byte trailer, the old
// size in zeros over the old file, the new content, and the shadow's size
// in zeros (about four times the file); keeping the old content for a
// failed write-back costs one read of the old file, listed apart. Prints
// figures; asserts nothing.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crypto/bio/bss_sdk.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/nordaio/lib.h"
#include "include/nordaio.h"
#include "platform/platform.h"
#include "sim/sdk_common/sdk_sim.h"

namespace {

const char kSerial[] = "be7c4001";
const char kPin[] = "4321";

struct Twin {
  const char *name, *dll, *prefix, *reader, *path;
  const char *read_fn, *write_fn;
};

const Twin kTwins[] = {
    {"ruToken", "rtapilt.dll", "RTSIM_", "Aktiv Co. ruToken 0", "ruToken", "rtlReadFile", "rtlWriteFile"},
    {"eToken", "etsdk.dll", "ETSIM_", "AKS ifdh 0", "eToken", "ETFileRead", "ETFileWrite"},
};

struct Sim {
  SDKSIM_reset_fn reset;
  SDKSIM_add_reader_fn add_reader;
  SDKSIM_insert_token_fn insert_token;
  SDKSIM_put_fn put;
  SDKSIM_trace_fn trace;
  SDKSIM_clear_trace_fn clear_trace;
};

template <typename F>
F Sym(nordaio::platform::Module *m, const std::string &name) {
  return reinterpret_cast<F>(nordaio::platform::FindSymbol(m, name.c_str()));
}

struct Line {
  std::string fn;
  unsigned long len = 0;  // the len= argument, if any
};

std::vector<Line> Trace(const Sim &s) {
  std::vector<char> buf(static_cast<size_t>(s.trace(nullptr, 0)) + 1);
  s.trace(buf.data(), static_cast<int>(buf.size()));
  std::string all(buf.data());
  std::vector<Line> out;
  for (size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    std::string line = all.substr(pos, nl - pos);
    Line l;
    l.fn = line.substr(0, line.find(' '));
    size_t at = line.find(" len=");
    if (at != std::string::npos) l.len = strtoul(line.c_str() + at + 5, nullptr, 10);
    out.push_back(l);
  }
  return out;
}

int NORDAIO_CALL Pin(char *buf, int size, int, void *) {
  int n = static_cast<int>(strlen(kPin));
  if (n >= size) return -1;
  memcpy(buf, kPin, static_cast<size_t>(n) + 1);
  return n;
}

int Count(const char *, void *n) {
  ++*static_cast<int *>(n);
  return 1;
}

void Fresh(const Sim &s, const Twin &t) {
  s.reset();
  s.add_reader(t.reader);
  s.insert_token(t.reader, kSerial, "bench", kPin, SDKSIM_LOGIN_WRITE);
  std::string data(300, 'k');
  s.put(kSerial, "aaaa/a001", data.data(), 300, 1);
  s.put(kSerial, "aaaa/b001", data.data(), 100, 0);
  s.put(kSerial, "aaaa/c001", data.data(), 50, 0);
}

void Measure(const Sim &s, const Twin &t, const char *what, const std::function<void()> &op) {
  s.clear_trace();
  op();
  std::vector<Line> calls = Trace(s);
  std::map<std::string, int> by_fn;
  unsigned long written = 0, read = 0;
  for (const Line &l : calls) {
    ++by_fn[l.fn];
    if (l.fn == t.write_fn) written += l.len;
    if (l.fn == t.read_fn) read += l.len;
  }
  printf("%-8s %-36s %3d calls", t.name, what, static_cast<int>(calls.size()));
  if (written > 0) printf(", %lu bytes written", written);
  if (read > 0) printf(", %lu bytes read", read);
  printf("\n         ");
  int col = 9;
  for (const auto &kv : by_fn) {
    char item[80];
    int n = snprintf(item, sizeof(item), " %s x%d", kv.first.c_str(), kv.second);
    if (col + n > 110) {
      printf("\n         ");
      col = 9;
    }
    fputs(item, stdout);
    col += n;
  }
  printf("\n");
}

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
  CADB_set_token_passwd_callback(Pin);
  for (const Twin &t : kTwins) {
    nordaio::platform::Module *m = nordaio::platform::LoadModule(t.dll);
    std::string p = t.prefix;
    Sim s = {Sym<SDKSIM_reset_fn>(m, p + "reset"),           Sym<SDKSIM_add_reader_fn>(m, p + "add_reader"),
             Sym<SDKSIM_insert_token_fn>(m, p + "insert_token"), Sym<SDKSIM_put_fn>(m, p + "put"),
             Sym<SDKSIM_trace_fn>(m, p + "trace"),           Sym<SDKSIM_clear_trace_fn>(m, p + "clear_trace")};
    if (m == nullptr || s.reset == nullptr || s.trace == nullptr) {
      fprintf(stderr, "the simulated %s library is not available\n", t.dll);
      return 1;
    }
    std::string dir = std::string(t.path) + ":/aaaa";
    std::string file = dir + "/a001";
    std::string fresh = dir + "/e001";
    std::string content(300, 'n');
    char buf[1024];

    Fresh(s, t);
    // The first login is counted apart; the token keeps it afterwards.
    Measure(s, t, "write 300 B, first login", [&] { CADB_write_file(fresh.c_str(), content.data(), 300); });
    Measure(s, t, "file_exists (file)", [&] { CADB_file_exists(file.c_str()); });
    Measure(s, t, "is_dir (directory)", [&] { CADB_is_dir(dir.c_str()); });
    Measure(s, t, "file_size", [&] { CADB_file_size(file.c_str()); });
    Measure(s, t, "read_file 300 B", [&] { CADB_read_file(file.c_str(), buf, sizeof(buf)); });
    Measure(s, t, "write_file 300 B, new file", [&] {
      CADB_write_file((dir + "/f001").c_str(), content.data(), 300);
    });
    Measure(s, t, "write_file 300 B over 300 B", [&] { CADB_write_file(file.c_str(), content.data(), 300); });
    Measure(s, t, "write_file 100 B over 300 B", [&] { CADB_write_file(file.c_str(), content.data(), 100); });
    CADB_token_logout(dir.c_str());
    Measure(s, t, "write_file 300 B over 100 B, login", [&] {
      CADB_write_file(file.c_str(), content.data(), 300);
    });
    CADB_token_logout(dir.c_str());
    Measure(s, t, "write_file 300 B, CADB_ARG_LOGOUT", [&] {
      CADB_write_file_ex(file.c_str(), content.data(), 300, CADB_ARG_LOGOUT, nullptr);
    });
    Measure(s, t, "erase_file 300 B", [&] { CADB_erase_file(fresh.c_str()); });
    int entries = 0;
    Measure(s, t, "by_dir (5 entries)", [&] { CADB_by_dir(dir.c_str(), 0, Count, &entries); });
    Measure(s, t, "mkdir", [&] { CADB_mkdir((dir + "/0d01").c_str()); });
    Measure(s, t, "rmdir", [&] { CADB_rmdir((dir + "/0d01").c_str(), 0); });
    Measure(s, t, "token_inserted", [&] { CADB_token_inserted(dir.c_str()); });
    int len = sizeof(buf);
    Measure(s, t, "token_get_label", [&] { CADB_token_get_label(dir.c_str(), buf, &len); });
    Measure(s, t, "token_logout", [&] { CADB_token_logout(dir.c_str()); });
    ERR_clear_queue();
    printf("\n");
    s.reset();
  }
  CADB_set_token_passwd_callback(nullptr);
  LIB_detach();
  return 0;
}
