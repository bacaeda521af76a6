# The domain manifest test replays the fuzzer's corpus, kept in fuzz/domain_manifest_corpus.
if(TARGET domain_manifest_test)
  target_compile_definitions(domain_manifest_test PRIVATE
    DOMAIN_MANIFEST_CORPUS="${PROJECT_SOURCE_DIR}/fuzz/domain_manifest_corpus")
  target_include_directories(domain_manifest_test PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
endif()
