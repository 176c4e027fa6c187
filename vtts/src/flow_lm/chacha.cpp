/*
 * Produces the ChaCha12 keystream in batches of four 64-byte blocks: next_u32 calls refill once
 * the buffer is spent, and refill writes the blocks for counters counter_ through counter_+3 in
 * stream order. key_from_seed expands a 64-bit seed into the eight key words, advancing a 64-bit
 * state once per word.
 */
#include "flow_lm/chacha.hpp"

#include <bit>

namespace vtts::flow_lm {

namespace {

// "expand 32-byte k"
constexpr uint32_t kConstants[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

inline void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) noexcept {
  a += b; d ^= a; d = std::rotl(d, 16);
  c += d; b ^= c; b = std::rotl(b, 12);
  a += b; d ^= a; d = std::rotl(d, 8);
  c += d; b ^= c; b = std::rotl(b, 7);
}

}  // namespace

ChaCha12::Key ChaCha12::key_from_seed(uint64_t seed) noexcept {
  constexpr uint64_t kMul = 6364136223846793005ull;
  constexpr uint64_t kInc = 11634580027462260723ull;
  Key key;
  uint64_t s = seed;
  // Each of the eight words takes one fresh advance of the state, so the seed drives eight
  // advances in all.
  for (uint32_t& word : key) {
    s = s * kMul + kInc;
    const auto xorshifted = static_cast<uint32_t>(((s >> 18) ^ s) >> 27);
    // s >> 59 keeps the top 5 bits, a rotation of 0 to 31, which std::rotr accepts for 32-bit
    // words.
    word = std::rotr(xorshifted, static_cast<int>(s >> 59));
  }
  return key;
}

void ChaCha12::refill() noexcept {
  for (std::size_t b = 0; b < blocks_per_refill; ++b) {
    const uint32_t input[block_words] = {
        kConstants[0], kConstants[1], kConstants[2], kConstants[3],
        key_[0], key_[1], key_[2], key_[3], key_[4], key_[5], key_[6], key_[7],
        static_cast<uint32_t>(counter_), static_cast<uint32_t>(counter_ >> 32), 0, 0};
    uint32_t x[block_words];
    for (std::size_t i = 0; i < block_words; ++i) x[i] = input[i];
    // Each pass does a column round on the four columns of the 4x4 state, then a diagonal round.
    for (int round = 0; round < 6; ++round) {  // 6 double rounds = 12 rounds
      quarter_round(x[0], x[4], x[8], x[12]);
      quarter_round(x[1], x[5], x[9], x[13]);
      quarter_round(x[2], x[6], x[10], x[14]);
      quarter_round(x[3], x[7], x[11], x[15]);
      quarter_round(x[0], x[5], x[10], x[15]);
      quarter_round(x[1], x[6], x[11], x[12]);
      quarter_round(x[2], x[7], x[8], x[13]);
      quarter_round(x[3], x[4], x[9], x[14]);
    }
    // Block b fills words 16b to 16b+15, so buffer order matches counter order. Adding the input
    // words back is part of the ChaCha block function, so the output changes without it.
    for (std::size_t i = 0; i < block_words; ++i) buffer_[b * block_words + i] = x[i] + input[i];
    ++counter_;
  }
  // next_u32 reads from word 0 again. A next_u64 that begins on the last word gets its low half
  // from the old batch and its high half from this one.
  index_ = 0;
}

}  // namespace vtts::flow_lm
