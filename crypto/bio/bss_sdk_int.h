// Internals shared by the source files of the SDK token back-ends
// (bss_sdk.cc, bss_sdk_ctx.cc, bss_sdk_path.cc, bss_sdk_ops.cc): vendor
// function indexes, error reporting under the back-end's module name, and
// small helpers; and the steps of reading a path, which the path fuzz
// target also drives one by one. Not for use elsewhere.
#ifndef NORDAIO_CRYPTO_BIO_BSS_SDK_INT_H
#define NORDAIO_CRYPTO_BIO_BSS_SDK_INT_H

#include <string.h>

#include "crypto/bio/bss_sdk.h"
#include "crypto/buffer/buffer.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"

namespace sdk_internal {

// Vendor functions by binding order.
enum {
  kReadersOpen,
  kReaderNext,
  kReadersClose,
  kBind,
  kUnbind,
  kLogin,
  kLogout,
  kPinChange,
  kPinMax,
  kPinMin,
  kLabel,
  kId,
  kRootOpen,
  kDirCreate,
  kDirOpen,
  kDirInfo,
  kDirDelete,
  kDirClose,
  kDirEnumOpen,
  kDirNext,
  kDirEnumClose,
  kFilesEnumOpen,
  kFileNext,
  kFilesEnumClose,
  kFileOpen,
  kFileCreate,
  kFileRead,
  kFileWrite,
  kFileDelete,
  kFileInfo,
  kFileClose,
};
static_assert(kFileClose + 1 == SDK_FUNCTION_COUNT, "every vendor function has an index");

template <typename F>
inline F Fn(const SdkBackend *be, int index) {
  return reinterpret_cast<F>(be->fn[index]);
}

// Errors carry the back-end's module name; four functions report under
// the token library (ruToken: 84), the rest under the back-end's library.
inline void Put(const SdkBackend *be, int func, int reason, int line) {
  bool token_lib = func == SDK_F_NEW || func == SDK_F_GET_LABEL || func == SDK_F_GET_ID ||
                   func == SDK_F_FILE_INFO_NEW;
  ERR_push_error(token_lib ? be->v->lib_token : be->v->lib, func, reason, be->v->err_file, line);
}
#define PUT(be, func, reason) Put((be), (func), (reason), __LINE__)

inline void FreeString(char **s) {
  if (*s == nullptr) return;
  nordaio::SecureZero(*s, strlen(*s));
  LIB_free(*s);
  *s = nullptr;
}

inline void CloseDir(SdkBackend *be, SDK_HANDLE dir) {
  if (dir != 0) Fn<SDK_handle_fn>(be, kDirClose)(dir);
}

inline void CloseFile(SdkBackend *be, SDK_HANDLE file) {
  if (file != 0) Fn<SDK_handle_fn>(be, kFileClose)(file);
}

inline bool EqualsNoCase(const char *a, const char *b) {
  return strlen(a) == strlen(b) && nordaio::PrefixEqualsNoCase(a, b);
}

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline uint16_t Hex4(const char *p) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) v = v * 16 + static_cast<unsigned>(HexDigit(p[i]));
  return static_cast<uint16_t>(v);
}

// "%04x" without the formatting machinery.
inline void FormatId(uint16_t id, char out[8]) {
  static const char kDigits[] = "0123456789abcdef";
  memset(out, 0, 8);
  for (int i = 0; i < 4; ++i) out[i] = kDigits[(id >> (12 - 4 * i)) & 0xF];
}

inline bool Usable(const SDK_CTX *ctx) { return ctx != nullptr && ctx->be->available; }

}  // namespace sdk_internal

using namespace sdk_internal;  // NOLINT: the back-end's own files only

// ---- Reading a path (bss_sdk_path.cc), in the order SDK_touch takes the steps ----

// The working copy of a path into `work` (SDK_PATH_BUF bytes): the path
// itself, or the eToken canonical form. False when it does not fit.
bool SDK_work_copy(const SdkVariant *v, const char *path, char *work);

// Which readers a path selects.
struct SdkReaderChoice {
  SdkReaderMatch mode;
  char text[SDK_MATCH_BUF];       // whole-name match text, or the reader prefix
  char qualifier[SDK_MATCH_BUF];  // " " + qualifier (prefix-and-qualifier mode)
};
// The reader choice of a working copy; false when the copy has none of the
// variant's prefixes or its qualifier does not fit the match text.
bool SDK_choose_readers(const SdkVariant *v, const char *work, SdkReaderChoice *c);
bool SDK_reader_matches(const SdkReaderChoice &c, const SDK_READER_ENTRY &e);

enum SdkIdPath {
  kSdkIdsOk,
  kSdkIdsTooShort,  // (root identifiers required) the copy is shorter than 8 characters: no error
  kSdkIdsNoRoot,    // none of the root's identifier strings begins the identifiers
};
// The identifiers of a working copy into `id_path` (strlen(work) + 1
// bytes): the text behind the first ':' without separators, one of the
// root's identifier strings removed from its front.
SdkIdPath SDK_id_path(const SdkVariant *v, const char *work, char *id_path);
// True when the identifiers are whole groups of four hexadecimal digits
// (none: the root directory).
bool SDK_ids_walkable(const char *id_path);

#endif  // NORDAIO_CRYPTO_BIO_BSS_SDK_INT_H
