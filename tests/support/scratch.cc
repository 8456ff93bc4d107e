/*
 * Makes a uniquely named directory for each ScratchDir and removes it with its contents when the
 * object goes away; the free functions read, write or test a whole file in binary mode, with no
 * newline translation.
 */
#include "tests/support/scratch.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace testsupport {

ScratchDir::ScratchDir() {
  // The counter tells apart directories made in the same clock tick, even from different threads.
  static std::atomic<int> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  // With no temporary directory the scratch directory goes under the working directory.
  if (ec) base = fs::current_path();
  fs::path p = base / ("nordaio-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
  // A failed creation is ignored, so path_ names the directory even if it does not exist.
  fs::create_directories(p, ec);
  path_ = p.string();
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Read-only entries left by tests must not stop the clean-up.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The owner's rights are added before the iterator moves on, so a directory without them can
    // still be entered and everything in it deleted.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string ScratchDir::Path(const std::string &name) const {
  return (fs::path(path_) / name).string();
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string ReadWholeFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteWholeFile(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // False when the file could not be opened or the write failed.
  return static_cast<bool>(out);
}

bool FileExists(const std::string &path) {
  std::error_code ec;
  // An error while checking, such as a denied lookup, counts as absent.
  return fs::exists(path, ec);
}

}  // namespace testsupport
