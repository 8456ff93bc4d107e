// Internal building blocks shared by every module of the library: the
// allocation hooks, owners whose deleter is the library's free, growable
// arrays whose growth reports failure, zeroing that the compiler keeps,
// and bounded string copies.
//
// No exceptions: nothing here throws, and every allocation goes through
// LIB_malloc / LIB_realloc / LIB_free so that a failing hook reaches every
// allocation-failure path.
#ifndef NORDAIO_CRYPTO_INTERNAL_H
#define NORDAIO_CRYPTO_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <new>
#include <type_traits>
#include <utility>

// ---- Allocation hooks (crypto/nordaio/nordaio) ---------------------------

using LIB_malloc_fn = void *(*)(size_t);
using LIB_realloc_fn = void *(*)(void *, size_t);
using LIB_free_fn = void (*)(void *);

void *LIB_malloc(size_t size);
void *LIB_realloc(void *block, size_t size);
void LIB_free(void *block);
// Installs the three hooks; does nothing unless all three are non-NULL.
void LIB_set_mem_functions(LIB_malloc_fn m, LIB_realloc_fn r, LIB_free_fn f);
// The hooks in force (tests save and restore them).
void LIB_get_mem_functions(LIB_malloc_fn *m, LIB_realloc_fn *r, LIB_free_fn *f);

namespace nordaio {

// Zeroes `len` bytes in a way the optimiser cannot remove.
void SecureZero(void *p, size_t len);

// Allocates a zeroed block of `n` objects' worth of bytes; NULL on failure.
inline void *ZeroAlloc(size_t bytes) {
  void *p = LIB_malloc(bytes == 0 ? 1 : bytes);
  if (p != nullptr) memset(p, 0, bytes == 0 ? 1 : bytes);
  return p;
}

// Little-endian 32-bit numbers in the library's own on-device records.
inline void PutU32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t GetU32(const uint8_t *p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Constructs a T in memory from LIB_malloc; NULL on failure.
template <typename T, typename... Args>
T *New(Args &&...args) {
  void *p = LIB_malloc(sizeof(T));
  if (p == nullptr) return nullptr;
  return new (p) T(std::forward<Args>(args)...);
}

template <typename T>
void Delete(T *p) {
  if (p == nullptr) return;
  p->~T();
  LIB_free(p);
}

// Owner of an object made with New<T>().
template <typename T>
class UniquePtr {
 public:
  UniquePtr() = default;
  explicit UniquePtr(T *p) : p_(p) {}
  UniquePtr(const UniquePtr &) = delete;
  UniquePtr &operator=(const UniquePtr &) = delete;
  UniquePtr(UniquePtr &&o) noexcept : p_(o.release()) {}
  UniquePtr &operator=(UniquePtr &&o) noexcept {
    reset(o.release());
    return *this;
  }
  ~UniquePtr() { reset(); }
  T *get() const { return p_; }
  T *operator->() const { return p_; }
  T &operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T *release() {
    T *p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(T *p = nullptr) {
    T *old = p_;
    p_ = p;
    Delete(old);
  }

 private:
  T *p_ = nullptr;
};

// Owner of a raw block from LIB_malloc; optionally zeroes `size` bytes
// before the release (for blocks that held secrets or file contents).
class Block {
 public:
  Block() = default;
  Block(void *p, size_t size, bool secret) : p_(p), size_(size), secret_(secret) {}
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  Block(Block &&o) noexcept : p_(o.p_), size_(o.size_), secret_(o.secret_) { o.p_ = nullptr; }
  Block &operator=(Block &&o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      size_ = o.size_;
      secret_ = o.secret_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Block() { reset(); }
  // Allocates `size` bytes (at least one); false on failure.
  bool Alloc(size_t size, bool secret) {
    reset();
    p_ = LIB_malloc(size == 0 ? 1 : size);
    size_ = size;
    secret_ = secret;
    return p_ != nullptr;
  }
  void *get() const { return p_; }
  char *chars() const { return static_cast<char *>(p_); }
  uint8_t *bytes() const { return static_cast<uint8_t *>(p_); }
  size_t size() const { return size_; }
  void *release() {
    void *p = p_;
    p_ = nullptr;
    return p;
  }
  void reset() {
    if (p_ != nullptr) {
      if (secret_) SecureZero(p_, size_);
      LIB_free(p_);
      p_ = nullptr;
    }
  }

 private:
  void *p_ = nullptr;
  size_t size_ = 0;
  bool secret_ = false;
};

// A growable array of trivially copyable elements whose growth reports
// failure instead of throwing. Elements live in LIB_malloc memory.
template <typename T>
class Array {
  static_assert(std::is_trivially_copyable<T>::value, "Array holds plain data only");

 public:
  Array() = default;
  Array(const Array &) = delete;
  Array &operator=(const Array &) = delete;
  ~Array() { Reset(); }

  // Reserves room for `capacity` elements; false on allocation failure.
  bool Init(size_t capacity) {
    Reset();
    return Reserve(capacity == 0 ? 1 : capacity);
  }
  bool Push(const T &v) {
    if (size_ == cap_ && !Reserve(cap_ == 0 ? 4 : cap_ * 2)) return false;
    data_[size_++] = v;
    return true;
  }
  void Pop() {
    if (size_ > 0) --size_;
  }
  void Clear() { size_ = 0; }
  void Reset() {
    LIB_free(data_);
    data_ = nullptr;
    size_ = cap_ = 0;
  }
  bool Reserve(size_t n) {
    if (n <= cap_) return true;
    if (n > SIZE_MAX / sizeof(T)) return false;
    void *p = LIB_realloc(data_, n * sizeof(T));
    if (p == nullptr) return false;
    data_ = static_cast<T *>(p);
    cap_ = n;
    return true;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T *data() { return data_; }
  const T *data() const { return data_; }
  T &operator[](size_t i) { return data_[i]; }
  const T &operator[](size_t i) const { return data_[i]; }
  T *begin() { return data_; }
  T *end() { return data_ + size_; }

 private:
  T *data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// Bounded copy: copies at most cap-1 bytes of src and always terminates
// (when cap > 0). Returns the number of bytes copied.
size_t CopyString(char *dst, size_t cap, const char *src);
// Bounded append to a NUL-terminated buffer of `cap` bytes; returns the new
// length.
size_t AppendString(char *dst, size_t cap, const char *src);
// Duplicates a NUL-terminated text into LIB_malloc memory; NULL on failure.
char *DupString(const char *src);
// Length of `s` limited to `max` (strnlen without relying on the runtime).
size_t BoundedLength(const char *s, size_t max);
// Compares the first `n` bytes without regard to ASCII letter case.
bool PrefixEqualsNoCase(const char *s, const char *prefix);

}  // namespace nordaio

#endif  // NORDAIO_CRYPTO_INTERNAL_H
