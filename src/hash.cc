/*
 * Forwards to sha512::hash on a fresh local context, so calls share no state.
 */
#include "hash.h"

#include <utility>

#include "hash/sha512.h"

namespace ostrel {

void Hash::hash(std::string input, std::string& out) {
  sha512 digest;
  digest.hash(std::move(input), out);
}

}  // namespace ostrel
