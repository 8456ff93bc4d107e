# cmake -DFILES=<file>|<file>... -DFORMAT=ELF|PE -DTOOL=<readelf (ELF) | objdump (PE)>
#       [-DFORTIFY=<file>|<file>...] [-DHIGH_ENTROPY=ON] -P check-hardening.cmake
#
# Reads the headers of built libraries and programs and checks that they
# carry the hardening of cmake/hardening.cmake:
#  - ELF: a GNU_RELRO segment, immediate binding (BIND_NOW, or NOW in
#    FLAGS_1), the stack canary's failure handler among the imports, and
#    for the files of FORTIFY at least one checked libc call (__*_chk);
#  - PE: DYNAMIC_BASE and NX_COMPAT among the DLL characteristics (and
#    HIGH_ENTROPY_VA with HIGH_ENTROPY=ON), and the stack canary's code
#    linked in statically (no import of libssp-0.dll).
# Fails (non-zero status) with a list of the problems.
cmake_minimum_required(VERSION 3.20)

foreach(v FILES FORMAT TOOL)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "check-hardening: -D${v}=... is required")
  endif()
endforeach()
string(REPLACE "|" ";" files "${FILES}")
string(REPLACE "|" ";" fortified "${FORTIFY}")

set(problems "")
foreach(f IN LISTS files)
  if(NOT EXISTS "${f}")
    list(APPEND problems "${f}: missing")
    continue()
  endif()
  get_filename_component(name "${f}" NAME)
  if(FORMAT STREQUAL "ELF")
    execute_process(COMMAND ${TOOL} -W -l -d --dyn-syms "${f}"
                    OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      list(APPEND problems "${name}: ${TOOL} failed: ${err}")
      continue()
    endif()
    if(NOT out MATCHES "GNU_RELRO")
      list(APPEND problems "${name}: no GNU_RELRO segment (link with -z relro)")
    endif()
    if(NOT out MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW" AND NOT out MATCHES "\\(FLAGS_1\\)[^\n]*NOW"
       AND NOT out MATCHES "\\(BIND_NOW\\)")
      list(APPEND problems "${name}: symbols bound lazily (link with -z now)")
    endif()
    if(NOT out MATCHES "__stack_chk_fail")
      list(APPEND problems "${name}: no stack canary (__stack_chk_fail not imported)")
    endif()
    if(f IN_LIST fortified AND NOT out MATCHES "__[a-z0-9_]+_chk[@ \n]")
      list(APPEND problems "${name}: no checked libc call (_FORTIFY_SOURCE not in effect)")
    endif()
  elseif(FORMAT STREQUAL "PE")
    execute_process(COMMAND ${TOOL} -p -t "${f}"
                    OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      list(APPEND problems "${name}: ${TOOL} failed: ${err}")
      continue()
    endif()
    set(wanted DYNAMIC_BASE NX_COMPAT)
    if(HIGH_ENTROPY)
      list(APPEND wanted HIGH_ENTROPY_VA)
    endif()
    foreach(c IN LISTS wanted)
      if(NOT out MATCHES "\n[ \t]*${c}[ \t]*\r?\n")
        list(APPEND problems "${name}: DLL characteristic ${c} missing")
      endif()
    endforeach()
    if(NOT out MATCHES "__stack_chk_fail")
      list(APPEND problems "${name}: no stack canary (__stack_chk_fail not linked in)")
    endif()
    if(out MATCHES "DLL Name: libssp")
      list(APPEND problems "${name}: imports libssp-0.dll, which Windows would not find (link it statically)")
    endif()
  else()
    message(FATAL_ERROR "check-hardening: unknown FORMAT ${FORMAT}")
  endif()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "check-hardening:\n  ${text}")
endif()
list(LENGTH files n)
message(STATUS "check-hardening: ${n} files hardened")
