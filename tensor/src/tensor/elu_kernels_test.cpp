#include "tensor/detail/elu_kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "tensor/detail/kernels.hpp"
#include "tensor/tensor.hpp"

namespace tensor {
namespace {

// Every 4099th bit pattern (all signs, exponents, NaN payloads) plus the edges.
std::vector<float> sweep() {
  std::vector<float> xs;
  for (uint64_t u = 0; u < (uint64_t{1} << 32); u += 4099) xs.push_back(std::bit_cast<float>(static_cast<uint32_t>(u)));
  const float inf = std::numeric_limits<float>::infinity();
  for (float v : {0.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), -1e-30f, -17.0f, -88.0f, -88.1f,
                  -103.5f, -104.0f, -1e30f, 1e-30f, 88.0f, 3.0e38f})
    xs.push_back(v);
  return xs;
}

// Alpha 1 (the codec's) and another, out of place and in place, aligned and
// with a tail.
TEST(EluKernels, VariantsGiveReferenceBits) {
  const auto xs = sweep();
  for (float alpha : {1.5f, 1.0f}) {
    std::vector<float> want(xs.size());
    detail::elu_ref(xs.data(), want.data(), xs.size(), alpha);
    for (const auto* k : detail::kernel_variants()) {
      SCOPED_TRACE(k->name);
      for (size_t off : {0, 3})
        for (bool in_place : {false, true}) {
          SCOPED_TRACE(testing::Message() << "alpha " << alpha << " offset " << off << " in place " << in_place);
          std::vector<float> got(xs.size() - off, -7.0f);
          if (in_place) {
            std::copy(xs.begin() + static_cast<ptrdiff_t>(off), xs.end(), got.begin());
            k->elu(got.data(), got.data(), got.size(), alpha);
          } else {
            k->elu(xs.data() + off, got.data(), got.size(), alpha);
          }
          for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i + off])) << xs[i + off];
        }
    }
  }
}

// Every length up to a few groups of vectors, so every size of the last
// group: the reference's bits, nothing written past the end.
TEST(EluKernels, EveryTailLengthGivesReferenceBitsAndStopsAtTheEnd) {
  const auto all = sweep();
  std::vector<float> xs;  // signs, magnitudes and NaNs mixed
  for (size_t i = 0; i < 160; ++i) xs.push_back(all[i * 104729 % all.size()]);
  constexpr float kSentinel = -7.0f;
  for (const auto* k : detail::kernel_variants()) {
    SCOPED_TRACE(k->name);
    for (size_t n = 0; n <= 140; ++n) {
      SCOPED_TRACE(n);
      const float* x = xs.data() + n % 19;
      std::vector<float> want(n);
      detail::elu_ref(x, want.data(), n, 1.0f);
      std::vector<float> got(n + 16, kSentinel);
      k->elu(x, got.data(), n, 1.0f);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << i;
      for (size_t i = n; i < got.size(); ++i) ASSERT_EQ(got[i], kSentinel) << i;
      std::copy(x, x + n, got.begin());
      k->elu(got.data(), got.data(), n, 1.0f);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << i;
    }
  }
}

// The exponential kernels over their whole range (the sweep's values inside
// it), in place and with a tail; the reference is exp_f32 and, on this
// machine's C library, expf itself.
TEST(ExpKernels, VariantsGiveReferenceBitsOverTheRange) {
  std::vector<float> xs;
  for (float x : sweep())
    if (x >= detail::kExpF32Min && x <= detail::kExpF32Max) xs.push_back(x);
  xs.push_back(detail::kExpF32Min);
  xs.push_back(detail::kExpF32Max);
  std::vector<float> want(xs.size());
  detail::exp_ref(xs.data(), want.data(), xs.size());
  for (size_t i = 0; i < xs.size(); ++i) ASSERT_EQ(want[i], detail::exp_f32(xs[i]));
  for (const auto* k : detail::kernel_variants()) {
    SCOPED_TRACE(k->name);
    for (size_t off : {0, 3}) {
      std::vector<float> got(xs.begin() + static_cast<ptrdiff_t>(off), xs.end());
      k->exp(got.data(), got.data(), got.size());
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i + off])) << xs[i + off];
    }
  }
}

TEST(EluKernels, ReferenceIsElu) {
  for (float x : sweep()) {
    float y;
    detail::elu_ref(&x, &y, 1, 1.5f);
    if (std::isnan(x)) {
      EXPECT_TRUE(std::isnan(y));
    } else if (x > 0.0f) {
      EXPECT_EQ(y, x);
    } else {
      // exp to within one rounding; exp(x) - 1 is then rounded once more.
      const double want = 1.5 * std::expm1(static_cast<double>(x));
      ASSERT_NEAR(y, want, 1.5 * (1.2e-7 * std::exp(static_cast<double>(x)) + 6e-8 * std::fabs(want)) + 1e-45) << x;
    }
  }
  EXPECT_EQ(detail::exp_f32(0.0f), 1.0f);
  EXPECT_EQ(detail::exp_f32(1.0f), std::exp(1.0f));
}

TEST(EluKernels, TensorEluUsesTheKernelOnAnyLayout) {
  std::vector<float> v;
  for (int i = 0; i < 70000; ++i) v.push_back(static_cast<float>(i % 997) * 0.02f - 12.0f);
  const Tensor x = Tensor::from_vec(v, Shape{2, 35000}).value();
  std::vector<float> want(v.size());
  detail::elu_ref(v.data(), want.data(), v.size(), 1.0f);
  EXPECT_EQ(x.elu(1.0f).value().to_vec(), want);
  // A transposed view: the same values, transposed.
  const Tensor xt = x.reshape(Shape{350, 200}).value().t().value();
  const auto yt = xt.elu(1.0f).value();
  ASSERT_EQ(yt.shape(), (Shape{200, 350}));
  EXPECT_EQ(yt.t().value().contiguous().value().to_vec(), want);
}

}  // namespace
}  // namespace tensor
