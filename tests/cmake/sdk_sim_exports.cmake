# The simulated SDK token libraries and the smart-card stand-in export
# exactly the names of their .def files, undecorated (check-exports.cmake;
# labelled "static", so the i686 build checks them too).
if(TARGET rtapilt AND TARGET etsdk AND TARGET WinSCard)
  if(WIN32)
    if(CMAKE_OBJDUMP)
      set(sdk_exports_tool ${CMAKE_OBJDUMP})
    else()
      find_program(sdk_exports_tool NAMES ${CMAKE_CXX_COMPILER_TARGET}-objdump objdump REQUIRED)
    endif()
    set(sdk_exports_format PE)
  else()
    set(sdk_exports_tool ${CMAKE_NM})
    set(sdk_exports_format ELF)
  endif()
  if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(winscard_def ${CMAKE_SOURCE_DIR}/sim/WinSCard/WinSCard_x86.def)
  else()
    set(winscard_def ${CMAKE_SOURCE_DIR}/sim/WinSCard/WinSCard.def)
  endif()
  foreach(entry "rtapilt|${CMAKE_SOURCE_DIR}/sim/rtapilt/rtapilt.def"
                "etsdk|${CMAKE_SOURCE_DIR}/sim/etsdk/etsdk.def"
                "WinSCard|${winscard_def}")
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 module)
    list(GET parts 1 def)
    add_test(NAME sim_exports_${module}
      COMMAND ${CMAKE_COMMAND}
        -DLIBRARY=$<TARGET_FILE:${module}>
        -DDEF=${def}
        -DFORMAT=${sdk_exports_format}
        -DTOOL=${sdk_exports_tool}
        -P ${CMAKE_SOURCE_DIR}/cmake/check-exports.cmake)
    set_tests_properties(sim_exports_${module} PROPERTIES LABELS static TIMEOUT 120)
  endforeach()
endif()
