/*
 * On Linux each SoftHsm gives SoftHSM2 a private configuration and token directory inside its own
 * scratch directory. SOFTHSM2_CONF points there while the object lives, and the destructor puts
 * back the earlier value or unsets it. Available and InitToken run shell commands through
 * RunCommand, and WithTokens chains the availability check, construction and one InitToken per
 * label. On Windows every member is a stub that reports SoftHSM2 as unavailable.
 */
#include "tests/support/softhsm.h"

#include <stdio.h>
#include <stdlib.h>

#include <fstream>

#include "platform/platform.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace testsupport {

const char kSoftHsmModule[] = "/usr/lib/softhsm/libsofthsm2.so";

#ifdef _WIN32
SoftHsm::SoftHsm() {}
SoftHsm::~SoftHsm() {}
bool SoftHsm::Available(std::string *why) {
  *why = "SoftHSM2 runs in the Linux builds only";
  return false;
}
bool SoftHsm::InitToken(const std::string &, const std::string &) { return false; }
int RunCommand(const std::string &, std::string *) { return -1; }
#else
SoftHsm::SoftHsm() {
  // The value is copied into old_conf_ before setenv can replace it.
  const char *old = getenv("SOFTHSM2_CONF");
  had_conf_ = old != nullptr;
  if (had_conf_) old_conf_ = old;
  std::string tokens = scratch_.Path("tokens");
  // mkdir -p also succeeds when the directory already exists.
  RunCommand("mkdir -p '" + tokens + "'");
  std::string conf = scratch_.Path("softhsm2.conf");
  std::ofstream out(conf);
  out << "directories.tokendir = " << tokens << "\n"
      << "objectstore.backend = file\n"
      << "log.level = ERROR\n";
  // The file is closed so it is complete on disk before anything reads it through SOFTHSM2_CONF.
  out.close();
  setenv("SOFTHSM2_CONF", conf.c_str(), 1);
}

SoftHsm::~SoftHsm() {
  // The environment goes back to its earlier state, so later tests see the original setting.
  if (had_conf_)
    setenv("SOFTHSM2_CONF", old_conf_.c_str(), 1);
  else
    unsetenv("SOFTHSM2_CONF");
}

bool SoftHsm::Available(std::string *why) {
  // The exit status is 0 only when the module is readable and softhsm2-util can be found on the
  // search path.
  if (RunCommand("test -r /usr/lib/softhsm/libsofthsm2.so && command -v softhsm2-util >/dev/null") != 0) {
    *why = "SoftHSM2 is not installed (Debian package softhsm2)";
    return false;
  }
  // The 32-bit build runs beside the system's 64-bit module, which it
  // cannot load.
  nordaio::platform::Module *m = nordaio::platform::LoadModuleFile(kSoftHsmModule);
  if (m == nullptr) {
    *why = "SoftHSM2's module does not load into this program (built for another architecture)";
    return false;
  }
  nordaio::platform::FreeModule(m);
  return true;
}

bool SoftHsm::InitToken(const std::string &label, const std::string &pin) {
  // --free lets the tool choose a free slot, and all output is discarded; any non-zero exit status
  // gives false.
  return RunCommand("softhsm2-util --init-token --free --label '" + label + "' --pin '" + pin +
                    "' --so-pin 87654321 >/dev/null 2>&1") == 0;
}

int RunCommand(const std::string &cmd, std::string *out) {
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  // The pipe is read to the end even without `out`, so the command never blocks on a full pipe
  // while pclose waits for it.
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
    if (out != nullptr) out->append(buf, n);
  int status = pclose(p);
  if (status == -1) return -1;
  // A command ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

SoftHsm *SoftHsm::WithTokens(std::initializer_list<const char *> labels, const std::string &pin,
                             std::string *why) {
  if (!Available(why)) return nullptr;
  SoftHsm *hsm = new SoftHsm();
  for (const char *label : labels) {
    if (!hsm->InitToken(label, pin)) {
      *why = "softhsm2-util --init-token failed";
      // Deleting the object runs the destructor, which restores SOFTHSM2_CONF and removes the
      // scratch directory.
      delete hsm;
      return nullptr;
    }
  }
  return hsm;
}

}  // namespace testsupport
