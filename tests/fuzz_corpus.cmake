# fuzz_corpus_test replays every fuzz target's corpus (fuzz/<name>_corpus) through the target's
# body (fuzz/<name>_fuzz.h), built with the project's normal compiler; the JSON text target's
# body needs the command's grammar and text sources as well.
if(TARGET fuzz_corpus_test)
  target_compile_definitions(fuzz_corpus_test PRIVATE OSTREL_FUZZ_DIR="${PROJECT_SOURCE_DIR}/fuzz")
  target_include_directories(fuzz_corpus_test PRIVATE ${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_SOURCE_DIR}/tools)
  target_sources(fuzz_corpus_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/json_syntax.cc ${PROJECT_SOURCE_DIR}/tools/text.cc)
endif()
