// A minimal loadable module for the module-search tests: it exports one
// function that tells which copy of the module was loaded.
#if defined(_WIN32)
#define PROBE_EXPORT extern "C" __declspec(dllexport)
#else
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

PROBE_EXPORT int nordaio_probe_value() { return NORDAIO_PROBE_VALUE; }
