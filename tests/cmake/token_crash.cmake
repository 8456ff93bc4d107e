# The crash tests fork and kill children by the hundred: they run in the
# native builds only (under an emulator or Wine they skip).
if(TARGET token_crash_test AND (CMAKE_CROSSCOMPILING OR WIN32))
  set_tests_properties(token_crash_test PROPERTIES
    ENVIRONMENT "NORDAIO_MODULE_PATH=;NORDAIO_SIM_HOME=;NORDAIO_CRASH_TESTS_OFF=1")
endif()
