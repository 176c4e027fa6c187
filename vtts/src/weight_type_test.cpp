// Projections of every weight type: loading from f32-only and block-quantised
// weight files, the stored block type winning over the chosen one, the shape
// errors, and the product.
#include "weight_type.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tensor/ops.hpp"
#include "tensor/weight_writer.hpp"

namespace vtts::weight_type {
namespace {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;
using tensor::WeightFormat;
using tensor::WeightStore;
using tensor::quant::BlockType;
using tensor::quant::QuantMatrix;

// Normal values with mean 0 and standard deviation 0.5 from a fixed seed, so each test sees the
// same data on every run.
Tensor random_tensor(const Shape& shape, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 0.5f);
  std::vector<float> v(shape.elem_count());
  for (auto& x : v) x = dist(rng);
  return *Tensor::from_vec(std::move(v), shape);
}

// The raw block bytes that a GGUF writer can store for w in block type t.
std::vector<std::byte> blocks_of(BlockType t, const Tensor& w) {
  const auto m = *QuantMatrix::quantize(t, w);
  return {m.bytes().begin(), m.bytes().end()};
}

// Uses EXPECT rather than ASSERT, since ASSERT_* needs a void function; the printed error shows
// which step failed.
WeightStore open(const tensor::Result<std::vector<std::byte>>& bytes, WeightFormat format) {
  EXPECT_TRUE(bytes) << bytes.error().to_string();
  auto store = WeightStore::from_bytes(*bytes, format);
  EXPECT_TRUE(store) << store.error().to_string();
  return *store;
}

// Compares bit patterns, so this is an exact match: -0.0 and 0.0, or two differing NaNs, count as
// different.
void expect_same_bits(const Tensor& got, const Tensor& want) {
  ASSERT_EQ(got.shape(), want.shape());
  const auto g = got.to_vec(), w = want.to_vec();
  for (std::size_t i = 0; i < g.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(g[i]), std::bit_cast<std::uint32_t>(w[i])) << "index " << i;
  }
}

// Checks that enum values, the table's order and the names agree, and that near misses (other
// case, a trailing space, a shortened name, empty) find nothing.
TEST(WeightType, NamesAndValuesFollowTheTable) {
  const char* names[] = {"f32", "q8_0", "q8_1", "q8k", "q6k", "q5_0", "q5_1", "q5k", "q4_0", "q4_1", "q4k"};
  for (std::size_t v = 0; v < 11; ++v) {
    const auto t = static_cast<WeightType>(v);
    EXPECT_EQ(to_string(t), names[v]);
    EXPECT_EQ(from_name(names[v]), t);
  }
  for (std::string_view other : {"", "F32", "q4_K", "q8", "q4k "}) EXPECT_FALSE(from_name(other)) << other;
}

// An f32-only file loads with every weight type: the block types quantise
// while loading, and the product is the quantised matrix's.
TEST(WeightType, FloatFileLoadsWithEveryType) {
  // 512 columns divide into both the 32- and the 256-element blocks, so no type falls back here.
  const Tensor w = random_tensor(Shape{24, 512}, 1);
  const Tensor x = random_tensor(Shape{2, 3, 512}, 2);
  tensor::SafetensorsWriter writer;
  ASSERT_TRUE(writer.add("layer.linear1.weight", w));
  const auto store = open(writer.to_bytes(), WeightFormat::Safetensors);
  const Tensor exact = *tensor::linear(x, w);
  for (const auto& info : weight_types) {
    SCOPED_TRACE(info.name);
    const auto p = Projection::load(store.root().pp("layer").pp("linear1"), 512, 24, info.type);
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->weight_type(), info.type);
    // A float file never supplies a stored block type, so block_type is exactly the chosen type's
    // block, or none for f32.
    EXPECT_EQ(p->block_type(), info.block);
    EXPECT_EQ(p->in_features(), 512u);
    EXPECT_EQ(p->out_features(), 24u);
    const auto y = p->apply(x);
    ASSERT_TRUE(y) << y.error().to_string();
    if (!info.block) {
      expect_same_bits(*y, exact);
      continue;
    }
    // Bit-equal to quantising w directly and running forward, so loading adds no rounding of its
    // own.
    expect_same_bits(*y, *QuantMatrix::quantize(*info.block, w)->forward(x));
    // Close to the unquantised product: within a few percent of its scale.
    const auto got = y->to_vec(), want = exact.to_vec();
    double err = 0, ref = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      err += (got[i] - want[i]) * (got[i] - want[i]);
      ref += want[i] * want[i];
    }
    // Relative RMS error, sqrt(sum of squared differences / sum of squared exact values), must
    // stay under 10%.
    EXPECT_LT(std::sqrt(err / ref), 0.1);
  }
}

// A GGUF holding Q8_0 weights, loaded with "q4k" chosen, keeps Q8_0; with
// "f32" chosen the same tensor is decoded to floats.
TEST(WeightType, StoredBlockTypeWinsOverTheChosenOne) {
  const Tensor w = random_tensor(Shape{8, 64}, 3);
  const auto q8 = blocks_of(BlockType::Q8_0, w);
  tensor::GgufWriter writer;
  ASSERT_TRUE(writer.add_raw("attn.weight", DType::Q8_0, Shape{8, 64}, q8));
  const auto store = open(writer.to_bytes(), WeightFormat::Gguf);
  const Tensor x = random_tensor(Shape{3, 64}, 4);
  // A null owner is passed; q8 stays alive for the whole test.
  const auto stored = *QuantMatrix::from_blocks(BlockType::Q8_0, 8, 64, q8, nullptr);

  // q4k is chosen, but the Q8_0 blocks are used as stored.
  const auto p = Projection::load(store.root().pp("attn"), 64, 8, WeightType::Q4K);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->weight_type(), WeightType::Q4K);
  EXPECT_EQ(p->block_type(), BlockType::Q8_0);
  expect_same_bits(*p->apply(x), *stored.forward(x));

  // F32 skips the block branch, and the installed decoder yields floats that match dequantize bit
  // for bit.
  const auto f = Projection::load(store.root().pp("attn"), 64, 8, WeightType::F32);
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->block_type(), std::nullopt);
  expect_same_bits(*f->apply(x), *tensor::linear(x, *stored.dequantize()));
}

TEST(WeightType, OneRowMatrixStoredWithoutItsUnitAxis) {
  const Tensor w = random_tensor(Shape{1, 256}, 5);
  tensor::GgufWriter writer;
  // One row stored as Shape{256}: is_matrix accepts the single axis because out is 1, and the
  // stored Q6_K wins over the requested q4_0.
  ASSERT_TRUE(writer.add_raw("head.weight", DType::Q6_K, Shape{256}, blocks_of(BlockType::Q6_K, w)));
  const auto store = open(writer.to_bytes(), WeightFormat::Gguf);
  const auto p = Projection::load(store.root().pp("head"), 256, 1, WeightType::Q4_0);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->block_type(), BlockType::Q6_K);
}

TEST(WeightType, LoadErrorsNameTheTensorAndTheRule) {
  tensor::GgufWriter writer;
  ASSERT_TRUE(writer.add_raw("blocks.weight", DType::Q4_0, Shape{4, 64},
                             blocks_of(BlockType::Q4_0, random_tensor(Shape{4, 64}, 6))));
  // The bytes are all zero, since the load is rejected on its block type after the shape check
  // passes.
  ASSERT_TRUE(writer.add_raw("q2.weight", DType::Q2_K, Shape{1, 256}, std::vector<std::byte>(84)));
  // 48 columns: a multiple of 32 but not of 256, to reach both the plain width error and the
  // fallback error.
  ASSERT_TRUE(writer.add("floats.weight", random_tensor(Shape{4, 48}, 7)));
  const auto store = open(writer.to_bytes(), WeightFormat::Gguf);
  const auto root = store.root();
  struct Case {
    std::string_view path;
    std::uint64_t in, out;
    WeightType type;
    std::string_view want;
  } cases[] = {
      {"blocks", 32, 4, WeightType::Q8_0, "quantized weight tensor has wrong shape [4, 64], expected [4, 32]"},
      {"blocks", 64, 8, WeightType::Q4K, "quantized weight tensor has wrong shape [4, 64], expected [8, 64]"},
      {"missing", 64, 4, WeightType::Q4K, "tensor 'missing.weight' not found"},
      {"missing", 64, 4, WeightType::F32, "tensor 'missing.weight' not found"},
      {"floats", 32, 4, WeightType::Q8_0, "shape mismatch for tensor 'floats.weight': expected [4, 32], found [4, 48]"},
      {"floats", 32, 4, WeightType::F32, "shape mismatch for tensor 'floats.weight': expected [4, 32], found [4, 48]"},
      {"floats", 48, 4, WeightType::Q5_0, "tensor \"floats.weight\" has 48 columns; q5_0 rows need a multiple of 32"},
      {"floats", 48, 4, WeightType::Q6K,
       "tensor \"floats.weight\" has 48 columns; q6k rows need a multiple of 256, or of 32 to fall back to q8_0"},
      {"q2", 256, 1, WeightType::Q4K,
       "tensor 'q2.weight' is stored as q2_K, a block type this engine cannot use; store it as one of q8_0, q8_1, "
       "q8_K, q6_K, q5_0, q5_1, q5_K, q4_0, q4_1, q4_K or f32"},
  };
  // Each case stops at a different check: stored shape, missing tensor, float shape, block width
  // without or with a fallback, and an unsupported block type.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::string(to_string(c.type)));
    const auto p = Projection::load(root.pp(c.path), c.in, c.out, c.type);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().to_string(), c.want);
  }
  // The f32 columns that are not a multiple of a block still load as f32.
  EXPECT_TRUE(Projection::load(root.pp("floats"), 48, 4, WeightType::F32));
}

TEST(WeightType, KTypesFallBackToA32ElementTypeForOtherWidths) {
  // 96 columns: a multiple of 32, not of 256.
  const Tensor w = random_tensor(Shape{6, 96}, 21);
  const Tensor x = random_tensor(Shape{2, 96}, 22);
  struct Case {
    WeightType type;
    BlockType want;
  } cases[] = {
      {WeightType::Q4K, BlockType::Q4_0},
      {WeightType::Q5K, BlockType::Q5_0},
      {WeightType::Q6K, BlockType::Q8_0},
      {WeightType::Q8K, BlockType::Q8_0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.type));
    // from_f32 shares quantize with load, so the fallback and its warning happen here too.
    const auto p = Projection::from_f32(w, c.type);
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->block_type(), c.want);
    // Bit-equal to quantising straight to the fallback type.
    expect_same_bits(*p->apply(x), *QuantMatrix::quantize(c.want, w)->forward(x));
  }
}

TEST(WeightType, ApplyKeepsLeadingAxesAndChecksTheInputWidth) {
  // 256 columns fit q5k's blocks, so nothing falls back.
  const auto p = *Projection::from_f32(random_tensor(Shape{5, 256}, 8), WeightType::Q5K);
  const auto y = p.apply(random_tensor(Shape{1, 2, 3, 256}, 9));
  ASSERT_TRUE(y);
  EXPECT_EQ(y->shape(), (Shape{1, 2, 3, 5}));
  // The last axis must equal in_features, so a width of 255 against 256 is an error.
  EXPECT_FALSE(p.apply(random_tensor(Shape{2, 255}, 9)));
  // A zero-length middle axis still gives a (1, 0, 5) result instead of an error.
  const auto empty = p.apply(*Tensor::zeros(Shape{1, 0, 256}));
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(empty->shape(), (Shape{1, 0, 5}));
}

}  // namespace
}  // namespace vtts::weight_type
