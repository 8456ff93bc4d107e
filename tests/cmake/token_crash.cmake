# The crash tests fork and kill children by the hundred: they run in the
# native builds only (under an emulator or Wine they skip).
if(CMAKE_CROSSCOMPILING OR WIN32)
  foreach(t token_crash_test pse_crash_test)
    if(TARGET ${t})
      set_tests_properties(${t} PROPERTIES
        ENVIRONMENT "NORDAIO_MODULE_PATH=;NORDAIO_SIM_HOME=;NORDAIO_CRASH_TESTS_OFF=1")
    endif()
  endforeach()
endif()
