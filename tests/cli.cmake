# The command's tests run the built ostrel binary. The consumer test installs the library into a
# temporary prefix and builds and runs a small project against the installed package, found
# both by find_package(ostrel) and by pkg-config.
foreach(cli_test_target cli_test cli_import_test cli_safety_test cli_cluster_test cli_shadow_import_test
                        cluster_history_test cluster_wait_test)
  if(TARGET ${cli_test_target} AND TARGET ostrel_cli)
    target_compile_definitions(${cli_test_target} PRIVATE OSTREL_CLI_PATH="$<TARGET_FILE:ostrel_cli>")
    add_dependencies(${cli_test_target} ostrel_cli)
  endif()
endforeach()

set(OSTREL_CONSUMER_FLAGS "")
if(OSTREL_SANITIZE)
  set(OSTREL_CONSUMER_FLAGS "-fsanitize=address,undefined")
endif()
if(OSTREL_TSAN)
  set(OSTREL_CONSUMER_FLAGS "-fsanitize=thread")
endif()
add_test(NAME installed_package_consumer
  COMMAND ${CMAKE_COMMAND}
    -DOSTREL_BUILD_DIR=${PROJECT_BINARY_DIR}
    -DCONSUMER_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/consumer
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/consumer_work
    -DCONSUMER_CXX=${CMAKE_CXX_COMPILER}
    -DCONSUMER_FLAGS=${OSTREL_CONSUMER_FLAGS}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/install_and_build.cmake)
set_tests_properties(installed_package_consumer PROPERTIES TIMEOUT 300)
