/* A program that includes only OpenSSL's headers, linked with -lcrypto and
 * -lnordaio: its ERR_remove_state is OpenSSL's, as it was before nordaio
 * was on the link line. Exit status 0 when it is. */
#define _GNU_SOURCE
#define OPENSSL_SUPPRESS_DEPRECATED
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <openssl/err.h>

int main(void) {
  Dl_info info;
  void *fn = (void *)&ERR_remove_state;
  const char *name = dladdr(fn, &info) != 0 && info.dli_fname != NULL ? info.dli_fname : "(unknown)";
  const char *slash = strrchr(name, '/');
  if (slash != NULL) name = slash + 1;
  ERR_remove_state(0);
  int ok = strncmp(name, "libcrypto.so", 12) == 0;
  printf("%s: ERR_remove_state (OpenSSL's headers only) reaches %s\n", ok ? "ok" : "FAILED", name);
  return ok ? 0 : 1;
}
