// The block server against peers that mean harm: connections that trickle bytes to hold a slot,
// crowds that never authenticate, frame headers that promise gigabytes, and the defaults a
// server starts with. Deadlines are set short here; nothing waits for the real ones.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "quarnet.h"
#include "quarnet_test_support.h"

namespace {

using namespace quarnet::detail;
using quarnet_test::pattern_bytes;
using namespace std::chrono_literals;

class HostilePeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new quarnet_test::scratch_dir;
    cert_ = new quarnet_test::certificate(quarnet_test::make_certificate(*dir_, "hostile"));
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete dir_;
  }

  void SetUp() override {
    node_ = std::make_unique<quarnet_test::node>();
    node_->config().cert_file = cert_->cert_file;
    node_->config().key_file = cert_->key_file;
    node_->auth().add_client("node", "shared secret");
  }

  std::unique_ptr<quarnet::client> good_client() {
    std::string key = "shared secret";
    auto c = std::make_unique<quarnet::client>(1, 0, std::vector<quarnet::client::node_info>{node_->info()},
                                               quarnet::client::credentials{"node", {key.begin(), key.end()}});
    c->set_tls(cert_->cert_file);
    c->set_connect_timeout(1500ms);
    return c;
  }

  std::unique_ptr<quarnet_test::raw_link> opened_link() {
    auto link = std::make_unique<quarnet_test::raw_link>(node_->port(), cert_->cert_file);
    hello h;
    EXPECT_TRUE(link->open(h));
    return link;
  }

  // Sends bytes one at a time with a pause between them, ignoring failures (the server may
  // have closed the connection on the way).
  static void trickle(quarnet_test::raw_link& link, const std::vector<uint8_t>& bytes, size_t count,
                      std::chrono::milliseconds pause) {
    for (size_t i = 0; i < count && i < bytes.size(); ++i) {
      if (!link.send({bytes[i]})) return;
      std::this_thread::sleep_for(pause);
    }
  }

  static std::vector<uint8_t> put_header(uint32_t payload_length) {
    std::vector<uint8_t> h = {kWireVersion, op_put, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<uint8_t>(payload_length >> (8 * i));
    return h;
  }

  static quarnet_test::scratch_dir* dir_;
  static quarnet_test::certificate* cert_;
  std::unique_ptr<quarnet_test::node> node_;
};

quarnet_test::scratch_dir* HostilePeers::dir_ = nullptr;
quarnet_test::certificate* HostilePeers::cert_ = nullptr;

// Before authentication only the total deadline counts: a byte every 50 ms does not extend it.
TEST_F(HostilePeers, TricklingAuthenticationIsCutAtTheHandshakeDeadline) {
  node_->config().require_auth = true;
  node_->config().max_connections = 1;
  node_->config().handshake_timeout = 300ms;
  node_->start();
  auto link = opened_link();
  std::vector<uint8_t> auth(8 + 2 + 4 + 32, 0);
  auth[0] = kWireVersion;
  auth[1] = op_auth;
  auth[4] = 38;
  trickle(*link, auth, 20, 50ms);  // a second of trickling, well past the deadline
  EXPECT_TRUE(link->closed_by_server());
  auto c = good_client();
  c->store(1, pattern_bytes(100, 1));
  EXPECT_EQ(c->retrieve(1), pattern_bytes(100, 1));
}

// An authenticated request has one total deadline too.
TEST_F(HostilePeers, TricklingRequestIsCutAtTheRequestDeadline) {
  node_->config().request_timeout = 300ms;
  node_->start();
  auto link = opened_link();
  auto frame = put_header(1000);
  frame.resize(8 + 1000, 0x33);
  ASSERT_TRUE(link->send(std::vector<uint8_t>(frame.begin(), frame.begin() + 8)));
  trickle(*link, std::vector<uint8_t>(frame.begin() + 8, frame.end()), 20, 50ms);
  EXPECT_TRUE(link->closed_by_server());
}

// A crowd of connections that never authenticate takes neither the one authenticated slot nor
// every unauthenticated one: a client with the key is still served.
TEST_F(HostilePeers, UnauthenticatedCrowdNeverKeepsAClientOut) {
  node_->config().require_auth = true;
  node_->config().max_connections = 1;
  node_->config().max_unauthenticated = 2;
  node_->config().handshake_timeout = 10s;
  node_->start();
  std::vector<std::unique_ptr<quarnet_test::raw_link>> crowd;
  for (int i = 0; i < 4; ++i) crowd.push_back(opened_link());
  auto c = good_client();
  c->store(2, pattern_bytes(100, 2));
  EXPECT_EQ(c->retrieve(2), pattern_bytes(100, 2));
  EXPECT_TRUE(crowd.front()->closed_by_server());  // the oldest made room
}

size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  size_t value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// A header that declares the largest frame costs no more memory than the bytes that came.
TEST_F(HostilePeers, BarePutHeadersPromiseNoMemory) {
  node_->start();
  std::vector<std::unique_ptr<quarnet_test::raw_link>> links;
  for (int i = 0; i < 4; ++i) links.push_back(opened_link());
  const size_t before = resident_kib();
  for (auto& link : links) ASSERT_TRUE(link->send(put_header(static_cast<uint32_t>(kMaxRequestPayload))));
  std::this_thread::sleep_for(300ms);
  const size_t after = resident_kib();
  EXPECT_LT(after, before + 32 * 1024) << "resident memory grew from " << before << " KiB to " << after << " KiB";
}

// Over the bound of bytes buffered by all connections, the connection that would pass it is
// closed; the one within it and new clients go on.
TEST_F(HostilePeers, BufferedBytesOverTheBoundCloseTheOffenderOnly) {
  node_->config().max_buffered_bytes = size_t{1} << 20;
  node_->start();
  const uint32_t declared = 1 << 20;  // its buffer alone takes 960 KiB of the bound
  std::vector<uint8_t> body(900 << 10, 0);

  auto first = opened_link();
  ASSERT_TRUE(first->send(put_header(declared)));
  ASSERT_TRUE(first->send(body));
  std::this_thread::sleep_for(300ms);
  auto second = opened_link();
  ASSERT_TRUE(second->send(put_header(declared)));
  second->send(body);
  EXPECT_TRUE(second->closed_by_server());

  ASSERT_TRUE(first->send(std::vector<uint8_t>(declared - body.size(), 0)));
  frame reply;
  ASSERT_TRUE(first->read(reply));  // served: the bytes are no block, and it says so
  EXPECT_EQ(reply.status, kStatusError);
  EXPECT_EQ(reply_error_text(reply).rfind("rejected block", 0), 0u) << reply_error_text(reply);

  auto c = good_client();
  c->store(3, pattern_bytes(100, 3));
  EXPECT_EQ(c->retrieve(3), pattern_bytes(100, 3));
}

TEST(QuarnetServerDefaults, BindsToLoopbackUnlessToldOtherwise) {
  quarnet::server::config cfg;
  EXPECT_EQ(cfg.bind_address, "127.0.0.1");
  EXPECT_GT(cfg.max_unauthenticated, 0u);
  EXPECT_LE(cfg.handshake_timeout, 10s);
}

TEST(QuarnetServerDefaults, PlainServerWarnsOnceThatTrafficIsUnencryptedAndAuthenticationUnbound) {
  quarnet_test::node plain;
  ::testing::internal::CaptureStderr();
  plain.start();
  plain.stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unencrypted"), std::string::npos) << err;
  EXPECT_NE(err.find("not bound to a channel"), std::string::npos) << err;
  EXPECT_EQ(err.find("unencrypted"), err.rfind("unencrypted")) << err;
}

}  // namespace
