// The interface of the eToken R2 library etapi.dll as the eToken R2 back-end
// (crypto/bio/bss_et) uses it: the context record the two share, the
// 28-byte file-information record of the eToken back-ends, and the 14
// functions bound by name. The simulated library (sim/etapi) is built from
// this same header. Plain C records: 32-bit words as fixed-width integers,
// pointers as real pointers; the sizes and offsets of the 32-bit build are
// checked below.
#ifndef NORDAIO_CRYPTO_BIO_ETR2_ABI_H
#define NORDAIO_CRYPTO_BIO_ETR2_ABI_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define ETAPI_CALL __cdecl
#else
#define ETAPI_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifndef NORDAIO_ETOKEN_FILE_INFO_DEFINED
#define NORDAIO_ETOKEN_FILE_INFO_DEFINED
// One file or directory of an eToken: the listing record of both eToken
// back-ends, and the record etapi.dll fills for a path.
typedef struct etoken_file_info_st {
  char name[8];         // identifier as four small hex digits ("%04x") and NUL
  int32_t is_file;      // 1 for a file
  int32_t is_dir;       // 1 for a directory
  uint32_t entry_word;  // the vendor's word for the entry, copied unread
  uint32_t reserved;    // 0
  uint32_t size;        // a file's size in bytes; 0 for a directory
} ETOKEN_FILE_INFO;
#endif

#define ETR2_CONFIG_SIZE 36
#define ETR2_LIBRARY_AREA_SIZE 256

// Flag word (offset 360): the file was deleted through the stream, so
// releasing the stream writes nothing back.
#define ETR2_CTX_DELETED 1u

// The context record: allocated and zeroed by the back-end, opened by
// ETOKEN_init, passed first to every other call. Fields marked "library"
// belong to etapi.dll.
typedef struct etr2_ctx_st {
  uint32_t session;                           // library: not 0 while the token is open
  uint32_t open_flags;                        // back-end: BIO_MODE_READ / BIO_MODE_WRITE
  uint32_t attr;                              // back-end: last argument of ETOKEN_create_file
  void *inner;                                // back-end: inner memory stream (BIO *)
  uint8_t config[ETR2_CONFIG_SIZE];           // library: written by ETOKEN_get_config
  ETOKEN_FILE_INFO info;                      // library: record of the path found or opened
  uint8_t library_area[ETR2_LIBRARY_AREA_SIZE];  // library
  void *args;                                 // back-end: stream arguments (ETR2_ARGS *) or NULL
  char *path;                                 // back-end: identifier chain of the token path
  uint32_t library_word;                      // library
  int32_t err_func;                           // library: function code of its last error, 0 none
  int32_t err_reason;                         // library: reason code of that error
  const char *err_file;                       // library: source file of that error
  uint32_t flags;                             // back-end: ETR2_CTX_DELETED
  int32_t err_line;                           // library: source line of that error
} ETR2_CTX;

// The stream arguments as the library reads them at offset 336: the
// two-word record of the storage API (options, param).
typedef struct etr2_args_st {
  uint32_t options;
  void *param;
} ETR2_ARGS;

// Option bits of ETR2_ARGS (the storage API's values).
#define ETR2_ARG_LOGOUT 1u
#define ETR2_ARG_CREATE_ATTR 2u
#define ETR2_ARG_PIN 4u
#define ETR2_ARG_CB_DATA 16u

// Function codes the library leaves in err_func (library 70's names).
#define ETR2_F_ETOKEN_INIT 100
#define ETR2_F_ETOKEN_GET_CONFIG 101
#define ETR2_F_ETOKEN_GET_FILE_INFO 102
#define ETR2_F_ETOKEN_IS_FILE_EXIST 103
#define ETR2_F_ETOKEN_LOGIN 104
#define ETR2_F_ETOKEN_LOGOUT 105
#define ETR2_F_ETOKEN_CHANGE_PASSWORD 106
#define ETR2_F_ETOKEN_CREATE_DIRECTORY 107
#define ETR2_F_ETOKEN_CREATE_FILE 108
#define ETR2_F_ETOKEN_DELETE 109
#define ETR2_F_ETOKEN_WRITE 110
#define ETR2_F_ETOKEN_READ 111
#define ETR2_F_ETOKEN_FILE_INFO_NEW 112

// Listing callbacks of ETOKEN_list_files: a fresh zeroed record, and the
// list's append operation (not 0 on success). A record that the append
// refuses stays the append's to release: etapi.dll has no way to free it.
typedef ETOKEN_FILE_INFO *(*ETR2_entry_new_fn)(void);
typedef int (*ETR2_list_append_fn)(void *list, void *entry);

// The 14 functions, in binding order.
typedef int(ETAPI_CALL *ETOKEN_init_fn)(ETR2_CTX *ctx, const char *reader);
typedef int(ETAPI_CALL *ETOKEN_close_fn)(ETR2_CTX *ctx);
typedef int(ETAPI_CALL *ETOKEN_login_fn)(ETR2_CTX *ctx, const char *pin);
typedef int(ETAPI_CALL *ETOKEN_logout_fn)(ETR2_CTX *ctx);
typedef int(ETAPI_CALL *ETOKEN_change_password_fn)(ETR2_CTX *ctx, const char *old_pin,
                                                   const char *new_pin);
typedef int(ETAPI_CALL *ETOKEN_create_directory_fn)(ETR2_CTX *ctx, const char *path, uint32_t reserved);
typedef int(ETAPI_CALL *ETOKEN_create_file_fn)(ETR2_CTX *ctx, const char *path, uint32_t size,
                                               uint32_t attr);
typedef int(ETAPI_CALL *ETOKEN_delete_fn)(ETR2_CTX *ctx, const char *path);
typedef int(ETAPI_CALL *ETOKEN_write_fn)(ETR2_CTX *ctx, const char *path, const void *data,
                                         uint32_t offset, uint32_t count);
typedef int(ETAPI_CALL *ETOKEN_read_fn)(ETR2_CTX *ctx, const char *path, void *buf, uint32_t offset,
                                        uint32_t count);
typedef int(ETAPI_CALL *ETOKEN_is_file_exist_fn)(ETR2_CTX *ctx, const char *path, int32_t *exists);
typedef int(ETAPI_CALL *ETOKEN_get_file_info_fn)(ETR2_CTX *ctx, const char *path, ETOKEN_FILE_INFO *info);
typedef int(ETAPI_CALL *ETOKEN_get_config_fn)(ETR2_CTX *ctx, void *config);
typedef int(ETAPI_CALL *ETOKEN_list_files_fn)(ETR2_CTX *ctx, const char *path, void *list,
                                              ETR2_entry_new_fn entry_new, ETR2_list_append_fn append);

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
static_assert(sizeof(ETOKEN_FILE_INFO) == 28, "ETOKEN_FILE_INFO is 28 bytes");
static_assert(offsetof(ETOKEN_FILE_INFO, is_file) == 8, "is_file at 8");
static_assert(offsetof(ETOKEN_FILE_INFO, is_dir) == 12, "is_dir at 12");
static_assert(offsetof(ETOKEN_FILE_INFO, size) == 24, "size at 24");
#if defined(__i386__)
static_assert(sizeof(ETR2_CTX) == 368, "ETR2_CTX is 368 bytes");
static_assert(offsetof(ETR2_CTX, open_flags) == 4, "open flags at 4");
static_assert(offsetof(ETR2_CTX, attr) == 8, "attribute word at 8");
static_assert(offsetof(ETR2_CTX, inner) == 12, "inner stream at 12");
static_assert(offsetof(ETR2_CTX, config) == 16, "configuration block at 16");
static_assert(offsetof(ETR2_CTX, info) == 52, "file information at 52");
static_assert(offsetof(ETR2_CTX, info.is_dir) == 64, "is_dir at 64");
static_assert(offsetof(ETR2_CTX, info.size) == 76, "size at 76");
static_assert(offsetof(ETR2_CTX, library_area) == 80, "library area at 80");
static_assert(offsetof(ETR2_CTX, args) == 336, "stream arguments at 336");
static_assert(offsetof(ETR2_CTX, path) == 340, "token path at 340");
static_assert(offsetof(ETR2_CTX, library_word) == 344, "library word at 344");
static_assert(offsetof(ETR2_CTX, err_func) == 348, "error function at 348");
static_assert(offsetof(ETR2_CTX, err_reason) == 352, "error reason at 352");
static_assert(offsetof(ETR2_CTX, err_file) == 356, "error source file at 356");
static_assert(offsetof(ETR2_CTX, flags) == 360, "flag word at 360");
static_assert(offsetof(ETR2_CTX, err_line) == 364, "error source line at 364");
static_assert(sizeof(ETR2_ARGS) == 8, "stream arguments are two words");
#endif
#endif

#endif  // NORDAIO_CRYPTO_BIO_ETR2_ABI_H
