// Test access to the simulated SDK token libraries (rtapilt, etsdk): their
// controls by name, and the vendor function names of each flavour. The
// module is the very file the library binds (loaded from the program's
// directory), so the tests and the library share one instance.
#ifndef NORDAIO_TESTS_SUPPORT_SDK_SIM_ACCESS_H
#define NORDAIO_TESTS_SUPPORT_SDK_SIM_ACCESS_H

#include <string>
#include <vector>

#include "sim/sdk_common/sdk_sim.h"
#include "tests/support/sim_loader.h"

namespace testsupport {

// Vendor names of one flavour, in binding order.
struct SdkVendorNames {
  // Both name tables fill these fields by position, so the order here must match the order of
  // their lists; a list that is one name short leaves the last field null.
  const char *readers_open, *reader_next, *readers_close, *bind, *unbind, *login, *logout, *pin_change,
      *pin_max, *pin_min, *label, *id, *root_open, *dir_create, *dir_open, *dir_info, *dir_delete,
      *dir_close, *dir_enum_open, *dir_next, *dir_enum_close, *files_enum_open, *file_next,
      *files_enum_close, *file_open, *file_create, *file_read, *file_write, *file_delete, *file_info,
      *file_close;
};

inline const SdkVendorNames &RutokenNames() {
  // Built once, on the first call, and kept for the life of the program, so the reference returned
  // never dangles.
  static const SdkVendorNames n = {
      "rtlOpenReadersEnum", "rtlGetNextReader_A", "rtlCloseReadersEnum", "rtlBindToken_A",
      "rtlUnbindToken", "rtlLoginToken_A", "rtlLogoutToken", "rtlChangeTokenPin_A",
      "rtlGetTokenPinMaxLength", "rtlGetTokenPinMinLength", "rtlGetTokenLabel_A", "rtlGetTokenID_A",
      "rtlOpenRootDir", "rtlCreateDir", "rtlOpenDir", "rtlGetDirInfo", "rtlDeleteDir", "rtlCloseDir",
      "rtlOpenDirEnum", "rtlGetNextDir", "rtlCloseDirEnum", "rtlOpenFilesEnum", "rtlGetNextFile",
      "rtlCloseFilesEnum", "rtlOpenFile", "rtlCreateFile", "rtlReadFile", "rtlWriteFile",
      "rtlDeleteFile", "rtlGetFileInfo", "rtlCloseFile"};
  return n;
}

inline const SdkVendorNames &EtokenNames() {
  static const SdkVendorNames n = {
      "ETReadersEnumOpen", "ETReadersEnumNext", "ETReadersEnumClose", "ETTokenBind", "ETTokenUnbind",
      "ETTokenLogin", "ETTokenLogout", "ETTokenPinChange", "ETTokenMaxPinGet", "ETTokenMinPinGet",
      "ETTokenLabelGet", "ETTokenIDGet", "ETRootDirOpen", "ETDirCreate", "ETDirOpen", "ETDirGetInfo",
      "ETDirDelete", "ETDirClose", "ETDirEnumOpen", "ETDirEnumNext", "ETDirEnumClose",
      "ETFilesEnumOpen", "ETFilesEnumNext", "ETFilesEnumClose", "ETFileOpen", "ETFileCreate",
      "ETFileRead", "ETFileWrite", "ETFileDelete", "ETFileGetInfo", "ETFileClose"};
  return n;
}

// The controls of one simulated library.

// The call names of a simulator's trace (one call a line, its name first).
inline std::vector<std::string> TraceCallNames(const std::string &t) {
  // Each line is cut at the next newline, and its name runs up to the first space, or is the whole
  // line if it has no space; "open a\nclose\n" gives {"open", "close"}, and the final newline adds
  // no empty entry.
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < t.size()) {
    size_t end = t.find('\n', pos);
    if (end == std::string::npos) end = t.size();
    std::string line = t.substr(pos, end - pos);
    out.push_back(line.substr(0, line.find(' ')));
    // Past the newline; when the last line has none, pos becomes t.size() + 1 and the loop stops.
    pos = end + 1;
  }
  return out;
}

class SdkSim {
 public:
  // dll: "rtapilt.dll" or "etsdk.dll" (or a variant); prefix "RTSIM_" or
  // "ETSIM_".
  SdkSim(const char *dll, const char *prefix) : prefix_(prefix) {
    // mod_ must be set before any F call, because F looks names up in it; prefix_ is already set
    // by the initialiser list.
    mod_ = SimModule(dll);
    // Each control is looked up under the prefix plus its name, so "RTSIM_" and "reset" give
    // "RTSIM_reset"; an export that is missing leaves its field null.
    reset = F<SDKSIM_reset_fn>("reset");
    add_reader = F<SDKSIM_add_reader_fn>("add_reader");
    remove_reader = F<SDKSIM_remove_reader_fn>("remove_reader");
    set_reader_status = F<SDKSIM_set_reader_status_fn>("set_reader_status");
    insert_token = F<SDKSIM_insert_token_fn>("insert_token");
    eject_token = F<SDKSIM_eject_token_fn>("eject_token");
    set_pin = F<SDKSIM_set_pin_fn>("set_pin");
    set_login_flags = F<SDKSIM_set_login_flags_fn>("set_login_flags");
    set_capacity = F<SDKSIM_set_capacity_fn>("set_capacity");
    logged_in = F<SDKSIM_logged_in_fn>("logged_in");
    set_login_request = F<SDKSIM_set_login_request_fn>("set_login_request");
    fault = F<SDKSIM_fault_fn>("fault");
    clear_faults = F<SDKSIM_clear_faults_fn>("clear_faults");
    trace_ = F<SDKSIM_trace_fn>("trace");
    clear_trace = F<SDKSIM_clear_trace_fn>("clear_trace");
    call_count = F<SDKSIM_call_count_fn>("call_count");
    put = F<SDKSIM_put_fn>("put");
    mkdir = F<SDKSIM_mkdir_fn>("mkdir");
    get_ = F<SDKSIM_get_fn>("get");
    node = F<SDKSIM_node_fn>("node");
    open_handles = F<SDKSIM_open_handles_fn>("open_handles");
    // These two have no flavour prefix; both simulators export the same SIM_ names.
    init_defaults = SimFunction<SIM_init_defaults_fn>(mod_, "SIM_init_defaults");
    describe_ = SimFunction<SIM_describe_fn>(mod_, "SIM_describe");
  }

  // Only these three are checked, so other controls may still be null when ok() is true.
  bool ok() const { return mod_ != nullptr && reset != nullptr && open_handles != nullptr; }
  void *module() const { return mod_; }
  template <typename Fn>
  Fn Vendor(const char *name) const {
    return SimFunction<Fn>(mod_, name);
  }

  std::string Trace() const {
    // The first call, with no buffer, returns the length n; the second fills n + 1 bytes so the
    // terminator fits, and the resize drops it. A 10-character trace uses an 11-byte buffer and
    // ends as a 10-character string.
    int n = trace_(nullptr, 0);
    std::string s(static_cast<size_t>(n) + 1, '\0');
    trace_(&s[0], n + 1);
    s.resize(static_cast<size_t>(n));
    return s;
  }
  // The trace as a list of call names.
  std::vector<std::string> Calls() const { return TraceCallNames(Trace()); }
  std::string Describe() const {
    int n = describe_(nullptr, 0);
    std::string s(static_cast<size_t>(n) + 1, '\0');
    describe_(&s[0], n + 1);
    s.resize(static_cast<size_t>(n));
    return s;
  }
  // A file's content, or "<none>".
  std::string Get(const char *serial, const char *path) const {
    // A negative length means the file is absent. A zero length returns an empty string without a
    // second call; otherwise the buffer holds exactly n bytes, with no room for a terminator.
    int n = get_(serial, path, nullptr, 0);
    if (n < 0) return "<none>";
    std::string s(static_cast<size_t>(n), '\0');
    if (n > 0) get_(serial, path, &s[0], n);
    return s;
  }

  // Raw function pointers that tests call directly; each is null if the module lacks that export.
  SDKSIM_reset_fn reset;
  SDKSIM_add_reader_fn add_reader;
  SDKSIM_remove_reader_fn remove_reader;
  SDKSIM_set_reader_status_fn set_reader_status;
  SDKSIM_insert_token_fn insert_token;
  SDKSIM_eject_token_fn eject_token;
  SDKSIM_set_pin_fn set_pin;
  SDKSIM_set_login_flags_fn set_login_flags;
  SDKSIM_set_capacity_fn set_capacity;
  SDKSIM_logged_in_fn logged_in;
  SDKSIM_set_login_request_fn set_login_request;
  SDKSIM_fault_fn fault;
  SDKSIM_clear_faults_fn clear_faults;
  SDKSIM_clear_trace_fn clear_trace;
  SDKSIM_call_count_fn call_count;
  SDKSIM_put_fn put;
  SDKSIM_mkdir_fn mkdir;
  SDKSIM_node_fn node;
  SDKSIM_open_handles_fn open_handles;
  SIM_init_defaults_fn init_defaults;

 private:
  template <typename Fn>
  Fn F(const char *name) {
    // The temporary name string lives until the end of this full expression, which is long enough
    // for the lookup.
    return SimFunction<Fn>(mod_, (prefix_ + name).c_str());
  }
  std::string prefix_;
  void *mod_;
  SDKSIM_trace_fn trace_;
  SDKSIM_get_fn get_;
  SIM_describe_fn describe_;
};

}  // namespace testsupport

#endif  // NORDAIO_TESTS_SUPPORT_SDK_SIM_ACCESS_H
