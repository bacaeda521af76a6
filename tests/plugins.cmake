# The plugins the plugin tests load: the example plugin, and probes built from one source, each
# with one behaviour, into one folder whose path the test is given.
set(OSTREL_PROBE_DIR ${CMAKE_CURRENT_BINARY_DIR}/probes)
# name:mode, modes as in probe_plugin.cc
set(OSTREL_PROBES alpha:0 gamma:0 beta:4 null:1 throws:2 netthrows:3 nodestroy:5 namethrows:6)
foreach(probe ${OSTREL_PROBES})
  string(REPLACE ":" ";" parts ${probe})
  list(GET parts 0 probe_name)
  list(GET parts 1 probe_mode)
  add_library(probe_${probe_name} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/plugins/probe_plugin.cc)
  set_target_properties(probe_${probe_name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${OSTREL_PROBE_DIR})
  target_compile_definitions(probe_${probe_name} PRIVATE PROBE_NAME="${probe_name}" PROBE_MODE=${probe_mode})
  target_include_directories(probe_${probe_name} PRIVATE $<TARGET_PROPERTY:ostrel,INTERFACE_INCLUDE_DIRECTORIES>)
  # Unique symbols would keep a probe loaded after dlclose, hiding whether it was closed.
  target_compile_options(probe_${probe_name} PRIVATE -Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  add_dependencies(plugin_test probe_${probe_name})
endforeach()

if(NOT TARGET ostrel_example_plugin)
  add_subdirectory(${PROJECT_SOURCE_DIR}/examples/plugins ${CMAKE_CURRENT_BINARY_DIR}/example_plugins)
endif()
add_dependencies(plugin_test ostrel_example_plugin)
target_compile_definitions(plugin_test PRIVATE OSTREL_PROBE_DIR="${OSTREL_PROBE_DIR}"
                           OSTREL_EXAMPLE_PLUGIN="$<TARGET_FILE:ostrel_example_plugin>")
