#pragma once
// The body of the image scan fuzzer, shared with the test that replays its corpus: the input is
// a database file, opened by the file backend as a program would open it. Everything that walks
// the record stream runs over it: the index build and its lookups, the record reads of every
// listed entity, a value search and the export; then a writer appends, edits and deletes (the
// torn tail cut or the damage refused) and compacts, and everything is read again. A damaged
// image may fail with the library's error; any other exception, a crash, or a record that a
// write acknowledged and a read then does not find aborts.

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "backend.h"
#include "data.h"
#include "exception.h"
#include "export.h"
#include "file_test_hooks.h"
#include "fuzz_scratch.h"
#include "index.h"
#include "stream_layout.h"

namespace image_scan_fuzz {

// Entities looked at per kind: enough to reach every path, few enough to keep inputs fast.
constexpr size_t kEntitiesPerKind = 16;

inline ostrel::uuid written() {
  unsigned char id[16];
  for (int i = 0; i < 16; ++i) id[i] = static_cast<unsigned char>(0xA0 + i);
  return ostrel::uuid(id);
}

inline void readEverything(ostrel::AuthBackend& front, std::vector<ostrel::uuid>& users) {
  ostrel::AuthBackend::Guard guard(front, ostrel::AuthBackend::Shared);
  ostrel::RecordIndex& index = front.getIndex();
  index.refreshIfStale(front);
  for (int type = ostrel::UserData; type <= ostrel::ServiceData; ++type) {
    std::vector<ostrel::uuid> ids;
    index.listByType(type, ids);
    if (ids.size() > kEntitiesPerKind) ids.resize(kEntitiesPerKind);
    for (const ostrel::uuid& id : ids) {
      ostrel::AuthData rec(id);
      front.getRecord(rec, type);
      index.findByUuid(type, id);
      index.findOffset(id, type);
      if (type == ostrel::UserData) users.push_back(id);
    }
  }
  front.searchValue("username", "fuzz");
  json_object_put(ostrel::Export::toJson(front));
}

inline bool holdsWritten(ostrel::AuthBackend& front, const char* value) {
  ostrel::AuthData rec(written());
  if (!front.getRecord(rec, ostrel::UserData)) return false;
  for (const ostrel::AuthData* node = &rec; node != nullptr; node = node->next()) {
    if (std::strcmp(node->Data.fieldname, "username") == 0 && node->Data.datasize == std::strlen(value) + 1 &&
        std::memcmp(node->Data.data, value, node->Data.datasize) == 0)
      return true;
  }
  return false;
}

inline void writeName(ostrel::AuthBackend& front, const char* value, bool edit) {
  ostrel::AuthData::Record field;
  std::memcpy(field.ruid, written().data(), 16);
  field.type = ostrel::UserData;  // an edit writes the kind each node holds
  field.storage = ostrel::TextStorage;
  std::strcpy(field.fieldname, "username");
  field.datasize = std::strlen(value) + 1;
  field.data = reinterpret_cast<unsigned char*>(const_cast<char*>(value));
  ostrel::AuthData rec(written());
  rec.append(field);
  if (edit)
    front.editRecord(rec, ostrel::UserData);
  else
    front.createRecord(rec, ostrel::UserData);
}

inline void exercise(const uint8_t* data, size_t size) {
  ostrel::testhooks::fileSyncDisabled = true;  // the scratch database keeps nothing
  // A header whose apply mark is set makes every read wait up to two seconds for the writer
  // that set it; cleared, each input runs in milliseconds and the time goes to decoding.
  std::vector<uint8_t> file(data, data + size);
  if (file.size() > ostrel::layout::kApplyMarkOffset && file[ostrel::layout::kApplyMarkOffset] == ostrel::layout::kApplying)
    file[ostrel::layout::kApplyMarkOffset] = 0;
  fuzz_scratch::writeFile(fuzz_scratch::database(), file.data(), file.size());
  try {
    ostrel::AuthBackend front(0, fuzz_scratch::database(), "fuzz.example");
    front.getIndex().forget();  // a file of an earlier input may have had the same identity
    std::vector<ostrel::uuid> users;
    readEverything(front, users);
    writeName(front, "fuzz", false);
    if (!holdsWritten(front, "fuzz")) std::abort();
    writeName(front, "fuzzed", true);
    if (!holdsWritten(front, "fuzzed")) std::abort();
    if (!users.empty() && !(users.front() == written())) front.delRecord(users.front(), ostrel::UserData);
    ostrel::vacuumRecords(front);
    if (!holdsWritten(front, "fuzzed")) std::abort();
    users.clear();
    readEverything(front, users);
  } catch (const ostrel::AuthBackendError&) {
  }
  fuzz_scratch::clear();
}

}  // namespace image_scan_fuzz
