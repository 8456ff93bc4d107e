# Modules for the module-search tests of platform_test: one copy of
# nordaio_probe beside the programs (value 2), a second copy in
# bin/probe_alt (value 1), and nordaio_probe_only (value 3), which exists
# only in bin/probe_alt.
if(TARGET platform_test)
  set(probe_src ${CMAKE_CURRENT_SOURCE_DIR}/modules/probe_module.cc)
  set(probe_alt ${CMAKE_BINARY_DIR}/bin/probe_alt)
  nordaio_add_sim_module(nordaio_probe_main OUTPUT nordaio_probe SOURCES ${probe_src}
                         DEFINITIONS NORDAIO_PROBE_VALUE=2)
  nordaio_add_sim_module(nordaio_probe_alt OUTPUT nordaio_probe SOURCES ${probe_src}
                         DEFINITIONS NORDAIO_PROBE_VALUE=1 DIRECTORY ${probe_alt})
  nordaio_add_sim_module(nordaio_probe_only OUTPUT nordaio_probe_only SOURCES ${probe_src}
                         DEFINITIONS NORDAIO_PROBE_VALUE=3 DIRECTORY ${probe_alt})
  # The two copies of nordaio_probe must not share an import library.
  set_target_properties(nordaio_probe_alt nordaio_probe_only PROPERTIES
                        ARCHIVE_OUTPUT_DIRECTORY ${probe_alt})
  target_compile_definitions(platform_test PRIVATE NORDAIO_PROBE_ALT_DIR="${probe_alt}")
endif()
