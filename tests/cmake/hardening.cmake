# nordaio_hardening: the built library, the tool and a simulated vendor
# module carry the hardening flags (cmake/check-hardening.cmake). Reads
# headers only, so it is labelled "static" and also runs in the i686 build.
# The library and the tool call the checked forms of the C library's string
# functions where those are in effect; the small module need not.
set(hardened $<TARGET_FILE:nordaio>)
if(TARGET nordaio_tool)
  string(APPEND hardened "|$<TARGET_FILE:nordaio_tool>")
endif()
set(fortified "")
if(NORDAIO_HARDENED_FORTIFY)
  set(fortified "${hardened}")
endif()
string(APPEND hardened "|$<TARGET_FILE:norda>")
# The Linux-only flags: control-flow protection on x86 (the libraries), stack
# probes in the library (it has frames over a page), checked containers in
# the tool (the C++ program that uses the standard containers).
set(ibt "")
set(clash "")
set(cxx_assertions "")
# Looked at in the plain builds (the sanitizers change the code around it).
if(NOT WIN32 AND NOT NORDAIO_SANITIZE)
  if(NORDAIO_HAVE_CF_PROTECTION)
    set(ibt "$<TARGET_FILE:nordaio>|$<TARGET_FILE:norda>")  # shared objects: exported functions to look at
  endif()
  if(NORDAIO_HAVE_STACK_CLASH AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(clash "$<TARGET_FILE:nordaio>")
  endif()
  if(TARGET nordaio_tool)
    set(cxx_assertions "$<TARGET_FILE:nordaio_tool>")
  endif()
endif()
if(WIN32)
  if(CMAKE_OBJDUMP)
    set(hardening_tool ${CMAKE_OBJDUMP})
  else()
    find_program(hardening_tool NAMES ${CMAKE_CXX_COMPILER_TARGET}-objdump objdump REQUIRED)
  endif()
  set(hardening_format PE)
else()
  if(CMAKE_READELF)
    set(hardening_tool ${CMAKE_READELF})
  else()
    find_program(hardening_tool NAMES readelf REQUIRED)
  endif()
  set(hardening_format ELF)
endif()
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(hardening_wide ON)
else()
  set(hardening_wide OFF)
endif()
add_test(NAME nordaio_hardening
  COMMAND ${CMAKE_COMMAND} "-DFILES=${hardened}" -DFORMAT=${hardening_format} -DTOOL=${hardening_tool}
          "-DFORTIFY=${fortified}" "-DIBT=${ibt}" "-DSTACK_CLASH=${clash}"
          "-DCXX_ASSERTIONS=${cxx_assertions}" -DHIGH_ENTROPY=${hardening_wide}
          -P ${CMAKE_SOURCE_DIR}/cmake/check-hardening.cmake)
set_tests_properties(nordaio_hardening PROPERTIES LABELS static TIMEOUT 120)
