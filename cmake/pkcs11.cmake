# The PKCS#11 header for the PKCS#11 storage: p11-kit's plain-C pkcs11.h.
# Native builds take it through pkg-config p11-kit-1 (Debian package
# libp11-kit-dev), which also names p11-kit's proxy module, the default
# module. Cross builds copy the same header into the build tree (it packs
# its structures to 1 byte for Windows itself).
# Result: the interface target nordaio_pkcs11 (include path, definitions).
add_library(nordaio_pkcs11 INTERFACE)
set(NORDAIO_PKCS11_HEADER /usr/include/p11-kit-1/p11-kit/pkcs11.h CACHE FILEPATH
    "p11-kit's pkcs11.h, copied into the build tree for cross builds")
find_package(PkgConfig QUIET)
if(NOT CMAKE_CROSSCOMPILING AND PKG_CONFIG_FOUND)
  pkg_check_modules(P11KIT QUIET p11-kit-1)
endif()
if(P11KIT_FOUND)
  target_include_directories(nordaio_pkcs11 INTERFACE ${P11KIT_INCLUDE_DIRS})
  pkg_get_variable(NORDAIO_P11_PROXY p11-kit-1 proxy_module)
  if(NORDAIO_P11_PROXY)
    target_compile_definitions(nordaio_pkcs11 INTERFACE NORDAIO_P11_PROXY="${NORDAIO_P11_PROXY}")
  endif()
elseif(EXISTS ${NORDAIO_PKCS11_HEADER})
  configure_file(${NORDAIO_PKCS11_HEADER} ${CMAKE_BINARY_DIR}/pkcs11/p11-kit/pkcs11.h COPYONLY)
  target_include_directories(nordaio_pkcs11 INTERFACE ${CMAKE_BINARY_DIR}/pkcs11)
else()
  message(FATAL_ERROR "pkcs11.h not found: install libp11-kit-dev (or set NORDAIO_PKCS11_HEADER)")
endif()

# The PKCS#11 class on real modules that the test starts itself (SoftHSM2,
# p11-kit's proxy, p11-kit remoting, the opencryptoki soft token): native
# Linux builds without sanitizers only. Added once every target exists.
function(nordaio_p11_module_tests)
  if(NORDAIO_TESTS AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING AND NOT NORDAIO_SANITIZE
     AND TARGET nordaio_tool AND TARGET nordaio_sim_tool AND TARGET p11wrap)
    add_test(NAME p11_modules
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/p11_modules_test.sh $<TARGET_FILE:nordaio_tool>
              $<TARGET_FILE:nordaio_sim_tool> $<TARGET_FILE:p11wrap> ${CMAKE_BINARY_DIR}/p11-modules-test)
    set_tests_properties(p11_modules PROPERTIES ENVIRONMENT "NORDAIO_MODULE_PATH=;NORDAIO_SIM_HOME=" TIMEOUT 300)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL nordaio_p11_module_tests)
