/*
 * Typed getters and setters for an entity's field records, built on getAuthData and setAuthData:
 * text, int, bool and lists of 16-byte ids. Each call takes the entity type, the entity, a binding
 * pointer to the field's record and the field name; the binding is handed to the generic accessors
 * and then read through as the field's record. Text is stored with its NUL, an int as sizeof(int)
 * raw bytes, a bool as one byte, and an id list as concatenated ids in BinaryStorage. The int and
 * bool readers reject a record of any other size, and the id list helpers ignore a trailing
 * partial entry.
 */
#include "entity_fields.h"

#include <cstring>
#include <iostream>

namespace ostrel::fields {

namespace {

constexpr size_t kIdSize = 16;

// Gives a value read from storage a NUL behind its last byte, keeping its datasize, so that the
// value compares and is written back exactly as it was stored.
void terminate(AuthData::Record& rec) {
  size_t len = rec.datasize;
  // One extra zero byte. Example: stored "abc" with datasize 3 becomes a, b, c, NUL; datasize is
  // then set back to 3, so the NUL sits just past the recorded value.
  std::vector<unsigned char> bytes(len + 1, 0);
  if (rec.data != nullptr && len > 0) std::memcpy(bytes.data(), rec.data, len);
  detail::assignValue(rec, bytes.data(), len + 1);
  rec.datasize = len;
}

// The field's record of the exact size, or the size error.
AuthData::Record& sizedField(int type, int storage, AuthData* dat, AuthData::Record** binding, const char* name,
                             size_t size) {
  getAuthData<char>(type, storage, dat, binding, name);
  AuthData::Record& rec = **binding;
  if (rec.datasize != size || rec.data == nullptr)
    throw StorageError(std::string(name) + " data has a wrong size !");
  return rec;
}

std::vector<unsigned char> wholeEntries(const AuthData::Record* list) {
  if (list == nullptr || list->data == nullptr) return {};
  // Rounds down to whole ids: a 40-byte list yields 32 bytes, two ids, and the 8 trailing bytes
  // are dropped.
  return std::vector<unsigned char>(list->data, list->data + list->datasize / kIdSize * kIdSize);
}

void storeIdBytes(int type, AuthData* dat, AuthData::Record** binding, const char* name,
                  const std::vector<unsigned char>& bytes) {
  setAuthData<char>(type, BinaryStorage, dat, binding, name, reinterpret_cast<const char*>(bytes.data()),
                    bytes.size());
}

}  // namespace

void setText(int type, AuthData* dat, AuthData::Record** binding, const char* name, const char* text, size_t len) {
  // Stores len + 1 bytes, so text[len] must be readable and is meant to be the NUL; the overload
  // below guarantees this through strlen.
  setAuthData<char>(type, TextStorage, dat, binding, name, text, len + 1);
}

void setText(int type, AuthData* dat, AuthData::Record** binding, const char* name, const char* text) {
  // A null text is stored as the empty string, a single NUL byte.
  if (text == nullptr) text = "";
  setText(type, dat, binding, name, text, std::strlen(text));
}

const char* getText(int type, AuthData* dat, AuthData::Record** binding, const char* name) {
  getAuthData<char>(type, TextStorage, dat, binding, name);
  AuthData::Record& rec = **binding;
  // A value with no NUL inside its datasize gets one appended by terminate, so the pointer can be
  // read as a C string; a value that already holds a NUL is returned as stored.
  if (rec.data == nullptr || std::memchr(rec.data, 0, rec.datasize) == nullptr) terminate(rec);
  return reinterpret_cast<const char*>(rec.data);
}

std::string getTextOrLog(int type, AuthData* dat, AuthData::Record** binding, const char* name) {
  try {
    return getText(type, dat, binding, name);
  } catch (const AuthBackendError& e) {
    std::cerr << e.what() << '\n';
    return std::string();
  }
}

void setInt(int type, AuthData* dat, AuthData::Record** binding, const char* name, int value) {
  setAuthData<int>(type, IntStorage, dat, binding, name, &value, sizeof value);
}

int getInt(int type, AuthData* dat, AuthData::Record** binding, const char* name) {
  AuthData::Record& rec = sizedField(type, IntStorage, dat, binding, name, sizeof(int));
  int value;
  std::memcpy(&value, rec.data, sizeof value);
  return value;
}

void setBool(int type, AuthData* dat, AuthData::Record** binding, const char* name, bool value) {
  setAuthData<bool>(type, BoolStorage, dat, binding, name, &value, 1);
}

bool getBool(int type, AuthData* dat, AuthData::Record** binding, const char* name) {
  // Any nonzero byte reads as true.
  return sizedField(type, BoolStorage, dat, binding, name, 1).data[0] != 0;
}

AuthData::Record* findIdList(int type, AuthData* dat, AuthData::Record** binding, const char* name) {
  // A binding already on a BinaryStorage record of this type and name is returned without another
  // lookup.
  if (detail::bindingHolds(*binding, type, name) && (*binding)->storage == BinaryStorage) return *binding;
  try {
    getAuthData<char>(type, BinaryStorage, dat, binding, name);
  } catch (const AuthBackendError&) {
    return nullptr;  // a list never set reads as empty
  }
  return *binding;
}

void setIdList(int type, AuthData* dat, AuthData::Record** binding, const char* name, const std::vector<uuid>& ids) {
  // Ids are laid out in vector order; for example, three ids give 48 bytes.
  std::vector<unsigned char> bytes(ids.size() * kIdSize);
  for (size_t i = 0; i < ids.size(); ++i) std::memcpy(bytes.data() + i * kIdSize, ids[i].data(), kIdSize);
  storeIdBytes(type, dat, binding, name, bytes);
}

void writeWithId(int type, AuthData* dat, AuthData::Record** binding, const char* name,
                 const AuthData::Record* list, const uuid& id) {
  // An absent list yields just the new id. The id is appended even when it is already present, so
  // the list can hold it twice.
  std::vector<unsigned char> bytes = wholeEntries(list);
  bytes.insert(bytes.end(), id.data(), id.data() + kIdSize);
  storeIdBytes(type, dat, binding, name, bytes);
}

void writeWithoutId(int type, AuthData* dat, AuthData::Record** binding, const char* name,
                    const AuthData::Record* list, const uuid& id) {
  std::vector<unsigned char> kept;
  std::vector<unsigned char> bytes = wholeEntries(list);
  // Drops every occurrence of id, not only the first, and keeps the other entries in order.
  for (size_t at = 0; at < bytes.size(); at += kIdSize)
    if (!(id == bytes.data() + at)) kept.insert(kept.end(), bytes.begin() + at, bytes.begin() + at + kIdSize);
  storeIdBytes(type, dat, binding, name, kept);
}

void appendIds(const AuthData::Record* list, std::vector<uuid>& out) {
  if (list == nullptr || list->data == nullptr) return;
  // The condition at + 16 <= datasize stops before a partial trailing entry; for example, datasize
  // 20 yields one id.
  for (size_t at = 0; at + kIdSize <= list->datasize; at += kIdSize) out.emplace_back(list->data + at);
}

bool holdsId(const AuthData::Record* list, const uuid& id) {
  if (list == nullptr || list->data == nullptr) return false;
  for (size_t at = 0; at + kIdSize <= list->datasize; at += kIdSize)
    if (id == list->data + at) return true;
  return false;
}

}  // namespace ostrel::fields
