// A fake token device for the listing fuzz target (token_list_fuzz.cc): one
// shared library that exports the functions of all four token vendor
// libraries (ruToken and eToken SDK, eToken R2, iButton) and is loaded by
// the library under each of their names (links to this one file, so one
// instance serves them all).
//
// Every answer comes from the bytes the target feeds in: whether a call
// succeeds, which failure it reports, and every byte of the records it
// fills (reader entries, directory and file entries, file information,
// file contents). That is what a device or a vendor library could answer:
// nothing here follows the library's expectations. When the bytes run out,
// enumerations end, opens find nothing and everything else fails, so every
// listing ends.
//
// Handles, sessions and contexts are counted: the target checks that the
// library closed every one it opened.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "crypto/bio/etr2_abi.h"
#include "crypto/bio/sdk_abi.h"
#include "crypto/bio/tmex_abi.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const uint8_t *g_data = nullptr;
size_t g_size = 0;
size_t g_pos = 0;
long g_open = 0;      // handles, sessions and contexts open now
long g_reads = 0;     // file reads answered (the shadow of a directory is read this way)
uint32_t g_next = 1;  // next handle

// iButton entries handed out since the last feed (name and extension).
constexpr int kMaxEntries = 4096;
uint8_t g_entries[kMaxEntries][5];
int g_entry_count = 0;

// The next input byte, or -1 when the input is used up.
int Next() { return g_pos < g_size ? g_data[g_pos++] : -1; }

// Fills `n` bytes from the input (zeros once it is used up).
void Fill(void *out, size_t n) {
  uint8_t *p = static_cast<uint8_t *>(out);
  for (size_t i = 0; i < n; ++i) {
    int b = Next();
    p[i] = b < 0 ? 0 : static_cast<uint8_t>(b);
  }
}

// `n` bytes of a file: plain input bytes, or (when the next byte says so
// and there is room) a whole shadow as the library writes one, content and
// key from the input: content, key (8 bytes), length and FNV-1a checksum
// (little-endian), mark "ndShdw01". A device holds such a file when a
// commit did not finish.
void FillFile(void *out, size_t n) {
  int b = Next();
  uint8_t *p = static_cast<uint8_t *>(out);
  if (b < 0 || b % 2 == 0 || n < 24) {
    Fill(out, n);
    return;
  }
  size_t len = n - 24;
  Fill(p, len + 8);  // content and key
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < len + 8; ++i) h = (h ^ p[i]) * 16777619u;
  uint8_t l[4];
  for (int i = 0; i < 4; ++i) l[i] = static_cast<uint8_t>(len >> (8 * i));
  for (uint8_t c : l) h = (h ^ c) * 16777619u;
  memcpy(p + len + 8, l, 4);
  for (int i = 0; i < 4; ++i) p[len + 12 + i] = static_cast<uint8_t>(h >> (8 * i));
  memcpy(p + len + 16, "ndShdw01", 8);
}

uint32_t NewHandle() {
  ++g_open;
  uint32_t h = g_next++;
  if (g_next == 0 || g_next > 0x7000) g_next = 1;
  return h;
}

void CloseHandle(uint32_t h) {
  if (h != 0) --g_open;
}

// ---- SDK libraries ------------------------------------------------------------------------

constexpr SDK_RESULT kGeneric = static_cast<SDK_RESULT>(0x80004005u);

// A result chosen by the input: success, the "not found" of the call, the
// login request of the library, or a plain failure. `end` when the input
// is used up.
SDK_RESULT SdkResult(bool et, SDK_RESULT not_found, SDK_RESULT end) {
  int b = Next();
  if (b < 0) return end;
  switch (b % 5) {
    case 0:
    case 1:
      return 0;
    case 2:
      return not_found;
    case 3:
      return et ? static_cast<SDK_RESULT>(0x80106982u) : RTSDK_E_SECURITY;
    default:
      return kGeneric;
  }
}

// A reader enumeration gives one or two readers, named as the paths
// "ruToken:" and "eToken:" take any reader; the status word and whether
// the name fills its whole field (no NUL) come from the input.
SDK_RESULT ReaderNext(SDK_HANDLE en, SDK_READER_ENTRY *e, const char *name) {
  (void)en;
  int b = Next();
  if (b < 0 || b % 4 == 0) return SDK_E_NO_MORE_ITEMS;
  memset(e, 0, sizeof(*e));
  size_t n = strlen(name);
  memcpy(e->name, name, n);
  if (b % 4 == 3) memset(e->name + n, 'x', sizeof(e->name) - n);  // no NUL at all
  e->status = b % 4 == 2 ? 0u : 1u;
  return 0;
}

SDK_RESULT OpenHandle(SDK_HANDLE *h, bool et, SDK_RESULT not_found) {
  if (h == nullptr) return kGeneric;
  SDK_RESULT r = SdkResult(et, not_found, not_found);
  *h = r >= 0 ? NewHandle() : 0;
  return r;
}

SDK_RESULT DirNext(SDK_DIR_ENTRY *e) {
  int b = Next();
  if (b < 0 || b % 4 == 0) return SDK_E_NO_MORE_ITEMS;
  if (b % 4 == 3) return kGeneric;  // the token failed midway
  Fill(e, sizeof(*e));
  return 0;
}

SDK_RESULT FileNext(SDK_FILE_ENTRY *e) {
  int b = Next();
  if (b < 0 || b % 4 == 0) return SDK_E_NO_MORE_ITEMS;
  if (b % 4 == 3) return kGeneric;
  Fill(e, sizeof(*e));
  return 0;
}

SDK_RESULT FileInfo(SDK_FILE_INFO *info, bool et) {
  SDK_RESULT r = SdkResult(et, SDK_E_FILE_NOT_FOUND, kGeneric);
  if (r >= 0 && info != nullptr) Fill(info, sizeof(*info));
  return r;
}

SDK_RESULT ReadBytes(void *buf, uint32_t want, bool et) {
  SDK_RESULT r = SdkResult(et, SDK_E_FILE_NOT_FOUND, kGeneric);
  if (r >= 0) {
    ++g_reads;
    FillFile(buf, want);
  }
  return r;
}

}  // namespace

// ---- Controls -----------------------------------------------------------------------------

// The answers of the calls to come; the counters start again.
FAKE_EXPORT void FAKEVENDOR_feed(const uint8_t *data, size_t size) {
  g_data = data;
  g_size = size;
  g_pos = 0;
  g_reads = 0;
  g_entry_count = 0;
}
FAKE_EXPORT long FAKEVENDOR_open_handles() { return g_open; }
FAKE_EXPORT long FAKEVENDOR_reads() { return g_reads; }
// 1 when an iButton entry of that name (4 bytes) and extension was handed
// out since the last feed.
FAKE_EXPORT int FAKEVENDOR_ibutton_entry_seen(const char *name, unsigned ext) {
  for (int i = 0; i < g_entry_count; ++i)
    if (memcmp(g_entries[i], name, 4) == 0 && g_entries[i][4] == ext) return 1;
  return 0;
}

// ---- ruToken (rtapilt) ---------------------------------------------------------------------

FAKE_EXPORT SDK_RESULT rtlOpenReadersEnum(SDK_HANDLE *en) {
  *en = NewHandle();
  return 0;
}
FAKE_EXPORT SDK_RESULT rtlGetNextReader_A(SDK_HANDLE en, SDK_READER_ENTRY *e) {
  return ReaderNext(en, e, "Aktiv Co. ruToken 0");
}
FAKE_EXPORT SDK_RESULT rtlCloseReadersEnum(SDK_HANDLE en) {
  CloseHandle(en);
  return 0;
}
FAKE_EXPORT SDK_RESULT rtlBindToken_A(SDK_HANDLE *token, const char *) { return OpenHandle(token, false, kGeneric); }
FAKE_EXPORT SDK_RESULT rtlUnbindToken(SDK_HANDLE token) {
  CloseHandle(token);
  return 0;
}
FAKE_EXPORT SDK_RESULT rtlLoginToken_A(SDK_HANDLE, const char *) { return SdkResult(false, kGeneric, kGeneric); }
FAKE_EXPORT SDK_RESULT rtlLogoutToken(SDK_HANDLE) { return 0; }
FAKE_EXPORT SDK_RESULT rtlChangeTokenPin_A(SDK_HANDLE, const char *, const char *) { return kGeneric; }
FAKE_EXPORT SDK_RESULT rtlGetTokenPinMaxLength(SDK_HANDLE, uint32_t *) { return kGeneric; }
FAKE_EXPORT SDK_RESULT rtlGetTokenPinMinLength(SDK_HANDLE, uint32_t *) { return kGeneric; }
FAKE_EXPORT SDK_RESULT rtlGetTokenLabel_A(SDK_HANDLE, char *, uint32_t *) { return kGeneric; }
FAKE_EXPORT SDK_RESULT rtlGetTokenID_A(SDK_HANDLE, char *, uint32_t *) { return kGeneric; }
FAKE_EXPORT SDK_RESULT rtlOpenRootDir(SDK_HANDLE *dir, SDK_HANDLE, uint16_t, uint32_t) {
  return OpenHandle(dir, false, SDK_E_PATH_NOT_FOUND);
}
FAKE_EXPORT SDK_RESULT rtlCreateDir(SDK_HANDLE *, SDK_HANDLE, uint16_t, uint32_t) { return kGeneric; }
FAKE_EXPORT SDK_RESULT rtlOpenDir(SDK_HANDLE *dir, uint16_t, SDK_HANDLE) {
  return OpenHandle(dir, false, SDK_E_PATH_NOT_FOUND);
}
FAKE_EXPORT SDK_RESULT rtlGetDirInfo(SDK_HANDLE, SDK_DIR_INFO *info) {
  SDK_RESULT r = SdkResult(false, SDK_E_PATH_NOT_FOUND, kGeneric);
  if (r >= 0 && info != nullptr) Fill(info, sizeof(*info));
  return r;
}
FAKE_EXPORT SDK_RESULT rtlDeleteDir(SDK_HANDLE) { return kGeneric; }
FAKE_EXPORT SDK_RESULT rtlCloseDir(SDK_HANDLE dir) {
  CloseHandle(dir);
  return 0;
}
FAKE_EXPORT SDK_RESULT rtlOpenDirEnum(SDK_HANDLE *en, SDK_HANDLE) { return OpenHandle(en, false, kGeneric); }
FAKE_EXPORT SDK_RESULT rtlGetNextDir(SDK_HANDLE, SDK_DIR_ENTRY *e) { return DirNext(e); }
FAKE_EXPORT SDK_RESULT rtlCloseDirEnum(SDK_HANDLE en) {
  CloseHandle(en);
  return 0;
}
FAKE_EXPORT SDK_RESULT rtlOpenFilesEnum(SDK_HANDLE *en, SDK_HANDLE) { return OpenHandle(en, false, kGeneric); }
FAKE_EXPORT SDK_RESULT rtlGetNextFile(SDK_HANDLE, SDK_FILE_ENTRY *e) { return FileNext(e); }
FAKE_EXPORT SDK_RESULT rtlCloseFilesEnum(SDK_HANDLE en) {
  CloseHandle(en);
  return 0;
}
FAKE_EXPORT SDK_RESULT rtlOpenFile(SDK_HANDLE *file, SDK_HANDLE, uint16_t) {
  return OpenHandle(file, false, SDK_E_FILE_NOT_FOUND);
}
FAKE_EXPORT SDK_RESULT rtlCreateFile(SDK_HANDLE *, SDK_HANDLE, uint16_t, uint16_t, uint32_t) { return kGeneric; }
FAKE_EXPORT SDK_RESULT rtlReadFile(SDK_HANDLE, uint16_t, uint32_t, void *buf, uint32_t *length) {
  if (length == nullptr) return kGeneric;
  return ReadBytes(buf, *length, false);
}
FAKE_EXPORT SDK_RESULT rtlWriteFile(SDK_HANDLE, uint16_t, const void *, uint16_t) { return kGeneric; }
FAKE_EXPORT SDK_RESULT rtlDeleteFile(SDK_HANDLE) { return kGeneric; }
FAKE_EXPORT SDK_RESULT rtlGetFileInfo(SDK_HANDLE, SDK_FILE_INFO *info) { return FileInfo(info, false); }
FAKE_EXPORT SDK_RESULT rtlCloseFile(SDK_HANDLE file) {
  CloseHandle(file);
  return 0;
}

// ---- eToken SDK (etsdk) --------------------------------------------------------------------

FAKE_EXPORT SDK_RESULT ETReadersEnumOpen(SDK_HANDLE *en) {
  *en = NewHandle();
  return 0;
}
FAKE_EXPORT SDK_RESULT ETReadersEnumNext(SDK_HANDLE en, SDK_READER_ENTRY *e) {
  return ReaderNext(en, e, "AKS ifdh 0");
}
FAKE_EXPORT SDK_RESULT ETReadersEnumClose(SDK_HANDLE en) {
  CloseHandle(en);
  return 0;
}
FAKE_EXPORT SDK_RESULT ETTokenBind(SDK_HANDLE *token, const char *) { return OpenHandle(token, true, kGeneric); }
FAKE_EXPORT SDK_RESULT ETTokenUnbind(SDK_HANDLE token) {
  CloseHandle(token);
  return 0;
}
FAKE_EXPORT SDK_RESULT ETTokenLogin(SDK_HANDLE, const char *) { return SdkResult(true, kGeneric, kGeneric); }
FAKE_EXPORT SDK_RESULT ETTokenLogout(SDK_HANDLE) { return 0; }
FAKE_EXPORT SDK_RESULT ETTokenPinChange(SDK_HANDLE, const char *, const char *) { return kGeneric; }
FAKE_EXPORT SDK_RESULT ETTokenMaxPinGet(SDK_HANDLE, uint32_t *) { return kGeneric; }
FAKE_EXPORT SDK_RESULT ETTokenMinPinGet(SDK_HANDLE, uint32_t *) { return kGeneric; }
FAKE_EXPORT SDK_RESULT ETTokenLabelGet(SDK_HANDLE, char *, uint32_t *) { return kGeneric; }
FAKE_EXPORT SDK_RESULT ETTokenIDGet(SDK_HANDLE, char *, uint32_t *) { return kGeneric; }
FAKE_EXPORT SDK_RESULT ETRootDirOpen(SDK_HANDLE *dir, SDK_HANDLE, uint16_t) {
  return OpenHandle(dir, true, SDK_E_PATH_NOT_FOUND);
}
FAKE_EXPORT SDK_RESULT ETDirCreate(SDK_HANDLE *, uint16_t, SDK_HANDLE, uint32_t) { return kGeneric; }
FAKE_EXPORT SDK_RESULT ETDirOpen(SDK_HANDLE *dir, uint16_t, SDK_HANDLE) {
  return OpenHandle(dir, true, SDK_E_PATH_NOT_FOUND);
}
FAKE_EXPORT SDK_RESULT ETDirGetInfo(SDK_HANDLE, SDK_DIR_INFO *info) {
  SDK_RESULT r = SdkResult(true, SDK_E_PATH_NOT_FOUND, kGeneric);
  if (r >= 0 && info != nullptr) Fill(info, sizeof(*info));
  return r;
}
FAKE_EXPORT SDK_RESULT ETDirDelete(SDK_HANDLE) { return kGeneric; }
FAKE_EXPORT SDK_RESULT ETDirClose(SDK_HANDLE dir) {
  CloseHandle(dir);
  return 0;
}
FAKE_EXPORT SDK_RESULT ETDirEnumOpen(SDK_HANDLE *en, SDK_HANDLE) { return OpenHandle(en, true, kGeneric); }
FAKE_EXPORT SDK_RESULT ETDirEnumNext(SDK_HANDLE, SDK_DIR_ENTRY *e) { return DirNext(e); }
FAKE_EXPORT SDK_RESULT ETDirEnumClose(SDK_HANDLE en) {
  CloseHandle(en);
  return 0;
}
FAKE_EXPORT SDK_RESULT ETFilesEnumOpen(SDK_HANDLE *en, SDK_HANDLE) { return OpenHandle(en, true, kGeneric); }
FAKE_EXPORT SDK_RESULT ETFilesEnumNext(SDK_HANDLE, SDK_FILE_ENTRY *e) { return FileNext(e); }
FAKE_EXPORT SDK_RESULT ETFilesEnumClose(SDK_HANDLE en) {
  CloseHandle(en);
  return 0;
}
FAKE_EXPORT SDK_RESULT ETFileOpen(SDK_HANDLE *file, SDK_HANDLE, uint16_t) {
  return OpenHandle(file, true, SDK_E_FILE_NOT_FOUND);
}
FAKE_EXPORT SDK_RESULT ETFileCreate(SDK_HANDLE *, SDK_HANDLE, uint16_t, uint16_t, uint32_t) { return kGeneric; }
FAKE_EXPORT SDK_RESULT ETFileRead(SDK_HANDLE, uint16_t, uint16_t, void *buf, uint16_t length) {
  return ReadBytes(buf, length, true);
}
FAKE_EXPORT SDK_RESULT ETFileWrite(SDK_HANDLE, uint16_t, const void *, uint16_t) { return kGeneric; }
FAKE_EXPORT SDK_RESULT ETFileDelete(SDK_HANDLE) { return kGeneric; }
FAKE_EXPORT SDK_RESULT ETFileGetInfo(SDK_HANDLE, SDK_FILE_INFO *info) { return FileInfo(info, true); }
FAKE_EXPORT SDK_RESULT ETFileClose(SDK_HANDLE file) {
  CloseHandle(file);
  return 0;
}

// ---- eToken R2 (etapi) ---------------------------------------------------------------------

namespace {

const char kEtapiFile[] = "etapi.c";

// 0 with an error left in the context (reason from the input).
int Refuse(ETR2_CTX *ctx, int func) {
  ctx->err_func = func;
  int r = Next();
  ctx->err_reason = r < 0 ? 1 : r;
  ctx->err_file = kEtapiFile;
  ctx->err_line = 100;
  return 0;
}

// 1, or 0 with an error left in the context. `end` when the input is used
// up.
int EtapiResult(ETR2_CTX *ctx, int func, int end) {
  int b = Next();
  int ok = b < 0 ? end : (b % 3 != 0 ? 1 : 0);
  return ok ? 1 : Refuse(ctx, func);
}

}  // namespace

FAKE_EXPORT int ETOKEN_init(ETR2_CTX *ctx, const char *) {
  if (!EtapiResult(ctx, ETR2_F_ETOKEN_INIT, 0)) return 0;
  ctx->session = NewHandle();
  return 1;
}
FAKE_EXPORT int ETOKEN_close(ETR2_CTX *ctx) {
  CloseHandle(ctx->session);
  ctx->session = 0;
  return 1;
}
FAKE_EXPORT int ETOKEN_login(ETR2_CTX *ctx, const char *) { return EtapiResult(ctx, ETR2_F_ETOKEN_LOGIN, 0); }
FAKE_EXPORT int ETOKEN_logout(ETR2_CTX *) { return 1; }
FAKE_EXPORT int ETOKEN_change_password(ETR2_CTX *ctx, const char *, const char *) {
  return EtapiResult(ctx, ETR2_F_ETOKEN_CHANGE_PASSWORD, 0);
}
// A listing writes nothing: every change is refused.
FAKE_EXPORT int ETOKEN_create_directory(ETR2_CTX *ctx, const char *, uint32_t) {
  return Refuse(ctx, ETR2_F_ETOKEN_CREATE_DIRECTORY);
}
FAKE_EXPORT int ETOKEN_create_file(ETR2_CTX *ctx, const char *, uint32_t, uint32_t) {
  return Refuse(ctx, ETR2_F_ETOKEN_CREATE_FILE);
}
FAKE_EXPORT int ETOKEN_delete(ETR2_CTX *ctx, const char *) { return Refuse(ctx, ETR2_F_ETOKEN_DELETE); }
FAKE_EXPORT int ETOKEN_write(ETR2_CTX *ctx, const char *, const void *, uint32_t, uint32_t) {
  return Refuse(ctx, ETR2_F_ETOKEN_WRITE);
}
FAKE_EXPORT int ETOKEN_read(ETR2_CTX *ctx, const char *, void *buf, uint32_t, uint32_t count) {
  if (!EtapiResult(ctx, ETR2_F_ETOKEN_READ, 0)) return 0;
  ++g_reads;
  FillFile(buf, count);
  return 1;
}
FAKE_EXPORT int ETOKEN_is_file_exist(ETR2_CTX *ctx, const char *, int32_t *exists) {
  if (!EtapiResult(ctx, ETR2_F_ETOKEN_IS_FILE_EXIST, 1)) return 0;
  int b = Next();
  *exists = b < 0 ? 0 : b % 2;
  return 1;
}
FAKE_EXPORT int ETOKEN_get_file_info(ETR2_CTX *ctx, const char *, ETOKEN_FILE_INFO *info) {
  if (!EtapiResult(ctx, ETR2_F_ETOKEN_GET_FILE_INFO, 0)) return 0;
  Fill(info, sizeof(*info));
  return 1;
}
FAKE_EXPORT int ETOKEN_get_config(ETR2_CTX *ctx, void *config) {
  if (!EtapiResult(ctx, ETR2_F_ETOKEN_GET_CONFIG, 0)) return 0;
  Fill(config, ETR2_CONFIG_SIZE);
  return 1;
}
// Every record is the library's fresh one, filled with input bytes.
FAKE_EXPORT int ETOKEN_list_files(ETR2_CTX *ctx, const char *, void *list, ETR2_entry_new_fn entry_new,
                                  ETR2_list_append_fn append) {
  for (;;) {
    int b = Next();
    if (b < 0 || b % 4 == 0) return 1;
    if (b % 4 == 3) {
      ctx->err_func = ETR2_F_ETOKEN_GET_FILE_INFO;
      ctx->err_reason = 5;
      ctx->err_file = kEtapiFile;
      ctx->err_line = 200;
      return 0;
    }
    ETOKEN_FILE_INFO *e = entry_new();
    if (e == nullptr) return 0;
    Fill(e, sizeof(*e));
    if (!append(list, e)) return 0;
  }
}

// ---- iButton (ibfs32) ----------------------------------------------------------------------

FAKE_EXPORT int32_t TMExtendedStartSession(int16_t, int16_t, void *) {
  // Never "busy": the library would wait for the port.
  int b = Next();
  if (b >= 0 && b % 8 == 7) return -1;
  return static_cast<int32_t>(NewHandle());
}
FAKE_EXPORT int16_t TMEndSession(int32_t session) {
  CloseHandle(static_cast<uint32_t>(session));
  return 1;
}
FAKE_EXPORT int16_t TMSetup(int32_t) { return 1; }
FAKE_EXPORT int16_t TMFirst(int32_t, void *) {
  int b = Next();
  return b >= 0 && b % 8 == 7 ? 0 : 1;
}
FAKE_EXPORT int16_t TMChangeDirectory(int32_t, void *, int16_t, IBUTTON_DIR_PATH *) {
  int b = Next();
  return b >= 0 && b % 8 == 7 ? -8 : 1;
}

namespace {

int16_t NextEntry(IBUTTON_ENTRY *entry) {
  int b = Next();
  if (b < 0 || b % 4 == 0) return 0;  // no more entries
  if (b % 4 == 3) return -1;          // the device failed
  memset(entry, 0, sizeof(*entry));
  Fill(entry, 5);  // name and extension
  if (g_entry_count < kMaxEntries) memcpy(g_entries[g_entry_count++], entry, 5);
  return 1;
}

}  // namespace

FAKE_EXPORT int16_t TMFirstFile(int32_t, void *, IBUTTON_ENTRY *entry) { return NextEntry(entry); }
FAKE_EXPORT int16_t TMNextFile(int32_t, void *, IBUTTON_ENTRY *entry) { return NextEntry(entry); }
FAKE_EXPORT int16_t TMOpenFile(int32_t, void *, IBUTTON_ENTRY *) {
  int b = Next();
  if (b < 0 || b % 3 == 0) return -6;  // no such file
  if (b % 3 == 1) return -1;
  return static_cast<int16_t>(NewHandle() & 0x7fff);
}
FAKE_EXPORT int16_t TMCloseFile(int32_t, void *, int16_t handle) {
  CloseHandle(static_cast<uint32_t>(handle));
  return 1;
}
FAKE_EXPORT int16_t TMReadFile(int32_t, void *, int16_t, uint8_t *buffer, int16_t max_len) {
  int b = Next();
  if (b < 0) return -1;
  int n = b % 2 == 0 ? b * 2 : b + 24;  // room for a whole shadow when FillFile makes one
  if (n > max_len) n = max_len;
  ++g_reads;
  FillFile(buffer, static_cast<size_t>(n));
  return static_cast<int16_t>(n);
}
FAKE_EXPORT int16_t TMCreateFile(int32_t, void *, int16_t *, IBUTTON_ENTRY *) { return -1; }
FAKE_EXPORT int16_t TMWriteFile(int32_t, void *, int16_t, const uint8_t *, int16_t) { return -1; }
FAKE_EXPORT int16_t TMDeleteFile(int32_t, void *, IBUTTON_ENTRY *) { return -1; }
FAKE_EXPORT int16_t TMDirectoryMR(int32_t, void *, int16_t, IBUTTON_ENTRY *) { return -1; }
FAKE_EXPORT int16_t TMCreateProgramJob(int32_t, void *) { return -1; }
FAKE_EXPORT int16_t TMDoProgramJob(int32_t, void *) { return -1; }
