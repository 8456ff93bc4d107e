// Error codes, the per-thread error queue with its last-error number, the
// maps of queues and of names, and the text forms. Module crypto/err/err.
#ifndef NORDAIO_CRYPTO_ERR_ERR_H
#define NORDAIO_CRYPTO_ERR_ERR_H

#include <stdint.h>
#include <stdio.h>

typedef uint32_t ERR_CODE;

#define ERR_QUEUE_SLOTS 16
#define ERR_TEXT_OWNED 1
#define ERR_TEXT_STRING 2

// Library numbers of this library's pushes.
#define ERR_LIB_SYS 2
#define ERR_LIB_BUF 7
#define ERR_LIB_X509 11
#define ERR_LIB_CRYPTO 15
#define ERR_LIB_BIO 32
#define ERR_LIB_CADB 66
#define ERR_LIB_ETOKEN 70
#define ERR_LIB_PSE 74
#define ERR_LIB_RUTOKEN 84

// Generic reasons used by the library.
#define ERR_R_SYS_LIB 2
#define ERR_R_INTERNAL_ERROR 12
#define ERR_R_BIO_LIB 32
#define ERR_R_MALLOC_FAILURE 33
#define ERR_R_CADB_LIB 66

#define ERR_PACK(lib, func, reason) \
  ((((ERR_CODE)(lib)&0xFFu) << 24) | (((ERR_CODE)(func)&0xFFFu) << 12) | ((ERR_CODE)(reason)&0xFFFu))
#define ERR_GET_LIB(c) (((c) >> 24) & 0xFFu)
#define ERR_GET_FUNC(c) (((c) >> 12) & 0xFFFu)
#define ERR_GET_REASON(c) ((c)&0xFFFu)

struct ERR_ENTRY {
  ERR_CODE code;
  char *text;
  int flags;
  const char *file;
  int line;
};

struct ERR_QUEUE {
  uint32_t thread_id;
  ERR_ENTRY entries[ERR_QUEUE_SLOTS];
  int newest;
  int boundary;
  int last_error;
};

struct ERR_STRING {
  ERR_CODE code;
  const char *text;
};

// The calling thread's queue, created when missing; the fallback queue when
// no queue can be allocated; NULL when a new queue cannot be entered in the
// map. (Callers inside the library use the operations below, which guard
// the shared fallback queue.)
ERR_QUEUE *ERR_thread_queue();
void ERR_push_error(int lib, int func, int reason, const char *file, int line);
void ERR_set_text(char *text, int flags);
void ERR_attach_text(int count, ...);
void ERR_clear_queue();
// The position of the thread's newest error, and the removal of every
// error pushed after it: a query that expected a failure (a lookup that
// finds nothing) drops its own errors and keeps the caller's.
int ERR_mark();
void ERR_drop_to_mark(int mark);
ERR_CODE ERR_pop_error(const char **file, int *line, const char **text, int *flags);
void ERR_drop_queue(uint32_t thread_id);

const char *ERR_lib_name(ERR_CODE code);
const char *ERR_func_name(ERR_CODE code);
const char *ERR_reason_name(ERR_CODE code);
// Writes the text form of a code into buf (at least 200 bytes).
char *ERR_code_text(ERR_CODE code, char *buf);

void ERR_add_strings(int lib, ERR_STRING *table);
void ERR_add_base_strings();
// Releases both maps (detach). Module loaders that registered a reset
// function load their tables again at the next attach.
void ERR_release_maps();
void ERR_register_reload(void (*reset)());

// All queued errors as lines, in a new text released with NDLIB_mem_free;
// drops the queue. NULL when there are none.
char *ERR_queue_text();
void ERR_print_queue(FILE *f);

void ERR_set_thread_last_error(int n);
void ERR_keep_thread_last_error(int n);
int ERR_get_thread_last_error();

// Empties the shared fallback queue (detach; tests).
void ERR_clear_fallback();

// Number of queues in the map (tests).
int ERR_queue_count();

#define ERR_PUT(lib, func, reason) ERR_push_error((lib), (func), (reason), ERR_FILE, __LINE__)

#endif  // NORDAIO_CRYPTO_ERR_ERR_H
