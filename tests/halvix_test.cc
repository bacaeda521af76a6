// The halvix utility layer: SHA-256, base64 and the network exception.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <utility>
#include <string>
#include <vector>

#include "halvix.h"

namespace {

// Copies the string's characters, including any NUL bytes, into a byte vector.
std::vector<unsigned char> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Writes the high nibble first, in lowercase, so the byte 0xAB becomes "ab", the form of the
// digest literals.
std::string toHex(const std::vector<unsigned char>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Each answer is checked through both the vector and the pointer-and-length overloads, and the
// million-byte input spans many blocks.
TEST(HalvixSha256Test, KnownAnswers) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    std::vector<unsigned char> bytes = bytesOf(c.input);
    EXPECT_EQ(toHex(halvix::sha256_hash(bytes)), c.digest);
    EXPECT_EQ(toHex(halvix::sha256_hash(bytes.data(), bytes.size())), c.digest);
  }
  // A null pointer with length zero must hash as the empty input does.
  EXPECT_EQ(toHex(halvix::sha256_hash(nullptr, 0)), cases[0].digest);
}

// RFC 4648, section 10.
TEST(HalvixBase64Test, RfcVectorsBothWays) {
  // Each pair is checked in both directions, through the one-call functions and through a coder
  // object fed or given text.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : cases) {
    SCOPED_TRACE(plain);
    std::vector<unsigned char> bytes = bytesOf(plain);
    EXPECT_EQ(halvix::base64::encode(bytes), text);
    EXPECT_EQ(halvix::base64::encode(bytes.data(), bytes.size()), text);
    // The output starts with a stray byte, so a decode that appended to it instead of replacing it
    // would fail the comparison.
    std::vector<unsigned char> decoded{0xAA};
    ASSERT_TRUE(halvix::base64::decode(text, decoded));
    EXPECT_EQ(decoded, bytes);

    halvix::base64 coder;
    coder.feed(bytes.data(), bytes.size());
    EXPECT_EQ(coder.encoded(), text);
    halvix::base64 reader;
    ASSERT_TRUE(reader.set_encoded(text));
    EXPECT_EQ(reader.bytes(), bytes);
  }
}

TEST(HalvixBase64Test, EveryByteValueAndLongInputsRoundTrip) {
  std::vector<unsigned char> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  std::vector<unsigned char> back;
  ASSERT_TRUE(halvix::base64::decode(halvix::base64::encode(all), back));
  EXPECT_EQ(back, all);

  // Long enough to be encoded in several pieces; the joined text must equal one whole encoding.
  std::mt19937 rng(7);
  // 3 << 16 = 196608 bytes is a multiple of three and ends without padding; 393217 and 393218
  // leave one and two bytes over, ending in "==" and "=".
  for (size_t len : {size_t{3} << 16, (size_t{3} << 17) + 1, (size_t{3} << 17) + 2}) {
    SCOPED_TRACE(len);
    std::vector<unsigned char> bytes(len);
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng());
    // EVP_EncodeBlock writes four characters per started group of three plus a terminating NUL,
    // hence the extra byte; the resize to the returned count drops that NUL.
    std::string whole(4 * ((len + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(whole.data()), bytes.data(), static_cast<int>(len));
    whole.resize(static_cast<size_t>(written));
    std::string text = halvix::base64::encode(bytes);
    ASSERT_EQ(text, whole);
    ASSERT_TRUE(halvix::base64::decode(text, back));
    EXPECT_EQ(back, bytes);
  }
}

TEST(HalvixBase64Test, DecodeRejectsNonCanonicalText) {
  const std::string bad[] = {
      // length not a multiple of four
      "Z", "Zg", "Zg=", "Zm9vY", "Zm9vYg=",
      // characters outside the alphabet
      "Zm9v!A==", "Zm 9", "Zm9\n", "Zm-_", std::string("Zm\0v", 4), "Zm9v\xc3\xa9==",
      // padding where it does not belong
      "====", "Z===", "=Zg=", "Z=g=", "Zg==Zm8=", "Zm8=Zm9v", "Zg=A",
      // trailing bits that a canonical encoder leaves zero
      "Zh==", "Zm9=", "Zm/=", "AB==",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    // The output is preset, so a rejected text must leave it untouched rather than cleared or
    // partly filled.
    std::vector<unsigned char> out{1, 2, 3};
    EXPECT_FALSE(halvix::base64::decode(text, out));
    EXPECT_EQ(out, (std::vector<unsigned char>{1, 2, 3}));

    halvix::base64 reader;
    // The reader is first fed those same three bytes, so a rejected set_encoded must keep them as
    // its contents.
    reader.feed(out.data(), out.size());
    EXPECT_FALSE(reader.set_encoded(text));
    EXPECT_EQ(reader.bytes(), out);
  }
}

// The return after the checks skips the FAIL, which runs only if the throw was not caught as
// std::exception.
TEST(HalvixNetExceptionTest, CarriesItsMessageAsAStandardException) {
  try {
    throw halvix::NetException("peer closed the connection");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "peer closed the connection");
    return;
  }
  FAIL() << "not caught as std::exception";
}

}  // namespace
