#pragma once
// SHA-256 over pieces fed in turn, for the digests the file backend writes beside its data (the
// journal's entries, the persisted index). OpenSSL's direct SHA-256 rather than its EVP
// interface: the first EVP call of a process loads the OpenSSL configuration file, which costs a
// new process's first open or commit more than all the rest of it (the same code and the same
// processor instructions compute the digest either way).
//
// Thread safety: one object per computation.

#include <openssl/sha.h>

#include <cstddef>

namespace ostrel {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class Sha256 {
 public:
  static constexpr size_t kSize = 32;
  Sha256() { SHA256_Init(&_ctx); }
  void add(const void* bytes, size_t len) { SHA256_Update(&_ctx, bytes, len); }
  void finish(unsigned char* out) { SHA256_Final(out, &_ctx); }

 private:
  SHA256_CTX _ctx;
};
#pragma GCC diagnostic pop

}  // namespace ostrel
