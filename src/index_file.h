#pragma once
// The persisted record index, "<database real path>-index": what a whole scan of a file
// database's record stream found, written beside it so that a new process maps it instead of
// scanning. It is only a cache. A reader trusts it only when it describes this very image (the
// image identity, a revision no newer than the image's, a stream at least as long, and the last
// record it indexed still in place byte for byte); anything else is ignored, and the index is
// built from the stream as it would be without the file. Every record the file points at is
// read and checked before an answer rests on it (RecordIndex), so a file whose digests hold but
// whose entries lie makes the reader fall back to a scan, never answer wrong. Its numbers are
// frozen: processes of other versions read each other's files.
//
// Layout (integers little-endian):
//   offset  size  meaning
//   0       8     magic "OSTRELX1"
//   8       4     format 1
//   12      4     page size P (a power of two from 4 KiB to 1 MiB)
//   16      8     image identity the file was built from
//   24      8     indexed end L: the record stream was read whole and sound from 280 to L
//   32      8     image revision when it was built
//   40      8     change stamp when it was built
//   48      8     anchor: offset of the last record before L (0 when the stream was empty)
//   56      32    SHA-256 of the image bytes [anchor, L)
//   88      8     length of the whole file
//   96      8     number of pages N; the page table (N digests of 32 bytes) follows the header
//                 at 384, and the pages start right behind it, at D = 384 + 32 N
//   104     7x16  tables: row count and file offset of each of the seven tables below
//   216     8x16  for each kind 0..7: first row and row count of its run in the kind list
//   344     32    SHA-256 of bytes [0, 344) followed by the page table
//   376     8     header seal: the first 8 bytes of SHA-256 of bytes [0, 344), so that a reader
//                 that needs only the header (a writer's vouched end) checks it without the page
//                 table; zero in files of earlier writers, which such a reader checks whole
// Page i is the bytes [D + i P, D + (i + 1) P) cut at the file's end; its digest is entry i of
// the page table. A reader checks the header digest when it maps the file and each page's
// digest when it first touches the page, so that opening costs the header, not the file.
//
// Tables (rows of fixed size, each table 8-byte aligned within the pages):
//   0 ids      32 bytes: id 16, first offset (row of the offsets table) 8, count 4, zero 4;
//              sorted by id bytes. Every entity with live records.
//   1 keys     32 bytes: id 16, kind int32 4, flags 4, name record offset 8; sorted by id, kind.
//   2 names    48 bytes: kind int32 4, flags 4, string offset 8, length 4, zero 4, id 16,
//              name record offset 8; sorted by kind, then name bytes.
//   3 kinds    4 bytes: row of the keys table; grouped by kind, each run in stream order.
//   4 offsets  8 bytes: record offsets, each entity's run ascending.
//   5 strings  the names' bytes.
//   6 unused   (count and offset zero).
// Flag 1 on a key or name row: another live record of the stream also claimed that key at the
// build (a later one won), so the row's record being gone later does not mean the key is gone.
//
// Writing: into a temporary file beside the database, synced, then renamed over the index
// under the database's writer lock (only when the image is still the one it describes) and the
// directory synced; a crash leaves the old file, the new one, or a temporary file nobody reads.
// A compaction removes the file before its commit point.
//
// Thread safety: an IndexFile is immutable once opened; every member may be called from any
// number of threads (a page's check is recorded with an atomic).

#include <sys/types.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrel {

class IndexFile {
 public:
  static constexpr size_t kHeaderSize = 384;
  static constexpr size_t kDigestSize = 32;

  // The image state a file describes.
  struct Origin {
    uint64_t identity = 0;
    uint64_t indexedEnd = 0;
    uint64_t revision = 0;
    uint64_t stamp = 0;
    uint64_t anchor = 0;
    unsigned char anchorDigest[kDigestSize] = {};
  };

  // What a writer hands in: plain rows, sorted by write().
  struct IdRow {
    unsigned char id[16];
    std::vector<uint64_t> offsets;
  };
  struct KeyRow {
    unsigned char id[16];
    int32_t kind;
    uint32_t flags;
    uint64_t offset;
  };
  struct NameRow {
    int32_t kind;
    uint32_t flags;
    std::string name;
    unsigned char id[16];
    uint64_t offset;
  };
  static constexpr uint32_t kShadowed = 1;

  // The same rows flat, as a writer of a whole index hands them in: an id's offsets are the
  // run [first, first + count) of offsets and a name's bytes the run [from, from + length) of
  // strings, so that a million entities cost a handful of allocations, not one each.
  struct FlatIdRow {
    unsigned char id[16];
    uint64_t first;
    uint32_t count;
  };
  struct FlatNameRow {
    int32_t kind;
    uint32_t flags;
    uint64_t from;
    uint32_t length;
    unsigned char id[16];
    uint64_t offset;
  };
  struct Rows {
    std::vector<FlatIdRow> ids;
    std::vector<uint64_t> offsets;
    std::vector<KeyRow> keys;
    std::vector<FlatNameRow> names;
    std::string strings;
  };

  // The file's bytes for these rows, built in one buffer: rows are sorted here and released
  // table by table as they are written, so the peak is about the rows plus the file.
  static std::vector<unsigned char> encode(const Origin& origin, Rows& rows, size_t pageSize = 16384);
  static std::vector<unsigned char> encode(const Origin& origin, std::vector<IdRow>& ids, std::vector<KeyRow>& keys,
                                           std::vector<NameRow>& names, size_t pageSize = 16384);

  // Maps the file at path when its header and page table hold and it may be trusted as ours
  // (a regular file owned by the database's owner or by us, writable by nobody the database
  // does not let write); null otherwise.
  static std::shared_ptr<const IndexFile> open(const std::string& path, uid_t databaseOwner, mode_t databaseMode);
  ~IndexFile();
  IndexFile(const IndexFile&) = delete;
  IndexFile& operator=(const IndexFile&) = delete;

  const Origin& origin() const { return _origin; }
  // Whether the file now at path is still this one (a compaction removes it, a writer
  // replaces it).
  bool stillAt(const std::string& path) const;
  // The digest over its header and page table: it names this file's content.
  std::string headerDigest() const;

  // A file caught saying what the image does not hold: no index and no writer of this process
  // rests on a file of this content again, so that a lying file costs one scan, not one at
  // every change of the image. With remove, it is also taken from path while it is still the
  // file there (the stream before its end was damaged since it was written: the next process's
  // writer then walks the whole stream and finds the damage); one published since stays.
  void distrust(const std::string& path, bool remove) const;
  bool distrusted() const;

  // Lookups: Broken when a page the answer rests on fails its digest or a row points outside
  // what the file holds; the caller then stops trusting the file.
  enum Result { Absent, Found, Broken };
  struct Key {
    unsigned char id[16];
    uint32_t flags;
    uint64_t offset;  // the name record
    int32_t kind = 0;
  };
  // When the name is absent and around is given, the rows it would stand between (one or two)
  // are appended to it: an absence rests on them, and a caller that holds them against the
  // image catches a row whose name is not what its record holds.
  Result findName(int kind, const std::string& name, Key& out, std::vector<NameRow>* around = nullptr) const;
  // The same for ids: when absent and around is given, the key rows it would stand between.
  Result findKey(const unsigned char* id, int kind, Key& out, std::vector<Key>* around = nullptr) const;
  // When absent and around is given, the id rows it would stand between, each as its id and the
  // offset of its first record (0 when it lists none).
  Result findRecords(const unsigned char* id, std::vector<size_t>& out, std::vector<Key>* around = nullptr) const;
  // Calls f for every key row of the kind, in stream order; false from f stops.
  Result forEachOfKind(int kind, const std::function<bool(const Key&)>& f) const;

  // The indexed end the file at path vouches for: the stream of an image with that identity,
  // revision and size is sound up to it, when it is at most size, the revision is no newer
  // and readImage (bytes of the image) shows the anchor record unchanged; 0 otherwise. Checks
  // the header and page table only.
  using ReadImage = std::function<bool(uint64_t offset, unsigned char* out, size_t len)>;
  static uint64_t trustedEnd(const std::string& path, uid_t databaseOwner, mode_t databaseMode, uint64_t identity,
                             uint64_t revision, uint64_t size, const ReadImage& readImage);
  // Whether the origin fits an image of that identity, revision and size and its anchor record
  // is unchanged.
  static bool describes(const Origin& origin, uint64_t identity, uint64_t revision, uint64_t size,
                        const ReadImage& readImage);
  // Writes the page table and the header digest for bytes as they are, so that they pass the
  // digests whatever their rows say (the hostile files of tests and fuzzing); false when the
  // header's numbers do not describe bytes of that length.
  static bool reseal(std::vector<unsigned char>& bytes);
  // SHA-256 of len image bytes at offset; false when they cannot be read.
  static bool digestOf(const ReadImage& readImage, uint64_t offset, uint64_t len, unsigned char* out);

  // Writes bytes as the index at path: a temporary file synced and renamed by publish (which
  // decides, under the database's writer lock, whether the image is still the one described),
  // then the directory synced. False when nothing was published. A write that published also
  // removes the temporaries of this index that writers killed mid-way left behind: files named
  // "<path>.xxxxxxxx" (eight hex digits), regular, not touched for staleAfter seconds (no
  // writer takes that long between creating its temporary and renaming it).
  static constexpr int kStaleTemporarySeconds = 600;
  static bool write(const std::string& path, const std::vector<unsigned char>& bytes, mode_t mode,
                    const std::function<bool(const std::function<bool()>& rename)>& publish,
                    int staleAfter = kStaleTemporarySeconds);

 private:
  IndexFile() = default;
  // The header's own fields (magic, format, page size, origin, length): false when they do not
  // hold for a file of fileSize bytes. Checks no digest.
  static bool parseHeader(const unsigned char* header, size_t fileSize, Origin& origin);
  bool parse(size_t fileSize);
  // The origin and header digest of the file at path from its header alone: 1 when the header
  // is sealed and the seal holds, 0 when it is not sealed (an earlier writer's: open it whole),
  // -1 when it is not to be trusted.
  static int readSealedHeader(const std::string& path, uid_t databaseOwner, mode_t databaseMode, Origin& origin,
                              std::string& headerDigest);
  static bool isDistrusted(const std::string& headerDigest);
  // Pointer to len bytes at offset once every page they touch checked out; null otherwise.
  const unsigned char* at(uint64_t offset, uint64_t len) const;
  // The same within the file's bounds, unchecked: only to find the way to a row that is then
  // checked.
  const unsigned char* peek(uint64_t offset, uint64_t len) const;
  const unsigned char* row(int table, uint64_t index, bool checked = true) const;
  Key keyAt(const unsigned char* row) const;
  // Where a sought key stands against a row of a sorted table (negative: before it), reading
  // what the row points at checked or not as the row was; kUnreadable when it cannot be read.
  static constexpr int kUnreadable = INT_MIN;
  using RowOrder = std::function<int(const unsigned char* row, bool checked)>;
  // The first row of table not before the sought key: Found when it is the key, Absent when
  // the key is not in the table (index is where it would stand), Broken when a page the answer
  // rests on fails its digest.
  Result lowerBound(int table, const RowOrder& order, uint64_t& index) const;
  // Calls add with each checked row next to where index stands (one or two); Absent when every
  // add took its row, Broken when a row fails its digest or add refuses it.
  Result rowsAround(int table, uint64_t index, const std::function<bool(const unsigned char*)>& add) const;

  const unsigned char* _map = nullptr;
  size_t _length = 0;
  dev_t _device = 0;
  ino_t _inode = 0;
  Origin _origin;
  uint64_t _pageSize = 0;
  uint64_t _pages = 0;
  uint64_t _dataStart = 0;
  uint64_t _tableCount[7] = {};
  uint64_t _tableOffset[7] = {};
  uint64_t _kindFirst[8] = {};
  uint64_t _kindCount[8] = {};
  // Per page: 0 not checked yet, 1 sound, 2 failed its digest.
  std::unique_ptr<std::atomic<uint8_t>[]> _pageState;
};

}  // namespace ostrel
