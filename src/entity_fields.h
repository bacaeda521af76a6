#pragma once
// Typed field reads and writes shared by the entity data classes (user, group, domain, policy,
// client, service). They wrap setAuthData/getAuthData and add what a value loaded from storage
// needs before it is used: a text value may lack its NUL, an int or bool value may be short, an
// id list may end in a partial entry. None of them touches storage or takes a lock; a data
// object is used by one thread at a time.
//
// Id list value (group members, policy allow lists): the 16-byte ids back to back, no count,
// no separator; datasize is 16 x the number of ids. A trailing remainder shorter than 16 bytes is
// not an id and is ignored. The layout is frozen: stored images depend on it.

#include <cstddef>
#include <string>
#include <vector>

#include "ostrel.h"

namespace ostrel::fields {

// Stores len bytes of text and one NUL (len + 1 bytes) as a TextStorage field. The text may
// hold NUL bytes of its own; readers take the text up to the first one.
void setText(int type, AuthData* dat, AuthData::Record** binding, const char* name, const char* text,
             size_t len);
inline void setText(int type, AuthData* dat, AuthData::Record** binding, const char* name, const std::string& text) {
  setText(type, dat, binding, name, text.c_str(), text.size());
}
// A null text is stored as the empty text.
void setText(int type, AuthData* dat, AuthData::Record** binding, const char* name, const char* text);

// The text of a field, pointing into the field's own buffer; throws the reader's message
// ("<name> data not found !") when the field is missing. A stored value without a NUL is given
// one behind its last byte (datasize stays), so the pointer always ends inside the buffer.
const char* getText(int type, AuthData* dat, AuthData::Record** binding, const char* name);

// The text of a field; a missing field writes the reader's message and a line end to standard
// error and yields the empty text.
std::string getTextOrLog(int type, AuthData* dat, AuthData::Record** binding, const char* name);

// 32-bit int in host byte order (IntStorage, 4 bytes) and one-byte bool (BoolStorage). A stored
// value of another size is refused with "<name> data has a wrong size !".
void setInt(int type, AuthData* dat, AuthData::Record** binding, const char* name, int value);
int getInt(int type, AuthData* dat, AuthData::Record** binding, const char* name);
void setBool(int type, AuthData* dat, AuthData::Record** binding, const char* name, bool value);
bool getBool(int type, AuthData* dat, AuthData::Record** binding, const char* name);

// The id list field: the bound record, or the chain's BinaryStorage record of that name, or
// null when the object has none.
AuthData::Record* findIdList(int type, AuthData* dat, AuthData::Record** binding, const char* name);
// Replaces the id list field by ids (0 bytes for an empty list).
void setIdList(int type, AuthData* dat, AuthData::Record** binding, const char* name, const std::vector<uuid>& ids);
// Rewrites the id list field as the whole entries of list (may be null) with id appended, or
// with every entry equal to id left out. A partial trailing entry is dropped.
void writeWithId(int type, AuthData* dat, AuthData::Record** binding, const char* name,
                 const AuthData::Record* list, const uuid& id);
void writeWithoutId(int type, AuthData* dat, AuthData::Record** binding, const char* name,
                    const AuthData::Record* list, const uuid& id);
// Appends the whole entries of an id list value to out; a null record appends nothing.
void appendIds(const AuthData::Record* list, std::vector<uuid>& out);
bool holdsId(const AuthData::Record* list, const uuid& id);

}  // namespace ostrel::fields
