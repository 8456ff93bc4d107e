# 32-bit Linux (i386) build with clang -m32. This kernel refuses 32-bit
# ELF programs, so ctest runs every test program under qemu-i386 (user-mode
# emulation, with / as the root of the guest's libraries). Shared libraries
# loaded with dlopen inside the emulated process are 32-bit as well.
# Needs: clang, g++-multilib (32-bit libstdc++ and C runtime), qemu-user.
#
# Large-file and 64-bit time support comes from the top-level CMakeLists
# for every POSIX build; it matters most here.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386 -L /)
