# Builds a simulated SDK token library from the shared model and export
# sources of sim/sdk_common:
#   sdk_sim_module(<target> OUTPUT <module name> FLAVOR <RUTOKEN|ETOKEN>
#                  DEF <file.def> [OMIT <exported name>])
# OMIT leaves one vendor function out (a load variant of the tests): the
# sources drop it under WITHOUT_DEFINE, the generated .def drops its line.
include_guard(GLOBAL)

function(sdk_sim_module target)
  cmake_parse_arguments(ARG "" "OUTPUT;FLAVOR;DEF;OMIT;WITHOUT_DEFINE" "" ${ARGN})
  set(src ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set(def ${ARG_DEF})
  set(defs SDKSIM_${ARG_FLAVOR})
  if(ARG_OMIT)
    file(STRINGS ${ARG_DEF} lines)
    set(text "")
    foreach(l ${lines})
      string(STRIP "${l}" name)
      if(name MATCHES "^LIBRARY ")
        string(APPEND text "LIBRARY ${ARG_OUTPUT}.dll\n")
      elseif(NOT name STREQUAL ARG_OMIT)
        string(APPEND text "${l}\n")
      endif()
    endforeach()
    set(def ${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT}.def)
    file(CONFIGURE OUTPUT ${def} CONTENT "${text}" @ONLY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_DEF})
    list(APPEND defs ${ARG_WITHOUT_DEFINE})
  endif()
  nordaio_add_sim_module(${target} OUTPUT ${ARG_OUTPUT}
    SOURCES ${src}/sdk_model.cc ${src}/sdk_exports.cc
    DEFINITIONS ${defs}
    DEF ${def})
  target_link_libraries(${target} PRIVATE nordaio_sim_common)
  if(NOT WIN32)
    target_link_options(${target} PRIVATE -Wl,--version-script=${src}/sdk_sim.map)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${src}/sdk_sim.map)
  endif()
endfunction()
