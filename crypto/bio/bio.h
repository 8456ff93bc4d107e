// Stream objects and their tables of operations. Module crypto/bio/bio_lib;
// the memory stream is crypto/bio/bss_mem, the disk-file stream
// crypto/bio/bss_file.
#ifndef NORDAIO_CRYPTO_BIO_BIO_H
#define NORDAIO_CRYPTO_BIO_BIO_H

#include <stdarg.h>
#include <stdint.h>

#include "crypto/internal.h"

struct BIO;

struct BIO_METHOD {
  int type;
  const char *name;
  int (*bwrite)(BIO *, const char *, int);
  int (*bread)(BIO *, char *, int);
  int (*bputs)(BIO *, const char *);
  int (*bgets)(BIO *, char *, int);
  long (*ctrl)(BIO *, int, long, void *);
  int (*create)(BIO *);
  int (*destroy)(BIO *);
};

struct BIO {
  const BIO_METHOD *method;
  int init;
  int shutdown;
  int num;
  void *ptr;
  int references;
  int32_t size;
  nordaio::Array<void *> *ex_data;  // NULL until a slot is set
};

#define BIO_TYPE_MEM 0x401
#define BIO_TYPE_FILE 0x402

// Control commands.
#define BIO_CTRL_RESET 1
#define BIO_CTRL_EOF 2
#define BIO_CTRL_INFO 3
#define BIO_CTRL_SET 4
#define BIO_CTRL_GET 5
#define BIO_CTRL_GET_CLOSE 8
#define BIO_CTRL_SET_CLOSE 9
#define BIO_CTRL_PENDING 10
#define BIO_CTRL_FLUSH 11
#define BIO_CTRL_DUP 12
#define BIO_CTRL_WPENDING 13
#define BIO_C_SET_FILE_PTR 106
#define BIO_C_GET_FILE_PTR 107
#define BIO_C_SET_FILENAME 108
#define BIO_C_SET_BUF_MEM 114
#define BIO_C_GET_BUF_MEM_PTR 115
#define BIO_C_FILE_SEEK 128
#define BIO_C_SET_BUF_MEM_EOF_RETURN 130
#define BIO_C_FILE_TELL 133
#define BIO_C_DISCARD 160  // drop what was written; the old file stays

// Open-mode flags (numeric argument of BIO_C_SET_FILENAME).
#define BIO_MODE_CLOSE 1
#define BIO_MODE_READ 2
#define BIO_MODE_WRITE 4
#define BIO_MODE_APPEND 8
#define BIO_MODE_TEXT 16

// Function and reason codes of library 32.
#define BIO_F_BIO_CTRL 103
#define BIO_F_BIO_GETS 105
#define BIO_F_BIO_NEW 110
#define BIO_F_BIO_PUTS 112
#define BIO_F_BIO_READ 113
#define BIO_F_BIO_WRITE 115
#define BIO_F_FILE_CTRL 118
#define BIO_F_MEM_WRITE 119
#define BIO_R_BAD_FOPEN_MODE 101
#define BIO_R_INVALID_ARGUMENT 109
#define BIO_R_NULL_PARAMETER 118
#define BIO_R_UNINITIALIZED 123
#define BIO_R_UNSUPPORTED_METHOD 124
#define BIO_R_TOKEN_READER_NOT_FOUND 126
#define BIO_R_TOKEN_NOT_FOUND 127
#define BIO_R_LOGIN_FAILED 128
#define BIO_R_PHRASE_TOO_SHORT 129

BIO *BIO_new(const BIO_METHOD *method);
int BIO_free(BIO *b);
int BIO_read(BIO *b, void *buf, int len);
int BIO_write(BIO *b, const void *data, int len);
int BIO_puts(BIO *b, const char *text);
int BIO_gets(BIO *b, char *buf, int size);
long BIO_ctrl(BIO *b, int cmd, long larg, void *parg);
int BIO_set_ex_data(BIO *b, int index, void *p);
void *BIO_get_ex_data(BIO *b, int index);

const BIO_METHOD *BIO_s_memory_buffer();
const BIO_METHOD *BIO_s_file_pointer();

// Formats into a zeroed 2048-byte buffer with a bounded call and writes the
// text. A text longer than 2047 characters is not cut: it is formatted
// into an allocated buffer of its own size and written whole.
int BIO_write_formatted(BIO *b, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

void BIO_add_error_strings();

#endif  // NORDAIO_CRYPTO_BIO_BIO_H
