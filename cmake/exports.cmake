# The library's export list is crypto/nordaio/nordaio.def and nothing else:
# the Windows linker reads it, the Linux version script is generated from
# it here, the import library for Microsoft's linker is made from it, and
# the export-table check (check-exports.cmake) compares the built library
# with it. Adding an export means adding one line there.
set(NORDAIO_DEF_FILE ${CMAKE_SOURCE_DIR}/crypto/nordaio/nordaio.def)

# nordaio_def_names(<var>): the names under EXPORTS of the .def.
function(nordaio_def_names var)
  file(STRINGS ${NORDAIO_DEF_FILE} lines)
  set(names "")
  set(in_exports FALSE)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ";.*$" "" line "${line}")
    string(STRIP "${line}" line)
    if(line MATCHES "^EXPORTS")
      set(in_exports TRUE)
    elseif(line MATCHES "^(LIBRARY|NAME|DESCRIPTION|VERSION|SECTIONS)([ \t]|$)")
      set(in_exports FALSE)
    elseif(in_exports AND line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${var} ${names} PARENT_SCOPE)
endfunction()

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${NORDAIO_DEF_FILE})

if(NOT WIN32)
  # ELF: exactly the names of the list are global, in one version node;
  # everything else is local.
  nordaio_def_names(nordaio_exports)
  list(JOIN nordaio_exports ";\n    " body)
  set(NORDAIO_VERSION_SCRIPT ${CMAKE_BINARY_DIR}/nordaio.map)
  file(CONFIGURE OUTPUT ${NORDAIO_VERSION_SCRIPT}
    CONTENT "/* generated from crypto/nordaio/nordaio.def */\n${NORDAIO_VERSION_NODE} {\n  global:\n    ${body};\n  local: *;\n};\n")
  target_link_options(nordaio PRIVATE -Wl,--version-script=${NORDAIO_VERSION_SCRIPT})
  set_property(TARGET nordaio APPEND PROPERTY LINK_DEPENDS ${NORDAIO_VERSION_SCRIPT})
else()
  # An import library that Microsoft's linker takes, beside the GNU one.
  string(REGEX REPLACE "(gcc|g\\+\\+)(-posix)?$" "dlltool" nordaio_dlltool_guess "${CMAKE_CXX_COMPILER}")
  find_program(NORDAIO_DLLTOOL NAMES ${nordaio_dlltool_guess} ${NORDAIO_MINGW_TRIPLE}-dlltool dlltool)
  if(NORDAIO_DLLTOOL)
    set(NORDAIO_MSVC_IMPLIB ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/nordaio.lib)
    add_custom_command(OUTPUT ${NORDAIO_MSVC_IMPLIB}
      COMMAND ${NORDAIO_DLLTOOL} -d ${NORDAIO_DEF_FILE} -D nordaio.dll -l ${NORDAIO_MSVC_IMPLIB}
      DEPENDS ${NORDAIO_DEF_FILE}
      COMMENT "Import library for Microsoft's linker: nordaio.lib")
    add_custom_target(nordaio_msvc_implib ALL DEPENDS ${NORDAIO_MSVC_IMPLIB})
  else()
    message(WARNING "dlltool not found: no nordaio.lib for Microsoft's linker")
  endif()
endif()
