// The vendor functions of both simulated SDK libraries: rtapilt (built with
// SDKSIM_RUTOKEN) and etsdk (SDKSIM_ETOKEN). Each function is written once
// with its two names, VENDOR(ruToken name, eToken SDK name); the module
// exports the name of its flavour. Every call is traced under that name
// and handed to the token model. The three calls whose arguments differ
// between the libraries are written once per flavour.
#include <string.h>

#include <type_traits>

#include "sim/sdk_common/sdk_model.h"

using sdksim::Enter;

#if defined(SDKSIM_RUTOKEN)
// NAME keeps the ruToken name only when SDKSIM_RUTOKEN is defined; any other build, whether or not
// SDKSIM_ETOKEN is set, gets the eToken SDK name.
#define NAME(rt, et) rt
#else
#define NAME(rt, et) et
#endif
// VENDOR expands to the export attribute, result type, calling convention and the chosen name, and
// the parameter list is written after it. Because NAME throws away the other flavour's argument,
// the "-" placeholder in the flavour-only functions is never compiled.
#define VENDOR(rt, et) SIM_EXPORT SDK_RESULT SDK_CALL NAME(rt, et)

// Taking the address of the export and comparing its type with the back-end's pointer type makes a
// wrong parameter order, width or calling convention fail the build instead of binding a
// mismatched function at run time.
#define CHECK_TYPE(fn, type) static_assert(std::is_same<decltype(&fn), type>::value, #fn " has the wrong signature")

// Every export follows the same steps. Enter receives __func__, which is the flavour's exported
// name because the macro produced it, plus a printf-style argument text. When Enter returns true,
// r already holds the result and the model is not called.
VENDOR(rtlOpenReadersEnum, ETReadersEnumOpen)(SDK_HANDLE *en) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "%s", "")) return r;
  return sdksim::OpenReadersEnum(en);
}

// Handles are traced as plain unsigned numbers with %u.
VENDOR(rtlGetNextReader_A, ETReadersEnumNext)(SDK_HANDLE en, SDK_READER_ENTRY *entry) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "enum=%u", en)) return r;
  return sdksim::NextReader(en, entry);
}

VENDOR(rtlCloseReadersEnum, ETReadersEnumClose)(SDK_HANDLE en) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "enum=%u", en)) return r;
  return sdksim::CloseReadersEnum(en);
}

// A null reader is traced as "(null)" because handing a null pointer to %s is undefined; the null
// itself is still passed on to Bind.
VENDOR(rtlBindToken_A, ETTokenBind)(SDK_HANDLE *token, const char *reader) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "reader=%s", reader != nullptr ? reader : "(null)")) return r;
  return sdksim::Bind(token, reader);
}

VENDOR(rtlUnbindToken, ETTokenUnbind)(SDK_HANDLE token) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "token=%u", token)) return r;
  return sdksim::Unbind(token);
}

// Only the PIN's length reaches the trace, never its characters. A null PIN traces as length 0 and
// is still handed to Login.
VENDOR(rtlLoginToken_A, ETTokenLogin)(SDK_HANDLE token, const char *pin) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "token=%u pinlen=%u", token,
            pin != nullptr ? static_cast<unsigned>(strlen(pin)) : 0u))
    return r;
  return sdksim::Login(token, pin);
}

VENDOR(rtlLogoutToken, ETTokenLogout)(SDK_HANDLE token) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "token=%u", token)) return r;
  return sdksim::Logout(token);
}

#if !defined(ETSIM_WITHOUT_PIN_CHANGE)
// ETSIM_WITHOUT_PIN_CHANGE removes this export, so such a build has no PIN-change function. Its
// type check sits inside the same guard because it names the function.
VENDOR(rtlChangeTokenPin_A, ETTokenPinChange)(SDK_HANDLE token, const char *old_pin, const char *new_pin) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "token=%u", token)) return r;
  return sdksim::ChangePin(token, old_pin, new_pin);
}
CHECK_TYPE(NAME(rtlChangeTokenPin_A, ETTokenPinChange), SDK_pin_change_fn);
#endif

// The third argument picks the limit: true reads the maximum PIN length here, false the minimum in
// the export below.
VENDOR(rtlGetTokenPinMaxLength, ETTokenMaxPinGet)(SDK_HANDLE token, uint32_t *length) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "token=%u", token)) return r;
  return sdksim::PinLength(token, length, true);
}

#if !defined(RTSIM_WITHOUT_PIN_MIN)
// RTSIM_WITHOUT_PIN_MIN leaves out the minimum-length export together with its type check.
VENDOR(rtlGetTokenPinMinLength, ETTokenMinPinGet)(SDK_HANDLE token, uint32_t *length) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "token=%u", token)) return r;
  return sdksim::PinLength(token, length, false);
}
CHECK_TYPE(NAME(rtlGetTokenPinMinLength, ETTokenMinPinGet), SDK_pin_length_fn);
#endif

// The trace records whether a buffer was given and the capacity word on entry, not any text.
// GetText's last argument picks the label (true) or, in the ID export below, the identifier
// (false).
VENDOR(rtlGetTokenLabel_A, ETTokenLabelGet)(SDK_HANDLE token, char *buf, uint32_t *length) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "token=%u buf=%s len=%u", token, buf != nullptr ? "set" : "null",
            length != nullptr ? *length : 0u))
    return r;
  return sdksim::GetText(token, buf, length, true);
}

VENDOR(rtlGetTokenID_A, ETTokenIDGet)(SDK_HANDLE token, char *buf, uint32_t *length) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "token=%u buf=%s len=%u", token, buf != nullptr ? "set" : "null",
            length != nullptr ? *length : 0u))
    return r;
  return sdksim::GetText(token, buf, length, false);
}

#if defined(SDKSIM_RUTOKEN)
// The ruToken form carries a reserved word, which is traced and passed on. The eToken form below
// has none and passes 0, so both flavours reach RootOpen with the same four arguments. Root ids
// are traced as four hex digits.
VENDOR(rtlOpenRootDir, -)(SDK_HANDLE *dir, SDK_HANDLE token, uint16_t root_id, uint32_t reserved) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "token=%u root=%04x reserved=%u", token, root_id, reserved)) return r;
  return sdksim::RootOpen(dir, token, root_id, reserved);
}
CHECK_TYPE(rtlOpenRootDir, RTSDK_root_open_fn);
#else
VENDOR(-, ETRootDirOpen)(SDK_HANDLE *dir, SDK_HANDLE token, uint16_t root_id) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "token=%u root=%04x", token, root_id)) return r;
  return sdksim::RootOpen(dir, token, root_id, 0);
}
CHECK_TYPE(ETRootDirOpen, ETSDK_root_open_fn);
#endif

#if defined(SDKSIM_RUTOKEN)
// Here the parent comes before the id, matching DirCreate's order directly.
VENDOR(rtlCreateDir, -)(SDK_HANDLE *dir, SDK_HANDLE parent, uint16_t id, uint32_t attr) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "parent=%u id=%04x attr=%u", parent, id, attr)) return r;
  return sdksim::DirCreate(dir, parent, id, attr);
}
CHECK_TYPE(rtlCreateDir, RTSDK_dir_create_fn);
#else
// The eToken form takes the id before the parent. The arguments are put back into the model's
// parent-then-id order so one DirCreate serves both flavours.
VENDOR(-, ETDirCreate)(SDK_HANDLE *dir, uint16_t id, SDK_HANDLE parent, uint32_t attr) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "parent=%u id=%04x attr=%u", parent, id, attr)) return r;
  return sdksim::DirCreate(dir, parent, id, attr);
}
CHECK_TYPE(ETDirCreate, ETSDK_dir_create_fn);
#endif

// Both flavours take the id before the parent, and DirOpen receives them swapped.
VENDOR(rtlOpenDir, ETDirOpen)(SDK_HANDLE *dir, uint16_t id, SDK_HANDLE parent) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "id=%04x parent=%u", id, parent)) return r;
  return sdksim::DirOpen(dir, parent, id);
}

VENDOR(rtlGetDirInfo, ETDirGetInfo)(SDK_HANDLE dir, SDK_DIR_INFO *info) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "dir=%u", dir)) return r;
  return sdksim::DirInfo(dir, info);
}

VENDOR(rtlDeleteDir, ETDirDelete)(SDK_HANDLE dir) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "dir=%u", dir)) return r;
  return sdksim::DirDelete(dir);
}

VENDOR(rtlCloseDir, ETDirClose)(SDK_HANDLE dir) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "dir=%u", dir)) return r;
  return sdksim::DirClose(dir);
}

// SubEnumOpen with false opens a directory enumerator. The files enumerator uses true, and each
// close passes the same flag as its open.
VENDOR(rtlOpenDirEnum, ETDirEnumOpen)(SDK_HANDLE *en, SDK_HANDLE dir) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "dir=%u", dir)) return r;
  return sdksim::SubEnumOpen(en, dir, false);
}

VENDOR(rtlGetNextDir, ETDirEnumNext)(SDK_HANDLE en, SDK_DIR_ENTRY *entry) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "enum=%u", en)) return r;
  return sdksim::DirNext(en, entry);
}

VENDOR(rtlCloseDirEnum, ETDirEnumClose)(SDK_HANDLE en) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "enum=%u", en)) return r;
  return sdksim::SubEnumClose(en, false);
}

VENDOR(rtlOpenFilesEnum, ETFilesEnumOpen)(SDK_HANDLE *en, SDK_HANDLE dir) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "dir=%u", dir)) return r;
  return sdksim::SubEnumOpen(en, dir, true);
}

VENDOR(rtlGetNextFile, ETFilesEnumNext)(SDK_HANDLE en, SDK_FILE_ENTRY *entry) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "enum=%u", en)) return r;
  return sdksim::FileNext(en, entry);
}

VENDOR(rtlCloseFilesEnum, ETFilesEnumClose)(SDK_HANDLE en) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "enum=%u", en)) return r;
  return sdksim::SubEnumClose(en, true);
}

VENDOR(rtlOpenFile, ETFileOpen)(SDK_HANDLE *file, SDK_HANDLE dir, uint16_t id) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "dir=%u id=%04x", dir, id)) return r;
  return sdksim::FileOpen(file, dir, id);
}

// The file size is a 16-bit word, so a created file holds at most 65535 bytes as declared here.
VENDOR(rtlCreateFile, ETFileCreate)(SDK_HANDLE *file, SDK_HANDLE dir, uint16_t id, uint16_t size,
                                             uint32_t attr) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "dir=%u id=%04x size=%u attr=%u", dir, id, size, attr)) return r;
  return sdksim::FileCreate(file, dir, id, size, attr);
}

#if defined(SDKSIM_RUTOKEN)
// The length word holds the number of bytes wanted and receives the number
// read (fewer at the end of the file).
VENDOR(rtlReadFile, -)(SDK_HANDLE file, uint16_t offset, uint32_t tag, void *buf, uint32_t *length) {
  // The trace comes before the null check, so a missing length word is traced as len=0 and only
  // then refused.
  SDK_RESULT r;
  if (Enter(__func__, &r, "file=%u offset=%u tag=%x len=%u", file, offset, tag,
            length != nullptr ? *length : 0u))
    return r;
  if (length == nullptr) return SDKSIM_E_INVALID_ARG;
  // *length is the number of bytes wanted and length receives the count read. The false flag lets
  // the model return fewer bytes at the end of the file.
  return sdksim::FileRead(file, offset, buf, *length, length, false);
}
CHECK_TYPE(rtlReadFile, RTSDK_file_read_fn);
#else
// The length by value: exactly that many bytes are read, or the call fails.
VENDOR(-, ETFileRead)(SDK_HANDLE file, uint16_t offset, uint16_t tag, void *buf, uint16_t length) {
  // Here the tag is 16 bits wide, against 32 bits in the ruToken read. A null count pointer plus
  // true ask the model for exactly length bytes.
  SDK_RESULT r;
  if (Enter(__func__, &r, "file=%u offset=%u tag=%x len=%u", file, offset, tag, length)) return r;
  return sdksim::FileRead(file, offset, buf, length, nullptr, true);
}
CHECK_TYPE(ETFileRead, ETSDK_file_read_fn);
#endif

// Both flavours pass the write length by value as a 16-bit word, so this call is shared, unlike
// the read.
VENDOR(rtlWriteFile, ETFileWrite)(SDK_HANDLE file, uint16_t offset, const void *data,
                                            uint16_t length) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "file=%u offset=%u len=%u", file, offset, length)) return r;
  return sdksim::FileWrite(file, offset, data, length);
}

VENDOR(rtlDeleteFile, ETFileDelete)(SDK_HANDLE file) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "file=%u", file)) return r;
  return sdksim::FileDelete(file);
}

VENDOR(rtlGetFileInfo, ETFileGetInfo)(SDK_HANDLE file, SDK_FILE_INFO *info) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "file=%u", file)) return r;
  return sdksim::FileInfo(file, info);
}

VENDOR(rtlCloseFile, ETFileClose)(SDK_HANDLE file) {
  SDK_RESULT r;
  if (Enter(__func__, &r, "file=%u", file)) return r;
  return sdksim::FileClose(file);
}

// The exports have exactly the shapes the back-ends bind.
CHECK_TYPE(NAME(rtlOpenReadersEnum, ETReadersEnumOpen), SDK_enum_open_fn);
// Exports taking a single handle share SDK_handle_fn, so the close, unbind, logout and delete
// calls are each checked against the same shape.
CHECK_TYPE(NAME(rtlGetNextReader_A, ETReadersEnumNext), SDK_reader_next_fn);
CHECK_TYPE(NAME(rtlCloseReadersEnum, ETReadersEnumClose), SDK_handle_fn);
CHECK_TYPE(NAME(rtlBindToken_A, ETTokenBind), SDK_bind_fn);
CHECK_TYPE(NAME(rtlUnbindToken, ETTokenUnbind), SDK_handle_fn);
CHECK_TYPE(NAME(rtlLoginToken_A, ETTokenLogin), SDK_login_fn);
CHECK_TYPE(NAME(rtlLogoutToken, ETTokenLogout), SDK_handle_fn);
CHECK_TYPE(NAME(rtlGetTokenPinMaxLength, ETTokenMaxPinGet), SDK_pin_length_fn);
CHECK_TYPE(NAME(rtlGetTokenLabel_A, ETTokenLabelGet), SDK_text_get_fn);
CHECK_TYPE(NAME(rtlGetTokenID_A, ETTokenIDGet), SDK_text_get_fn);
CHECK_TYPE(NAME(rtlOpenDir, ETDirOpen), SDK_dir_open_fn);
CHECK_TYPE(NAME(rtlGetDirInfo, ETDirGetInfo), SDK_dir_info_fn);
CHECK_TYPE(NAME(rtlDeleteDir, ETDirDelete), SDK_handle_fn);
CHECK_TYPE(NAME(rtlCloseDir, ETDirClose), SDK_handle_fn);
CHECK_TYPE(NAME(rtlOpenDirEnum, ETDirEnumOpen), SDK_sub_enum_open_fn);
CHECK_TYPE(NAME(rtlGetNextDir, ETDirEnumNext), SDK_dir_next_fn);
CHECK_TYPE(NAME(rtlCloseDirEnum, ETDirEnumClose), SDK_handle_fn);
CHECK_TYPE(NAME(rtlOpenFilesEnum, ETFilesEnumOpen), SDK_sub_enum_open_fn);
CHECK_TYPE(NAME(rtlGetNextFile, ETFilesEnumNext), SDK_file_next_fn);
CHECK_TYPE(NAME(rtlCloseFilesEnum, ETFilesEnumClose), SDK_handle_fn);
// Create and open both return the new file handle through their first argument and the directory
// comes second, as the two type checks here enforce.
CHECK_TYPE(NAME(rtlOpenFile, ETFileOpen), SDK_file_open_fn);
CHECK_TYPE(NAME(rtlCreateFile, ETFileCreate), SDK_file_create_fn);
CHECK_TYPE(NAME(rtlWriteFile, ETFileWrite), SDK_file_write_fn);
CHECK_TYPE(NAME(rtlDeleteFile, ETFileDelete), SDK_handle_fn);
CHECK_TYPE(NAME(rtlGetFileInfo, ETFileGetInfo), SDK_file_info_fn);
CHECK_TYPE(NAME(rtlCloseFile, ETFileClose), SDK_handle_fn);
