#pragma once
// The body of the session block fuzzer, shared with the test that replays its corpus: decode
// the input; when it decodes and is exactly one whole block, encoding the decoded values again
// must give the same bytes. Any fault aborts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "session_block.h"

namespace session_block_fuzz {

inline void exercise(const uint8_t* data, size_t size) {
  const std::vector<unsigned char> block(data, data + size);
  ostrel::uuid sid, uid, did;
  std::vector<ostrel::uuid> members;
  std::string username;
  std::vector<std::pair<ostrel::uuid, bool>> results;
  int64_t created_at = 0;
  if (!ostrel::SessionBlock::deserialize(block, sid, uid, did, members, username, results, created_at)) return;
  const size_t whole = ostrel::SessionBlock::kFixedSize + 16 * members.size() + username.size() + 17 * results.size();
  if (size != whole || username.find('\0') != std::string::npos) return;
  for (size_t i = 0; i < results.size(); ++i) {
    const unsigned char value = block[whole - 8 - 17 * (results.size() - i) + 16];
    if (value > 1) return;  // any non-zero byte reads as true; only 1 is written back
    if (results[i].first.empty()) return;  // a record keeps no result under the nil id
  }
  ostrel::SessionData record(sid, uid, did, members);
  record._username = username;
  record.setGPOResults(results);
  const std::vector<unsigned char> again = ostrel::SessionBlock::serialize(record, created_at);
  if (again != block) std::abort();
}

}  // namespace session_block_fuzz
