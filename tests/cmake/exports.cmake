# nordaio_exports: the shared library exports every name of nordaio.def,
# undecorated (PE: exactly those names, and no binary imports the mingw
# runtime DLLs). A host-side check, labelled "static": it also runs in the
# i686 build, whose programs cannot run on this machine.
if(WIN32)
  if(CMAKE_OBJDUMP)
    set(nordaio_exports_tool ${CMAKE_OBJDUMP})
  else()
    find_program(nordaio_exports_tool NAMES ${CMAKE_CXX_COMPILER_TARGET}-objdump objdump REQUIRED)
  endif()
  set(nordaio_exports_format PE)
else()
  set(nordaio_exports_tool ${CMAKE_NM})
  set(nordaio_exports_format ELF)
  set(nordaio_exports_node -DVERSION_NODE=${NORDAIO_VERSION_NODE})
endif()
add_test(NAME nordaio_exports
  COMMAND ${CMAKE_COMMAND}
    -DLIBRARY=$<TARGET_FILE:nordaio>
    -DDEF=${CMAKE_SOURCE_DIR}/crypto/nordaio/nordaio.def
    -DFORMAT=${nordaio_exports_format}
    -DTOOL=${nordaio_exports_tool}
    ${nordaio_exports_node}
    -P ${CMAKE_SOURCE_DIR}/cmake/check-exports.cmake)
set_tests_properties(nordaio_exports PROPERTIES LABELS static TIMEOUT 120)
