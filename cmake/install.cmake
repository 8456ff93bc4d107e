# Installation (cmake --install) and packages (cpack): the public header,
# the library, the tool and its manual pages; the simulators and the test
# programs stay in the build tree.
#
#   Linux:   lib/libnordaio.so.0.1.0 (soname libnordaio.so.0) and its links,
#            lib/pkgconfig/nordaio.pc, lib/cmake/nordaio (find_package(nordaio
#            CONFIG): the target nordaio::nordaio), bin/nordaio, man pages;
#            package: nordaio_<version>_<arch>.deb
#   Windows: bin/nordaio.dll, bin/nordaio.exe, lib/libnordaio.dll.a (GNU),
#            lib/nordaio.lib (Microsoft's linker), lib/nordaio.def,
#            lib/cmake/nordaio; package: a ZIP
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/exports.cmake)

if(NOT WIN32)
  set_target_properties(nordaio PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
target_include_directories(nordaio INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS nordaio EXPORT nordaioTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/nordaio.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  install(FILES ${NORDAIO_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(NORDAIO_MSVC_IMPLIB)
    install(FILES ${NORDAIO_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endif()
if(TARGET nordaio_tool)
  if(NOT WIN32)
    set_target_properties(nordaio_tool PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
  install(TARGETS nordaio_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# CMake package: find_package(nordaio CONFIG) gives nordaio::nordaio.
set(nordaio_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/nordaio)
install(EXPORT nordaioTargets NAMESPACE nordaio:: DESTINATION ${nordaio_cmake_dir})
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/nordaioConfig.cmake @ONLY CONTENT
  "include(\"\${CMAKE_CURRENT_LIST_DIR}/nordaioTargets.cmake\")\n")
write_basic_package_version_file(${CMAKE_BINARY_DIR}/nordaioConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/nordaioConfig.cmake ${CMAKE_BINARY_DIR}/nordaioConfigVersion.cmake
  DESTINATION ${nordaio_cmake_dir})

# pkg-config, relocatable: the prefix is found from the file's own place.
if(NOT WIN32)
  set(pc_up "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  string(REGEX REPLACE "[^/]+" ".." pc_up "${pc_up}")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/nordaio.pc @ONLY CONTENT
"prefix=\${pcfiledir}/@pc_up@
libdir=\${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=\${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: nordaio
Description: Files and directories on the local disk and on hardware tokens; key-store transfer
Version: @PROJECT_VERSION@
Libs: -L\${libdir} -lnordaio
Cflags: -I\${includedir}
")
  install(FILES ${CMAKE_BINARY_DIR}/nordaio.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

# Manual pages from the programs' --help and --version (help2man), when the
# programs can run here.
option(NORDAIO_MANPAGES "Generate and install the manual pages (needs help2man)" ON)
if(NORDAIO_MANPAGES AND TARGET nordaio_tool AND TARGET nordaio_sim_tool)
  find_program(NORDAIO_HELP2MAN help2man)
  if(CMAKE_CROSSCOMPILING)
    message(STATUS "manual pages: not made in a cross build")
  elseif(NOT NORDAIO_HELP2MAN)
    message(STATUS "manual pages: help2man not found (apt-get install help2man), skipped")
  else()
    set(man_dir ${CMAKE_BINARY_DIR}/man)
    add_custom_command(OUTPUT ${man_dir}/nordaio.1
      COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
      COMMAND ${CMAKE_COMMAND} -E env NORDAIO_MODULE_PATH=${CMAKE_BINARY_DIR}/bin
              ${NORDAIO_HELP2MAN} --no-info --section 1 --name "files and key stores on the disk and on hardware tokens"
              --output ${man_dir}/nordaio.1 $<TARGET_FILE:nordaio_tool>
      DEPENDS nordaio_tool VERBATIM)
    add_custom_command(OUTPUT ${man_dir}/nordaio-sim.1
      COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
      COMMAND ${NORDAIO_HELP2MAN} --no-info --section 1 --name "simulated token devices for nordaio"
              --output ${man_dir}/nordaio-sim.1 $<TARGET_FILE:nordaio_sim_tool>
      DEPENDS nordaio_sim_tool VERBATIM)
    add_custom_target(nordaio_manpages ALL DEPENDS ${man_dir}/nordaio.1 ${man_dir}/nordaio-sim.1)
    install(FILES ${man_dir}/nordaio.1 ${man_dir}/nordaio-sim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()

# Packages: cpack in the build directory.
set(CPACK_PACKAGE_NAME nordaio)
set(CPACK_PACKAGE_VENDOR "nordaio developers")
set(CPACK_PACKAGE_CONTACT "nordaio developers <nordaio@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "files and key stores on the local disk and on hardware tokens")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
endif()
include(CPack)
