# Windows 32-bit (i686) cross build with mingw-w64. Everything is built and
# linked, but nothing runs: this kernel cannot execute 32-bit code, so there
# is no emulator. The i686 build is checked by the static_asserts in the
# sources and by the export-table test (ctest -L static).
set(NORDAIO_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
