// Quantised matrix products: equal to one reference dot product per output,
// whatever the thread count, the batch size or the slice of rows; the
// matrix type's checks; block tensors of a weight file read as f32.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tensor/quant/detail/test_blocks.hpp"
#include "tensor/quant/matmul.hpp"
#include "tensor/quant/quant_matrix.hpp"
#include "tensor/thread_pool.hpp"
#include "tensor/weight_store.hpp"
#include "tensor/weight_writer.hpp"

namespace tensor::quant {
namespace {

using testing::all_types;
using testing::random_row;

// Restores the pool size when a test changes it.
struct ThreadCount {
  // 0 is also one of the thread counts the product test runs under.
  explicit ThreadCount(std::size_t n) { EXPECT_TRUE(set_num_threads(n)); }
  ~ThreadCount() { EXPECT_TRUE(set_num_threads(0)); }
};

Tensor random_matrix(std::size_t rows, std::size_t cols, std::uint32_t seed) {
  return *Tensor::from_vec(random_row(rows * cols, seed, 0.3f), Shape{rows, cols});
}

// The scalar model of the product: quantise each activation row with the
// reference quantiser, one reference dot per output.
std::vector<float> reference_product(const QuantMatrix& m, const std::vector<float>& x, std::size_t count) {
  const auto& info = type_info(m.type());
  const auto& partner = type_info(info.partner);
  const std::size_t n = m.cols();
  const std::size_t w_row = *row_bytes(m.type(), n);
  std::vector<std::uint8_t> a(*row_bytes(info.partner, n));
  std::vector<float> y(count * m.rows());
  for (std::size_t i = 0; i < count; ++i) {
    partner.ref.quantize(x.data() + i * n, a.data(), n);
    for (std::size_t r = 0; r < m.rows(); ++r) {
      y[i * m.rows() + r] = info.ref.dot(m.bytes().data() + r * w_row, a.data(), n);
    }
  }
  return y;
}

// Compares bit patterns, so a sign-of-zero or NaN difference fails; ASSERT stops at the first
// mismatching index.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
        << what << " index " << i << ": got " << got[i] << ", want " << want[i];
  }
}

// Every case's reference is computed once, before any thread count is set, and then checked under
// 1, 3 and 0 threads.
TEST(QuantMatrix, ProductEqualsReferenceDotsForAnyThreadCountAndBatch) {
  struct Case {
    std::string what;
    QuantMatrix m;
    std::size_t count;
    std::vector<float> x, want;
  };
  struct Shape2 {
    std::size_t rows, cols;
  } shapes[] = {{1, 256}, {37, 512}, {70, 1280}, {300, 1024},  // the last two are split for every type,
                {96, 2304}};  // the last one's activation quantised in pieces by several threads, the last short
  std::vector<Case> cases;
  for (BlockType t : all_types) {
    for (const auto& s : shapes) {
      const auto m = *QuantMatrix::quantize(t, random_matrix(s.rows, s.cols, 5));
      for (std::size_t count : {1u, 17u}) {
        auto x = random_row(count * s.cols, 9, 2.0f);
        auto want = reference_product(m, x, count);
        cases.push_back({std::string(to_string(t)) + " " + std::to_string(s.rows) + "x" + std::to_string(s.cols) +
                             " batch " + std::to_string(count),
                         m, count, std::move(x), std::move(want)});
      }
    }
  }
  for (std::size_t threads : {1u, 3u, 0u}) {
    ThreadCount pool(threads);
    for (const auto& c : cases) {
      // Four -7 sentinels past the output catch a write beyond count x rows.
      std::vector<float> y(c.count * c.m.rows() + 4, -7.0f);
      c.m.matmul(c.x.data(), c.count, y.data());
      for (std::size_t i = c.count * c.m.rows(); i < y.size(); ++i) ASSERT_EQ(y[i], -7.0f) << c.what;
      y.resize(c.count * c.m.rows());
      expect_same_bits(y, c.want, c.what + " threads " + std::to_string(threads));
      // Scratch of exactly the activations' size: nothing written past it.
      std::vector<std::byte> scratch(c.count * activation_row_bytes(c.m.type(), c.m.cols()) + 64, std::byte{0x5a});
      const auto exact = std::span(scratch).first(scratch.size() - 64);
      matmul(c.m.type(), c.m.bytes().data(), c.m.rows(), c.m.cols(), c.x.data(), c.count, y.data(), exact);
      for (std::size_t i = exact.size(); i < scratch.size(); ++i) ASSERT_EQ(scratch[i], std::byte{0x5a}) << c.what;
      expect_same_bits(y, c.want, c.what + " single-copy scratch, threads " + std::to_string(threads));
    }
  }
}

// matmul_rows fills only rows [5, 9) of a 20-row output for a batch of 2; EXPECT_NE assumes no
// computed value is exactly -1.
TEST(QuantMatrix, RowSliceWritesOnlyItsRows) {
  const auto m = *QuantMatrix::quantize(BlockType::Q4_K, random_matrix(20, 256, 2));
  const auto x = random_row(2 * 256, 3);
  std::vector<std::byte> a(matmul_scratch_bytes(m.type(), 2, 256));
  quantize_activations(m.type(), x.data(), 2, 256, a.data());
  std::vector<float> y(2 * 20, -1.0f);
  matmul_rows(m.type(), m.bytes().data(), 256, a.data(), 2, y.data(), 20, 5, 9);
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t r = 0; r < 20; ++r) {
      if (r >= 5 && r < 9) {
        EXPECT_NE(y[i * 20 + r], -1.0f) << i << "," << r;
      } else {
        EXPECT_EQ(y[i * 20 + r], -1.0f) << i << "," << r;
      }
    }
  }
}

// Quantised bytes must match the reference quantiser byte for byte, and dequantize must match the
// reference dequantiser's floats exactly, for each of 9 rows.
TEST(QuantMatrix, QuantizeAndDequantizeFollowTheReference) {
  for (BlockType t : all_types) {
    SCOPED_TRACE(to_string(t));
    const auto w = random_matrix(9, 512, 8);
    const auto m = *QuantMatrix::quantize(t, w);
    const std::size_t row = *row_bytes(t, 512);
    ASSERT_EQ(m.bytes().size(), 9 * row);
    std::vector<std::uint8_t> want(row);
    std::vector<float> want_values(512);
    const auto values = m.dequantize()->to_vec();
    for (std::size_t r = 0; r < 9; ++r) {
      type_info(t).ref.quantize(w.data() + r * 512, want.data(), 512);
      ASSERT_EQ(std::memcmp(m.bytes().data() + r * row, want.data(), row), 0) << "row " << r;
      type_info(t).ref.dequantize(want.data(), want_values.data(), 512);
      ASSERT_EQ(std::memcmp(values.data() + r * 512, want_values.data(), 512 * sizeof(float)), 0) << "row " << r;
    }
  }
}

TEST(QuantMatrix, RefusesBadShapesAndSizes) {
  // 48 is not a multiple of Q4_0's 32-element block, so row_bytes fails.
  const auto partial = QuantMatrix::quantize(BlockType::Q4_0, random_matrix(2, 48, 1));
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().to_string(), "a row of 48 elements cannot be held as q4_0: q4_0 rows need a multiple of 32");
  // 3 x 32 Q4_0 is three rows of one 18-byte block; 2 rows would need only 36 bytes, and 40
  // columns fails row_bytes.
  std::vector<std::byte> bytes(18 * 3);
  EXPECT_TRUE(QuantMatrix::from_blocks(BlockType::Q4_0, 3, 32, bytes, nullptr));
  EXPECT_FALSE(QuantMatrix::from_blocks(BlockType::Q4_0, 2, 32, bytes, nullptr));
  EXPECT_FALSE(QuantMatrix::from_blocks(BlockType::Q4_0, 3, 40, bytes, nullptr));
  const auto m = *QuantMatrix::quantize(BlockType::Q8_0, random_matrix(4, 64, 1));
  // A last axis of 63 instead of 64 is rejected; [2, 3, 64] later maps to [2, 3, 4] for the 4-row
  // matrix.
  const auto wrong = m.forward(*Tensor::zeros(Shape{2, 63}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "quantized projection: input shape [2, 63] does not end in 64 features");
  const auto y = m.forward(*Tensor::zeros(Shape{2, 3, 64}));
  ASSERT_TRUE(y);
  EXPECT_EQ(y->shape(), (Shape{2, 3, 4}));
}

TEST(QuantMatrix, WeightStoreReadsBlockTensorsAsFloats) {
  // Called explicitly even though static initialisation also installs the decoder; installing
  // twice has no effect.
  install_block_decoder();
  const auto m = *QuantMatrix::quantize(BlockType::Q5_K, random_matrix(3, 512, 4));
  GgufWriter writer;
  ASSERT_TRUE(writer.add_raw("w", DType::Q5_K, Shape{3, 512}, {m.bytes().begin(), m.bytes().end()}));
  // Q2_K has no BlockType, so the store loads this tensor but get fails with decode_blocks'
  // unsupported-type message.
  ASSERT_TRUE(writer.add_raw("q2", DType::Q2_K, Shape{1, 256}, std::vector<std::byte>(84)));
  const auto store = WeightStore::from_bytes(*writer.to_bytes(), WeightFormat::Gguf);
  ASSERT_TRUE(store) << store.error().to_string();
  const auto w = store->get("w", Shape{3, 512});
  ASSERT_TRUE(w) << w.error().to_string();
  EXPECT_EQ(w->to_vec(), m.dequantize()->to_vec());
  const auto q2 = store->get("q2");
  ASSERT_FALSE(q2);
  EXPECT_NE(q2.error().to_string().find("block type q2_K is not supported"), std::string::npos)
      << q2.error().to_string();
}

}  // namespace
}  // namespace tensor::quant
