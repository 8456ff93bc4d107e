# The PIN text conversions once more under the Windows-1251 code page: on
# Windows (Wine) the ANSI code page is the process's, chosen by LC_ALL at
# start, so a second run of the same program gets it in its environment.
# NORDAIO_TEST_EXPECT_ACP makes the program fail if the code page did not
# take effect, instead of skipping the Cyrillic cases.
if(WIN32 AND TARGET x509_test)
  set(x509_cmd $<TARGET_FILE:x509_test>)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(x509_cmd ${CMAKE_CROSSCOMPILING_EMULATOR} ${x509_cmd})
  endif()
  add_test(NAME x509_test_cp1251 COMMAND ${x509_cmd})
  set_tests_properties(x509_test_cp1251 PROPERTIES
    ENVIRONMENT "NORDAIO_MODULE_PATH=;LC_ALL=ru_RU.CP1251;NORDAIO_TEST_EXPECT_ACP=1251"
    LABELS single-thread
    TIMEOUT 600)
endif()
