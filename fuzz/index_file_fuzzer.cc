// libFuzzer target for the persisted record index: a hostile index file beside a good image.

#include <cstddef>
#include <cstdint>

#include "index_file_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  index_file_fuzz::exercise(data, size);
  return 0;
}
