/*
 * nordaio: one file-and-directory interface over the local disk and
 * hardware tokens, key-store transfer, and merged error reporting.
 *
 * Every function here is exported from nordaio.dll / libnordaio.so with the
 * C calling convention. Results follow one rule: 1 (or a count) on success,
 * 0, -1 or NULL on failure, with the details on the calling thread's error
 * queue (read them with ERR_get_errors). Memory handed out by the library
 * goes back through NDLIB_mem_free.
 */
#ifndef NORDAIO_H
#define NORDAIO_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define NORDAIO_CALL __cdecl
#if defined(NORDAIO_BUILDING)
#define NORDAIO_API
#else
#define NORDAIO_API __declspec(dllimport)
#endif
#else
#define NORDAIO_CALL
#if defined(NORDAIO_BUILDING)
#define NORDAIO_API __attribute__((visibility("default")))
#else
#define NORDAIO_API
#endif
#endif

/* ---- Memory ----------------------------------------------------------- */

/* Releases memory the library handed out (NULL does nothing). */
NORDAIO_API void NORDAIO_CALL NDLIB_mem_free(void *block);
/* Zeroes the first `length` bytes of `block`, then releases it. */
NORDAIO_API void NORDAIO_CALL NDLIB_mem_clear_free(void *block, unsigned int length);

/* ---- Errors ----------------------------------------------------------- */

/* Last-error numbers (ERR_get_last_error). */
#define LAST_ERROR_NONE 0
#define LAST_ERROR_BAD_ARGUMENT 1
#define LAST_ERROR_STORAGE 2
#define LAST_ERROR_PSE 5
#define LAST_ERROR_NO_MEMORY 11
#define LAST_ERROR_INTERNAL 12
#define LAST_ERROR_READ 23
#define LAST_ERROR_WRITE 24
#define LAST_ERROR_LOGIN 28

/* The calling thread's last-error number (the crypto library's first). */
NORDAIO_API int NORDAIO_CALL ERR_get_last_error(void);
/* Sets the last-error number in both libraries. */
NORDAIO_API void NORDAIO_CALL ERR_set_last_error(int number);
/* All queued errors of the calling thread, both libraries, as one text;
 * NULL when there are none. Empties both queues. Release with
 * NDLIB_mem_free. */
NORDAIO_API char *NORDAIO_CALL ERR_get_errors(void);
/* Writes the queued errors to a file (created or truncated). */
NORDAIO_API void NORDAIO_CALL ERR_print_errors_file(const char *path);
/* Drops a thread's error queues (0 = the calling thread). */
NORDAIO_API void NORDAIO_CALL ERR_remove_state(unsigned int thread_id);

#ifdef __cplusplus
}
#endif

#endif /* NORDAIO_H */
