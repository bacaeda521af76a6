// libFuzzer target for JSON import: a hostile document imported and exported again.

#include <cstddef>
#include <cstdint>

#include "json_import_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json_import_fuzz::exercise(data, size);
  return 0;
}
