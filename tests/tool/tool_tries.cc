// Runs the whole nordaio tool in this process, beside the simulated vendor
// libraries, and counts at their traces how often one tool command offered
// a PIN to a token. Used by tests/tool/tool_test.cmake:
//
//   nordaio_tool_tries setup
//       makes the devices of NORDAIO_SIM_HOME ask for a login on every
//       call (ruToken, eToken SDK), and adds an eToken R2 with the PIN
//       12345678 in the reader "AKS ifdh 3", a second ruToken (reader
//       "Aktiv Co. ruToken 1", PIN 12345678, file 7a00/a001) and a ruToken
//       whose PIN ran out of tries (reader "Aktiv Co. ruToken 2")
//   nordaio_tool_tries count FAMILY TOOL-ARGUMENTS...
//       runs `nordaio TOOL-ARGUMENTS...` and prints, after the tool's own
//       output, "TRIES=N": the logins tried on FAMILY (rutoken: calls of
//       rtlLoginToken_A; etoken: ETTokenLogin; etr2: calls that change the
//       token, at each of which the vendor library logs in with the PIN it
//       was handed; ibutton: 0, iButtons have no PIN). Exit status: the
//       tool's.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "sim/etapi/etapi_sim.h"
#include "sim/sdk_common/sdk_sim.h"
#include "tests/support/sim_loader.h"
#include "tools/tool.h"

namespace {

typedef int (*TraceFn)(char *buf, int size);
typedef void (*ClearFn)(void);

struct Family {
  const char *name;
  const char *module;
  const char *trace;
  const char *clear;
  std::vector<const char *> counted;  // trace lines that are a login tried
};

const Family kFamilies[] = {
    {"rutoken", "rtapilt.dll", "RTSIM_trace", "RTSIM_clear_trace", {"rtlLoginToken_A"}},
    {"etoken", "etsdk.dll", "ETSIM_trace", "ETSIM_clear_trace", {"ETTokenLogin"}},
    {"etr2",
     "etapi.dll",
     "ETR2SIM_trace",
     "ETR2SIM_clear_trace",
     {"ETOKEN_login", "ETOKEN_create_directory", "ETOKEN_create_file", "ETOKEN_delete", "ETOKEN_write"}},
    {"ibutton", "ibfs32.dll", "IBSIM_trace", "IBSIM_clear_trace", {}},
};

std::string Trace(void *m, const char *fn) {
  auto trace = SimFunction<TraceFn>(m, fn);
  if (trace == nullptr) return std::string();
  int n = trace(nullptr, 0);
  if (n <= 0) return std::string();
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  trace(buf.data(), n + 1);
  return std::string(buf.data());
}

int Setup() {
  void *rt = SimModule("rtapilt.dll");
  void *et = SimModule("etsdk.dll");
  void *r2 = SimModule("etapi.dll");
  if (rt == nullptr || et == nullptr || r2 == nullptr) {
    fprintf(stderr, "nordaio_tool_tries: a simulator is missing\n");
    return 1;
  }
  const uint32_t every = SDKSIM_LOGIN_READ | SDKSIM_LOGIN_WRITE | SDKSIM_LOGIN_OPEN;
  auto rt_flags = SimFunction<SDKSIM_set_login_flags_fn>(rt, "RTSIM_set_login_flags");
  auto et_flags = SimFunction<SDKSIM_set_login_flags_fn>(et, "ETSIM_set_login_flags");
  auto add_reader = SimFunction<ETR2SIM_add_reader_fn>(r2, "ETR2SIM_add_reader");
  auto insert = SimFunction<ETR2SIM_insert_token_fn>(r2, "ETR2SIM_insert_token");
  auto put = SimFunction<ETR2SIM_put_file_fn>(r2, "ETR2SIM_put_file");
  bool ok = rt_flags != nullptr && et_flags != nullptr && add_reader != nullptr && insert != nullptr &&
            put != nullptr;
  ok = ok && rt_flags("0a1b2c3d", every) && et_flags("4e5f6071", every);
  // The eToken R2 holds eTR2 3:/7a00/a001 from the start.
  ok = ok && add_reader("AKS ifdh 3") && insert("AKS ifdh 3", ETR2SIM_TOKEN_R2, "R2-0003", "12345678") &&
       put("AKS ifdh 3", "3f00e0077a00a001", "hello\n", 6);
  // Two more ruTokens: one that needs a login like the first, one whose
  // PIN is blocked (the wrong PIN given until no try was left).
  auto rt_reader = SimFunction<SDKSIM_add_reader_fn>(rt, "RTSIM_add_reader");
  auto rt_insert = SimFunction<SDKSIM_insert_token_fn>(rt, "RTSIM_insert_token");
  auto rt_put = SimFunction<SDKSIM_put_fn>(rt, "RTSIM_put");
  auto bind = SimFunction<SDK_bind_fn>(rt, "rtlBindToken_A");
  auto login = SimFunction<SDK_login_fn>(rt, "rtlLoginToken_A");
  auto unbind = SimFunction<SDK_handle_fn>(rt, "rtlUnbindToken");
  ok = ok && rt_reader != nullptr && rt_insert != nullptr && rt_put != nullptr && bind != nullptr &&
       login != nullptr && unbind != nullptr;
  ok = ok && rt_reader("Aktiv Co. ruToken 1") && rt_insert("Aktiv Co. ruToken 1", "1b2c3d4e", "second", "12345678", every) &&
       rt_put("1b2c3d4e", "7a00/a001", "second\n", 7, 0);
  ok = ok && rt_reader("Aktiv Co. ruToken 2") && rt_insert("Aktiv Co. ruToken 2", "2c3d4e5f", "locked", "12345678", every) &&
       rt_put("2c3d4e5f", "7a00/a001", "locked\n", 7, 0);
  SDK_HANDLE h = 0;
  ok = ok && bind(&h, "Aktiv Co. ruToken 2") == 0;
  for (int i = 0; ok && i < SDKSIM_PIN_RETRIES; ++i) ok = login(h, "00000000") < 0;
  if (h != 0) unbind(h);
  if (!ok) fprintf(stderr, "nordaio_tool_tries: the devices could not be set up\n");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "setup") == 0) return Setup();
  if (argc < 4 || strcmp(argv[1], "count") != 0) {
    fprintf(stderr, "usage: nordaio_tool_tries setup | count FAMILY TOOL-ARGUMENTS...\n");
    return 2;
  }
  const Family *family = nullptr;
  for (const Family &f : kFamilies) {
    if (strcmp(f.name, argv[2]) == 0) family = &f;
  }
  void *m = family != nullptr ? SimModule(family->module) : nullptr;
  if (m == nullptr) {
    fprintf(stderr, "nordaio_tool_tries: no simulator for '%s'\n", argv[2]);
    return 2;
  }
  auto clear = SimFunction<ClearFn>(m, family->clear);
  if (clear != nullptr) clear();
  // The tool sees "nordaio" and its own arguments.
  std::vector<char *> args;
  static char name[] = "nordaio";
  args.push_back(name);
  for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  int status = nordaio_tool::ToolMain(static_cast<int>(args.size()) - 1, args.data());
  fflush(stdout);
  std::string trace = Trace(m, family->trace);
  int tries = 0;
  size_t pos = 0;
  while (pos < trace.size()) {
    size_t nl = trace.find('\n', pos);
    std::string line = trace.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? trace.size() : nl + 1;
    std::string call = line.substr(0, line.find(' '));
    for (const char *c : family->counted) {
      if (call == c) ++tries;
    }
  }
  printf("TRIES=%d\n", tries);
  fflush(stdout);
  return status;
}
