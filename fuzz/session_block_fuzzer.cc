// libFuzzer target for the session block decoder.

#include <cstddef>
#include <cstdint>

#include "session_block_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  session_block_fuzz::exercise(data, size);
  return 0;
}
