# cmake -DDIR=<build directory> -DTOOL=<readelf> -P check-runpath.cmake
#
# Checks the RUNPATH and RPATH of every ELF program and shared library of a
# build tree (in bin/, lib/ and variants/): no entry may be empty or relative, since the dynamic linker takes
# such an entry from the current directory, where anybody who can place a
# file could plant a library ("a:" and "." both mean it). Absolute entries
# and entries starting with $ORIGIN are fine. Fails with a list of the
# offenders.
cmake_minimum_required(VERSION 3.20)
foreach(v DIR TOOL)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "check-runpath: -D${v}=... is required")
  endif()
endforeach()

# Where the build puts programs and libraries: bin/ (with its
# subdirectories), lib/ and the load variants. Test programs write scratch
# files elsewhere in the tree while this runs.
file(GLOB_RECURSE candidates LIST_DIRECTORIES false "${DIR}/bin/*" "${DIR}/lib/*" "${DIR}/variants/*")
set(problems "")
set(elves "")
foreach(f IN LISTS candidates)
  file(RELATIVE_PATH rel "${DIR}" "${f}")
  if(rel MATCHES "(^|/)(CMakeFiles|package|consumer|_CPack_Packages)/" OR rel MATCHES "\\.(o|a|obj|cmake|txt|log)$"
     OR IS_SYMLINK "${f}" OR NOT EXISTS "${f}")
    continue()
  endif()
  file(READ "${f}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    list(APPEND elves "${f}")
  endif()
endforeach()
list(LENGTH elves checked)

# One readelf for all: "File: <name>" starts each file's part when there
# are several.
set(out "")
if(elves)
  execute_process(COMMAND ${TOOL} -d ${elves} OUTPUT_VARIABLE out ERROR_QUIET)
endif()
if(checked EQUAL 1)
  set(out "File: ${elves}\n${out}")
endif()
string(REGEX MATCHALL "(File: [^\n]+|\\((RUNPATH|RPATH)\\)[^\n]*\\[[^]\n]*\\])" lines "${out}")
set(rel "")
foreach(line IN LISTS lines)
  if(line MATCHES "^File: (.*)$")
    file(RELATIVE_PATH rel "${DIR}" "${CMAKE_MATCH_1}")
    continue()
  endif()
  string(REGEX REPLACE "^.*\\[(.*)\\]$" "\\1" value "${line}")
  if(value STREQUAL "")
    list(APPEND problems "${rel}: an empty RUNPATH")
    continue()
  endif()
  # Split on ':' keeping empty fields.
  string(REPLACE ":" ";" parts "${value};")
  list(REMOVE_AT parts -1)
  foreach(p IN LISTS parts)
    if(p STREQUAL "")
      list(APPEND problems "${rel}: an empty entry in [${value}] (the current directory)")
    elseif(NOT p MATCHES "^/" AND NOT p MATCHES "^\\$(ORIGIN|\\{ORIGIN\\})(/|$)")
      list(APPEND problems "${rel}: relative entry '${p}' in [${value}]")
    endif()
  endforeach()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "check-runpath:\n  ${text}")
endif()
if(checked EQUAL 0)
  message(FATAL_ERROR "check-runpath: no ELF file under ${DIR}")
endif()
message(STATUS "check-runpath: ${checked} ELF files, no empty or relative RUNPATH/RPATH entry")
