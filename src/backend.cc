// The front: backend selection, lock sequences and the per-thread re-entrant guard.

#include "backend.h"

#include <endian.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "cluster_backend_factory.h"
#include "file.h"
#include "file_test_hooks.h"
#include "index.h"
#include "postgres_backend_factory.h"
#include "section_index.h"

namespace ostrel {

namespace {

// The backends this thread's owning guards hold, each with its mode: one entry per backend,
// so guards on two databases nest in either order without one forgetting the other.
struct GuardHold {
  AuthBackend* backend;
  AuthBackend::LockMode mode;
};
thread_local std::vector<GuardHold> _guard_holds;

GuardHold* holdOf(const AuthBackend* backend) {
  for (GuardHold& hold : _guard_holds)
    if (hold.backend == backend) return &hold;
  return nullptr;
}

void forgetHold(const AuthBackend* backend) {
  for (auto it = _guard_holds.begin(); it != _guard_holds.end(); ++it) {
    if (it->backend == backend) {
      _guard_holds.erase(it);
      return;
    }
  }
}

// The revision as the thread's shared section first read it. A shared section reads the same
// image throughout (writers of this front are excluded), so one read of the header serves the
// freshness checks of every entity the section loads; a writer elsewhere that commits meanwhile
// makes the next section's check fail as it would have this one's.
thread_local const AuthBackend* _shared_revision_backend = nullptr;
thread_local size_t _shared_revision = 0;

void forgetSharedRevision() { _shared_revision_backend = nullptr; }

// The change stamp at which this thread last read a backend's image. A read that starts under
// another stamp must not be served from what the thread kept of the image before (a commit or
// a compaction of another process may have moved every record since).
thread_local const AuthBackend* _stamp_backend = nullptr;
thread_local uint64_t _stamp_seen = 0;

}  // namespace

AuthBackend::AuthBackend(int type, const std::string& options, const std::string& domain)
    : _Type(type), _Options(options), _Domain(domain) {
  openImplementation();
  acquireSharedIndex();
}

AuthBackend::AuthBackend(const AuthBackend& other)
    : _Type(other._Type), _Options(other._Options), _Domain(other._Domain) {
  openImplementation();
  acquireSharedIndex();
}

void AuthBackend::acquireSharedIndex() {
  // Cluster-backed domains do not use their options string, so the domain name keeps their
  // indexes apart; nor do PostgreSQL connection strings name a domain: one database holds many.
  // A file's index goes by its real path, so that each spelling of the path shares it.
  if (_Type == 2) _indexKey = std::string("\x02" "cluster:", 9) + _Domain + '\n' + _Options;
  else if (_Type == 3) _indexKey = postgresIndexKey(_Domain, _Options);
  else if (testhooks::indexPerPathSpelling) _indexKey = _Options;
  else _indexKey = static_cast<File*>(_Api)->realPath();
  _sharedIndex.store(&acquireIndex(_indexKey), std::memory_order_release);
}

void AuthBackend::openImplementation() {
  if (_Type == 0) {
    auto file = std::make_unique<File>(_Options.c_str(), 1, _Domain.c_str());
    checkImage(*file);
    _Api = file.release();
  } else if (_Type == 2) {
    _Api = createClusterBackend(_Domain, 1, _Options);
  } else if (_Type == 3) {
    _Api = createPostgresBackend(_Domain, 1, _Options);
  } else {
    throw InvalidInputError("unkown file backend");
  }
}

void AuthBackend::checkImage(AuthBackendApi& file) {
  // An empty file is what a create cut short by a crash leaves; it reads as an empty image.
  const size_t size = file.end();
  if (size == 0) return;
  AuthHeader header;
  if (size >= sizeof header) {
    file.setPos(0);
    file.read(reinterpret_cast<unsigned char*>(&header), sizeof header);
  }
  if (size < sizeof header || le32toh(static_cast<uint32_t>(header.start)) != 254)
    throw InvalidInputError("could not open file: " + _Options + " is not an ostrel database!");
  // An empty domain name opens the database of any domain.
  const std::string stored(header.domain, strnlen(header.domain, sizeof header.domain));
  if (!_Domain.empty() && stored != _Domain.substr(0, sizeof header.domain - 1))
    throw InvalidInputError("could not open file: " + _Options + " holds the domain '" + stored + "', not '" + _Domain + "'!");
}

AuthBackend::~AuthBackend() {
  if (_Api != nullptr) {
    // The interface has no virtual destructor: destroy the concrete type that was created.
    if (_Type == 0) delete static_cast<File*>(_Api);
    else if (_Type == 2) destroyClusterBackend(_Api);
    else if (_Type == 3) destroyPostgresBackend(_Api);
  }
  // The index goes with the last front of its database.
  if (_sharedIndex.load() != nullptr) releaseIndex(_indexKey);
}

size_t AuthBackend::getRevesion() { return _Api->getRevesion(); }

size_t AuthBackend::sectionRevision() {
  const GuardHold* hold = holdOf(this);
  bool sharedSection = hold != nullptr && hold->mode == Shared;
  if (sharedSection && _shared_revision_backend == this) return _shared_revision;
  size_t revision = _Api->getRevesion();
  if (sharedSection) {
    _shared_revision_backend = this;
    _shared_revision = revision;
  }
  return revision;
}
void AuthBackend::newRevesion() {
  if (!_recordOperation)
    if (SectionIndex* section = sectionOfThisThread()) section->changed = section->untracked = true;
  _Api->newRevesion();
}
size_t AuthBackend::end() { return _Api->end(); }
void AuthBackend::purge() { _Api->purge(); }
void AuthBackend::flushSync() { _Api->flushSync(); }
bool AuthBackend::clusterDataExists() const { return _Api->clusterDataExists(); }
void AuthBackend::vacuum() {
  if (SectionIndex* section = sectionOfThisThread()) section->changed = section->untracked = true;
  _Api->vacuum();
}
uint64_t AuthBackend::imageIdentity() { return _Api->imageIdentity(); }

void AuthBackend::lookUp(const std::function<void(RecordIndex&)>& look) {
  Guard guard(*this, Shared);
  readConsistently([&] {
    RecordIndex& index = getIndex();
    index.refreshIfStale(*this);
    look(index);
  });
}

void AuthBackend::vacuum(size_t& sizeBefore, size_t& sizeAfter) {
  Guard guard(*this, Exclusive);
  sizeBefore = end();
  vacuum();
  sizeAfter = end();
}

void AuthBackend::readConsistently(const std::function<void()>& attempt) {
  // A commit is a few writes. A mark left by a writer that died is cleared by the next writer;
  // so a read waits for a mark this long at the most, and stands after this many overlaps. A
  // mark whose writer still holds the writer lock is a long commit being applied (a compaction
  // of a large image): it is waited for as long as that, up to the longest wait for a writer.
  constexpr auto kLongestWait = std::chrono::seconds(2);
  constexpr auto kLongestWaitForAWriter = std::chrono::seconds(120);
  constexpr int kAttempts = 100;
  // Inside this thread's exclusive section the writer lock is held: nothing can commit.
  if (const GuardHold* hold = holdOf(this); hold != nullptr && hold->mode == Exclusive) return attempt();
  const auto start = std::chrono::steady_clock::now();
  auto writerAtWork = [&] {
    return _Type == 0 && std::chrono::steady_clock::now() - start < kLongestWaitForAWriter &&
           static_cast<File*>(_Api)->writerActive();
  };
  for (int n = 0;;) {
    const uint64_t before = _Api->changeStamp();
    if ((before & 1) != 0) {
      const bool early = std::chrono::steady_clock::now() - start < kLongestWait;
      if (early || writerAtWork()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(early ? 1 : 10));
        continue;
      }
    }
    ++n;  // waits for a mark are not attempts
    if (_stamp_backend != this || _stamp_seen != before) {
      // The revision the section took may be older than this stamp too: also when the thread's
      // last read was of another backend (or its first read is this one).
      _Api->forgetCachedReads();
      forgetSharedRevision();
      _stamp_backend = this;
      _stamp_seen = before;
    }
    if (const GuardHold* hold = holdOf(this);
        hold != nullptr && hold->mode == Shared && (before & 1) == 0 && _Api->stampHoldsRevision()) {
      // The stamp just read is the revision the shared section's freshness checks ask for: the
      // index answers for the image this attempt reads, never for one a commit already replaced.
      _shared_revision_backend = this;
      _shared_revision = static_cast<size_t>(before >> 1);
    }
    try {
      attempt();
      if (n >= kAttempts || _Api->changeStamp() == before) return;
    } catch (const AuthBackendError&) {
      if (n >= kAttempts || _Api->changeStamp() == before) throw;
    }
    _Api->prefetch();  // what the thread's window holds may be older than the commit
    forgetSharedRevision();  // and so may the revision the section's freshness checks use
  }
}

void AuthBackend::setPos(size_t pos) { _Api->setPos(pos); }
size_t AuthBackend::getPos() { return _Api->getPos(); }
void AuthBackend::write(const unsigned char* bytes, size_t len) {
  if (SectionIndex* section = sectionOfThisThread()) {
    section->changed = true;
    if (!_recordOperation) section->untracked = true;
  }
  _Api->write(bytes, len);
}
void AuthBackend::read(unsigned char* bytes, size_t len) { _Api->read(bytes, len); }

RecordIndex& AuthBackend::sharedIndex() { return *_sharedIndex.load(std::memory_order_acquire); }

void AuthBackend::lock() {
  _Api->prefetch();
  _Lock.lock();
  try {
    _Api->lock();
  } catch (...) {
    _Lock.unlock();
    throw;
  }
  beginSection();
}

void AuthBackend::unlock() {
  try {
    _Api->unlock();
  } catch (...) {
    endSection(false);
    _Lock.unlock();
    throw;
  }
  endSection(true);
  _Lock.unlock();
}

void AuthBackend::lock_shared() {
  _Api->prefetch();
  _Lock.lock_shared();
}

void AuthBackend::unlock_shared() { _Lock.unlock_shared(); }

void AuthBackend::abandonSection() {
  _Api->discardChanges();
  // The registry's index never saw the section's changes; they are simply dropped.
  _section.reset();
}

// Refuses an exclusive section on backend while this thread holds one on another front of the
// same database: taking its writer lock would wait for this thread itself.
void AuthBackend::refuseSecondWriter() {
  const uint64_t identity = imageIdentity();
  for (const GuardHold& hold : _guard_holds) {
    if (hold.backend == this || hold.mode != Exclusive || hold.backend->_Type != _Type) continue;
    const bool sameImage =
        &hold.backend->sharedIndex() == &sharedIndex() || (identity != 0 && hold.backend->imageIdentity() == identity);
    if (sameImage)
      throw BusyError("this thread holds an exclusive section on another front of this database; write through that front");
  }
}

AuthBackend::Guard::Guard(AuthBackend& backend, LockMode mode)
    : _Backend(backend), _Mode(mode), _uncaughtAtStart(std::uncaught_exceptions()) {
  if (mode == Exclusive) backend.refuseSecondWriter();
  if (GuardHold* hold = holdOf(&backend)) {
    if (mode == Exclusive && hold->mode == Shared) {
      backend.unlock_shared();
      try {
        backend.lock();
      } catch (...) {
        // Give the outer guard back the shared hold it expects to release.
        backend.lock_shared();
        throw;
      }
      holdOf(&backend)->mode = Exclusive;
      forgetSharedRevision();
      _Upgraded = true;
    }
    return;
  }
  if (mode == Exclusive) backend.lock();
  else backend.lock_shared();
  _guard_holds.push_back({&backend, mode});
  _Owns = true;
  forgetSharedRevision();
}

AuthBackend::Guard::~Guard() noexcept(false) {
  const bool unwinding = std::uncaught_exceptions() > _uncaughtAtStart;
  if (!_Upgraded && !_Owns) return;
  const bool exclusive = _Upgraded || _Mode == Exclusive;
  if (exclusive && unwinding) _Backend.abandonSection();
  std::exception_ptr failure;
  if (exclusive) {
    try {
      _Backend.unlock();
    } catch (...) {
      failure = std::current_exception();
    }
  } else {
    _Backend.unlock_shared();
  }
  if (_Upgraded) {
    _Backend.lock_shared();
    if (GuardHold* hold = holdOf(&_Backend)) hold->mode = Shared;
    forgetSharedRevision();
  } else {
    forgetHold(&_Backend);
  }
  if (failure && !unwinding) std::rethrow_exception(failure);
}

}  // namespace ostrel
