/* A program that uses OpenSSL's libcrypto and nordaio side by side: it
 * includes OpenSSL's headers, then nordaio.h, and is linked with
 * -lcrypto -lnordaio. Every call it writes through nordaio.h must reach
 * nordaio, every OpenSSL call OpenSSL, including ERR_remove_state, which
 * both libraries export. Prints one line per check; exit status 0 when all
 * hold. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/crypto.h>

#include "nordaio.h"

static int failures = 0;

/* The file name of the object that holds the code at `fn`. */
static const char *owner(void *fn) {
  Dl_info info;
  if (dladdr(fn, &info) == 0 || info.dli_fname == NULL) return "(unknown)";
  const char *slash = strrchr(info.dli_fname, '/');
  return slash != NULL ? slash + 1 : info.dli_fname;
}

static void reaches(const char *name, void *fn, const char *library) {
  const char *o = owner(fn);
  int ok = strncmp(o, library, strlen(library)) == 0;
  printf("%s: %s reaches %s\n", ok ? "ok" : "FAILED", name, o);
  if (!ok) failures++;
}

int main(void) {
  const char *why = NDLIB_attach_error();
  if (why != NULL) {
    printf("FAILED: nordaio is not ready: %s\n", why);
    return 1;
  }
  reaches("ERR_remove_state (through nordaio.h)", (void *)&ERR_remove_state, "libnordaio.so");
  reaches("ERR_get_errors", (void *)&ERR_get_errors, "libnordaio.so");
  reaches("CADB_read_file", (void *)&CADB_read_file, "libnordaio.so");
  reaches("ERR_get_error", (void *)&ERR_get_error, "libcrypto.so");
  reaches("ERR_clear_error", (void *)&ERR_clear_error, "libcrypto.so");
  reaches("OpenSSL_version", (void *)&OpenSSL_version, "libcrypto.so");

  /* Behaviour: ERR_remove_state empties nordaio's queue ... */
  char buf[4];
  if (CADB_read_file("no-such-dir/no-such-file", buf, (int)sizeof buf) != -1) {
    printf("FAILED: reading a missing file succeeded\n");
    failures++;
  }
  ERR_remove_state(0);
  char *left = ERR_get_errors();
  printf("%s: ERR_remove_state emptied nordaio's queue\n", left == NULL ? "ok" : "FAILED");
  if (left != NULL) failures++;
  NDLIB_mem_free(left);

  /* ... and leaves OpenSSL's alone, which OpenSSL's own calls read. */
  ERR_raise(ERR_LIB_USER, 42);
  unsigned long code = ERR_get_error();
  int ok = ERR_GET_LIB(code) == ERR_LIB_USER && ERR_GET_REASON(code) == 42;
  printf("%s: OpenSSL's queue works beside nordaio's\n", ok ? "ok" : "FAILED");
  if (!ok) failures++;
  return failures == 0 ? 0 : 1;
}
