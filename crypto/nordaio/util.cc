// Allocation hooks and the small string and memory helpers that every
// module uses.
#include <stdlib.h>
#include <string.h>

#include "crypto/internal.h"

namespace {

// The hooks start as the C runtime's own functions; attach sets them again.
LIB_malloc_fn g_malloc = malloc;
LIB_realloc_fn g_realloc = realloc;
LIB_free_fn g_free = free;

}  // namespace

void *LIB_malloc(size_t size) { return g_malloc(size); }
void *LIB_realloc(void *block, size_t size) { return g_realloc(block, size); }
void LIB_free(void *block) {
  if (block != nullptr) g_free(block);
}

void LIB_set_mem_functions(LIB_malloc_fn m, LIB_realloc_fn r, LIB_free_fn f) {
  if (m == nullptr || r == nullptr || f == nullptr) return;
  g_malloc = m;
  g_realloc = r;
  g_free = f;
}

void LIB_get_mem_functions(LIB_malloc_fn *m, LIB_realloc_fn *r, LIB_free_fn *f) {
  if (m != nullptr) *m = g_malloc;
  if (r != nullptr) *r = g_realloc;
  if (f != nullptr) *f = g_free;
}

namespace nordaio {

void SecureZero(void *p, size_t len) {
  if (p == nullptr || len == 0) return;
#if defined(__GNUC__) || defined(__clang__)
  // The empty assembler statement claims to read the memory, so the
  // compiler must keep the stores before it even when the block is
  // released right afterwards.
  memset(p, 0, len);
  __asm__ __volatile__("" : : "r"(p) : "memory");
#else
  volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
  while (len-- > 0) *v++ = 0;
#endif
}

size_t CopyString(char *dst, size_t cap, const char *src) {
  if (dst == nullptr || cap == 0) return 0;
  size_t n = 0;
  if (src != nullptr) {
    while (n + 1 < cap && src[n] != '\0') {
      dst[n] = src[n];
      ++n;
    }
  }
  dst[n] = '\0';
  return n;
}

size_t AppendString(char *dst, size_t cap, const char *src) {
  if (dst == nullptr || cap == 0) return 0;
  size_t n = BoundedLength(dst, cap - 1);
  return n + CopyString(dst + n, cap - n, src);
}

char *DupString(const char *src) {
  if (src == nullptr) return nullptr;
  size_t n = strlen(src);
  char *p = static_cast<char *>(LIB_malloc(n + 1));
  if (p == nullptr) return nullptr;
  memcpy(p, src, n + 1);
  return p;
}

size_t BoundedLength(const char *s, size_t max) {
  if (s == nullptr) return 0;
  size_t n = 0;
  while (n < max && s[n] != '\0') ++n;
  return n;
}

static inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool PrefixEqualsNoCase(const char *s, const char *prefix) {
  if (s == nullptr || prefix == nullptr) return false;
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (s[i] == '\0' || LowerAscii(s[i]) != LowerAscii(prefix[i])) return false;
  }
  return true;
}

}  // namespace nordaio
