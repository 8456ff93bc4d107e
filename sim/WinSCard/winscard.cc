// A stand-in for the Windows smart-card service library (WinSCard.dll /
// libWinSCard.so). The SDK token back-ends only load it and release it again
// as a test that the smart-card service is installed; they call none of its
// functions. It exports two harmless functions with the service's calling
// convention, so that it is a real library, and the three device-tool
// exports every simulator module has (it has no devices of its own).
#include <stdint.h>
#include <string.h>

#include "sim/common/sim_common.h"

namespace {
const uint32_t kScardSuccess = 0;
const uint32_t kScardInvalidParameter = 0x80100004u;
const uintptr_t kContext = 0x5C5C;
}  // namespace

SIM_EXPORT uint32_t SIM_STDCALL SCardEstablishContext(uint32_t scope, const void *reserved1,
                                                      const void *reserved2, uintptr_t *context) {
  if (context == nullptr) return kScardInvalidParameter;
  *context = kContext;
  return kScardSuccess;
}

SIM_EXPORT uint32_t SIM_STDCALL SCardReleaseContext(uintptr_t context) {
  return context == kContext ? kScardSuccess : kScardInvalidParameter;
}

SIM_EXPORT int SIM_init_defaults(void) { return 1; }

SIM_EXPORT int SIM_describe(char *buf, int size) {
  static const char kText[] = "WinSCard: smart-card service present (no devices of its own)\n";
  int n = static_cast<int>(sizeof(kText) - 1);
  if (buf != nullptr && size > 0) {
    int c = n < size - 1 ? n : size - 1;
    memcpy(buf, kText, static_cast<size_t>(c));
    buf[c] = '\0';
  }
  return n;
}

SIM_EXPORT void SIM_reset(void) {}
