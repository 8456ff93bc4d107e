# cmake -DFILES=<file>|<file>... -DFORMAT=ELF|PE -DTOOL=<readelf (ELF) | objdump (PE)>
#       [-DFORTIFY=<file>|<file>...] [-DIBT=<files>] [-DSTACK_CLASH=<files>]
#       [-DCXX_ASSERTIONS=<files>] [-DHIGH_ENTROPY=ON] -P check-hardening.cmake
#
# Reads the headers of built libraries and programs and checks that they
# carry the hardening of cmake/hardening.cmake:
#  - ELF: a GNU_RELRO segment, immediate binding (BIND_NOW, or NOW in
#    FLAGS_1), the stack canary's failure handler among the imports, and
#    for the files of FORTIFY at least one checked libc call (__*_chk),
#    of IBT endbr instructions (-fcf-protection), of STACK_CLASH the page
#    probes of a large stack frame (-fstack-clash-protection), of
#    CXX_ASSERTIONS libstdc++'s checks (_GLIBCXX_ASSERTIONS);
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
string(REPLACE "|" ";" ibt_files "${IBT}")
string(REPLACE "|" ";" clash_files "${STACK_CLASH}")
string(REPLACE "|" ";" assert_files "${CXX_ASSERTIONS}")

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
    if(f IN_LIST ibt_files)
      # -fcf-protection: an exported function (an indirect-branch target)
      # starts with endbr64 / endbr32.
      string(REGEX MATCH "\n[ ]*[0-9]+: ([0-9a-f]*[1-9a-f][0-9a-f]*) +[0-9]+ FUNC +GLOBAL +DEFAULT +[0-9]+ [A-Za-z_]"
             sym "${out}")
      find_program(objdump_tool NAMES objdump llvm-objdump)
      if(NOT sym OR NOT objdump_tool)
        list(APPEND problems "${name}: no exported function to look at for endbr (or no objdump)")
      else()
        math(EXPR start "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
        math(EXPR stop "0x${CMAKE_MATCH_1} + 4" OUTPUT_FORMAT HEXADECIMAL)
        execute_process(COMMAND ${objdump_tool} -d --start-address=${start} --stop-address=${stop} "${f}"
                        OUTPUT_VARIABLE dis ERROR_QUIET)
        if(NOT dis MATCHES "endbr(64|32)")
          list(APPEND problems "${name}: exported functions start without endbr (-fcf-protection not in effect)")
        endif()
      endif()
    endif()
    if(f IN_LIST clash_files)
      file(READ "${f}" code HEX)
      # A frame over one page grows a page at a time, touching each:
      # "sub $0x1000,%rsp; movq $0,(%rsp)" (x86-64) or its i386 form.
      if(f IN_LIST clash_files AND NOT code MATCHES "4881ec0010000048c70424" AND NOT code MATCHES "81ec00100000c70424"
         AND NOT code MATCHES "4881ec0010000048830c24" AND NOT code MATCHES "81ec00100000830c24")
        list(APPEND problems "${name}: no stack probe of a large frame (-fstack-clash-protection not in effect)")
      endif()
    endif()
    if(f IN_LIST assert_files AND NOT out MATCHES "_glibcxx_assert_fail")
      # libstdc++'s checks call std::__glibcxx_assert_fail (GCC 12.3 and
      # later) or print this message themselves; present only with
      # _GLIBCXX_ASSERTIONS.
      file(STRINGS "${f}" hits REGEX "Assertion '%s' failed" LIMIT_COUNT 1)
      if(NOT hits)
        list(APPEND problems "${name}: no checked C++ container (_GLIBCXX_ASSERTIONS not in effect)")
      endif()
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
