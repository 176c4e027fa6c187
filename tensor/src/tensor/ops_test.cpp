/*
 * Tests the tensor operations and the selectable kernels against references computed in double
 * from single-element reads, and asserts exact bits wherever the operations promise them. Those
 * promises include results that do not change with the thread count, with the rows per call,
 * between fused and composite attention, between windowed attention and one-row calls over the
 * same window, and between each kernel variant and its scalar reference. layouts supplies each
 * operand as a contiguous, a transposed and a narrowed view, so strided paths run too.
 * expect_near_all covers the cases where only closeness is expected. Several tests change the
 * pool's thread count, which is shared process state, and set it again at their end.
 */
#include "tensor/ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "tensor/detail/attention_kernels.hpp"
#include "tensor/detail/kernels.hpp"
#include "tensor/detail/test_util.hpp"
#include "tensor/thread_pool.hpp"

namespace tensor {
namespace {

using test::at;
using test::random;

// The tolerance is absolute near zero and relative for large values. With tol 1e-5 and want 100, a
// difference up to 1.01e-3 passes. ASSERT stops at the first index that fails.
void expect_near_all(const std::vector<float>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << "index " << i;
}

// A (rows, cols) operand as a plain, a transposed and a narrowed view.
std::vector<Tensor> layouts(size_t rows, size_t cols, uint32_t seed) {
  // The three views are all (rows, cols) but hold different random values. The second is built as
  // (cols, rows) and then transposed. The third takes cols columns at offset 2 of a cols + 3 wide
  // tensor, so its rows are not packed.
  std::vector<Tensor> out;
  out.push_back(random(Shape{rows, cols}, seed));
  out.push_back(random(Shape{cols, rows}, seed + 1).t().value());
  out.push_back(random(Shape{rows, cols + 3}, seed + 2).narrow(1, 2, cols).value());
  return out;
}

// erf and the erf GELU give the C library's bits element by element, for
// contiguous rows long enough to split over the pool and for strided views
// (values past 6 and non-finite ones included).
TEST(Elementwise, ErfAndErfGeluGiveTheLibraryBits) {
  // Scaling by 5 widens the range of the inputs. The special values are written only into a
  // contiguous x, where storage positions 3 and 5 are also elements 3 and 5 of to_vec.
  const float kInvSqrt2 = 0.70710678118654752440f;
  for (const Tensor& base : layouts(40, 700, 11)) {
    Tensor x = base.mul_scalar(5.0f).value();
    if (x.is_contiguous()) {
      x.mutable_data()[3] = std::numeric_limits<float>::infinity();
      x.mutable_data()[5] = std::numeric_limits<float>::quiet_NaN();
    }
    const auto xs = x.to_vec();
    const auto e = x.erf().value().to_vec();
    const auto g = x.gelu_erf().value().to_vec();
    for (size_t i = 0; i < xs.size(); ++i) {
      // The expected GELU is evaluated in float with the same constant and the same expression, so
      // the operation must reproduce it bit for bit, not just approximately.
      const float want_g = 0.5f * xs[i] * (1.0f + std::erf(xs[i] * kInvSqrt2));
      // Comparing bit patterns makes a NaN match a NaN of the same bits, and it tells -0 from +0.
      ASSERT_EQ(std::bit_cast<uint32_t>(e[i]), std::bit_cast<uint32_t>(std::erf(xs[i]))) << xs[i];
      ASSERT_EQ(std::bit_cast<uint32_t>(g[i]), std::bit_cast<uint32_t>(want_g)) << xs[i];
    }
  }
}

TEST(Ops, UnaryMatchReference) {
  struct Case {
    const char* name;
    // A pointer to a const, argument-free Tensor method, so one loop drives every unary operation.
    Result<Tensor> (Tensor::*op)() const;
    double (*ref)(double);
  } cases[] = {
      {"sqr", &Tensor::sqr, [](double x) { return x * x; }},
      {"exp", &Tensor::exp, [](double x) { return std::exp(x); }},
      {"sigmoid", &Tensor::sigmoid, [](double x) { return 1 / (1 + std::exp(-x)); }},
      {"silu", &Tensor::silu, [](double x) { return x / (1 + std::exp(-x)); }},
      {"erf", &Tensor::erf, [](double x) { return std::erf(x); }},
      {"gelu_erf", &Tensor::gelu_erf, [](double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }},
      {"tanh", &Tensor::tanh, [](double x) { return std::tanh(x); }},
      {"cos", &Tensor::cos, [](double x) { return std::cos(x); }},
      {"sin", &Tensor::sin, [](double x) { return std::sin(x); }},
      {"neg", &Tensor::neg, [](double x) { return -x; }},
      {"rsqrt", &Tensor::rsqrt, [](double x) { return 1 / std::sqrt(x + 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Tensor& x0 : layouts(5, 7, 11)) {
      // rsqrt runs on x0 + 2, which is why its reference adds 2 to the untouched x0 values read
      // below.
      Tensor x = std::string(c.name) == "rsqrt" ? x0.add_scalar(2).value() : x0;
      auto y = (x.*c.op)().value();
      EXPECT_EQ(y.shape(), x.shape());
      const auto xv = x0.to_vec();
      std::vector<double> want;
      for (float v : xv) want.push_back(c.ref(v));
      expect_near_all(y.to_vec(), want, 2e-6);
    }
  }
  // An empty (0, 3) tensor keeps its shape through an elementwise operation.
  auto e = Tensor::zeros(Shape{0, 3}).value().exp().value();
  EXPECT_EQ(e.shape(), (Shape{0, 3}));
  // elu with alpha 1 maps -1 to exp(-1) - 1 and leaves 0 and 2 unchanged.
  auto elu = Tensor::from_vec({-1, 0, 2}, Shape{3}).value().elu(1.0f).value().to_vec();
  EXPECT_FLOAT_EQ(elu[0], std::exp(-1.0f) - 1.0f);
  EXPECT_EQ(elu[1], 0.0f);
  EXPECT_EQ(elu[2], 2.0f);
  // affine(3, 0.5) computes x * 3 + 0.5, so 1 gives 3.5 and 2 gives 6.5.
  auto aff = Tensor::from_vec({1, 2}, Shape{2}).value().affine(3, 0.5f).value().to_vec();
  EXPECT_EQ(aff, (std::vector<float>{3.5f, 6.5f}));
}

TEST(Ops, BroadcastBinaryMatchReference) {
  auto a = random(Shape{2, 3, 4}, 1);
  // b (3, 1) broadcasts against a (2, 3, 4): its entry (j, 0) serves every i and k.
  auto b = random(Shape{3, 1}, 2);
  auto sum = a.broadcast_add(b).value();
  auto diff = a.broadcast_sub(b).value();
  auto prod = b.broadcast_mul(a).value();
  auto quot = a.broadcast_div(b.add_scalar(3).value()).value();
  for (size_t i = 0; i < 2; ++i)
    for (size_t j = 0; j < 3; ++j)
      for (size_t k = 0; k < 4; ++k) {
        const float x = at(a, {i, j, k}), y = at(b, {j, 0});
        // Each output is one float operation on the same operands, so exact equality is expected.
        EXPECT_EQ(at(sum, {i, j, k}), x + y);
        EXPECT_EQ(at(diff, {i, j, k}), x - y);
        EXPECT_EQ(at(prod, {i, j, k}), y * x);
        EXPECT_EQ(at(quot, {i, j, k}), x / (y + 3));
      }
  // A (5) operand cannot broadcast against a last axis of 4. Plain add refuses operands whose
  // shapes differ, even ones broadcast_add would accept.
  EXPECT_FALSE(a.broadcast_add(random(Shape{5}, 3)).has_value());
  EXPECT_FALSE(a.add(random(Shape{3, 4}, 3)).has_value());
  // Transposed operands.
  auto at_ = random(Shape{4, 3}, 5).t().value();
  auto bt = random(Shape{4, 3}, 6).t().value();
  auto s2 = at_.add(bt).value();
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 4; ++j) EXPECT_EQ(at(s2, {i, j}), at(at_, {i, j}) + at(bt, {i, j}));
  // (2, 0) broadcast with (1, 1) gives an empty (2, 0) result rather than an error.
  auto empty = Tensor::zeros(Shape{2, 0}).value().broadcast_add(random(Shape{1, 1}, 1)).value();
  EXPECT_EQ(empty.shape(), (Shape{2, 0}));
}

TEST(Ops, SumAndMaxOverAxes) {
  auto x = random(Shape{3, 4, 37}, 7);
  for (int axis : {0, 1, 2, -1}) {
    SCOPED_TRACE(axis);
    auto s = x.sum_keepdim(axis).value();
    // Axis -1 counts from the end and resolves to 2.
    const size_t a = axis < 0 ? 2 : static_cast<size_t>(axis);
    EXPECT_EQ(s.shape(), x.shape().with(a, 1));
    std::vector<double> want;
    // Each loop runs once on the reduced axis, and r walks along it, so want is in the row-major
    // order of the keepdim shape.
    for (size_t i = 0; i < (a == 0 ? 1 : 3); ++i)
      for (size_t j = 0; j < (a == 1 ? 1 : 4); ++j)
        for (size_t k = 0; k < (a == 2 ? 1 : 37); ++k) {
          double acc = 0;
          for (size_t r = 0; r < x.dim(static_cast<int>(a)); ++r)
            acc += at(x, {a == 0 ? r : i, a == 1 ? r : j, a == 2 ? r : k});
          want.push_back(acc);
        }
    expect_near_all(s.to_vec(), want, 1e-5);
    // Without keepdim the reduced axis is dropped, taking rank 3 to 2.
    EXPECT_EQ(x.sum(axis).value().rank(), 2u);
  }
  auto m = Tensor::from_vec({1, 5, 3, -1, -7, -2}, Shape{2, 3}).value().max_keepdim(1).value();
  EXPECT_EQ(m.to_vec(), (std::vector<float>{5, -1}));
  // A sum over an empty axis gives 0 per row. A max over it fails, because there is no element to
  // return.
  auto z = Tensor::zeros(Shape{2, 0}).value().sum_keepdim(1).value();
  EXPECT_EQ(z.to_vec(), (std::vector<float>{0, 0}));
  EXPECT_FALSE(Tensor::zeros(Shape{2, 0}).value().max_keepdim(1).has_value());
}

TEST(Ops, MatmulMatchesReferenceForLayouts) {
  // k takes values below, at and above the 16 lanes, and every pairing of the three layouts of
  // each operand is tried.
  for (size_t m : {1, 3, 17}) {
    for (size_t k : {1, 15, 16, 33}) {
      for (size_t n : {1, 7, 30}) {
        auto as = layouts(m, k, 20);
        auto bs = layouts(k, n, 30);
        for (size_t ia = 0; ia < as.size(); ++ia)
          for (size_t ib = 0; ib < bs.size(); ++ib) {
            SCOPED_TRACE(::testing::Message() << m << "x" << k << "x" << n << " layouts " << ia << ib);
            const Tensor& a = as[ia];
            const Tensor& b = bs[ib];
            auto c = a.matmul(b).value();
            ASSERT_EQ(c.shape(), (Shape{m, n}));
            std::vector<double> want;
            for (size_t i = 0; i < m; ++i)
              for (size_t j = 0; j < n; ++j) {
                double acc = 0;
                for (size_t kk = 0; kk < k; ++kk) acc += double(at(a, {i, kk})) * at(b, {kk, j});
                want.push_back(acc);
              }
            expect_near_all(c.to_vec(), want, 1e-5);
          }
      }
    }
  }
}

TEST(Ops, BatchedMatmulBroadcastsAndRejectsMismatch) {
  auto a = random(Shape{2, 3, 4, 5}, 1);
  // b's batch axis of 3 broadcasts against a's leading (2, 3). Its (5, 6) matrices are transposed
  // views.
  auto b = random(Shape{3, 6, 5}, 2).t().value();  // (3, 5, 6), transposed operand
  auto c = a.matmul(b).value();
  ASSERT_EQ(c.shape(), (Shape{2, 3, 4, 6}));
  for (size_t x = 0; x < 2; ++x)
    for (size_t h = 0; h < 3; ++h)
      for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < 6; ++j) {
          double acc = 0;
          for (size_t k = 0; k < 5; ++k) acc += double(at(a, {x, h, i, k})) * at(b, {h, k, j});
          EXPECT_NEAR(at(c, {x, h, i, j}), acc, 1e-5);
        }
  // A (4, 6) operand has an inner size of 4 against a's 5, so matmul fails.
  EXPECT_FALSE(a.matmul(random(Shape{4, 6}, 3)).has_value());
  // With an inner size of 0 every sum is empty, so the (2, 3) result is all zeros.
  auto e = random(Shape{2, 0}, 1).matmul(random(Shape{0, 3}, 2)).value();
  EXPECT_EQ(e.to_vec(), std::vector<float>(6, 0.0f));
}

TEST(Ops, LinearEqualsMatmulWithTransposedWeight) {
  auto x = random(Shape{2, 3, 40}, 1);
  auto w = random(Shape{9, 40}, 2);
  auto bias = random(Shape{9}, 3);
  auto y = linear(x, w, nullptr).value();
  auto ref = x.matmul(w.t().value()).value();
  // Equal bits are expected because linear and matmul share the lane order.
  EXPECT_EQ(y.to_vec(), ref.to_vec());  // same lane order, same bits
  auto yb = linear(x, w, &bias).value();
  // The sum is rounded before the bias is added, which is exactly what a separate broadcast_add
  // does.
  EXPECT_EQ(yb.to_vec(), ref.broadcast_add(bias).value().to_vec());
  EXPECT_FALSE(linear(x, random(Shape{9, 41}, 2)).has_value());
  // x cannot serve as bias: a bias must have the weight's output size.
  EXPECT_FALSE(linear(x, w, &x).has_value());
}

TEST(Ops, ResultsDoNotDependOnRowsPerCall) {
  // Each row is run alone through a one-row narrowed view and must match its row of the 37-row
  // call bit for bit.
  auto x = random(Shape{37, 200}, 1);
  auto w = random(Shape{130, 200}, 2);
  auto all = linear(x, w).value().to_vec();
  for (size_t r = 0; r < 37; ++r) {
    auto one = linear(x.narrow(0, r, 1).value(), w).value().to_vec();
    for (size_t j = 0; j < 130; ++j) ASSERT_EQ(one[j], all[r * 130 + j]) << r << "," << j;
  }
}

TEST(Ops, ResultsDoNotDependOnThreadCount) {
  auto x = random(Shape{64, 300}, 1);
  auto w = random(Shape{500, 300}, 2);
  auto img = random(Shape{2, 16, 500}, 3);
  auto cw = random(Shape{32, 16, 7}, 4);
  auto ff = random(Shape{1, 1, 4099}, 5).mul_scalar(4.0f).value();  // a feed-forward row, split over the pool
  // A step's one row and a few rows, their columns split by the thread count
  // (1037: a partial tile at the end).
  auto few = random(Shape{3, 300}, 6);
  // wide has 1037 output columns, so a split by thread count leaves a partial tile. r1 is the
  // first row of few alone, and f1 is all three rows.
  auto wide = random(Shape{1037, 300}, 7);
  const size_t before = num_threads();
  ASSERT_TRUE(set_num_threads(1));
  auto y1 = linear(x, w).value().to_vec();
  auto r1 = linear(few.narrow(0, 0, 1).value(), wide).value().to_vec();
  auto f1 = linear(few, wide).value().to_vec();
  auto c1 = conv1d(img, cw, nullptr, {}).value().to_vec();
  auto s1 = softmax_last_dim(w).value().to_vec();
  auto g1 = ff.gelu_erf().value().to_vec();
  ASSERT_TRUE(set_num_threads(7));
  auto y7 = linear(x, w).value().to_vec();
  auto r7 = linear(few.narrow(0, 0, 1).value(), wide).value().to_vec();
  auto f7 = linear(few, wide).value().to_vec();
  auto c7 = conv1d(img, cw, nullptr, {}).value().to_vec();
  auto s7 = softmax_last_dim(w).value().to_vec();
  auto g7 = ff.gelu_erf().value().to_vec();
  ASSERT_TRUE(set_num_threads(before));
  EXPECT_EQ(y1, y7);
  EXPECT_EQ(r1, r7);
  EXPECT_EQ(f1, f7);
  // The first 1037 values of the three-row call are row 0, so they must equal the one-row call.
  EXPECT_EQ(std::vector<float>(f1.begin(), f1.begin() + 1037), r1);
  EXPECT_EQ(c1, c7);
  EXPECT_EQ(s1, s7);
  EXPECT_EQ(g1, g7);
}

TEST(Ops, CatAlongAxes) {
  auto a = random(Shape{2, 3}, 1);
  auto b = random(Shape{2, 1}, 2);
  // The middle part, transposed twice, is a (2, 1) view that does not share a's layout. The third
  // part has width 0 and adds no columns, so the widths sum to 3 + 1 + 0 = 4.
  std::vector<Tensor> parts{a, b.t().value().t().value(), Tensor::zeros(Shape{2, 0}).value()};
  auto c = cat(parts, 1).value();
  ASSERT_EQ(c.shape(), (Shape{2, 4}));
  EXPECT_EQ(at(c, {1, 3}), at(b, {1, 0}));
  EXPECT_EQ(at(c, {0, 2}), at(a, {0, 2}));
  std::vector<Tensor> bad{a, random(Shape{3, 3}, 1)};
  // Along axis 1 the row counts 2 and 3 differ, so cat fails. Along axis 0 the widths match and
  // the rows add up to 5.
  EXPECT_FALSE(cat(bad, 1).has_value());
  EXPECT_EQ(cat(bad, 0).value().shape(), (Shape{5, 3}));
}

TEST(Ops, LayerNormAndSoftmax) {
  auto x = random(Shape{3, 50}, 1);
  auto w = random(Shape{50}, 2);
  auto b = random(Shape{50}, 3);
  auto y = layer_norm(x, w, b, 1e-5f).value();
  std::vector<double> want;
  for (size_t r = 0; r < 3; ++r) {
    double mean = 0, var = 0;
    for (size_t k = 0; k < 50; ++k) mean += at(x, {r, k});
    mean /= 50;
    for (size_t k = 0; k < 50; ++k) var += (at(x, {r, k}) - mean) * (at(x, {r, k}) - mean);
    // The biased variance divides by n = 50, not n - 1, as layer_norm specifies.
    var /= 50;
    for (size_t k = 0; k < 50; ++k)
      want.push_back((at(x, {r, k}) - mean) / std::sqrt(var + 1e-5) * at(w, {k}) + at(b, {k}));
  }
  expect_near_all(y.to_vec(), want, 1e-5);
  EXPECT_FALSE(layer_norm(x, random(Shape{49}, 1), b, 1e-5f).has_value());

  // x.t() is (50, 3), so each softmax runs over 3 entries that are 50 floats apart in storage.
  auto s = softmax_last_dim(x.t().value()).value();  // softmax over a strided axis
  want.clear();
  for (size_t r = 0; r < 50; ++r) {
    double mx = -1e30, sum = 0;
    for (size_t k = 0; k < 3; ++k) mx = std::max<double>(mx, at(x, {k, r}));
    for (size_t k = 0; k < 3; ++k) sum += std::exp(at(x, {k, r}) - mx);
    for (size_t k = 0; k < 3; ++k) want.push_back(std::exp(at(x, {k, r}) - mx) / sum);
  }
  expect_near_all(s.to_vec(), want, 1e-6);
  const float inf = std::numeric_limits<float>::infinity();
  auto mask = Tensor::from_vec({0, -inf, 0, 0}, Shape{2, 2}).value();
  // The scores [[1, 2], [3, 3]] scaled by 2 become [[2, 4], [6, 6]]. The mask removes the 4, so
  // row 0 gives [1, 0], and the two equal entries of row 1 give 0.5 each.
  auto sm = softmax_scaled_masked(Tensor::from_vec({1, 2, 3, 3}, Shape{1, 2, 2}).value(), 2.0f, &mask).value();
  EXPECT_EQ(sm.to_vec(), (std::vector<float>{1, 0, 0.5f, 0.5f}));
}

// Each column normed as layer_norm norms the row it would be after a
// transpose, bit for bit: channel counts around the 16 lanes, time lengths
// around the 16-step blocks, inputs far from a zero mean (where the order of
// the sums shows); on one thread and on several, where two threads each
// write half of a frame's channels.
TEST(Ops, LayerNormColumnsHasTheBitsOfLayerNorm) {
  struct Case {
    size_t batch, channels, t;
    float offset;
  } cases[] = {{1, 512, 16, 0.0f}, {1, 256, 16, 5.0f}, {2, 37, 17, 3.0f}, {1, 16, 1, 0.0f},
               {3, 5, 33, -7.0f},  {1, 48, 15, 1e4f}, {2, 64, 16, 2.0f}};
  // Every case runs at 1, 2 and 3 threads. At 2 threads, each thread writes half of a frame's
  // channels.
  for (const size_t threads : {1, 2, 3})
  for (const Case& c : cases) {
    ASSERT_TRUE(set_num_threads(threads));
    SCOPED_TRACE(::testing::Message() << c.batch << " x " << c.channels << " x " << c.t << ", " << threads
                                      << " threads");
    // The offset moves each mean away from zero, and with 1e4 a different summation order would
    // show in the bits.
    const Tensor x = random(Shape{c.batch, c.channels, c.t}, 11).add_scalar(c.offset).value();
    const Tensor w = random(Shape{c.channels}, 12);
    const Tensor b = random(Shape{c.channels}, 13);
    // The reference makes the channels the last, contiguous axis, runs layer_norm per frame, then
    // transposes back and packs the result.
    const Tensor rows = x.transpose(1, 2).value().contiguous().value();
    const Tensor want = layer_norm(rows, w, b, 1e-5f).value().transpose(1, 2).value().contiguous().value();
    const Tensor got = layer_norm_columns(x, w, b, 1e-5f).value();
    ASSERT_EQ(got.shape(), want.shape());
    const auto g = got.to_vec(), e = want.to_vec();
    for (size_t i = 0; i < g.size(); ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(g[i]), std::bit_cast<uint32_t>(e[i])) << "index " << i << ": " << g[i]
                                                                            << " vs " << e[i];
  }
  ASSERT_TRUE(set_num_threads(0));
  // A weight of 3 entries does not match the 4 channels, so the call fails.
  EXPECT_FALSE(layer_norm_columns(random(Shape{1, 4, 3}, 1), random(Shape{3}, 2), random(Shape{3}, 3), 1e-5f));
}

TEST(Ops, Embedding) {
  auto table = random(Shape{5, 3}, 1);
  // Ids may repeat: row 4 is copied into outputs 0 and 2.
  const uint32_t ids[] = {4, 0, 4};
  auto e = embedding(table, ids).value();
  ASSERT_EQ(e.shape(), (Shape{3, 3}));
  EXPECT_EQ(at(e, {0, 2}), at(table, {4, 2}));
  EXPECT_EQ(at(e, {1, 1}), at(table, {0, 1}));
  const uint32_t bad[] = {5};
  EXPECT_FALSE(embedding(table, bad).has_value());
  // An empty id list gives (0, D), keeping the table's width.
  EXPECT_EQ(embedding(table, {}).value().shape(), (Shape{0, 3}));
}

// Direct convolution, double accumulation.
std::vector<double> conv_ref(const Tensor& x, const Tensor& w, const Tensor* bias, const Conv1dParams& p) {
  // Cin is unpacked but only Cg indexes the weight, and (void)Cin keeps the unused name from
  // warning.
  const size_t B = x.dim(0), Cin = x.dim(1), T = x.dim(2), Cout = w.dim(0), Cg = w.dim(1), K = w.dim(2);
  // For T 10, K 3, stride 1, no padding and dilation 1, Tout = (10 - 2 - 1) / 1 + 1 = 8.
  const size_t Tout = (T + 2 * p.padding - p.dilation * (K - 1) - 1) / p.stride + 1;
  const size_t og = Cout / p.groups;
  std::vector<double> out;
  for (size_t b = 0; b < B; ++b)
    for (size_t o = 0; o < Cout; ++o)
      for (size_t t = 0; t < Tout; ++t) {
        double acc = bias ? at(*bias, {o}) : 0.0;
        // Output channel o belongs to group o / og and reads only the input channels g * Cg to g *
        // Cg + Cg - 1.
        const size_t g = o / og;
        for (size_t ic = 0; ic < Cg; ++ic)
          for (size_t k = 0; k < K; ++k) {
            // pos is signed because padding can push a tap before the first frame. Taps outside
            // [0, T) are skipped, which is the same as reading zeros.
            const long pos = long(t * p.stride + k * p.dilation) - long(p.padding);
            if (pos < 0 || pos >= long(T)) continue;
            acc += double(at(w, {o, ic, k})) * at(x, {b, g * Cg + ic, size_t(pos)});
          }
        (void)Cin;
        out.push_back(acc);
      }
  return out;
}

TEST(Ops, Conv1dMatchesReference) {
  // p lists stride, padding, dilation and groups in that order. The cases cover stride 2, dilation
  // 3, groups 2 and 5 (one channel per group), padding 1, and a kernel of 1.
  struct Case {
    size_t cin, cout, k, t;
    Conv1dParams p;
    bool bias;
  } cases[] = {
      {3, 4, 3, 10, {1, 0, 1, 1}, true},  {4, 6, 4, 12, {2, 0, 1, 2}, false}, {4, 4, 3, 20, {1, 0, 3, 1}, true},
      {5, 5, 4, 9, {2, 1, 1, 5}, false},  {2, 3, 1, 5, {1, 0, 1, 1}, true},   {8, 2, 7, 7, {1, 0, 1, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cin << "->" << c.cout << " k" << c.k << " s" << c.p.stride << " d"
                                      << c.p.dilation << " g" << c.p.groups);
    // A strided input: time-major storage transposed.
    auto x = random(Shape{2, c.t, c.cin}, 1).transpose(1, 2).value();
    auto w = random(Shape{c.cout, c.cin / c.p.groups, c.k}, 2);
    auto bias = random(Shape{c.cout}, 3);
    auto y = conv1d(x, w, c.bias ? &bias : nullptr, c.p).value();
    expect_near_all(y.to_vec(), conv_ref(x, w, c.bias ? &bias : nullptr, c.p), 1e-5);
  }
  auto x = random(Shape{1, 2, 2}, 1);
  // Two frames are fewer than a kernel of 3, which leaves no output frame.
  EXPECT_FALSE(conv1d(x, random(Shape{2, 2, 3}, 1), nullptr, {}).has_value());  // shorter than the kernel
  // The weight expects 3 input channels per group, but x has 2.
  EXPECT_FALSE(conv1d(x, random(Shape{2, 3, 1}, 1), nullptr, {}).has_value());  // channels
}

TEST(Ops, Conv1dChunkedEqualsWhole) {
  // Output frames do not depend on how the input is cut (same patches, same bits).
  auto x = random(Shape{1, 16, 64}, 1);
  auto w = random(Shape{8, 16, 4}, 2);
  auto whole = conv1d(x, w, nullptr, {2, 0, 1, 1}).value();
  auto first = conv1d(x.narrow(2, 0, 34).value(), w, nullptr, {2, 0, 1, 1}).value();
  for (size_t o = 0; o < 8; ++o)
    for (size_t t = 0; t < 16; ++t) ASSERT_EQ(at(first, {0, o, t}), at(whole, {0, o, t}));
}

TEST(Ops, ConvTranspose1dMatchesReference) {
  // The second case uses groups = cin = cout = 4, so each channel convolves alone.
  struct Case {
    size_t cin, cout, k, t, stride, groups;
    bool bias;
  } cases[] = {{3, 4, 4, 5, 2, 1, true}, {4, 4, 4, 3, 2, 4, false}, {6, 4, 3, 4, 3, 2, true}, {2, 2, 2, 1, 2, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cin << "->" << c.cout << " k" << c.k << " s" << c.stride << " g"
                                      << c.groups);
    auto x = random(Shape{2, c.cin, c.t}, 1);
    auto w = random(Shape{c.cin, c.cout / c.groups, c.k}, 2);
    auto bias = random(Shape{c.cout}, 3);
    auto y = conv_transpose1d(x, w, c.bias ? &bias : nullptr, {c.stride, c.groups}).value();
    // For t 5, stride 2 and K 4: (5 - 1) * 2 + 4 = 12 output frames.
    const size_t tout = (c.t - 1) * c.stride + c.k;
    ASSERT_EQ(y.shape(), (Shape{2, c.cout, tout}));
    std::vector<double> want(2 * c.cout * tout, 0.0);
    const size_t cig = c.cin / c.groups, cog = c.cout / c.groups;
    for (size_t b = 0; b < 2; ++b)
      for (size_t ic = 0; ic < c.cin; ++ic)
        for (size_t o = 0; o < cog; ++o)
          for (size_t i = 0; i < c.t; ++i)
            for (size_t j = 0; j < c.k; ++j) {
              // Input channel ic feeds only the output channels of its group. Each product is
              // scattered to output position i * stride + j.
              const size_t oc = (ic / cig) * cog + o;
              want[(b * c.cout + oc) * tout + i * c.stride + j] += double(at(x, {b, ic, i})) * at(w, {ic, o, j});
            }
    if (c.bias)
      for (size_t b = 0; b < 2; ++b)
        for (size_t oc = 0; oc < c.cout; ++oc)
          for (size_t t = 0; t < tout; ++t) want[(b * c.cout + oc) * tout + t] += at(bias, {oc});
    expect_near_all(y.to_vec(), want, 1e-5);
  }
}

TEST(Ops, ConvTranspose1dPrefixDoesNotDependOnLaterFrames) {
  auto x = random(Shape{1, 24, 20}, 1);
  auto w = random(Shape{24, 8, 6}, 2);
  const size_t before = num_threads();
  ASSERT_TRUE(set_num_threads(1));
  // The same call at 1 and at 5 threads must give the same bits.
  auto whole1 = conv_transpose1d(x, w, nullptr, {3, 2}).value();
  ASSERT_TRUE(set_num_threads(5));
  auto whole5 = conv_transpose1d(x, w, nullptr, {3, 2}).value();
  ASSERT_TRUE(set_num_threads(before));
  EXPECT_EQ(whole1.to_vec(), whole5.to_vec());
  // Input frame i touches outputs 3i to 3i + 5, so frames 11 and later start at output 33. Outputs
  // 0 to 32 of the 11-frame call are therefore complete and must equal the whole call's.
  auto first = conv_transpose1d(x.narrow(2, 0, 11).value(), w, nullptr, {3, 2}).value();
  for (size_t o = 0; o < 8; ++o)
    for (size_t t = 0; t < 33; ++t) ASSERT_EQ(at(first, {0, o, t}), at(whole1, {0, o, t})) << o << "," << t;
}

// The fused step equals the composite for head widths the vector kernel takes
// whole (64) and not (24), whatever the pool splits its heads into.
TEST(Ops, FusedAttentionEqualsComposite) {
  const size_t before = num_threads();
  for (size_t threads : {1, 3})
    for (size_t D : {24, 64})
      for (size_t len : {1, 5, 16, 37}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads, dims " << D << ", len " << len);
        ASSERT_TRUE(set_num_threads(threads));
        // budget is the buffers' capacity, and k and v are narrowed to len positions of it, so
        // their batch stride is larger than len allows. With H 4 and Hkv 2, query head h uses
        // key/value head h / 2.
        const size_t B = 2, H = 4, Hkv = 2, budget = 40;
        auto q = random(Shape{B, 1, H, D}, 1);
        auto kbuf = random(Shape{B, budget, Hkv, D}, 2);
        auto vbuf = random(Shape{B, budget, Hkv, D}, 3);
        auto k = kbuf.narrow(1, 0, len).value();
        auto v = vbuf.narrow(1, 0, len).value();
        const float scale = 1.0f / std::sqrt(float(D));
        auto fused = attention_single_query(q, k, v, scale).value();
        ASSERT_EQ(fused.shape(), (Shape{B, 1, H * D}));
        // Composite with key/value heads repeated.
        for (size_t b = 0; b < B; ++b)
          for (size_t h = 0; h < H; ++h) {
            auto qh = q.narrow(0, b, 1).value().narrow(2, h, 1).value().reshape(Shape{1, D}).value();
            auto kh = k.narrow(0, b, 1).value().narrow(2, h / 2, 1).value().reshape(Shape{len, D}).value();
            auto vh = v.narrow(0, b, 1).value().narrow(2, h / 2, 1).value().reshape(Shape{len, D}).value();
            auto scores = qh.matmul(kh.t().value()).value().mul_scalar(scale).value();
            auto o = softmax_last_dim(scores).value().matmul(vh).value().to_vec();
            // Exact equality: the fused step promises the composite's bits.
            for (size_t d = 0; d < D; ++d) ASSERT_EQ(at(fused, {b, 0, h * D + d}), o[d]) << b << " " << h << " " << d;
          }
      }
  ASSERT_TRUE(set_num_threads(before));
}

TEST(Ops, MaskedAttentionEqualsComposite) {
  auto q = random(Shape{1, 2, 3, 8}, 1);
  auto k = random(Shape{1, 2, 5, 8}, 2);
  auto v = random(Shape{1, 2, 5, 8}, 3);
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> mv;
  for (size_t r = 0; r < 3; ++r)
    for (size_t c = 0; c < 5; ++c) mv.push_back(c <= 2 + r ? 0.0f : -inf);
  auto mask = Tensor::from_vec(mv, Shape{3, 5}).value();
  auto a = attention(q, k, v, 0.5f, &mask).value();
  auto scores = q.matmul(k.t().value()).value().mul_scalar(0.5f).value().broadcast_add(mask).value();
  auto ref = softmax_last_dim(scores).value().matmul(v).value();
  EXPECT_EQ(a.to_vec(), ref.to_vec());
  // The last query sees every key; T = 1 over the same keys equals the fused path.
  auto q_last = q.narrow(2, 2, 1).value().transpose(1, 2).value();  // (1, 1, 2, 8)
  auto fused = attention_single_query(q_last, k.transpose(1, 2).value(), v.transpose(1, 2).value(), 0.5f).value();
  for (size_t h = 0; h < 2; ++h)
    for (size_t d = 0; d < 8; ++d) EXPECT_EQ(at(fused, {0, 0, h * 8 + d}), at(a, {0, h, 2, d}));
}

TEST(Ops, WindowedAttentionRowsEqualOneRowCallsOverTheirWindows) {
  // A sliding window of 4 keys over 9: rows 0 and 1 see a window that starts
  // past the first key, at another lane offset than in a call of their own.
  const size_t T = 5, L = 9, D = 20, context = 4;
  auto q = random(Shape{2, 3, T, D}, 1);
  auto k = random(Shape{2, 3, L, D}, 2);
  auto v = random(Shape{2, 3, L, D}, 3);
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> mv;
  for (size_t r = 0; r < T; ++r)
    for (size_t c = 0; c < L; ++c) mv.push_back(c <= L - T + r && L - T + r < c + context ? 0.0f : -inf);
  auto mask = Tensor::from_vec(mv, Shape{1, 1, T, L}).value();
  const float scale = 0.3f;
  auto all = attention_windowed(q, k, v, scale, &mask).value();
  ASSERT_EQ(all.shape(), (Shape{2, 3, T, D}));
  const auto masked = attention(q, k, v, scale, &mask).value();
  for (size_t r = 0; r < T; ++r) {
    SCOPED_TRACE(r);
    // hi is one past the last visible key, and lo is clamped at 0. For row 0, hi = 5 and lo = 1.
    const size_t hi = L - T + r + 1, lo = hi >= context ? hi - context : 0;
    auto one = attention_windowed(q.narrow(2, r, 1).value(), k.narrow(2, lo, hi - lo).value(),
                                  v.narrow(2, lo, hi - lo).value(), scale, nullptr)
                   .value();
    for (size_t b = 0; b < 2; ++b)
      for (size_t h = 0; h < 3; ++h)
        for (size_t d = 0; d < D; ++d) {
          // Exact equality holds against the one-row call over just the window's keys.
          ASSERT_EQ(at(all, {b, h, r, d}), at(one, {b, h, 0, d})) << b << " " << h << " " << d;
          // Only closeness is checked against masked attention, which sums across the whole row in
          // a different order.
          EXPECT_NEAR(at(all, {b, h, r, d}), at(masked, {b, h, r, d}), 1e-6f);
        }
  }
  // A mask with L + 1 columns does not match the 9 keys, so the call fails.
  auto wrong = Tensor::zeros(Shape{T, L + 1}).value();
  EXPECT_FALSE(attention_windowed(q, k, v, scale, &wrong).has_value());
}

// Windows long enough that the values are read in slices of their columns
// (copied per block of queries): each query's output has the bits of the
// reference kernels over its own window.
TEST(Ops, WindowedAttentionOverSlicedValuesKeepsTheReferenceBits) {
  struct Case {
    // Contexts of 250 are shorter than 265 or 300 keys, so those windows slide. With 200 keys
    // every row's window starts at key 0.
    size_t t, len, dims, context;
  } cases[] = {{17, 300, 64, 250}, {3, 200, 48, 250}, {16, 265, 64, 250}};
  const float inf = std::numeric_limits<float>::infinity();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.t << " queries, " << c.len << " keys, " << c.dims << " dims");
    auto q = random(Shape{1, 2, c.t, c.dims}, 1);
    auto k = random(Shape{1, 2, c.len, c.dims}, 2);
    auto v = random(Shape{1, 2, c.len, c.dims}, 3);
    // Query r sits at key position l + r, so the last query sees the last key.
    const size_t l = c.len - c.t;
    std::vector<float> mv;
    for (size_t r = 0; r < c.t; ++r)
      for (size_t j = 0; j < c.len; ++j) mv.push_back(j <= l + r && l + r < j + c.context ? 0.0f : -inf);
    auto mask = Tensor::from_vec(mv, Shape{1, 1, c.t, c.len}).value();
    const float scale = 0.125f;
    const auto all = attention_windowed(q, k, v, scale, &mask).value();
    // The same values as channels, from the threads' blocks of queries.
    const auto cols = attention_windowed_columns(q, k, v, scale, &mask).value();
    ASSERT_EQ(cols.shape(), (Shape{1, 2 * c.dims, c.t}));
    for (size_t h = 0; h < 2; ++h)
      for (size_t r = 0; r < c.t; ++r)
        for (size_t d = 0; d < c.dims; ++d)
          ASSERT_EQ(std::bit_cast<uint32_t>(at(cols, {0, h * c.dims + d, r})),
                    std::bit_cast<uint32_t>(at(all, {0, h, r, d})))
              << "head " << h << " query " << r << " dim " << d;
    for (size_t h = 0; h < 2; ++h)
      for (size_t r = 0; r < c.t; ++r) {
        // For the first case at r = 0: l = 283, hi = 284, lo = 34 and n = 250.
        const size_t hi = l + r + 1, lo = hi > c.context ? hi - c.context : 0, n = hi - lo;
        // q, k and v are contiguous, so head h's key lo begins (h * len + lo) * dims floats in.
        const float* kh = k.data() + (h * c.len + lo) * c.dims;
        const float* vh = v.data() + (h * c.len + lo) * c.dims;
        std::vector<float> p(n), want(c.dims);
        detail::attn_scores_ref(q.data() + (h * c.t + r) * c.dims, kh, c.dims, c.dims, n, p.data());
        // No mask is passed because the window is already cut to exactly the visible keys.
        detail::attn_softmax_ref(p.data(), nullptr, n, scale);
        detail::attn_weighted_sum_ref(p.data(), n, vh, c.dims, c.dims, want.data());
        for (size_t d = 0; d < c.dims; ++d)
          ASSERT_EQ(std::bit_cast<uint32_t>(at(all, {0, h, r, d})), std::bit_cast<uint32_t>(want[d]))
              << "head " << h << " query " << r << " dim " << d;
      }
  }
}

// By runs of heads on several threads, with the queries, keys and values
// written after the attention was prepared (keys and values a window of a
// longer buffer, as a cache holds them): the bits of the whole call. Keys
// that are not packed by rows are refused: they would need a copy.
TEST(Ops, WindowedAttentionByHeadsReadsInPlaceWithTheWholeCallsBits) {
  // The key/value buffers hold cap 64 positions, and k and v are the 40 starting at position 3,
  // like a window of a cache.
  const size_t heads = 5, t = 17, len = 40, cap = 64, dims = 32, context = 30;
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> mv;
  for (size_t r = 0; r < t; ++r)
    for (size_t j = 0; j < len; ++j) mv.push_back(j <= len - t + r && len - t + r < j + context ? 0.0f : -inf);
  const Tensor mask = Tensor::from_vec(mv, Shape{1, 1, t, len}).value();
  // q, kbuf and vbuf are allocated uninitialised. Their values are written only after prepare,
  // which must read them in place.
  Tensor q = Tensor::empty(Shape{1, heads, t, dims}).value();
  Tensor kbuf = Tensor::empty(Shape{1, heads, cap, dims}).value();
  Tensor vbuf = Tensor::empty(Shape{1, heads, cap, dims}).value();
  const Tensor k = kbuf.narrow(2, 3, len).value(), v = vbuf.narrow(2, 3, len).value();
  const float scale = 0.125f;
  const auto by_heads = WindowedAttentionHeads::prepare(q, k, v, scale, &mask).value();
  // Writing through mutable_data reaches the same storage that prepare captured, including the
  // key/value windows within kbuf and vbuf.
  for (auto [x, seed] : {std::pair{&q, 1u}, std::pair{&kbuf, 2u}, std::pair{&vbuf, 3u}}) {
    const auto values = random(x->shape(), seed).to_vec();
    std::copy(values.begin(), values.end(), x->mutable_data());
  }
  // The three parallel tasks take heads 0 and 1, head 2, and heads 3 and 4, disjoint runs as
  // run_heads allows.
  const size_t bounds[] = {0, 2, 3, heads};
  parallel_for(3, [&](size_t i) { by_heads.run_heads(bounds[i], bounds[i + 1]); });
  const auto want = attention_windowed_columns(q, k, v, scale, &mask).value().to_vec();
  const auto got = by_heads.output().to_vec();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << "at " << i;
  // After transpose(2, 3) the dims axis has stride len, so positions are not dims floats apart and
  // prepare refuses.
  const Tensor k_by_dims = random(Shape{1, heads, dims, len}, 4).transpose(2, 3).value();
  EXPECT_FALSE(WindowedAttentionHeads::prepare(q, k_by_dims, v, scale, &mask).has_value());
}

TEST(Kernels, VariantsGiveReferenceBits) {
  const auto variants = detail::kernel_variants();
  ASSERT_GE(variants.size(), 1u);
  // n covers 0 and values around multiples of 8 and 16, so every tail length is exercised.
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 255, 256, 257, 1000}) {
    auto a = random(Shape{n + 1}, uint32_t(n) + 1);
    auto b = random(Shape{n + 1}, uint32_t(n) + 2);
    // Starting one float into each buffer misaligns the inputs.
    const float* pa = a.data() + 1;  // misaligned start
    const float* pb = b.data() + 1;
    const float dref = detail::dot_ref(pa, pb, n), sref = detail::sum_ref(pa, n);
    for (const auto* k : variants) {
      SCOPED_TRACE(::testing::Message() << k->name << " n=" << n);
      // Every variant must give exactly the scalar reference's bits, not merely close values.
      EXPECT_EQ(k->dot(pa, pb, n), dref);
      EXPECT_EQ(k->sum(pa, n), sref);
    }
  }
  for (size_t m : {1, 2, 3, 4, 5, 9}) {
    for (size_t n : {1, 5, 6, 8, 9, 13}) {
      const size_t k = 37;
      auto a = random(Shape{m, k + 2}, 5);
      auto b = random(Shape{n, k + 3}, 6);
      // Output rows are n + 1 wide while only n columns are computed. The leading dimensions k + 2
      // and k + 3 pad the input rows.
      std::vector<float> want(m * (n + 1), -7.0f), got;
      detail::gemm_nt_ref(a.data(), k + 2, b.data(), k + 3, want.data(), n + 1, m, n, k);
      for (const auto* kv : variants) {
        SCOPED_TRACE(::testing::Message() << kv->name << " " << m << "x" << n);
        got.assign(m * (n + 1), -7.0f);  // sentinel in the column past n stays untouched
        kv->gemm_nt(a.data(), k + 2, b.data(), k + 3, got.data(), n + 1, m, n, k);
        EXPECT_EQ(got, want);
      }
    }
  }
}

// A generation step's product: one row against rows of b that begin anywhere
// in a cache line and may end flush against an inaccessible page.
TEST(Kernels, OneRowProductsGiveReferenceBitsAtEveryOffsetWithinALine) {
  for (size_t k : {16, 48, 1024}) {
    for (size_t n : {1, 7, 8, 9, 17}) {
      // ldb leaves 16 floats between row ends and row starts. floats runs exactly to the end of
      // the last row, so nothing past it is read.
      const size_t ldb = k + 16;
      const size_t floats = (n - 1) * ldb + k;
      const test::GuardedBytes guarded(floats * sizeof(float));
      ASSERT_TRUE(guarded.ok());
      auto a = random(Shape{k}, 11);
      auto src = random(Shape{floats}, 12);
      // Shifts of 0 to 60 bytes in steps of one float cover every float offset within a 64-byte
      // line.
      for (size_t shift = 0; shift < 64; shift += sizeof(float)) {
        // Each placement is tried twice: starting right after an inaccessible page, and ending
        // flush against one, so any read past the last row would fault.
        for (std::byte* at : {guarded.after_guard(shift), guarded.before_guard(floats * sizeof(float), shift)}) {
          auto* b = reinterpret_cast<float*>(at);
          std::copy_n(src.data(), floats, b);
          // One row of n results is computed, and the extra last entry stays as the -7 sentinel in
          // both vectors.
          std::vector<float> want(n + 1, -7.0f);
          detail::gemm_nt_ref(a.data(), k, b, ldb, want.data(), n, 1, n, k);
          for (const auto* kv : detail::kernel_variants()) {
            SCOPED_TRACE(::testing::Message() << kv->name << " k=" << k << " n=" << n << " shift=" << shift);
            std::vector<float> got(n + 1, -7.0f);
            kv->gemm_nt(a.data(), k, b, ldb, got.data(), n, 1, n, k);
            EXPECT_EQ(got, want);
          }
        }
      }
    }
  }
}

TEST(Kernels, ExpVariantsGiveReferenceBitsAndAreAccurate) {
  // The inputs cover both zeros, a tiny negative value, values around -87.3 where float exp
  // results drop below the smallest normal number, larger magnitudes and -inf, plus a dense grid
  // over [-90, 0].
  std::vector<float> xs = {0.0f, -0.0f, -1e-30f, -0.5f, -1.0f, -10.0f, -80.0f, -87.33f, -87.34f, -87.4f, -100.0f,
                           -std::numeric_limits<float>::infinity()};
  for (int i = 0; i < 20000; ++i) xs.push_back(-90.0f * static_cast<float>(i) / 20000.0f);
  for (const auto* k : detail::kernel_variants()) {
    SCOPED_TRACE(k->name);
    for (size_t off : {0, 3}) {
      // Offset 3 starts the data off the vector alignment, so head and tail handling are both
      // exercised.
      std::vector<float> got(xs.begin() + static_cast<long>(off), xs.end());
      k->exp_shifted(got.data(), got.size(), 0.0f);
      for (size_t i = 0; i < got.size(); ++i) {
        const float x = xs[i + off];
        // Every variant must match exp_neg_ref bit for bit.
        ASSERT_EQ(got[i], detail::exp_neg_ref(x)) << x;
        const double want = std::exp(double(x));
        // Accuracy is checked in three tiers: relative 3e-7 from -87 upward, absolute 1e-44 down
        // to kExpMin, and exactly zero below it.
        if (x >= -87.0f) ASSERT_NEAR(got[i], want, 3e-7 * want) << x;
        else if (x >= detail::kExpMin) ASSERT_NEAR(got[i], want, 1e-44) << x;
        else ASSERT_EQ(got[i], 0.0f) << x;
      }
    }
  }
}

}  // namespace
}  // namespace tensor
