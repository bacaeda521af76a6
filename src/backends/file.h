#pragma once
// The file backend: one database image in one local file.
//
// Image: a 280-byte header (AuthHeader, ostrel.h) followed by records back to back, each a
// 312-byte record header (AuthData::Record) and its value. All integers are little-endian.
// Reading rule of every scan: start at 280; read a record at p only when p + 312 fits in the
// image; the next record starts at p + 312 + datasize; a sum that overflows or passes the end
// ends the scan.
//
// Writers of all processes are serialised by an advisory lock on "<path>.lock" (created with the
// permission bits of the database file, never removed on unlock). Readers take no file lock:
// they tell a commit that overlapped their read by the header's change stamp, which they read
// through a shared read-only mapping of the header (the page cache every writer writes into).
// Lock and journal are named after the database's real path, so that every name of one file
// (a symbolic link) finds the same ones; a file with more than one hard link is not written to,
// since each name would have a journal of its own. Only a regular file is opened; a database
// that may be read but not written opens for reading, and its writers fail with a permission
// error. Positions are per thread and I/O is positioned, so threads reading in shared sections
// of one object never consume each other's position; reads are served from a per-thread window
// of the file, dropped at the start of every locked section (prefetch) and on every write.
// Offsets and sizes are 64-bit throughout.
//
// Crash safety. Changes of an exclusive section are held until unlock(), which commits them: one entry with the new bytes (and, to undo a failed apply, the bytes they
// replace) is appended to the journal "<path>-journal" and synced, which is the commit point;
// then the changes are written into the database. The database is synced at checkpoints. An
// open replays the journal only when its effect may really be missing (an entry not marked
// applied, or a machine restarted since the log began), and only then takes the writer lock;
// so a crash or a power loss at any instant leaves the image as it was before a section or as it
// is after it, and loses no acknowledged section (see file_journal.h), while opening never
// writes older bytes over newer ones. Compaction is one such section. A full disk fails the
// commit with nothing changed. A section holds its changes in memory up to a bound; past it they
// are written into the journal where the section's entry will go, behind a zeroed entry head,
// so that a crash before the commit point leaves no entry there and the section leaves nothing
// visible; the commit then writes only the entry's head, the changes still held, and its digest.
// Compaction streams the compacted image into the journal the same way, a buffer at a time.
//
// The persisted record index "<real path>-index" (index_file.h) is written beside the file by
// the index, published here under the writer lock, and removed by a compaction before its
// commit point. The first section of an object walks the record stream only behind the end the
// index file vouches for (the stream was read whole up to it, and writers only append and blank
// records in place), instead of from the first record. Bytes spoilt before that end since (the
// disk, another program) are seen by a read the file leads to them, which removes the file;
// until one does, or a whole walk (ostrel check), writes land behind them.
//
// Damage. An exclusive section cuts a torn tail (a last record whose value runs past the end,
// left by a writer that crashed without a journal) back to the end of the last whole record
// before it appends. Anything else that ends the record stream early is damage
// (record_salvage.h): nothing is cut, readers read the sound records before it, and every write
// fails with "could not write file!" (a DamagedImageError) after a line on standard error that
// names the offset.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"

namespace ostrel {

class PendingWrites;
namespace journal {
struct Entry;
}

// A write refused because the image is damaged: what() is the file backend's write error
// ("could not write file!"), reason() says which file and where, for a program that reports
// failures in its own words.
class DamagedImageError : public StorageError {
 public:
  explicit DamagedImageError(std::string reason) : StorageError("could not write file!"), _reason(std::move(reason)) {}
  const std::string& reason() const { return _reason; }

 private:
  std::string _reason;
};

class File : public AuthBackendApi {
 public:
  // false keeps the line that a write refused for damage logs (its "File: " and reason()) off
  // standard error: for a program that says the reason in its own one error line. Process-wide,
  // true by default.
  static void setDamageReportsToStandardError(bool on);

  // Opens path, or creates it (never over an existing file) with a header naming domain.
  File(const char* path, size_t version, const char* domain);
  virtual ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  void write(const unsigned char* bytes, size_t len) override;
  void read(unsigned char* bytes, size_t len) override;
  void prefetch() override;
  void forgetCachedReads() override;
  void lock() override;
  void unlock() override;
  void setPos(size_t pos) override;
  size_t getPos() override;
  size_t end() override;
  size_t getRevesion() override;
  void newRevesion() override;
  void vacuum() override;
  void purge() override;
  void discardChanges() override;
  uint64_t imageIdentity() override;
  // The path with every symbolic link, "." and ".." resolved: each name of the file gives the
  // same, so that its lock file, journal and index are found by each of them.
  const std::string& realPath() const { return _realPath; }
  uint64_t changeStamp() override;
  // The persisted record index beside the database (index_file.h), named after the real path.
  std::string indexPath() const { return _realPath + "-index"; }
  // Owner and mode of the database file; false when they cannot be read.
  bool ownerAndMode(uid_t& owner, mode_t& mode);
  // A descriptor of its own on the database file, for reads of committed bytes; -1 on failure.
  int duplicateDescriptor();
  // Runs rename (which puts a new index file in place) under the writer lock, when no writer
  // holds it and the committed image still has that revision and size; then syncs the
  // directory. Whether rename ran and succeeded.
  bool publishIndex(const std::function<bool()>& rename, uint64_t revision, uint64_t size);
  // Whether a writer (of any process) holds the database's writer lock now: a commit mark it
  // set is being applied, not left behind by a writer that died.
  bool writerActive();
  bool stampHoldsRevision() const override { return true; }

 private:
  struct ThreadView;
  ThreadView& view();
  void dropWindow();
  bool inMySection() const;
  size_t committedSize();
  void readCommitted(ThreadView& v, size_t offset, unsigned char* bytes, size_t len);
  void readAt(size_t offset, unsigned char* bytes, size_t len);
  void writeAt(size_t offset, const unsigned char* bytes, size_t len);
  void readHeader(AuthHeader& header);
  void writeHeader(const AuthHeader& header);

  void openLockFile();
  // What the journal holds, read without any lock; throws when the file at the journal's path
  // is not a journal.
  struct JournalState {
    bool exists = false;
    bool needsReplay = false;  // an entry not applied, or a log begun before the machine restarted
  };
  JournalState inspectJournal();
  // Replays what needs it (returns whether it replayed anything); with keep, a sound journal
  // stays open for the section into *keep.
  bool recoverJournal(int* keep = nullptr);
  int openJournal(bool create);
  // What the committing section already knows, so that the apply need not ask the file again:
  // the apply mark the committed header holds (-1 unknown), and whether the file is known to
  // be no longer than the entry's size before it.
  struct ApplyKnown {
    int mark = -1;
    bool sizeWithin = false;
  };
  bool applyEntry(const journal::Entry& entry, int journalDescriptor, bool reportStages,
                  const ApplyKnown& known);
  int journalForAppend();
  void startNewLog(int journalDescriptor);
  void checkpointOnClose();
  void checkImageHeader(size_t size);
  void refuseDamagedImage();
  // Returns the image size once a torn tail is cut.
  size_t cutTornTail(size_t size);
  void commit();
  void endSection();
  // Held writes moved into the journal (file_spill.cc).
  int spillJournal();
  void spillHeld();
  void dropSpill();
  void readSpilled(size_t offset, unsigned char* bytes, size_t len);
  // Lays this section's writes (those moved into the journal, then those held in memory) over
  // bytes read from the file at offset: what the section reads there.
  void overlaySection(size_t offset, unsigned char* bytes, size_t len);
  void syncDirectory();
  void removeIndexFile();
  // The end of the stream the index file vouches for (0: none), so that the first section of
  // a process walks only what lies behind it.
  size_t indexedSoundEnd(size_t size, size_t revision);

  std::string _filePath;
  std::string _realPath;  // names the lock file and the journal
  std::string _lockFile;
  int _LockDes = -1;
  // The lock file stays open between sections, unlocked, so that a section needs no open of
  // its own; it is used again only in the process that opened it and while the lock path still
  // names it (device and inode), so that a lock file removed meanwhile is never locked in vain.
  int _idleLockDes = -1;
  uint64_t _idleLockForks = 0;
  dev_t _lockDevice = 0;
  ino_t _lockInode = 0;
  bool lockIdleFile();
  int _FileDes = -1;
  // The header mapped read-only, so that a reader checks the change stamp without a system
  // call; null when the file is too short or the mapping was refused (the stamp is then read).
  const unsigned char* _headerPage = nullptr;
  void mapHeader(size_t fileSize);  // maps the header page of a file of that size
  [[noreturn]] void refuseCreate(int err);  // logs the reason, throws the fixed message
  void unmapHeader();

  std::string _journalPath;
  uint64_t _logSalt = 0;                    // the journal's salt ...
  size_t _logEnd = 0;                       // ... and where its next entry goes; 0 unknown
  bool _wroteLog = false;                   // this object committed since the last checkpoint
  uint64_t _serial;                         // tells this object's per-thread views apart
  uint64_t _identity = 0;                   // of the file the descriptor names
  std::unique_ptr<PendingWrites> _pending;  // changes of the section in progress
  int _spillFd = -1;                        // the journal, while the section has spilled into it
  int _sectionJournal = -1;                 // the journal as the section's start found it, open
  size_t _spillAt = 0;                      // where the section's entry goes in the journal ...
  size_t _spillEnd = 0;                     // ... and where its next spilled piece goes
  std::thread::id _sectionOwner;            // the thread that holds the section
  bool _inSection = false;
  bool _imageHeader = false;                // the file begins with an image header
  bool _readOnly = false;                   // the file may be read but not written
  // The committed header as the section in progress found it: nothing else writes the file
  // while the section holds the writer lock, so it is read once per section.
  AuthHeader _sectionHeader;
  bool _sectionHeaderKnown = false;

  // The record stream as last verified whole, so that a section need not scan it again when
  // nothing else touched the file since: where it ends and where its records start.
  struct SoundStream {
    bool known = false;
    size_t end = 0;
    size_t revision = 0;
    uint64_t identity = 0;
    size_t damagedAt = 0;  // where damage ends the stream (0: none); the stream ends there
    // Where its records start, when the walk began at the first record; a walk that began at
    // an end vouched for by the index file knows only those behind that end.
    bool startsKnown = true;
    std::vector<uint64_t> recordStarts;
  };
  SoundStream _sound;
  SoundStream _soundAfterCommit;  // known when a compaction already knows the committed stream
  void extendSoundStream();
  bool lengthsKept(size_t offset, size_t length);
};

}  // namespace ostrel
