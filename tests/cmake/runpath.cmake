# nordaio_runpath: no program or library of the build tree has an empty or
# relative RUNPATH/RPATH entry, which the dynamic linker would take from the
# current directory (cmake/check-runpath.cmake). ELF builds only; reads
# headers, so it is labelled "static" and also runs in the i686 build.
if(NOT WIN32)
  if(CMAKE_READELF)
    set(runpath_tool ${CMAKE_READELF})
  else()
    find_program(runpath_tool NAMES readelf REQUIRED)
  endif()
  add_test(NAME nordaio_runpath
    COMMAND ${CMAKE_COMMAND} -DDIR=${CMAKE_BINARY_DIR} -DTOOL=${runpath_tool}
            -P ${CMAKE_SOURCE_DIR}/cmake/check-runpath.cmake)
  set_tests_properties(nordaio_runpath PROPERTIES LABELS static TIMEOUT 120)
endif()
