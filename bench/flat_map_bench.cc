// The record index's hash map beside the two maintained flat maps Debian ships
// (boost::unordered_flat_map and absl::flat_hash_map), each holding the index's three kinds of
// entry with the index's own key types and hash functions: name -> id, (id, kind) -> offset,
// and id -> offsets of the entity's records. At 100,000 and 1,000,000 entities: build (a reserve,
// then every entry inserted, as a scan does), lookups that hit and that miss in random order,
// and the erase of one entry in ten. Figures are per operation; the table ends with the bytes
// per entry each map asked its allocator for: our map's one allocation (allocatedBytes()), and
// for the libraries what a counting allocator saw. Names are short and an entity has four
// offsets, so the entries own nothing outside the table and these bytes are all a map keeps.
//
// Times are CPU time, which other work on a shared machine disturbs less than wall time.
//
//   flat_map_bench [--entities=N[,N...]] [--small-pages] [benchmark flags]

#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <boost/unordered/unordered_flat_map.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "flat_map.h"

namespace {

// The index's private key and value types, as it declares them.
struct IdBytes {
  unsigned char bytes[16];
  bool operator==(const IdBytes& other) const { return std::memcmp(bytes, other.bytes, 16) == 0; }
};
struct IdBytesHash {
  size_t operator()(const IdBytes& key) const {
    uint64_t low, high;
    std::memcpy(&low, key.bytes, 8);
    std::memcpy(&high, key.bytes + 8, 8);
    return static_cast<size_t>(low ^ (high * 0x9e3779b97f4a7c15ull));
  }
};
struct NameKey {
  int type;
  std::string name;
  bool operator==(const NameKey& other) const { return type == other.type && name == other.name; }
};
struct NameKeyHash {
  size_t operator()(const NameKey& key) const {
    uint64_t h = static_cast<uint64_t>(std::hash<int>()(key.type));
    uint64_t s = std::hash<std::string>()(key.name);
    return static_cast<size_t>(h ^ (s + 0x9e3779b9ull + (h << 6) + (h >> 2)));
  }
};
struct IdTypeKey {
  IdBytes id;
  int32_t type;
  bool operator==(const IdTypeKey& other) const { return type == other.type && id == other.id; }
};
struct IdTypeKeyHash {
  size_t operator()(const IdTypeKey& key) const {
    return IdBytesHash()(key.id) ^ (static_cast<uint64_t>(static_cast<uint32_t>(key.type)) * 0xc2b2ae3d27d4eb4full);
  }
};
class OffsetList {
 public:
  void push_back(size_t offset) {
    if (_size < kInPlace) _inPlace[_size] = offset;
    else _more.push_back(offset);
    ++_size;
  }
  uint32_t size() const { return _size; }

 private:
  static constexpr uint32_t kInPlace = 6;
  uint32_t _size = 0;
  uint64_t _inPlace[kInPlace];
  std::vector<uint64_t> _more;
};
constexpr size_t kOffsetsPerEntity = 4;

// Bytes the libraries' maps hold through CountingAllocator.
size_t g_allocated = 0;
// CountingAllocator gives the libraries' tables the page advice our map gives its own: a table
// of many megabytes asks for huge pages. Without it a large table's build pays a fault per
// small page and its lookups miss the address cache far more often (pass --small-pages to see
// the difference).
bool g_hugePages = true;
void preferHugePages(void* at, size_t bytes) {
  constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(at) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(at) + bytes) & ~(kHugePage - 1);
  if (g_hugePages && end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}
template <class T>
struct CountingAllocator {
  using value_type = T;
  CountingAllocator() = default;
  template <class U>
  CountingAllocator(const CountingAllocator<U>&) {}
  T* allocate(size_t n) {
    g_allocated += n * sizeof(T);
    T* at = std::allocator<T>().allocate(n);
    preferHugePages(at, n * sizeof(T));
    return at;
  }
  void deallocate(T* at, size_t n) {
    g_allocated -= n * sizeof(T);
    std::allocator<T>().deallocate(at, n);
  }
  friend bool operator==(const CountingAllocator&, const CountingAllocator&) { return true; }
  friend bool operator!=(const CountingAllocator&, const CountingAllocator&) { return false; }
};

// One interface over the three maps: what the index does with them.
template <class K, class V, class H>
struct Ours {
  static constexpr const char* kName = "ours";
  ostrel::FlatHashMap<K, V, H> map;
  void reserve(size_t n) { map.reserve(n); }
  V& operator[](const K& key) { return map[key]; }
  bool contains(const K& key) const { return map.find(key) != nullptr; }
  void erase(const K& key) { map.erase(key); }
  size_t bytes() const { return map.allocatedBytes(); }
};
// The libraries' maps share one interface, their bytes counted by CountingAllocator.
template <class LibraryMap>
struct Library {
  LibraryMap map;
  void reserve(size_t n) { map.reserve(n); }
  auto& operator[](const typename LibraryMap::key_type& key) { return map[key]; }
  bool contains(const typename LibraryMap::key_type& key) const { return map.find(key) != map.end(); }
  void erase(const typename LibraryMap::key_type& key) { map.erase(key); }
  size_t bytes() const { return g_allocated; }
};
template <class K, class V, class H>
struct Boost : Library<boost::unordered_flat_map<K, V, H, std::equal_to<K>, CountingAllocator<std::pair<const K, V>>>> {
  static constexpr const char* kName = "boost";
};
template <class K, class V, class H>
struct Absl : Library<absl::flat_hash_map<K, V, H, std::equal_to<K>, CountingAllocator<std::pair<const K, V>>>> {
  static constexpr const char* kName = "absl";
};

// The entities of one size: their ids and names, as many that are not there, and a random
// order to visit them in.
struct Entities {
  std::vector<IdBytes> ids, missingIds;
  std::vector<NameKey> names, missingNames;
  std::vector<IdTypeKey> idTypes, missingIdTypes;
  std::vector<uint32_t> order;
};

const Entities& entities(size_t n) {
  static std::map<size_t, std::unique_ptr<Entities>> made;
  auto& slot = made[n];
  if (slot) return *slot;
  slot = std::make_unique<Entities>();
  Entities& e = *slot;
  std::mt19937_64 random(n);
  auto randomId = [&] {
    IdBytes id;
    const uint64_t low = random(), high = random();
    std::memcpy(id.bytes, &low, 8);
    std::memcpy(id.bytes + 8, &high, 8);
    return id;
  };
  char text[32];
  for (size_t i = 0; i < n; ++i) {
    const int type = 1 + static_cast<int>(i % 4);
    e.ids.push_back(randomId());
    e.missingIds.push_back(randomId());
    std::snprintf(text, sizeof text, "user%07zu", i);
    e.names.push_back(NameKey{type, text});
    std::snprintf(text, sizeof text, "nobody%07zu", i);
    e.missingNames.push_back(NameKey{type, text});
    e.idTypes.push_back(IdTypeKey{e.ids.back(), type});
    e.missingIdTypes.push_back(IdTypeKey{e.missingIds.back(), type});
    e.order.push_back(static_cast<uint32_t>(i));
  }
  std::shuffle(e.order.begin(), e.order.end(), random);
  return e;
}

// The index's three maps: their types, their keys, and how the scan fills them.
template <class K, class V, class H, std::vector<K> Entities::*kKeys, std::vector<K> Entities::*kMissingKeys>
struct MapKind {
  template <template <class, class, class> class M>
  using Map = M<K, V, H>;
  static const K& key(const Entities& e, size_t i) { return (e.*kKeys)[i]; }
  static const K& missingKey(const Entities& e, size_t i) { return (e.*kMissingKeys)[i]; }
};
struct NameMap : MapKind<NameKey, IdBytes, NameKeyHash, &Entities::names, &Entities::missingNames> {
  static constexpr const char* kName = "name->id";
  template <class Map>
  static void insert(Map& map, const Entities& e, size_t i) { map[e.names[i]] = e.ids[i]; }
};
struct OffsetMap : MapKind<IdTypeKey, size_t, IdTypeKeyHash, &Entities::idTypes, &Entities::missingIdTypes> {
  static constexpr const char* kName = "(id,kind)->offset";
  template <class Map>
  static void insert(Map& map, const Entities& e, size_t i) { map[e.idTypes[i]] = i * 2048; }
};
struct RecordsMap : MapKind<IdBytes, OffsetList, IdBytesHash, &Entities::ids, &Entities::missingIds> {
  static constexpr const char* kName = "id->offsets";
  template <class Map>
  static void insert(Map& map, const Entities& e, size_t i) {
    OffsetList& list = map[e.ids[i]];
    for (size_t k = 0; k < kOffsetsPerEntity; ++k) list.push_back(i * 2048 + k * 512);
  }
};

template <class Map, class Kind>
std::unique_ptr<Map> built(const Entities& e) {
  auto map = std::make_unique<Map>();
  map->reserve(e.ids.size());
  for (size_t i = 0; i < e.ids.size(); ++i) Kind::insert(*map, e, i);
  return map;
}

template <template <class, class, class> class M, class Kind>
void buildCase(benchmark::State& state) {
  using Map = typename Kind::template Map<M>;
  const Entities& e = entities(static_cast<size_t>(state.range(0)));
  double bytesPerEntry = 0;
  for (auto _ : state) {
    state.PauseTiming();
    g_allocated = 0;
    auto map = std::make_unique<Map>();
    state.ResumeTiming();
    map->reserve(e.ids.size());
    for (size_t i = 0; i < e.ids.size(); ++i) Kind::insert(*map, e, i);
    state.PauseTiming();
    bytesPerEntry = static_cast<double>(map->bytes()) / e.ids.size();
    map.reset();
    state.ResumeTiming();
  }
  state.counters["ops"] = static_cast<double>(e.ids.size());
  state.counters["bytes_per_entry"] = bytesPerEntry;
}

template <template <class, class, class> class M, class Kind, bool kHits>
void lookUpCase(benchmark::State& state) {
  using Map = typename Kind::template Map<M>;
  const Entities& e = entities(static_cast<size_t>(state.range(0)));
  auto map = built<Map, Kind>(e);
  // One pass untimed first, so that the first timed one does not pay for a cold cache.
  for (uint32_t i : e.order) benchmark::DoNotOptimize(map->contains(kHits ? Kind::key(e, i) : Kind::missingKey(e, i)));
  for (auto _ : state) {
    size_t found = 0;
    for (uint32_t i : e.order) found += map->contains(kHits ? Kind::key(e, i) : Kind::missingKey(e, i));
    benchmark::DoNotOptimize(found);
    if (found != (kHits ? e.order.size() : 0)) state.SkipWithError("wrong lookup result");
  }
  state.counters["ops"] = static_cast<double>(e.order.size());
}

template <template <class, class, class> class M, class Kind>
void eraseCase(benchmark::State& state) {
  using Map = typename Kind::template Map<M>;
  const Entities& e = entities(static_cast<size_t>(state.range(0)));
  const size_t count = e.order.size() / 10;
  for (auto _ : state) {
    state.PauseTiming();
    auto map = built<Map, Kind>(e);
    state.ResumeTiming();
    for (size_t j = 0; j < count; ++j) map->erase(Kind::key(e, e.order[j]));
    state.PauseTiming();
    if (map->map.size() != e.order.size() - count) state.SkipWithError("wrong size after erase");
    map.reset();
    state.ResumeTiming();
  }
  state.counters["ops"] = static_cast<double>(count);
}

const char* const kImpls[] = {"ours", "boost", "absl"};

// Prints one row per (map, case, entities) with each map's time per operation, then each
// map's bytes per entry.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      name = name.substr(0, name.find("/iterations:"));
      const size_t slash = name.find('/');
      const std::string impl = name.substr(0, slash), rest = name.substr(slash + 1);
      const auto ops = run.counters.find("ops");
      const double perOp = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9 /
                           (ops == run.counters.end() ? 1.0 : ops->second.value);
      _nsPerOp[rest][impl] = perOp;
      const auto bytes = run.counters.find("bytes_per_entry");
      if (bytes != run.counters.end()) _bytesPerEntry[rest][impl] = bytes->second.value;
    }
  }

  void printTables() const {
    std::printf("\n%-32s %10s %10s %10s   %s\n", "case (CPU ns per operation)", "ours", "boost", "absl",
                "ours / fastest library");
    printRows(_nsPerOp, "%10.1f");
    std::printf("\n%-32s %10s %10s %10s   %s\n", "bytes per entry (allocated)", "ours", "boost", "absl",
                "ours / smallest library");
    printRows(_bytesPerEntry, "%10.1f");
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    std::printf("\npeak memory of the run: %.1f MiB\n", usage.ru_maxrss / 1024.0);
  }

 private:
  using Figures = std::map<std::string, std::map<std::string, double>>;
  static void printRows(const Figures& figures, const char* format) {
    for (const auto& [name, byImpl] : figures) {
      std::printf("%-32s", name.c_str());
      double best = 0;
      for (const char* impl : kImpls) {
        auto found = byImpl.find(impl);
        if (found == byImpl.end()) {
          std::printf(" %10s", "-");
          continue;
        }
        std::printf(" ");
        std::printf(format, found->second);
        if (std::string(impl) != "ours" && (best == 0 || found->second < best)) best = found->second;
      }
      auto ours = byImpl.find("ours");
      if (ours != byImpl.end() && best > 0) std::printf("   %.2f", ours->second / best);
      std::printf("\n");
    }
  }

  Figures _nsPerOp, _bytesPerEntry;
};

template <template <class, class, class> class M, class Kind>
void registerCases(const std::vector<int64_t>& sizes) {
  using Map = typename Kind::template Map<M>;
  const std::string prefix = std::string(Map::kName) + "/" + Kind::kName + "/";
  for (int64_t n : sizes) {
    // Few iterations: a case of a million entries takes a good part of a second each.
    const int64_t iterations = n >= 1000000 ? 3 : 5;
    benchmark::RegisterBenchmark((prefix + "build").c_str(), buildCase<M, Kind>)
        ->Arg(n)->Iterations(iterations)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "hit").c_str(), lookUpCase<M, Kind, true>)
        ->Arg(n)->Iterations(iterations)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "miss").c_str(), lookUpCase<M, Kind, false>)
        ->Arg(n)->Iterations(iterations)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "erase 10%").c_str(), eraseCase<M, Kind>)
        ->Arg(n)->Iterations(iterations)->Unit(benchmark::kMillisecond);
  }
}

template <class Kind>
void registerMap(const std::vector<int64_t>& sizes) {
  registerCases<Ours, Kind>(sizes);
  registerCases<Boost, Kind>(sizes);
  registerCases<Absl, Kind>(sizes);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes = {100000, 1000000};
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--small-pages") {
      g_hugePages = false;
      continue;
    }
    if (arg.rfind("--entities=", 0) != 0) {
      rest.push_back(argv[i]);
      continue;
    }
    sizes.clear();
    for (size_t at = 11; at < arg.size();) {
      const size_t comma = std::min(arg.find(',', at), arg.size());
      sizes.push_back(std::stoll(arg.substr(at, comma - at)));
      at = comma + 1;
    }
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  registerMap<NameMap>(sizes);
  registerMap<OffsetMap>(sizes);
  registerMap<RecordsMap>(sizes);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printTables();
  benchmark::Shutdown();
  return 0;
}
