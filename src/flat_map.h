#pragma once
// A hash map in one flat allocation: open addressing with linear probing, the entries inline in
// one array and a control byte per slot behind it (empty, erased, or 7 bits of the entry's hash,
// so that most probes compare one byte instead of a key). It serves the record index, which
// holds a few entries per entity of an image and must build them for a million entities in a
// second or two: no node, and no allocation, per entry.
//
// Iteration runs in slot order. Inserting and erasing leave every other entry where it is (an
// erased slot becomes a marker that probes walk over); only a rehash moves entries, and each
// rehash raises layoutVersion(), so a caller that relies on the iteration order can tell when
// it changed. References to entries stay valid until the next insertion or rehash.
//
// Thread safety: none of its own; a const map may be read from several threads at once.
//
// Why not boost::unordered_flat_map or absl::flat_hash_map (bench/flat_map_bench measures all
// three on the index's own entries, the libraries given the same huge-page advice): after a
// reserve this table holds four entries in five slots whatever the count, while both libraries
// round their slots up to a power of two and end anywhere from seven in eight to under half
// full. At 100,000 entities they keep about 2% fewer bytes per entry than this table; at a
// million about 1.6 times as many (id->offsets: 121 bytes here, 191 and 203 there). Builds,
// hits and erases come out within 2.5x either way: the libraries mostly ahead at 100,000,
// about level at a million. Lookups that miss are where the libraries lead, 2.5 to 10 times:
// they test sixteen tags at once where this table probes one slot at a time at up to 80% load.
// That probe is the thing to improve here. The index also needs layoutVersion() to tell a
// rehash, which neither library reports.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace ostrel {

template <class Key, class Value, class Hash>
class FlatHashMap {
 public:
  struct Entry {
    Key key;
    Value value;
  };

  FlatHashMap() = default;
  FlatHashMap(const FlatHashMap& other) { *this = other; }
  FlatHashMap(FlatHashMap&& other) noexcept { swap(other); }
  FlatHashMap& operator=(const FlatHashMap& other) {
    if (this == &other) return *this;
    FlatHashMap copy;
    copy.allocate(other._capacity);
    for (size_t slot = 0; slot < other._capacity; ++slot) {
      if (!isFull(other._control[slot])) continue;
      new (&copy._entries[slot]) Entry(other._entries[slot]);
      copy._control[slot] = other._control[slot];
      ++copy._size;
    }
    copy._used = copy._size;
    // Erased markers are not copied, so the copy probes no further than the original did.
    copy._layoutVersion = other._layoutVersion + 1;
    swap(copy);
    return *this;
  }
  FlatHashMap& operator=(FlatHashMap&& other) noexcept {
    FlatHashMap moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~FlatHashMap() { release(); }

  void swap(FlatHashMap& other) noexcept {
    std::swap(_entries, other._entries);
    std::swap(_control, other._control);
    std::swap(_capacity, other._capacity);
    std::swap(_size, other._size);
    std::swap(_used, other._used);
    std::swap(_layoutVersion, other._layoutVersion);
  }

  size_t size() const { return _size; }
  bool empty() const { return _size == 0; }
  size_t capacity() const { return _capacity; }
  uint64_t layoutVersion() const { return _layoutVersion; }
  // Bytes of the one allocation (entries and control bytes), not counting what entries own.
  size_t allocatedBytes() const { return _capacity * (sizeof(Entry) + 1); }

  // Room for n entries without a rehash.
  void reserve(size_t n) {
    if (n > maxUsed(_capacity)) rehash(capacityFor(n));
  }
  // Drops every entry and keeps the allocation.
  void clear() {
    for (size_t slot = 0; slot < _capacity; ++slot) {
      if (isFull(_control[slot])) _entries[slot].~Entry();
      _control[slot] = kEmpty;
    }
    _size = 0;
    _used = 0;
  }

  Value* find(const Key& key) {
    const size_t slot = lookUp(key);
    return slot == kNone ? nullptr : &_entries[slot].value;
  }
  const Value* find(const Key& key) const { return const_cast<FlatHashMap*>(this)->find(key); }
  bool contains(const Key& key) const { return lookUp(key) != kNone; }

  // The value under key, default-constructed and inserted when absent.
  Value& operator[](const Key& key) {
    const uint64_t hash = mixedHash(key);
    size_t slot = lookUp(key, hash);
    if (slot != kNone) return _entries[slot].value;
    if (_used + 1 > maxUsed(_capacity)) {
      rehash(capacityFor(_size + 1 > _size * 2 ? _size + 1 : _size * 2));
    }
    slot = home(hash);
    while (isFull(_control[slot])) slot = next(slot);
    if (_control[slot] == kEmpty) ++_used;  // an erased marker taken over was counted already
    new (&_entries[slot]) Entry{key, Value()};
    _control[slot] = tag(hash);
    ++_size;
    return _entries[slot].value;
  }

  bool erase(const Key& key) {
    const size_t slot = lookUp(key);
    if (slot == kNone) return false;
    eraseSlot(slot);
    return true;
  }

  // Calls f(key, value) for every entry in slot order.
  template <class F>
  void forEach(F&& f) const {
    for (size_t slot = 0; slot < _capacity; ++slot)
      if (isFull(_control[slot])) f(_entries[slot].key, _entries[slot].value);
  }
  // Erases the first entry, in slot order, for which pred(key, value) holds; whether one did.
  template <class P>
  bool eraseFirst(P&& pred) {
    for (size_t slot = 0; slot < _capacity; ++slot) {
      if (isFull(_control[slot]) && pred(_entries[slot].key, _entries[slot].value)) {
        eraseSlot(slot);
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr uint8_t kEmpty = 0;
  static constexpr uint8_t kErased = 1;
  static constexpr size_t kNone = ~size_t(0);
  static bool isFull(uint8_t control) { return (control & 0x80) != 0; }
  static uint8_t tag(uint64_t hash) { return static_cast<uint8_t>(0x80 | (hash & 0x7f)); }
  // At most four slots in five hold an entry or an erased marker: linear probes stay short.
  static size_t maxUsed(size_t capacity) { return capacity - capacity / 5; }
  static size_t capacityFor(size_t n) {
    size_t capacity = n + n / 4 + 1;
    return capacity < 8 ? 8 : capacity;
  }

  // The caller's hash, finished with a full mix: the slot is taken from its high bits and the
  // tag from its low ones, and hashes such as polynomials over bytes leave either side weak.
  static uint64_t mixedHash(const Key& key) {
    uint64_t h = static_cast<uint64_t>(Hash()(key));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
  }
  // Any capacity works: the slot is the hash scaled into it, not masked.
  size_t home(uint64_t hash) const {
    return static_cast<size_t>((static_cast<unsigned __int128>(hash) * _capacity) >> 64);
  }
  size_t next(size_t slot) const { return slot + 1 == _capacity ? 0 : slot + 1; }

  size_t lookUp(const Key& key) const { return _capacity == 0 ? kNone : lookUp(key, mixedHash(key)); }
  size_t lookUp(const Key& key, uint64_t hash) const {
    if (_capacity == 0) return kNone;
    const uint8_t wanted = tag(hash);
    // Four slots in five at most are used, so an empty slot ends every probe.
    for (size_t slot = home(hash);; slot = next(slot)) {
      const uint8_t control = _control[slot];
      if (control == kEmpty) return kNone;
      if (control == wanted && _entries[slot].key == key) return slot;
    }
  }

  void eraseSlot(size_t slot) {
    _entries[slot].~Entry();
    _control[slot] = kErased;
    --_size;
  }

  void allocate(size_t capacity) {
    _capacity = capacity;
    _entries = nullptr;
    _control = nullptr;
    if (capacity == 0) return;
    const size_t bytes = capacity * (sizeof(Entry) + 1);
    _entries = static_cast<Entry*>(::operator new(bytes, std::align_val_t(alignof(Entry))));
    _control = reinterpret_cast<uint8_t*>(_entries + capacity);
    preferHugePages(_entries, bytes);
    std::memset(_control, kEmpty, capacity);
  }

  // A table of many megabytes asks for huge pages where the system gives them on request:
  // with small pages nearly every probe of a large table misses the address cache, and filling
  // it faults one page at a time.
  static void preferHugePages(void* at, size_t bytes) {
    constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(at) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(at) + bytes) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }

  void release() {
    if (_entries == nullptr) return;
    for (size_t slot = 0; slot < _capacity; ++slot)
      if (isFull(_control[slot])) _entries[slot].~Entry();
    ::operator delete(_entries, std::align_val_t(alignof(Entry)));
    _entries = nullptr;
    _control = nullptr;
    _capacity = 0;
  }

  void rehash(size_t capacity) {
    FlatHashMap bigger;
    bigger.allocate(capacity);
    for (size_t slot = 0; slot < _capacity; ++slot) {
      if (!isFull(_control[slot])) continue;
      Entry& entry = _entries[slot];
      const uint64_t hash = mixedHash(entry.key);
      size_t to = bigger.home(hash);
      while (bigger._control[to] != kEmpty) to = bigger.next(to);
      new (&bigger._entries[to]) Entry(std::move(entry));
      bigger._control[to] = tag(hash);
    }
    bigger._size = _size;
    bigger._used = _size;
    bigger._layoutVersion = _layoutVersion + 1;
    swap(bigger);
  }

  Entry* _entries = nullptr;   // _capacity entries, then _capacity control bytes
  uint8_t* _control = nullptr;
  size_t _capacity = 0;
  size_t _size = 0;             // entries held
  size_t _used = 0;             // entries held plus erased markers
  uint64_t _layoutVersion = 0;
};

}  // namespace ostrel
