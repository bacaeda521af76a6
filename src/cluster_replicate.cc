// Replication of single data operations: the operation is encoded as a data operation block and
// stored on the caller's thread under the group id taken from the block's own bytes, so the
// same operation always lands in the same group and storing it again replaces that group.

#include <exception>

#include "cluster_node.h"

namespace ostrel {

void Cluster::replicateOp(OpType op, const std::string& domain, const uuid& uid, int dataType,
                          const AuthData* records) {
  if (!pclient_) return;
  try {
    const std::vector<unsigned char> block = DataOpBlock::serialize(op, domain, uid, dataType, records);
    const uint64_t localId = hashUuids(block.data(), block.size());
    pclient_->store(localId, block.data(), block.size());
  } catch (const std::exception& e) {  // halvix::NetException included
    log(std::string("Cluster replicate failed: ") + e.what());
  }
}

}  // namespace ostrel
