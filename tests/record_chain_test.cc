// The record chain of one entity: construction, deep copy, the append rules and the vacant head.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "ostrel.h"
#include "record_store_testing.h"

namespace ostrel {
namespace {

using namespace testing_support;

// The record points at value's bytes: value must outlive it (literals do).
AuthData::Record recordOf(const uuid& id, const char* name, std::string_view value) {
  // The name is copied with strcpy, so it must fit the 255-byte fieldname with its NUL; datasize
  // comes from the view, so no terminator of value is counted.
  AuthData::Record rec;
  std::memcpy(rec.ruid, id.data(), 16);
  rec.type = UserData;
  rec.storage = BinaryStorage;
  std::strcpy(rec.fieldname, name);
  rec.datasize = value.size();
  rec.data = reinterpret_cast<unsigned char*>(const_cast<char*>(value.data()));
  // A non-default count lets the tests see that append carries count across; the first append test
  // expects 7 on the filled head.
  rec.count = 7;
  return rec;
}

// A fresh Record has start 254, the value the image builder writes as a header's first byte
// (0xFE), and every other member zero or null; fieldname is checked over all 255 bytes.
TEST(RecordChain, DefaultRecordValues) {
  AuthData::Record rec;
  const unsigned char zeros[255] = {};
  EXPECT_EQ(rec.start, 254);
  EXPECT_EQ(std::memcmp(rec.ruid, zeros, 16), 0);
  EXPECT_EQ(rec.type, 0);
  EXPECT_EQ(rec.storage, 0);
  EXPECT_EQ(std::memcmp(rec.fieldname, zeros, 255), 0);
  EXPECT_EQ(rec.datasize, 0u);
  EXPECT_EQ(rec.data, nullptr);
  EXPECT_EQ(rec.count, 0u);
}

// Constructing from an id yields a single node that carries the id but no type, value or
// successor, and empty() reports it as vacant.
TEST(RecordChain, ConstructionGivesOneVacantNodeWithTheId) {
  const uuid id = idFrom(1);
  AuthData head(id);
  EXPECT_EQ(head.Data.start, 254);
  EXPECT_EQ(std::memcmp(head.Data.ruid, id.data(), 16), 0);
  EXPECT_EQ(head.Data.type, 0);
  EXPECT_EQ(head.Data.datasize, 0u);
  EXPECT_EQ(head.Data.data, nullptr);
  EXPECT_EQ(head.next(), nullptr);
  EXPECT_TRUE(head.empty());
}

TEST(RecordChain, FirstAppendFillsTheHeadSecondAddsANode) {
  const uuid id = idFrom(2);
  AuthData head(id);
  std::string first = "alpha", second = "beta!";
  AuthData::Record a = recordOf(id, "a", first);

  // On a vacant head, append fills the head itself and returns it instead of linking a new node.
  AuthData& filled = head.append(a);
  EXPECT_EQ(&filled, &head);
  EXPECT_EQ(head.next(), nullptr);
  EXPECT_FALSE(head.empty());
  ASSERT_EQ(head.Data.datasize, first.size());
  // The pointer differs from the caller's string while the bytes match, so append took its own
  // copy.
  EXPECT_NE(head.Data.data, a.data) << "the chain must own a copy of the value";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head.Data.data), first.size()), first);
  EXPECT_EQ(head.Data.count, 7u);
  EXPECT_STREQ(head.Data.fieldname, "a");

  AuthData& added = head.append(recordOf(id, "b", second));
  ASSERT_EQ(head.next(), &added);
  EXPECT_EQ(std::memcmp(added.Data.ruid, id.data(), 16), 0);
  EXPECT_STREQ(added.Data.fieldname, "b");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(added.Data.data), second.size()), second);

  // A third append goes to the end of the chain.
  AuthData& third = head.append(recordOf(id, "c", "x"));
  EXPECT_EQ(added.next(), &third);
  EXPECT_EQ(chainLength(head), 3u);
}

// empty() turns false once the head has a buffer, even one of zero bytes, yet append still refills
// a head whose datasize is 0 and which has no successor.
TEST(RecordChain, HeadWithZeroSizeIsRefilledInsteadOfGrowing) {
  const uuid id = idFrom(3);
  AuthData head(id);
  head.append(recordOf(id, "zero", ""));
  EXPECT_EQ(head.Data.datasize, 0u);
  EXPECT_FALSE(head.empty()) << "a zero-length value buffer is still a buffer";
  EXPECT_STREQ(head.Data.fieldname, "zero");

  AuthData& refilled = head.append(recordOf(id, "real", "value"));
  EXPECT_EQ(&refilled, &head);
  EXPECT_EQ(head.next(), nullptr);
  EXPECT_STREQ(head.Data.fieldname, "real");
  EXPECT_EQ(head.Data.datasize, 5u);
}

TEST(RecordChain, NodeWithSuccessorIsNeverVacantEvenWithZeroSize) {
  // A zero-size node in the middle of a chain does not take the next record.
  const uuid id = idFrom(4);
  AuthData chain(id);
  chain.append(recordOf(id, "one", "1"));
  chain.append(recordOf(id, "empty", ""));
  // The zero-size node is the tail when this append runs, yet it is not refilled: the record goes
  // into a new third node, as the check on chain.next() below shows.
  AuthData& last = chain.append(recordOf(id, "three", "3"));
  EXPECT_EQ(chainLength(chain), 3u);
  EXPECT_STREQ(last.Data.fieldname, "three");
  EXPECT_STREQ(chain.next()->Data.fieldname, "empty");
}

TEST(RecordChain, AppendCopiesExactlyDatasizeBytes) {
  // A value buffer without a terminator: an over-read shows under AddressSanitizer.
  const uuid id = idFrom(5);
  unsigned char* exact = new unsigned char[3]{'a', 'b', 'c'};
  AuthData::Record rec = recordOf(id, "raw", "");
  rec.data = exact;
  rec.datasize = 3;
  AuthData head(id);
  head.append(rec);
  // Freeing the source before the checks shows the chain reads its own copy, not the caller's
  // buffer.
  delete[] exact;
  ASSERT_EQ(head.Data.datasize, 3u);
  EXPECT_EQ(std::memcmp(head.Data.data, "abc", 3), 0);
}

TEST(RecordChain, CopyIsDeepAndIndependent) {
  const uuid id = idFrom(6);
  AuthData source(id);
  source.append(recordOf(id, "a", "first"));
  source.append(recordOf(id, "b", std::string(1000, 'q')));
  source.append(recordOf(id, "c", ""));

  // chainOf compares headers with the pointer slot zeroed, so equal chains may still hold
  // different buffers; the loop below checks that they do.
  AuthData copy(source);
  EXPECT_EQ(chainOf(copy), chainOf(source));
  for (const AuthData *s = &source, *c = &copy; s != nullptr; s = s->next(), c = c->next()) {
    ASSERT_NE(c, nullptr);
    EXPECT_NE(s, c);
    if (s->Data.datasize > 0) {
      EXPECT_NE(s->Data.data, c->Data.data);
    }
  }
  // Writes through the copy must not reach the source, whose first two values begin with 'f'
  // ("first") and 'q' (the 1000-byte run).
  copy.Data.data[0] = 'X';
  copy.next()->Data.data[0] = 'Y';
  EXPECT_EQ(source.Data.data[0], 'f');
  EXPECT_EQ(source.next()->Data.data[0], 'q');
}

TEST(RecordChain, AppendChainBehindAFilledNodeLinksADeepCopy) {
  const uuid id = idFrom(7);
  AuthData head(id);
  head.append(recordOf(id, "own", "1"));
  AuthData other(id);
  other.append(recordOf(id, "x", "22"));
  other.append(recordOf(id, "y", "333"));

  // The head is filled, so all of other is deep-copied behind it; the returned reference is the
  // first copied node, not other itself.
  AuthData& linked = head.append(other);
  ASSERT_EQ(chainLength(head), 3u);
  EXPECT_EQ(head.next(), &linked);
  EXPECT_NE(&linked, &other);
  EXPECT_STREQ(linked.Data.fieldname, "x");
  EXPECT_STREQ(linked.next()->Data.fieldname, "y");
  EXPECT_NE(linked.Data.data, other.Data.data);
  EXPECT_EQ(chainLength(other), 2u) << "the source is left as it was";
}

TEST(RecordChain, AppendChainToAVacantHeadAppendsEachRecord) {
  const uuid id = idFrom(8);
  AuthData head(id);
  AuthData other(id);
  other.append(recordOf(id, "x", "22"));
  other.append(recordOf(id, "y", "333"));
  other.append(recordOf(id, "z", "4444"));

  // With a vacant head, other's records are appended one by one, so the first fills the head and
  // the chain has 3 nodes, not 4.
  head.append(other);
  ASSERT_EQ(chainLength(head), 3u);
  EXPECT_EQ(chainOf(head), chainOf(other));
  EXPECT_STREQ(head.Data.fieldname, "x") << "the vacant head is filled first";
}

// A copy or destruction that recursed once per node would need 200000 nested calls here; the copy
// and both destructors at scope end must cope.
TEST(RecordChain, LongChainsCopyAndDestroyWithoutDeepRecursion) {
  const uuid id = idFrom(9);
  AuthData head(id);
  AuthData::Record rec = recordOf(id, "f", "v");
  AuthData* last = &head;
  for (int i = 0; i < 200000; ++i) last = &last->append(rec);
  AuthData copy(head);
  EXPECT_EQ(chainLength(copy), 200000u);
}

}  // namespace
}  // namespace ostrel
