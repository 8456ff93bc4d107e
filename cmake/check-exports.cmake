# cmake -DLIBRARY=<shared library> -DDEF=<file.def> -DFORMAT=PE|ELF
#       -DTOOL=<objdump (PE) | nm (ELF)> [-DVERSION_NODE=<node> (ELF)]
#       -P check-exports.cmake
#
# Checks the export table of the shared library against the .def file:
#  - every name of the .def is exported, exactly as written;
#  - PE: no exported name is decorated (stdcall "Name@N", a leading "_");
#  - nothing is exported beyond the .def (ELF: names of the toolchain,
#    starting with "_", aside);
#  - ELF with VERSION_NODE: every name of the .def carries that version;
#  - PE: no program or DLL beside the library imports the mingw runtime
#    DLLs (libwinpthread-1, libstdc++-6, libgcc_s_*), which Windows would
#    not find: everything links it statically.
# Fails (non-zero status) with a list of the problems.
cmake_minimum_required(VERSION 3.20)

foreach(v LIBRARY DEF FORMAT TOOL)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "check-exports: -D${v}=... is required")
  endif()
endforeach()
if(NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "check-exports: ${LIBRARY} does not exist")
endif()

# Names after EXPORTS: first word of each line; ';' starts a comment;
# "Name = internal", "Name @3", "NONAME", "DATA" are allowed.
file(STRINGS "${DEF}" def_lines)
set(wanted "")
set(in_exports FALSE)
foreach(line IN LISTS def_lines)
  string(REGEX REPLACE ";.*$" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^(EXPORTS)([ \t]|$)")
    set(in_exports TRUE)
    string(REGEX REPLACE "^EXPORTS[ \t]*" "" line "${line}")
    if(line STREQUAL "")
      continue()
    endif()
  elseif(line MATCHES "^(LIBRARY|NAME|DESCRIPTION|STACKSIZE|HEAPSIZE|SECTIONS|VERSION|IMPORTS)([ \t]|$)")
    set(in_exports FALSE)
    continue()
  endif()
  if(in_exports AND line MATCHES "^([A-Za-z_][A-Za-z0-9_@?$]*)")
    list(APPEND wanted "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(LENGTH wanted n_wanted)
if(n_wanted EQUAL 0)
  message(FATAL_ERROR "check-exports: no names under EXPORTS in ${DEF}")
endif()

set(problems "")
get_filename_component(lib_name "${LIBRARY}" NAME)

if(FORMAT STREQUAL "PE")
  execute_process(COMMAND "${TOOL}" -p "${LIBRARY}"
    OUTPUT_VARIABLE dump ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "check-exports: ${TOOL} -p ${LIBRARY} failed: ${err}")
  endif()
  # The name table: "[Ordinal/Name Pointer] Table" then "\t[   0] Name".
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)*" table "${dump}")
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${table}")
  set(exported "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${row}")
    string(STRIP "${name}" name)
    list(APPEND exported "${name}")
    if(name MATCHES "@" OR name MATCHES "^_")
      list(APPEND problems "decorated or mangled export: ${name}")
    endif()
  endforeach()
  foreach(name IN LISTS exported)
    if(NOT name IN_LIST wanted AND NOT name MATCHES "@|^_")
      list(APPEND problems "exported but not in ${DEF}: ${name}")
    endif()
  endforeach()
elseif(FORMAT STREQUAL "ELF")
  execute_process(COMMAND "${TOOL}" -D --defined-only "${LIBRARY}"
    OUTPUT_VARIABLE dump ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "check-exports: ${TOOL} -D ${LIBRARY} failed: ${err}")
  endif()
  # "<address> T Name[@@NODE]": functions in the text section, with their
  # version node when the library has one.
  string(REGEX MATCHALL "[0-9a-fA-F]+ [TtWi] [^\n]+" rows "${dump}")
  set(exported "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^[0-9a-fA-F]+ [TtWi] " "" name "${row}")
    set(node "")
    if(name MATCHES "^([^@]+)@@?(.*)$")
      set(name "${CMAKE_MATCH_1}")
      set(node "${CMAKE_MATCH_2}")
    endif()
    if(DEFINED VERSION_NODE AND NOT name MATCHES "^_" AND NOT node STREQUAL VERSION_NODE)
      list(APPEND problems "${name} is not in the version node ${VERSION_NODE} (has '${node}')")
    endif()
    list(APPEND exported "${name}")
    # The version script made from the .def hides everything else.
    if(NOT name IN_LIST wanted AND NOT name MATCHES "^_")
      list(APPEND problems "exported but not in ${DEF}: ${name}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "check-exports: FORMAT must be PE or ELF")
endif()

foreach(name IN LISTS wanted)
  if(NOT name IN_LIST exported)
    list(APPEND problems "missing export: ${name}")
  endif()
endforeach()

if(FORMAT STREQUAL "PE")
  # Imports of every program and DLL beside the library.
  get_filename_component(bin_dir "${LIBRARY}" DIRECTORY)
  file(GLOB binaries "${bin_dir}/*.exe" "${bin_dir}/*.dll")
  foreach(bin IN LISTS binaries)
    execute_process(COMMAND "${TOOL}" -p "${bin}"
      OUTPUT_VARIABLE dump ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      list(APPEND problems "${TOOL} -p ${bin} failed: ${err}")
      continue()
    endif()
    string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
    foreach(imp IN LISTS imports)
      string(REGEX REPLACE "^DLL Name: " "" imp "${imp}")
      string(STRIP "${imp}" imp)
      string(TOLOWER "${imp}" imp_lower)
      if(imp_lower MATCHES "^(libwinpthread|libstdc\\+\\+|libgcc_s)")
        get_filename_component(bin_name "${bin}" NAME)
        list(APPEND problems "${bin_name} imports ${imp} (link it statically)")
      endif()
    endforeach()
  endforeach()
endif()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "check-exports: ${lib_name} against ${DEF}:\n  ${text}")
endif()
list(LENGTH exported n_exported)
message(STATUS "check-exports: ${lib_name}: all ${n_wanted} names of the .def exported"
  " (${n_exported} exported names, none decorated)")
