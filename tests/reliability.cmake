# Reliability checks that are programs of their own. Their long runs are the scripts in
# scripts/reliability/; the test command keeps a short replay of each, with a fixed seed.
add_executable(kill9_soak reliability/kill9_soak.cc)
target_link_libraries(kill9_soak PRIVATE ostrel)
target_compile_options(kill9_soak PRIVATE -Wall -Wextra)
set(OSTREL_KILL9_OSTREL "")
if(TARGET ostrel_cli)
  add_dependencies(kill9_soak ostrel_cli)
  set(OSTREL_KILL9_OSTREL --ostrel $<TARGET_FILE:ostrel_cli>)
endif()
add_test(NAME kill9_soak_replay
  COMMAND kill9_soak run --dir ${CMAKE_CURRENT_BINARY_DIR}/kill9_soak_replay --seconds 4 --seed 7 --writers 2
          ${OSTREL_KILL9_OSTREL})
set_tests_properties(kill9_soak_replay PROPERTIES TIMEOUT 120)
# The same beside the persisted index: the writers rest on it and follow each other's commits,
# and read outside any section between their writes.
add_test(NAME kill9_soak_index_replay
  COMMAND kill9_soak run --dir ${CMAKE_CURRENT_BINARY_DIR}/kill9_soak_index_replay --seconds 4 --seed 15 --writers 3
          --index-file 1)
set_tests_properties(kill9_soak_index_replay PROPERTIES TIMEOUT 120)

# Node loss needs the command (its nodes are "ostrel node" processes).
if(TARGET ostrel_cli)
  add_executable(node_loss reliability/node_loss.cc)
  target_link_libraries(node_loss PRIVATE ostrel)
  target_include_directories(node_loss PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(node_loss PRIVATE -Wall -Wextra)
  add_dependencies(node_loss ostrel_cli)
  add_test(NAME node_loss_replay
    COMMAND node_loss run --dir ${CMAKE_CURRENT_BINARY_DIR}/node_loss_replay --ostrel $<TARGET_FILE:ostrel_cli>
            --seconds 4 --seed 11 --groups 20)
  set_tests_properties(node_loss_replay PROPERTIES TIMEOUT 300)
endif()
