// Access to the simulated vendor and crypto modules from tests: a module is
// loaded by its Windows name from the test program's own directory (where
// the build puts the simulators), exactly the file the library itself
// binds, so both see the same instance and the same controls.
#ifndef NORDAIO_TESTS_SUPPORT_SIM_LOADER_H
#define NORDAIO_TESTS_SUPPORT_SIM_LOADER_H

namespace testsupport {

// Loads "NAME.dll" (POSIX: "libNAME.so") from the directory of the running
// program; NULL when it cannot be loaded. The module stays loaded for the
// rest of the program, so handles never go stale.
void *SimModule(const char *dll_name);

// An exported function of a module from SimModule; NULL when absent.
void *SimSymbol(void *module, const char *name);

// SimSymbol converted to a function pointer type.
template <typename F>
F SimFunction(void *module, const char *name) {
  return reinterpret_cast<F>(SimSymbol(module, name));
}

}  // namespace testsupport

using testsupport::SimFunction;
using testsupport::SimModule;
using testsupport::SimSymbol;

#endif  // NORDAIO_TESTS_SUPPORT_SIM_LOADER_H
