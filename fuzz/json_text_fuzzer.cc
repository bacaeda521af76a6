// libFuzzer target for the command's reading of outside text: the strict JSON grammar of import
// documents and the terminal-safe form of names.

#include <cstddef>
#include <cstdint>

#include "json_text_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json_text_fuzz::exercise(data, size);
  return 0;
}
