// Replication of a data operation: the block is stored under the first 8 bytes (big-endian) of
// its SHA-256 on every node and reads back whole; a node without peers does nothing; a failure
// is logged, never thrown.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>

#include "cluster_test_support.h"

namespace ostrel {
namespace {

using cluster_test::LogLines;
using cluster_test::ThreeNodes;

// Builds a user chain of two records, "username" and "description", both holding the same 6-byte
// value; the one Record is refilled and appended twice.
std::unique_ptr<AuthData> userChain(const uuid& id) {
  auto head = std::make_unique<AuthData>(id);
  AuthData::Record rec;
  std::memcpy(rec.ruid, id.data(), 16);
  rec.type = UserData;
  rec.storage = TextStorage;
  std::strcpy(rec.fieldname, "username");
  static const unsigned char kName[] = "alice";
  // sizeof counts the terminating NUL, so datasize is 6 and the value read back can be compared as
  // a C string further down.
  rec.datasize = sizeof kName;
  rec.data = const_cast<unsigned char*>(kName);
  head->append(rec);  // copies the value
  std::strcpy(rec.fieldname, "description");
  head->append(rec);
  return head;
}

// Reads the first 8 digest bytes big-endian, so a digest starting 01 02 03 04 05 06 07 08 gives
// 0x0102030405060708.
uint64_t sha256Prefix(const std::vector<unsigned char>& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | digest[i];
  return v;
}

TEST(ClusterReplicate, NodeWithoutPeersStoresAndLogsNothing) {
  LogLines log;
  Cluster node;
  node.setTiming(cluster_test::fastTiming());
  node.setLogObserver([&log](const std::string& l) { log.add(l); });
  ClusterConfig cfg;
  cfg.bind_address = "127.0.0.1";
  cfg.port = cluster_test::freePorts(1)[0];
  node.init(cfg);
  // Snapshot of the log after init, so any line replicateOp adds shows up as a difference.
  const std::string before = log.all();

  uuid id;
  id.generate();
  const auto chain = userChain(id);
  node.replicateOp(Create, "example.org", id, UserData, chain.get());
  EXPECT_EQ(log.all(), before);
  EXPECT_TRUE(node.getStore().list_groups().empty());
}

TEST(ClusterReplicate, ThreeNodesHoldTheBlockUnderItsOwnHash) {
  ThreeNodes nodes;
  nodes.startAll();
  ASSERT_TRUE(nodes.settle());
  uuid id;
  id.generate();
  const auto chain = userChain(id);
  const std::vector<unsigned char> block = DataOpBlock::serialize(Edit, "example.org", id, UserData, chain.get());
  // The group id is worked out here from the serialized bytes alone; finding it on every node
  // proves the block is stored under its own hash.
  const uint64_t gid = sha256Prefix(block);

  nodes[0].replicateOp(Edit, "example.org", id, UserData, chain.get());
  EXPECT_EQ(nodes.log(0).count("Cluster replicate failed: "), 0u) << nodes.log(0).all();
  // The head record and its successor must still be in place after replicateOp.
  EXPECT_STREQ(chain->Data.fieldname, "username") << "the caller's records stay";
  ASSERT_NE(chain->next(), nullptr);

  for (size_t i = 0; i < 3; ++i) {
    const std::vector<uint64_t> groups = nodes[i].getStore().list_groups();
    EXPECT_NE(std::find(groups.begin(), groups.end(), gid), groups.end()) << "node " << i;
  }
  const std::vector<uint8_t> back = nodes[2].getReadClient()->retrieve(gid);
  ASSERT_EQ(back, block);
  OpType op{};
  std::string domain;
  uuid uid;
  int type = 0;
  std::vector<AuthData::Record> records;
  // The deserialized record count and contents must match the two records appended by userChain.
  ASSERT_TRUE(DataOpBlock::deserialize(back, op, domain, uid, type, records));
  EXPECT_EQ(op, Edit);
  EXPECT_EQ(domain, "example.org");
  EXPECT_EQ(uid, id);
  EXPECT_EQ(type, UserData);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_STREQ(records[1].fieldname, "description");
  EXPECT_STREQ(reinterpret_cast<const char*>(records[1].data), "alice");
  DataOpBlock::releaseRecords(records);

  // The same operation again is the same group.
  nodes[1].replicateOp(Edit, "example.org", id, UserData, chain.get());
  // The same operation serializes to the same bytes and so the same group, and reading it back
  // from another node still gives the identical block.
  EXPECT_EQ(nodes[1].getReadClient()->retrieve(gid), block);
}

TEST(ClusterReplicate, AFailedStoreIsLoggedNotThrown) {
  ThreeNodes nodes;
  nodes.startAll();
  ASSERT_TRUE(nodes.settle());
  uuid id;
  id.generate();
  auto chain = userChain(id);
  chain->Data.datasize = uint64_t(1) << 32;  // more than a block can carry; refused before it is read
  EXPECT_NO_THROW(nodes[0].replicateOp(Create, "example.org", id, UserData, chain.get()));
  // Restoring the real 6-byte size makes the next failure come from the missing nodes rather than
  // the record.
  chain->Data.datasize = 6;
  EXPECT_TRUE(nodes.log(0).has("Cluster replicate failed: data operation record too large")) << nodes.log(0).all();

  // Two of three nodes gone: fewer than k answer, the store fails.
  nodes.destroy(1);
  nodes.destroy(2);
  EXPECT_NO_THROW(nodes[0].replicateOp(Create, "example.org", id, UserData, chain.get()));
  // Two failures in all: one for the oversized record and one for the store that lacked a quorum.
  EXPECT_EQ(nodes.log(0).count("Cluster replicate failed: "), 2u) << nodes.log(0).all();
}

}  // namespace
}  // namespace ostrel
