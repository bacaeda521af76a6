# The session block test replays the fuzzer's corpus, kept in fuzz/session_block_corpus.
if(TARGET cluster_session_block_test)
  target_compile_definitions(cluster_session_block_test PRIVATE
    SESSION_BLOCK_CORPUS="${PROJECT_SOURCE_DIR}/fuzz/session_block_corpus")
  target_include_directories(cluster_session_block_test PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
endif()
