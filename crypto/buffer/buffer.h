// The growable byte buffer behind the memory stream. Module
// crypto/buffer/buffer.
#ifndef NORDAIO_CRYPTO_BUFFER_BUFFER_H
#define NORDAIO_CRYPTO_BUFFER_BUFFER_H

// Fields in this order: bytes held from data on; data is the read position
// inside the block that starts at base. Bytes before data were read and are
// zero.
struct BUF_MEM {
  int length;
  char *data;
  int max;
  char *base;
};

#define BUF_F_BUF_MEM_GROW 100
#define BUF_F_BUF_MEM_NEW 101
#define BUF_F_BUF_STRDUP 102

BUF_MEM *BUF_MEM_new();
// Makes the buffer hold `len` bytes; the new length, or 0 on failure (the
// buffer is then unchanged).
int BUF_MEM_grow(BUF_MEM *b, int len);
// Zeroes the whole block, then releases block and record.
void BUF_MEM_free(BUF_MEM *b);

void BUF_add_error_strings();

#endif  // NORDAIO_CRYPTO_BUFFER_BUFFER_H
