// libFuzzer target for the data operation block decoder.

#include <cstddef>
#include <cstdint>

#include "data_op_block_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  data_op_block_fuzz::exercise(data, size);
  return 0;
}
