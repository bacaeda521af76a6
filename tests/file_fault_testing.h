#pragma once
// Faults of the file backend's system calls, played through its file system seam (file_io.h),
// and the checks that follow them.
//
// CrashingFileSystem counts the calls and ends the process at the N-th one (a write is cut in
// half there first). PowerLossFileSystem also keeps, per file, what was written since its last
// sync, and at the crash leaves on disk what a power loss may leave: each sector written since
// the sync holds its old bytes, one of its new versions, or a tear of the two; a size changed
// since the sync may fall back; a name created or removed since its directory was last synced
// may be lost. The workload runs in a forked child that reports each acknowledged operation
// through a pipe; the parent then reopens the database and checks it against the images a run
// without faults produced after each operation.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend.h"
#include "data.h"
#include "file.h"
#include "file_io.h"
#include "file_test_hooks.h"
#include "import.h"
#include "index.h"
#include "file_fault_filesystems.h"
#include "ostrel.h"
#include "record_store_testing.h"

namespace ostrel::testing_support {

// ---- The workload ----

constexpr const char* kFaultDomain = "faults.example";

inline uuid faultId(unsigned char seed) {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(seed * 7 + i + 1);
  return uuid(bytes);
}

inline void addUser(AuthBackend& backend, unsigned char seed, const std::string& name, size_t blobSize = 40) {
  createEntity(backend, faultId(seed), UserData,
               {{"username", TextStorage, text(name)}, {"blob", BinaryStorage, Bytes(blobSize, static_cast<unsigned char>('a' + seed % 26))}});
}

inline void editUserBlob(AuthBackend& backend, unsigned char seed, const Bytes& value) {
  AuthData rec(faultId(seed));
  setFields(rec, UserData, {{"blob", BinaryStorage, value}});
  backend.editRecord(rec, UserData);
}

struct Operation {
  const char* name;
  std::function<void(AuthBackend&)> apply;
};

// The operations of every fault run; each leaves a different image behind. Deletion's line on
// standard output goes wherever the child's standard output goes (nowhere).
inline const std::vector<Operation>& faultOperations() {
  static const std::vector<Operation> operations = {
      {"create", [](AuthBackend& b) { addUser(b, 40, "newcomer", 700); }},
      {"edit", [](AuthBackend& b) { editUserBlob(b, 2, Bytes(600, 'z')); }},
      {"delete", [](AuthBackend& b) { b.delRecord(faultId(3), UserData); }},
      {"import",
       [](AuthBackend& b) {
         std::string id = faultId(50).c_str();
         std::string doc = "{\"records\":[{\"ruid\":\"" + id +
                           "\",\"type\":1,\"storage\":1,\"fieldname\":\"username\",\"data\":\"aW1wb3J0ZWQA\"},{\"ruid\":\"" + id +
                           "\",\"type\":1,\"storage\":2,\"fieldname\":\"blob\",\"data\":\"YSB2YWx1ZSBjYXJyaWVkIGluIGJ5IGFuIGltcG9ydA==\"}]}";
         json_object* root = json_tokener_parse(doc.c_str());
         try {
           Import::fromJson(b, root);
         } catch (...) {
           json_object_put(root);
           throw;
         }
         json_object_put(root);
       }},
      {"compaction", [](AuthBackend& b) { vacuumRecords(b); }},
      {"index_file",
       [](AuthBackend& b) {
         // A process that scans the image whole writes the persisted index.
         RecordIndex::setPersistThreshold(0);
         struct Restore {
           ~Restore() { RecordIndex::setPersistThreshold(4 << 20); }
         } restore;
         RecordIndex index;
         AuthBackend::Guard guard(b, AuthBackend::Shared);
         index.build(b);
       }},
  };
  return operations;
}

// The database every fault run starts from: four users, one of them edited twice, so that the
// image holds blanked records for compaction to drop; its file and its journal, as bytes.
struct Fixture {
  Bytes image;
  Bytes journal;
};

inline const Fixture& faultFixture() {
  static const Fixture fixture = [] {
    TempDir tmp;
    std::string path = tmp.path("fixture.db");
    {
      AuthBackend backend(0, path, kFaultDomain);
      for (unsigned char seed = 1; seed <= 4; ++seed) addUser(backend, seed, "user" + std::to_string(seed), 300);
      editUserBlob(backend, 1, Bytes(200, 'o'));
      editUserBlob(backend, 4, Bytes(900, 'p'));
    }
    return Fixture{readFile(path), readFile(path + "-journal")};
  }();
  return fixture;
}

// Lays the fixture down at path (new files, so a new identity every time); without its journal,
// the first commit makes one.
inline void placeFixture(const std::string& path, bool withJournal) {
  writeFile(path, faultFixture().image);
  if (withJournal) writeFile(path + "-journal", faultFixture().journal);
}

// The images a run of the operations leaves when nothing goes wrong: [0] before the first,
// [k] once the k-th is acknowledged; and how many file system calls the run made.
struct Reference {
  std::vector<Bytes> images;
  uint64_t calls = 0;
};

inline Reference referenceRun(const std::vector<const Operation*>& operations, bool withJournal = true) {
  TempDir tmp;
  std::string path = tmp.path("reference.db");
  placeFixture(path, withJournal);
  Reference out;
  out.images.push_back(readFile(path));
  CrashingFileSystem counter(0);
  testhooks::fileSystem = &counter;
  try {
    AuthBackend backend(0, path, kFaultDomain);
    testing::internal::CaptureStdout();
    for (const Operation* operation : operations) {
      operation->apply(backend);
      out.images.push_back(readFile(path));
    }
    testing::internal::GetCapturedStdout();
  } catch (...) {
    testhooks::fileSystem = &testhooks::realFileSystem;
    throw;
  }
  out.calls = counter.calls();
  testhooks::fileSystem = &testhooks::realFileSystem;
  return out;
}

// What a child saw before it ended.
struct ChildRun {
  bool crashed = false;   // it ended at its crash point
  size_t acknowledged = 0;
  bool closed = false;    // the backend was closed as well
  std::string failure;    // set when the child went wrong otherwise
};

// Runs the operations in a child whose file system makeFileSystem gives (built in the child).
inline ChildRun runChild(const std::string& path, const std::vector<const Operation*>& operations,
                         const std::function<CrashingFileSystem*()>& makeFileSystem) {
  int acks[2];
  if (::pipe(acks) != 0) return {false, 0, false, "pipe failed"};
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child < 0) return {false, 0, false, "fork failed"};
  if (child == 0) {
    ::close(acks[0]);
    int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) ::dup2(quiet, 1);
    CrashingFileSystem* fs = makeFileSystem();
    testhooks::fileSystem = fs;
    try {
      {
        AuthBackend backend(0, path, kFaultDomain);
        for (const Operation* operation : operations) {
          operation->apply(backend);
          if (::write(acks[1], "a", 1) != 1) _exit(5);
        }
      }
      if (::write(acks[1], "c", 1) != 1) _exit(5);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      _exit(4);
    }
    fs->crash();  // after the end, too, whatever was not synced may be lost
  }
  ::close(acks[1]);
  ChildRun run;
  char c;
  while (::read(acks[0], &c, 1) == 1) {
    if (c == 'a') ++run.acknowledged;
    if (c == 'c') run.closed = true;
  }
  ::close(acks[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != kCrashedExit)
    run.failure = "the child ended with status " + std::to_string(status);
  run.crashed = !run.closed;
  return run;
}

// ---- The checks ----

// Why the image is not a sound record stream (a torn or half-blanked record), or "".
inline std::string unsoundRecord(const Bytes& image) {
  if (image.size() < kHeader || i32At(image, 0) != 254) return "no image header";
  size_t stop = 0;
  std::vector<ParsedRecord> records = parseImage(image, &stop);
  if (stop != image.size()) return "the record stream ends at " + std::to_string(stop) + " of " + std::to_string(image.size());
  static const unsigned char nil[16] = {};
  for (const ParsedRecord& rec : records) {
    bool live = rec.type() != 0 && i32At(rec.header, 0) == 254 && std::memcmp(&rec.header[4], nil, 16) != 0 && !rec.name().empty();
    if (!live && !rec.isBlank()) return "a torn or half-blanked record at " + std::to_string(rec.offset);
  }
  return "";
}

// What the index answers about every entity and name of the image, as text.
inline std::string indexAnswers(const RecordIndex& index, const Bytes& image, size_t revision, uint64_t identity) {
  std::ostringstream out;
  std::set<std::string> ids;
  for (int type = UserData; type <= ServiceData; ++type) {
    std::vector<uuid> listed;
    index.listByType(type, listed);
    std::vector<std::string> names;
    for (const uuid& id : listed) names.push_back(id.c_str());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      uuid id(name.c_str());
      out << type << " " << name << " at " << index.findOffset(id, type) << " " << index.findByUuid(type, id) << "\n";
      ids.insert(name);
    }
  }
  for (const ParsedRecord& rec : parseImage(image)) {
    if (rec.type() == 0) continue;
    ids.insert(uuid(&rec.header[4]).c_str());
    if (rec.storage() != TextStorage) continue;
    uuid found;
    std::string value(rec.value.begin(), std::find(rec.value.begin(), rec.value.end(), 0));
    bool hit = index.findByName(rec.type(), rec.name().c_str(), value, found);
    out << "name " << rec.type() << " " << value << " -> " << hit << " " << (hit ? found.c_str() : "") << "\n";
  }
  for (const std::string& name : ids) {
    std::vector<size_t> offsets;
    bool fresh = index.findRecordOffsets(uuid(name.c_str()), revision, identity, offsets);
    out << "records of " << name << " " << fresh << ":";
    for (size_t offset : offsets) out << " " << offset;
    out << "\n";
  }
  return out.str();
}

// The checks after a crash: "" when the reopened database at path lost nothing and shows
// nothing torn, else what went wrong. observer was opened before the crash, its index built.
inline std::string checkAfterCrash(const std::string& path, AuthBackend& observer, const Reference& reference,
                                   const ChildRun& run) {
  if (!run.failure.empty()) return run.failure;
  std::string error;
  try {
    AuthBackend reopened(0, path, kFaultDomain);
    const Bytes image = readFile(path);
    if (std::string why = unsoundRecord(image); !why.empty()) return "unreadable: " + why;
    const size_t last = reference.images.size() - 1;
    const size_t acked = std::min(run.acknowledged, last);
    bool matches = image == reference.images[acked] || (acked < last && image == reference.images[acked + 1]);
    if (!matches) return "lost: the image is neither the one after " + std::to_string(acked) + " operations nor the next";
    AuthBackend::Guard guard(reopened, AuthBackend::Shared);
    RecordIndex& live = observer.getIndex();
    live.refreshIfStale(observer);
    // The rebuilt index reads the stream alone; the observer's rests on the index file the
    // crash left, if it trusts it.
    const std::string indexFile = std::filesystem::canonical(path).string() + "-index";
    const bool hadIndexFile = fileExists(indexFile);
    if (hadIndexFile) std::filesystem::rename(indexFile, indexFile + ".aside");
    RecordIndex fresh;
    fresh.build(reopened);
    if (hadIndexFile) std::filesystem::rename(indexFile + ".aside", indexFile);
    const size_t revision = reopened.getRevesion();
    const uint64_t identity = File(path.c_str(), 1, kFaultDomain).imageIdentity();
    std::string liveAnswers = indexAnswers(live, image, revision, identity);
    std::string freshAnswers = indexAnswers(fresh, image, revision, identity);
    if (liveAnswers != freshAnswers) return "the live index differs from a rebuilt one:\n" + liveAnswers + "--- rebuilt:\n" + freshAnswers;
    // Every entity reads back whole.
    for (const ParsedRecord& rec : parseImage(image)) {
      if (rec.type() == 0) continue;
      AuthData loaded{uuid(&rec.header[4])};
      if (!reopened.getRecord(loaded, rec.type())) return "unreadable: an entity of the image does not load";
    }
  } catch (const std::exception& e) {
    return std::string("unreadable: ") + e.what();
  }
  return "";
}

// One crash: the fixture at a fresh path, an observer with its index built, the operations in a
// child with the given file system, the checks. Returns what went wrong ("" for nothing) and
// what the child did.
inline std::string crashOnce(const std::vector<const Operation*>& operations, const Reference& reference,
                             const std::function<CrashingFileSystem*(const std::string& dir)>& makeFileSystem,
                             ChildRun* outRun = nullptr, const unsigned char* bootAfter = nullptr,
                             bool withJournal = true) {
  TempDir tmp;
  const std::string path = tmp.path("domain.db");
  placeFixture(path, withJournal);
  CrashingFileSystem noSyncs(0);  // the parent's own syncs, of files thrown away, are not made either
  testhooks::fileSystem = &noSyncs;
  struct PutBack {
    ~PutBack() { testhooks::fileSystem = &testhooks::realFileSystem; }
  } putBack;
  AuthBackend observer(0, path, kFaultDomain);
  {
    AuthBackend::Guard guard(observer, AuthBackend::Shared);
    observer.getIndex().refreshIfStale(observer);
  }
  ChildRun run = runChild(path, operations, [&] { return makeFileSystem(tmp.dir()); });
  if (outRun != nullptr) *outRun = run;
  testhooks::fileBootId = bootAfter;
  std::string problem = checkAfterCrash(path, observer, reference, run);
  testhooks::fileBootId = nullptr;
  return problem;
}

// A number from the environment, or the fallback.
inline uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

}  // namespace ostrel::testing_support
