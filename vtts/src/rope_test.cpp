/*
 * Tests the rotary tables and rotation: empty tables for zero positions, identity at position
 * zero, and the first and last frequencies. It also checks that offset tables match a slice of
 * longer ones, that a strided input rotates pairwise, and that misshapen inputs are refused.
 */
#include "rope.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "testing/random_weights.hpp"

namespace vtts::rope {
namespace {

using tensor::Shape;
using tensor::Tensor;

TEST(RotaryEmbedding, EmptyTablesForNoPositions) {
  // Zero positions still give dim / 2 columns, so dim 8 gives tables of shape (0, 4).
  auto r = RotaryEmbedding::create(8, 5, 0, 10000.0f).value();
  EXPECT_EQ(r.cos().shape(), (Shape{0, 4}));
  EXPECT_EQ(r.sin().shape(), (Shape{0, 4}));
}

TEST(RotaryEmbedding, PositionZeroLeavesInputsUnchanged) {
  testing::Rng rng(3);
  auto r = RotaryEmbedding::create(8, 0, 1, 10000.0f).value();
  const Tensor q = testing::random_tensor(rng, Shape{2, 1, 3, 8});
  // k has one head against q's three; the rotation works per head, so the counts may differ.
  const Tensor k = testing::random_tensor(rng, Shape{2, 1, 1, 8});
  auto [qr, kr] = r.forward(q, k).value();
  EXPECT_EQ(qr.to_vec(), q.to_vec());
  EXPECT_EQ(kr.to_vec(), k.to_vec());
}

TEST(RotaryEmbedding, FrequenciesRunFromOneToTheSmallest) {
  const uint64_t dim = 8, pos = 7;
  const float period = 10000.0f;
  auto r = RotaryEmbedding::create(dim, pos, 1, period).value();
  const auto c = r.cos().to_vec();
  const auto s = r.sin().to_vec();
  // Column 0 has frequency 1, so its angle is the position itself, 7.
  EXPECT_FLOAT_EQ(c[0], std::cos(7.0f));
  EXPECT_FLOAT_EQ(s[0], std::sin(7.0f));
  // The last of the four columns has exponent 3 / 4.
  const float smallest = 1.0f / std::pow(period, 3.0f / 4.0f);
  EXPECT_FLOAT_EQ(c[3], std::cos(smallest * 7.0f));
  EXPECT_FLOAT_EQ(s[3], std::sin(smallest * 7.0f));
}

TEST(RotaryEmbedding, OffsetTablesAreTheTailOfLongerOnes) {
  auto tail = RotaryEmbedding::create(16, 37, 5, 10000.0f).value();
  auto whole = RotaryEmbedding::create(16, 0, 42, 10000.0f).value();
  // Exact equality holds because each entry depends only on its own position and column.
  EXPECT_EQ(tail.cos().to_vec(), whole.cos().narrow(0, 37, 5).value().to_vec());
  EXPECT_EQ(tail.sin().to_vec(), whole.sin().narrow(0, 37, 5).value().to_vec());
}

TEST(RotaryEmbedding, RotatesAdjacentChannelPairsByTheirRow) {
  testing::Rng rng(5);
  const size_t b = 2, t = 3, h = 2, d = 6;
  auto r = RotaryEmbedding::create(d, 4, t, 100.0f).value();
  // A strided input (a transposed view) must give the same as its contiguous copy.
  const Tensor base = testing::random_tensor(rng, Shape{b, h, t, d});
  const Tensor x = base.transpose(1, 2).value();
  const Tensor out = r.rotate(x).value();
  ASSERT_EQ(out.shape(), (Shape{b, t, h, d}));
  const auto xs = x.contiguous().value().to_vec();
  const auto os = out.to_vec();
  const auto c = r.cos().to_vec();
  const auto s = r.sin().to_vec();
  for (size_t i = 0; i < b * t * h; ++i) {
    // Contiguous rows are ordered (batch, time, head), so the time index of row i is (i / h) % t.
    const size_t row = (i / h) % t;
    for (size_t p = 0; p < d / 2; ++p) {
      const float x0 = xs[i * d + 2 * p], x1 = xs[i * d + 2 * p + 1];
      const float cc = c[row * d / 2 + p], ss = s[row * d / 2 + p];
      // Exact equality holds because the test repeats the same float expression the rotation
      // computes.
      EXPECT_EQ(os[i * d + 2 * p], x0 * cc - x1 * ss);
      EXPECT_EQ(os[i * d + 2 * p + 1], x0 * ss + x1 * cc);
    }
  }
}

TEST(RotaryEmbedding, RefusesMisshapenInputs) {
  auto r = RotaryEmbedding::create(8, 0, 2, 10000.0f).value();
  struct Case {
    const char* what;
    Shape shape;
  } cases[] = {
      {"three axes", Shape{1, 2, 8}},
      {"odd width", Shape{1, 2, 1, 7}},
      {"more positions than rows", Shape{1, 3, 1, 8}},
      {"other width", Shape{1, 2, 1, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Tensor x = Tensor::zeros(c.shape).value();
    EXPECT_FALSE(r.rotate(x).has_value());
  }
}

}  // namespace
}  // namespace vtts::rope
