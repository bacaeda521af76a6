#include "index.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "backend.h"
#include "name_fields.h"
#include "record_stream.h"

namespace ostrel {

namespace {

struct IndexEntry {
  std::unique_ptr<RecordIndex> index;
  size_t fronts = 0;    // fronts that acquired it
  bool kept = false;    // handed out by getIndex: lives as long as the program
};
std::unordered_map<std::string, IndexEntry> g_indexMap;
std::mutex g_indexMapMutex;

constexpr size_t kImageBytesPerEntityGuess = 2048;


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

RecordIndex::IdBytes RecordIndex::IdBytes::of(const unsigned char* value16) {
  IdBytes id;
  std::memcpy(id.bytes, value16, sizeof id.bytes);
  return id;
}

// The maps finish every hash with a full mix of their own; these only fold the bytes in.
size_t RecordIndex::IdBytesHash::operator()(const IdBytes& key) const {
  uint64_t low, high;
  std::memcpy(&low, key.bytes, 8);
  std::memcpy(&high, key.bytes + 8, 8);
  return static_cast<size_t>(low ^ (high * 0x9e3779b97f4a7c15ull));
}

size_t RecordIndex::IdTypeKeyHash::operator()(const IdTypeKey& key) const {
  return IdBytesHash()(key.id) ^ (static_cast<uint64_t>(static_cast<uint32_t>(key.type)) * 0xc2b2ae3d27d4eb4full);
}

void RecordIndex::build(AuthBackend& backend) {
  std::unique_lock<std::shared_mutex> hold(_indexMutex);
  size_t revision = 0, size = 0;
  uint64_t identity = 0;
  bool persistAfter = false;
  // Errors of the front pass through as they are (readConsistently tells them apart).
  auto read = [&backend](size_t offset, unsigned char* out, size_t len) {
    backend.setPos(offset);
    backend.read(out, len);
    return true;
  };
  backend.readConsistently([&] {
    // Revision and identity are taken before the scan: a change that lands during the scan
    // makes the next freshness check fail instead of hiding behind the newer number.
    revision = backend.getRevesion();
    identity = backend.imageIdentity();
    _valid = false;
    mapsChanged();
    size = backend.end();
    // Commits of another process: when the maps rest on an index file that still describes the
    // image, only what was appended since they were current is read; what was blanked is found
    // when an answer is checked (tailRecordHolds, liveTailRecords).
    if (canFollow(backend, revision, identity, size)) {
      _mayHoldBlanked = true;  // from here on, even if the scan fails part-way
      _scanEndedEarly = false;
      scan(read, _scannedEnd, size);
      return;
    }
    _mapsCurrent = false;
    _mayHoldBlanked = false;
    _nameIndex.clear();
    _offsetIndex.clear();
    _recordOffsets.clear();
    _shadowedNames.clear();
    _shadowedKeys.clear();
    _scanEndedEarly = false;
    _lastRecordStart = 0;
    const bool based = attachBase(backend, revision, identity, size, persistAfter);
    scan(read, based ? static_cast<size_t>(baseEnd()) : layout::kHeaderSize, size);
  });
  _scannedEnd = size;
  _revision = revision;
  _identity = identity;
  _mapsCurrent = true;
  _mapsRevision = revision;
  _mapsIdentity = identity;
  _valid = true;
  if (persistAfter && !_scanEndedEarly) persist(backend, revision, identity, size);
  _shadowedNames = {};
  _shadowedKeys = {};
}

void RecordIndex::OffsetList::push_back(size_t offset) {
  // Offsets only ever ascend: one already held (a scan read again after a commit landed
  // during it) is not added twice.
  if (_size > 0 && offset <= (_size <= kInPlace ? _inPlace[_size - 1] : _more.back())) return;
  if (_size < kInPlace) _inPlace[_size] = offset;
  else _more.push_back(offset);
  ++_size;
}

void RecordIndex::OffsetList::copyTo(std::vector<size_t>& out) const {
  out.assign(_inPlace, _inPlace + std::min(_size, kInPlace));
  out.insert(out.end(), _more.begin(), _more.end());
}

void RecordIndex::OffsetList::remove(size_t offset) {
  std::vector<size_t> kept;
  copyTo(kept);
  kept.erase(std::remove(kept.begin(), kept.end(), offset), kept.end());
  *this = OffsetList();
  for (size_t at : kept) push_back(at);
}

struct RecordIndex::LastEntity {
  IdBytes id;
  OffsetList* list = nullptr;
  uint64_t layout = 0;  // of the map the list lives in, when it was found
};

void RecordIndex::scan(const ReadFn& read, size_t from, size_t size) {
  // The image is read in large chunks and the record headers are taken from the chunk where
  // they lie: a few reads for the whole image instead of one or two per record.
  constexpr size_t kChunk = 1 << 20;
  // Growing a map rehashes every entry it holds; a guess from the image's size saves most of
  // that for a few bytes per kilobyte of image when the guess is high.
  const size_t expected = size > from ? (size - from) / kImageBytesPerEntityGuess : 0;
  _recordOffsets.reserve(_recordOffsets.size() + expected);
  _offsetIndex.reserve(_offsetIndex.size() + expected);
  _nameIndex.reserve(_nameIndex.size() + expected);
  std::vector<unsigned char> chunk(std::min(kChunk, size > from ? size - from : 0));
  std::vector<unsigned char> longValue;
  LastEntity last;
  size_t at = from;  // where the chunk starts: always a record's start
  while (at <= size && size - at >= layout::kRecordHeaderSize) {
    const size_t length = std::min(chunk.size(), size - at);
    if (!read(at, chunk.data(), length)) throw StorageError("could not read file!");
    size_t inChunk = 0;
    while (inChunk <= length && length - inChunk >= layout::kRecordHeaderSize) {
      const unsigned char* header = chunk.data() + inChunk;
      const size_t offset = at + inChunk;
      size_t following = 0;
      if (!layout::nextRecord(offset, header, size, following)) {  // the reading rule ends the stream
        _scanEndedEarly = true;
        return;
      }
      _lastRecordStart = offset;
      int type;
      std::memcpy(&type, header + layout::kTypeOffset, sizeof type);
      const IdBytes id = IdBytes::of(header + layout::kRuidOffset);
      if (type != 0 && !id.nil()) {
        const char* nameField = nameFieldForType(type);
        const char* stored = reinterpret_cast<const char*>(header + layout::kFieldNameOffset);
        const bool nameRecord = nameField != nullptr && fieldNameMatches(stored, nameField);
        const uint64_t valueSize = layout::dataSize(header);
        const unsigned char* value = nullptr;
        if (nameRecord && valueSize >= 1 && valueSize <= kLongestIndexedName) {
          if (length - inChunk - layout::kRecordHeaderSize >= valueSize) {
            value = header + layout::kRecordHeaderSize;
          } else {
            longValue.resize(valueSize);
            if (!read(offset + layout::kRecordHeaderSize, longValue.data(), valueSize))
              throw StorageError("could not read file!");
            value = longValue.data();
          }
        }
        addLive(offset, id, type, nameRecord, value, valueSize, &last);
      }
      inChunk = following - at;
    }
    at += inChunk;
  }
  if (at < size) _scanEndedEarly = true;
}

void RecordIndex::addRecord(size_t offset, const AuthData::Record& rec) {
  const IdBytes id = IdBytes::of(rec.ruid);
  if (rec.type == 0 || id.nil()) return;
  const char* nameField = nameFieldForType(rec.type);
  const bool nameRecord = nameField != nullptr && detail::fieldNameIs(rec, nameField);
  addLive(offset, id, rec.type, nameRecord, rec.data, rec.datasize);
}

void RecordIndex::addLive(size_t offset, const IdBytes& id, int type, bool nameRecord, const unsigned char* value,
                          uint64_t valueSize, LastEntity* last) {
  // Only an insertion of another id can move an entry, and it replaces the remembered one.
  if (last != nullptr && last->list != nullptr && last->layout == _recordOffsets.layoutVersion() && last->id == id) {
    last->list->push_back(offset);
  } else {
    OffsetList& list = _recordOffsets[id];
    list.push_back(offset);
    if (last != nullptr) *last = LastEntity{id, &list, _recordOffsets.layoutVersion()};
  }
  if (!nameRecord) return;
  // A slot that held something already: a later live record took the key over from an
  // earlier one (offsets start at the first record, and nil ids are never indexed).
  size_t& at = _offsetIndex[IdTypeKey{id, type}];
  if (at != 0 && last != nullptr) _shadowedKeys.push_back(IdTypeKey{id, type});
  at = offset;
  if (valueSize < 1 || valueSize > kLongestIndexedName || value == nullptr) return;
  // The name is the value as text up to its first NUL.
  const char* text = reinterpret_cast<const char*>(value);
  NameKey key{type, std::string(text, strnlen(text, valueSize))};
  IdBytes& owner = _nameIndex[key];
  if (!owner.nil() && last != nullptr) _shadowedNames.push_back(std::move(key));
  owner = id;
}

void RecordIndex::followChanges(size_t revisionBefore, size_t revisionAfter, uint64_t identity,
                                const std::vector<Change>& changes) {
  std::unique_lock<std::shared_mutex> hold(_indexMutex);
  // What was derived for the image before these changes still holds when none of them is of a
  // kind it depends on and the lists keep their order (a map keeps the relative order of its
  // entries until it rehashes).
  std::shared_ptr<const Derived> derived = _derived;
  const uint64_t layout = _offsetIndex.layoutVersion();
  bool derivedHolds = derived && _derivedRevision == revisionBefore && _derivedIdentity == identity;
  for (const Change& change : changes) derivedHolds = derivedHolds && !derived->dependsOn(change.rec->type);
  mapsChanged();
  if (!mapsCurrentFor(revisionBefore, identity)) {
    _mapsCurrent = false;
    return;
  }
  for (const Change& change : changes) {
    const AuthData::Record& rec = *change.rec;
    if (!change.blanked) {
      addRecord(change.offset, rec);  // appended behind everything known: order is kept
      _scannedEnd = std::max<size_t>(_scannedEnd, change.offset + layout::kRecordHeaderSize + rec.datasize);
      continue;
    }
    // Another live entity may hold the same name earlier in the stream; only a scan knows.
    const char* nameField = nameFieldForType(rec.type);
    if (nameField != nullptr && detail::fieldNameIs(rec, nameField)) {
      _mapsCurrent = false;
      return;
    }
    const IdBytes id = IdBytes::of(rec.ruid);
    OffsetList* offsets = _recordOffsets.find(id);
    if (offsets == nullptr) continue;
    offsets->remove(change.offset);
    if (offsets->empty()) _recordOffsets.erase(id);
  }
  _mapsRevision = revisionAfter;
  if (derivedHolds && _offsetIndex.layoutVersion() == layout) {
    _derived = std::move(derived);
    _derivedRevision = revisionAfter;
    _earlierDerived.reset();
  }
}

void RecordIndex::copyFrom(const RecordIndex& other) {
  // Both locks together: copyFrom and adopt of two indexes may run at once in either direction.
  std::scoped_lock both(other._indexMutex, _indexMutex);
  mapsChanged();
  _nameIndex = other._nameIndex;
  _offsetIndex = other._offsetIndex;
  _recordOffsets = other._recordOffsets;
  _base = other._base;
  _basePath = other._basePath;
  _reader = other._reader;
  _mapsCurrent = other._mapsCurrent;
  _mapsRevision = other._mapsRevision;
  _mapsIdentity = other._mapsIdentity;
  _scannedEnd = other._scannedEnd;
  _mayHoldBlanked = other._mayHoldBlanked;
  _scanEndedEarly = other._scanEndedEarly.load();
  _valid = false;
}

void RecordIndex::adopt(RecordIndex& other) {
  std::scoped_lock both(other._indexMutex, _indexMutex);
  mapsChanged();
  other.mapsChanged();
  _nameIndex = std::move(other._nameIndex);
  _offsetIndex = std::move(other._offsetIndex);
  _recordOffsets = std::move(other._recordOffsets);
  _base = std::move(other._base);
  _basePath = other._basePath;
  _reader = other._reader;
  _mapsCurrent = other._mapsCurrent;
  _mapsRevision = other._mapsRevision;
  _mapsIdentity = other._mapsIdentity;
  _scannedEnd = other._scannedEnd;
  _mayHoldBlanked = other._mayHoldBlanked;
  other._mapsCurrent = false;
  _scanEndedEarly = other._scanEndedEarly.load();
  _valid = false;
}

void RecordIndex::forget() {
  std::unique_lock<std::shared_mutex> hold(_indexMutex);
  _valid = false;
  _mapsCurrent = false;
  _scanEndedEarly = false;
  mapsChanged();
  // The next build fills them afresh; what they hold is of no use until then.
  _nameIndex = {};
  _offsetIndex = {};
  _recordOffsets = {};
  _mayHoldBlanked = false;
  _base.reset();
}

void RecordIndex::mapsChanged() {
  ++_mapsGeneration;
  if (_derived) {
    _earlierDerived = std::move(_derived);
    _earlierDerivedIdentity = _derivedIdentity;
  }
  _derived.reset();
}

std::shared_ptr<const RecordIndex::Derived> RecordIndex::derive(
    AuthBackend& backend, const std::function<std::shared_ptr<const Derived>()>& make) {
  refreshIfStale(backend);
  const size_t revision = backend.sectionRevision();
  const uint64_t identity = backend.imageIdentity();
  uint64_t generation = 0;
  std::shared_ptr<const Derived> earlier;
  {
    std::shared_lock<std::shared_mutex> hold(_indexMutex);
    if (_derived && _derivedRevision == revision && _derivedIdentity == identity && freshFor(revision, identity))
      return _derived;
    generation = _mapsGeneration;
    if (_earlierDerivedIdentity == identity) earlier = _earlierDerived;
  }
  std::shared_ptr<const Derived> made;
  size_t madeFrom = 0;
  backend.readConsistently([&] {
    madeFrom = backend.getRevesion();
    made.reset();
    // What was derived before the change, when it still holds, costs a look at its sources
    // instead of a new derivation (a commit of another process that changed none of them).
    bool holds = false;
    if (earlier) {
      try {
        holds = earlier->holdsNow(backend);
      } catch (const std::exception&) {
      }
    }
    made = holds ? earlier : make();
  });
  std::unique_lock<std::shared_mutex> hold(_indexMutex);
  if (made && madeFrom == revision && _mapsGeneration == generation && freshFor(revision, identity)) {
    _derived = made;
    _derivedRevision = revision;
    _derivedIdentity = identity;
    _earlierDerived.reset();
  }
  return made;
}

bool RecordIndex::mapsCurrentFor(size_t revision, uint64_t identity) const {
  return _mapsCurrent && _mapsRevision == revision && _mapsIdentity == identity;
}

bool RecordIndex::freshFor(size_t revision, uint64_t identity) const {
  return _valid && _revision == revision && _identity == identity;
}

void RecordIndex::refreshIfStale(AuthBackend& backend) {
  size_t revision = backend.sectionRevision();
  uint64_t identity = backend.imageIdentity();
  if (freshFor(revision, identity)) return;
  {
    std::unique_lock<std::shared_mutex> hold(_indexMutex);
    if (mapsCurrentFor(revision, identity)) {
      _revision = revision;
      _identity = identity;
      _valid = true;
      return;
    }
  }
  build(backend);
}

void RecordIndex::addEntry(const uuid& uid, int type, const char* name, size_t offset) {
  std::unique_lock<std::shared_mutex> hold(_indexMutex);
  dropBaseLocked();
  mapsChanged();
  _offsetIndex[IdTypeKey{IdBytes::of(uid.data()), type}] = offset;
  if (name != nullptr) _nameIndex[NameKey{type, name}] = IdBytes::of(uid.data());
}

void RecordIndex::removeEntry(const uuid& uid, int type) {
  std::unique_lock<std::shared_mutex> hold(_indexMutex);
  dropBaseLocked();
  mapsChanged();
  const IdBytes id = IdBytes::of(uid.data());
  _offsetIndex.erase(IdTypeKey{id, type});
  _nameIndex.eraseFirst([&](const NameKey& key, const IdBytes& owner) { return key.type == type && owner == id; });
}

// Each lookup asks the maps first (they hold what lies behind the persisted index, which is
// newer), then the persisted index; an answer of the file that does not hold up makes the index
// read what the file stood for into the maps, and the lookup asks again.
bool RecordIndex::findByName(int type, const char*, const std::string& name, uuid& out_uid) const {
  for (;;) {
    {
      std::shared_lock<std::shared_mutex> hold(_indexMutex);
      const IdBytes* id = _nameIndex.find(NameKey{type, name});
      if (id != nullptr && !_mayHoldBlanked) {
        out_uid = id->id();
        return true;
      }
      if (id != nullptr) {
        const size_t* offset = _offsetIndex.find(IdTypeKey{*id, type});
        if (offset == nullptr || !tailRecordHolds(id->bytes, type, *offset, &name)) {
          hold.unlock();
          dropBlanked();
          continue;
        }
        out_uid = id->id();
        return true;
      }
      IdBytes found;
      const BaseAnswer answer = baseName(type, name, found);
      if (answer == BaseAnswer::Yes) out_uid = found.id();
      if (answer != BaseAnswer::Unsure) return answer == BaseAnswer::Yes;
    }
    dropBase();
  }
}

size_t RecordIndex::findOffset(const uuid& uid, int type) const {
  const IdBytes id = IdBytes::of(uid.data());
  for (;;) {
    {
      std::shared_lock<std::shared_mutex> hold(_indexMutex);
      const size_t* offset = _offsetIndex.find(IdTypeKey{id, type});
      if (offset != nullptr && _mayHoldBlanked && !tailRecordHolds(id.bytes, type, *offset, nullptr)) {
        hold.unlock();
        dropBlanked();
        continue;
      }
      if (offset != nullptr) return *offset;
      size_t found = 0;
      const BaseAnswer answer = baseKey(id, type, found);
      if (answer != BaseAnswer::Unsure) return answer == BaseAnswer::Yes ? found : 0;
    }
    dropBase();
  }
}

bool RecordIndex::findByUuid(int type, const uuid& uid) const { return findOffset(uid, type) != 0; }

void RecordIndex::listByType(int type, std::vector<uuid>& out) const {
  for (;;) {
    std::vector<uuid> found;
    {
      std::shared_lock<std::shared_mutex> hold(_indexMutex);
      if (baseList(type, found) != BaseAnswer::Unsure) {
        bool holds = true;
        _offsetIndex.forEach([&](const IdTypeKey& key, size_t offset) {
          if (key.type != type) return;
          holds = holds && (!_mayHoldBlanked || tailRecordHolds(key.id.bytes, type, offset, nullptr));
          found.push_back(key.id.id());
        });
        if (holds) {
          out.insert(out.end(), found.begin(), found.end());
          return;
        }
        hold.unlock();
        dropBlanked();
        continue;
      }
    }
    dropBase();
  }
}

bool RecordIndex::findRecordOffsets(const uuid& uid, size_t revision, uint64_t identity,
                                    std::vector<size_t>& out) const {
  const IdBytes id = IdBytes::of(uid.data());
  for (;;) {
    {
      std::shared_lock<std::shared_mutex> hold(_indexMutex);
      if (!mapsCurrentFor(revision, identity)) return false;
      out.clear();
      if (baseRecords(id, out) != BaseAnswer::Unsure) {
        const OffsetList* offsets = _recordOffsets.find(id);
        bool holds = true;
        if (offsets != nullptr) {
          std::vector<size_t> tail;
          offsets->copyTo(tail);
          // Records blanked by another process since the maps took them in are left out.
          if (_mayHoldBlanked) holds = liveTailRecords(id.bytes, tail);
          out.insert(out.end(), tail.begin(), tail.end());
        }
        if (holds) return true;
        hold.unlock();
        dropBlanked();
        continue;
      }
    }
    dropBase();
  }
}

namespace {
IndexEntry& entryOf(const std::string& key) {
  IndexEntry& entry = g_indexMap[key];
  if (!entry.index) entry.index = std::make_unique<RecordIndex>();
  return entry;
}
}  // namespace

RecordIndex& getIndex(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_indexMapMutex);
  IndexEntry& entry = entryOf(path);
  entry.kept = true;
  return *entry.index;
}

RecordIndex& acquireIndex(const std::string& key) {
  std::lock_guard<std::mutex> hold(g_indexMapMutex);
  IndexEntry& entry = entryOf(key);
  ++entry.fronts;
  return *entry.index;
}

void releaseIndex(const std::string& key) {
  std::unique_ptr<RecordIndex> last;  // freed after the registry's lock is released
  {
    std::lock_guard<std::mutex> hold(g_indexMapMutex);
    auto found = g_indexMap.find(key);
    if (found == g_indexMap.end() || found->second.fronts == 0) return;
    if (--found->second.fronts > 0 || found->second.kept) return;
    last = std::move(found->second.index);
    g_indexMap.erase(found);
  }
}

}  // namespace ostrel
