// The record index resting on a persisted index file: attaching the file, checking what it
// says against the image, falling back to the stream, and writing the file after a whole scan.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "backend.h"
#include "backends/file.h"
#include "backends/file_io.h"
#include "index.h"
#include "index_file.h"
#include "name_fields.h"
#include "record_salvage.h"
#include "stream_layout.h"

namespace ostrel {

namespace {

std::atomic<size_t> g_persistThreshold{4 << 20};
// Behind the file's end, a tail up to this long (or a quarter of the indexed stream) is scanned
// by each process; a longer one is scanned whole once and written down again.
constexpr uint64_t kLongestTail = 64 << 20;

}  // namespace

struct RecordIndex::CommittedReader {
  CommittedReader(int descriptor, uint64_t image) : fd(descriptor), identity(image) {}
  ~CommittedReader() { ::close(fd); }
  int fd;
  uint64_t identity;
};

RecordIndex::ReadFn RecordIndex::imageReader(AuthBackend& backend) {
  return [&backend](size_t offset, unsigned char* out, size_t len) {
    try {
      backend.setPos(offset);
      backend.read(out, len);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
}

void RecordIndex::setPersistThreshold(size_t bytes) { g_persistThreshold = bytes; }

bool RecordIndex::usesIndexFile() const {
  std::shared_lock<std::shared_mutex> hold(_indexMutex);
  return _base != nullptr;
}

size_t RecordIndex::baseEnd() const {
  return _base ? static_cast<size_t>(_base->origin().indexedEnd) : layout::kHeaderSize;
}

bool RecordIndex::readImage(size_t offset, unsigned char* out, size_t len) const {
  if (_sectionFront != nullptr) {
    try {
      _sectionFront->setPos(offset);
      _sectionFront->read(out, len);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  return _reader && fileio::preadAll(_reader->fd, out, len, offset);
}

RecordIndex::HeldRecord RecordIndex::recordAt(const unsigned char* id, uint64_t offset, size_t end,
                                              unsigned char* header, size_t readAhead) const {
  if (offset < layout::kHeaderSize || offset > end || end - offset < layout::kRecordHeaderSize)
    return HeldRecord::Other;
  const size_t length =
      layout::kRecordHeaderSize + std::min<uint64_t>(readAhead, end - offset - layout::kRecordHeaderSize);
  if (!readImage(offset, header, length)) return HeldRecord::Other;
  return heldIn(id, offset, end, header);
}

RecordIndex::HeldRecord RecordIndex::heldIn(const unsigned char* id, uint64_t offset, size_t end,
                                            const unsigned char* header) {
  size_t next = 0;
  if (!layout::nextRecord(offset, header, end, next)) return HeldRecord::Other;
  int32_t type;
  std::memcpy(&type, header + layout::kTypeOffset, sizeof type);
  if (type == 0) return salvage::plausibleRecordHeader(header) ? HeldRecord::Blank : HeldRecord::Other;
  return std::memcmp(header + layout::kRuidOffset, id, 16) == 0 ? HeldRecord::Holds : HeldRecord::Other;
}

RecordIndex::HeldRecord RecordIndex::nameRecordAt(const unsigned char* id, int type, uint64_t offset, size_t end,
                                                  const std::string* name) const {
  // Most names are short: the header and the value come in one read.
  constexpr size_t kValueReadAhead = 256;
  unsigned char header[layout::kRecordHeaderSize + kValueReadAhead];
  const HeldRecord held = recordAt(id, offset, end, header, name != nullptr ? kValueReadAhead : 0);
  if (held != HeldRecord::Holds) return held;
  int32_t stored;
  std::memcpy(&stored, header + layout::kTypeOffset, sizeof stored);
  const char* field = nameFieldForType(type);
  if (stored != type || field == nullptr ||
      !fieldNameMatches(reinterpret_cast<const char*>(header + layout::kFieldNameOffset), field))
    return HeldRecord::Other;
  if (name == nullptr) return HeldRecord::Holds;
  const uint64_t size = layout::dataSize(header);  // within end: the record is whole
  if (size < 1 || size > kLongestIndexedName) return HeldRecord::Other;
  // The record is whole before end, so a value no longer than the read-ahead was read with it.
  std::vector<unsigned char> longer;
  const unsigned char* value = header + layout::kRecordHeaderSize;
  if (size > kValueReadAhead) {
    longer.resize(size);
    if (!readImage(offset + layout::kRecordHeaderSize, longer.data(), size)) return HeldRecord::Other;
    value = longer.data();
  }
  const char* text = reinterpret_cast<const char*>(value);
  return std::string_view(text, strnlen(text, size)) == *name ? HeldRecord::Holds : HeldRecord::Other;
}

bool RecordIndex::writtenSinceFile() const { return _mapsRevision > _base->origin().revision; }

RecordIndex::Check RecordIndex::checkNameRecord(const unsigned char* id, int type, uint32_t flags, uint64_t offset,
                                                const std::string* name) const {
  switch (nameRecordAt(id, type, offset, baseEnd(), name)) {
    case HeldRecord::Holds: return Check::Live;
    case HeldRecord::Blank:
      // Blanked since the file was written: the key is gone, unless an earlier record also held
      // it, or nothing was written since (then the file pointed at a record that was blank).
      if ((flags & IndexFile::kShadowed) != 0 || !writtenSinceFile()) return Check::Lies;
      return Check::Gone;
    default: return Check::Lies;
  }
}

bool RecordIndex::canFollow(AuthBackend& backend, size_t revision, uint64_t identity, size_t size) {
  if (!_base || !_reader || _reader->identity != identity || !_mapsCurrent || _mapsIdentity != identity ||
      revision <= _mapsRevision || _scanEndedEarly || _scannedEnd < baseEnd() || size < _scannedEnd ||
      dynamic_cast<File*>(backend._Api) == nullptr)
    return false;
  // A compaction removes the file before its commit: one still there, and still describing the
  // image, means the stream before its end only had records blanked.
  return _base->stillAt(_basePath) && serves(*_base, backend, revision, identity, size);
}

bool RecordIndex::serves(const IndexFile& base, AuthBackend& backend, size_t revision, uint64_t identity, size_t size) {
  if (base.distrusted() || !IndexFile::describes(base.origin(), identity, revision, size, imageReader(backend)))
    return false;
  const uint64_t tail = size - base.origin().indexedEnd;
  return tail <= kLongestTail || tail <= base.origin().indexedEnd / 4;
}

bool RecordIndex::tailRecordHolds(const unsigned char* id, int type, size_t offset, const std::string* name) const {
  return nameRecordAt(id, type, offset, _scannedEnd, name) == HeldRecord::Holds;
}

bool RecordIndex::liveTailRecords(const unsigned char* id, std::vector<size_t>& offsets) const {
  unsigned char header[layout::kRecordHeaderSize];
  size_t kept = 0;
  for (size_t offset : offsets) {
    const HeldRecord held = recordAt(id, offset, _scannedEnd, header);
    if (held == HeldRecord::Other) return false;
    if (held == HeldRecord::Holds) offsets[kept++] = offset;  // else blanked since
  }
  offsets.resize(kept);
  return true;
}

void RecordIndex::refuseMovedImage() const {
  // The maps stand for their revision; what a check read of a newer image (a commit or a
  // compaction of another process landing after the caller's freshness check) says nothing of
  // them, and reading the stream again now would mix two images. The caller's read is made
  // again (StorageError, as for a record read that meets a commit), and its freshness check
  // brings the maps along first.
  if (!imageStill()) throw StorageError("could not read file!");
}

void RecordIndex::dropBlanked() const {
  auto* self = const_cast<RecordIndex*>(this);
  std::unique_lock<std::shared_mutex> hold(self->_indexMutex);
  if (!_mayHoldBlanked) return;  // another thread made them exact meanwhile
  refuseMovedImage();
  self->mapsChanged();
  self->_nameIndex.clear();
  self->_offsetIndex.clear();
  self->_recordOffsets.clear();
  self->_scanEndedEarly = false;
  // Never past the file's end: an image cut back since (a compaction) is found stale by the
  // caller's next freshness check.
  size_t end = _scannedEnd;
  struct stat st;
  if (_sectionFront == nullptr && _reader && ::fstat(_reader->fd, &st) == 0)
    end = std::min(end, static_cast<size_t>(st.st_size));
  self->scan([this](size_t offset, unsigned char* out, size_t len) { return readImage(offset, out, len); }, baseEnd(),
             std::max(end, baseEnd()));
  self->_shadowedNames = {};
  self->_shadowedKeys = {};
  self->_mayHoldBlanked = false;
}

RecordIndex::BaseAnswer RecordIndex::lied() const {
  _baseLied.store(true, std::memory_order_relaxed);
  return BaseAnswer::Unsure;
}

RecordIndex::BaseAnswer RecordIndex::notFound(int result) const {
  if (result == IndexFile::Absent) return BaseAnswer::No;
  return lied();  // a table that does not decode
}

RecordIndex::BaseAnswer RecordIndex::baseName(int type, const std::string& name, IdBytes& out) const {
  if (!_base) return BaseAnswer::No;
  IndexFile::Key key;
  std::vector<IndexFile::NameRow> around;
  const IndexFile::Result result = _base->findName(type, name, key, &around);
  if (result == IndexFile::Absent) {
    // The absence rests on the rows the name would stand between: each must name what its
    // record holds (or held, when blanked since), or the table was not written as it reads. A
    // row of an entity with several names (offset 0) names no record to hold it against: the
    // file cannot answer then, and the stream does.
    for (const IndexFile::NameRow& row : around) {
      if (row.offset == 0) return BaseAnswer::Unsure;
      if (checkNameRecord(row.id, row.kind, row.flags, row.offset, &row.name) == Check::Lies) return lied();
    }
  }
  if (result != IndexFile::Found) return notFound(result);
  // Offset 0: the entity held several names, and which record holds this one is not written.
  if (key.offset == 0) return BaseAnswer::Unsure;
  switch (checkNameRecord(key.id, type, key.flags, key.offset, &name)) {
    case Check::Live: out = IdBytes::of(key.id); return BaseAnswer::Yes;
    case Check::Gone: return BaseAnswer::No;
    default: return lied();
  }
}

RecordIndex::BaseAnswer RecordIndex::baseKey(const IdBytes& id, int type, size_t& offset) const {
  if (!_base) return BaseAnswer::No;
  IndexFile::Key key;
  std::vector<IndexFile::Key> around;
  const IndexFile::Result result = _base->findKey(id.bytes, type, key, &around);
  // An absence rests on the key rows the key would stand between (see baseName).
  for (const IndexFile::Key& row : around)
    if (checkNameRecord(row.id, row.kind, row.flags, row.offset, nullptr) == Check::Lies) return lied();
  if (result != IndexFile::Found) return notFound(result);
  switch (checkNameRecord(id.bytes, type, key.flags, key.offset, nullptr)) {
    case Check::Live: offset = static_cast<size_t>(key.offset); return BaseAnswer::Yes;
    case Check::Gone: return BaseAnswer::No;
    default: return lied();
  }
}

RecordIndex::BaseAnswer RecordIndex::baseRecords(const IdBytes& id, std::vector<size_t>& out) const {
  if (!_base) return BaseAnswer::No;
  std::vector<size_t> offsets;
  std::vector<IndexFile::Key> around;
  const IndexFile::Result result = _base->findRecords(id.bytes, offsets, &around);
  const size_t end = baseEnd();
  unsigned char header[layout::kRecordHeaderSize];
  // A record the file vouches for must still be whole where it says, or blanked since the file
  // was written.
  auto asWritten = [&](const unsigned char* owner, size_t offset, const unsigned char* bytes, bool& live) {
    const HeldRecord held = bytes != nullptr ? heldIn(owner, offset, end, bytes) : recordAt(owner, offset, end, header);
    live = held == HeldRecord::Holds;
    return live || (held == HeldRecord::Blank && writtenSinceFile());
  };
  bool live = false;
  // An absence rests on the id rows the id would stand between (see baseName): each names a
  // record of its own.
  for (const IndexFile::Key& row : around)
    if (!asWritten(row.id, static_cast<size_t>(row.offset), nullptr, live)) return lied();
  if (result != IndexFile::Found) return notFound(result);
  // An entity's records mostly lie together (those of one section are appended one behind the
  // other): their headers are read a span at a time, not a read each.
  constexpr size_t kSpan = 16384;
  std::vector<unsigned char> span;
  size_t spanStart = 0;
  size_t after = layout::kHeaderSize;  // offsets run strictly ascending
  for (size_t i = 0; i < offsets.size(); ++i) {
    const size_t offset = offsets[i];
    if (offset < after || offset > end || end - offset < layout::kRecordHeaderSize) return lied();
    if (offset < spanStart || offset + layout::kRecordHeaderSize > spanStart + span.size()) {
      size_t last = i;
      while (last + 1 < offsets.size() && offsets[last + 1] > offsets[last] && offsets[last + 1] <= end &&
             end - offsets[last + 1] >= layout::kRecordHeaderSize &&
             offsets[last + 1] + layout::kRecordHeaderSize - offset <= kSpan)
        ++last;
      spanStart = offset;
      span.resize(offsets[last] + layout::kRecordHeaderSize - offset);
      if (!readImage(offset, span.data(), span.size())) return lied();
    }
    if (!asWritten(id.bytes, offset, span.data() + (offset - spanStart), live)) return lied();
    after = offset + layout::kRecordHeaderSize;
    if (live) out.push_back(offset);
  }
  return BaseAnswer::Yes;
}

RecordIndex::BaseAnswer RecordIndex::baseList(int type, std::vector<uuid>& out) const {
  if (!_base) return BaseAnswer::Yes;
  bool sure = true;
  const IndexFile::Result result = _base->forEachOfKind(type, [&](const IndexFile::Key& key) {
    const IdBytes id = IdBytes::of(key.id);
    if (_offsetIndex.contains(IdTypeKey{id, type})) return true;  // the maps list it
    const Check check = checkNameRecord(key.id, type, key.flags, key.offset, nullptr);
    if (check == Check::Live) out.push_back(id.id());
    sure = check != Check::Lies;
    return sure;
  });
  return result == IndexFile::Broken || !sure ? lied() : BaseAnswer::Yes;
}

bool RecordIndex::attachBase(AuthBackend& backend, size_t revision, uint64_t identity, size_t size, bool& persist) {
  persist = false;
  File* file = dynamic_cast<File*>(backend._Api);
  uid_t owner;
  mode_t mode;
  if (file == nullptr || !file->ownerAndMode(owner, mode)) {
    _base.reset();
    return false;
  }
  persist = size >= g_persistThreshold.load();
  const std::string path = file->indexPath();
  std::shared_ptr<const IndexFile> base =
      _base && _basePath == path && _base->stillAt(path) ? _base : IndexFile::open(path, owner, mode);
  _base.reset();
  if (!base || !serves(*base, backend, revision, identity, size)) return false;
  if (!_reader || _reader->identity != identity) {
    const int fd = file->duplicateDescriptor();
    if (fd < 0) return false;
    _reader = std::make_shared<CommittedReader>(fd, identity);
  }
  persist = false;
  _baseLied = false;
  _base = std::move(base);
  _basePath = path;
  return true;
}

void RecordIndex::persist(AuthBackend& backend, size_t revision, uint64_t identity, size_t size) {
  File* file = dynamic_cast<File*>(backend._Api);
  uid_t owner;
  mode_t mode;
  // A file is published only while no writer holds the lock (this process's own section
  // included): while one does, encoding and writing it would be thrown away. The next process
  // that scans writes it.
  if (file == nullptr || !file->ownerAndMode(owner, mode) || file->writerActive()) return;
  IndexFile::Origin origin;
  origin.identity = identity;
  origin.indexedEnd = size;
  origin.revision = revision;
  origin.stamp = backend._Api->changeStamp();
  origin.anchor = size > layout::kHeaderSize ? _lastRecordStart : 0;
  if (origin.anchor != 0) {
    const ReadFn read = imageReader(backend);
    if (!IndexFile::digestOf(read, origin.anchor, size - origin.anchor, origin.anchorDigest)) return;
  }
  FlatHashMap<IdTypeKey, uint32_t, IdTypeKeyHash> namesOf;  // names each key holds
  namesOf.reserve(_offsetIndex.size());
  _nameIndex.forEach([&](const NameKey& key, const IdBytes& id) { ++namesOf[IdTypeKey{id, key.type}]; });
  FlatHashMap<IdTypeKey, bool, IdTypeKeyHash> shadowedKeys;
  for (const IdTypeKey& key : _shadowedKeys) shadowedKeys[key] = true;
  FlatHashMap<NameKey, bool, NameKeyHash> shadowedNames;
  for (const NameKey& key : _shadowedNames) shadowedNames[key] = true;

  // The rows flat, each table in one allocation: a million entities must not cost a million
  // small ones.
  IndexFile::Rows rows;
  rows.ids.reserve(_recordOffsets.size());
  std::vector<size_t> offsets;
  size_t offsetCount = 0;
  _recordOffsets.forEach([&](const IdBytes&, const OffsetList& list) {
    list.copyTo(offsets);
    offsetCount += offsets.size();
  });
  rows.offsets.reserve(offsetCount);
  _recordOffsets.forEach([&](const IdBytes& id, const OffsetList& list) {
    IndexFile::FlatIdRow row;
    std::memcpy(row.id, id.bytes, 16);
    list.copyTo(offsets);
    row.first = rows.offsets.size();
    row.count = static_cast<uint32_t>(offsets.size());
    rows.offsets.insert(rows.offsets.end(), offsets.begin(), offsets.end());
    rows.ids.push_back(row);
  });
  rows.keys.reserve(_offsetIndex.size());
  _offsetIndex.forEach([&](const IdTypeKey& key, size_t offset) {
    IndexFile::KeyRow row;
    std::memcpy(row.id, key.id.bytes, 16);
    row.kind = key.type;
    row.flags = !shadowedKeys.empty() && shadowedKeys.contains(key) ? IndexFile::kShadowed : 0;
    row.offset = offset;
    rows.keys.push_back(row);
  });
  size_t stringBytes = 0;
  _nameIndex.forEach([&](const NameKey& key, const IdBytes&) { stringBytes += key.name.size(); });
  rows.names.reserve(_nameIndex.size());
  rows.strings.reserve(stringBytes);
  _nameIndex.forEach([&](const NameKey& key, const IdBytes& id) {
    IndexFile::FlatNameRow row;
    row.kind = key.type;
    row.flags = !shadowedNames.empty() && shadowedNames.contains(key) ? IndexFile::kShadowed : 0;
    row.from = rows.strings.size();
    row.length = static_cast<uint32_t>(key.name.size());
    rows.strings += key.name;
    std::memcpy(row.id, id.bytes, 16);
    const IdTypeKey owner{id, key.type};
    const size_t* offset = _offsetIndex.find(owner);
    const uint32_t* count = namesOf.find(owner);
    row.offset = offset != nullptr && count != nullptr && *count == 1 ? *offset : 0;
    rows.names.push_back(row);
  });
  namesOf = {};
  const std::vector<unsigned char> bytes = IndexFile::encode(origin, rows);
  IndexFile::write(file->indexPath(), bytes, mode,
                   [&](const std::function<bool()>& rename) { return file->publishIndex(rename, revision, size); });
}

bool RecordIndex::imageStill() const {
  // A section's front shows the image under the writer lock: nothing else changes it.
  if (_sectionFront != nullptr) return true;
  unsigned char bytes[layout::kStampBytes];
  return _reader && fileio::preadAll(_reader->fd, bytes, sizeof bytes, layout::kApplyMarkOffset) &&
         layout::stampOf(bytes) == static_cast<uint64_t>(_mapsRevision) << 1;
}

void RecordIndex::dropBase() const {
  auto* self = const_cast<RecordIndex*>(this);
  std::unique_lock<std::shared_mutex> hold(self->_indexMutex);
  if (!_base) return;  // another thread dropped it meanwhile
  // What a commit of another process wrote can look like a lie: the file is distrusted (and
  // removed) only when the image stood as the maps found it.
  const bool lied = _baseLied.exchange(false);
  refuseMovedImage();
  _base->distrust(_basePath, lied);
  self->dropBaseLocked();
}

void RecordIndex::recordsLied() {
  std::unique_lock<std::shared_mutex> hold(_indexMutex);
  if (_base && imageStill()) _base->distrust(_basePath, true);
  _baseLied = false;
}

void RecordIndex::dropBaseLocked() {
  if (!_base) return;
  // The maps hold what lies behind the file's end, which is newer than anything before it:
  // the stream before it is read first and they are laid over it.
  auto names = std::move(_nameIndex);
  auto keys = std::move(_offsetIndex);
  auto records = std::move(_recordOffsets);
  _nameIndex = {};
  _offsetIndex = {};
  _recordOffsets = {};
  const size_t end = baseEnd();
  const bool endedEarly = _scanEndedEarly;
  _scanEndedEarly = false;
  scan([this](size_t offset, unsigned char* out, size_t len) { return readImage(offset, out, len); },
       layout::kHeaderSize, end);
  _scanEndedEarly = _scanEndedEarly || endedEarly;
  _shadowedNames = {};
  _shadowedKeys = {};
  records.forEach([&](const IdBytes& id, const OffsetList& list) {
    std::vector<size_t> offsets;
    list.copyTo(offsets);
    OffsetList& into = _recordOffsets[id];
    for (size_t offset : offsets) into.push_back(offset);
  });
  keys.forEach([&](const IdTypeKey& key, size_t offset) { _offsetIndex[key] = offset; });
  names.forEach([&](const NameKey& key, const IdBytes& id) { _nameIndex[key] = id; });
  _base.reset();
  mapsChanged();
}

}  // namespace ostrel
