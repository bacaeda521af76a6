#pragma once
// Reed-Solomon erasure code over GF(2^8) (ISA-L): k data shards and m parity shards, any k of the
// k + m rebuild the data. The coding matrix is systematic (rows 0..k-1 are the identity) with
// Cauchy rows below, so every k x k choice of rows is invertible. Immutable after construction,
// safe from any number of threads.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quarnet::detail {

class reed_solomon {
 public:
  reed_solomon(size_t k, size_t m);
  size_t k() const { return k_; }
  size_t m() const { return m_; }

  // Computes parity[0..m) from data[0..k), every shard `len` bytes.
  void encode(const uint8_t* const* data, uint8_t* const* parity, size_t len) const;

  // Rebuilds all k data shards into out + i * len from exactly k distinct shards given as
  // (shard index, bytes) pairs. False when the pairs are not k distinct valid indices.
  bool decode(const std::vector<std::pair<size_t, const uint8_t*>>& shards, uint8_t* out, size_t len) const;

 private:
  size_t k_;
  size_t m_;
  std::vector<uint8_t> matrix_;         // (k + m) rows of k coefficients
  std::vector<uint8_t> encode_tables_;  // ISA-L expanded tables of the m parity rows
};

}  // namespace quarnet::detail
