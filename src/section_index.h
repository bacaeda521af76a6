#pragma once
// What an exclusive section of a front did to the record index, kept from the registry's index
// (shared by every front of the database) until the section commits. Used by the section's
// owner thread only.

#include <memory>
#include <thread>
#include <vector>

#include "backend.h"

namespace ostrel {

// One record operation's changes, owned until the section commits.
struct SectionBatch {
  size_t revisionBefore;
  size_t revisionAfter;
  std::vector<size_t> offsets;
  std::vector<bool> blanked;
  std::vector<AuthData::Record> records;  // data points into values
  std::vector<std::vector<unsigned char>> values;
};

struct AuthBackend::SectionIndex {
  std::thread::id owner = std::this_thread::get_id();
  bool changed = false;    // the image differs from the committed one
  bool untracked = false;  // by writes the index cannot follow
  std::vector<SectionBatch> batches;
  size_t batchBytes = 0;  // held by batches; past a bound they are dropped and the section untracked
  std::unique_ptr<RecordIndex> index;  // made once the section looks something up after a change
};

}  // namespace ostrel
