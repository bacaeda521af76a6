# The wire test replays the fuzzer's corpus, kept in fuzz/corpus.
if(TARGET quarnet_wire_test)
  target_compile_definitions(quarnet_wire_test PRIVATE QUARNET_FUZZ_CORPUS="${PROJECT_SOURCE_DIR}/fuzz/corpus")
endif()
