/*
 * Keeps a singly linked chain of AuthData nodes, each owning its own copy of one Record and its
 * heap value buffer. fill copies a record's fixed fields and duplicates its value through
 * assignValue; append adds at the tail, filling a vacant head itself first. Copying and
 * destruction walk the chain in a loop, and each node owns its successor, so deleting the head
 * frees the whole chain.
 */
#include <cstring>

#include "ostrel.h"

namespace ostrel {

namespace detail {

bool fieldNameIs(const AuthData::Record& rec, const char* name) {
  size_t len = fieldNameLength(rec);
  return std::strlen(name) == len && std::memcmp(rec.fieldname, name, len) == 0;
}

void setFieldName(AuthData::Record& rec, const char* name) {
  std::memset(rec.fieldname, 0, sizeof rec.fieldname);
  // The last byte stays a NUL: a name is at most 254 characters.
  std::strncpy(rec.fieldname, name, sizeof rec.fieldname - 1);
}

void assignValue(AuthData::Record& rec, const void* source, size_t len) {
  // The new buffer is made before the old one is freed, so a failed allocation leaves rec
  // unchanged; a zero length still allocates.
  unsigned char* buffer = new unsigned char[len];
  if (len > 0) {
    if (source != nullptr) std::memcpy(buffer, source, len);
    else std::memset(buffer, 0, len);
  }
  delete[] rec.data;
  rec.data = buffer;
  rec.datasize = len;
}

}  // namespace detail

AuthData::AuthData(const uuid& id) { std::memcpy(Data.ruid, id.data(), sizeof Data.ruid); }

AuthData::AuthData(const AuthData& src) {
  fill(src.Data);
  // Iterative, so a long chain cannot exhaust the stack.
  AuthData* tail = this;
  for (const AuthData* node = src._next; node != nullptr; node = node->_next) {
    AuthData* copy = new AuthData(uuid(node->Data.ruid));
    copy->fill(node->Data);
    tail->_next = copy;
    tail = copy;
  }
}

AuthData::~AuthData() {
  delete[] Data.data;
  // Unlink successors one by one so that destroying a long chain does not recurse.
  AuthData* node = _next;
  while (node != nullptr) {
    AuthData* following = node->_next;
    node->_next = nullptr;
    delete node;
    node = following;
  }
}

void AuthData::fill(const Record& rec) {
  unsigned char* old = Data.data;
  std::memcpy(&Data, &rec, sizeof Data);
  // The memcpy copied rec's pointer; clearing it keeps assignValue from freeing rec's buffer as if
  // it were this node's old value.
  Data.data = nullptr;
  delete[] old;
  detail::assignValue(Data, rec.data, rec.datasize);
}

AuthData& AuthData::append(const Record& rec) {
  if (vacant()) {
    fill(rec);
    return *this;
  }
  AuthData* last = this;
  while (last->_next != nullptr) last = last->_next;
  AuthData* node = new AuthData(uuid(Data.ruid));
  last->_next = node;
  node->fill(rec);
  return *node;
}

// Returns the node holding the copy of src's first record when this is not vacant; otherwise the
// node filled last.
AuthData& AuthData::append(const AuthData& src) {
  if (!vacant()) {
    AuthData* last = this;
    while (last->_next != nullptr) last = last->_next;
    last->_next = new AuthData(src);
    return *last->_next;
  }
  AuthData* filled = this;
  for (const AuthData* node = &src; node != nullptr; node = node->_next) filled = &append(node->Data);
  return *filled;
}

}  // namespace ostrel
