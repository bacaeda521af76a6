# The revocation test runs the built ostrel binary: node processes and command processes.
if(TARGET cluster_revocation_test AND TARGET ostrel_cli)
  target_compile_definitions(cluster_revocation_test PRIVATE OSTREL_CLI_PATH="$<TARGET_FILE:ostrel_cli>")
  add_dependencies(cluster_revocation_test ostrel_cli)
endif()
