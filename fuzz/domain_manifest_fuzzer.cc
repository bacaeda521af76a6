// libFuzzer target for the domain manifest decoder, the entity split and the image checks.

#include <cstddef>
#include <cstdint>

#include "domain_manifest_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  domain_manifest_fuzz::exercise(data, size);
  return 0;
}
