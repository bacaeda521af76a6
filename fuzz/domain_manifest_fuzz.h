#pragma once
// The body of the domain manifest fuzzer, shared with the test that replays its corpus: decode
// the input and, when it reads, check the image, split it into entities and merge it with
// itself; a manifest whose keys are strictly ascending must encode back to the same bytes. Any
// fault aborts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "domain_manifest.h"

namespace domain_manifest_fuzz {

inline void exercise(const uint8_t* data, size_t size) {
  namespace mf = ostrel::manifest;
  const std::vector<unsigned char> input(data, data + size);
  std::vector<unsigned char> image;
  if (mf::decode(input, image) != mf::Reading::Image) return;
  if (image.size() != size - 8 - 20 * mf::listedKeys(input).size()) std::abort();
  const bool valid = mf::bufferValid(image);
  const mf::Entities entities = mf::splitEntities(image);
  size_t bytes = 0;
  for (const auto& entry : entities) bytes += entry.second.size();
  if (bytes > image.size() - mf::kImageHeaderSize) std::abort();
  const std::vector<unsigned char> merged = mf::mergeImages(image, image, entities);
  if (mf::splitEntities(merged) != entities) std::abort();
  if (valid && !mf::bufferValid(merged)) std::abort();
  const std::vector<mf::EntityKey> keys = mf::listedKeys(input);
  for (size_t i = 1; i < keys.size(); ++i)
    if (!(keys[i - 1] < keys[i])) return;
  if (mf::encode(image, keys) != input) std::abort();
}

}  // namespace domain_manifest_fuzz
