// Password hashing: SHA-512 known answers, block boundaries and a cross-check against
// OpenSSL on random inputs fed in random pieces.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "hash.h"
#include "hash/sha512.h"
#include "password_test_support.h"

namespace ostrel {
namespace {

using testing_support::toHex;

// Views the string's own bytes as unsigned without copying; the pointer is valid only while the
// string is.
const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Reference digest from OpenSSL.
std::string opensslSha512(const std::string& input) {
  // SHA-512 sets len to 64, and toHex turns those bytes into 128 characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha512(), nullptr), 1);
  return toHex(digest, len);
}

// Our digest through init/update/final, the input cut at the given offsets.
std::string pieceWise(const std::string& input, const std::vector<size_t>& cuts) {
  // Cuts must rise and stay within the input; each update feeds the bytes from the previous cut up
  // to this one, then the tail, so cuts {1} on five bytes feed one byte and then four.
  sha512 ctx;
  ctx.init();
  size_t at = 0;
  for (size_t cut : cuts) {
    ctx.update(bytesOf(input) + at, static_cast<unsigned int>(cut - at));
    at = cut;
  }
  ctx.update(bytesOf(input) + at, static_cast<unsigned int>(input.size() - at));
  unsigned char digest[sha512::DIGEST_SIZE];
  ctx.final(digest);
  return toHex(digest, sizeof digest);
}

// Goes through the Hash front rather than the sha512 context, so both paths are compared against
// the same answers.
std::string hashText(const std::string& input) {
  std::string out;
  Hash().hash(input, out);
  return out;
}

// 64 digest bytes give 128 hex digits, and uppercase letters are rejected.
bool isLowerHex128(const std::string& s) {
  return s.size() == 128 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct KnownAnswer {
  const char* name;
  std::string input;
  const char* digest;
};

// FIPS 180-4 examples and the long message of the NIST test set.
const KnownAnswer kKnownAnswers[] = {
    {"empty", "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"abc", "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"two-block 896 bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
     "nopqrstu",
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
     "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {"one million a", std::string(1000000, 'a'),
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
     "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

TEST(HashTest, KnownAnswersThroughEveryEntryPoint) {
  for (const KnownAnswer& c : kKnownAnswers) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hashText(c.input), c.digest);
    std::string direct;
    sha512().hash(c.input, direct);
    EXPECT_EQ(direct, c.digest);

    EXPECT_EQ(pieceWise(c.input, {}), c.digest);
    // Feeding one byte at a time is limited to short inputs; the million-byte case gets the
    // single-update check only.
    if (c.input.size() < 1000) {
      std::vector<size_t> everyByte;
      for (size_t i = 1; i < c.input.size(); ++i) everyByte.push_back(i);
      EXPECT_EQ(pieceWise(c.input, everyByte), c.digest);
    }
  }
}

// Without a virtual destructor on the interface, deleting through it skipped sha512's own
// (a new/delete size mismatch under AddressSanitizer).
TEST(HashTest, ImplementationOwnedThroughTheInterfaceIsDestroyedWhole) {
  // Fails to compile if the interface loses its virtual destructor, so that deleting through the
  // unique_ptr always runs sha512's destructor.
  static_assert(std::has_virtual_destructor_v<HashApi>);
  std::unique_ptr<HashApi> api = std::make_unique<sha512>();
  std::string out;
  api->hash("abc", out);
  EXPECT_EQ(out, kKnownAnswers[1].digest);
}

// One or two final blocks, a full first block, and the same around the second block.
TEST(HashTest, PaddingBoundaries) {
  // SHA-512 works in 128-byte blocks and the last block needs room for one padding byte and a
  // 16-byte length, so 111 bytes fit in one final block and 112 need two; 239 and 240 test the
  // same edge in the second block.
  for (size_t len : {111, 112, 113, 127, 128, 129, 239, 240, 255, 256, 257}) {
    SCOPED_TRACE(len);
    std::string input(len, '\0');
    for (size_t i = 0; i < len; ++i) input[i] = static_cast<char>('A' + i % 53);
    std::string expected = opensslSha512(input);
    EXPECT_EQ(hashText(input), expected);
    // The cuts split off the first or the last byte, so a buffered part block meets each boundary.
    EXPECT_EQ(pieceWise(input, {1}), expected);
    EXPECT_EQ(pieceWise(input, {len - 1}), expected);
  }
}

TEST(HashTest, BytesAfterANulAreHashed) {
  // The explicit length keeps the NUL and the four bytes after it in the string.
  std::string withNul("pass\0word", 9);
  EXPECT_EQ(hashText(withNul), opensslSha512(withNul));
  EXPECT_NE(hashText(withNul), hashText("pass"));
  EXPECT_EQ(hashText(std::string(1, '\0')), opensslSha512(std::string(1, '\0')));
}

TEST(HashTest, SameInputSameLowercaseOutput) {
  std::string first = hashText("correct horse battery staple");
  EXPECT_TRUE(isLowerHex128(first)) << first;
  EXPECT_EQ(hashText("correct horse battery staple"), first);
}

TEST(HashTest, RandomInputsInRandomPiecesMatchOpenssl) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    // Strides from 0 to 300 can repeat a cut, so zero-length updates happen too; the fixed seed
    // makes a failing round reproducible.
    size_t len = std::uniform_int_distribution<size_t>(0, 1000)(rng);
    std::string input(len, '\0');
    for (char& c : input) c = static_cast<char>(rng());
    std::vector<size_t> cuts;
    for (size_t at = 0;;) {
      at += std::uniform_int_distribution<size_t>(0, 300)(rng);
      if (at >= len) break;
      cuts.push_back(at);
    }
    std::string expected = opensslSha512(input);
    ASSERT_EQ(pieceWise(input, cuts), expected) << "round " << round << " length " << len;
    ASSERT_EQ(hashText(input), expected) << "round " << round << " length " << len;
    ASSERT_TRUE(isLowerHex128(expected));
  }
}

TEST(HashTest, HashLeavesTheContextsOwnDigestAlone) {
  sha512 ctx;
  // The context holds "ab" when hash is called, and "c" is added after it, so the digest must be
  // that of "abc".
  ctx.update(bytesOf("ab"), 2);
  std::string other;
  ctx.hash("something else", other);
  ctx.update(bytesOf("c"), 1);
  unsigned char digest[sha512::DIGEST_SIZE];
  ctx.final(digest);
  EXPECT_EQ(toHex(digest, sizeof digest), kKnownAnswers[1].digest);
  EXPECT_EQ(other, opensslSha512("something else"));
}

// A 32-bit bit count wraps at 2^29 bytes and gave a wrong digest for every input from
// 512 MiB on. Fed in 1 MiB pieces so that nothing that large is held in memory.
TEST(HashTest, BitLengthPast512MiBDoesNotWrap) {
  const size_t kPiece = size_t{1} << 20;
  // 2^29 + 5 bytes is 2^32 + 40 bits, past a 32-bit count; it is fed as 512 full pieces and a last
  // one of 5 bytes.
  const size_t kTotal = (size_t{1} << 29) + 5;
  std::string piece(kPiece, '\0');
  // A pattern of varying bytes, repeated unchanged in every piece fed.
  for (size_t i = 0; i < kPiece; ++i) piece[i] = static_cast<char>(i * 131 + 7);

  sha512 ctx;
  // The deleter frees the OpenSSL context on every exit, including an early return from a failed
  // ASSERT.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ref(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestInit_ex(ref.get(), EVP_sha512(), nullptr), 1);
  for (size_t done = 0; done < kTotal;) {
    size_t n = std::min(kPiece, kTotal - done);
    ctx.update(bytesOf(piece), static_cast<unsigned int>(n));
    ASSERT_EQ(EVP_DigestUpdate(ref.get(), piece.data(), n), 1);
    done += n;
  }
  unsigned char ours[sha512::DIGEST_SIZE], theirs[EVP_MAX_MD_SIZE];
  unsigned int theirLen = 0;
  ctx.final(ours);
  ASSERT_EQ(EVP_DigestFinal_ex(ref.get(), theirs, &theirLen), 1);
  EXPECT_EQ(toHex(ours, sizeof ours), toHex(theirs, theirLen));
}

}  // namespace
}  // namespace ostrel
