#pragma once
// Small networking and crypto utilities the system stands on: SHA-256 digests (group ids),
// standard base64 (field data in JSON documents) and the exception type of network failures.
// Every function is safe to call from any number of threads.

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

namespace halvix {

// The 32-byte SHA-256 digest of the given bytes.
std::vector<unsigned char> sha256_hash(const std::vector<unsigned char>& bytes);
std::vector<unsigned char> sha256_hash(const unsigned char* bytes, size_t len);

// Base64 of RFC 4648 with padding. Feed bytes and take the text, or set a text and take the
// bytes; a text that is not canonical padded base64 reports false and leaves the bytes as
// they were.
class base64 {
 public:
  static std::string encode(const unsigned char* bytes, size_t len);
  static std::string encode(const std::vector<unsigned char>& bytes);
  static bool decode(const std::string& text, std::vector<unsigned char>& out);

  void feed(const unsigned char* bytes, size_t len) { _bytes.insert(_bytes.end(), bytes, bytes + len); }
  std::string encoded() const { return encode(_bytes); }
  bool set_encoded(const std::string& text) { return decode(text, _bytes); }
  const std::vector<unsigned char>& bytes() const { return _bytes; }

 private:
  std::vector<unsigned char> _bytes;
};

// A failure of the network or of a remote peer.
class NetException : public std::exception {
 public:
  explicit NetException(std::string message) : _message(std::move(message)) {}
  const char* what() const noexcept override { return _message.c_str(); }

 private:
  std::string _message;
};

}  // namespace halvix
