# Windows 32-bit (i686) cross build with mingw-w64. Everything is built and
# linked; this kernel cannot execute 32-bit code, so the default test run
# only checks the build statically: the static_asserts in the sources and
# the export-table tests (ctest -L static).
set(NORDAIO_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# Only test.sh win32-run runs the programs: under 32-bit Wine under
# qemu-i386, with W32ROOT set (see cmake/wine32-run.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/wine32-run.sh ${CMAKE_BINARY_DIR}/wine32prefix)
