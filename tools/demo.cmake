# nordaio-demo (tools/demo.cc), the program ./run.sh runs: an application
# of the shared library that reads a missing file and prints the library's
# error report. Built once the storage API (crypto/cadb/n_io.cc) exists.
if(EXISTS ${CMAKE_SOURCE_DIR}/crypto/cadb/n_io.cc)
  add_executable(nordaio-demo ${CMAKE_CURRENT_LIST_DIR}/demo.cc)
  target_link_libraries(nordaio-demo PRIVATE nordaio)
  # The library loads the (simulated) crypto library when it is attached.
  add_dependencies(nordaio-demo nordaio_sims)
  if(NORDAIO_TESTS)
    # The error path end to end: a report that names the failing read.
    add_test(NAME nordaio_demo COMMAND nordaio-demo)
    set_tests_properties(nordaio_demo PROPERTIES
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      ENVIRONMENT "NORDAIO_MODULE_PATH="
      PASS_REGULAR_EXPRESSION "the library reports:\n[0-9]+:"
      TIMEOUT 120)
  endif()
endif()
