#pragma once
// The 16-byte identifier of every entity, session and connection, with its 36-character
// lower-case text form. The nil id (all zero bytes) means "no id". A plain value type:
// copies are independent and no operation takes a lock.

#include <cstddef>
#include <functional>
#include <string>

namespace ostrel {

class uuid {
 public:
  uuid();                                   // the nil id
  explicit uuid(const unsigned char* bytes16);
  explicit uuid(const std::string& text);   // the nil id when the text does not parse

  // Sets the id from its text form; on bad text returns false and leaves the id unchanged.
  bool parse(const std::string& text);
  void generate();                          // a new random id
  const char* c_str() const;                // 36 lower-case characters
  const unsigned char* data() const { return _bytes; }
  bool empty() const;                       // whether this is the nil id
  void clear();

  bool operator==(const uuid& other) const;
  bool operator==(const unsigned char* bytes16) const;
  bool operator!=(const uuid& other) const { return !(*this == other); }
  bool operator<(const uuid& other) const;

 private:
  void refreshText();

  unsigned char _bytes[16];
  char _text[37];
};

}  // namespace ostrel

template <>
struct std::hash<ostrel::uuid> {
  size_t operator()(const ostrel::uuid& id) const noexcept;
};
