#pragma once
// The data operation block: one creation, change or deletion of an entity of a domain, as a
// self-contained block that a node can publish to the block cluster (Cluster::replicateOp). The
// block carries the entity's field records without their fixed header fields; every decoded
// record takes the block's entity id and entity type.
//
// Block layout (numbers frozen: stored groups and peers depend on them). Integers are
// little-endian, nothing is padded; L is the domain name's length:
//
//   | offset | size | field                                              |
//   |--------|------|----------------------------------------------------|
//   | 0      | 1    | operation, an OpType value                         |
//   | 1      | 4    | L, uint32                                          |
//   | 5      | L    | domain name, no terminator                         |
//   | 5+L    | 16   | entity id, the uuid's 16 value bytes               |
//   | 21+L   | 4    | entity type, int32 DataType                        |
//   | 25+L   | 4    | record count, uint32                               |
//   | 29+L   | ...  | record entries, back to back                       |
//
// Record entry (263 bytes plus the value):
//
//   | offset | size     | field                                              |
//   |--------|----------|----------------------------------------------------|
//   | 0      | 255      | fieldname array, byte for byte (name, NUL, rest)   |
//   | 255    | 4        | storage, int32 StorageType                         |
//   | 259    | 4        | datasize, uint32                                   |
//   | 263    | datasize | value bytes                                        |
//
// A Delete, or an operation given without records, has count 0 and ends after the count. The
// same operation always gives the same bytes, so its group id (the first 8 bytes, big-endian,
// of the block's SHA-256) is the same on every node.
//
// Threads: serialize and deserialize keep no state and may run on any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ostrel.h"
#include "ostrel_uuid.h"

namespace ostrel {

// The kind of a data operation; one byte in the block.
enum OpType : uint8_t { Create = 1, Edit = 2, Delete = 3 };

struct DataOpBlock {
  using enum OpType;

  static constexpr size_t kFixedSize = 29;   // a block with an empty domain name and no records
  static constexpr size_t kEntryHeader = 263;  // a record entry without its value

  // The block of one operation. Records are taken from the chain that starts at records (the
  // head included) unless op is Delete or records is null; the chain is not changed. Throws
  // AuthBackendError "data operation record too large" for a value or a domain name of 2^32
  // bytes or more, which the block's 32-bit sizes cannot carry.
  static std::vector<unsigned char> serialize(OpType op, const std::string& domain, const uuid& uid, int dataType,
                                              const AuthData* records);

  // True when the whole block decoded. records is cleared once the fixed part decoded and then
  // receives one record per complete entry; a record with a value points at a buffer made with
  // array new that the caller owns (releaseRecords frees them), one without a value has a null
  // pointer. On false the outputs keep what was decoded before the fault, the records before
  // the first incomplete entry included. Nothing is read past the end of data and no buffer is
  // allocated before the bytes it would hold are known to be there.
  static bool deserialize(const std::vector<unsigned char>& data, OpType& op, std::string& domain, uuid& uid,
                          int& dataType, std::vector<AuthData::Record>& records);

  // Frees the value buffers of records decoded by deserialize and empties the vector.
  static void releaseRecords(std::vector<AuthData::Record>& records);
};

}  // namespace ostrel
