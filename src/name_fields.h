#pragma once
// The field that holds an entity's name, per kind, and the longest name the index knows: the
// one table every layer that looks at names (the index, the PostgreSQL name claims) reads.

#include <cstdint>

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

// A name value of 0 bytes or of more than this many is not indexed by name.
constexpr uint64_t kLongestIndexedName = 4095;

}  // namespace ostrel
