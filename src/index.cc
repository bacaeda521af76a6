#include "index.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "backend.h"
#include "record_stream.h"

namespace ostrel {

namespace {

std::unordered_map<std::string, std::unique_ptr<RecordIndex>> g_indexMap;
std::mutex g_indexMapMutex;

const char* nameFieldForType(int type) {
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

constexpr uint64_t kLongestIndexedName = 4095;

}  // namespace

size_t RecordIndex::NameKeyHash::operator()(const NameKey& key) const {
  uint64_t h = static_cast<uint64_t>(std::hash<int>()(key.type));
  uint64_t s = std::hash<std::string>()(key.name);
  return static_cast<size_t>(h ^ (s + 0x9e3779b9ull + (h << 6) + (h >> 2)));
}

size_t RecordIndex::UuidTypeKeyHash::operator()(const UuidTypeKey& key) const {
  uint64_t b = 0;
  for (int i = 0; i < 16; ++i) b = b * 131 + key.uid.data()[i];
  uint64_t t = static_cast<uint64_t>(static_cast<int64_t>(key.type));
  return static_cast<size_t>(b ^ (t + 0x9e3779b9ull + (b << 6) + (b >> 2)));
}

void RecordIndex::build(AuthBackend& backend) {
  // Revision and identity are taken before the scan: a change that lands during the scan makes
  // the next freshness check fail instead of hiding behind the newer number.
  size_t revision = backend.getRevesion();
  uint64_t identity = backend.imageIdentity();
  std::unique_lock<std::shared_mutex> hold(_indexMutex);
  _valid = false;
  _nameIndex.clear();
  _offsetIndex.clear();
  _recordOffsets.clear();
  RecordStream stream(backend);
  std::vector<unsigned char> value;
  while (stream.next()) {
    const AuthData::Record& rec = stream.header();
    if (rec.type == 0) continue;
    uuid id(rec.ruid);
    if (id.empty()) continue;
    _recordOffsets[id].push_back(stream.offset());
    const char* nameField = nameFieldForType(rec.type);
    if (nameField == nullptr || !stream.hasFieldName(nameField)) continue;
    _offsetIndex[UuidTypeKey{id, rec.type}] = stream.offset();
    if (rec.datasize < 1 || rec.datasize > kLongestIndexedName) continue;
    stream.readValue(value);
    value.push_back(0);
    _nameIndex[NameKey{rec.type, std::string(reinterpret_cast<const char*>(value.data()))}] = id;
  }
  _revision = revision;
  _identity = identity;
  _valid = true;
}

bool RecordIndex::freshFor(size_t revision, uint64_t identity) const {
  return _valid && _revision == revision && _identity == identity;
}

void RecordIndex::refreshIfStale(AuthBackend& backend) {
  if (freshFor(backend.getRevesion(), backend.imageIdentity())) return;
  build(backend);
}

void RecordIndex::addEntry(const uuid& uid, int type, const char* name, size_t offset) {
  std::unique_lock<std::shared_mutex> hold(_indexMutex);
  _offsetIndex[UuidTypeKey{uid, type}] = offset;
  if (name != nullptr) _nameIndex[NameKey{type, name}] = uid;
}

void RecordIndex::removeEntry(const uuid& uid, int type) {
  std::unique_lock<std::shared_mutex> hold(_indexMutex);
  _offsetIndex.erase(UuidTypeKey{uid, type});
  for (auto it = _nameIndex.begin(); it != _nameIndex.end(); ++it) {
    if (it->first.type == type && it->second == uid) {
      _nameIndex.erase(it);
      break;
    }
  }
}

bool RecordIndex::findByName(int type, const char*, const std::string& name, uuid& out_uid) const {
  std::shared_lock<std::shared_mutex> hold(_indexMutex);
  auto it = _nameIndex.find(NameKey{type, name});
  if (it == _nameIndex.end()) return false;
  out_uid = it->second;
  return true;
}

bool RecordIndex::findByUuid(int type, const uuid& uid) const {
  std::shared_lock<std::shared_mutex> hold(_indexMutex);
  return _offsetIndex.count(UuidTypeKey{uid, type}) != 0;
}

size_t RecordIndex::findOffset(const uuid& uid, int type) const {
  std::shared_lock<std::shared_mutex> hold(_indexMutex);
  auto it = _offsetIndex.find(UuidTypeKey{uid, type});
  return it == _offsetIndex.end() ? 0 : it->second;
}

void RecordIndex::listByType(int type, std::vector<uuid>& out) const {
  std::shared_lock<std::shared_mutex> hold(_indexMutex);
  for (const auto& [key, offset] : _offsetIndex)
    if (key.type == type) out.push_back(key.uid);
}

bool RecordIndex::findRecordOffsets(const uuid& uid, size_t revision, uint64_t identity,
                                    std::vector<size_t>& out) const {
  std::shared_lock<std::shared_mutex> hold(_indexMutex);
  if (!freshFor(revision, identity)) return false;
  auto it = _recordOffsets.find(uid);
  out.clear();
  if (it != _recordOffsets.end()) out = it->second;
  return true;
}

RecordIndex& getIndex(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_indexMapMutex);
  std::unique_ptr<RecordIndex>& index = g_indexMap[path];
  if (!index) index = std::make_unique<RecordIndex>();
  return *index;
}

}  // namespace ostrel
