#include "image_check.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "entities.h"
#include "ostrel.h"
#include "record_stream.h"
#include "stream_layout.h"

namespace ostrel::cli {

namespace {

// The field that names an entity of the kind; the index knows only entities that have one.
const char* nameFieldOf(int type) {
  const Kind* kind = kindOf(type);
  return kind ? kind->nameField : nullptr;
}

bool allZero(const void* bytes, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  return std::all_of(p, p + len, [](unsigned char b) { return b == 0; });
}

// Why a blanked record is not what blanking leaves, or "" when it is.
std::string blankedFault(const AuthData::Record& rec, const std::vector<unsigned char>& value) {
  if (!allZero(rec.ruid, sizeof rec.ruid) || rec.storage != 0 || !allZero(rec.fieldname, sizeof rec.fieldname))
    return "blanked record keeps its header fields";
  if (!allZero(value.data(), value.size())) return "blanked record keeps value bytes";
  return "";
}

// Why a live record is not one the library writes, or "" when it is.
std::string liveFault(const AuthData::Record& rec, const std::vector<unsigned char>& value) {
  if (nameFieldOf(rec.type) == nullptr) return "unknown entity kind " + std::to_string(rec.type);
  size_t nameLength = strnlen(rec.fieldname, sizeof rec.fieldname);
  if (nameLength == sizeof rec.fieldname) return "field name without its terminating NUL";
  if (nameLength == 0) return "live record without a field name";
  switch (rec.storage) {
    case TextStorage:
      if (!value.empty() && value.back() != 0) return "text value without its terminating NUL";
      return "";
    case BinaryStorage:
      return "";
    case IntStorage:
      if (value.size() != 4) return "integer value of " + std::to_string(value.size()) + " bytes";
      return "";
    case BoolStorage:
      if (value.size() != 1 || value[0] > 1) return "boolean value that is not one byte 0 or 1";
      return "";
    default:
      return "unknown storage type " + std::to_string(rec.storage);
  }
}

}  // namespace

std::string liveRecordFault(const AuthData::Record& rec, const std::vector<unsigned char>& value) {
  return liveFault(rec, value);
}

ImageReport checkImage(AuthBackend& db) {
  ImageReport report;
  AuthBackend::Guard guard(db, AuthBackend::Shared);
  report.size = db.end();
  report.revision = db.getRevesion();
  std::set<std::pair<int, uuid>> seen, named;
  RecordStream stream(db);
  std::vector<unsigned char> value;
  while (stream.next()) {
    const AuthData::Record& rec = stream.header();
    ++report.records;
    value.clear();
    stream.readValue(value);
    std::string fault;
    if (rec.start != 254) {
      fault = "record marker is " + std::to_string(rec.start) + ", not 254";
    } else if (rec.type == EmptyData) {
      ++report.blanked;
      fault = blankedFault(rec, value);
    } else {
      ++report.live;
      fault = liveFault(rec, value);
      if (fault.empty()) {
        std::pair<int, uuid> entity(rec.type, uuid(rec.ruid));
        seen.insert(entity);
        if (stream.hasFieldName(nameFieldOf(rec.type))) named.insert(entity);
      }
    }
    if (fault.empty()) continue;
    if (report.corrupt.size() < ImageReport::kMaxFaults) report.corrupt.push_back({stream.offset(), fault});
    ++report.corruptCount;
  }
  size_t stop = std::max(stream.stop(), layout::kHeaderSize);
  if (stop < report.size) {
    report.tornTail = true;
    report.tailOffset = stop;
    report.tailBytes = report.size - stop;
  }
  for (const auto& entity : seen) {
    if (named.count(entity))
      ++report.entities[entity.first];
    else
      ++report.unnamed;
  }
  return report;
}

}  // namespace ostrel::cli
