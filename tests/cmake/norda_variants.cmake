# Load tests of the library against crypto-library variants. Each variant
# directory under variants/ gets its own copy of the library and of the
# probe program, so that the library finds (or misses) exactly the crypto
# library of that directory; the probe loads the library by full path from
# its own directory.
#
#   variants/missing/   no crypto library          -> the library stays unbound
#   variants/nofunc/    lacks PSE_rand_close        -> unbound
#   variants/nosbox/    lacks PSE_CTX_set_sbox      -> bound (it is optional)
#
# Nothing may lead the library to the complete module in bin/: no run path
# on the probe or the library, NORDAIO_MODULE_PATH empty, LD_LIBRARY_PATH
# unset, and the tests run in bin/ so that a search of the current
# directory would find the wrong module and fail the test.
if(TARGET nordaio AND TARGET norda_nosbox AND TARGET norda_nofunc)
  set(variant_root ${CMAKE_BINARY_DIR}/variants)

  add_executable(norda_variant_probe ${CMAKE_CURRENT_SOURCE_DIR}/probe/probe.cc)
  set_target_properties(norda_variant_probe PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${variant_root}
    SKIP_BUILD_RPATH ON)
  target_link_libraries(norda_variant_probe PRIVATE nordaio_tool_os)

  set(probe_file $<TARGET_FILE:norda_variant_probe>)
  set(probe_name $<TARGET_FILE_NAME:norda_variant_probe>)
  set(lib_file $<TARGET_FILE:nordaio>)
  if(WIN32)
    set(lib_name $<TARGET_FILE_NAME:nordaio>)
  else()
    # The name the probe loads (the real file is libnordaio.so.<version>).
    set(lib_name $<TARGET_LINKER_FILE_NAME:nordaio>)
  endif()

  set(copies "")
  foreach(v missing nosbox nofunc)
    set(dir ${variant_root}/${v})
    add_custom_command(
      OUTPUT ${dir}/copies.stamp
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${CMAKE_COMMAND} -E copy ${probe_file} ${dir}/${probe_name}
      COMMAND ${CMAKE_COMMAND} -E copy ${lib_file} ${dir}/${lib_name}
      COMMAND ${CMAKE_COMMAND} -E touch ${dir}/copies.stamp
      DEPENDS norda_variant_probe nordaio
      COMMENT "Copying the library and the load probe to variants/${v}"
      VERBATIM)
    list(APPEND copies ${dir}/copies.stamp)
  endforeach()
  add_custom_target(norda_variant_copies ALL DEPENDS ${copies})
  add_dependencies(norda_variant_copies norda_nosbox norda_nofunc)

  # variant, expected outcome, function the variant lacks
  set(norda_variant_cases
    "missing|unbound|"
    "nofunc|unbound|"
    "nosbox|bound|PSE_CTX_set_sbox")
  foreach(c ${norda_variant_cases})
    string(REPLACE "|" ";" f "${c}")
    list(GET f 0 v)
    list(GET f 1 outcome)
    list(GET f 2 lacking)
    if(WIN32)
      set(exe ${variant_root}/${v}/norda_variant_probe.exe)
    else()
      set(exe ${variant_root}/${v}/norda_variant_probe)
    endif()
    set(cmd ${exe} ${outcome})
    if(lacking)
      list(APPEND cmd ${lacking})
    endif()
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      set(cmd ${CMAKE_CROSSCOMPILING_EMULATOR} ${cmd})
    endif()
    add_test(NAME norda_variant_${v} COMMAND ${cmd} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    set_tests_properties(norda_variant_${v} PROPERTIES
      ENVIRONMENT "NORDAIO_MODULE_PATH="
      ENVIRONMENT_MODIFICATION "LD_LIBRARY_PATH=unset:"
      LABELS single-thread
      TIMEOUT 120)
  endforeach()
endif()
