// libFuzzer target for the database image scan: a hostile file opened, indexed, read, written and compacted.

#include <cstddef>
#include <cstdint>

#include "image_scan_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image_scan_fuzz::exercise(data, size);
  return 0;
}
