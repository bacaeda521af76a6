#pragma once
// The field that holds an entity's name, per kind, and the longest name the index knows: the
// one table every layer that looks at names (the index, the PostgreSQL name claims) reads.

#include <cstdint>
#include <cstring>

#include "types.h"

namespace ostrel {

inline const char* nameFieldForType(int type) {
  switch (type) {
    case UserData: return "username";
    case DomainData: return "domainname";
    case GroupData: return "groupname";
    case PolicyData: return "gponame";
    case ClientData: return "clientname";
    case ServiceData: return "servicename";
    default: return nullptr;
  }
}

// Whether the 255-byte field name slot of a stored record header holds name (NUL-terminated
// or filling the slot).
inline bool fieldNameMatches(const char* stored, const char* name) {
  constexpr size_t kSlot = 255;
  const size_t length = std::strlen(name);
  if (length > kSlot || std::memcmp(stored, name, length) != 0) return false;
  return length == kSlot || stored[length] == '\0';
}

// A name value of 0 bytes or of more than this many is not indexed by name.
constexpr uint64_t kLongestIndexedName = 4095;

}  // namespace ostrel
