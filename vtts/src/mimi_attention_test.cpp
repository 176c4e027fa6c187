/*
 * Tests for KvCache and the codec attention. Keys and values are built so that each element equals
 * its absolute position, and the kept window is then read back as plain numbers. The KvCache tests
 * cover trimming to context - 1 positions and storage shared with the first append. They also
 * check that a copied cache stays intact while the source keeps writing, and that a failed append
 * leaves the cache unchanged. The attention tests check the context-1 case against a direct
 * projection, and that load rejects bad shapes and a zero context.
 */
#include "mimi_attention.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "tensor/ops.hpp"
#include "testing/random_weights.hpp"
#include "transformer.hpp"

namespace vtts::transformer {
namespace {

using tensor::Shape;
using tensor::Tensor;

// A (1, 1, t, 1) tensor holding first, first + 1, ..., first + t - 1, so one head of width 1
// carries its absolute position as its value.
Tensor positions(size_t t, float first) {
  std::vector<float> v(t);
  for (size_t i = 0; i < t; ++i) v[i] = first + static_cast<float>(i);
  return Tensor::from_vec(std::move(v), Shape{1, 1, t, 1}).value();
}

// Each case appends and trims after every call. For example, context 3 with four calls of 1
// reaches pos 4 and keeps context - 1 = 2 positions, {2, 3}. Contexts 1 and 0 keep nothing.
TEST(KvCache, KeepsTheLastContextMinusOnePositions) {
  struct Case {
    uint64_t context;
    std::vector<size_t> calls;
    std::vector<float> kept;  // positions left after the last call
  } cases[] = {
      {250, {1, 1, 1}, {0, 1, 2}},
      {3, {1, 1, 1, 1}, {2, 3}},
      {3, {4}, {2, 3}},
      {5, {4}, {0, 1, 2, 3}},
      {1, {1, 3}, {}},
      {0, {2}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    KvCache cache(c.context);
    float next = 0;
    for (size_t t : c.calls) {
      const Tensor k = positions(t, next);
      ASSERT_TRUE(cache.append(k, k).has_value());
      ASSERT_TRUE(cache.trim().has_value());
      next += static_cast<float>(t);
    }
    // pos counts every appended position, trimmed or not, so it equals the sum of the call sizes.
    EXPECT_EQ(cache.pos(), static_cast<uint64_t>(next));
    EXPECT_EQ(cache.cached_len(), c.kept.size());
    EXPECT_EQ(cache.k()->to_vec(), c.kept);
    EXPECT_EQ(cache.v()->to_vec(), c.kept);
  }
}

TEST(KvCache, FirstAppendSharesTheNewTensorsAndCopiesStayValid) {
  KvCache cache(3);
  const Tensor k = positions(2, 0);
  auto kv = cache.append(k, k).value();
  // While the cache is empty, append returns the inputs themselves, so the first key tensor is k.
  EXPECT_TRUE(kv.first.shares_storage_with(k));
  const KvCache copy = cache;  // shares storage, as a cloned transformer state does
  // The copy still holds the buffers, so this append must not write into them; the checks below
  // confirm the copy's window {0, 1} survives.
  ASSERT_TRUE(cache.append(positions(2, 2), positions(2, 2)).has_value());
  ASSERT_TRUE(cache.trim().has_value());
  EXPECT_EQ(copy.k()->to_vec(), (std::vector<float>{0, 1}));
  EXPECT_EQ(cache.k()->to_vec(), (std::vector<float>{2, 3}));
  EXPECT_EQ(copy.pos(), 2u);
  EXPECT_EQ(cache.pos(), 4u);
}

// Long streams run through the buffer's in-place writes, moves to the front
// and regrowth; a copy taken on the way keeps its window while the source
// goes on writing.
TEST(KvCache, LongStreamsKeepTheWindowAndCopiesStayIntact) {
  struct Case {
    uint64_t context;
    size_t per_call;
  } cases[] = {{5, 1}, {5, 3}, {20, 16}, {250, 16}, {3, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "context " << c.context << ", " << c.per_call << " per call");
    KvCache cache(c.context);
    std::optional<KvCache> copy;
    std::vector<float> copy_window;
    float next = 0;
    for (int call = 0; call < 60; ++call) {
      const Tensor k = positions(c.per_call, next);
      const Tensor v = positions(c.per_call, next + 1000);
      auto kv = cache.append(k, v).value();
      // The attended keys: the kept window and the new positions.
      const size_t seen = kv.first.dim(2);
      ASSERT_EQ(kv.first.to_vec(), positions(seen, next + static_cast<float>(c.per_call) - static_cast<float>(seen)).to_vec());
      ASSERT_TRUE(cache.trim().has_value());
      next += static_cast<float>(c.per_call);
      // For example, context 3 and 7 per call: after the first call next is 7, so min(7, 2) keeps
      // positions 5 and 6.
      const size_t kept = std::min<size_t>(static_cast<size_t>(next), c.context - 1);
      ASSERT_EQ(cache.k()->to_vec(), positions(kept, next - static_cast<float>(kept)).to_vec());
      // Values are offset by 1000, so any swap of keys and values would fail this check.
      ASSERT_EQ(cache.v()->to_vec(), positions(kept, next + 1000 - static_cast<float>(kept)).to_vec());
      // The copy is taken at call 25 while the source makes 34 more calls; the copy's window is
      // compared at the end.
      if (call == 25) {
        copy = cache;
        copy_window = cache.k()->to_vec();
      }
    }
    EXPECT_EQ(copy->k()->to_vec(), copy_window);
  }
}

TEST(KvCache, FailedAppendChangesNothing) {
  KvCache cache(8);
  ASSERT_TRUE(cache.append(positions(2, 0), positions(2, 0)).has_value());
  // Two heads against the cache's one, so the append fails and pos and cached_len stay at 2.
  const Tensor wrong = Tensor::zeros(Shape{1, 2, 1, 1}).value();  // other head count
  EXPECT_FALSE(cache.append(wrong, wrong).has_value());
  EXPECT_EQ(cache.pos(), 2u);
  EXPECT_EQ(cache.cached_len(), 2u);
}

TEST(MimiStreamingMultiheadAttention, WindowOfOneSeesOnlyItsOwnPosition) {
  // With context 1 every query attends to itself alone, so the output is the
  // output projection of its own values, in multi-position calls too.
  const uint64_t d = 8, heads = 2;
  testing::WeightBuilder wb(4);
  const Tensor in_proj = wb.add("a.in_proj.weight", Shape{3 * d, d});
  const Tensor out_proj = wb.add("a.out_proj.weight", Shape{d, d});
  auto attn = MimiStreamingMultiheadAttention::load(wb.finish().pp("a"), d, heads, 1).value();
  const Tensor x = testing::random_tensor(wb.rng(), Shape{1, 4, d});
  KvCache cache(1);
  auto rope = rope::RotaryEmbedding::create(d / heads, 0, 4, 10000.0f).value();
  const Tensor mask = sliding_window_mask(4, 0, 1).value();
  const Tensor y = attn.forward(x, rope, cache, &mask).value();
  // Rows [2d, 3d) of in_proj are the value projection. With one key per query, the softmax weight
  // is 1, so the output is just the projected values.
  const Tensor v = tensor::linear(x, in_proj.narrow(0, 2 * d, d).value()).value();
  const Tensor want = tensor::linear(v, out_proj).value();
  EXPECT_LT(testing::max_abs_diff(y, want), 1e-6f);
  // Trimming keeps context - 1 = 0 positions, while pos still counts all 4.
  EXPECT_EQ(cache.cached_len(), 0u);
  EXPECT_EQ(cache.pos(), 4u);
}

TEST(MimiStreamingMultiheadAttention, LoadReadsNoBiasAndChecksShapes) {
  testing::WeightBuilder wb;
  wb.add("a.in_proj.weight", Shape{24, 8});
  wb.add("a.out_proj.weight", Shape{8, 4});
  const auto root = wb.finish();
  auto bad = MimiStreamingMultiheadAttention::load(root.pp("a"), 8, 2, 10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "shape mismatch for tensor 'a.out_proj.weight': expected [8, 8], found [8, 4]");
  // The same weights with context 0 must fail, and the message must name the zero context.
  auto no_window = MimiStreamingMultiheadAttention::load(root.pp("a"), 8, 2, 0);
  ASSERT_FALSE(no_window.has_value());
  EXPECT_NE(no_window.error().to_string().find("context is 0"), std::string::npos);
}

}  // namespace
}  // namespace vtts::transformer
