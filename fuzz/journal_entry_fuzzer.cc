// libFuzzer target for the file backend's journal: a hostile journal replayed at open.

#include <cstddef>
#include <cstdint>

#include "journal_entry_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  journal_entry_fuzz::exercise(data, size);
  return 0;
}
