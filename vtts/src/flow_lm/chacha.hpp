#pragma once
// The keystream of the ChaCha stream cipher with 12 rounds, used as a seeded
// random generator: a 256-bit key, a 64-bit block counter from 0, stream 0.
// Output is the keystream read as 32-bit words in order, none skipped or used
// twice; a 64-bit draw joins two consecutive words, the earlier as the low
// half, also across a block boundary.
#include <array>
#include <cstddef>
#include <cstdint>

namespace vtts::flow_lm {

class ChaCha12 {
 public:
  using Key = std::array<uint32_t, 8>;

  explicit ChaCha12(const Key& key) noexcept : key_(key) {}
  // The key from a 64-bit seed through the PCG32 output function.
  static ChaCha12 from_seed(uint64_t seed) noexcept { return ChaCha12(key_from_seed(seed)); }
  static Key key_from_seed(uint64_t seed) noexcept;

  uint32_t next_u32() noexcept {
    if (index_ == buffer_.size()) refill();
    return buffer_[index_++];
  }
  uint64_t next_u64() noexcept {
    const uint64_t lo = next_u32();
    const uint64_t hi = next_u32();
    return hi << 32 | lo;
  }

 private:
  static constexpr std::size_t block_words = 16;
  static constexpr std::size_t blocks_per_refill = 4;

  void refill() noexcept;

  Key key_;
  uint64_t counter_ = 0;  // of the next block to produce
  std::array<uint32_t, block_words * blocks_per_refill> buffer_{};
  std::size_t index_ = buffer_.size();
};

}  // namespace vtts::flow_lm
