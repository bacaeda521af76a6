#pragma once
// The storage interface that holds one database image, and the front through which every
// other part of the library reaches storage.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "index.h"
#include "ostrel.h"

namespace ostrel {

class RecordStream;

// One database image with a current position, a revision counter and a writer lock.
// Implementations: File (a local file) and ClusterBackend (the block cluster). The slot order of
// the first fourteen operations is fixed; what follows them is this library's own extension.
class AuthBackendApi {
 public:
  virtual void write(const unsigned char* bytes, size_t len) = 0;  // at the position, advancing it
  virtual void read(unsigned char* bytes, size_t len) = 0;         // exactly len bytes, advancing
  virtual void prefetch() {}                                       // before a locked section
  virtual void lock() = 0;                                         // exclusive writer lock
  virtual void unlock() = 0;
  virtual void setPos(size_t pos) = 0;
  virtual size_t getPos() = 0;
  virtual size_t end() = 0;                                        // image size in bytes
  virtual size_t getRevesion() = 0;
  virtual void newRevesion() = 0;
  virtual void vacuum() = 0;                                       // compact the image
  virtual void purge() {}                                          // destroy the stored image
  virtual void flushSync() {}
  virtual bool clusterDataExists() const { return false; }

  // Drops the changes of the exclusive section in progress instead of committing them at
  // unlock(); called when the section ends by an exception.
  virtual void discardChanges() {}
  // A number that tells this image apart from another image that once lived under the same
  // name (a file deleted and created again); 0 when the implementation cannot tell.
  virtual uint64_t imageIdentity() { return 0; }
  // A number that changes whenever a commit was written into the image, and is odd while one
  // is being written; constant when the implementation has no writers outside its own lock.
  virtual uint64_t changeStamp() { return 0; }
  // Whether changeStamp() is the revision counter shifted left by one (and the mark in its low
  // bit), so that a reader that took the stamp knows the revision without reading it again.
  virtual bool stampHoldsRevision() const { return false; }
  // Forgets what the calling thread keeps of earlier reads (a read-ahead window), so that the
  // next read sees the image as it is now; called when the change stamp moved since then.
  virtual void forgetCachedReads() {}
};

// The front of one open database. It owns its implementation for its whole life and
// serialises access: an in-process reader/writer lock for every section, plus the
// implementation's own writer lock for exclusive sections (which serialises processes). Every
// operation that touches the image holds a Guard for its whole duration.
//
// An exclusive section is atomic and durable: its changes become visible to other processes
// and reach the disk together when the outermost exclusive guard ends, and a section that ends
// by an exception changes nothing.
class AuthBackend {
 public:
  enum LockMode : int32_t { Exclusive = 0, Shared = 1 };

  // Scoped lock. Re-entrant per thread and backend (a thread may hold guards on several
  // backends at once, nested in any order): a shared guard inside any hold and an
  // exclusive guard inside an exclusive hold take nothing; an exclusive guard inside a shared
  // hold upgrades (not atomically: another writer may run in between) and restores the shared
  // hold when it ends. Ending an owning exclusive guard commits the section, and a failed
  // commit is thrown from the destructor unless an exception is already on its way (then the
  // section is dropped and nothing is thrown).
  //
  // A thread that holds an exclusive guard on one front of a database cannot take an exclusive
  // guard on another front of the same database (a copy, or a second front on the same path):
  // the second would wait for the writer lock the first holds. Such a guard is refused with
  // BusyError instead; use the front that holds the section.
  class Guard {
   public:
    Guard(AuthBackend& backend, LockMode mode);
    ~Guard() noexcept(false);
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    AuthBackend& _Backend;
    LockMode _Mode;
    bool _Owns = false;
    bool _Upgraded = false;
    int _uncaughtAtStart;
  };

  // Type 0 opens the file named by options, created when missing; a file that is not a
  // database ("... is not an ostrel database!") or holds another domain than domain (unless
  // domain is empty) is refused with InvalidInputError. Type 2 opens the cluster backend of the
  // domain.
  AuthBackend(int type, const std::string& options, const std::string& domain);
  AuthBackend(const AuthBackend& other);  // a second front with its own implementation
  AuthBackend& operator=(const AuthBackend&) = delete;
  ~AuthBackend();

  size_t getRevesion();
  void newRevesion();
  size_t end();
  void purge();
  void flushSync();
  bool clusterDataExists() const;
  void vacuum();  // the caller holds the exclusive lock
  void vacuum(size_t& sizeBefore, size_t& sizeAfter);

  const std::string& getDomain() const { return _Domain; }
  const std::string& getOptions() const { return _Options; }
  int getType() const { return _Type; }
  RecordIndex& getIndex();

  void createRecord(AuthData& rec, int type);
  bool getRecord(AuthData& rec, int type);
  bool editRecord(AuthData& rec, int type);
  void delRecord(const uuid& uid, int type);
  // Blanks the live records of one field of an entity, so that the field reads as absent;
  // returns whether there were any. Raises the revision when it blanks something.
  bool removeField(const uuid& uid, int type, const char* fieldname);

  // Offset of the first record whose field fieldname holds the text value, or the offset where
  // the scan stopped (the image's end for a sound image) when none does.
  int searchValue(const char* fieldname, const char* value);

  // Runs look with the index fresh for the image, under a shared guard, as one consistent read:
  // made again when a commit of another process lands during it (readers take no file lock),
  // so that its answers are those of one image. look must set its results afresh each time.
  void lookUp(const std::function<void(RecordIndex&)>& look);

 private:
  friend class RecordIndex;
  friend class RecordStream;
  friend class Domain;
  friend class DomainBackend;
  friend class Export;
  friend class Import;

  // The lock sequences, taken and released only by Guard: its per-thread re-entrancy is what
  // keeps a thread from blocking on a lock it holds itself, so the standard lock types are not
  // offered them.
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

  void setPos(size_t pos);
  size_t getPos();
  void write(const unsigned char* bytes, size_t len);
  void read(unsigned char* bytes, size_t len);

  void openImplementation();
  void acquireSharedIndex();
  // Refuses a file that is not a database image, or one of another domain.
  void checkImage(AuthBackendApi& file);
  void refuseSecondWriter();
  // Runs attempt, a read of the image that keeps its results aside, again while a commit of
  // another process or object was written into the image during it (readers take no file
  // lock); an error of an attempt that overlapped a commit is not final either.
  void readConsistently(const std::function<void()>& attempt);
  // The revision for freshness checks: read once per shared section, which reads one image
  // throughout; getRevesion() always reads the header.
  size_t sectionRevision();
  void abandonSection();  // the outermost exclusive guard ends by an exception
  uint64_t imageIdentity();
  bool indexedOffsets(const uuid& uid, std::vector<size_t>& offsets);

  // The index as the exclusive section in progress sees it. Other fronts of the database share
  // the registry's index, so what a section changes reaches it only when the section commits:
  // until then the record operations' changes are kept here, or, once the section needs to
  // look something up after a change, applied to a private copy.
  struct SectionIndex;
  RecordIndex& sharedIndex();
  void beginSection();
  void endSection(bool committed);
  SectionIndex* sectionOfThisThread();
  // A record operation changed the image from revisionBefore to the current revision.
  void indexChanged(size_t revisionBefore, const std::vector<RecordIndex::Change>& changes);
  std::unique_ptr<SectionIndex> _section;
  std::atomic<RecordIndex*> _sharedIndex{nullptr};  // the registry's entry, acquired at construction
  std::string _indexKey;                            // its key in the registry
  bool _recordOperation = false;  // writes come from a record operation the index can follow

  int _Type;
  AuthBackendApi* _Api = nullptr;
  const std::string _Options;
  const std::string _Domain;
  std::shared_mutex _Lock;
};

}  // namespace ostrel
