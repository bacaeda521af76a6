// The corpus of every fuzz target (fuzz/<name>_corpus), replayed through the target's own body
// (fuzz/<name>_fuzz.h) with the project's normal compiler: every input the fuzzers kept,
// the crashes they found among them, must run without fault, and under the sanitizer build
// without a stray read or a leak.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "data_op_block_fuzz.h"
#include "domain_manifest_fuzz.h"
#include "image_scan_fuzz.h"
#include "index_file_fuzz.h"
#include "journal_entry_fuzz.h"
#include "json_import_fuzz.h"
#include "json_text_fuzz.h"
#include "quarnet_frame_fuzz.h"
#include "session_block_fuzz.h"
#include "stored_password_fuzz.h"

namespace {

struct Target {
  const char* name;
  void (*exercise)(const uint8_t* data, size_t size);
};

const Target kTargets[] = {
    {"quarnet_frame", [](const uint8_t* data, size_t size) { quarnet_fuzz::exercise_frame_decoders(data, size); }},
    {"session_block", session_block_fuzz::exercise},
    {"data_op_block", data_op_block_fuzz::exercise},
    {"domain_manifest", domain_manifest_fuzz::exercise},
    {"image_scan", image_scan_fuzz::exercise},
    {"index_file", index_file_fuzz::exercise},
    {"journal_entry", journal_entry_fuzz::exercise},
    {"json_import", json_import_fuzz::exercise},
    {"json_text", json_text_fuzz::exercise},
    {"stored_password", stored_password_fuzz::exercise},
};

const std::filesystem::path kFuzzDir = OSTREL_FUZZ_DIR;

class FuzzCorpus : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzCorpus, ReplaysWithoutFault) {
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(kFuzzDir / (std::string(GetParam().name) + "_corpus")))
    inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  for (const auto& path : inputs) {
    SCOPED_TRACE(path.filename().string());
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    GetParam().exercise(bytes.data(), bytes.size());
  }
  EXPECT_FALSE(inputs.empty());
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

// A fuzz target added without a replay here would go unchecked by the suite.
TEST(FuzzCorpusList, NamesEveryTarget) {
  std::set<std::string> listed;
  for (const Target& target : kTargets) listed.insert(target.name);
  for (const auto& entry : std::filesystem::directory_iterator(kFuzzDir)) {
    const std::string file = entry.path().filename().string();
    const std::string suffix = "_fuzzer.cc";
    if (file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
      EXPECT_EQ(listed.count(file.substr(0, file.size() - suffix.size())), 1u) << file;
    }
  }
}

}  // namespace
