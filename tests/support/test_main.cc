// main() of the test programs that link the library statically: attach
// the library as the loader would, run the tests, detach.
#include <gtest/gtest.h>
#include <stdio.h>

#include "crypto/nordaio/lib.h"

namespace {

#if defined(_WIN32)
// GoogleTest's own printer also hands every failure and skip message to
// the debugger's output (OutputDebugString), which raises an exception
// inside the process. The 32-bit Wine that the i686 programs run under on
// Linux (under qemu-i386) cannot deliver it and the program dies, so a
// skipped or failed test would end the run without a report. This printer
// forwards everything to the default one but prints those results itself,
// to standard output only.
class StdoutOnlyPrinter : public testing::TestEventListener {
 public:
  explicit StdoutOnlyPrinter(testing::TestEventListener *inner) : inner_(inner) {}
  ~StdoutOnlyPrinter() override { delete inner_; }

  void OnTestPartResult(const testing::TestPartResult &r) override {
    if (r.type() == testing::TestPartResult::kSuccess) return;
    const char *kind = r.skipped() ? "Skipped" : "Failure";
    if (r.file_name() != nullptr) {
      printf("%s:%d: %s\n%s\n", r.file_name(), r.line_number(), kind, r.message());
    } else {
      printf("%s\n%s\n", kind, r.message());
    }
    fflush(stdout);
  }

  void OnTestProgramStart(const testing::UnitTest &u) override { inner_->OnTestProgramStart(u); }
  void OnTestIterationStart(const testing::UnitTest &u, int i) override {
    inner_->OnTestIterationStart(u, i);
  }
  void OnEnvironmentsSetUpStart(const testing::UnitTest &u) override {
    inner_->OnEnvironmentsSetUpStart(u);
  }
  void OnEnvironmentsSetUpEnd(const testing::UnitTest &u) override {
    inner_->OnEnvironmentsSetUpEnd(u);
  }
  void OnTestSuiteStart(const testing::TestSuite &s) override { inner_->OnTestSuiteStart(s); }
  void OnTestCaseStart(const testing::TestCase &s) override { inner_->OnTestCaseStart(s); }
  void OnTestStart(const testing::TestInfo &t) override { inner_->OnTestStart(t); }
  void OnTestDisabled(const testing::TestInfo &t) override { inner_->OnTestDisabled(t); }
  void OnTestEnd(const testing::TestInfo &t) override { inner_->OnTestEnd(t); }
  void OnTestSuiteEnd(const testing::TestSuite &s) override { inner_->OnTestSuiteEnd(s); }
  void OnTestCaseEnd(const testing::TestCase &s) override { inner_->OnTestCaseEnd(s); }
  void OnEnvironmentsTearDownStart(const testing::UnitTest &u) override {
    inner_->OnEnvironmentsTearDownStart(u);
  }
  void OnEnvironmentsTearDownEnd(const testing::UnitTest &u) override {
    inner_->OnEnvironmentsTearDownEnd(u);
  }
  void OnTestIterationEnd(const testing::UnitTest &u, int i) override {
    inner_->OnTestIterationEnd(u, i);
  }
  void OnTestProgramEnd(const testing::UnitTest &u) override { inner_->OnTestProgramEnd(u); }

 private:
  testing::TestEventListener *inner_;
};

void UseStdoutOnlyPrinter() {
  testing::TestEventListeners &listeners = testing::UnitTest::GetInstance()->listeners();
  testing::TestEventListener *printer = listeners.default_result_printer();
  if (printer == nullptr) return;
  listeners.Release(printer);
  listeners.Append(new StdoutOnlyPrinter(printer));
}
#endif

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
#if defined(_WIN32)
  UseStdoutOnlyPrinter();
#endif
  if (!LIB_attach()) {
    fprintf(stderr, "the library did not attach (is the crypto library module in the program's directory?)\n");
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  LIB_detach();
  return rc;
}
