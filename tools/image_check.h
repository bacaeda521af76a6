#pragma once
// The walk of `ostrel check`: every record of an image by the reading rule, judged by what the
// library itself writes. An image is sound when its records run whole to its end and none of
// them is corrupt.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "backend.h"

namespace ostrel::cli {

struct ImageReport {
  size_t size = 0;
  size_t revision = 0;
  uint64_t records = 0;  // whole records in the stream
  uint64_t live = 0;
  uint64_t blanked = 0;
  std::map<int, uint64_t> entities;  // DataType -> entities that have a name record
  uint64_t unnamed = 0;              // entities without a name record: never listed or found
  bool tornTail = false;             // bytes after the last whole record
  size_t tailOffset = 0;
  size_t tailBytes = 0;
  struct Fault {
    size_t offset;
    std::string reason;
  };
  std::vector<Fault> corrupt;  // the first kMaxFaults corrupt records
  uint64_t corruptCount = 0;

  static constexpr size_t kMaxFaults = 100;
  bool sound() const { return !tornTail && corruptCount == 0; }
};

// Why a live record (type not 0) is not one the library writes, or "" when it is; import
// refuses what check would call corrupt.
std::string liveRecordFault(const AuthData::Record& rec, const std::vector<unsigned char>& value);

// Walks the image under a shared guard; changes nothing.
ImageReport checkImage(AuthBackend& db);

}  // namespace ostrel::cli
