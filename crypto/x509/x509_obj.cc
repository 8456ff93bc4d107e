// PIN text for the token vendors: an unchanged copy (ruToken) and the
// ANSI code page to UTF-8 (eToken SDK). Every intermediate copy holds PIN
// text and is zeroed before it is released.
#include "crypto/x509/x509.h"

#include <stdint.h>
#include <string.h>

#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "platform/platform.h"

#define ERR_FILE "crypto/x509/x509_obj"

namespace plat = nordaio::platform;

unsigned char *X509_text_dup(const char *text, int len, int *out_len) {
  if (text == nullptr || out_len == nullptr) return nullptr;
  size_t n = len < 1 ? strlen(text) : static_cast<size_t>(len);
  if (n > static_cast<size_t>(INT32_MAX) - 1) {
    ERR_PUT(ERR_LIB_X509, X509_F_X509_TEXT_DUP, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  unsigned char *copy = static_cast<unsigned char *>(LIB_malloc(n + 1));
  if (copy == nullptr) {
    ERR_PUT(ERR_LIB_X509, X509_F_X509_TEXT_DUP, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  if (n > 0) memcpy(copy, text, n);
  copy[n] = '\0';
  *out_len = static_cast<int>(n);
  return copy;
}

unsigned char *X509_ansi_to_utf8(const char *text, int len, int *out_len) {
  // The length word is written only on success.
  if (text == nullptr || out_len == nullptr) {
    ERR_PUT(ERR_LIB_X509, X509_F_X509_ANSI_TO_UTF8, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  if (len < 0) {
    size_t n = strlen(text);
    if (n > static_cast<size_t>(INT32_MAX)) {
      ERR_PUT(ERR_LIB_X509, X509_F_X509_ANSI_TO_UTF8, ERR_R_MALLOC_FAILURE);
      return nullptr;
    }
    len = static_cast<int>(n);
  }
  if (len == 0) return X509_text_dup(text, 0, out_len);

  const unsigned int acp = plat::AnsiCodePage();
  int units = plat::MultiByteToWide(acp, text, len, nullptr, 0);
  if (units <= 0) {
    ERR_PUT(ERR_LIB_X509, X509_F_X509_ANSI_TO_UTF8, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // Both areas hold the PIN: zeroed on release, whatever the outcome.
  const size_t wide_bytes = static_cast<size_t>(units) * sizeof(uint16_t);
  nordaio::Block wide(nordaio::ZeroAlloc(wide_bytes), wide_bytes, true);
  if (wide.get() == nullptr) {
    ERR_PUT(ERR_LIB_X509, X509_F_X509_ANSI_TO_UTF8, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  uint16_t *w = static_cast<uint16_t *>(wide.get());
  int converted = plat::MultiByteToWide(acp, text, len, w, units);
  if (converted <= 0 || converted > units) {
    ERR_PUT(ERR_LIB_X509, X509_F_X509_ANSI_TO_UTF8, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  int bytes = plat::WideToMultiByte(plat::kCodePageUtf8, w, converted, nullptr, 0);
  if (bytes <= 0 || bytes == INT32_MAX) {
    ERR_PUT(ERR_LIB_X509, X509_F_X509_ANSI_TO_UTF8, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  const size_t utf8_size = static_cast<size_t>(bytes) + 1;
  nordaio::Block utf8(nordaio::ZeroAlloc(utf8_size), utf8_size, true);
  if (utf8.get() == nullptr) {
    ERR_PUT(ERR_LIB_X509, X509_F_X509_ANSI_TO_UTF8, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  int written = plat::WideToMultiByte(plat::kCodePageUtf8, w, converted, utf8.chars(), bytes);
  if (written <= 0 || written > bytes) {
    ERR_PUT(ERR_LIB_X509, X509_F_X509_ANSI_TO_UTF8, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // The area was zeroed, so the byte behind the text is its NUL.
  utf8.bytes()[written] = '\0';
  *out_len = written;
  return static_cast<unsigned char *>(utf8.release());
}

void X509_text_clear_free(unsigned char *text, int len) {
  if (text == nullptr) return;
  nordaio::SecureZero(text, len < 0 ? 0 : static_cast<size_t>(len) + 1);
  LIB_free(text);
}
