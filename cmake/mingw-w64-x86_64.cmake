# Windows x64 cross build with mingw-w64. Test programs run under 64-bit
# Wine: ctest starts every test through cmake/wine-run.sh, which uses the
# Wine prefix inside the build directory (see cmake/wine-server.sh).
set(NORDAIO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix)
