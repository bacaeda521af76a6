#pragma once
// The in-memory index of one database image: (kind, name) to entity id, and (entity id, kind)
// to the offset of the entity's name record and of every live record of the entity. It is built
// by one scan and remembers the revision counter and identity of the image it was built from;
// callers rebuild it when it was invalidated or the image moved on (refreshIfStale).
//
// A file database may have a persisted index beside it (index_file.h). A build that finds one
// describing this image maps it and scans only the stream behind its indexed end: the maps
// below then hold only that tail, and lookups they cannot answer go to the file, whose every
// answer is checked against the record it names (a record blanked since is gone; one that is
// not what the file says makes the index read the stream up to the file's end into the maps
// and forget the file, which no index of the process rests on again). A build that had to scan
// an image of 4 MiB or more whole writes the file for the processes that come after. The maps of
// a reader resting on the file hold only the tail: the file stays in the page cache, shared.
//
// Thread safety: every member may be called from any number of threads at once; builds take
// the index's own lock exclusively, lookups share it. Builds and lookups read the image, so the
// caller holds a guard on the backend.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "flat_map.h"
#include "ostrel.h"

namespace ostrel {

class AuthBackend;
class IndexFile;

class RecordIndex {
 public:
  struct NameKey {
    int type;
    std::string name;
    bool operator==(const NameKey& other) const { return type == other.type && name == other.name; }
  };
  struct UuidTypeKey {
    uuid uid;
    int type;
    bool operator==(const UuidTypeKey& other) const { return type == other.type && uid == other.uid; }
  };
  struct NameKeyHash {
    size_t operator()(const NameKey& key) const;
  };
  struct UuidTypeKeyHash {
    size_t operator()(const UuidTypeKey& key) const;
  };

  RecordIndex() = default;

  void build(AuthBackend& backend);
  // Rebuilds when invalid or when the image's revision or identity differs from the build's.
  void refreshIfStale(AuthBackend& backend);

  void addEntry(const uuid& uid, int type, const char* name, size_t offset);
  void removeEntry(const uuid& uid, int type);
  bool findByName(int type, const char* nameField, const std::string& name, uuid& out_uid) const;
  bool findByUuid(int type, const uuid& uid) const;
  size_t findOffset(const uuid& uid, int type) const;
  void listByType(int type, std::vector<uuid>& out) const;

  // The offsets of every live record carrying the id (of any kind), in stream order, when the
  // index is fresh for an image of that revision and identity; false otherwise (the caller
  // scans instead).
  bool findRecordOffsets(const uuid& uid, size_t revision, uint64_t identity, std::vector<size_t>& out) const;

  // A record that one record operation appended or blanked, as the index needs to know it.
  struct Change {
    size_t offset;
    const AuthData::Record* rec;  // header; for an appended record also its value
    bool blanked;                 // blanked in place rather than appended
  };
  // Brings the maps along with what one record operation did to an image that moved from
  // revisionBefore to revisionAfter, when they were current for revisionBefore; otherwise, or
  // when a change is one the maps cannot follow exactly (a name record blanked), they are left
  // for the next build. valid() stays as invalidate() left it: refreshIfStale then only checks
  // that the maps are current instead of scanning.
  void followChanges(size_t revisionBefore, size_t revisionAfter, uint64_t identity,
                     const std::vector<Change>& changes);
  // Takes the maps of other, current for the image other follows (the index of an exclusive
  // section, private until the section commits); copyFrom copies them, adopt moves them.
  void copyFrom(const RecordIndex& other);
  void adopt(RecordIndex& other);
  // Drops what the maps know: the image is no longer the one they followed (a section that
  // did not commit).
  void forget();
  // A record at an offset the index gave is not whole or not the entity's: when the maps rest
  // on a persisted index and no commit moved the image meanwhile, the file is distrusted and
  // removed (the stream before its end was damaged since it was written). The caller then
  // forgets the maps.
  void recordsLied();

  // Data a higher layer works out from the whole image (which groups hold each user, the stored
  // policies), kept beside the maps for as long as the image stays as it was when it was
  // worked out: another image, a build, or a change of another writer drops it. The index's own
  // record operations (followChanges) keep it when none of their records is of a kind it
  // depends on and the maps keep their iteration order. make runs under the caller's guard as
  // one consistent read and may throw (nothing is kept then); its result is kept only when it
  // was made from the revision the caller's section reads, so that a section never reuses what
  // another image state produced.
  //
  // What was derived before a change the index could not follow record by record (a commit of
  // another process) is kept aside: the next derive asks it whether it still holds for the
  // image as it is now (holdsNow, under the caller's guard as one consistent read), and uses
  // it again instead of making a new one when it does.
  class Derived {
   public:
    virtual ~Derived() = default;
    // Whether a record of this kind (a DataType, or 0 for a blanked record) can change it.
    virtual bool dependsOn(int type) const = 0;
    // Whether make would give what this holds, for the image the caller's guard reads; it must
    // look at everything it was made from. May throw (then it is not used).
    virtual bool holdsNow(AuthBackend&) const { return false; }
  };
  std::shared_ptr<const Derived> derive(AuthBackend& backend,
                                        const std::function<std::shared_ptr<const Derived>()>& make);

  // Images smaller than this are scanned without writing a persisted index (default 4 MiB);
  // tests lower it.
  static void setPersistThreshold(size_t bytes);
  // Whether lookups rest on a persisted index now (for tests and benchmarks).
  bool usesIndexFile() const;
  // A section's private index checks what the persisted index says through the section's
  // front, which shows the section's own changes; other indexes read the committed file.
  void readThrough(AuthBackend* sectionFront) { _sectionFront = sectionFront; }

  void invalidate() { _valid = false; }
  bool valid() const { return _valid; }
  // Whether the last whole-image build stopped before the image's end: a torn tail, or damage
  // with records behind it that no lookup finds. Only a hint (later changes may have cut the
  // tail): a caller that must see every record confirms it with a walk of the image.
  bool scanEndedEarly() const { return _scanEndedEarly.load(std::memory_order_relaxed); }
  size_t revision() const { return _revision; }

 private:
  // The maps hold ids as their 16 value bytes: a uuid also carries its text form, which would
  // triple the entries and cost a formatting per record scanned.
  struct IdBytes {
    unsigned char bytes[16];
    static IdBytes of(const unsigned char* value16);
    uuid id() const { return uuid(bytes); }
    bool nil() const {
      static constexpr unsigned char kNil[16] = {};
      return std::memcmp(bytes, kNil, 16) == 0;
    }
    bool operator==(const IdBytes& other) const { return std::memcmp(bytes, other.bytes, 16) == 0; }
  };
  struct IdBytesHash {
    size_t operator()(const IdBytes& key) const;
  };
  struct IdTypeKey {
    IdBytes id;
    int32_t type;
    bool operator==(const IdTypeKey& other) const { return type == other.type && id == other.id; }
  };
  struct IdTypeKeyHash {
    size_t operator()(const IdTypeKey& key) const;
  };

  bool freshFor(size_t revision, uint64_t identity) const;
  bool mapsCurrentFor(size_t revision, uint64_t identity) const;
  void addRecord(size_t offset, const AuthData::Record& rec);
  // The offset list a scan last added to: an entity's records mostly lie one behind the other,
  // so a scan looks each entity up once instead of once per record.
  struct LastEntity;
  void addLive(size_t offset, const IdBytes& id, int type, bool nameRecord, const unsigned char* value,
               uint64_t valueSize, LastEntity* last = nullptr);
  // Reads len image bytes at offset; false when they cannot be read.
  using ReadFn = std::function<bool(size_t offset, unsigned char* out, size_t len)>;
  // Fills the maps from the stream between from and size; under the unique lock.
  void scan(const ReadFn& read, size_t from, size_t size);
  // Reads through the front (under the caller's guard); false when a read fails.
  static ReadFn imageReader(AuthBackend& backend);
  // What the persisted index says, checked against the image (index_base.cc).
  enum class Check { Live, Gone, Lies };
  // What lies at offset, in a stream read up to end: a whole record of id (its header read into
  // header, and up to readAhead bytes after it that lie before end, in the same read), a
  // blanked record, or anything else.
  enum class HeldRecord { Holds, Blank, Other };
  HeldRecord recordAt(const unsigned char* id, uint64_t offset, size_t end, unsigned char* header,
                      size_t readAhead = 0) const;
  // The same for a record header already read.
  static HeldRecord heldIn(const unsigned char* id, uint64_t offset, size_t end, const unsigned char* header);
  // The same for a live name record of id and type, holding name when given.
  HeldRecord nameRecordAt(const unsigned char* id, int type, uint64_t offset, size_t end, const std::string* name) const;
  bool readImage(size_t offset, unsigned char* out, size_t len) const;
  // Whether the image was written to since the persisted index was: only then can a record
  // the file names have been blanked since, rather than the file pointing at a blank one.
  bool writtenSinceFile() const;
  Check checkNameRecord(const unsigned char* id, int type, uint32_t flags, uint64_t offset,
                        const std::string* name) const;
  bool attachBase(AuthBackend& backend, size_t revision, uint64_t identity, size_t size, bool& persist);
  // Whether base describes the image (revision, identity, size) and is trusted, with a tail
  // behind its end short enough to scan.
  static bool serves(const IndexFile& base, AuthBackend& backend, size_t revision, uint64_t identity, size_t size);
  void persist(AuthBackend& backend, size_t revision, uint64_t identity, size_t size);
  // Reads the stream up to the persisted index's end into the maps and stops using the file.
  void dropBase() const;
  size_t baseEnd() const;
  void dropBaseLocked();
  enum class BaseAnswer { Yes, No, Unsure };
  // An answer of the file that the image contradicts (or a table that does not decode), as
  // opposed to one it cannot give (a name whose record is not written): the file is removed
  // when dropped.
  BaseAnswer lied() const;
  BaseAnswer notFound(int result) const;
  // Whether the image is still at the maps' revision with no commit being applied: what a
  // check saw then was not a commit of another process landing.
  bool imageStill() const;
  // Throws StorageError when the image is not still: an answer that did not hold was then
  // checked against a newer image than the maps stand for, and proves nothing of either.
  void refuseMovedImage() const;
  // Following commits of another process (index_base.cc). canFollow: whether the maps, current
  // for an earlier revision of this image and resting on an index file that still describes it,
  // may take in only what was appended since. Their entries may then name records blanked
  // since: tailRecordHolds checks one entry (a name record of id and type at offset, holding
  // name when given), liveTailRecords keeps an entity's live records of offsets (false when one
  // is not the entity's), and dropBlanked reads the tail again so that the maps are exact.
  bool canFollow(AuthBackend& backend, size_t revision, uint64_t identity, size_t size);
  bool tailRecordHolds(const unsigned char* id, int type, size_t offset, const std::string* name) const;
  bool liveTailRecords(const unsigned char* id, std::vector<size_t>& offsets) const;
  void dropBlanked() const;
  mutable std::atomic<bool> _baseLied{false};
  BaseAnswer baseName(int type, const std::string& name, IdBytes& out) const;
  BaseAnswer baseKey(const IdBytes& id, int type, size_t& offset) const;
  BaseAnswer baseRecords(const IdBytes& id, std::vector<size_t>& out) const;
  BaseAnswer baseList(int type, std::vector<uuid>& out) const;
  void mapsChanged();  // under the unique lock: what was derived from the maps no longer holds

  // The offsets of one entity's live records, in stream order. Most entities have a handful of
  // fields: those are kept in place, without an allocation of their own.
  class OffsetList {
   public:
    void push_back(size_t offset);
    void remove(size_t offset);
    bool empty() const { return _size == 0; }
    void copyTo(std::vector<size_t>& out) const;

   private:
    static constexpr uint32_t kInPlace = 6;
    uint32_t _size = 0;
    uint64_t _inPlace[kInPlace];
    std::vector<uint64_t> _more;
  };

  mutable std::shared_mutex _indexMutex;  // guards the maps below
  FlatHashMap<NameKey, IdBytes, NameKeyHash> _nameIndex;
  FlatHashMap<IdTypeKey, size_t, IdTypeKeyHash> _offsetIndex;
  FlatHashMap<IdBytes, OffsetList, IdBytesHash> _recordOffsets;
  std::atomic<size_t> _revision{0};
  std::atomic<uint64_t> _identity{0};
  std::atomic<bool> _valid{false};
  std::atomic<bool> _scanEndedEarly{false};  // see scanEndedEarly()
  // The image state the maps describe; it runs ahead of _revision when the maps followed the
  // index's own record operations after an invalidation.
  bool _mapsCurrent = false;
  size_t _mapsRevision = 0;
  uint64_t _mapsIdentity = 0;
  // Counts changes of the maps, so that what was derived while they stood still is told apart.
  uint64_t _mapsGeneration = 0;
  std::shared_ptr<const Derived> _derived;
  size_t _derivedRevision = 0;
  uint64_t _derivedIdentity = 0;
  std::shared_ptr<const Derived> _earlierDerived;  // dropped by a change; may still hold
  uint64_t _earlierDerivedIdentity = 0;

  // The persisted index the maps rest on (the stream before its indexed end), or null.
  std::shared_ptr<const IndexFile> _base;
  std::string _basePath;
  struct CommittedReader;
  std::shared_ptr<CommittedReader> _reader;  // the database file, opened for the checks
  AuthBackend* _sectionFront = nullptr;
  // Keys a later record took over from an earlier live one during the last whole scan: the
  // persisted index marks them, since their record being gone does not make them absent.
  std::vector<NameKey> _shadowedNames;
  std::vector<IdTypeKey> _shadowedKeys;
  size_t _lastRecordStart = 0;  // of the last whole scan
  size_t _scannedEnd = 0;       // the maps hold the stream up to here
  // The maps followed commits of another process by their appends alone: their answers are
  // checked against the records they name.
  bool _mayHoldBlanked = false;
};

// The process-wide index of the database named by key, created empty on first use and kept
// until the program ends.
RecordIndex& getIndex(const std::string& path);
// The index of the database named by key for one more front (created empty on first use); each
// front releases it when it ends, and the last release frees it unless getIndex kept it.
RecordIndex& acquireIndex(const std::string& key);
void releaseIndex(const std::string& key);

}  // namespace ostrel
