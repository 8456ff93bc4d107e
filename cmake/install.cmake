# Installation (cmake --install) and packages, in four components that are
# the four Debian packages of `cmake --build build/linux --target deb`
# (cmake/make-debs.sh):
#
#   Runtime      libnordaio0      $libdir/libnordaio.so.0.1.0 and its soname
#                                 link libnordaio.so.0
#   Development  libnordaio-dev   include/nordaio.h, the libnordaio.so link,
#                                 $libdir/pkgconfig/nordaio.pc, the CMake
#                                 package $libdir/cmake/nordaio
#                                 (find_package(nordaio CONFIG) gives
#                                 nordaio::nordaio), nordaio(3)
#   Tools        nordaio-tools    bin/nordaio, its bash completion, nordaio(1)
#   Simulator    nordaio-sim      the simulated crypto and vendor libraries
#                                 and nordaio-sim in $libdir/nordaio/sim
#                                 (searched only when named in
#                                 NORDAIO_MODULE_PATH), bin/nordaio-sim,
#                                 nordaio-sim(1)
#
# $libdir is lib/<multiarch> on Debian (lib/x86_64-linux-gnu). Installed
# programs and libraries carry no RUNPATH: the library's directory is one
# the dynamic linker searches (after ldconfig, for /usr/local). Nothing
# has to be built beyond what ./run.sh builds: the manual pages and the
# completion are source files (doc/).
#
# Windows: bin/nordaio.dll, bin/nordaio.exe, lib/libnordaio.dll.a (GNU),
# lib/nordaio.lib (Microsoft's linker), lib/nordaio.def, lib/cmake/nordaio,
# the header; `cpack` makes a ZIP. The simulators stay in the build tree.
if(NOT WIN32 AND CMAKE_LIBRARY_ARCHITECTURE AND NOT NORDAIO_LIBDIR_CHOSEN)
  # Debian's multiarch directory, also for a build directory configured
  # before this default existed (which cached plain "lib").
  if(NOT DEFINED CMAKE_INSTALL_LIBDIR OR CMAKE_INSTALL_LIBDIR STREQUAL "lib")
    set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries" FORCE)
  endif()
  set(NORDAIO_LIBDIR_CHOSEN ON CACHE INTERNAL "CMAKE_INSTALL_LIBDIR was given its default once")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/exports.cmake)

if(NOT WIN32)
  set_target_properties(nordaio PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
target_include_directories(nordaio INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS nordaio EXPORT nordaioTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(FILES ${CMAKE_SOURCE_DIR}/include/nordaio.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
if(WIN32)
  install(FILES ${NORDAIO_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  if(NORDAIO_MSVC_IMPLIB)
    install(FILES ${NORDAIO_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  endif()
endif()
if(TARGET nordaio_tool)
  if(NOT WIN32)
    # The build tree's tool finds the library beside itself through $ORIGIN.
    # Built with that RUNPATH directly: an installed target's build RUNPATH
    # would otherwise get a trailing empty entry (room for rewriting it at
    # install time), and an empty entry means the current directory. The
    # installed tool carries none.
    set_target_properties(nordaio_tool PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
  endif()
  install(TARGETS nordaio_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
  if(NOT WIN32)
    install(CODE "file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:nordaio_tool>\")"
      COMPONENT Tools)
  endif()
endif()

# CMake package: find_package(nordaio CONFIG) gives nordaio::nordaio.
set(nordaio_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/nordaio)
install(EXPORT nordaioTargets NAMESPACE nordaio:: DESTINATION ${nordaio_cmake_dir} COMPONENT Development)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/nordaioConfig.cmake @ONLY CONTENT
  "include(\"\${CMAKE_CURRENT_LIST_DIR}/nordaioTargets.cmake\")\n")
write_basic_package_version_file(${CMAKE_BINARY_DIR}/nordaioConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/nordaioConfig.cmake ${CMAKE_BINARY_DIR}/nordaioConfigVersion.cmake
  DESTINATION ${nordaio_cmake_dir} COMPONENT Development)

if(NOT WIN32)
  # pkg-config, relocatable: the prefix is found from the file's own place.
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
  install(FILES ${CMAKE_BINARY_DIR}/nordaio.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

  # Manual pages and completion, written by hand (doc/).
  install(FILES ${CMAKE_SOURCE_DIR}/doc/man/nordaio.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT Development)
  if(TARGET nordaio_tool)
    install(FILES ${CMAKE_SOURCE_DIR}/doc/man/nordaio.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tools)
    install(FILES ${CMAKE_SOURCE_DIR}/doc/completion/nordaio
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT Tools)
  endif()

  # The simulators, in a directory of their own that the library never
  # searches unless NORDAIO_MODULE_PATH names it. nordaio-sim manages the
  # simulated libraries beside itself, so it lives there too; bin/ holds a
  # link to it.
  set(NORDAIO_SIM_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/nordaio/sim)
  set(sim_targets "")
  foreach(t norda etapi_sim etsdk rtapilt ibfs32 WinSCard)
    if(TARGET ${t})
      list(APPEND sim_targets ${t})
    endif()
  endforeach()
  install(TARGETS ${sim_targets} LIBRARY DESTINATION ${NORDAIO_SIM_INSTALL_DIR} COMPONENT Simulator)
  if(TARGET nordaio_sim_tool)
    install(TARGETS nordaio_sim_tool RUNTIME DESTINATION ${NORDAIO_SIM_INSTALL_DIR} COMPONENT Simulator)
    file(RELATIVE_PATH sim_link_target /${CMAKE_INSTALL_BINDIR} /${NORDAIO_SIM_INSTALL_DIR}/nordaio-sim)
    install(CODE "
      set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/nordaio-sim\")
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
      file(REMOVE \"\${link}\")
      file(CREATE_LINK \"${sim_link_target}\" \"\${link}\" SYMBOLIC)
      message(STATUS \"Installing: \${link} -> ${sim_link_target}\")" COMPONENT Simulator)
    install(FILES ${CMAKE_SOURCE_DIR}/doc/man/nordaio-sim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
      COMPONENT Simulator)
  endif()

  # The Debian packages: build/<build>/package/*.deb (and their -dbgsym).
  set(NORDAIO_PACKAGE_MAINTAINER "nordaio maintainers <maintainers@nordaio.example>" CACHE STRING
      "Maintainer field of the Debian packages")
  add_custom_target(deb
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/make-debs.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
            ${CMAKE_INSTALL_LIBDIR} "${NORDAIO_PACKAGE_MAINTAINER}"
    COMMENT "Debian packages in ${CMAKE_BINARY_DIR}/package"
    USES_TERMINAL VERBATIM)
  add_dependencies(deb nordaio nordaio_sims)
  if(TARGET nordaio_tool)
    add_dependencies(deb nordaio_tool nordaio_sim_tool)
  endif()
endif()

# Windows: a ZIP of the installation (cpack in the build directory).
if(WIN32)
  set(CPACK_PACKAGE_NAME nordaio)
  set(CPACK_PACKAGE_VENDOR "nordaio developers")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "files and key stores on the local disk and on hardware tokens")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  include(CPack)
endif()
