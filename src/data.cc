// Record operations: read, create, edit and delete an entity's records, compaction and the
// value search. Operations on one entity use the index's record offsets, building a stale index
// first; the nil id, which the index does not know, is scanned for. Both give the same records
// in the same order.

#include "data.h"

#include <cstring>
#include <deque>
#include <vector>

#include "index.h"
#include "record_stream.h"

namespace ostrel {

namespace {

// Marks the writes of a record operation as ones the index follows.
class RecordOperation {
 public:
  explicit RecordOperation(bool& flag) : _flag(flag), _was(flag) { _flag = true; }
  ~RecordOperation() { _flag = _was; }

 private:
  bool& _flag;
  bool _was;
};

}  // namespace

bool AuthBackend::indexedOffsets(const uuid& uid, std::vector<size_t>& offsets) {
  // The index knows no records of the nil id; they are always found by a scan, so that what an
  // operation on the nil id sees does not depend on the index's state.
  if (uid.empty()) return false;
  RecordIndex& index = getIndex();
  if (index.findRecordOffsets(uid, sectionRevision(), imageIdentity(), offsets)) return true;
  // A stale index is built once, here, and serves this operation and the following ones,
  // instead of every operation walking the whole image until someone looks a name up.
  index.refreshIfStale(*this);
  return index.findRecordOffsets(uid, sectionRevision(), imageIdentity(), offsets);
}

bool AuthBackend::getRecord(AuthData& rec, int type) {
  Guard guard(*this, Shared);
  unsigned char id[16];
  std::memcpy(id, rec.Data.ruid, 16);  // rec's head may be refilled below
  // The records are kept aside until the read stands, then appended in stream order.
  std::vector<std::pair<AuthData::Record, std::vector<unsigned char>>> records;
  bool indexWrong = false;
  readConsistently([&] {
    records.clear();
    indexWrong = false;
    std::vector<size_t> offsets;
    if (indexedOffsets(uuid(id), offsets)) {
      RecordStream stream(*this, RecordStream::kUnknownSize);
      bool consistent = true;
      for (size_t offset : offsets) {
        // The index vouches for these offsets; a record that is not what it said means the
        // image changed behind the revision counter, and the scan decides.
        if (!stream.readAt(offset) || !stream.isLive() || !stream.belongsTo(id)) {
          consistent = false;
          break;
        }
        if (stream.header().type != type) continue;
        records.emplace_back(stream.header(), std::vector<unsigned char>());
        try {
          stream.readValue(records.back().second);
        } catch (const std::exception&) {
          consistent = false;  // a value that runs past the end: the scan reads what is there
          break;
        }
      }
      if (consistent) return;
      records.clear();
      indexWrong = true;
    }
    RecordStream stream(*this);
    while (stream.next()) {
      if (stream.header().type != type || !stream.belongsTo(id)) continue;
      records.emplace_back(stream.header(), std::vector<unsigned char>());
      stream.readValue(records.back().second);
    }
  });
  // Only a read that stood (no commit landed during it) tells that the index was wrong: then it
  // is built again. One that met a commit says nothing of it, and forgetting the maps under the
  // other threads' lookups would hand them answers of an empty index.
  if (indexWrong) {
    getIndex().recordsLied();
    getIndex().forget();
  }
  for (auto& [header, bytes] : records) {
    header.data = bytes.data();
    rec.append(header);
  }
  return !records.empty();
}

void AuthBackend::createRecord(AuthData& rec, int type) {
  Guard guard(*this, Exclusive);
  RecordOperation tracked(_recordOperation);
  const size_t revisionBefore = getRevesion();
  std::vector<RecordIndex::Change> changes;
  size_t w = end();
  unsigned char header[layout::kRecordHeaderSize];
  for (AuthData* node = &rec; node != nullptr; node = node->next()) {
    node->Data.type = type;
    encodeRecordHeader(node->Data, header);
    setPos(w);
    write(header, sizeof header);
    if (node->Data.datasize > 0) write(node->Data.data, node->Data.datasize);
    changes.push_back({w, &node->Data, false});
    w = end();
  }
  newRevesion();
  indexChanged(revisionBefore, changes);
}

bool AuthBackend::editRecord(AuthData& rec, int type) {
  Guard guard(*this, Exclusive);
  RecordOperation tracked(_recordOperation);
  const size_t revisionBefore = getRevesion();
  unsigned char id[16];
  std::memcpy(id, rec.Data.ruid, 16);
  AuthData old{uuid(id)};
  getRecord(old, type);

  std::vector<AuthData*> changed, added;
  for (AuthData* cur = &rec; cur != nullptr; cur = cur->next()) {
    if (cur->Data.datasize == 0) continue;
    AuthData* stored = nullptr;
    for (AuthData* node = &old; node != nullptr && stored == nullptr; node = node->next())
      if (std::memcmp(node->Data.ruid, cur->Data.ruid, 16) == 0 &&
          detail::fieldNameIs(node->Data, std::string(cur->Data.fieldname, detail::fieldNameLength(cur->Data)).c_str()))
        stored = node;
    if (stored == nullptr) added.push_back(cur);
    else if (stored->Data.datasize != cur->Data.datasize ||
             std::memcmp(stored->Data.data, cur->Data.data, cur->Data.datasize) != 0)
      changed.push_back(cur);
  }

  // Live records of this id that existed before the edit are the index's offsets while it is
  // fresh; records appended by the edit itself lie behind startSize and are walked.
  const size_t startSize = end();
  std::vector<size_t> offsets;
  const bool indexed = !changed.empty() && indexedOffsets(uuid(id), offsets);
  std::vector<RecordIndex::Change> changes;
  std::deque<AuthData::Record> blankedHeaders;
  unsigned char header[layout::kRecordHeaderSize];
  auto appendNode = [&](const AuthData::Record& node) {
    encodeRecordHeader(node, header);
    size_t at = end();
    setPos(at);
    write(header, sizeof header);
    write(node.data, node.datasize);
    changes.push_back({at, &node, false});
  };
  for (AuthData* node : added) appendNode(node->Data);
  for (AuthData* ch : changed) {
    std::string name(ch->Data.fieldname, detail::fieldNameLength(ch->Data));
    RecordStream stream(*this);  // as large as the image is now
    auto replaceIfMatch = [&]() {
      if (!stream.belongsTo(id) || !stream.isLive() || !stream.hasFieldName(name.c_str())) return;
      // The new version goes in before the old one is blanked; the section commits both or
      // neither, so no reader ever sees the old value beside the new one.
      appendNode(ch->Data);
      blankedHeaders.push_back(stream.header());
      changes.push_back({stream.offset(), &blankedHeaders.back(), true});
      stream.blank();
    };
    if (indexed) {
      for (size_t offset : offsets)
        if (stream.readAt(offset)) replaceIfMatch();
      stream.seek(startSize);
    }
    while (stream.next()) replaceIfMatch();
  }
  if (changed.empty() && added.empty()) return false;
  newRevesion();
  indexChanged(revisionBefore, changes);
  return true;
}

void AuthBackend::delRecord(const uuid& uid, int type) {
  Guard guard(*this, Exclusive);
  RecordOperation tracked(_recordOperation);
  if (uid.empty()) throw InvalidInputError("user info uid required!");
  std::vector<size_t> offsets;
  bool indexed = indexedOffsets(uid, offsets);
  const size_t revisionBefore = getRevesion();
  newRevesion();
  std::vector<RecordIndex::Change> changes;
  std::deque<AuthData::Record> blankedHeaders;
  RecordStream stream(*this);
  auto blankIfOurs = [&]() {
    if (stream.header().type != type || !stream.belongsTo(uid.data())) return;
    blankedHeaders.push_back(stream.header());
    changes.push_back({stream.offset(), &blankedHeaders.back(), true});
    stream.blank();
  };
  if (indexed) {
    for (size_t offset : offsets)
      if (stream.readAt(offset)) blankIfOurs();
  } else {
    while (stream.next()) blankIfOurs();
  }
  indexChanged(revisionBefore, changes);
}

bool AuthBackend::removeField(const uuid& uid, int type, const char* fieldname) {
  Guard guard(*this, Exclusive);
  RecordOperation tracked(_recordOperation);
  const size_t revisionBefore = getRevesion();
  std::vector<size_t> offsets;
  const bool indexed = indexedOffsets(uid, offsets);
  std::vector<RecordIndex::Change> changes;
  std::deque<AuthData::Record> blankedHeaders;
  RecordStream stream(*this);
  auto blankIfOurs = [&]() {
    if (stream.header().type != type || !stream.belongsTo(uid.data()) || !stream.hasFieldName(fieldname)) return;
    blankedHeaders.push_back(stream.header());
    changes.push_back({stream.offset(), &blankedHeaders.back(), true});
    stream.blank();
  };
  if (indexed) {
    for (size_t offset : offsets)
      if (stream.readAt(offset)) blankIfOurs();
  } else {
    while (stream.next()) blankIfOurs();
  }
  if (changes.empty()) return false;
  newRevesion();
  indexChanged(revisionBefore, changes);
  return true;
}

int AuthBackend::searchValue(const char* fieldname, const char* value) {
  Guard guard(*this, Shared);
  size_t result = 0;
  readConsistently([&] {
    RecordStream stream(*this);
    std::vector<unsigned char> bytes;
    while (stream.next()) {
      if (!stream.hasFieldName(fieldname)) continue;
      stream.readValue(bytes);
      bytes.push_back(0);
      if (std::strcmp(reinterpret_cast<const char*>(bytes.data()), value) == 0) {
        result = stream.offset();
        return;
      }
    }
    result = stream.stop();
  });
  return static_cast<int>(result);
}

void vacuumRecords(AuthBackend& backend) {
  AuthBackend::Guard guard(backend, AuthBackend::Exclusive);
  backend.vacuum();
}

}  // namespace ostrel
