// Scratch directories and small file helpers for tests.
#ifndef NORDAIO_TESTS_SUPPORT_SCRATCH_H
#define NORDAIO_TESTS_SUPPORT_SCRATCH_H

#include <string>

namespace testsupport {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return path_; }
  // path + separator + name (the platform's native separator).
  std::string Path(const std::string &name) const;

 private:
  std::string path_;
};

std::string ReadWholeFile(const std::string &path);
bool WriteWholeFile(const std::string &path, const std::string &content);
bool FileExists(const std::string &path);

}  // namespace testsupport

#endif  // NORDAIO_TESTS_SUPPORT_SCRATCH_H
