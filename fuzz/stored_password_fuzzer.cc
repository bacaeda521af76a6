// libFuzzer target for stored password values (kinds, costs, verification).

#include <cstddef>
#include <cstdint>

#include "stored_password_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  stored_password_fuzz::exercise(data, size);
  return 0;
}
