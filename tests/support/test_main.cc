// main() of the test programs that link the library statically: attach
// the library as the loader would, run the tests, detach.
#include <gtest/gtest.h>

#include "crypto/nordaio/lib.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!LIB_attach()) {
    fprintf(stderr, "the library did not attach (is the crypto library module in the program's directory?)\n");
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  LIB_detach();
  return rc;
}
