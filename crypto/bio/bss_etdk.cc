// The eToken SDK back-end: the parameters of the SDK token implementation
// (crypto/bio/bss_sdk.cc) for etsdk.dll, and the entry points the storage
// API and the library frame call. Its listing record constructor also
// serves the eToken R2 back-end.
#include "crypto/bio/bss_sdk.h"
#include "crypto/err/err.h"
#include "crypto/nordaio/lib.h"
#include "crypto/x509/x509.h"

namespace {

const char *const kNames[SDK_FUNCTION_COUNT] = {
    "ETReadersEnumOpen", "ETReadersEnumNext", "ETReadersEnumClose", "ETTokenBind", "ETTokenUnbind",
    "ETTokenLogin", "ETTokenLogout", "ETTokenPinChange", "ETTokenMaxPinGet", "ETTokenMinPinGet",
    "ETTokenLabelGet", "ETTokenIDGet", "ETRootDirOpen", "ETDirCreate", "ETDirOpen", "ETDirGetInfo",
    "ETDirDelete", "ETDirClose", "ETDirEnumOpen", "ETDirEnumNext", "ETDirEnumClose",
    "ETFilesEnumOpen", "ETFilesEnumNext", "ETFilesEnumClose", "ETFileOpen", "ETFileCreate",
    "ETFileRead", "ETFileWrite", "ETFileDelete", "ETFileGetInfo", "ETFileClose",
};

// Reader prefix text and qualifier are tested separately: "AKS ifdh 1:"
// takes a reader whose name begins with "AKS ifdh" and ends with " 1".
const SdkPathPrefix kPrefixes[] = {
    {"Aladdin Token JC", "Aladdin Token JC "},
    {"AKS ifdh", "AKS ifdh"},
    {"eToken", ""},
    {nullptr, nullptr},
};

// The root written out (after the canonical form); required.
const char *const kRootIds[] = {"3f00e007", "3f006666e007", nullptr};

// Any failure whose status word is "security status not satisfied".
bool LoginRequest(SDK_RESULT r) {
  return r < 0 && (static_cast<uint32_t>(r) & 0xFFFFu) == SDK_SW_SECURITY_STATUS;
}

SDK_RESULT RootOpen(void *fn, SDK_HANDLE *dir, SDK_HANDLE token) {
  return reinterpret_cast<ETSDK_root_open_fn>(fn)(dir, token, ETSDK_ROOT_ID);
}

SDK_RESULT DirCreate(void *fn, SDK_HANDLE *dir, uint16_t id, SDK_HANDLE parent, uint32_t attr) {
  return reinterpret_cast<ETSDK_dir_create_fn>(fn)(dir, id, parent, attr);
}

// The length goes by value: on success exactly that many bytes were read.
SDK_RESULT FileRead(void *fn, SDK_HANDLE file, uint16_t offset, void *buf, uint16_t want, uint32_t *got) {
  SDK_RESULT r = reinterpret_cast<ETSDK_file_read_fn>(fn)(file, offset, ETSDK_READ_TAG, buf, want);
  *got = r >= 0 ? want : 0;
  return r;
}

unsigned char *PinToUtf8(const char *text, int len, int *out_len) {
  return X509_ansi_to_utf8(text, len, out_len);
}

const SdkVariant kVariant = {
    "eToken",                     // name
    "crypto/bio/bss_etdk",        // err_file
    ERR_LIB_ETOKEN,               // lib
    ERR_LIB_ETOKEN,               // lib_token
    CADB_PATH_ETOKEN,             // path_class
    "etsdk.dll",                  // vendor_dll
    kNames,                       // names
    LOCK_ETOKEN,                  // lock
    true,                         // file_first_on_free: file, then directory
    true,                         // flag_commands
    true,                         // info_new_unbound: the eToken R2 listings need it
    kPrefixes,                    // prefixes
    kSdkMatchPrefixAndQualifier,  // match
    true,                         // canonical_form
    kRootIds,                     // root_ids
    true,                         // root_id_required
    LoginRequest,                 // login_request
    PinToUtf8,                    // pin_convert
    RootOpen,                     // root_open
    DirCreate,                    // dir_create
    FileRead,                     // file_read
};

}  // namespace

SdkBackend g_etsdk_backend = {
    &kVariant, SDK_FAMILY_INIT(&g_etsdk_backend),
    TOKEN_METHOD_INIT("eToken", &g_etsdk_backend.family), SDK_OPS_INIT("eToken", &g_etsdk_backend), nullptr, 0, {}, nullptr,
};

SdkBackend *ETSDK_backend() { return &g_etsdk_backend; }

int ETSDK_load() { return SDK_load(&g_etsdk_backend, "WinSCard.dll", kVariant.vendor_dll); }
void ETSDK_unload() { SDK_unload(&g_etsdk_backend); }

const BIO_METHOD *BIO_s_etoken() { return &g_etsdk_backend.method.m; }

bool ETSDK_canonical_path(const char *path, char *out, size_t cap) {
  return SDK_canonical_path(path, out, cap);
}

ETOKEN_FILE_INFO *ETOKEN_FILE_INFO_new() { return SDK_file_info_new(&g_etsdk_backend); }
void ETOKEN_FILE_INFO_free(ETOKEN_FILE_INFO *info) { SDK_file_info_free(info); }
