// The persisted record index: its encoder, its checked mapping and its lookups.

#include "index_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include "backends/file_io.h"
#include "byte_order.h"
#include "sha256.h"
#include "record_salvage.h"
#include "stream_layout.h"

namespace ostrel {

namespace {

constexpr char kMagic[8] = {'O', 'S', 'T', 'R', 'E', 'L', 'X', '1'};
constexpr uint32_t kFormat = 1;
constexpr size_t kDigestedHeader = 344;
constexpr size_t kTables = 7;
constexpr size_t kRowSize[kTables] = {32, 32, 48, 4, 8, 1, 1};
enum Table { kIds = 0, kKeys = 1, kNames = 2, kKinds = 3, kOffsets = 4, kStrings = 5 };
constexpr size_t kHeaderSize = IndexFile::kHeaderSize;
constexpr size_t kDigestSize = IndexFile::kDigestSize;

void sha256(const unsigned char* a, size_t aLen, const unsigned char* b, size_t bLen, unsigned char* out) {
  Sha256 digest;
  digest.add(a, aLen);
  if (bLen > 0) digest.add(b, bLen);
  digest.finish(out);
}

// The header seal at 376: the first 8 bytes of SHA-256 of the header's first 344 bytes.
constexpr size_t kSealOffset = 376;
void headerSeal(const unsigned char* h, unsigned char* out) {
  unsigned char digest[kDigestSize];
  sha256(h, kDigestedHeader, nullptr, 0, digest);
  std::memcpy(out, digest, 8);
}

// Writes the digests of a file of size bytes whose header gives its page size and count: each
// page's, the header digest over the header and page table, and the header seal.
void sealFile(unsigned char* h, size_t size, uint64_t pageSize, uint64_t pages) {
  const uint64_t dataStart = kHeaderSize + pages * kDigestSize;
  for (uint64_t p = 0; p < pages; ++p) {
    const uint64_t from = dataStart + p * pageSize;
    sha256(h + from, static_cast<size_t>(std::min<uint64_t>(pageSize, size - from)), nullptr, 0,
           h + kHeaderSize + p * kDigestSize);
  }
  sha256(h, kDigestedHeader, h + kHeaderSize, pages * kDigestSize, h + kDigestedHeader);
  headerSeal(h, h + kSealOffset);
}

// The order of memcmp over 16 id bytes, without a call per comparison: the sorts of a
// million rows spend most of their time here.
uint64_t bigEndian64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
bool idLess(const unsigned char* a, const unsigned char* b) {
  const uint64_t a0 = bigEndian64(a), b0 = bigEndian64(b);
  return a0 != b0 ? a0 < b0 : bigEndian64(a + 8) < bigEndian64(b + 8);
}

int sign(int c) { return (c > 0) - (c < 0); }

int compareIdKind(const unsigned char* id, int32_t kind, const unsigned char* otherId, int32_t otherKind) {
  int c = std::memcmp(id, otherId, 16);
  if (c != 0) return sign(c);
  return kind < otherKind ? -1 : (kind > otherKind ? 1 : 0);
}

int compareName(int32_t kind, const std::string& name, int32_t otherKind, const unsigned char* other, size_t otherLen) {
  if (kind != otherKind) return kind < otherKind ? -1 : 1;
  const size_t common = std::min(name.size(), otherLen);
  int c = common == 0 ? 0 : std::memcmp(name.data(), other, common);
  if (c != 0) return sign(c);
  return name.size() < otherLen ? -1 : (name.size() > otherLen ? 1 : 0);
}

}  // namespace

std::vector<unsigned char> IndexFile::encode(const Origin& origin, std::vector<IdRow>& ids, std::vector<KeyRow>& keys,
                                             std::vector<NameRow>& names, size_t pageSize) {
  Rows rows;
  rows.ids.reserve(ids.size());
  for (const IdRow& row : ids) {
    FlatIdRow flat{};
    std::memcpy(flat.id, row.id, 16);
    flat.first = rows.offsets.size();
    flat.count = static_cast<uint32_t>(row.offsets.size());
    rows.offsets.insert(rows.offsets.end(), row.offsets.begin(), row.offsets.end());
    rows.ids.push_back(flat);
  }
  rows.keys = keys;
  rows.names.reserve(names.size());
  for (const NameRow& row : names) {
    FlatNameRow flat{};
    flat.kind = row.kind;
    flat.flags = row.flags;
    flat.from = rows.strings.size();
    flat.length = static_cast<uint32_t>(row.name.size());
    std::memcpy(flat.id, row.id, 16);
    flat.offset = row.offset;
    rows.strings += row.name;
    rows.names.push_back(flat);
  }
  return encode(origin, rows, pageSize);
}

std::vector<unsigned char> IndexFile::encode(const Origin& origin, Rows& rows, size_t pageSize) {
  // Where each table goes: offsets are relative to the pages' start, each table 8-byte aligned.
  const uint64_t count[kTables] = {rows.ids.size(),     rows.keys.size(),    rows.names.size(), rows.keys.size(),
                                   rows.offsets.size(), rows.strings.size(), 0};
  uint64_t offset[kTables] = {};
  uint64_t dataSize = 0;
  for (size_t t = 0; t + 1 < kTables; ++t) {
    offset[t] = (dataSize + 7) & ~uint64_t(7);
    dataSize = offset[t] + count[t] * kRowSize[t];
  }
  offset[kTables - 1] = (dataSize + 7) & ~uint64_t(7);
  const uint64_t pages = (dataSize + pageSize - 1) / pageSize;
  const uint64_t dataStart = kHeaderSize + pages * kDigestSize;
  // The header and page table are filled in last, in front of the pages, in the same buffer.
  std::vector<unsigned char> out(dataStart + dataSize, 0);
  unsigned char* h = out.data();
  unsigned char* d = h + dataStart;

  // Ids and their offsets, by id bytes.
  std::sort(rows.ids.begin(), rows.ids.end(),
            [](const FlatIdRow& a, const FlatIdRow& b) { return idLess(a.id, b.id); });
  unsigned char* idRow = d + offset[kIds];
  unsigned char* offsetRow = d + offset[kOffsets];
  uint64_t firstOffset = 0;
  for (const FlatIdRow& row : rows.ids) {
    std::memcpy(idRow, row.id, 16);
    le::put64(idRow + 16, firstOffset);
    le::put32(idRow + 24, row.count);
    idRow += kRowSize[kIds];
    for (uint64_t i = 0; i < row.count; ++i, offsetRow += kRowSize[kOffsets])
      le::put64(offsetRow, rows.offsets[row.first + i]);
    firstOffset += row.count;
  }
  rows.ids = {};
  rows.offsets = {};

  // Keys by id and kind; the kind list: rows of the keys table grouped by kind, in stream
  // order within a kind.
  std::sort(rows.keys.begin(), rows.keys.end(),
            [](const KeyRow& a, const KeyRow& b) {
              if (idLess(a.id, b.id)) return true;
              return !idLess(b.id, a.id) && a.kind < b.kind;
            });
  unsigned char* keyRow = d + offset[kKeys];
  for (const KeyRow& row : rows.keys) {
    std::memcpy(keyRow, row.id, 16);
    le::put32(keyRow + 16, static_cast<uint32_t>(row.kind));
    le::put32(keyRow + 20, row.flags);
    le::put64(keyRow + 24, row.offset);
    keyRow += kRowSize[kKeys];
  }
  {
    const std::vector<KeyRow>& keys = rows.keys;
    std::vector<uint32_t> kinds(keys.size());
    for (uint32_t i = 0; i < kinds.size(); ++i) kinds[i] = i;
    std::stable_sort(kinds.begin(), kinds.end(), [&](uint32_t a, uint32_t b) {
      const int32_t ka = std::clamp(keys[a].kind, 0, 7), kb = std::clamp(keys[b].kind, 0, 7);
      return ka != kb ? ka < kb : keys[a].offset < keys[b].offset;
    });
    unsigned char* kindRow = d + offset[kKinds];
    for (uint32_t k : kinds) {
      le::put32(kindRow, k);
      kindRow += kRowSize[kKinds];
    }
    for (size_t i = 0; i < kinds.size();) {
      const int32_t kind = std::clamp(keys[kinds[i]].kind, 0, 7);
      size_t j = i;
      while (j < kinds.size() && std::clamp(keys[kinds[j]].kind, 0, 7) == kind) ++j;
      le::put64(h + 216 + 16 * kind, i);
      le::put64(h + 224 + 16 * kind, j - i);
      i = j;
    }
  }
  rows.keys = {};

  // Names by kind, then name bytes; their bytes in the same order.
  const unsigned char* strings = reinterpret_cast<const unsigned char*>(rows.strings.data());
  std::sort(rows.names.begin(), rows.names.end(), [&](const FlatNameRow& a, const FlatNameRow& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    const size_t common = std::min(a.length, b.length);
    const int c = common == 0 ? 0 : std::memcmp(strings + a.from, strings + b.from, common);
    return c != 0 ? c < 0 : a.length < b.length;
  });
  unsigned char* nameRow = d + offset[kNames];
  unsigned char* text = d + offset[kStrings];
  uint64_t stringOffset = 0;
  for (const FlatNameRow& row : rows.names) {
    le::put32(nameRow, static_cast<uint32_t>(row.kind));
    le::put32(nameRow + 4, row.flags);
    le::put64(nameRow + 8, stringOffset);
    le::put32(nameRow + 16, row.length);
    std::memcpy(nameRow + 24, row.id, 16);
    le::put64(nameRow + 40, row.offset);
    nameRow += kRowSize[kNames];
    if (row.length > 0) std::memcpy(text + stringOffset, strings + row.from, row.length);
    stringOffset += row.length;
  }
  rows.names = {};
  rows.strings = {};

  std::memcpy(h, kMagic, 8);
  le::put32(h + 8, kFormat);
  le::put32(h + 12, static_cast<uint32_t>(pageSize));
  le::put64(h + 16, origin.identity);
  le::put64(h + 24, origin.indexedEnd);
  le::put64(h + 32, origin.revision);
  le::put64(h + 40, origin.stamp);
  le::put64(h + 48, origin.anchor);
  std::memcpy(h + 56, origin.anchorDigest, kDigestSize);
  le::put64(h + 88, dataStart + dataSize);
  le::put64(h + 96, pages);
  for (size_t t = 0; t < kTables; ++t) {
    le::put64(h + 104 + 16 * t, count[t]);
    le::put64(h + 112 + 16 * t, count[t] == 0 && t == 6 ? 0 : dataStart + offset[t]);
  }
  sealFile(h, out.size(), pageSize, pages);
  return out;
}

bool IndexFile::parseHeader(const unsigned char* h, size_t fileSize, Origin& origin) {
  if (fileSize < kHeaderSize || std::memcmp(h, kMagic, 8) != 0 || le::u32(h + 8) != kFormat) return false;
  const uint32_t pageSize = le::u32(h + 12);
  if (pageSize < 4096 || pageSize > (1u << 20) || (pageSize & (pageSize - 1)) != 0) return false;
  origin.identity = le::u64(h + 16);
  origin.indexedEnd = le::u64(h + 24);
  origin.revision = le::u64(h + 32);
  origin.stamp = le::u64(h + 40);
  origin.anchor = le::u64(h + 48);
  std::memcpy(origin.anchorDigest, h + 56, kDigestSize);
  return le::u64(h + 88) == fileSize && le::u64(h + 96) <= fileSize / kDigestSize;
}

bool IndexFile::parse(size_t fileSize) {
  const unsigned char* h = _map;
  if (!parseHeader(h, fileSize, _origin)) return false;
  _pageSize = le::u32(h + 12);
  _pages = le::u64(h + 96);
  _dataStart = kHeaderSize + _pages * kDigestSize;
  const uint64_t dataBytes = fileSize - std::min<uint64_t>(fileSize, _dataStart);
  if (_dataStart > fileSize || (dataBytes + _pageSize - 1) / _pageSize != _pages) return false;
  // The tables lie one behind the other, each 8-byte aligned, as the counts place them, and the
  // last ends the file: a count that does not fit its place (a table cut short or run long, so
  // that an absence would rest on rows that are not the table's) is refused with the file.
  uint64_t placed = 0;
  for (size_t t = 0; t < kTables; ++t) {
    _tableCount[t] = le::u64(h + 104 + 16 * t);
    _tableOffset[t] = le::u64(h + 112 + 16 * t);
    if (t == kTables - 1) {
      if (_tableCount[t] != 0 || _tableOffset[t] != 0) return false;
      continue;
    }
    placed = (placed + 7) & ~uint64_t(7);
    if (_tableOffset[t] != _dataStart + placed || _tableCount[t] > dataBytes / kRowSize[t] ||
        _tableCount[t] * kRowSize[t] > dataBytes - std::min(dataBytes, placed))
      return false;
    placed += _tableCount[t] * kRowSize[t];
  }
  if (_dataStart + placed != fileSize) return false;
  // The kinds table lists every key once, in runs that follow each other in kind order.
  if (_tableCount[kKinds] != _tableCount[kKeys]) return false;
  uint64_t listed = 0;
  for (size_t k = 0; k < 8; ++k) {
    _kindFirst[k] = le::u64(h + 216 + 16 * k);
    _kindCount[k] = le::u64(h + 224 + 16 * k);
    if (_kindCount[k] == 0) continue;
    if (_kindFirst[k] != listed || _kindCount[k] > _tableCount[kKinds] - listed) return false;
    listed += _kindCount[k];
  }
  if (listed != _tableCount[kKinds]) return false;
  unsigned char digest[kDigestSize];
  sha256(h, kDigestedHeader, h + kHeaderSize, _pages * kDigestSize, digest);
  if (std::memcmp(digest, h + kDigestedHeader, kDigestSize) != 0) return false;
  _pageState = std::make_unique<std::atomic<uint8_t>[]>(_pages);
  for (uint64_t p = 0; p < _pages; ++p) _pageState[p].store(0, std::memory_order_relaxed);
  return true;
}

namespace {
// Whether the index file described by st may be believed beside a database of that owner and
// mode: a regular file of the database's owner (or ours), writable by no one the database does
// not already let write.
bool trustworthy(const struct stat& st, uid_t databaseOwner, mode_t databaseMode) {
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_uid != databaseOwner && st.st_uid != ::geteuid()) return false;
  const mode_t writable = st.st_mode & (S_IWGRP | S_IWOTH);
  return (writable & ~databaseMode) == 0;
}
}  // namespace

std::shared_ptr<const IndexFile> IndexFile::open(const std::string& path, uid_t databaseOwner, mode_t databaseMode) {
  const int fd = fileio::fs().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  std::shared_ptr<IndexFile> file(new IndexFile());
  if (fileio::fs().fstat(fd, &st) != 0 || !trustworthy(st, databaseOwner, databaseMode) ||
      st.st_size < static_cast<off_t>(kHeaderSize)) {
    fileio::fs().close(fd);
    return nullptr;
  }
  void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  fileio::fs().close(fd);
  if (map == MAP_FAILED) return nullptr;
  file->_map = static_cast<const unsigned char*>(map);
  file->_length = static_cast<size_t>(st.st_size);
  file->_device = st.st_dev;
  file->_inode = st.st_ino;
  // Lookups touch a few scattered rows: reading ahead around each would read what is not used.
  ::madvise(map, file->_length, MADV_RANDOM);
  if (!file->parse(file->_length)) return nullptr;
  return file;
}

IndexFile::~IndexFile() {
  if (_map != nullptr) ::munmap(const_cast<unsigned char*>(_map), _length);
}

bool IndexFile::stillAt(const std::string& path) const {
  struct stat st;
  return fileio::fs().lstat(path.c_str(), &st) == 0 && st.st_dev == _device && st.st_ino == _inode;
}

std::string IndexFile::headerDigest() const {
  return std::string(reinterpret_cast<const char*>(_map + kDigestedHeader), kDigestSize);
}

const unsigned char* IndexFile::at(uint64_t offset, uint64_t len) const {
  if (offset < _dataStart || offset > _length || len > _length - offset) return nullptr;
  if (len == 0) return _map + offset;
  const uint64_t first = (offset - _dataStart) / _pageSize, last = (offset + len - 1 - _dataStart) / _pageSize;
  for (uint64_t p = first; p <= last; ++p) {
    uint8_t state = _pageState[p].load(std::memory_order_acquire);
    if (state == 0) {
      const uint64_t from = _dataStart + p * _pageSize;
      const size_t pageLen = static_cast<size_t>(std::min<uint64_t>(_pageSize, _length - from));
      unsigned char digest[kDigestSize];
      sha256(_map + from, pageLen, nullptr, 0, digest);
      state = std::memcmp(digest, _map + kHeaderSize + p * kDigestSize, kDigestSize) == 0 ? 1 : 2;
      _pageState[p].store(state, std::memory_order_release);
    }
    if (state != 1) return nullptr;
  }
  return _map + offset;
}

const unsigned char* IndexFile::peek(uint64_t offset, uint64_t len) const {
  if (offset < _dataStart || offset > _length || len > _length - offset) return nullptr;
  return _map + offset;
}

const unsigned char* IndexFile::row(int table, uint64_t index, bool checked) const {
  if (index >= _tableCount[table]) return nullptr;
  const uint64_t offset = _tableOffset[table] + index * kRowSize[table];
  return checked ? at(offset, kRowSize[table]) : peek(offset, kRowSize[table]);
}

IndexFile::Key IndexFile::keyAt(const unsigned char* r) const {
  Key key;
  std::memcpy(key.id, r, 16);
  key.kind = le::i32(r + 16);
  key.flags = le::u32(r + 20);
  key.offset = le::u64(r + 24);
  return key;
}

IndexFile::Result IndexFile::rowsAround(int table, uint64_t index, const std::function<bool(const unsigned char*)>& add) const {
  for (uint64_t at : {index - 1, index}) {
    if (at >= _tableCount[table]) continue;  // before the first row (index 0 wraps) or past the last
    const unsigned char* r = row(table, at, true);
    if (r == nullptr || !add(r)) return Broken;
  }
  return Absent;
}

IndexFile::Result IndexFile::lowerBound(int table, const RowOrder& order, uint64_t& index) const {
  auto search = [&](bool checked, uint64_t& found) {
    uint64_t low = 0, high = _tableCount[table];
    while (low < high) {
      const uint64_t mid = low + (high - low) / 2;
      const unsigned char* r = row(table, mid, checked);
      const int c = r == nullptr ? kUnreadable : order(r, checked);
      if (c == kUnreadable) return false;
      if (c <= 0) high = mid;
      else low = mid + 1;
    }
    found = low;
    return true;
  };
  // The row found, or the two it falls between, checked against their pages' digests. The
  // table was written sorted: two sound rows next to each other that bracket the key answer for
  // the whole table, whatever the pages passed on the way hold.
  auto bracketed = [&](uint64_t at) {
    if (at < _tableCount[table]) {
      const unsigned char* r = row(table, at, true);
      const int c = r == nullptr ? kUnreadable : order(r, true);
      if (c == kUnreadable || c > 0) return false;
      if (c == 0) return true;
    }
    if (at == 0) return true;
    const unsigned char* r = row(table, at - 1, true);
    const int c = r == nullptr ? kUnreadable : order(r, true);
    return c != kUnreadable && c > 0;
  };
  // The way is found through the map as it lies, so that a lookup checks the page its answer
  // rests on and not every page a search passes. When the bracket does not hold (a page on the
  // way is damaged), the search is made again with every page it reads checked.
  uint64_t at = 0;
  if (!(search(false, at) && bracketed(at)) && !search(true, at)) return Broken;
  index = at;
  if (at >= _tableCount[table]) return Absent;
  const unsigned char* r = row(table, at, true);
  if (r == nullptr) return Broken;
  const int c = order(r, true);
  return c == kUnreadable ? Broken : (c == 0 ? Found : Absent);
}

IndexFile::Result IndexFile::findName(int kind, const std::string& name, Key& out, std::vector<NameRow>* around) const {
  // The name of a row as the row gives it (checked or not as the row was); false when its
  // string lies outside the strings table.
  auto textOf = [&](const unsigned char* r, bool checked, const unsigned char*& text, uint64_t& length) {
    const uint64_t from = le::u64(r + 8);
    length = le::u32(r + 16);
    if (from > _tableCount[kStrings] || length > _tableCount[kStrings] - from) return false;
    const uint64_t offset = _tableOffset[kStrings] + from;
    text = checked ? at(offset, length) : peek(offset, length);
    return text != nullptr;
  };
  auto order = [&](const unsigned char* r, bool checked) {
    const unsigned char* text = nullptr;
    uint64_t length = 0;
    if (!textOf(r, checked, text, length)) return kUnreadable;
    return compareName(kind, name, le::i32(r), text, length);
  };
  uint64_t index = 0;
  const Result result = lowerBound(kNames, order, index);
  auto keyOf = [&](const unsigned char* r, Key& key) {
    std::memcpy(key.id, r + 24, 16);
    key.flags = le::u32(r + 4);
    key.offset = le::u64(r + 40);
  };
  if (result == Found) keyOf(row(kNames, index, true), out);
  if (result != Absent || around == nullptr) return result;
  // The rows an absence rests on, for the caller to hold against the image.
  return rowsAround(kNames, index, [&](const unsigned char* r) {
    const unsigned char* text = nullptr;
    uint64_t length = 0;
    if (!textOf(r, true, text, length)) return false;
    NameRow neighbour{};
    neighbour.kind = le::i32(r);
    neighbour.name.assign(reinterpret_cast<const char*>(text), length);
    Key key;
    keyOf(r, key);
    std::memcpy(neighbour.id, key.id, 16);
    neighbour.flags = key.flags;
    neighbour.offset = key.offset;
    around->push_back(std::move(neighbour));
    return true;
  });
}

IndexFile::Result IndexFile::findKey(const unsigned char* id, int kind, Key& out, std::vector<Key>* around) const {
  auto order = [&](const unsigned char* r, bool) { return compareIdKind(id, kind, r, le::i32(r + 16)); };
  uint64_t index = 0;
  const Result result = lowerBound(kKeys, order, index);
  if (result == Found) out = keyAt(row(kKeys, index, true));
  if (result != Absent || around == nullptr) return result;
  return rowsAround(kKeys, index, [&](const unsigned char* r) {
    around->push_back(keyAt(r));
    return true;
  });
}

IndexFile::Result IndexFile::findRecords(const unsigned char* id, std::vector<size_t>& out,
                                        std::vector<Key>* around) const {
  auto order = [&](const unsigned char* r, bool) { return sign(std::memcmp(id, r, 16)); };
  // The offsets an id row lists; null when they lie outside the offsets table or fail a digest.
  auto offsetsOf = [&](const unsigned char* r, uint64_t& count) -> const unsigned char* {
    const uint64_t first = le::u64(r + 16);
    count = le::u32(r + 24);
    if (first > _tableCount[kOffsets] || count > _tableCount[kOffsets] - first) return nullptr;
    return at(_tableOffset[kOffsets] + first * 8, count * 8);
  };
  uint64_t index = 0;
  const Result result = lowerBound(kIds, order, index);
  if (result == Absent && around != nullptr) {
    return rowsAround(kIds, index, [&](const unsigned char* r) {
      uint64_t count = 0;
      const unsigned char* offsets = offsetsOf(r, count);
      if (offsets == nullptr) return false;
      Key neighbour{};
      std::memcpy(neighbour.id, r, 16);
      neighbour.offset = count > 0 ? le::u64(offsets) : 0;
      around->push_back(neighbour);
      return true;
    });
  }
  if (result != Found) return result;
  uint64_t count = 0;
  const unsigned char* offsets = offsetsOf(row(kIds, index, true), count);
  if (offsets == nullptr) return Broken;
  for (uint64_t i = 0; i < count; ++i) out.push_back(static_cast<size_t>(le::u64(offsets + 8 * i)));
  return Found;
}

IndexFile::Result IndexFile::forEachOfKind(int kind, const std::function<bool(const Key&)>& f) const {
  if (kind < 0 || kind > 7) return Absent;
  // A run lists its keys in stream order: their name records' offsets ascend strictly, so a
  // run that lists a key twice (in the place of another) is refused.
  uint64_t after = 0;
  for (uint64_t i = 0; i < _kindCount[kind]; ++i) {
    const unsigned char* k = row(kKinds, _kindFirst[kind] + i);
    const unsigned char* r = k == nullptr ? nullptr : row(kKeys, le::u32(k));
    if (r == nullptr || le::i32(r + 16) != kind) return Broken;
    const Key key = keyAt(r);
    if (i > 0 && key.offset <= after) return Broken;
    after = key.offset;
    if (!f(key)) break;
  }
  return Found;
}

bool IndexFile::digestOf(const ReadImage& readImage, uint64_t offset, uint64_t len, unsigned char* out) {
  Sha256 digest;
  std::vector<unsigned char> buffer(static_cast<size_t>(std::min<uint64_t>(len, 1 << 20)));
  for (uint64_t done = 0; done < len;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), len - done));
    if (!readImage(offset + done, buffer.data(), n)) return false;
    digest.add(buffer.data(), n);
    done += n;
  }
  digest.finish(out);
  return true;
}

bool IndexFile::reseal(std::vector<unsigned char>& bytes) {
  if (bytes.size() < kHeaderSize) return false;
  unsigned char* h = bytes.data();
  const uint64_t pageSize = le::u32(h + 12), pages = le::u64(h + 96);
  if (pageSize == 0 || pages > bytes.size() / kDigestSize) return false;
  const uint64_t dataStart = kHeaderSize + pages * kDigestSize;
  if (dataStart > bytes.size() || (bytes.size() - dataStart + pageSize - 1) / pageSize != pages) return false;
  sealFile(h, bytes.size(), pageSize, pages);
  return true;
}

bool IndexFile::describes(const Origin& origin, uint64_t identity, uint64_t revision, uint64_t size,
                          const ReadImage& readImage) {
  if (origin.identity != identity || origin.revision > revision || origin.indexedEnd > size ||
      origin.indexedEnd < layout::kHeaderSize)
    return false;
  // The same revision is the same image: its stream cannot have grown.
  if (origin.revision == revision && origin.indexedEnd != size) return false;
  if (origin.indexedEnd == layout::kHeaderSize) return origin.anchor == 0;
  if (origin.anchor < layout::kHeaderSize || origin.anchor >= origin.indexedEnd ||
      origin.indexedEnd - origin.anchor < layout::kRecordHeaderSize)
    return false;
  // The anchor is a record as the library writes it, ending exactly at the indexed end.
  unsigned char header[layout::kRecordHeaderSize];
  size_t next = 0;
  if (!readImage(origin.anchor, header, sizeof header) || !salvage::plausibleRecordHeader(header) ||
      !layout::nextRecord(origin.anchor, header, origin.indexedEnd, next) || next != origin.indexedEnd)
    return false;
  unsigned char digest[kDigestSize];
  return digestOf(readImage, origin.anchor, origin.indexedEnd - origin.anchor, digest) &&
         std::memcmp(digest, origin.anchorDigest, kDigestSize) == 0;
}

namespace {
std::mutex g_distrustedMutex;
std::set<std::string> g_distrusted;  // header digests
}  // namespace

void IndexFile::distrust(const std::string& path, bool remove) const {
  {
    std::lock_guard<std::mutex> hold(g_distrustedMutex);
    g_distrusted.insert(headerDigest());
  }
  if (remove && stillAt(path)) fileio::fs().unlink(path.c_str());  // a reader may not be allowed to
}

bool IndexFile::distrusted() const {
  return isDistrusted(headerDigest());
}

bool IndexFile::isDistrusted(const std::string& headerDigest) {
  std::lock_guard<std::mutex> hold(g_distrustedMutex);
  return g_distrusted.count(headerDigest) != 0;
}

uint64_t IndexFile::trustedEnd(const std::string& path, uid_t databaseOwner, mode_t databaseMode, uint64_t identity,
                               uint64_t revision, uint64_t size, const ReadImage& readImage) {
  // A writer needs the header alone: a sealed one is read and checked by itself, without the
  // page table (which at a million users is a third of a megabyte to digest). A file of an
  // earlier writer, without the seal, is opened and checked whole.
  Origin origin;
  std::string digest;
  const int sealed = readSealedHeader(path, databaseOwner, databaseMode, origin, digest);
  if (sealed < 0) return 0;
  if (sealed == 0) {
    std::shared_ptr<const IndexFile> file = open(path, databaseOwner, databaseMode);
    if (!file) return 0;
    origin = file->origin();
    digest = file->headerDigest();
  }
  if (isDistrusted(digest) || !describes(origin, identity, revision, size, readImage)) return 0;
  return origin.indexedEnd;
}

int IndexFile::readSealedHeader(const std::string& path, uid_t databaseOwner, mode_t databaseMode, Origin& origin,
                                std::string& headerDigest) {
  const int fd = fileio::fs().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  unsigned char h[kHeaderSize];
  const bool read = fileio::fs().fstat(fd, &st) == 0 && trustworthy(st, databaseOwner, databaseMode) &&
                    st.st_size >= static_cast<off_t>(kHeaderSize) && fileio::preadAll(fd, h, kHeaderSize, 0);
  fileio::fs().close(fd);
  if (!read || !parseHeader(h, static_cast<size_t>(st.st_size), origin)) return -1;
  static constexpr unsigned char kUnsealed[8] = {};
  if (std::memcmp(h + kSealOffset, kUnsealed, 8) == 0) return 0;
  unsigned char seal[8];
  headerSeal(h, seal);
  if (std::memcmp(seal, h + kSealOffset, 8) != 0) return -1;
  headerDigest.assign(reinterpret_cast<const char*>(h + kDigestedHeader), kDigestSize);
  return 1;
}

namespace {
// Whether name is "<base>." followed by eight hex digits: a temporary of write().
bool isTemporaryOf(const std::string& name, const std::string& base) {
  if (name.size() != base.size() + 9 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '.')
    return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(base.size()) + 1, name.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Removes the temporaries a killed writer left beside the index at path; a live writer's
// temporary is younger than staleAfter seconds and stays.
void removeStaleTemporaries(const std::string& path, int staleAfter) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  const time_t now = ::time(nullptr);
  std::vector<std::string> stale;
  while (const struct dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (!isTemporaryOf(name, base)) continue;
    struct stat st;
    if (::fstatat(::dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || now - st.st_mtime < staleAfter)
      continue;
    stale.push_back(dir + "/" + name);
  }
  ::closedir(listing);
  for (const std::string& name : stale) fileio::fs().unlink(name.c_str());
}
}  // namespace

bool IndexFile::write(const std::string& path, const std::vector<unsigned char>& bytes, mode_t mode,
                      const std::function<bool(const std::function<bool()>& rename)>& publish,
                      int staleAfter) {
  std::random_device random;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
  const std::string temporary = path + suffix;
  const int fd = fileio::fs().open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = fileio::fs().fchmod(fd, mode & 0666) == 0 && fileio::pwriteAll(fd, bytes.data(), bytes.size(), 0) &&
            fileio::syncData(fd);
  fileio::fs().close(fd);
  ok = ok && publish([&] { return fileio::fs().rename(temporary.c_str(), path.c_str()) == 0; });
  if (!ok) fileio::fs().unlink(temporary.c_str());
  if (ok) removeStaleTemporaries(path, staleAfter);
  return ok;
}

}  // namespace ostrel
