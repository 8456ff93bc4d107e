# nordaio_docs: the manual pages and the bash completion (doc/) agree with
# the tool's subcommands and with the NORDAIO_* variables the tree reads
# (tests/consumer/docs_test.sh). Native Linux builds, where the tool runs.
if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING AND TARGET nordaio_tool)
  add_test(NAME nordaio_docs COMMAND ${CMAKE_SOURCE_DIR}/tests/consumer/docs_test.sh $<TARGET_FILE:nordaio_tool>)
  set_tests_properties(nordaio_docs PROPERTIES TIMEOUT 60)
endif()
