// File backend: committing an exclusive section through the journal, checkpoints, and
// replaying what a crash left in the journal.

#include "file_journal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sha256.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <utility>

#include "file.h"
#include "file_io.h"
#include "file_test_hooks.h"
#include "pending_writes.h"
#include "stream_layout.h"

namespace ostrel {

void (*testhooks::fileCommitStage)(testhooks::CommitStage) = nullptr;
bool testhooks::fileSyncDisabled = false;
bool testhooks::indexPerPathSpelling = false;
size_t testhooks::fileHeldBytesLimit = 32 * 1024 * 1024;
size_t testhooks::fileStreamBuffer = 1024 * 1024;
const unsigned char* testhooks::fileBootId = nullptr;
namespace {
constinit fileio::FileSystem g_realFileSystem;
}
fileio::FileSystem& testhooks::realFileSystem = g_realFileSystem;
fileio::FileSystem* testhooks::fileSystem = &g_realFileSystem;

namespace {

const unsigned char kJournalMagic[8] = {'O', 'S', 'T', 'R', 'E', 'L', 'W', '1'};
const unsigned char kEntryMagic[8] = {'O', 'S', 'T', 'R', 'E', 'L', 'E', '1'};

void reachStage(testhooks::CommitStage stage) {
  if (testhooks::fileCommitStage != nullptr) testhooks::fileCommitStage(stage);
}

void putU64(std::vector<unsigned char>& out, uint64_t value) {
  const size_t at = out.size();
  out.resize(at + sizeof value);
  std::memcpy(out.data() + at, &value, sizeof value);
}

uint64_t getU64(const unsigned char* bytes) {
  uint64_t value;
  std::memcpy(&value, bytes, 8);
  return value;
}

using Digest = Sha256;

// Whether the SHA-256 of the entry's bytes before its digest, with the applied field taken as 0,
// is the digest it ends with; read from the journal a buffer at a time.
bool entryDigestMatches(int fd, uint64_t at, uint64_t length) {
  const uint64_t body = length - journal::kDigestSize;
  std::vector<unsigned char> buffer(std::min<uint64_t>(body, std::max<size_t>(testhooks::fileStreamBuffer, journal::kEntryFixedSize)));
  Digest digest;
  for (uint64_t done = 0; done < body;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), body - done));
    if (!fileio::preadAll(fd, buffer.data(), n, at + done)) return false;
    if (done == 0) std::memset(buffer.data() + journal::kAppliedOffset, 0, 8);  // the first read holds the fixed part
    digest.add(buffer.data(), n);
    done += n;
  }
  unsigned char computed[journal::kDigestSize], stored[journal::kDigestSize];
  digest.finish(computed);
  return fileio::preadAll(fd, stored, sizeof stored, at + body) && std::memcmp(computed, stored, sizeof stored) == 0;
}

// Lists count pieces from pos on, each naming where its bytes lie in the journal.
bool readPieces(int fd, uint64_t& pos, uint64_t end, uint64_t count, std::vector<journal::Piece>& out) {
  for (uint64_t i = 0; i < count; ++i) {
    unsigned char place[16];
    if (end - pos < sizeof place || !fileio::preadAll(fd, place, sizeof place, pos)) return false;
    journal::Piece piece{getU64(place), getU64(place + 8), nullptr, pos + sizeof place};
    pos += sizeof place;
    if (piece.length > end - pos || piece.offset > UINT64_MAX - piece.length) return false;
    pos += piece.length;
    out.push_back(piece);
  }
  return true;
}

// The kernel's boot id as 16 bytes, read once; zero when it cannot be read.
struct BootId {
  unsigned char bytes[journal::kBootIdSize] = {};
  BootId() {
    int fd = fileio::fs().open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    unsigned char text[64];
    size_t got = 0;
    bool ok = fileio::preadSome(fd, text, sizeof text, 0, got);
    fileio::fs().close(fd);
    if (!ok) return;
    size_t n = 0;
    int high = -1;
    for (size_t i = 0; i < got && n < sizeof bytes; ++i) {
      int digit = std::isxdigit(text[i]) ? (std::isdigit(text[i]) ? text[i] - '0' : std::tolower(text[i]) - 'a' + 10) : -1;
      if (digit < 0) continue;
      if (high < 0) {
        high = digit;
      } else {
        bytes[n++] = static_cast<unsigned char>(high << 4 | digit);
        high = -1;
      }
    }
    if (n != sizeof bytes) std::memset(bytes, 0, sizeof bytes);
  }
};

const unsigned char* bootId() {
  if (testhooks::fileBootId != nullptr) return testhooks::fileBootId;
  static const BootId id;
  return id.bytes;
}

}  // namespace

std::vector<unsigned char> journal::encodeHeader(uint64_t salt) {
  std::vector<unsigned char> header(kJournalMagic, kJournalMagic + 8);
  putU64(header, salt);
  header.insert(header.end(), bootId(), bootId() + kBootIdSize);
  return header;
}

bool journal::parseHeader(const unsigned char* bytes, size_t len, Header& out) {
  if (len < kHeaderSize || std::memcmp(bytes, kJournalMagic, 8) != 0) return false;
  out.salt = getU64(bytes + 8);
  std::memcpy(out.bootId, bytes + kBootIdOffset, kBootIdSize);
  return true;
}

bool journal::headerPrefix(const unsigned char* bytes, size_t len) {
  // The header is written once, synced, when the journal is made. A crash before that sync can
  // leave it cut short, or torn: the start of the magic, then zeros where the file system kept
  // the size without the data.
  if (len > kHeaderSize) return false;
  size_t i = 0;
  while (i < len && i < 8 && bytes[i] == kJournalMagic[i]) ++i;
  if (i == 8) return true;
  for (; i < len; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

bool journal::sameBoot(const Header& header) {
  // Where the boot id cannot be read, a log stamped by this version (zero) counts as current.
  return std::memcmp(header.bootId, bootId(), kBootIdSize) == 0;
}

bool journal::parseEntryHead(const unsigned char* bytes, uint64_t salt, uint64_t available, Entry& out) {
  if (std::memcmp(bytes, kEntryMagic, 8) != 0) return false;
  out.length = getU64(bytes + 8);
  out.salt = getU64(bytes + 16);
  out.applied = getU64(bytes + kAppliedOffset) == 1;
  out.sizeBefore = getU64(bytes + 32);
  out.sizeAfter = getU64(bytes + 40);
  // No commit leaves an image shorter than its header: an entry that would is not one of ours,
  // and replaying it would cut the header from under every reader of the file.
  return out.salt == salt && out.length >= kEntryFixedSize + kDigestSize && out.length <= available &&
         out.sizeAfter >= layout::kHeaderSize;
}

bool journal::readEntryBody(int fd, uint64_t at, Entry& entry) {
  if (!entryDigestMatches(fd, at, entry.length)) return false;
  unsigned char counts[16];
  if (!fileio::preadAll(fd, counts, sizeof counts, at + 48)) return false;
  const uint64_t body = at + entry.length - kDigestSize;
  uint64_t pos = at + kEntryFixedSize;
  entry.extents.clear();
  entry.originals.clear();
  return readPieces(fd, pos, body, getU64(counts), entry.extents) && readPieces(fd, pos, body, getU64(counts + 8), entry.originals) &&
         pos == body;
}

int File::openJournal(bool create) {
  int jfd = fileio::fs().open(_journalPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (jfd >= 0 || !create) return jfd;
  jfd = fileio::fs().open(_journalPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (jfd < 0) return fileio::fs().open(_journalPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  std::vector<unsigned char> header = journal::encodeHeader(1);
  if (!fileio::pwriteAll(jfd, header.data(), header.size(), 0) || !fileio::syncData(jfd)) {
    fileio::fs().close(jfd);
    fileio::fs().unlink(_journalPath.c_str());
    return -1;
  }
  syncDirectory();
  return jfd;
}

void File::startNewLog(int jfd) {
  // Called once the database holds every entry durably; the new salt retires them all, so that
  // an open finds nothing to replay: the first entry behind the header is of an older salt and
  // ends the log. The header needs no sync of its own: the next entry's sync carries it, and
  // until then the old entries replay to the state the database already has.
  //
  // The file keeps its length (up to kKeptLogBytes) and the next entries are written over the
  // retired ones: a sync of bytes that lie within the file's length has no new size to commit
  // to the file system's own journal, which makes it markedly cheaper. What lies behind the
  // log's end is then retired entries, values included; the salt is drawn at random so that no
  // value stored earlier can carry the salt of a log that did not exist yet. It comes from the
  // kernel, not from OpenSSL: a database closed by a static object's destructor checkpoints
  // here after OpenSSL has shut down at exit.
  uint64_t salt = 0;
  if (::getrandom(&salt, sizeof salt, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof salt) || salt == _logSalt)
    salt = _logSalt + 1;
  std::vector<unsigned char> header = journal::encodeHeader(salt);
  if (!fileio::pwriteAll(jfd, header.data(), header.size(), 0)) return;
  _logSalt = salt;
  _logEnd = journal::kHeaderSize;
  struct stat st;
  if (fileio::fs().fstat(jfd, &st) == 0 && static_cast<uint64_t>(st.st_size) > journal::kKeptLogBytes)
    (void)fileio::fs().ftruncate(jfd, static_cast<off_t>(journal::kKeptLogBytes));
}

bool File::applyEntry(const journal::Entry& entry, int jfd, bool reportStages, const ApplyKnown& known) {
  // Readers in other processes take no lock, so the order of the writes is what they may see
  // part-way: appended records first (a new version of a field before its old one is blanked),
  // then changes in place, and the image header, which holds the revision, last: a reader that
  // sees the new revision sees every record of it, and one that read the old revision before
  // its scan finds its index stale afterwards. Pieces that overlap are written in entry order.
  std::vector<journal::Piece> appended, inPlace, header;
  for (const journal::Piece& piece : entry.extents) {
    journal::Piece rest = piece;
    if (piece.offset < layout::kHeaderSize) {
      size_t skip = std::min<size_t>(piece.length, layout::kHeaderSize - piece.offset);
      header.push_back({piece.offset, skip, piece.bytes, piece.source});
      rest = piece.after(skip);
    }
    if (rest.length == 0) continue;
    if (rest.offset >= entry.sizeBefore) {
      appended.push_back(rest);
    } else if (rest.offset + rest.length <= entry.sizeBefore) {
      inPlace.push_back(rest);
    } else {
      size_t split = entry.sizeBefore - rest.offset;
      inPlace.push_back({rest.offset, split, rest.bytes, rest.source});
      appended.push_back(rest.after(split));
    }
  }
  // Readers of other processes take no lock: the image header's apply mark tells them that the
  // bytes are changing under them (layout::kApplyMarkOffset), and they read again.
  const bool marked = entry.sizeBefore >= layout::kHeaderSize;
  unsigned char mark = known.mark >= 0 ? static_cast<unsigned char>(known.mark) : 0;
  if (marked) {
    if (known.mark < 0 && !fileio::preadAll(_FileDes, &mark, 1, layout::kApplyMarkOffset)) mark = 0;
    if (mark == layout::kApplying) mark = 0;
    if (!fileio::pwriteAll(_FileDes, &layout::kApplying, 1, layout::kApplyMarkOffset)) return false;
  }
  bool ok = true;
  bool first = true;
  bool markCleared = false;  // by a header piece, which is written last
  unsigned char headerBytes[layout::kHeaderSize];
  // A file longer than the entry's image (an entry that shrinks it, or a replay onto a longer
  // file) is cut before the header: while the mark is still set, so that a reader that sees
  // the new revision also sees the image's new end, never a length that is about to go.
  bool within = known.sizeWithin && entry.sizeAfter >= entry.sizeBefore;
  for (const journal::Piece& piece : entry.extents) within = within && piece.offset + piece.length <= entry.sizeAfter;
  auto cut = [&] {
    struct stat st;
    if (ok && !within && fileio::fs().fstat(_FileDes, &st) == 0 && static_cast<uint64_t>(st.st_size) > entry.sizeAfter)
      ok = fileio::fs().ftruncate(_FileDes, static_cast<off_t>(entry.sizeAfter)) == 0;
  };
  for (const auto* group : {&appended, &inPlace, &header}) {
    if (group == &header) cut();
    for (const journal::Piece& piece : *group) {
      if (!ok) break;
      if (group == &header) {
        // At most the header's bytes: read into memory, with the mark kept set until the end.
        if (piece.bytes != nullptr) std::memcpy(headerBytes, piece.bytes, piece.length);
        else ok = fileio::preadAll(jfd, headerBytes, piece.length, piece.source);
        const bool coversMark =
            piece.offset <= layout::kApplyMarkOffset && layout::kApplyMarkOffset < piece.offset + piece.length;
        if (coversMark) headerBytes[layout::kApplyMarkOffset - piece.offset] = mark;
        ok = ok && fileio::pwriteAll(_FileDes, headerBytes, piece.length, piece.offset);
        markCleared = markCleared || (ok && coversMark);
      } else if (piece.bytes != nullptr) {
        ok = fileio::pwriteAll(_FileDes, piece.bytes, piece.length, piece.offset);
      } else {
        ok = fileio::copyRange(jfd, piece.source, _FileDes, piece.offset, piece.length);
      }
      if (first && reportStages) reachStage(testhooks::CommitStage::FirstExtentWritten);
      first = false;
    }
  }
  if (marked && !markCleared) ok = fileio::pwriteAll(_FileDes, &mark, 1, layout::kApplyMarkOffset) && ok;
  return ok;
}

void File::checkpointOnClose() {
  // A log left behind by a clean close would be replayed by the next open, onto whatever the
  // database file is by then; so the last writer syncs the database and retires the log. A
  // writer busy in another process does it itself when it closes.
  int fd = fileio::fs().open(_lockFile.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (fileio::fs().flock(fd, LOCK_EX | LOCK_NB) == 0) {
    try {
      recoverJournal();
      int jfd = _logEnd > journal::kHeaderSize ? openJournal(false) : -1;
      if (jfd >= 0) {
        if (fileio::syncData(_FileDes)) startNewLog(jfd);
        fileio::fs().close(jfd);
      }
    } catch (const std::exception&) {
      // The log stays; the next open replays it.
    }
    fileio::fs().flock(fd, LOCK_UN);
  }
  fileio::fs().close(fd);
}

File::JournalState File::inspectJournal() {
  JournalState state;
  int jfd = fileio::fs().open(_journalPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (jfd < 0) {
    if (errno == ELOOP) throw StorageError("could not read file: " + _journalPath + " is not a journal!");
    return state;  // none, or one this user may not read: a writer settles it
  }
  struct stat st;
  unsigned char header[journal::kHeaderSize];
  size_t got = 0;
  bool readable = fileio::fs().fstat(jfd, &st) == 0 && S_ISREG(st.st_mode) && fileio::preadSome(jfd, header, sizeof header, 0, got);
  journal::Header parsed;
  if (!readable || (!journal::parseHeader(header, got, parsed) && !journal::headerPrefix(header, got))) {
    fileio::fs().close(jfd);
    throw StorageError("could not read file: " + _journalPath + " is not a journal!");
  }
  state.exists = true;
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  bool allApplied = true;
  size_t entries = 0;
  for (size_t pos = journal::kHeaderSize; got == journal::kHeaderSize && pos + journal::kEntryFixedSize <= fileSize;) {
    unsigned char head[journal::kEntryFixedSize];
    journal::Entry entry;
    if (!fileio::preadAll(jfd, head, sizeof head, pos) || !journal::parseEntryHead(head, parsed.salt, fileSize - pos, entry)) break;
    ++entries;
    allApplied = allApplied && entry.applied;
    pos += entry.length;
  }
  fileio::fs().close(jfd);
  state.needsReplay = entries > 0 && (!allApplied || !journal::sameBoot(parsed));
  return state;
}

bool File::recoverJournal(int* keep) {
  int jfd = openJournal(false);
  if (jfd < 0) {
    _logEnd = 0;
    return false;
  }
  unsigned char bytes[journal::kHeaderSize];
  size_t got = 0;
  struct stat st;
  journal::Header header;
  if (!fileio::preadSome(jfd, bytes, sizeof bytes, 0, got) || fileio::fs().fstat(jfd, &st) != 0 || !S_ISREG(st.st_mode)) {
    fileio::fs().close(jfd);
    throw StorageError("could not read file!");
  }
  if (!journal::parseHeader(bytes, got, header)) {
    if (!journal::headerPrefix(bytes, got)) {
      fileio::fs().close(jfd);
      throw StorageError("could not read file: " + _journalPath + " is not a journal!");
    }
    // A crash while the journal was made: it holds nothing yet, and gets its header now.
    _logSalt = 0;
    startNewLog(jfd);
    fileio::fs().close(jfd);
    return false;
  }
  const uint64_t salt = header.salt;
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  // A machine restarted since the log began may have lost database pages of applied entries.
  const bool everyEntry = !journal::sameBoot(header);
  size_t pos = (!everyEntry && _logEnd != 0 && _logSalt == salt) ? _logEnd : journal::kHeaderSize;
  bool any = false;
  while (pos + journal::kEntryFixedSize <= fileSize) {
    unsigned char head[journal::kEntryFixedSize];
    journal::Entry entry;
    if (!fileio::preadAll(jfd, head, sizeof head, pos) || !journal::parseEntryHead(head, salt, fileSize - pos, entry)) break;
    if (entry.applied && !everyEntry) {
      // Marked only after its writer's commit point and apply: complete, and in the database.
      pos += entry.length;
      continue;
    }
    if (!journal::readEntryBody(jfd, pos, entry)) break;
    if (!applyEntry(entry, jfd, false, ApplyKnown())) {
      fileio::fs().close(jfd);
      throw StorageError("could not write file!");
    }
    any = true;
    pos += entry.length;
  }
  _logSalt = salt;
  _logEnd = pos;
  if (any) {
    _sound.known = false;
    dropWindow();
  }
  // After a replay, or with a log begun under another boot, the database is synced and the log
  // starts over under this boot, so that nothing is replayed again.
  if (any || everyEntry) {
    if (!fileio::syncData(_FileDes)) {
      fileio::fs().close(jfd);
      throw StorageError("could not write file!");
    }
    startNewLog(jfd);
  }
  if (keep != nullptr) {
    if (*keep >= 0) fileio::fs().close(*keep);
    *keep = jfd;
    return any;
  }
  fileio::fs().close(jfd);
  return any;
}

int File::journalForAppend() {
  // The journal the section's start settled is the one to append to: the writer lock has been
  // held since, so no other writer has touched it.
  if (_sectionJournal >= 0 && _logEnd != 0) return std::exchange(_sectionJournal, -1);
  int jfd = openJournal(true);
  if (jfd >= 0 && _logEnd == 0) {
    // The journal was just made: learn its salt and end.
    fileio::fs().close(jfd);
    recoverJournal();
    jfd = openJournal(true);
  }
  if (jfd < 0) throw StorageError("could not write file!");
  return jfd;
}

void File::commit() {
  if (_pending->empty()) return;
  const size_t before = _pending->committedSize();
  const size_t after = _pending->size();
  // A compaction knows the stream it leaves; any other section extends the verified one.
  const bool compacted = _soundAfterCommit.known && _soundAfterCommit.end == after;
  if (!compacted) extendSoundStream();

  // The entry: its fixed part, the pieces already spilled into the journal behind it, the
  // extents still held in memory, and (when the image grows, so that a full disk can fail the
  // apply) the original bytes that the changes replace.
  journal::Entry entry;
  entry.sizeBefore = before;
  entry.sizeAfter = after;
  for (const PendingWrites::Spilled& piece : _pending->spilled())
    entry.extents.push_back({piece.offset, piece.length, nullptr, piece.source});
  const size_t spilledPieces = entry.extents.size();
  for (const auto& [offset, bytes] : _pending->extents()) entry.extents.push_back({offset, bytes.size(), bytes.data(), 0});
  std::vector<unsigned char> originals;
  if (after > before) {
    std::vector<std::pair<size_t, size_t>> ranges;
    for (const journal::Piece& piece : entry.extents)
      if (piece.offset < before) ranges.push_back({piece.offset, std::min<size_t>(piece.offset + piece.length, before) - piece.offset});
    size_t total = 0;
    for (const auto& range : ranges) total += range.second;
    originals.resize(total);
    size_t at = 0;
    for (const auto& [offset, length] : ranges) {
      // The committed header was read when the section began, under the lock it still holds.
      if (_sectionHeaderKnown && offset + length <= layout::kHeaderSize)
        std::memcpy(&originals[at], reinterpret_cast<const unsigned char*>(&_sectionHeader) + offset, length);
      else if (!fileio::preadAll(_FileDes, &originals[at], length, offset))
        throw StorageError("could not read file!");
      entry.originals.push_back({offset, length, &originals[at], 0});
      at += length;
    }
  }

  // A section that spilled hands its journal over: from here on the commit settles it.
  const bool spilled = _spillFd >= 0;
  int jfd = spilled ? std::exchange(_spillFd, -1) : journalForAppend();

  std::vector<unsigned char> head(kEntryMagic, kEntryMagic + 8);
  uint64_t length = journal::kEntryFixedSize + journal::kDigestSize;
  for (const journal::Piece& piece : entry.extents) length += 16 + piece.length;
  for (const journal::Piece& piece : entry.originals) length += 16 + piece.length;
  putU64(head, length);
  putU64(head, _logSalt);
  putU64(head, 0);  // not applied
  putU64(head, before);
  putU64(head, after);
  putU64(head, entry.extents.size());
  putU64(head, entry.originals.size());

  const size_t at = spilled ? _spillAt : _logEnd;
  size_t pos = at;
  Digest digest;
  digest.add(head.data(), head.size());
  bool journaled = fileio::pwriteAll(jfd, head.data(), head.size(), pos);
  pos += head.size();
  if (journaled) reachStage(testhooks::CommitStage::EntryHalfWritten);
  // The spilled pieces are in the journal already: only read back for the digest.
  auto digestSpilled = [&]() {
    std::vector<unsigned char> buffer(std::min(std::max<size_t>(testhooks::fileStreamBuffer, 1), _spillEnd - pos));
    while (pos < _spillEnd) {
      size_t n = std::min(buffer.size(), _spillEnd - pos);
      if (!fileio::preadAll(jfd, buffer.data(), n, pos)) return false;
      digest.add(buffer.data(), n);
      pos += n;
    }
    return true;
  };
  journaled = journaled && (!spilled || digestSpilled());
  // The rest goes in one gathered write: each held piece's place and bytes, then the digest.
  std::vector<std::array<uint64_t, 2>> places;
  places.reserve(entry.extents.size() - spilledPieces + entry.originals.size());
  std::vector<iovec> rest;
  rest.reserve(2 * places.capacity() + 1);
  auto gather = [&](const journal::Piece* pieces, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const journal::Piece& piece = pieces[i];
      places.push_back({piece.offset, piece.length});
      digest.add(reinterpret_cast<const unsigned char*>(places.back().data()), sizeof(places.back()));
      digest.add(piece.bytes, piece.length);
      rest.push_back({places.back().data(), sizeof(places.back())});
      rest.push_back({const_cast<unsigned char*>(piece.bytes), piece.length});
    }
  };
  gather(entry.extents.data() + spilledPieces, entry.extents.size() - spilledPieces);
  gather(entry.originals.data(), entry.originals.size());
  unsigned char sum[journal::kDigestSize];
  digest.finish(sum);
  rest.push_back({sum, sizeof sum});
  journaled = journaled && fileio::pwritevAll(jfd, rest, pos) && fileio::syncData(jfd);
  auto retireEntry = [&]() {
    // Never to be replayed: its commit failed.
    static const unsigned char zero[8] = {};
    (void)fileio::pwriteAll(jfd, zero, sizeof zero, at);
    (void)fileio::syncData(jfd);
  };
  if (!journaled) {
    retireEntry();
    if (spilled) (void)fileio::fs().ftruncate(jfd, static_cast<off_t>(at));
    fileio::fs().close(jfd);
    throw StorageError("could not write file!");
  }
  reachStage(testhooks::CommitStage::JournalSynced);  // the commit point

  dropWindow();
  // The committed header and size were read under the lock this section still holds.
  ApplyKnown known;
  if (_sectionHeaderKnown) known.mark = reinterpret_cast<const unsigned char*>(&_sectionHeader)[layout::kApplyMarkOffset];
  known.sizeWithin = true;
  if (!applyEntry(entry, jfd, true, known)) {
    _sound.known = false;
    if (after > before) {
      // A full disk: put back what was written and retire the entry, so that the failed
      // commit is neither half applied now nor replayed later.
      bool undone = fileio::fs().ftruncate(_FileDes, static_cast<off_t>(before)) == 0;
      for (const journal::Piece& piece : entry.originals)
        undone = undone && fileio::pwriteAll(_FileDes, piece.bytes, piece.length, piece.offset);
      if (undone && fileio::syncData(_FileDes)) retireEntry();
    }
    // Otherwise the entry stays, unapplied: the next section or open replays it.
    _logEnd = 0;
    fileio::fs().close(jfd);
    throw StorageError("could not write file!");
  }
  reachStage(testhooks::CommitStage::Applied);
  if (compacted) _sound = std::move(_soundAfterCommit);
  _soundAfterCommit.known = false;
  static const uint64_t applied = 1;
  (void)fileio::pwriteAll(jfd, reinterpret_cast<const unsigned char*>(&applied), 8, at + journal::kAppliedOffset);
  _logEnd = at + length;
  _wroteLog = true;

  if (_logEnd > journal::kCheckpointBytes && fileio::syncData(_FileDes)) {
    startNewLog(jfd);
    reachStage(testhooks::CommitStage::Checkpointed);
  }
  fileio::fs().close(jfd);
}

}  // namespace ostrel
