# The node service test runs the built command and checks the unit configured for installation.
if(TARGET node_service_test AND TARGET ostrel_cli)
  target_compile_definitions(node_service_test PRIVATE OSTREL_CLI_PATH="$<TARGET_FILE:ostrel_cli>"
                             OSTREL_NODE_UNIT="${PROJECT_BINARY_DIR}/ostrel-node@.service")
  add_dependencies(node_service_test ostrel_cli)
endif()
