#pragma once
// The body of the index file fuzzer, shared with the test that replays its corpus: a good
// database image with a hostile persisted index beside it. The first input byte chooses how the
// rest is taken: 0, as the whole index file; otherwise as patches (two offset bytes and a value
// each) of the index file that a scan of the image writes. Either way the file is then made to
// name this image (its identity and revision) and to pass its digests, so that what its rows
// say is what gets tested. Every lookup must answer what a scan of the image answers, and a
// write beside the file must be read back; anything else aborts.

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "backend.h"
#include "byte_order.h"
#include "data.h"
#include "exception.h"
#include "file.h"
#include "file_test_hooks.h"
#include "fuzz_scratch.h"
#include "index.h"
#include "index_file.h"

namespace index_file_fuzz {

constexpr int kUsers = 12;

inline ostrel::uuid idOf(int n) {
  unsigned char id[16] = {};
  id[0] = 0x5A;
  id[15] = static_cast<unsigned char>(n + 1);
  return ostrel::uuid(id);
}

inline void create(ostrel::AuthBackend& front, int n, int type, const char* field, const std::string& name) {
  ostrel::AuthData::Record rec;
  std::memcpy(rec.ruid, idOf(n).data(), 16);
  rec.type = type;
  rec.storage = ostrel::TextStorage;
  std::strcpy(rec.fieldname, field);
  rec.datasize = name.size() + 1;
  rec.data = reinterpret_cast<unsigned char*>(const_cast<char*>(name.c_str()));
  ostrel::AuthData entity(idOf(n));
  entity.append(rec);
  front.createRecord(entity, type);
}

inline std::string indexPath() {
  char* real = ::realpath(fuzz_scratch::database().c_str(), nullptr);
  std::string path = std::string(real != nullptr ? real : fuzz_scratch::database().c_str()) + "-index";
  std::free(real);
  return path;
}

inline std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What a process answers about the image: names, ids, lists and each user's records, as text.
inline std::string answers(ostrel::AuthBackend& front, ostrel::RecordIndex& index) {
  std::string out;
  {
    ostrel::AuthBackend::Guard guard(front, ostrel::AuthBackend::Shared);
    index.refreshIfStale(front);
    for (int n = 0; n <= kUsers + 2; ++n) {
      for (const std::string& name : {"user" + std::to_string(n), std::string("renamed"), std::string("staff")}) {
        ostrel::uuid id;
        out += name + (index.findByName(name == "staff" ? ostrel::GroupData : ostrel::UserData, "", name, id) ? id.c_str() : "-") + "\n";
      }
      out += std::to_string(index.findByUuid(ostrel::UserData, idOf(n))) + std::to_string(index.findByUuid(ostrel::GroupData, idOf(n)));
    }
    for (int type : {ostrel::UserData, ostrel::GroupData}) {
      std::vector<ostrel::uuid> ids;
      index.listByType(type, ids);
      std::sort(ids.begin(), ids.end());
      for (const ostrel::uuid& id : ids) out += std::string(id.c_str()) + " ";
      out += "\n";
    }
  }
  for (int n = 0; n <= kUsers + 2; ++n) {
    ostrel::AuthData entity(idOf(n));
    front.getRecord(entity, ostrel::UserData);
    for (const ostrel::AuthData* node = &entity; node != nullptr; node = node->next())
      if (node->Data.data != nullptr) out += std::string(node->Data.fieldname) + "=" + reinterpret_cast<const char*>(node->Data.data) + ";";
    out += "\n";
  }
  return out;
}

struct Good {
  std::vector<uint8_t> image;
  std::vector<uint8_t> index;  // the file a scan of the image writes
  std::string truth;           // what a scan answers
};

inline const Good& good() {
  static const Good made = [] {
    Good g;
    {
      ostrel::AuthBackend front(0, fuzz_scratch::database(), "fuzz.example");
      for (int n = 0; n < kUsers; ++n) create(front, n, ostrel::UserData, "username", "user" + std::to_string(n));
      create(front, kUsers, ostrel::GroupData, "groupname", "staff");
      create(front, 2, ostrel::UserData, "username", "renamed");  // a second live name of one user
      front.delRecord(idOf(3), ostrel::UserData);
      g.truth = answers(front, front.getIndex());
      ostrel::RecordIndex::setPersistThreshold(0);
      ostrel::RecordIndex scan;
      ostrel::AuthBackend::Guard guard(front, ostrel::AuthBackend::Shared);
      scan.build(front);
      ostrel::RecordIndex::setPersistThreshold(SIZE_MAX);
    }
    g.image = readAll(fuzz_scratch::database());
    g.index = readAll(indexPath());
    fuzz_scratch::clear();
    return g;
  }();
  return made;
}

inline void exercise(const uint8_t* data, size_t size) {
  ostrel::testhooks::fileSyncDisabled = true;  // the scratch database keeps nothing
  const Good& g = good();
  ostrel::RecordIndex::setPersistThreshold(SIZE_MAX);  // the hostile file stays where it is
  fuzz_scratch::writeFile(fuzz_scratch::database(), g.image.data(), g.image.size());
  std::vector<uint8_t> file;
  if (size > 0 && data[0] == 0) {
    file.assign(data + 1, data + size);
  } else {
    file = g.index;
    for (size_t at = 1; at + 3 <= size; at += 3) {
      const size_t offset = (size_t(data[at]) | size_t(data[at + 1]) << 8) % std::max<size_t>(1, file.size());
      if (!file.empty()) file[offset] = data[at + 2];
    }
  }
  try {
    ostrel::AuthBackend front(0, fuzz_scratch::database(), "fuzz.example");
    if (file.size() >= ostrel::IndexFile::kHeaderSize) {
      ostrel::File named(fuzz_scratch::database().c_str(), 1, "fuzz.example");
      ostrel::le::put64(file.data() + 16, named.imageIdentity());
      ostrel::le::put64(file.data() + 32, named.getRevesion());
      ostrel::IndexFile::reseal(file);
    }
    fuzz_scratch::writeFile(indexPath(), file.data(), file.size());
    front.getIndex().forget();  // a file of an earlier input may have had the same identity
    if (answers(front, front.getIndex()) != g.truth) std::abort();
    create(front, kUsers + 1, ostrel::UserData, "username", "user" + std::to_string(kUsers + 1));
    ostrel::RecordIndex fresh;
    ostrel::AuthBackend::Guard guard(front, ostrel::AuthBackend::Shared);
    fresh.build(front);
    ostrel::uuid id;
    if (!fresh.findByName(ostrel::UserData, "", "user" + std::to_string(kUsers + 1), id) || !(id == idOf(kUsers + 1)))
      std::abort();
  } catch (const ostrel::AuthBackendError&) {
    std::abort();  // the image is sound: no error is expected whatever the index file holds
  }
  fuzz_scratch::clear();
}

}  // namespace index_file_fuzz
