# Hardened code generation and linking for every library and program of the
# tree: stack canaries everywhere; on Linux stack-clash probes, x86
# control-flow protection, checked C++ containers, checked string and
# memory calls (where the compiler optimises, and not under the sanitizers,
# which bring their own checks) and a read-only relocation table bound at
# load time; on Windows an image that may be placed anywhere (with 64-bit
# addresses on x64) and whose data is never executable.
# tests/cmake/hardening.cmake reads the flags back from the built files.
add_compile_options(-fstack-protector-strong)
if(WIN32)
  # mingw-w64 takes the canary's support code from libssp, linked
  # statically like the rest of its runtime (-static, CMakeLists.txt).
  add_link_options(-fstack-protector-strong -Wl,--dynamicbase -Wl,--nxcompat)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    add_link_options(-Wl,--high-entropy-va)
  endif()
  set(NORDAIO_HARDENED_FORTIFY OFF)
else()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  # Every stack growth probes each page (no jump over the guard page), the
  # x86 control-flow protection (indirect-branch targets and shadow-stack
  # marking), and the checked forms of the C++ library's containers
  # (operator[] and front/back refuse an index out of range).
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-fstack-clash-protection NORDAIO_HAVE_STACK_CLASH)
  if(NORDAIO_HAVE_STACK_CLASH)
    add_compile_options(-fstack-clash-protection)
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
    check_cxx_compiler_flag(-fcf-protection NORDAIO_HAVE_CF_PROTECTION)
    if(NORDAIO_HAVE_CF_PROTECTION)
      add_compile_options(-fcf-protection)
    endif()
  endif()
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
  if(NOT NORDAIO_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
    set(NORDAIO_HARDENED_FORTIFY ON)
  else()
    set(NORDAIO_HARDENED_FORTIFY OFF)
  endif()
endif()
