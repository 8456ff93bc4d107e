// Load and unload hooks of the shared library. A shared object cannot
// refuse its loading the way a DLL can: when the attach fails, the library
// remembers it (LIB_is_ready() stays false) and every export refuses to work.
#include "crypto/p11/p11.h"
#include "crypto/nordaio/lib.h"

namespace {

__attribute__((constructor)) void AttachOnLoad() { LIB_attach(); }

// A destructor cannot tell an unload from the end of the process; at the
// end, the exit handlers of a PKCS#11 module written in C++ have already
// destroyed its state, and C_Finalize would crash the exit. The module is
// therefore left as it is (initialised and loaded): a later load of this
// library finds it initialised and uses it.
__attribute__((destructor)) void DetachOnUnload() {
  P11_forget_module();
  LIB_detach();
}

}  // namespace
