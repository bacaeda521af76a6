#pragma once
// The body of the data operation block fuzzer, shared with the test that replays its corpus:
// decode the input; when it decodes and is exactly one whole block, encoding the decoded values
// again must give the same bytes. The decoded value buffers are always released, so a leak
// shows. Any fault aborts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "data_op_block.h"

namespace data_op_block_fuzz {

// The records as a chain that takes over their value buffers (records is emptied). Nodes are
// linked directly: appending would refill a head whose value is empty instead of growing.
inline std::unique_ptr<ostrel::AuthData> chainOf(const ostrel::uuid& uid, std::vector<ostrel::AuthData::Record>& records) {
  if (records.empty()) return nullptr;
  auto head = std::make_unique<ostrel::AuthData>(uid);
  ostrel::AuthData* tail = head.get();
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) tail = tail->_next = new ostrel::AuthData(uid);
    tail->Data = records[i];
  }
  records.clear();
  return head;
}

inline void exercise(const uint8_t* data, size_t size) {
  const std::vector<unsigned char> block(data, data + size);
  ostrel::OpType op{};
  std::string domain;
  ostrel::uuid uid;
  int type = 0;
  std::vector<ostrel::AuthData::Record> records;
  const bool ok = ostrel::DataOpBlock::deserialize(block, op, domain, uid, type, records);
  size_t whole = ostrel::DataOpBlock::kFixedSize + domain.size();
  for (const auto& rec : records) whole += ostrel::DataOpBlock::kEntryHeader + rec.datasize;
  std::unique_ptr<ostrel::AuthData> chain = chainOf(uid, records);
  if (!ok || size != whole) return;
  if (op == ostrel::Delete && chain) return;  // a Delete is written without its records
  const std::vector<unsigned char> again = ostrel::DataOpBlock::serialize(op, domain, uid, type, chain.get());
  if (again != block) std::abort();
}

}  // namespace data_op_block_fuzz
