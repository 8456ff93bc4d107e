# cmake -DDIR=<build directory> -DTOOL=<readelf> -P check-runpath.cmake
#
# Checks the RUNPATH and RPATH of every ELF program and shared library of a
# build tree (CMakeFiles, the packages and the consumer test's own output
# aside): no entry may be empty or relative, since the dynamic linker takes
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

file(GLOB_RECURSE candidates LIST_DIRECTORIES false "${DIR}/*")
set(problems "")
set(checked 0)
foreach(f IN LISTS candidates)
  file(RELATIVE_PATH rel "${DIR}" "${f}")
  if(rel MATCHES "(^|/)(CMakeFiles|package|consumer|_CPack_Packages)/" OR rel MATCHES "\\.(o|a|obj|cmake|txt|log)$"
     OR IS_SYMLINK "${f}")
    continue()
  endif()
  file(READ "${f}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  execute_process(COMMAND ${TOOL} -d "${f}" OUTPUT_VARIABLE out ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    continue()  # an object file without a dynamic section
  endif()
  string(REGEX MATCHALL "\\((RUNPATH|RPATH)\\)[^\n]*\\[[^]\n]*\\]" entries "${out}")
  foreach(e IN LISTS entries)
    string(REGEX REPLACE "^.*\\[(.*)\\]$" "\\1" value "${e}")
    # Split on ':' keeping empty fields.
    string(REPLACE ":" ";" parts "${value};")
    list(REMOVE_AT parts -1)
    if(value STREQUAL "")
      set(parts "")
      list(APPEND problems "${rel}: an empty RUNPATH")
    endif()
    foreach(p IN LISTS parts)
      if(p STREQUAL "")
        list(APPEND problems "${rel}: an empty entry in [${value}] (the current directory)")
      elseif(NOT p MATCHES "^/" AND NOT p MATCHES "^\\$(ORIGIN|\\{ORIGIN\\})(/|$)")
        list(APPEND problems "${rel}: relative entry '${p}' in [${value}]")
      endif()
    endforeach()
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
