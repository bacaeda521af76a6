/*
 * Computes SHA-256 digests and converts between bytes and padded base64 through OpenSSL's EVP
 * functions, with decoding done by hand so that only canonical text is accepted. Encoding sizes
 * its output up front and fills it piece by piece; decoding builds into a scratch vector and
 * replaces out only on success.
 */
#include "halvix.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace halvix {

std::vector<unsigned char> sha256_hash(const unsigned char* bytes, size_t len) {
  std::vector<unsigned char> digest(SHA256_DIGEST_LENGTH);
  unsigned int written = 0;
  static const unsigned char nothing = 0;
  // EVP_Digest gets a real address even for empty input, where bytes may be null; zero bytes are
  // still hashed.
  if (EVP_Digest(len ? bytes : &nothing, len, digest.data(), &written, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 failed");
  return digest;
}

std::vector<unsigned char> sha256_hash(const std::vector<unsigned char>& bytes) {
  return sha256_hash(bytes.data(), bytes.size());
}

std::string base64::encode(const unsigned char* bytes, size_t len) {
  // Four characters per started 3-byte group: 5 bytes give 4*((5+2)/3) = 8 characters, the last
  // group padded.
  std::string text(4 * ((len + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length; longer inputs go in pieces of whole 3-byte groups so
  // that the pieces' texts join into the text of the whole.
  const size_t kPiece = size_t{3} << 16;
  unsigned char* to = reinterpret_cast<unsigned char*>(text.data());
  for (size_t done = 0; done < len;) {
    size_t n = len - done < kPiece ? len - done : kPiece;
    int written = EVP_EncodeBlock(to, bytes + done, static_cast<int>(n));
    if (written < 0) throw std::runtime_error("base64 encoding failed");
    to += written;
    done += n;
  }
  return text;
}

std::string base64::encode(const std::vector<unsigned char>& bytes) {
  return encode(bytes.data(), bytes.size());
}

namespace {

int alphabetValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool base64::decode(const std::string& text, std::vector<unsigned char>& out) {
  // Checked here rather than by EVP_DecodeBlock, which skips white space and cannot tell how
  // much padding it removed.
  if (text.size() % 4 != 0) return false;
  size_t padding = 0;
  // Padding is read from the last two characters only, "QQ==" giving 2 and "QUI=" giving 1; an '='
  // anywhere else fails the alphabet check below. An empty text decodes to no bytes.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    for (int j = 0; j < 4; ++j) {
      bool isPad = last && j >= 4 - static_cast<int>(padding);
      v[j] = isPad ? 0 : alphabetValue(text[i + j]);
      if (v[j] < 0) return false;
    }
    // Four 6-bit values make 24 bits: "QUI=" gives 16, 20, 8 and 0, so 0x414200, of which the
    // bytes 0x41 and 0x42 are kept.
    unsigned triple = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    bytes.push_back(static_cast<unsigned char>(triple >> 16));
    if (!(last && padding == 2)) bytes.push_back(static_cast<unsigned char>(triple >> 8));
    else if ((triple & 0xFFFF) != 0) return false;  // non-canonical trailing bits
    // With one '=' the third byte is dropped, and its bits must be zero for the text to be
    // canonical.
    if (!(last && padding >= 1)) bytes.push_back(static_cast<unsigned char>(triple));
    else if (padding == 1 && (triple & 0xFF) != 0) return false;
  }
  // Reached only when every group decoded, so a failing text leaves out untouched.
  out = std::move(bytes);
  return true;
}

}  // namespace halvix
