// libFuzzer target for the quarnet frame decoder.

#include <cstddef>
#include <cstdint>

#include "quarnet_frame_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarnet_fuzz::exercise_frame_decoders(data, size);
  return 0;
}
