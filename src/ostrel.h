#pragma once
// The main header: the field record and record chain every entity is made of, the header of a
// database image, and the typed accessors that set and read field values in a chain.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "exception.h"
#include "ostrel_uuid.h"
#include "types.h"

namespace ostrel {

// Header of a database image, at offset 0. The numbers are frozen: files depend on them.
//
//   offset  size  field     content
//   0       4     start     int32 marker 254 (FE 00 00 00)
//   4       255   domain    domain name, NUL-terminated, rest zero; at most 254 characters
//   259     5     padding   zero in a new image, never interpreted
//   264     8     Version   uint64, the version given at creation; never interpreted
//   272     8     Revesion  uint64 revision counter, 0 in a new image
struct AuthHeader {
  int32_t start = 254;
  char domain[255] = {};
  uint64_t Version = 0;
  uint64_t Revesion = 0;
};
static_assert(sizeof(AuthHeader) == 280, "the image header is 280 bytes");
static_assert(offsetof(AuthHeader, Version) == 264 && offsetof(AuthHeader, Revesion) == 272);

// One node of an entity's record chain. A node owns its record's value buffer and its
// successor; destroying the head releases the whole chain. All nodes of one chain carry the
// entity's id. A node without successor whose datasize is 0 is vacant: the next record
// appended fills it in place. A chain is used by one thread at a time.
class AuthData {
 public:
  // One field record. The same 312 bytes are a record header in a stored image:
  //
  //   offset  size  field      content
  //   0       4     start      int32 marker 254; written, never examined
  //   4       16    ruid       the owning entity's id
  //   20      4     type       DataType; 0 marks a blanked record
  //   24      4     storage    StorageType
  //   28      255   fieldname  NUL-terminated, rest zero; at most 254 characters
  //   283     5     padding    zero
  //   288     8     datasize   uint64 length of the value
  //   296     8     data       in memory the value buffer; in an image zero, never read
  //   304     8     count      uint64 0, never interpreted
  //   312     datasize          the value bytes (in an image only)
  //
  // The numbers are frozen: images, blocks and manifests depend on them.
  struct Record {
    int32_t start = 254;
    unsigned char ruid[16] = {};
    int32_t type = 0;
    int32_t storage = 0;
    char fieldname[255] = {};
    uint64_t datasize = 0;
    unsigned char* data = nullptr;
    uint64_t count = 0;
  };

  explicit AuthData(const uuid& id);
  AuthData(const AuthData& src);
  AuthData& operator=(const AuthData&) = delete;
  virtual ~AuthData();

  AuthData* next() const { return _next; }
  bool empty() { return Data.data == nullptr; }

  // Copies rec (and its value) into this node when it is vacant, otherwise into a new node at
  // the end of the chain; returns the node that holds the copy.
  AuthData& append(const Record& rec);
  // Links a deep copy of src behind the chain, or, when this node is vacant, appends src's
  // records one by one.
  AuthData& append(const AuthData& src);

  Record Data;
  AuthData* _next = nullptr;

 private:
  bool vacant() const { return _next == nullptr && Data.datasize == 0; }
  void fill(const Record& rec);
};

static_assert(sizeof(AuthData::Record) == 312, "the field record is 312 bytes");
static_assert(offsetof(AuthData::Record, ruid) == 4 && offsetof(AuthData::Record, type) == 20 &&
              offsetof(AuthData::Record, storage) == 24 && offsetof(AuthData::Record, fieldname) == 28 &&
              offsetof(AuthData::Record, datasize) == 288 && offsetof(AuthData::Record, data) == 296 &&
              offsetof(AuthData::Record, count) == 304);

namespace detail {
// The field name of a record as text; a name that fills all 255 bytes without a NUL is taken
// as its 255 bytes.
inline size_t fieldNameLength(const AuthData::Record& rec) { return strnlen(rec.fieldname, sizeof rec.fieldname); }
bool fieldNameIs(const AuthData::Record& rec, const char* name);
void setFieldName(AuthData::Record& rec, const char* name);
// Replaces a record's value buffer by a copy of len bytes.
void assignValue(AuthData::Record& rec, const void* source, size_t len);
// Whether a field binding still holds its own field: a record that a zero-size field left
// vacant is refilled by the next field appended, and the old binding then points at another
// field's record.
inline bool bindingHolds(const AuthData::Record* rec, int type, const char* name) {
  return rec != nullptr && rec->type == type && fieldNameIs(*rec, name);
}
}  // namespace detail

// Stores a value under a field name in the chain dat: reuses the record bound in *varclass while
// it still holds that field, or the chain's record of that kind, id and name, or adds one;
// binds *varclass to it.
template <typename T>
void setAuthData(int type, int storage, AuthData* dat, AuthData::Record** varclass, const char* varname,
                 const T* source, size_t sourcelen) {
  AuthData::Record* target = detail::bindingHolds(*varclass, type, varname) ? *varclass : nullptr;
  unsigned char gid[16];
  std::memcpy(gid, dat->Data.ruid, 16);  // appending a record to a vacant head overwrites it
  if (target == nullptr) {
    for (AuthData* node = dat; node != nullptr; node = node->next()) {
      AuthData::Record& rec = node->Data;
      if (rec.type == type && std::memcmp(rec.ruid, gid, 16) == 0 && detail::fieldNameIs(rec, varname)) {
        detail::assignValue(rec, nullptr, 0);
        target = &rec;
        break;
      }
    }
  }
  if (target == nullptr) target = &dat->append(AuthData::Record()).Data;
  target->start = 254;
  std::memcpy(target->ruid, gid, 16);
  target->type = type;
  target->storage = storage;
  detail::setFieldName(*target, varname);
  detail::assignValue(*target, source, sourcelen);
  *varclass = target;
}

// Finds the record of that kind, storage type and field name in the chain dat, binds
// *varclass to it and returns its value; throws when there is none.
template <typename T>
const T* getAuthData(int type, int storage, AuthData* dat, AuthData::Record** varclass, const char* varname) {
  if (varclass == nullptr) throw InvalidInputError("getAuthData invalid pointer !");
  for (AuthData* node = dat; node != nullptr; node = node->next()) {
    AuthData::Record& rec = node->Data;
    if (rec.type == type && rec.storage == storage && detail::fieldNameIs(rec, varname)) {
      *varclass = &rec;
      return reinterpret_cast<const T*>(rec.data);
    }
  }
  *varclass = nullptr;
  throw NotFoundError(std::string(varname) + " data not found !");
}

}  // namespace ostrel
