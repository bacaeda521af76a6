# The node process test runs the built ostrel binary.
if(TARGET cluster_process_test AND TARGET ostrel_cli)
  target_compile_definitions(cluster_process_test PRIVATE OSTREL_CLI_PATH="$<TARGET_FILE:ostrel_cli>")
  add_dependencies(cluster_process_test ostrel_cli)
endif()
