// The data operation block: its byte layout, encode → decode → encode, and hostile input (every
// truncation, counts and sizes that promise more than is there).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "../fuzz/data_op_block_fuzz.h"
#include "data_op_block.h"

// The largest array allocation made while watching, so a test can show that a size the input
// merely claims is never allocated.
namespace {
thread_local bool t_watchArrays = false;
thread_local size_t t_largestArray = 0;
}  // namespace

void* operator new[](size_t size) {
  if (t_watchArrays && size > t_largestArray) t_largestArray = size;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace ostrel {
namespace {

const uuid kId("0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9");

struct Field {
  const char* name;
  StorageType storage;
  std::string value;
};

// A record chain of the fields, linked node by node so that empty values stay separate nodes.
std::unique_ptr<AuthData> chainOf(const std::vector<Field>& fields) {
  auto head = std::make_unique<AuthData>(kId);
  AuthData* tail = head.get();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) tail = tail->_next = new AuthData(kId);
    AuthData::Record& rec = tail->Data;
    rec.type = UserData;
    rec.storage = fields[i].storage;
    std::strncpy(rec.fieldname, fields[i].name, sizeof rec.fieldname - 1);
    rec.datasize = fields[i].value.size();
    if (rec.datasize) {
      rec.data = new unsigned char[rec.datasize];
      std::memcpy(rec.data, fields[i].value.data(), rec.datasize);
    }
  }
  return head;
}

uint32_t u32At(const std::vector<unsigned char>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

void putU32At(std::vector<unsigned char>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// The outputs of one decode; the value buffers it hands out are freed at the end of the test.
struct Decoded {
  OpType op{};
  std::string domain;
  uuid uid;
  int type = 0;
  std::vector<AuthData::Record> records;
  bool ok = false;

  explicit Decoded(const std::vector<unsigned char>& block) {
    ok = DataOpBlock::deserialize(block, op, domain, uid, type, records);
  }
  ~Decoded() { DataOpBlock::releaseRecords(records); }
};

const std::vector<Field> kFields = {
    {"username", TextStorage, std::string("alice\0", 6)},
    {"flags", BinaryStorage, ""},
    {"uid", IntStorage, std::string("\x2a\0\0\0", 4)},
};
const std::string kDomain = "example.co";  // 10 bytes

TEST(DataOpBlock, CreateWithoutRecordsIs39Bytes) {
  const std::vector<unsigned char> b = DataOpBlock::serialize(Create, kDomain, kId, UserData, nullptr);
  ASSERT_EQ(b.size(), 39u);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(u32At(b, 1), 10u);
  EXPECT_EQ(std::string(b.begin() + 5, b.begin() + 15), kDomain);
  EXPECT_TRUE(std::equal(b.begin() + 15, b.begin() + 31, kId.data()));
  EXPECT_EQ(u32At(b, 31), static_cast<uint32_t>(UserData));
  EXPECT_EQ(u32At(b, 35), 0u);
}

TEST(DataOpBlock, DeleteGivenAChainCarriesNoEntries) {
  const auto chain = chainOf(kFields);
  const std::vector<unsigned char> b = DataOpBlock::serialize(Delete, kDomain, kId, UserData, chain.get());
  ASSERT_EQ(b.size(), 39u);
  EXPECT_EQ(b[0], 3);
  EXPECT_EQ(u32At(b, 35), 0u);
  Decoded d(b);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.op, Delete);
  EXPECT_TRUE(d.records.empty());
}

TEST(DataOpBlock, EntriesAreLaidOutFieldByField) {
  const auto chain = chainOf(kFields);
  const std::vector<unsigned char> b = DataOpBlock::serialize(Edit, kDomain, kId, UserData, chain.get());
  ASSERT_EQ(b.size(), 39u + (263 + 6) + 263 + (263 + 4));
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(u32At(b, 35), 3u);
  size_t at = 39;
  for (const Field& f : kFields) {
    // The whole 255-byte name array: the name, then zeros.
    std::vector<unsigned char> name(255, 0);
    std::memcpy(name.data(), f.name, std::strlen(f.name));
    EXPECT_TRUE(std::equal(name.begin(), name.end(), b.begin() + at)) << f.name;
    EXPECT_EQ(u32At(b, at + 255), static_cast<uint32_t>(f.storage));
    EXPECT_EQ(u32At(b, at + 259), f.value.size());
    EXPECT_EQ(std::string(b.begin() + at + 263, b.begin() + at + 263 + f.value.size()), f.value);
    at += 263 + f.value.size();
  }
}

TEST(DataOpBlock, RoundTripGivesEveryRecordTheBlocksIdAndType) {
  const auto chain = chainOf(kFields);
  uuid other;
  other.generate();
  const std::vector<unsigned char> b = DataOpBlock::serialize(Edit, kDomain, other, GroupData, chain.get());
  Decoded d(b);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.op, Edit);
  EXPECT_EQ(d.domain, kDomain);
  EXPECT_EQ(d.uid, other);
  EXPECT_EQ(d.type, GroupData);
  ASSERT_EQ(d.records.size(), kFields.size());
  for (size_t i = 0; i < kFields.size(); ++i) {
    const AuthData::Record& rec = d.records[i];
    EXPECT_EQ(rec.start, 254);
    EXPECT_TRUE(std::equal(rec.ruid, rec.ruid + 16, other.data()));
    EXPECT_EQ(rec.type, GroupData);
    EXPECT_EQ(rec.storage, kFields[i].storage);
    EXPECT_STREQ(rec.fieldname, kFields[i].name);
    EXPECT_EQ(rec.count, 0u);
    ASSERT_EQ(rec.datasize, kFields[i].value.size());
    if (rec.datasize == 0) EXPECT_EQ(rec.data, nullptr) << "an empty value has no buffer";
    else EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.data), rec.datasize), kFields[i].value);
  }
  // The decoded records, put back in a chain, encode to the same bytes.
  std::vector<AuthData::Record> moved = d.records;
  d.records.clear();
  const auto again = data_op_block_fuzz::chainOf(other, moved);
  EXPECT_EQ(DataOpBlock::serialize(Edit, kDomain, other, GroupData, again.get()), b);
}

TEST(DataOpBlock, AValueOf2To32BytesOrMoreIsRefused) {
  auto chain = chainOf({{"huge", BinaryStorage, ""}});
  chain->Data.datasize = uint64_t(1) << 32;  // checked before the value is read
  try {
    DataOpBlock::serialize(Create, kDomain, kId, UserData, chain.get());
    ADD_FAILURE() << "no error";
  } catch (const AuthBackendError& e) {
    EXPECT_STREQ(e.what(), "data operation record too large");
  }
  chain->Data.datasize = 0;
}

// Every cut of a valid block decodes to false and keeps exactly the entries complete before
// the cut.
TEST(DataOpBlockBadInput, EveryTruncationIsRefusedKeepingCompleteEntries) {
  const auto chain = chainOf(kFields);
  const std::vector<unsigned char> whole = DataOpBlock::serialize(Edit, kDomain, kId, UserData, chain.get());
  std::vector<size_t> entryEnds;
  size_t at = 39;
  for (const Field& f : kFields) entryEnds.push_back(at += 263 + f.value.size());
  for (size_t len = 0; len < whole.size(); ++len) {
    Decoded d(std::vector<unsigned char>(whole.begin(), whole.begin() + len));
    EXPECT_FALSE(d.ok) << "cut at " << len;
    const size_t complete = static_cast<size_t>(std::count_if(entryEnds.begin(), entryEnds.end(),
                                                              [&](size_t end) { return end <= len; }));
    EXPECT_EQ(d.records.size(), complete) << "cut at " << len;
    if (len >= 39) {
      EXPECT_EQ(d.domain, kDomain);
    }
  }
  Decoded full(whole);
  EXPECT_TRUE(full.ok);
}

struct Claim {
  const char* what;
  size_t offset;         // where the claimed number is patched in
  uint32_t value;
  size_t recordsKept;    // complete entries decoded before the gap
};

class DataOpBlockClaims : public ::testing::TestWithParam<Claim> {};

// Lengths, counts and sizes that promise more than the block holds: false, nothing read past
// the end, and no buffer allocated for the claimed size.
TEST_P(DataOpBlockClaims, ClaimBeyondTheBlockIsRefusedWithoutAllocatingIt) {
  const Claim& c = GetParam();
  const auto chain = chainOf(kFields);
  std::vector<unsigned char> b = DataOpBlock::serialize(Edit, kDomain, kId, UserData, chain.get());
  putU32At(b, c.offset, c.value);
  t_largestArray = 0;
  t_watchArrays = true;
  Decoded d(b);
  t_watchArrays = false;
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.records.size(), c.recordsKept);
  EXPECT_LT(t_largestArray, b.size()) << "allocated " << t_largestArray << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Claims, DataOpBlockClaims,
    ::testing::Values(Claim{"name length 2^32-1", 1, 0xFFFFFFFFu, 0}, Claim{"name length one past", 1, 1040, 0},
                      Claim{"count one more", 35, 4, 3}, Claim{"count 2^32-1", 35, 0xFFFFFFFFu, 3},
                      Claim{"first value 2^32-1", 39 + 259, 0xFFFFFFFFu, 0},
                      Claim{"last value 2^32-1", 39 + 269 + 263 + 259, 0xFFFFFFFFu, 2},
                      Claim{"last value one more", 39 + 269 + 263 + 259, 5, 2}),
    [](const ::testing::TestParamInfo<Claim>& info) {
      std::string name = info.param.what;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(DataOpBlockBadInput, FourBytesAreRefused) {
  Decoded d(std::vector<unsigned char>{1, 0, 0, 0});
  EXPECT_FALSE(d.ok);
}

}  // namespace
}  // namespace ostrel
