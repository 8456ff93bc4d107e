// Forced into every translation unit of the i686 GoogleTest and its test
// programs (tests/CMakeLists.txt). There GoogleTest is built without its
// thread support (GTEST_IS_THREADSAFE=0): its Windows thread-local
// registry starts a watcher thread for every thread that first uses a
// thread-local (a SCOPED_TRACE, a failure), and under 32-bit Wine under
// qemu-i386 a second thread is not safe (README, the 32-bit run). Its
// Windows death tests still need the handle owner that only the
// thread-safe configuration declares; this is that owner.
#ifndef NORDAIO_TESTS_SUPPORT_GTEST_ONE_THREAD_H_
#define NORDAIO_TESTS_SUPPORT_GTEST_ONE_THREAD_H_

#if defined(__cplusplus) && defined(_WIN32)
extern "C" __declspec(dllimport) int __stdcall CloseHandle(void *handle);

namespace testing {
namespace internal {

class AutoHandle {
 public:
  typedef void *Handle;
  AutoHandle() : handle_(Invalid()) {}
  explicit AutoHandle(Handle handle) : handle_(handle) {}
  ~AutoHandle() { Reset(); }
  AutoHandle(const AutoHandle &) = delete;
  AutoHandle &operator=(const AutoHandle &) = delete;

  Handle Get() const { return handle_; }
  void Reset() { Reset(Invalid()); }
  void Reset(Handle handle) {
    if (handle_ != handle) {
      if (IsCloseable()) ::CloseHandle(handle_);
      handle_ = handle;
    }
  }

 private:
  static Handle Invalid() { return reinterpret_cast<Handle>(static_cast<__INTPTR_TYPE__>(-1)); }
  bool IsCloseable() const { return handle_ != nullptr && handle_ != Invalid(); }
  Handle handle_;
};

}  // namespace internal
}  // namespace testing
#endif

#endif  // NORDAIO_TESTS_SUPPORT_GTEST_ONE_THREAD_H_
