// SoftHSM2 tokens for the tests of the PKCS#11 storage: a private
// configuration and token directory per object (SOFTHSM2_CONF points at
// it while the object lives), tokens initialised with softhsm2-util.
#ifndef NORDAIO_TESTS_SUPPORT_SOFTHSM_H
#define NORDAIO_TESTS_SUPPORT_SOFTHSM_H

#include <initializer_list>
#include <string>

#include "tests/support/scratch.h"

namespace testsupport {

// Debian's SoftHSM2 module.
extern const char kSoftHsmModule[];

class SoftHsm {
 public:
  // Writes the configuration and sets SOFTHSM2_CONF.
  SoftHsm();
  ~SoftHsm();
  SoftHsm(const SoftHsm &) = delete;
  SoftHsm &operator=(const SoftHsm &) = delete;

  // False (with the reason in *why) when SoftHSM2 cannot run here.
  static bool Available(std::string *why);
  // softhsm2-util --init-token --free --label ... --pin ... --so-pin ...
  bool InitToken(const std::string &label, const std::string &pin);
  // A new configuration holding one token per label, each with `pin`; NULL
  // with the reason in *why when SoftHSM2 cannot run here or a token
  // cannot be made (the tests then skip). The caller deletes it.
  static SoftHsm *WithTokens(std::initializer_list<const char *> labels, const std::string &pin,
                             std::string *why);
  const std::string &dir() const { return scratch_.path(); }

 private:
  ScratchDir scratch_;
  std::string old_conf_;
  bool had_conf_ = false;
};

// Runs a shell command line; its exit status (-1 when it cannot run).
// With `out` the standard output is captured.
int RunCommand(const std::string &cmd, std::string *out = nullptr);

}  // namespace testsupport

#endif  // NORDAIO_TESTS_SUPPORT_SOFTHSM_H
