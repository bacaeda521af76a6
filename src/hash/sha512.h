#pragma once
// SHA-512 of FIPS 180-4. An object used through init/update/final holds one digest in
// progress and must not be shared between threads without a lock; hash() works on a local
// context and the constant table only, so any number of threads may call it at once.
//
// Input of any length gives the standard digest: the byte count is 64 bits wide and the
// length block carries the full 128-bit bit count. update() takes at most 4 GiB - 1 bytes
// per call; hash() feeds longer inputs in pieces.

#include <cstdint>
#include <string>

#include "../hash.h"

namespace ostrel {

class sha512 : public HashApi {
 public:
  static const unsigned int DIGEST_SIZE = 64;
  static const unsigned int BLOCK_SIZE = 128;

  // The 80 round constants of FIPS 180-4, section 4.2.3.
  static const std::uint64_t sha512_k[80];

  sha512();
  virtual ~sha512();

  void init();
  void update(const unsigned char* message, unsigned int len);
  // Writes DIGEST_SIZE bytes. Does not reset the context.
  void final(unsigned char* digest);
  // Compresses block_nb consecutive BLOCK_SIZE-byte blocks into m_h.
  void transform(const unsigned char* message, unsigned int block_nb);

  // The whole digest of input as 128 lowercase hexadecimal characters; this object's own
  // digest in progress is left untouched.
  void hash(std::string input, std::string& output) override;

 protected:
  std::uint64_t m_tot_len;  // bytes already compressed, in whole blocks
  std::uint32_t m_len;      // bytes waiting in m_block (0 to BLOCK_SIZE - 1)
  unsigned char m_block[2 * BLOCK_SIZE];  // waiting input, and room for the padding
  std::uint64_t m_h[8];     // the hash state
};

}  // namespace ostrel
