#pragma once
// The body of the journal entry fuzzer, shared with the test that replays its corpus: the input
// is a journal left beside a small sound database, which the file backend then opens (replaying
// what it takes for unfinished entries), reads whole and writes to. The first input byte says
// whether the harness seals every entry with its correct digest before the journal is placed,
// so that the fuzzer reaches the entry's pieces rather than stopping at the digest; the rest is
// the journal. A journal that is not one may fail with the library's error; any other
// exception, a crash, or a record that a write acknowledged and a read then does not find
// aborts.

#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "file_journal.h"
#include "fuzz_scratch.h"
#include "image_scan_fuzz.h"
#include "record_stream.h"
#include "stream_layout.h"

namespace journal_entry_fuzz {

// The boot the harness runs under; a journal of another boot has every entry replayed.
inline const unsigned char kBootId[ostrel::journal::kBootIdSize] = {0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42,
                                                                    0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42};

// The database the journals belong to: one user with a name and a mail address, revision 2.
inline std::vector<unsigned char> baseImage() {
  std::vector<unsigned char> image(ostrel::layout::kHeaderSize, 0);
  ostrel::AuthHeader header;
  std::strcpy(header.domain, "fuzz.example");
  header.Version = 1;
  header.Revesion = 2;
  std::memcpy(image.data(), &header, sizeof header);
  unsigned char id[16];
  for (int i = 0; i < 16; ++i) id[i] = static_cast<unsigned char>(i + 1);
  for (const char* field : {"username", "mail"}) {
    const std::string value = std::string(field) == "username" ? "ada" : "ada@fuzz.example";
    ostrel::AuthData::Record rec;
    std::memcpy(rec.ruid, id, 16);
    rec.type = ostrel::UserData;
    rec.storage = ostrel::TextStorage;
    std::strcpy(rec.fieldname, field);
    rec.datasize = value.size() + 1;
    unsigned char bytes[ostrel::layout::kRecordHeaderSize];
    ostrel::encodeRecordHeader(rec, bytes);
    image.insert(image.end(), bytes, bytes + sizeof bytes);
    image.insert(image.end(), value.c_str(), value.c_str() + value.size() + 1);
  }
  return image;
}

// Gives every entry that claims a length fitting in the journal the digest it ought to have.
inline void sealEntries(std::vector<unsigned char>& log) {
  using namespace ostrel::journal;
  for (size_t pos = kHeaderSize; pos + kEntryFixedSize <= log.size();) {
    uint64_t length;
    std::memcpy(&length, &log[pos + 8], sizeof length);
    if (length < kEntryFixedSize + kDigestSize || length > log.size() - pos) break;
    std::vector<unsigned char> body(log.begin() + pos, log.begin() + pos + (length - kDigestSize));
    std::memset(body.data() + kAppliedOffset, 0, 8);
    SHA256(body.data(), body.size(), &log[pos + length - kDigestSize]);
    pos += length;
  }
}

inline void exercise(const uint8_t* data, size_t size) {
  if (size == 0) return;
  ostrel::testhooks::fileSyncDisabled = true;  // the scratch database keeps nothing
  ostrel::testhooks::fileBootId = kBootId;
  std::vector<unsigned char> log(data + 1, data + size);
  if (data[0] & 1) sealEntries(log);
  const std::vector<unsigned char> image = baseImage();
  fuzz_scratch::writeFile(fuzz_scratch::database(), image.data(), image.size());
  fuzz_scratch::writeFile(fuzz_scratch::database() + "-journal", log.data(), log.size());
  try {
    ostrel::AuthBackend front(0, fuzz_scratch::database(), "fuzz.example");
    front.getIndex().forget();  // a database of an earlier input may have had the same identity
    std::vector<ostrel::uuid> users;
    image_scan_fuzz::readEverything(front, users);
    image_scan_fuzz::writeName(front, "fuzz", false);
    if (!image_scan_fuzz::holdsWritten(front, "fuzz")) std::abort();
  } catch (const ostrel::AuthBackendError&) {
  }
  ostrel::testhooks::fileBootId = nullptr;
  fuzz_scratch::clear();
}

}  // namespace journal_entry_fuzz
