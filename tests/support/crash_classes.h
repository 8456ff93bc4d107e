// The token classes of the crash tests (tests/token_crash_test.cc): for
// each, a file path on a simulated device, how to make the device fresh,
// and how to count the library's shadows left on it.
#ifndef NORDAIO_TESTS_SUPPORT_CRASH_CLASSES_H
#define NORDAIO_TESTS_SUPPORT_CRASH_CLASSES_H

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct CrashClass {
  const char *name;
  const char *path;  // the file overwritten
  const char *dir;   // its directory, as listed
  const char *file_suffix;    // how a listing names the file (end of the path)
  const char *shadow_suffix;  // how a listing would name the shadow
  std::function<bool()> setup;     // a fresh device with the file's directory
  std::function<void()> teardown;  // back to the simulator's defaults
  std::function<int()> shadows;    // shadows on the device (read past the library)
  std::function<int()> records;    // key-store records in `dir` (read past the library)

  bool Setup() const { return setup(); }
  void Teardown() const { teardown(); }
  int Shadows() const { return shadows(); }
  int Records() const { return records(); }
  bool IsFile(const std::string &p) const { return EndsWith(p, file_suffix); }
  bool IsShadow(const std::string &p) const { return EndsWith(p, shadow_suffix); }
  static bool EndsWith(const std::string &p, const char *suffix);
};

// The classes whose simulators are loaded.
std::vector<const CrashClass *> CrashClasses();

}  // namespace testsupport

#endif  // NORDAIO_TESTS_SUPPORT_CRASH_CLASSES_H
