# Shared part of the mingw-w64 toolchain files. The including file sets
# NORDAIO_MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR first.
#
# The -posix compiler variants are required: the win32-thread variants of
# GCC 12 have no std::mutex/std::thread, and GoogleTest needs them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${NORDAIO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NORDAIO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NORDAIO_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${NORDAIO_MINGW_TRIPLE}-objdump CACHE FILEPATH "objdump for the target")

set(CMAKE_FIND_ROOT_PATH /usr/${NORDAIO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
