#include "gelu.hpp"

#include <cmath>
#include <limits>
#include <bit>

#include <gtest/gtest.h>

#include "layer_scale.hpp"
#include "testing/random_weights.hpp"

namespace vtts::transformer {
namespace {

using tensor::Shape;
using tensor::Tensor;

TEST(GeluTanh, MatchesTheTanhFormula) {
  std::vector<float> xs;
  for (int i = -60; i <= 60; ++i) xs.push_back(static_cast<float>(i) * 0.1f);
  const Tensor x = Tensor::from_span(xs, Shape{xs.size()}).value();
  const auto y = gelu_tanh(x).value().to_vec();
  for (size_t i = 0; i < xs.size(); ++i) {
    const double v = xs[i];
    const double want = 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v)));
    EXPECT_NEAR(y[i], want, 2e-6) << "x = " << v;
  }
}

// The one-pass form keeps the bits of the five tensor operations it fuses,
// on a transposed view and across the pool's split of a large input.
TEST(GeluTanh, OnePassKeepsTheBitsOfTheTensorSteps) {
  testing::Rng rng(5);
  const Tensor big = testing::random_tensor(rng, Shape{16, 2048}, 6.0f);
  const Tensor xs[] = {big, big.narrow(1, 0, 40).value().t().value()};
  for (const Tensor& x : xs) {
    SCOPED_TRACE(x.shape().to_string());
    const Tensor u = x.sqr().value().affine(0.07135482f, 1.595769f).value().mul(x).value();
    const Tensor want = u.sigmoid().value().mul(x).value();
    EXPECT_EQ(gelu_tanh(x).value().to_vec(), want.contiguous().value().to_vec());
  }
}

// Runs with values beyond the vector exponential's range (|x| above about 10,
// infinities, NaN) keep the bits of the tensor steps too, in place as well.
// A NaN input gives a NaN, but which NaN is not part of the contract: the
// steps' last product meets two NaNs, and which one a multiply keeps depends
// on the operand order the compiler picks (Release, Debug and ThreadSanitizer
// builds differ). Every other value keeps its bits.
TEST(GeluTanh, ExtremeInputsKeepTheBitsOfTheTensorSteps) {
  testing::Rng rng(6);
  std::vector<float> v = testing::random_tensor(rng, Shape{4 * 256}, 6.0f).to_vec();
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float extremes[] = {11.0f, -11.0f, 40.0f, -1e4f, 1e30f, -1e30f, std::numeric_limits<float>::max(), inf, -inf,
                            nan,   -nan,   std::bit_cast<float>(0x7FC12345u), std::bit_cast<float>(0xFFC12345u)};
  for (size_t i = 0; i < std::size(extremes); ++i) v[300 + 53 * i] = extremes[i];
  const Tensor x = Tensor::from_vec(v, Shape{v.size()}).value();
  const Tensor u = x.sqr().value().affine(0.07135482f, 1.595769f).value().mul(x).value();
  const auto want = u.sigmoid().value().mul(x).value().to_vec();
  std::vector<float> in_place = v;
  gelu_in_place(in_place.data(), in_place.size(), Gelu::Tanh);
  const std::vector<float> gots[] = {gelu_tanh(x).value().to_vec(), in_place};
  for (const auto& got : gots) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (std::isnan(want[i])) {
        ASSERT_TRUE(std::isnan(got[i])) << "x = " << v[i] << " gave " << got[i];
        continue;
      }
      ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
          << "x = " << v[i] << " (bits " << std::hex << std::bit_cast<uint32_t>(v[i]) << ")";
    }
  }
}

TEST(GeluTanh, Limits) {
  const Tensor x = Tensor::from_vec({0.0f, 30.0f, -8.0f}, Shape{3}).value();
  const auto y = gelu_tanh(x).value().to_vec();
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_FLOAT_EQ(y[1], 30.0f);
  EXPECT_LT(y[2], 0.0f);
  EXPECT_GT(y[2], -1e-6f);
}

TEST(GeluKind, ChoosesTheExactOrTheApproximateForm) {
  const Tensor x = Tensor::from_vec({1.0f}, Shape{1}).value();
  EXPECT_NEAR(gelu(x, Gelu::Erf).value().to_vec()[0], 0.841345, 1e-6);
  EXPECT_NEAR(gelu(x, Gelu::Tanh).value().to_vec()[0], 0.841192, 1e-6);
}

TEST(GeluJson, ReadsTheNameOrTheUnitObject) {
  struct Case {
    std::string_view json;
    std::optional<Gelu> want;
    std::string_view message;  // when refused
  } cases[] = {
      {R"("tanh")", Gelu::Tanh, ""},
      {R"(  "erf" )", Gelu::Erf, ""},
      {R"({"tanh": null})", Gelu::Tanh, ""},
      {"{ \"erf\" :\n null }", Gelu::Erf, ""},
      {R"("Tanh")", std::nullopt, "unknown variant `Tanh`, expected `tanh` or `erf` at line 1 column 6"},
      {R"({"ERF": null})", std::nullopt, "unknown variant `ERF`, expected `tanh` or `erf`"},
      {"3", std::nullopt, "invalid type: integer `3`, expected enum Gelu"},
      {R"({"erf": 1})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {"null", std::nullopt, "invalid type: null, expected enum Gelu"},
      {R"("erf" x)", std::nullopt, "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto g = read_gelu_json(c.json);
    if (c.want) {
      ASSERT_TRUE(g.has_value()) << g.error();
      EXPECT_EQ(*g, *c.want);
    } else {
      ASSERT_FALSE(g.has_value());
      EXPECT_NE(g.error().find(c.message), std::string::npos) << g.error();
    }
  }
}

TEST(LayerScale, ScalesChannelsAndRefusesAnotherLength) {
  testing::WeightBuilder wb;
  wb.set("ls.scale", Tensor::from_vec({2.0f, -1.0f}, Shape{2}).value());
  const auto root = wb.finish();
  auto ls = layer_scale::LayerScale::load(root.pp("ls"), 2).value();
  const Tensor x = Tensor::from_vec({1.0f, 2.0f, 3.0f, 4.0f}, Shape{2, 1, 2}).value();
  EXPECT_EQ(ls.apply(x).value().to_vec(), (std::vector<float>{2.0f, -2.0f, 6.0f, -4.0f}));
  auto bad = layer_scale::LayerScale::load(root.pp("ls"), 3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "shape mismatch for tensor 'ls.scale': expected [3], found [2]");
}

}  // namespace
}  // namespace vtts::transformer
