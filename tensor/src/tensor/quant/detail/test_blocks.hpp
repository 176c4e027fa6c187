#pragma once
// Test helpers for the block kernels: random rows, random (but finite) raw
// blocks, and byte buffers at chosen misalignments.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tensor/half.hpp"
#include "tensor/quant/block_type.hpp"

namespace tensor::quant::testing {

inline constexpr BlockType all_types[] = {BlockType::Q8_0, BlockType::Q8_1, BlockType::Q8_K, BlockType::Q6_K,
                                          BlockType::Q5_0, BlockType::Q5_1, BlockType::Q5_K, BlockType::Q4_0,
                                          BlockType::Q4_1, BlockType::Q4_K};

inline std::vector<Isa> supported_isas() {
  std::vector<Isa> isas;
  for (Isa isa : {Isa::Scalar, Isa::Avx2, Isa::Avx512}) {
    if (isa <= best_isa()) isas.push_back(isa);
  }
  return isas;
}

// Gaussian values; every fifth one is rounded to a multiple of 1/8 so that
// ties of the rounding rules occur.
inline std::vector<float> random_row(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = dist(rng);
    if (i % 5 == 0) x[i] = static_cast<float>(static_cast<int>(x[i] * 8.0f)) / 8.0f;
  }
  return x;
}

// A buffer whose data() starts `misalign` bytes past a 64-byte boundary.
class Buffer {
 public:
  Buffer(std::size_t size, std::size_t misalign) : storage_(size + 128), offset_(64 - reinterpret_cast<std::uintptr_t>(storage_.data()) % 64 + misalign) {}
  std::uint8_t* data() noexcept { return storage_.data() + offset_; }
  const std::uint8_t* data() const noexcept { return storage_.data() + offset_; }

 private:
  std::vector<std::uint8_t> storage_;
  std::size_t offset_;
};

// Random bytes for every field, then finite scales: the integer paths see
// every level and scale pattern (Q8 -128, Q4_K scales of 0 and 63, ...).
inline std::vector<std::uint8_t> random_blocks(BlockType t, std::size_t n, std::uint32_t seed) {
  const auto& info = type_info(t);
  const std::size_t blocks = n / info.block_elems;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> scale(-0.05f, 0.05f);
  std::vector<std::uint8_t> bytes(blocks * info.block_bytes);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(rng));
  const auto put_half = [&](std::size_t at) {
    const std::uint16_t h = f32_to_f16(scale(rng));
    std::memcpy(bytes.data() + at, &h, 2);
  };
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::size_t base = i * info.block_bytes;
    switch (t) {
      case BlockType::Q8_K: {
        const float d = scale(rng);
        std::memcpy(bytes.data() + base, &d, 4);
        break;
      }
      case BlockType::Q6_K: put_half(base + 208); break;
      case BlockType::Q8_0:
      case BlockType::Q4_0:
      case BlockType::Q5_0: put_half(base); break;
      default:  // two leading fp16 fields
        put_half(base);
        put_half(base + 2);
        break;
    }
  }
  return bytes;
}

}  // namespace tensor::quant::testing
