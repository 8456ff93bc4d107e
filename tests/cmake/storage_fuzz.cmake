# Fuzz targets of tests/fuzz (libFuzzer; see tests/fuzz/CMakeLists.txt).
option(NORDAIO_FUZZ "Build the libFuzzer targets (clang)" OFF)
if(NORDAIO_FUZZ)
  add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/fuzz ${CMAKE_BINARY_DIR}/tests/fuzz)
endif()
