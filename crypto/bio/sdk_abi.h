// The interfaces of the two SDK token client libraries as the ruToken and
// eToken SDK back-ends (crypto/bio/bss_rtdk, crypto/bio/bss_etdk) use them:
// the records the libraries fill and the 31 functions bound by name from
// each. The simulated libraries (sim/rtapilt, sim/etsdk) are built from
// this same header, so the back-end and the simulators cannot disagree on
// a layout or an argument order.
//
// Both libraries use the C calling convention. Handles are 32-bit values
// that only the library interprets (0 = none); results are signed 32-bit
// values, negative on failure. Identifiers, sizes and offsets are 16-bit.
//
// Most calls have the same shape in both libraries; three differ:
//   open root    rtlOpenRootDir (dir*, token, 0xF001, 0)
//                ETRootDirOpen  (dir*, token, 0xF007)
//   create dir   rtlCreateDir   (dir*, parent, id, attr)
//                ETDirCreate    (dir*, id, parent, attr)
//   read file    rtlReadFile    (file, offset, 0xFFFFFFFF, buf, uint32_t *len)
//                ETFileRead     (file, offset, 0xFFFF, buf, uint16_t len)
#ifndef NORDAIO_CRYPTO_BIO_SDK_ABI_H
#define NORDAIO_CRYPTO_BIO_SDK_ABI_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define SDK_CALL __cdecl
#else
#define SDK_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t SDK_HANDLE;
typedef int32_t SDK_RESULT;

// Results with a meaning of their own.
#define SDK_E_NO_MORE_ITEMS ((SDK_RESULT)0x80070103u)  // normal end of an enumeration
#define SDK_E_FILE_NOT_FOUND ((SDK_RESULT)0x80070002u)  // no file of that identifier
#define SDK_E_PATH_NOT_FOUND ((SDK_RESULT)0x80070003u)  // no directory of that identifier
#define RTSDK_E_SECURITY ((SDK_RESULT)0x81116982u)     // ruToken: the token wants a login
#define SDK_SW_SECURITY_STATUS 0x6982u  // eToken SDK: low 16 bits of a login request

// Root directories.
#define RTSDK_ROOT_ID 0xF001u
#define ETSDK_ROOT_ID 0xF007u

// Third argument of the file reads.
#define RTSDK_READ_TAG 0xFFFFFFFFu
#define ETSDK_READ_TAG 0xFFFFu

#define SDK_READER_NAME_SIZE 260

// Reader entry: 264 bytes. The back-end passes over readers whose status
// word is 0.
typedef struct sdk_reader_entry_st {
  char name[SDK_READER_NAME_SIZE];  // NUL-terminated
  uint32_t status;
} SDK_READER_ENTRY;

#pragma pack(push, 1)
// File information: 8 bytes, the size at offset 6 (the other bytes are the
// library's).
typedef struct sdk_file_info_st {
  uint8_t reserved[6];
  uint16_t size;
} SDK_FILE_INFO;

// Directory information: 8 bytes, the library's alone.
typedef struct sdk_dir_info_st {
  uint8_t reserved[8];
} SDK_DIR_INFO;

// Directory entry: 8 bytes.
typedef struct sdk_dir_entry_st {
  uint16_t id;
  uint32_t word;  // the library's; copied unread into listings
  uint8_t reserved[2];
} SDK_DIR_ENTRY;

// File entry: 12 bytes reserved by the caller.
typedef struct sdk_file_entry_st {
  uint16_t id;
  uint32_t word;  // the library's; copied unread into listings
  uint16_t size;
  uint8_t reserved[4];
} SDK_FILE_ENTRY;
#pragma pack(pop)

// ---- Calls of the same shape in both libraries ------------------------------

// Open an enumeration of readers: (out handle).
typedef SDK_RESULT(SDK_CALL *SDK_enum_open_fn)(SDK_HANDLE *en);
// Next reader: (enumeration, out entry).
typedef SDK_RESULT(SDK_CALL *SDK_reader_next_fn)(SDK_HANDLE en, SDK_READER_ENTRY *entry);
// Close, unbind, log out, delete: (handle).
typedef SDK_RESULT(SDK_CALL *SDK_handle_fn)(SDK_HANDLE h);
// Bind the token of a reader: (out token, reader name).
typedef SDK_RESULT(SDK_CALL *SDK_bind_fn)(SDK_HANDLE *token, const char *reader);
// Log in: (token, PIN text).
typedef SDK_RESULT(SDK_CALL *SDK_login_fn)(SDK_HANDLE token, const char *pin);
// Change the PIN (never called by the back-ends): (token, old, new).
typedef SDK_RESULT(SDK_CALL *SDK_pin_change_fn)(SDK_HANDLE token, const char *old_pin,
                                                const char *new_pin);
// PIN length limits (never called by the back-ends): (token, out length).
typedef SDK_RESULT(SDK_CALL *SDK_pin_length_fn)(SDK_HANDLE token, uint32_t *length);
// Label or identifier: (token, buffer or NULL, in/out length).
typedef SDK_RESULT(SDK_CALL *SDK_text_get_fn)(SDK_HANDLE token, char *buf, uint32_t *length);
// Open a subdirectory: (out dir, identifier, parent).
typedef SDK_RESULT(SDK_CALL *SDK_dir_open_fn)(SDK_HANDLE *dir, uint16_t id, SDK_HANDLE parent);
typedef SDK_RESULT(SDK_CALL *SDK_dir_info_fn)(SDK_HANDLE dir, SDK_DIR_INFO *info);
// Open an enumeration of a directory's subdirectories or files: (out
// enumeration, directory).
typedef SDK_RESULT(SDK_CALL *SDK_sub_enum_open_fn)(SDK_HANDLE *en, SDK_HANDLE dir);
typedef SDK_RESULT(SDK_CALL *SDK_dir_next_fn)(SDK_HANDLE en, SDK_DIR_ENTRY *entry);
typedef SDK_RESULT(SDK_CALL *SDK_file_next_fn)(SDK_HANDLE en, SDK_FILE_ENTRY *entry);
// Open a file: (out file, directory, identifier).
typedef SDK_RESULT(SDK_CALL *SDK_file_open_fn)(SDK_HANDLE *file, SDK_HANDLE dir, uint16_t id);
// Create and open a file: (out file, directory, identifier, size, attribute).
typedef SDK_RESULT(SDK_CALL *SDK_file_create_fn)(SDK_HANDLE *file, SDK_HANDLE dir, uint16_t id,
                                                 uint16_t size, uint32_t attr);
// Write from an offset: (file, offset, data, length).
typedef SDK_RESULT(SDK_CALL *SDK_file_write_fn)(SDK_HANDLE file, uint16_t offset, const void *data,
                                                uint16_t length);
typedef SDK_RESULT(SDK_CALL *SDK_file_info_fn)(SDK_HANDLE file, SDK_FILE_INFO *info);

// ---- Calls that differ ------------------------------------------------------

typedef SDK_RESULT(SDK_CALL *RTSDK_root_open_fn)(SDK_HANDLE *dir, SDK_HANDLE token, uint16_t root_id,
                                                 uint32_t reserved);
typedef SDK_RESULT(SDK_CALL *ETSDK_root_open_fn)(SDK_HANDLE *dir, SDK_HANDLE token, uint16_t root_id);

typedef SDK_RESULT(SDK_CALL *RTSDK_dir_create_fn)(SDK_HANDLE *dir, SDK_HANDLE parent, uint16_t id,
                                                  uint32_t attr);
typedef SDK_RESULT(SDK_CALL *ETSDK_dir_create_fn)(SDK_HANDLE *dir, uint16_t id, SDK_HANDLE parent,
                                                  uint32_t attr);

// ruToken: the length by address (in: bytes wanted, out: bytes read).
typedef SDK_RESULT(SDK_CALL *RTSDK_file_read_fn)(SDK_HANDLE file, uint16_t offset, uint32_t tag,
                                                 void *buf, uint32_t *length);
// eToken SDK: the length by value.
typedef SDK_RESULT(SDK_CALL *ETSDK_file_read_fn)(SDK_HANDLE file, uint16_t offset, uint16_t tag,
                                                 void *buf, uint16_t length);

// Number of names bound from each library.
#define SDK_FUNCTION_COUNT 31

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
static_assert(sizeof(SDK_READER_ENTRY) == 264, "reader entry is 264 bytes");
static_assert(offsetof(SDK_READER_ENTRY, status) == 260, "status word at 260");
static_assert(sizeof(SDK_FILE_INFO) == 8, "file information is 8 bytes");
static_assert(offsetof(SDK_FILE_INFO, size) == 6, "file size at 6");
static_assert(sizeof(SDK_DIR_INFO) == 8, "directory information is 8 bytes");
static_assert(sizeof(SDK_DIR_ENTRY) == 8, "directory entry is 8 bytes");
static_assert(offsetof(SDK_DIR_ENTRY, word) == 2, "directory entry word at 2");
static_assert(sizeof(SDK_FILE_ENTRY) == 12, "file entry is 12 bytes");
static_assert(offsetof(SDK_FILE_ENTRY, word) == 2, "file entry word at 2");
static_assert(offsetof(SDK_FILE_ENTRY, size) == 6, "file entry size at 6");
#if defined(__i386__)
static_assert(sizeof(SDK_HANDLE) == 4 && sizeof(void *) == 4, "32-bit handles and pointers");
#endif
#endif

#endif  // NORDAIO_CRYPTO_BIO_SDK_ABI_H
