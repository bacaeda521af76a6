// The data operation block's encoder and decoder.

#include "data_op_block.h"

#include <cstring>
#include <limits>
#include <memory>

#include "block_reader.h"
#include "byte_order.h"

namespace ostrel {

namespace {

// The entries copy all 255 bytes of the fieldname array, including whatever follows the name's
// NUL, not just the name itself.
constexpr size_t kNameSize = sizeof(AuthData::Record::fieldname);
static_assert(kNameSize == 255);
// Ties the header's 263-byte entry size to the record struct: 255 name bytes, 4 for storage and 4
// for datasize. If the array size changes, the build stops instead of the layout silently
// shifting.
static_assert(DataOpBlock::kEntryHeader == kNameSize + 4 + 4);


// The 32-bit size fields of the block; larger sizes cannot be carried.
uint32_t blockSize(uint64_t size) {
  // Example: a size of 4,294,967,296 (2^32) is above 4,294,967,295 and throws; a size of exactly
  // 2^32−1 passes.
  if (size > std::numeric_limits<uint32_t>::max()) throw AuthBackendError("data operation record too large");
  return static_cast<uint32_t>(size);
}

}  // namespace

std::vector<unsigned char> DataOpBlock::serialize(OpType op, const std::string& domain, const uuid& uid, int dataType,
                                                  const AuthData* records) {
  std::vector<unsigned char> out;
  // Reserves the 29 fixed bytes plus the domain name; record entries grow the vector beyond this.
  out.reserve(kFixedSize + domain.size());
  out.push_back(static_cast<unsigned char>(op));
  le::append32(out, blockSize(domain.size()));
  out.insert(out.end(), domain.begin(), domain.end());
  out.insert(out.end(), uid.data(), uid.data() + 16);
  // dataType goes out as its 32-bit two's-complement bits, and deserialize reads it back with
  // takeI32.
  le::append32(out, static_cast<uint32_t>(dataType));
  // A Delete writes count 0 even when records are given, so its block is exactly 29+L bytes long.
  if (op == Delete || records == nullptr) {
    le::append32(out, 0);
    return out;
  }
  // The chain is walked twice: once to count, because the count precedes the entries, and once to
  // write them.
  uint32_t count = 0;
  for (const AuthData* node = records; node; node = node->next()) ++count;
  le::append32(out, count);
  for (const AuthData* node = records; node; node = node->next()) {
    const AuthData::Record& rec = node->Data;
    const uint32_t size = blockSize(rec.datasize);
    const auto* name = reinterpret_cast<const unsigned char*>(rec.fieldname);
    out.insert(out.end(), name, name + kNameSize);
    le::append32(out, static_cast<uint32_t>(rec.storage));
    le::append32(out, size);
    if (size) out.insert(out.end(), rec.data, rec.data + size);
  }
  return out;
}

bool DataOpBlock::deserialize(const std::vector<unsigned char>& data, OpType& op, std::string& domain, uuid& uid,
                              int& dataType, std::vector<AuthData::Record>& records) {
  BlockReader r(data);
  unsigned char opByte;
  uint32_t nameLen;
  if (r.remaining() < 5 || !r.take(&opByte, 1) || !r.takeU32(nameLen)) return false;
  op = static_cast<OpType>(opByte);
  if (!r.takeText(domain, nameLen)) return false;
  unsigned char idBytes[16];
  if (!r.take(idBytes, 16)) return false;
  uid = uuid(idBytes);
  int32_t type;
  if (!r.takeI32(type)) return false;
  dataType = type;
  uint32_t count;
  if (!r.takeU32(count)) return false;

  // Cleared only after the fixed part decoded, so a failure before this point leaves the caller's
  // vector as it was.
  records.clear();
  for (uint32_t i = 0; i < count; ++i) {
    // The whole 263-byte entry header is checked here, so the three takes below cannot run short
    // and their results go unchecked.
    if (r.remaining() < kEntryHeader) return false;
    AuthData::Record rec;
    uint32_t size = 0;
    r.take(rec.fieldname, kNameSize);
    r.takeI32(rec.storage);
    r.takeU32(size);
    rec.datasize = size;
    std::unique_ptr<unsigned char[]> value;
    if (size != 0) {
      // The value's length is checked before the buffer is allocated, so a short block that claims
      // a huge size never causes a large allocation.
      if (r.remaining() < size) return false;
      value.reset(new unsigned char[size]);
      r.take(value.get(), size);
    }
    // Every decoded record takes the block's entity id and type, since the entry itself carries
    // neither.
    std::memcpy(rec.ruid, idBytes, 16);
    rec.type = type;
    rec.data = value.get();
    records.push_back(rec);
    // Released only after push_back succeeded; if push_back throws, the unique_ptr still frees the
    // buffer.
    value.release();  // now owned by the caller through records
  }
  return true;
}

void DataOpBlock::releaseRecords(std::vector<AuthData::Record>& records) {
  // delete[] on a null pointer does nothing, so records decoded without a value need no check.
  for (AuthData::Record& rec : records) delete[] rec.data;
  records.clear();
}

}  // namespace ostrel
