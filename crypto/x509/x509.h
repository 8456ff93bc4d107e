// Conversions of PIN text for the token vendors' login calls. Module
// crypto/x509/x509_obj.
//
// Both take (text, length in bytes, address of a length word) and return a
// new NUL-terminated byte string from LIB_malloc, with its length in bytes
// (without the NUL) stored in the length word; NULL on failure. The result
// holds a PIN: the caller zeroes it over that length (plus the NUL) and
// releases it with LIB_free as soon as the login call has returned.
#ifndef NORDAIO_CRYPTO_X509_X509_H
#define NORDAIO_CRYPTO_X509_X509_H

// Function codes of library 11 (no names in the string tables).
#define X509_F_X509_ANSI_TO_UTF8 131
#define X509_F_X509_TEXT_DUP 137

// Unchanged copy of `len` bytes of `text`; a `len` below 1 means the
// length of the NUL-terminated `text`. NULL text or out_len: NULL with
// nothing pushed. Allocation failure: (11, 137, 33) pushed.
unsigned char *X509_text_dup(const char *text, int len, int *out_len);

// The UTF-8 form of `len` bytes of `text` read in the process's ANSI code
// page. A negative `len` means the length of the NUL-terminated `text`; a
// `len` of 0 gives X509_text_dup(text, 0, out_len). Every failure (NULL
// text or out_len, a conversion the operating system refuses, an
// allocation) pushes (11, 131, 33) and returns NULL.
unsigned char *X509_ansi_to_utf8(const char *text, int len, int *out_len);

// Zeroes `len` + 1 bytes of a result of the two conversions and releases
// it (NULL does nothing).
void X509_text_clear_free(unsigned char *text, int len);

#endif  // NORDAIO_CRYPTO_X509_X509_H
