// File backend: committing an exclusive section through the rollback journal, and settling a
// journal that a crash left behind.

#include "file_journal.h"
#include "file_test_hooks.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "file.h"
#include "file_io.h"
#include "pending_writes.h"
#include "stream_layout.h"

namespace ostrel {

void (*testhooks::fileCommitStage)(testhooks::CommitStage) = nullptr;
bool testhooks::fileSyncDisabled = false;

namespace {

void reachStage(testhooks::CommitStage stage) {
  if (testhooks::fileCommitStage != nullptr) testhooks::fileCommitStage(stage);
}

const char kMagic[8] = {'O', 'S', 'T', 'R', 'E', 'L', 'J', '1'};

void putU64(std::vector<unsigned char>& out, uint64_t value) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&value);
  out.insert(out.end(), bytes, bytes + 8);
}

uint64_t getU64(const unsigned char* bytes) {
  uint64_t value;
  std::memcpy(&value, bytes, 8);
  return value;
}

// SHA-256 over a sequence of pieces.
class Digest {
 public:
  Digest() : _ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!_ctx || EVP_DigestInit_ex(_ctx.get(), EVP_sha256(), nullptr) != 1) throw AuthBackendError("could not write file!");
  }
  void add(const void* bytes, size_t len) { EVP_DigestUpdate(_ctx.get(), bytes, len); }
  void addU64(uint64_t value) { add(&value, sizeof value); }
  void finish(unsigned char* out) {
    unsigned int len = 0;
    EVP_DigestFinal_ex(_ctx.get(), out, &len);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> _ctx;
};

}  // namespace

bool journal::parse(const std::vector<unsigned char>& bytes, Parsed& out) {
  if (bytes.size() < kFixedSize + kDigestSize || std::memcmp(bytes.data(), kMagic, 8) != 0) return false;
  uint64_t length = getU64(&bytes[8]);
  if (length < kFixedSize + kDigestSize || length > bytes.size()) return false;
  size_t body = length - kDigestSize;
  unsigned char check[kDigestSize];
  Digest whole;
  whole.add(bytes.data(), body);
  whole.finish(check);
  if (std::memcmp(check, bytes.data() + body, kDigestSize) != 0) return false;
  out.sizeBefore = getU64(&bytes[16]);
  out.sizeAfter = getU64(&bytes[24]);
  uint64_t extentCount = getU64(&bytes[32]);
  uint64_t rangeCount = getU64(&bytes[40]);
  std::memcpy(out.newDigest, &bytes[48], kDigestSize);
  size_t pos = kFixedSize;
  if (extentCount > (body - pos) / 16) return false;
  for (uint64_t i = 0; i < extentCount; ++i, pos += 16)
    out.extents.push_back({getU64(&bytes[pos]), getU64(&bytes[pos + 8])});
  for (uint64_t i = 0; i < rangeCount; ++i) {
    if (body - pos < 16) return false;
    Range r{getU64(&bytes[pos]), getU64(&bytes[pos + 8])};
    pos += 16;
    if (r.length > body - pos) return false;
    out.originals.push_back({r, &bytes[pos]});
    pos += r.length;
  }
  return pos == body;
}

void File::commit() {
  if (_pending->empty()) return;
  const size_t before = _pending->committedSize();
  const size_t after = _pending->size();
  const auto& extents = _pending->extents();
  extendSoundStream();

  std::vector<unsigned char> image(kMagic, kMagic + 8);
  putU64(image, 0);  // the length, known at the end
  putU64(image, before);
  putU64(image, after);
  putU64(image, extents.size());
  size_t rangeCountAt = image.size();
  putU64(image, 0);
  Digest fresh;
  fresh.addU64(after);
  for (const auto& [offset, bytes] : extents) {
    fresh.addU64(offset);
    fresh.addU64(bytes.size());
    fresh.add(bytes.data(), bytes.size());
  }
  image.resize(image.size() + journal::kDigestSize);
  fresh.finish(&image[48]);
  for (const auto& [offset, bytes] : extents) {
    putU64(image, offset);
    putU64(image, bytes.size());
  }
  uint64_t rangeCount = 0;
  auto saveOriginal = [&](size_t offset, size_t length) {
    if (length == 0) return;
    putU64(image, offset);
    putU64(image, length);
    size_t at = image.size();
    image.resize(at + length);
    if (!fileio::preadAll(_FileDes, &image[at], length, offset)) throw AuthBackendError("could not read file!");
    ++rangeCount;
  };
  for (const auto& [offset, bytes] : extents)
    if (offset < before) saveOriginal(offset, std::min(offset + bytes.size(), before) - offset);
  if (after < before) saveOriginal(after, before - after);
  std::memcpy(&image[rangeCountAt], &rangeCount, 8);
  const uint64_t length = image.size() + journal::kDigestSize;
  std::memcpy(&image[8], &length, 8);
  Digest whole;
  whole.add(image.data(), image.size());
  image.resize(image.size() + journal::kDigestSize);
  whole.finish(&image[image.size() - journal::kDigestSize]);

  bool created = true;
  int jfd = ::open(_journalPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (jfd < 0 && errno == EEXIST) {
    created = false;
    jfd = ::open(_journalPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  }
  if (jfd < 0) throw AuthBackendError("could not write file!");
  bool journaled = fileio::pwriteAll(jfd, image.data(), image.size(), 0) && fileio::syncData(jfd);
  if (created) syncDirectory();
  if (!journaled) {
    settleJournal(jfd);
    throw AuthBackendError("could not write file!");
  }

  reachStage(testhooks::CommitStage::JournalSynced);

  dropWindow();
  bool applied = true;
  for (const auto& [offset, bytes] : extents) {
    applied = applied && fileio::pwriteAll(_FileDes, bytes.data(), bytes.size(), offset);
    if (offset == extents.begin()->first) reachStage(testhooks::CommitStage::FirstExtentWritten);
  }
  if (applied && after < before) applied = ::ftruncate(_FileDes, static_cast<off_t>(after)) == 0;
  applied = applied && fileio::syncData(_FileDes);  // the commit point
  if (!applied) {
    ::close(jfd);
    _sound.known = false;
    throw AuthBackendError("could not write file!");
  }
  reachStage(testhooks::CommitStage::DatabaseSynced);
  // Settling the journal needs no sync: a journal that survives a crash here is recognised as
  // committed by its digest.
  settleJournal(jfd);
}

void File::settleJournal(int jfd) {
  static const unsigned char zero[8] = {};
  (void)fileio::pwriteAll(jfd, zero, sizeof zero, 0);
  ::close(jfd);
}

void File::recoverJournal() {
  int jfd = ::open(_journalPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (jfd < 0) return;
  unsigned char magic[8] = {};
  size_t got = 0;
  struct stat st;
  if (!fileio::preadSome(jfd, magic, sizeof magic, 0, got) || got < sizeof magic ||
      std::memcmp(magic, kMagic, sizeof magic) != 0 || ::fstat(jfd, &st) != 0) {
    ::close(jfd);
    return;
  }
  std::vector<unsigned char> bytes(static_cast<size_t>(st.st_size));
  journal::Parsed parsed;
  if (!fileio::preadAll(jfd, bytes.data(), bytes.size(), 0) || !journal::parse(bytes, parsed)) {
    // Never completed, so never acted on.
    settleJournal(jfd);
    return;
  }
  _sound.known = false;
  dropWindow();
  bool committed = committedSize() == parsed.sizeAfter;
  if (committed) {
    Digest now;
    now.addU64(parsed.sizeAfter);
    std::vector<unsigned char> current;
    for (const journal::Range& r : parsed.extents) {
      current.resize(r.length);
      if (!fileio::preadAll(_FileDes, current.data(), r.length, r.offset)) {
        committed = false;
        break;
      }
      now.addU64(r.offset);
      now.addU64(r.length);
      now.add(current.data(), current.size());
    }
    unsigned char digest[journal::kDigestSize];
    now.finish(digest);
    committed = committed && std::memcmp(digest, parsed.newDigest, sizeof digest) == 0;
  }
  if (!committed) {
    bool restored = ::ftruncate(_FileDes, static_cast<off_t>(parsed.sizeBefore)) == 0;
    for (const auto& [range, original] : parsed.originals)
      restored = restored && fileio::pwriteAll(_FileDes, original, range.length, range.offset);
    if (!restored || ::fdatasync(_FileDes) != 0) {
      ::close(jfd);
      throw AuthBackendError("could not write file!");
    }
  }
  settleJournal(jfd);
}

void File::extendSoundStream() {
  // Called before the changes are applied, while the section's view still shows them. The
  // verified stream stays known when the section only appended whole records behind it and
  // changed no record's length in place, which is what the record operations do.
  const size_t before = _pending->committedSize();
  const size_t after = _pending->size();
  if (!_sound.known || _sound.end != before || after < before) {
    _sound.known = false;
    return;
  }
  const auto& starts = _sound.recordStarts;
  for (const auto& [offset, bytes] : _pending->extents()) {
    if (offset >= before) break;
    size_t extentEnd = offset + bytes.size();
    // Record starts whose length field [p + 288, p + 296) meets the extent.
    auto it = std::lower_bound(starts.begin(), starts.end(),
                               offset >= layout::kPointerSlotOffset ? offset - layout::kPointerSlotOffset + 1 : 0);
    for (; it != starts.end() && *it + layout::kDataSizeOffset < extentEnd; ++it) {
      unsigned char was[8], now[8];
      size_t field = *it + layout::kDataSizeOffset;
      if (!fileio::preadAll(_FileDes, was, 8, field)) return void(_sound.known = false);
      readAt(field, now, 8);
      if (std::memcmp(was, now, 8) != 0) return void(_sound.known = false);
    }
  }
  size_t pos = before;
  unsigned char header[layout::kRecordHeaderSize];
  while (pos + layout::kRecordHeaderSize <= after) {
    readAt(pos, header, sizeof header);
    size_t next = 0;
    if (!layout::nextRecord(pos, header, after, next)) break;
    _sound.recordStarts.push_back(static_cast<uint32_t>(pos));
    pos = next;
  }
  if (pos != after) return void(_sound.known = false);
  AuthHeader head;
  readHeader(head);
  _sound.end = after;
  _sound.revision = head.Revesion;
}

}  // namespace ostrel
