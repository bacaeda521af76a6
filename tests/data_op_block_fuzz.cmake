# The data operation block test replays the fuzzer's corpus, kept in fuzz/data_op_block_corpus.
if(TARGET data_op_block_test)
  target_compile_definitions(data_op_block_test PRIVATE
    DATA_OP_BLOCK_CORPUS="${PROJECT_SOURCE_DIR}/fuzz/data_op_block_corpus")
  target_include_directories(data_op_block_test PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
endif()
