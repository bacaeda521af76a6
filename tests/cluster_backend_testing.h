#pragma once
// Helpers of the tests that run over cluster-backed domains: a three-node loopback cluster
// started once per test program with g_Cluster pointing at its first node, a hand-moved clock
// for the refresh window, unique domain names, and a test peer that reaches the cluster
// backend's private state (its cache entry, its base hashes).

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cluster_backend.h"
#include "cluster_test_support.h"
#include "domain_manifest.h"

namespace ostrel {

class ClusterBackendTestPeer {
 public:
  // Gives the domain a fresh cache entry for backends made from now on, as a second process
  // would have: earlier backends keep theirs.
  static void detachCache(const std::string& domain) {
    std::unique_lock<std::shared_mutex> lock(ClusterBackend::s_cache_mutex_);
    ClusterBackend::s_domain_cache_.erase(domain);
  }
  static std::vector<unsigned char> cachedImage(const std::string& domain) {
    std::shared_ptr<ClusterBackend::DomainCache> entry;
    {
      std::shared_lock<std::shared_mutex> lock(ClusterBackend::s_cache_mutex_);
      auto it = ClusterBackend::s_domain_cache_.find(domain);
      if (it == ClusterBackend::s_domain_cache_.end()) return {};
      entry = it->second;
    }
    std::lock_guard<std::mutex> lock(entry->state_mutex);
    return entry->buffer;
  }
  static std::vector<unsigned char> image(ClusterBackend& b) {
    std::lock_guard<std::mutex> lock(b.image_mutex_);
    return b._Buffer;
  }
  static std::map<ClusterBackend::EntityKey, uint64_t> entityHashes(ClusterBackend& b) { return b.entity_hashes_; }
  static bool retrievePending(ClusterBackend& b) {
    std::unique_lock<std::mutex> lock(b.cache_->fetch_mutex);
    return b.cache_->pending_retrieve.valid();
  }
  static bool storePending(ClusterBackend& b) { return b.store_pending_.load(); }
  static uint64_t groupId(ClusterBackend& b) { return b.domainGroupId(); }
  static std::map<ClusterBackend::EntityKey, std::vector<unsigned char>> entities(ClusterBackend& b) {
    return b.parseEntities();
  }
};

}  // namespace ostrel

namespace cluster_backend_test {

// The clock of the shared cluster's nodes; tests move it past the refresh window.
inline ostrel::ManualClock& clock() {
  static ostrel::ManualClock* c = new ostrel::ManualClock;
  return *c;
}

inline ostrel::ClusterTiming timing() {
  ostrel::ClusterTiming t = cluster_test::fastTiming();
  t.clock = &clock();
  return t;
}

// A running three-node cluster for the whole test program; g_Cluster names node 0. It is
// stopped at exit, before the libraries it uses are torn down; tests that stop nodes make
// their own.
inline cluster_test::ThreeNodes*& sharedClusterSlot() {
  static cluster_test::ThreeNodes* nodes = nullptr;
  return nodes;
}

inline cluster_test::ThreeNodes& sharedCluster() {
  static const bool started = [] {
    auto* n = new cluster_test::ThreeNodes;
    for (size_t i = 0; i < 3; ++i) n->start(i, timing());
    if (!n->settle()) throw std::runtime_error("the test cluster did not settle");
    sharedClusterSlot() = n;
    std::atexit([] {
      ostrel::g_Cluster = nullptr;
      delete sharedClusterSlot();
      sharedClusterSlot() = nullptr;
    });
    return true;
  }();
  (void)started;
  return *sharedClusterSlot();
}

// A domain name no other test of the program uses.
inline std::string uniqueDomain(const std::string& stem) {
  static std::atomic<int> next{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(next++) + ".example";
}

// Moves every shared node past its refresh window.
inline void passRefreshWindow() { clock().advance(std::chrono::seconds(11)); }

}  // namespace cluster_backend_test
