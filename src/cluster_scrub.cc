// The scrub: checks that every known domain group has a block on every node, rebuilds the
// missing blocks of those that lost one, and removes orphaned groups once the host declared its
// domains ready.
//
// A repair writes the missing blocks of the group's newest write again, under that write's own
// generation; nothing is removed first, so neither a crash nor a concurrent writer can find the
// group absent, and a manifest stored meanwhile stays the one read.
//
// An orphan is a group of no domain opened in this process; that alone says nothing of groups
// that other processes' domains keep on these nodes. So only an orphan whose content shows it to
// be a replicated data operation (it decodes whole as one, exactly, with a known operation, a
// domain name and an id) is removed. A manifest of any domain is kept, and so is anything
// unreadable or unrecognised. Once the host declared its domains ready, a group that holds a
// manifest of a domain this process never opened is checked and repaired like a known one: a
// node process that hosts no domain itself must still bring a returning node's blocks back.
//
// Runs on the caller's thread (or a tracked task of the health monitor) holding scrub_mutex_
// (try-to-lock) and the cluster-wide scrub lock for the whole pass.

#include <map>

#include "cluster_backend.h"
#include "cluster_node.h"
#include "data_op_block.h"
#include "domain_manifest.h"

namespace ostrel {

namespace {

constexpr size_t kManifestMinimum = manifest::kMinimumSize;

// What an orphan's content shows it to be.
enum class OrphanKind { manifest, dataOperation, unknown };

OrphanKind classify(const std::vector<uint8_t>& data) {
  if (manifest::looksLikeManifest(data)) return OrphanKind::manifest;
  if (data.empty()) return OrphanKind::unknown;
  OpType op;
  std::string domain;
  uuid uid;
  int dataType = 0;
  std::vector<AuthData::Record> records;
  bool whole = DataOpBlock::deserialize(data, op, domain, uid, dataType, records);
  // Zeros, or a block with bytes after its records, decode too: only the exact shape counts.
  size_t size = 29 + domain.size();
  for (const auto& r : records) size += 263 + static_cast<size_t>(r.datasize);
  whole = whole && (op == OpType::Create || op == OpType::Edit || op == OpType::Delete) && !domain.empty() &&
          !uid.empty() && size == data.size();
  DataOpBlock::releaseRecords(records);
  return whole ? OrphanKind::dataOperation : OrphanKind::unknown;
}

// Releases what a pass took, however it ends.
class ScrubHold {
 public:
  ScrubHold(std::atomic<bool>& running, quarnet::client& client) : running_(running), client_(client) {}
  ~ScrubHold() {
    running_.store(false);
    try {
      client_.release_scrub_lock();
    } catch (...) {
    }
  }

 private:
  std::atomic<bool>& running_;
  quarnet::client& client_;
};

}  // namespace

std::set<uint64_t> Cluster::knownDomainGroupIds() { return ClusterBackend::knownDomainGroupIds(); }

Cluster::ScrubResult Cluster::scrub() {
  ScrubResult result;
  if (!pclient_) return result;
  std::unique_lock<std::mutex> lock(scrub_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    log("[SCRUB] skipped — another scrub/rebalance is already running");
    return result;
  }
  scrub_running_.store(true);
  bool granted = false;
  try {
    granted = pclient_->try_scrub_lock(300);
  } catch (...) {
    scrub_running_.store(false);
    throw;
  }
  if (!granted) {
    log("[SCRUB] skipped — another node is scrubbing");
    scrub_running_.store(false);
    return result;
  }
  ScrubHold hold(scrub_running_, *pclient_);
  // Asked with the lease taken: the lease reached every node that answers, so one restarted
  // since its layout answer was kept has shown itself on a new connection and is asked again.
  if (!layoutAgrees()) {
    log("[SCRUB] skipped — the node set is laid out otherwise");
    return result;
  }

  std::set<uint64_t> session_gids;
  if (interceptor_ && session_store_)
    for (uint64_t gid : session_store_->list_groups()) session_gids.insert(gid);
  const uint64_t lock_gid = pclient_->scrub_lock_group_id();
  const std::set<uint64_t> known = knownDomainGroupIds();

  std::map<uint64_t, std::set<size_t>> group_nodes;
  std::map<uint64_t, std::set<size_t>> orphan_nodes;
  std::set<uint64_t> orphaned;
  for (size_t i = 0; i < n(); ++i) {
    std::vector<uint64_t> groups;
    if (!pclient_->list_groups_on_node(i, groups)) continue;
    for (uint64_t gid : groups) {
      if (gid == lock_gid || session_gids.count(gid)) continue;
      if (known.count(gid)) group_nodes[gid].insert(i);
      else {
        orphaned.insert(gid);
        orphan_nodes[gid].insert(i);
      }
    }
  }

  const size_t found = group_nodes.size();
  size_t removed = orphaned.size();
  if (!orphaned.empty() && domains_ready_.load() && known.empty()) {
    // No domain opened here: nothing is removed, and the manifests the set holds are checked.
    log("[SCRUB] skipping " + std::to_string(orphaned.size()) + " orphaned groups — domains not ready yet");
    size_t manifests = 0;
    for (uint64_t gid : orphaned) {
      OrphanKind kind = OrphanKind::unknown;
      try {
        kind = classify(pclient_->retrieve(gid));
      } catch (...) {
      }
      if (kind == OrphanKind::manifest) {
        group_nodes[gid] = orphan_nodes[gid];
        ++manifests;
      }
    }
    if (manifests > 0) log("[SCRUB] checking " + std::to_string(manifests) + " groups that hold a domain manifest");
  } else if (!orphaned.empty()) {
    if (domains_ready_.load()) {
      std::vector<uint64_t> doomed;
      size_t manifests = 0, unknown = 0;
      for (uint64_t gid : orphaned) {
        OrphanKind kind = OrphanKind::unknown;
        try {
          kind = classify(pclient_->retrieve(gid));
        } catch (...) {
        }
        if (kind == OrphanKind::dataOperation) doomed.push_back(gid);
        else if (kind == OrphanKind::manifest) {
          group_nodes[gid] = orphan_nodes[gid];
          ++manifests;
        } else {
          ++unknown;
        }
      }
      removed = 0;
      if (!doomed.empty()) {
        log("[SCRUB] removing " + std::to_string(doomed.size()) + " orphaned groups");
        for (uint64_t gid : doomed) {
          try {
            pclient_->remove(gid);
            ++removed;
          } catch (...) {
          }
        }
      }
      if (manifests > 0)
        log("[SCRUB] kept " + std::to_string(manifests) + " groups that hold a domain manifest");
      if (unknown > 0)
        log("[SCRUB] kept " + std::to_string(unknown) + " groups whose content is unreadable or not a data operation");
    } else {
      log("[SCRUB] skipping " + std::to_string(orphaned.size()) + " orphaned groups — domains not ready yet");
    }
  }
  log("[SCRUB] found " + std::to_string(found) + " data groups across " + std::to_string(n()) +
      " nodes (skipped " + std::to_string(session_gids.size()) + " session groups, removed " +
      std::to_string(removed) + " orphaned)");

  for (const auto& [gid, nodes] : group_nodes) {
    ++result.groups_checked;
    const std::string id = std::to_string(gid);
    if (nodes.size() >= n()) {
      // Listed on every node is not yet whole: a node that came back on its old store lists the
      // group with the blocks of a write it missed, and one more lost node would leave too few
      // blocks of the newest write. Rebuilding that write where a node lacks it writes nothing
      // when every node holds it.
      try {
        if (pclient_->repair_group(gid) > 0) {
          ++result.groups_repaired;
          log("[SCRUB] group " + id + " — repaired");
        }
      } catch (...) {
        // Unreadable groups listed everywhere are left as they are; nothing here can do better.
      }
      continue;
    }
    log("[SCRUB] group " + id + " present on " + std::to_string(nodes.size()) + "/" + std::to_string(n()) +
        " nodes — repairing");
    try {
      std::vector<uint8_t> data = pclient_->retrieve(gid);
      if (data.empty()) {
        log("[SCRUB] group " + id + " — retrieve returned empty, skipping (NOT removing)");
        ++result.groups_failed;
        continue;
      }
      if (data.size() < kManifestMinimum) {
        log("[SCRUB] group " + id + " — retrieved data too small (" + std::to_string(data.size()) +
            " bytes), skipping (NOT removing)");
        ++result.groups_failed;
        continue;
      }
      if (!manifest::startsAsImage(data)) {
        log("[SCRUB] group " + id + " — retrieved data has invalid header marker, skipping (NOT removing)");
        ++result.groups_failed;
        continue;
      }
      if (pclient_->repair_group(gid) > 0) {
        ++result.groups_repaired;
        log("[SCRUB] group " + id + " — repaired");
      } else {
        // Nothing was written: the group is no better placed than before.
        log("[SCRUB] group " + id + " — repair wrote no block");
        ++result.groups_failed;
      }
    } catch (const std::exception& e) {
      log("[SCRUB] group " + id + " — repair failed: " + e.what());
      ++result.groups_failed;
    }
  }
  if (result.groups_repaired > 0) {
    pclient_->vacuum_all_nodes();
    recovery_epoch_.fetch_add(1);
  }
  log("[SCRUB] complete: checked=" + std::to_string(result.groups_checked) + " repaired=" +
      std::to_string(result.groups_repaired) + " failed=" + std::to_string(result.groups_failed));
  return result;
}

}  // namespace ostrel
