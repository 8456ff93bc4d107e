// The token model behind both simulated SDK libraries (see sdk_sim.h for
// what it simulates). Compiled once into each module with its flavour:
// SDKSIM_RUTOKEN (rtapilt) or SDKSIM_ETOKEN (etsdk). The modules' export
// files only trace each vendor call and hand it to these functions with
// the arguments in one order.
#ifndef NORDAIO_SIM_SDK_COMMON_SDK_MODEL_H
#define NORDAIO_SIM_SDK_COMMON_SDK_MODEL_H

#include <stdint.h>

#include "crypto/bio/sdk_abi.h"
#include "sim/common/sim_common.h"
#include "sim/sdk_common/sdk_sim.h"

#if defined(SDKSIM_RUTOKEN) == defined(SDKSIM_ETOKEN)
#error "build the model with exactly one of SDKSIM_RUTOKEN and SDKSIM_ETOKEN"
#endif

// Control export names: RTSIM_<name> or ETSIM_<name>.
#if defined(SDKSIM_RUTOKEN)
#define SDKSIM_CONTROL(name) RTSIM_##name
#else
#define SDKSIM_CONTROL(name) ETSIM_##name
#endif

namespace sdksim {

// Records the call in the trace ("name args"); true when a fault was armed
// for it, with the fault's result in *result.
bool Enter(const char *function, SDK_RESULT *result, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

SDK_RESULT OpenReadersEnum(SDK_HANDLE *en);
SDK_RESULT NextReader(SDK_HANDLE en, SDK_READER_ENTRY *entry);
SDK_RESULT CloseReadersEnum(SDK_HANDLE en);
SDK_RESULT Bind(SDK_HANDLE *token, const char *reader);
SDK_RESULT Unbind(SDK_HANDLE token);
SDK_RESULT Login(SDK_HANDLE token, const char *pin);
SDK_RESULT Logout(SDK_HANDLE token);
SDK_RESULT ChangePin(SDK_HANDLE token, const char *old_pin, const char *new_pin);
SDK_RESULT PinLength(SDK_HANDLE token, uint32_t *length, bool max);
SDK_RESULT GetText(SDK_HANDLE token, char *buf, uint32_t *length, bool label);
SDK_RESULT RootOpen(SDK_HANDLE *dir, SDK_HANDLE token, uint16_t root_id, uint32_t reserved);
SDK_RESULT DirCreate(SDK_HANDLE *dir, SDK_HANDLE parent, uint16_t id, uint32_t attr);
SDK_RESULT DirOpen(SDK_HANDLE *dir, SDK_HANDLE parent, uint16_t id);
SDK_RESULT DirInfo(SDK_HANDLE dir, SDK_DIR_INFO *info);
SDK_RESULT DirDelete(SDK_HANDLE dir);
SDK_RESULT DirClose(SDK_HANDLE dir);
SDK_RESULT SubEnumOpen(SDK_HANDLE *en, SDK_HANDLE dir, bool files);
SDK_RESULT DirNext(SDK_HANDLE en, SDK_DIR_ENTRY *entry);
SDK_RESULT FileNext(SDK_HANDLE en, SDK_FILE_ENTRY *entry);
SDK_RESULT SubEnumClose(SDK_HANDLE en, bool files);
SDK_RESULT FileOpen(SDK_HANDLE *file, SDK_HANDLE dir, uint16_t id);
SDK_RESULT FileCreate(SDK_HANDLE *file, SDK_HANDLE dir, uint16_t id, uint16_t size, uint32_t attr);
// Reads `want` bytes from the offset; fewer at the file's end when
// `exact` is false (the count read into *got), else the call fails.
SDK_RESULT FileRead(SDK_HANDLE file, uint16_t offset, void *buf, uint32_t want, uint32_t *got,
                    bool exact);
SDK_RESULT FileWrite(SDK_HANDLE file, uint16_t offset, const void *data, uint16_t length);
SDK_RESULT FileDelete(SDK_HANDLE file);
SDK_RESULT FileInfo(SDK_HANDLE file, SDK_FILE_INFO *info);
SDK_RESULT FileClose(SDK_HANDLE file);

}  // namespace sdksim

#endif  // NORDAIO_SIM_SDK_COMMON_SDK_MODEL_H
