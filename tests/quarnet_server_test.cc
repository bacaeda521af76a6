// The block server facing bad input and bad peers: malformed frames, garbage, failed
// authentication, wrong certificates, a full house and a taken port. After each, the server
// still serves a good client.

#include <gtest/gtest.h>

#include "quarnet.h"
#include "quarnet_block_layout.h"
#include "quarnet_byte_order.h"
#include "quarnet_test_support.h"

namespace {

using namespace quarnet::detail;
using quarnet_test::pattern_bytes;

// Fixture for every server test: one scratch directory and two self-signed certificates are shared
// by the whole suite, and each test starts its own node with start_node. Only the "server"
// certificate is ever installed on a node. The "stranger" certificate is an unrelated one that a
// client can be told to trust, so that verification of the real server fails.
class QuarnetServer : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite; dir_ has to exist first because
  // make_certificate writes its PEM files into it.
  static void SetUpTestSuite() {
    dir_ = new quarnet_test::scratch_dir;
    cert_ = new quarnet_test::certificate(quarnet_test::make_certificate(*dir_, "server"));
    other_cert_ = new quarnet_test::certificate(quarnet_test::make_certificate(*dir_, "stranger"));
  }
  // The certificates are freed before the directory, whose destructor removes all their files and
  // ignores errors.
  static void TearDownTestSuite() {
    delete cert_;
    delete other_cert_;
    delete dir_;
  }

  // One node alone holds every group: k = 1, m = 0.
  void start_node(bool require_auth = false, size_t max_connections = 64, bool tls = true) {
    // Assigning a new node destroys any earlier one, whose destructor stops its server and joins
    // its thread. With tls false no certificate or key is set, and the server then speaks plain
    // TCP, as PlainTcpWhenNoCertificateIsConfigured shows.
    node_ = std::make_unique<quarnet_test::node>();
    if (tls) {
      node_->config().cert_file = cert_->cert_file;
      node_->config().key_file = cert_->key_file;
    }
    node_->config().require_auth = require_auth;
    node_->config().max_connections = max_connections;
    // The pair "node" / "shared secret" is registered on every node but only matters when
    // require_auth is true; good_credentials returns exactly this pair.
    node_->auth().add_client("node", "shared secret");
    // Returns once the server listens, or throws; node_->port() is valid only after this.
    node_->start();
  }

  // The client's node list is just this node's address. trust names the certificate file the
  // client verifies the server against; tests against a server without a certificate pass "".
  // Empty creds mean the client sends no authentication.
  std::unique_ptr<quarnet::client> client_for(quarnet::client::credentials creds = {},
                                              const std::string& trust = cert_->cert_file) {
    auto c = std::make_unique<quarnet::client>(1, 0, std::vector<quarnet::client::node_info>{node_->info()},
                                               std::move(creds));
    c->set_tls(trust);
    // One second keeps the refusal cases short; FullHouseMakesNewConnectionsWait lowers it, then
    // raises it.
    c->set_connect_timeout(std::chrono::milliseconds(1000));
    return c;
  }

  // The key is built from the string's characters only, so its bytes match what start_node
  // registered, with no trailing NUL.
  static quarnet::client::credentials good_credentials() {
    std::string key = "shared secret";
    return {"node", std::vector<uint8_t>(key.begin(), key.end())};
  }

  // Proves the server outlived whatever the test did before: a fresh client on a new connection
  // stores 777 pattern bytes as group 4242 and must read the same bytes back.
  void expect_still_serving(quarnet::client::credentials creds = {}) {
    auto c = client_for(std::move(creds));
    auto data = pattern_bytes(777, 5);
    c->store(4242, data);
    EXPECT_EQ(c->retrieve(4242), data);
  }

  // Raw static pointers, set in SetUpTestSuite and defined below as nullptr.
  static quarnet_test::scratch_dir* dir_;
  static quarnet_test::certificate* cert_;
  static quarnet_test::certificate* other_cert_;
  std::unique_ptr<quarnet_test::node> node_;
};

quarnet_test::scratch_dir* QuarnetServer::dir_ = nullptr;
quarnet_test::certificate* QuarnetServer::cert_ = nullptr;
quarnet_test::certificate* QuarnetServer::other_cert_ = nullptr;

// Takes any code and any payload, with no check that the payload fits the operation, and then
// overwrites byte 0 of the finished header, the version byte. This lets a case send, for example,
// version 9 or a PING carrying two stray bytes.
std::vector<uint8_t> frame_of(uint8_t code, const std::vector<uint8_t>& payload, uint8_t version = kWireVersion) {
  frame_builder b(code);
  b.put_bytes(payload.data(), payload.size());
  auto f = b.finish();
  f[0] = version;
  return f;
}

// A PUT of a well-sealed block whose fields the case may bend.
std::vector<uint8_t> put_of(uint64_t request_gid, uint32_t request_index, block_meta meta) {
  // The block region is the shard plus kBlockOverhead; seal_block fills it from meta, so the block
  // itself is well formed however the case bends meta.
  const size_t shard = shard_size_for(meta.string_length, meta.k);
  frame_builder b(op_put);
  // The request's group id and index are written independently of meta, so a case can make them
  // disagree with the sealed block, e.g. request group 5 against a block sealed for group 6.
  b.put_u64(request_gid);
  b.put_u32(request_index);
  b.put_u8(0);
  // grow extends the frame and hands back a pointer into it; seal_block writes the block there,
  // and nothing grows the builder again before finish.
  uint8_t* block = b.grow(shard + kBlockOverhead);
  seal_block(block, shard, meta);
  return b.finish();
}

// Only k, m, index and group vary between cases; generation 1 and a 4-byte string are fixed.
block_meta meta_of(uint8_t k, uint8_t m, uint8_t index, uint64_t gid) {
  block_meta meta;
  meta.k = k;
  meta.m = m;
  meta.index = index;
  meta.group_id = gid;
  meta.generation = 1;
  meta.string_length = 4;
  return meta;
}

// One malformed-input case. An empty reply_error means the server is expected to drop the
// connection without replying, and closes is then not looked at.
struct bad_frame {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* reply_error;  // the error reply expected, "" for none
  bool closes;              // the server closes the connection afterwards
};

// Parameterized over the table below; each case's name field becomes the test name.
class BadFrames : public QuarnetServer, public ::testing::WithParamInterface<bad_frame> {};

// Each case opens a TLS link, reads HELLO and sends the bad bytes. The server then either drops
// the link without a reply, or sends an error reply with exactly the expected text, after which
// the connection is either closed or still answers. The store must stay empty, and a good client
// must still be served.
TEST_P(BadFrames, CostTheCallOrTheConnectionOnly) {
  start_node();
  quarnet_test::raw_link link(node_->port(), cert_->cert_file);
  hello h;
  ASSERT_TRUE(link.open(h));
  ASSERT_TRUE(link.send(GetParam().bytes));
  frame reply;
  if (std::string(GetParam().reply_error).empty()) {
    EXPECT_TRUE(link.closed_by_server());
  } else {
    ASSERT_TRUE(link.read(reply));
    EXPECT_EQ(reply.status, kStatusError);
    EXPECT_EQ(reply_error_text(reply), GetParam().reply_error);
    if (GetParam().closes) {
      EXPECT_TRUE(link.closed_by_server());
    } else {
      // The ping answer, with the reply bit set on op_ping, proves the server kept reading this
      // same connection after the error.
      ASSERT_TRUE(link.send(frame_of(op_ping, {})));  // the connection goes on
      ASSERT_TRUE(link.read(reply));
      EXPECT_EQ(reply.code, op_ping | kReplyBit);
    }
  }
  // Checked before expect_still_serving, which stores a block of its own; even rejected PUTs must
  // not have stored anything.
  EXPECT_EQ(node_->store()->total_blocks(), 0u);
  expect_still_serving();
}

// A PUT header whose length field (the u32 at offset 4) says one byte more than
// kMaxRequestPayload, with no payload behind it, so the server must refuse on the header alone.
std::vector<uint8_t> oversized() {
  auto f = frame_of(op_put, {});
  put_u32(f.data() + 4, static_cast<uint32_t>(kMaxRequestPayload + 1));
  return f;
}

// A REMOVE with an 8-byte payload cut by 2 bytes: the header still promises 8 bytes but only 6
// follow.
std::vector<uint8_t> truncated() {
  auto f = frame_of(op_remove, std::vector<uint8_t>(8, 1));
  f.resize(f.size() - 2);
  return f;
}

// Request group 5, index 0, mode 0, then 50 bytes of 0x5A as the block. The request fields parse,
// but the block lacks its magic, so the reply is "bad block magic".
std::vector<uint8_t> put_garbage() {
  frame_builder b(op_put);
  b.put_u64(5);
  b.put_u32(0);
  b.put_u8(0);
  std::vector<uint8_t> junk(50, 0x5A);
  b.put_bytes(junk.data(), junk.size());
  return b.finish();
}

// A GET of group 5 with mode 0 and the given index. With index 1000 the request decodes, and the
// server answers it with a range error.
std::vector<uint8_t> get_of(uint32_t index) {
  frame_builder b(op_get);
  b.put_u64(5);
  b.put_u32(index);
  b.put_u8(0);
  return b.finish();
}

// Bad version, bad length, unknown code and wrong field sizes close the connection; refusals of a
// well-formed request keep it open. Worked cases: with k 2 and m 1 there are 3 blocks, indices 0
// to 2, so index 3 is refused. In put_block_of_another_index, request index 0 meets a block sealed
// as index 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadFrames,
    ::testing::Values(
        bad_frame{"bad_version", frame_of(op_ping, {}, 9), "unsupported protocol version", true},
        bad_frame{"oversized_length", oversized(), "frame longer than allowed", true},
        bad_frame{"unknown_op", frame_of(0x6E, {}), "unknown operation code", true},
        bad_frame{"ping_with_extra_bytes", frame_of(op_ping, {1, 2}), "request longer than its fields", true},
        bad_frame{"remove_short", frame_of(op_remove, {1, 2}), "malformed request", true},
        bad_frame{"get_index_beyond_any_group", get_of(1000), "block index out of range", false},
        bad_frame{"put_garbage_block", put_garbage(), "rejected block: bad block magic", false},
        bad_frame{"put_index_beyond_n", put_of(5, 3, meta_of(2, 1, 3, 5)), "rejected block: block index beyond k + m",
                  false},
        bad_frame{"put_block_of_another_group", put_of(5, 0, meta_of(1, 0, 0, 6)),
                  "rejected block: it belongs to another group or index", false},
        bad_frame{"put_block_of_another_index", put_of(5, 0, meta_of(2, 1, 1, 5)),
                  "rejected block: it belongs to another group or index", false}),
    [](const auto& info) { return std::string(info.param.name); });

// 5000 pattern bytes in place of a TLS ClientHello; the server drops that connection and carries
// on.
TEST_F(QuarnetServer, GarbageInsteadOfATlsHandshakeIsDropped) {
  start_node();
  quarnet_test::raw_link link(node_->port(), "");  // speaks plain TCP to a TLS server
  ASSERT_TRUE(link.send(pattern_bytes(5000, 1)));
  EXPECT_TRUE(link.closed_by_server());
  expect_still_serving();
}

// The link goes out of scope right after sending the truncated REMOVE, so the server sees the
// connection end inside a frame. Afterwards the only group in the store is 4242, the one
// expect_still_serving stored.
TEST_F(QuarnetServer, FrameCutShortByAHangUpCostsOnlyItsConnection) {
  start_node();
  {
    quarnet_test::raw_link link(node_->port(), cert_->cert_file);
    hello h;
    ASSERT_TRUE(link.open(h));
    ASSERT_TRUE(link.send(truncated()));
  }
  expect_still_serving();
  EXPECT_EQ(node_->store()->total_groups(), 1u);
}

// Without require_auth, HELLO reports no authentication. A GET of a group never stored is a
// success, with the one-byte payload 0 meaning not found, not an error reply.
TEST_F(QuarnetServer, GroupNeverStoredIsNotFound) {
  start_node();
  quarnet_test::raw_link link(node_->port(), cert_->cert_file);
  hello h;
  ASSERT_TRUE(link.open(h));
  EXPECT_FALSE(h.auth_required);
  ASSERT_TRUE(link.send(get_of(0)));
  frame reply;
  ASSERT_TRUE(link.read(reply));
  EXPECT_EQ(reply.status, kStatusOk);
  EXPECT_EQ(reply.payload, std::vector<uint8_t>{0});
}

// With authentication required, the pair registered by start_node is accepted and a full store and
// retrieve go through.
TEST_F(QuarnetServer, RightKeyIsServed) {
  start_node(true);
  expect_still_serving(good_credentials());
}

// error is a substring that must occur in the exception text, not the whole text.
struct bad_credentials {
  const char* name;
  quarnet::client::credentials creds;
  const char* error;
};

class FailedAuthentication : public QuarnetServer, public ::testing::WithParamInterface<bad_credentials> {};

// The store must throw NetException with the expected text, and FAIL() catches a store that went
// through. Nothing may reach the store, and a client with the right key is served afterwards.
TEST_P(FailedAuthentication, IsRefusedAndServesNothing) {
  start_node(true);
  auto c = client_for(GetParam().creds);
  auto data = pattern_bytes(10, 1);
  try {
    c->store(1, data);
    FAIL() << "store went through";
  } catch (const halvix::NetException& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().error), std::string::npos) << e.what();
  }
  EXPECT_EQ(node_->store()->total_blocks(), 0u);
  expect_still_serving(good_credentials());
}

// unknown_name sends the correct key under an unregistered name, so only the name is wrong; no_key
// sends no credentials at all to a server whose HELLO demands them.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedAuthentication,
    ::testing::Values(
        bad_credentials{"wrong_key", {"node", {'g', 'u', 'e', 's', 's'}}, "authentication refused: authentication failed"},
        bad_credentials{"unknown_name", {"intruder", {'s', 'h', 'a', 'r', 'e', 'd', ' ', 's', 'e', 'c', 'r', 'e', 't'}},
                        "authentication refused"},
        bad_credentials{"no_key", {}, "requires authentication and no credentials are configured"}),
    [](const auto& info) { return std::string(info.param.name); });

// With authentication required, a request other than AUTH sent first gets the error
// "authentication required", and the server then closes the connection.
TEST_F(QuarnetServer, RequestBeforeAuthenticationClosesTheConnection) {
  start_node(true);
  quarnet_test::raw_link link(node_->port(), cert_->cert_file);
  hello h;
  ASSERT_TRUE(link.open(h));
  EXPECT_TRUE(h.auth_required);
  ASSERT_TRUE(link.send(frame_of(op_list_groups, {})));
  frame reply;
  ASSERT_TRUE(link.read(reply));
  EXPECT_EQ(reply_error_text(reply), "authentication required");
  EXPECT_TRUE(link.closed_by_server());
}

// Before authentication the bound is kMaxHandshakePayload, not kMaxRequestPayload. Only a header
// claiming one byte over that bound is sent, so the server has to close the link on the header
// alone.
TEST_F(QuarnetServer, LargeFrameBeforeAuthenticationIsRefusedUnread) {
  start_node(true);
  quarnet_test::raw_link link(node_->port(), cert_->cert_file);
  hello h;
  ASSERT_TRUE(link.open(h));
  auto f = frame_of(op_auth, {});
  put_u32(f.data() + 4, static_cast<uint32_t>(kMaxHandshakePayload + 1));
  ASSERT_TRUE(link.send(f));
  EXPECT_TRUE(link.closed_by_server());
}

// The client trusts only the stranger certificate, so the real server's certificate fails
// verification and the error text names the certificate.
TEST_F(QuarnetServer, PeerWithAnUntrustedCertificateIsRefused) {
  start_node();
  auto c = client_for({}, other_cert_->cert_file);
  try {
    c->store(1, pattern_bytes(10, 1));
    FAIL() << "store went through";
  } catch (const halvix::NetException& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
}

// A node started without a certificate serves a client with empty trust. A client that expects TLS
// from the same server fails with NetException.
TEST_F(QuarnetServer, PlainTcpWhenNoCertificateIsConfigured) {
  start_node(false, 64, false);
  auto c = client_for({}, "");
  c->store(8, pattern_bytes(100, 8));
  EXPECT_EQ(c->retrieve(8), pattern_bytes(100, 8));
  EXPECT_THROW(client_for({}, cert_->cert_file)->store(9, pattern_bytes(1, 1)), halvix::NetException);
}

// max_connections 1: the hog holds the only slot from its HELLO on, so a new client cannot get in
// within 300 ms and the store throws. Releasing the hog frees the slot, and with a 5-second
// timeout the store then succeeds.
TEST_F(QuarnetServer, FullHouseMakesNewConnectionsWait) {
  start_node(false, 1);
  auto hog = std::make_unique<quarnet_test::raw_link>(node_->port(), cert_->cert_file);
  hello h;
  ASSERT_TRUE(hog->open(h));
  auto c = client_for();
  c->set_connect_timeout(std::chrono::milliseconds(300));
  EXPECT_THROW(c->store(1, pattern_bytes(10, 1)), halvix::NetException);
  hog.reset();
  c->set_connect_timeout(std::chrono::milliseconds(5000));
  c->get_cluster_status();  // the failed store marked the node dead; the probe sees it again
  c->store(1, pattern_bytes(10, 1));
}

// A second server bound to the running node's port must throw NetException from run(). Zero-wait
// wait_until_listening then reports that it never listened. The constructor alone does not throw;
// binding happens in run().
TEST_F(QuarnetServer, PortInUseMakesRunThrow) {
  start_node();
  quarnet::server::config cfg;
  cfg.bind_address = "127.0.0.1";
  cfg.port = node_->port();
  quarnet::server second(cfg, std::make_shared<quarnet::memory_block_store>(), nullptr);
  EXPECT_THROW(second.run(), halvix::NetException);
  EXPECT_FALSE(second.wait_until_listening(std::chrono::milliseconds(0)));
}

// Both paths are in the scratch directory but were never written; run() must throw
// std::runtime_error. No node is started.
TEST_F(QuarnetServer, BadCertificateFileMakesRunThrow) {
  quarnet::server::config cfg;
  cfg.bind_address = "127.0.0.1";
  cfg.port = 0;
  cfg.cert_file = dir_->file("missing.crt");
  cfg.key_file = dir_->file("missing.key");
  quarnet::server s(cfg, std::make_shared<quarnet::memory_block_store>(), nullptr);
  EXPECT_THROW(s.run(), std::runtime_error);
}

// The lambda fills p, captured by reference, so each call overwrites the same ping_reply. An
// ASSERT inside it returns from the lambda only, not from the test.
TEST_F(QuarnetServer, StatusReportsStoreCountsAndPeerCallback) {
  start_node();
  ping_reply p;
  auto ping = [&] {
    quarnet_test::raw_link link(node_->port(), cert_->cert_file);
    hello h;
    frame reply;
    std::string why;
    ASSERT_TRUE(link.open(h));
    ASSERT_TRUE(link.send(frame_of(op_ping, {})));
    ASSERT_TRUE(link.read(reply));
    ASSERT_TRUE(decode_ping_reply(reply, p, why)) << why;
  };
  ping();
  EXPECT_EQ(p.peers_total, 0u);  // no callback yet
  // A node hands in its configured peer count, as size_t, for both numbers.
  const size_t peer_count = 3;
  // The callback returns a pair of size_t, both 3, and both reach the reply: peers_online and
  // peers_total.
  node_->server().set_peer_status_callback([peer_count] { return std::make_pair(peer_count, peer_count); });
  std::vector<uint8_t> block = {1};
  // Written straight into the node's store, not through the server: group 1, index 0, one byte.
  // The next ping must count 1 block in 1 group.
  node_->store()->store(1, 0, block.data(), 1);
  ping();
  EXPECT_EQ(p.peers_online, 3u);
  EXPECT_EQ(p.peers_total, 3u);
  EXPECT_EQ(p.total_blocks, 1u);
  EXPECT_EQ(p.total_groups, 1u);
}

// A warmed-up client connection and an idle raw link are both open when stop is called. run() must
// still end, and the idle link must see the server close it.
TEST_F(QuarnetServer, StopEndsRunWithIdleConnectionsOpen) {
  start_node();
  auto c = client_for();
  c->warmup();
  quarnet_test::raw_link idle(node_->port(), cert_->cert_file);
  hello h;
  ASSERT_TRUE(idle.open(h));
  node_->stop();  // joins run(); a hang here fails the test by its timeout
  EXPECT_TRUE(idle.closed_by_server());
}

}  // namespace
