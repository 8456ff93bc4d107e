// Load and unload hooks of the shared library. A shared object cannot
// refuse its loading the way a DLL can: when the attach fails, the library
// remembers it (LIB_is_ready() stays false) and every export refuses to work.
#include "crypto/nordaio/lib.h"

namespace {

__attribute__((constructor)) void AttachOnLoad() { LIB_attach(); }

__attribute__((destructor)) void DetachOnUnload() { LIB_detach(); }

}  // namespace
