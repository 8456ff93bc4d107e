// The ruToken back-end: the parameters of the SDK token implementation
// (crypto/bio/bss_sdk.cc) for rtapilt.dll, and the entry points the
// storage API and the library frame call.
#include "crypto/bio/bss_sdk.h"
#include "crypto/err/err.h"
#include "crypto/nordaio/lib.h"
#include "crypto/x509/x509.h"

namespace {

const char *const kNames[SDK_FUNCTION_COUNT] = {
    "rtlOpenReadersEnum", "rtlGetNextReader_A", "rtlCloseReadersEnum", "rtlBindToken_A",
    "rtlUnbindToken", "rtlLoginToken_A", "rtlLogoutToken", "rtlChangeTokenPin_A",
    "rtlGetTokenPinMaxLength", "rtlGetTokenPinMinLength", "rtlGetTokenLabel_A", "rtlGetTokenID_A",
    "rtlOpenRootDir", "rtlCreateDir", "rtlOpenDir", "rtlGetDirInfo", "rtlDeleteDir", "rtlCloseDir",
    "rtlOpenDirEnum", "rtlGetNextDir", "rtlCloseDirEnum", "rtlOpenFilesEnum", "rtlGetNextFile",
    "rtlCloseFilesEnum", "rtlOpenFile", "rtlCreateFile", "rtlReadFile", "rtlWriteFile",
    "rtlDeleteFile", "rtlGetFileInfo", "rtlCloseFile",
};

// A qualifier names the reader "Aktiv Co. ruToken <qualifier>" exactly.
const SdkPathPrefix kPrefixes[] = {
    {"Aktiv Co. ruToken", "Aktiv Co. ruToken "},
    {"ruToken", "Aktiv Co. ruToken "},
    {nullptr, nullptr},
};

// The root written out; optional.
const char *const kRootIds[] = {"0000f001", nullptr};

bool LoginRequest(SDK_RESULT r) { return r == RTSDK_E_SECURITY; }

SDK_RESULT RootOpen(void *fn, SDK_HANDLE *dir, SDK_HANDLE token) {
  return reinterpret_cast<RTSDK_root_open_fn>(fn)(dir, token, RTSDK_ROOT_ID, 0);
}

SDK_RESULT DirCreate(void *fn, SDK_HANDLE *dir, uint16_t id, SDK_HANDLE parent, uint32_t attr) {
  return reinterpret_cast<RTSDK_dir_create_fn>(fn)(dir, parent, id, attr);
}

// The length goes by address and comes back as the count read.
SDK_RESULT FileRead(void *fn, SDK_HANDLE file, uint16_t offset, void *buf, uint16_t want, uint32_t *got) {
  uint32_t len = want;
  SDK_RESULT r = reinterpret_cast<RTSDK_file_read_fn>(fn)(file, offset, RTSDK_READ_TAG, buf, &len);
  *got = len;
  return r;
}

const SdkVariant kVariant = {
    "ruToken",              // name
    "crypto/bio/bss_rtdk",  // err_file
    ERR_LIB_BIO,            // lib
    ERR_LIB_RUTOKEN,        // lib_token
    CADB_PATH_RUTOKEN,      // path_class
    "rtapilt.dll",          // vendor_dll
    kNames,                 // names
    LOCK_RUTOKEN,           // lock
    false,                  // file_first_on_free: directory, then file
    false,                  // flag_commands
    false,                  // info_new_unbound
    kPrefixes,              // prefixes
    kSdkMatchWholeName,     // match
    false,                  // canonical_form
    kRootIds,               // root_ids
    false,                  // root_id_required
    LoginRequest,           // login_request
    X509_text_dup,          // pin_convert
    RootOpen,               // root_open
    DirCreate,              // dir_create
    FileRead,               // file_read
};

}  // namespace

SdkBackend g_rtsdk_backend = {
    &kVariant, SDK_FAMILY_INIT(&g_rtsdk_backend),
    TOKEN_METHOD_INIT("ruToken", &g_rtsdk_backend.family), SDK_OPS_INIT("ruToken", &g_rtsdk_backend), nullptr, 0, {}, nullptr,
};

SdkBackend *RTSDK_backend() { return &g_rtsdk_backend; }

int RTSDK_load() { return SDK_load(&g_rtsdk_backend, "WinSCard.dll", kVariant.vendor_dll); }
void RTSDK_unload() { SDK_unload(&g_rtsdk_backend); }

const BIO_METHOD *BIO_s_rutoken() { return &g_rtsdk_backend.method.m; }
