/*
 * Implements a Reed-Solomon erasure code on ISA-L. The constructor builds a (k + m) x k coding
 * matrix and expands its parity rows into lookup tables once. encode multiplies the data shards by
 * those tables. decode copies the data shards it already holds, inverts the rows of the shards it
 * was given, and then runs the same ISA-L multiply with the inverse rows of the missing shards to
 * rebuild them.
 */
#include "quarnet_erasure.h"

#include <isa-l/erasure_code.h>

#include <cstring>
#include <stdexcept>

#include "quarnet_block_layout.h"

namespace quarnet::detail {

reed_solomon::reed_solomon(size_t k, size_t m) : k_(k), m_(m) {
  if (k == 0 || k + m > kMaxGroupBlocks) throw std::invalid_argument("reed_solomon: k must be >= 1 and k + m <= 255");
  matrix_.resize((k + m) * k);
  gf_gen_cauchy1_matrix(matrix_.data(), static_cast<int>(k + m), static_cast<int>(k));
  // ISA-L stores 32 bytes of table per coefficient. The table is sized for at least one row, so it
  // is not empty when m is 0; in that case ec_init_tables is skipped and encode returns early.
  encode_tables_.resize(32 * k * (m ? m : 1));
  // Row k * k is the first parity row, so only the m rows below the identity block are expanded.
  if (m) ec_init_tables(static_cast<int>(k), static_cast<int>(m), &matrix_[k * k], encode_tables_.data());
}

void reed_solomon::encode(const uint8_t* const* data, uint8_t* const* parity, size_t len) const {
  if (m_ == 0 || len == 0) return;
  // ISA-L takes non-const source pointers but only reads them.
  ec_encode_data(static_cast<int>(len), static_cast<int>(k_), static_cast<int>(m_),
                 const_cast<uint8_t*>(encode_tables_.data()), const_cast<uint8_t**>(data),
                 const_cast<uint8_t**>(parity));
}

bool reed_solomon::decode(const std::vector<std::pair<size_t, const uint8_t*>>& shards, uint8_t* out,
                          size_t len) const {
  // Exactly k shards are required, and more than k are refused too, because the k x k submatrix
  // below takes one row per shard.
  if (shards.size() != k_) return false;
  std::vector<bool> seen(k_ + m_, false);
  for (const auto& s : shards) {
    // An index that is out of range or repeated would make the submatrix wrong or singular, so it
    // is rejected.
    if (s.first >= k_ + m_ || seen[s.first]) return false;
    seen[s.first] = true;
  }
  std::vector<size_t> missing;
  for (size_t i = 0; i < k_; ++i) {
    if (!seen[i]) missing.push_back(i);
  }
  for (const auto& s : shards) {
    // Data shards map through identity rows, so the ones held are copied straight to their slot.
    if (s.first < k_ && len) std::memcpy(out + s.first * len, s.second, len);
  }
  if (missing.empty() || len == 0) return true;

  // Rows of the coding matrix for the shards we hold, inverted, give the data from them.
  std::vector<uint8_t> sub(k_ * k_), inverse(k_ * k_);
  // Row r of sub is the coding row of shard r, so sub times data gives the shards held, and the
  // inverse times those shards gives the data. For example, with k = 2, m = 1 and shards {0, 2},
  // row 1 of the inverse rebuilds data shard 1 from shard 0 and parity shard 2.
  for (size_t r = 0; r < k_; ++r) std::memcpy(&sub[r * k_], &matrix_[shards[r].first * k_], k_);
  if (gf_invert_matrix(sub.data(), inverse.data(), static_cast<int>(k_)) != 0) return false;

  std::vector<uint8_t> rows(missing.size() * k_);
  for (size_t r = 0; r < missing.size(); ++r) std::memcpy(&rows[r * k_], &inverse[missing[r] * k_], k_);
  std::vector<uint8_t> tables(32 * k_ * missing.size());
  ec_init_tables(static_cast<int>(k_), static_cast<int>(missing.size()), rows.data(), tables.data());

  std::vector<uint8_t*> sources(k_), targets(missing.size());
  // Sources stay in the order of shards, to match the columns of the inverse built from that
  // order.
  for (size_t r = 0; r < k_; ++r) sources[r] = const_cast<uint8_t*>(shards[r].second);
  for (size_t r = 0; r < missing.size(); ++r) targets[r] = out + missing[r] * len;
  ec_encode_data(static_cast<int>(len), static_cast<int>(k_), static_cast<int>(missing.size()), tables.data(),
                 sources.data(), targets.data());
  return true;
}

}  // namespace quarnet::detail
