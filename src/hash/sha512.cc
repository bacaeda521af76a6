#include "hash/sha512.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#define OSTREL_SHA512_X86 1
#include <immintrin.h>
#else
#define OSTREL_SHA512_X86 0
#endif

namespace ostrel {

const std::uint64_t sha512::sha512_k[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

namespace {

// FIPS 180-4, section 5.3.5.
const std::uint64_t kInitialHash[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// Size of the pieces hash() feeds to update(): below the 32-bit length limit, and a whole
// number of blocks so that no piece leaves bytes waiting.
const std::size_t kMaxPiece = std::size_t{1} << 30;

// Forced inline so that the per-processor builds of compress() inline them too.
#define OSTREL_INLINE inline __attribute__((always_inline))

OSTREL_INLINE std::uint64_t rotr(std::uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }
OSTREL_INLINE std::uint64_t bigSigma0(std::uint64_t x) { return rotr(x, 28) ^ rotr(x, 34) ^ rotr(x, 39); }
OSTREL_INLINE std::uint64_t bigSigma1(std::uint64_t x) { return rotr(x, 14) ^ rotr(x, 18) ^ rotr(x, 41); }
OSTREL_INLINE std::uint64_t smallSigma0(std::uint64_t x) { return rotr(x, 1) ^ rotr(x, 8) ^ (x >> 7); }
OSTREL_INLINE std::uint64_t smallSigma1(std::uint64_t x) { return rotr(x, 19) ^ rotr(x, 61) ^ (x >> 6); }
// Ch and Maj in their two-operation forms.
OSTREL_INLINE std::uint64_t ch(std::uint64_t x, std::uint64_t y, std::uint64_t z) { return z ^ (x & (y ^ z)); }
OSTREL_INLINE std::uint64_t maj(std::uint64_t x, std::uint64_t y, std::uint64_t z) { return (x & y) | (z & (x | y)); }

// One aligned-or-not big-endian load; compilers turn this into a single load and byte swap.
OSTREL_INLINE std::uint64_t loadBigEndian(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

inline void storeBigEndian(std::uint64_t v, unsigned char* p) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

// One of the 80 rounds: the eight working variables are named in the order they have at that
// round rather than moved between names, so the compiler keeps all of them in registers. kw is
// the round constant plus the schedule word.
OSTREL_INLINE void step(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t& d, std::uint64_t e,
                         std::uint64_t f, std::uint64_t g, std::uint64_t& h, std::uint64_t kw) {
  h += kw;  // known early: off the chain from e to the next e
  h += ch(e, f, g) + bigSigma1(e);
  d += h;
  h += bigSigma0(a) + maj(a, b, c);
}

// The schedule word for round i >= 16, written over the window slot of round i - 16.
OSTREL_INLINE std::uint64_t schedule(std::uint64_t* w, int i) {
  w[i & 15] += smallSigma1(w[(i - 2) & 15]) + w[(i - 7) & 15] + smallSigma0(w[(i - 15) & 15]);
  return w[i & 15];
}

// Eight rounds starting at round i, with the variables rotated by one name per round; KW(j) is
// round j's constant plus schedule word, AFTER(j) runs after rounds j and j + 1.
#define OSTREL_SHA512_EIGHT(i, KW, AFTER)        \
  step(a, b, c, d, e, f, g, h, KW((i) + 0));     \
  step(h, a, b, c, d, e, f, g, KW((i) + 1));     \
  AFTER((i) + 0);                                \
  step(g, h, a, b, c, d, e, f, KW((i) + 2));     \
  step(f, g, h, a, b, c, d, e, KW((i) + 3));     \
  AFTER((i) + 2);                                \
  step(e, f, g, h, a, b, c, d, KW((i) + 4));     \
  step(d, e, f, g, h, a, b, c, KW((i) + 5));     \
  AFTER((i) + 4);                                \
  step(c, d, e, f, g, h, a, b, KW((i) + 6));     \
  step(b, c, d, e, f, g, h, a, KW((i) + 7));     \
  AFTER((i) + 6)
#define OSTREL_SHA512_NOTHING(i) (void)0

// Adds the working variables into the state at the end of a block; the next block starts from
// the sum.
OSTREL_INLINE void feedForward(std::uint64_t* state, std::uint64_t& a, std::uint64_t& b, std::uint64_t& c,
                               std::uint64_t& d, std::uint64_t& e, std::uint64_t& f, std::uint64_t& g,
                               std::uint64_t& h) {
  a = state[0] += a;
  b = state[1] += b;
  c = state[2] += c;
  d = state[3] += d;
  e = state[4] += e;
  f = state[5] += f;
  g = state[6] += g;
  h = state[7] += h;
}

// The compression of FIPS 180-4, section 6.4.2, over block_nb consecutive blocks, for any
// processor.
void compressPortable(std::uint64_t* state, const unsigned char* message, std::size_t block_nb) {
  std::uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (std::size_t n = 0; n < block_nb; ++n, message += sha512::BLOCK_SIZE) {
    std::uint64_t w[16];
    for (int j = 0; j < 16; ++j) w[j] = loadBigEndian(message + 8 * j);
#define OSTREL_SHA512_LOADED(i) sha512::sha512_k[(i)] + w[(i)]
#define OSTREL_SHA512_SCHEDULED(i) sha512::sha512_k[(i)] + schedule(w, (i))
    OSTREL_SHA512_EIGHT(0, OSTREL_SHA512_LOADED, OSTREL_SHA512_NOTHING);
    OSTREL_SHA512_EIGHT(8, OSTREL_SHA512_LOADED, OSTREL_SHA512_NOTHING);
    for (int i = 16; i < 80; i += 16) {
      OSTREL_SHA512_EIGHT(i, OSTREL_SHA512_SCHEDULED, OSTREL_SHA512_NOTHING);
      OSTREL_SHA512_EIGHT(i + 8, OSTREL_SHA512_SCHEDULED, OSTREL_SHA512_NOTHING);
    }
#undef OSTREL_SHA512_LOADED
#undef OSTREL_SHA512_SCHEDULED
    feedForward(state, a, b, c, d, e, f, g, h);
  }
}

#if OSTREL_SHA512_X86
// The same compression for x86-64 processors with AVX2 and BMI2. The message schedule runs in
// the vector unit, two words at a time and sixteen rounds ahead of the rounds, which stay in
// the integer unit (BMI2 gives a rotate that keeps its source): the two halves of the work
// proceed side by side instead of one after the other.
#define OSTREL_VECTOR inline __attribute__((target("avx2,bmi2"), always_inline))

OSTREL_VECTOR __m128i rotrPair(__m128i x, int n) { return _mm_or_si128(_mm_srli_epi64(x, n), _mm_slli_epi64(x, 64 - n)); }
OSTREL_VECTOR __m128i smallSigma0Pair(__m128i x) {
  return _mm_xor_si128(_mm_xor_si128(rotrPair(x, 1), rotrPair(x, 8)), _mm_srli_epi64(x, 7));
}
OSTREL_VECTOR __m128i smallSigma1Pair(__m128i x) {
  return _mm_xor_si128(_mm_xor_si128(rotrPair(x, 19), rotrPair(x, 61)), _mm_srli_epi64(x, 6));
}

// x is a ring of eight pairs: x[p & 7] holds schedule words 2p and 2p + 1. Writes the pair of
// words t and t + 1 (t even, 16 <= t < 80) over the pair of t - 16, and their sum with the round
// constants into kw, the ring of sixteen words the rounds read.
OSTREL_VECTOR void schedulePair(__m128i* x, std::uint64_t* kw, int t) {
  int p = t / 2;
  __m128i w16 = x[p & 7];
  __m128i w15 = _mm_alignr_epi8(x[(p - 7) & 7], w16, 8);
  __m128i w7 = _mm_alignr_epi8(x[(p - 3) & 7], x[(p - 4) & 7], 8);
  __m128i next = _mm_add_epi64(_mm_add_epi64(w16, smallSigma0Pair(w15)),
                               _mm_add_epi64(w7, smallSigma1Pair(x[(p - 1) & 7])));
  x[p & 7] = next;
  __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sha512::sha512_k + t));
  _mm_store_si128(reinterpret_cast<__m128i*>(kw + (t & 15)), _mm_add_epi64(next, k));
}

__attribute__((target("avx2,bmi2"))) void compressVector(std::uint64_t* state, const unsigned char* message,
                                                         std::size_t block_nb) {
  const __m128i byteSwap = _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
  std::uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (std::size_t n = 0; n < block_nb; ++n, message += sha512::BLOCK_SIZE) {
    __m128i x[8];
    alignas(16) std::uint64_t kw[16];
    for (int p = 0; p < 8; ++p) {
      x[p] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(message + 16 * p)), byteSwap);
      __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sha512::sha512_k + 2 * p));
      _mm_store_si128(reinterpret_cast<__m128i*>(kw + 2 * p), _mm_add_epi64(x[p], k));
    }
#define OSTREL_SHA512_RING(i) kw[(i) & 15]
#define OSTREL_SHA512_AHEAD(i) schedulePair(x, kw, (i) + 16)
    // Unrolled whole, so that every ring index is a constant and the ring stays in registers.
#pragma GCC unroll 4
    for (int i = 0; i < 64; i += 16) {
      OSTREL_SHA512_EIGHT(i, OSTREL_SHA512_RING, OSTREL_SHA512_AHEAD);
      OSTREL_SHA512_EIGHT(i + 8, OSTREL_SHA512_RING, OSTREL_SHA512_AHEAD);
    }
    OSTREL_SHA512_EIGHT(64, OSTREL_SHA512_RING, OSTREL_SHA512_NOTHING);
    OSTREL_SHA512_EIGHT(72, OSTREL_SHA512_RING, OSTREL_SHA512_NOTHING);
#undef OSTREL_SHA512_RING
#undef OSTREL_SHA512_AHEAD
    feedForward(state, a, b, c, d, e, f, g, h);
  }
}
#undef OSTREL_VECTOR

bool hasVectorUnit() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
  return has;
}
#endif

void compress(std::uint64_t* state, const unsigned char* message, std::size_t block_nb) {
#if OSTREL_SHA512_X86
  if (hasVectorUnit()) return compressVector(state, message, block_nb);
#endif
  compressPortable(state, message, block_nb);
}

#undef OSTREL_SHA512_EIGHT
#undef OSTREL_SHA512_NOTHING
#undef OSTREL_INLINE

const char kHexDigits[] = "0123456789abcdef";

}  // namespace

sha512::sha512() { init(); }

sha512::~sha512() = default;

void sha512::init() {
  std::memcpy(m_h, kInitialHash, sizeof m_h);
  m_len = 0;
  m_tot_len = 0;
}

void sha512::transform(const unsigned char* message, unsigned int block_nb) { compress(m_h, message, block_nb); }

void sha512::update(const unsigned char* message, unsigned int len) {
  if (len == 0) return;  // message may be null then
  unsigned int room = BLOCK_SIZE - m_len;
  unsigned int r = len < room ? len : room;
  std::memcpy(m_block + m_len, message, r);
  // Compared against the room left rather than as m_len + len, which wraps near 4 GiB.
  if (len < room) {
    m_len += len;
    return;
  }
  unsigned int n = len - r;
  unsigned int b = n / BLOCK_SIZE;
  transform(m_block, 1);
  transform(message + r, b);
  unsigned int rest = n % BLOCK_SIZE;
  std::memcpy(m_block, message + r + static_cast<std::size_t>(b) * BLOCK_SIZE, rest);
  m_len = rest;
  m_tot_len += (static_cast<std::uint64_t>(b) + 1) * BLOCK_SIZE;
}

void sha512::final(unsigned char* digest) {
  unsigned int blocks = (m_len % BLOCK_SIZE) >= BLOCK_SIZE - 16 ? 2 : 1;
  unsigned int end = blocks * BLOCK_SIZE;
  std::memset(m_block + m_len, 0, end - m_len);
  m_block[m_len] = 0x80;
  // The length block is the 128-bit big-endian bit count; a 64-bit byte count fills its
  // low 67 bits.
  std::uint64_t bytes = m_tot_len + m_len;
  storeBigEndian(bytes >> 61, m_block + end - 16);
  storeBigEndian(bytes << 3, m_block + end - 8);
  transform(m_block, blocks);
  for (int i = 0; i < 8; ++i) storeBigEndian(m_h[i], digest + 8 * i);
}

void sha512::hash(std::string input, std::string& output) {
  sha512 context;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t left = input.size();
  while (left > 0) {
    std::size_t piece = left < kMaxPiece ? left : kMaxPiece;
    context.update(p, static_cast<unsigned int>(piece));
    p += piece;
    left -= piece;
  }
  unsigned char digest[DIGEST_SIZE];
  context.final(digest);

  char text[2 * DIGEST_SIZE];
  for (unsigned int i = 0; i < DIGEST_SIZE; ++i) {
    text[2 * i] = kHexDigits[digest[i] >> 4];
    text[2 * i + 1] = kHexDigits[digest[i] & 15];
  }
  output.assign(text, sizeof text);
}

}  // namespace ostrel
