// Error texts of library 81: the names of the C_ functions this layer
// calls, the CK_RV names as reasons, and this layer's own reasons.
#include "crypto/bio/p11.h"
#include "crypto/bio/p11_abi.h"
#include "crypto/err/err.h"

namespace {

// The function code is shifted left by 12 bits, so the low twelve bits of a function entry stay
// clear; for example a code of 3 becomes 0x3000.
#define FN(code, name) {(ERR_CODE)(code) << 12, name}
// The Cryptoki calls this layer makes, then its own P11_ entry points. ERR_add_strings gets no
// length, so the {0, nullptr} entry ends the table and must stay last.
ERR_STRING kFunctions[] = {
    FN(P11_F_C_INITIALIZE, "C_Initialize"),
    FN(P11_F_C_FINALIZE, "C_Finalize"),
    FN(P11_F_C_GETFUNCTIONLIST, "C_GetFunctionList"),
    FN(P11_F_C_GETSLOTLIST, "C_GetSlotList"),
    FN(P11_F_C_GETTOKENINFO, "C_GetTokenInfo"),
    FN(P11_F_C_OPENSESSION, "C_OpenSession"),
    FN(P11_F_C_CLOSESESSION, "C_CloseSession"),
    FN(P11_F_C_LOGIN, "C_Login"),
    FN(P11_F_C_LOGOUT, "C_Logout"),
    FN(P11_F_C_FINDOBJECTSINIT, "C_FindObjectsInit"),
    FN(P11_F_C_FINDOBJECTS, "C_FindObjects"),
    FN(P11_F_C_FINDOBJECTSFINAL, "C_FindObjectsFinal"),
    FN(P11_F_C_GETATTRIBUTEVALUE, "C_GetAttributeValue"),
    FN(P11_F_C_SETATTRIBUTEVALUE, "C_SetAttributeValue"),
    FN(P11_F_C_CREATEOBJECT, "C_CreateObject"),
    FN(P11_F_C_DESTROYOBJECT, "C_DestroyObject"),
    FN(P11_F_C_COPYOBJECT, "C_CopyObject"),
    FN(P11_F_LOAD, "P11_load"),
    FN(P11_F_PARSE_PATH, "P11_parse_path"),
    FN(P11_F_OPEN_TOKEN, "P11_open_token"),
    FN(P11_F_LOGIN, "P11_login"),
    FN(P11_F_READ_FILE, "P11_read_file"),
    FN(P11_F_WRITE_FILE, "P11_write_file"),
    FN(P11_F_ERASE_FILE, "P11_erase_file"),
    FN(P11_F_LIST_DIR, "P11_list_dir"),
    FN(P11_F_RMDIR, "P11_rmdir"),
    FN(P11_F_GET_LABEL, "P11_get_label"),
    FN(P11_F_GET_ID, "P11_get_id"),
    {0, nullptr},
};
#undef FN

// Stringizing the argument makes each reason text the constant's own name: CKR_PIN_INCORRECT is
// stored with its CK_RV value unchanged as the code and "CKR_PIN_INCORRECT" as the text.
#define RV(name) {(ERR_CODE)(name), #name}
// P11_rv_name scans this same table up to the {0, nullptr} entry. It treats every entry whose code
// is below P11_R_MALLOC_FAILURE as a CK_RV name, so the layer's own reasons must keep codes at or
// above that value. The order of entries does not matter to that linear lookup.
ERR_STRING kReasons[] = {
    RV(CKR_ACTION_PROHIBITED),
    RV(CKR_ARGUMENTS_BAD),
    RV(CKR_ATTRIBUTE_READ_ONLY),
    RV(CKR_ATTRIBUTE_SENSITIVE),
    RV(CKR_ATTRIBUTE_TYPE_INVALID),
    RV(CKR_ATTRIBUTE_VALUE_INVALID),
    RV(CKR_BUFFER_TOO_SMALL),
    RV(CKR_CANCEL),
    RV(CKR_CANT_LOCK),
    RV(CKR_CRYPTOKI_ALREADY_INITIALIZED),
    RV(CKR_CRYPTOKI_NOT_INITIALIZED),
    RV(CKR_CURVE_NOT_SUPPORTED),
    RV(CKR_DATA_INVALID),
    RV(CKR_DATA_LEN_RANGE),
    RV(CKR_DEVICE_ERROR),
    RV(CKR_DEVICE_MEMORY),
    RV(CKR_DEVICE_REMOVED),
    RV(CKR_DOMAIN_PARAMS_INVALID),
    RV(CKR_ENCRYPTED_DATA_INVALID),
    RV(CKR_ENCRYPTED_DATA_LEN_RANGE),
    RV(CKR_EXCEEDED_MAX_ITERATIONS),
    RV(CKR_FIPS_SELF_TEST_FAILED),
    RV(CKR_FUNCTION_CANCELED),
    RV(CKR_FUNCTION_FAILED),
    RV(CKR_FUNCTION_NOT_PARALLEL),
    RV(CKR_FUNCTION_NOT_SUPPORTED),
    RV(CKR_FUNCTION_REJECTED),
    RV(CKR_GENERAL_ERROR),
    RV(CKR_HOST_MEMORY),
    RV(CKR_INFORMATION_SENSITIVE),
    RV(CKR_KEY_CHANGED),
    RV(CKR_KEY_FUNCTION_NOT_PERMITTED),
    RV(CKR_KEY_HANDLE_INVALID),
    RV(CKR_KEY_INDIGESTIBLE),
    RV(CKR_KEY_NEEDED),
    RV(CKR_KEY_NOT_NEEDED),
    RV(CKR_KEY_NOT_WRAPPABLE),
    RV(CKR_KEY_SIZE_RANGE),
    RV(CKR_KEY_TYPE_INCONSISTENT),
    RV(CKR_KEY_UNEXTRACTABLE),
    RV(CKR_LIBRARY_LOAD_FAILED),
    RV(CKR_MECHANISM_INVALID),
    RV(CKR_MECHANISM_PARAM_INVALID),
    RV(CKR_MUTEX_BAD),
    RV(CKR_MUTEX_NOT_LOCKED),
    RV(CKR_NEED_TO_CREATE_THREADS),
    RV(CKR_NEW_PIN_MODE),
    RV(CKR_NEXT_OTP),
    RV(CKR_NO_EVENT),
    RV(CKR_OBJECT_HANDLE_INVALID),
    RV(CKR_OPERATION_ACTIVE),
    RV(CKR_OPERATION_NOT_INITIALIZED),
    RV(CKR_PIN_EXPIRED),
    RV(CKR_PIN_INCORRECT),
    RV(CKR_PIN_INVALID),
    RV(CKR_PIN_LEN_RANGE),
    RV(CKR_PIN_LOCKED),
    RV(CKR_PIN_TOO_WEAK),
    RV(CKR_PUBLIC_KEY_INVALID),
    RV(CKR_RANDOM_NO_RNG),
    RV(CKR_RANDOM_SEED_NOT_SUPPORTED),
    RV(CKR_SAVED_STATE_INVALID),
    RV(CKR_SESSION_CLOSED),
    RV(CKR_SESSION_COUNT),
    RV(CKR_SESSION_EXISTS),
    RV(CKR_SESSION_HANDLE_INVALID),
    RV(CKR_SESSION_PARALLEL_NOT_SUPPORTED),
    RV(CKR_SESSION_READ_ONLY),
    RV(CKR_SESSION_READ_ONLY_EXISTS),
    RV(CKR_SESSION_READ_WRITE_SO_EXISTS),
    RV(CKR_SIGNATURE_INVALID),
    RV(CKR_SIGNATURE_LEN_RANGE),
    RV(CKR_SLOT_ID_INVALID),
    RV(CKR_STATE_UNSAVEABLE),
    RV(CKR_TEMPLATE_INCOMPLETE),
    RV(CKR_TEMPLATE_INCONSISTENT),
    RV(CKR_TOKEN_NOT_PRESENT),
    RV(CKR_TOKEN_NOT_RECOGNIZED),
    RV(CKR_TOKEN_WRITE_PROTECTED),
    RV(CKR_UNWRAPPING_KEY_HANDLE_INVALID),
    RV(CKR_UNWRAPPING_KEY_SIZE_RANGE),
    RV(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT),
    RV(CKR_USER_ALREADY_LOGGED_IN),
    RV(CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
    RV(CKR_USER_NOT_LOGGED_IN),
    RV(CKR_USER_PIN_NOT_INITIALIZED),
    RV(CKR_USER_TOO_MANY_TYPES),
    RV(CKR_USER_TYPE_INVALID),
    RV(CKR_WRAPPED_KEY_INVALID),
    RV(CKR_WRAPPED_KEY_LEN_RANGE),
    RV(CKR_WRAPPING_KEY_HANDLE_INVALID),
    RV(CKR_WRAPPING_KEY_SIZE_RANGE),
    RV(CKR_WRAPPING_KEY_TYPE_INCONSISTENT),
    {P11_R_MALLOC_FAILURE, "memory alloc failure"},
    {P11_R_NO_MODULE, "no PKCS#11 module"},
    {P11_R_MODULE_PATH, "module path is not absolute"},
    {P11_R_MODULE_LOAD, "module cannot be loaded"},
    {P11_R_BAD_PATH, "invalid PKCS#11 path"},
    {P11_R_PATH_TOO_LONG, "path too long"},
    {P11_R_URI_UNKNOWN_ATTR, "unknown URI attribute"},
    {P11_R_URI_UNSUPPORTED_ATTR, "unsupported URI attribute"},
    {P11_R_URI_BAD_ESCAPE, "bad percent escape in URI"},
    {P11_R_URI_DUPLICATE, "duplicate URI attribute"},
    {P11_R_URI_PIN_VALUE, "PIN in URI refused"},
    {P11_R_URI_BAD_CHAR, "invalid character in URI"},
    {P11_R_URI_BAD_VALUE, "invalid URI attribute value"},
    {P11_R_TOKEN_NOT_FOUND, "token not found"},
    {P11_R_FILE_NOT_FOUND, "file not found"},
    {P11_R_AMBIGUOUS, "several objects hold the file"},
    {P11_R_DIR_NOT_EMPTY, "directory not empty"},
    {P11_R_LOGIN_FAILED, "login failed"},
    {P11_R_BAD_PIN_RESULT, "phrase is too short or reading failed"},
    {P11_R_NOT_A_FILE, "not a file"},
    {P11_R_TOO_LARGE, "file too large"},
    {P11_R_BUFFER_TOO_SMALL, "buffer too small"},
    {P11_R_NOT_A_DIR, "not a directory"},
    {P11_R_VENDOR_DEFINED, "CKR_VENDOR_DEFINED"},
    {0, nullptr},
};
#undef RV

// True until the texts have been added. PKCS11_add_error_strings clears it, and Reload sets it
// again.
bool g_pending = true;
// Handed to the error module. Once it has run, the next PKCS11_add_error_strings call adds both
// tables again instead of returning early.
void Reload() { g_pending = true; }

}  // namespace

// Adds the texts once: while g_pending is false, every call returns at once. The flag is cleared
// before registering, and Reload is registered on each pass that adds the texts.
void PKCS11_add_error_strings() {
  if (!g_pending) return;
  g_pending = false;
  ERR_register_reload(Reload);
  // Both tables go under the same library code. A function entry is told apart from a reason only
  // by the 12-bit shift applied in FN.
  ERR_add_strings(ERR_LIB_PKCS11, kFunctions);
  ERR_add_strings(ERR_LIB_PKCS11, kReasons);
}

// Returns the name of a CK_RV value, or nullptr. CKR_OK has no entry, so it is answered first.
// Other values are found by a linear scan comparing the low 12 bits of each entry's code with rv.
// Example: CKR_PIN_INCORRECT yields "CKR_PIN_INCORRECT", while any value above 0xFFF can never
// equal a masked code and gives nullptr.
const char *P11_rv_name(unsigned long rv) {
  if (rv == CKR_OK) return "CKR_OK";
  // Any rv at or above P11_R_MALLOC_FAILURE fails this test for every entry, so the layer's own
  // reason texts are never returned as CK_RV names.
  for (const ERR_STRING *s = kReasons; s->text != nullptr; ++s)
    if ((s->code & 0xFFFu) == rv && rv < P11_R_MALLOC_FAILURE) return s->text;
  // Reached for any value the table lacks; callers must be ready for nullptr.
  return nullptr;
}
