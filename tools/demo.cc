// nordaio-demo [PATH]: reads PATH (by default a file that does not exist)
// through the library, as an application would, and prints the error
// report the library gives for the failure.
//
// Exit status: 0 when the read failed and errors were reported (or when
// the read succeeded), 1 when a failed read left no error report.
// Uses only the public header and the shared library.
#include <stdio.h>

#include "nordaio.h"

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : "nordaio-demo-missing/no-such-file.bin";
  unsigned char buf[4096];

  int n = CADB_read_file(path, buf, (int)sizeof buf);
  if (n >= 0) {
    printf("read %d bytes from %s\n", n, path);
    return 0;
  }
  printf("reading %s failed (%d); the library reports:\n", path, n);

  char *errors = ERR_get_errors();
  if (errors == NULL) {
    printf("no errors reported\n");
    return 1;
  }
  fputs(errors, stdout);
  NDLIB_mem_free(errors);
  return 0;
}
