#pragma once
// The walk of `ostrel check`: every record of an image by the reading rule, judged by what the
// library itself writes. An image is sound when its records run whole to its end and none of
// them is corrupt. Where the stream ends early, the report tells a torn tail (the last record of
// an interrupted append, cut by the next writer) from damage (which no writer cuts; `ostrel
// repair` salvages what lies behind it). The salvage of `ostrel repair` lives here as well.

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
  bool tornTail = false;             // bytes after the last whole record: a torn append
  bool damaged = false;              // ... or damage: records behind it are not read
  size_t tailOffset = 0;             // where the stream ends early (torn tail or damage)
  size_t tailBytes = 0;
  struct Fault {
    size_t offset;
    std::string reason;
  };
  std::vector<Fault> corrupt;  // the first kMaxFaults corrupt records
  uint64_t corruptCount = 0;

  static constexpr size_t kMaxFaults = 100;
  bool sound() const { return !tornTail && !damaged && corruptCount == 0; }
};

// Why a live record (type not 0) is not one the library writes, or "" when it is; import
// refuses what check would call corrupt.
std::string liveRecordFault(const AuthData::Record& rec, const std::vector<unsigned char>& value);

// Walks the image under a shared guard; changes nothing.
ImageReport checkImage(AuthBackend& db);

struct RepairReport {
  uint64_t kept = 0;     // live records copied
  uint64_t blanked = 0;  // blanked records dropped
  size_t sizeBefore = 0;
  size_t sizeAfter = 0;
  struct Skipped {
    size_t offset;
    size_t bytes;
  };
  std::vector<Skipped> skipped;  // damaged ranges passed over, in file order
  uint64_t skippedBytes = 0;
};

// Copies every readable live record of the image file from into a new image file to (which
// must not exist), in stream order under from's header, re-synchronising on the next record
// header after a damaged one. from is only read. Throws CommandError.
RepairReport repairImage(const std::string& from, const std::string& to);

}  // namespace ostrel::cli
