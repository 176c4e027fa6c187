/*
 * Tests the flow head and its parts against their formulas. Each test builds synthetic weights
 * with a WeightBuilder, loads them through the real loaders and runs the loaded modules. The main
 * test compares every output with Reference, a double-precision re-derivation that reads the same
 * builder back, so both sides use one set of weights. The other tests check exact identities and
 * bit equality between memory layouts. They also check that the two time norms differ, that bad
 * widths, missing tensors and missing times produce the expected errors, and how the norm name is
 * parsed from JSON.
 */
#include "mlp.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "testing/random_weights.hpp"

namespace vtts::mlp {
namespace {

using tensor::Shape;
using tensor::Tensor;

// Widths and counts shared by add_head, load_head and Reference, so all three agree on tensor
// shapes; the small defaults keep the reference's scalar loops cheap.
struct HeadConfig {
  uint64_t in = 4, c = 8, out = 4, cond = 6, blocks = 2, times = 2;
  TimeRmsNorm norm = TimeRmsNorm::Rms;
};

// The weight is stored out-major as {out, in}, which is why Reference::linear reads element (o, i)
// at w[o * in + i].
void add_linear(testing::WeightBuilder& wb, const std::string& p, uint64_t in, uint64_t out) {
  wb.add(p + ".weight", Shape{out, in}, 1.0f / std::sqrt(static_cast<float>(in)));
  wb.add(p + ".bias", Shape{out}, 0.2f);
}

// The first time-embedder linear takes 256 inputs because Reference::embed feeds it the cosines
// and then the sines of 128 frequencies. Block modulation is 3 * c wide, read by Reference as
// shift, scale and gate thirds; the final layer's is 2 * c, shift and scale only.
void add_head(testing::WeightBuilder& wb, const HeadConfig& h) {
  for (uint64_t k = 0; k < h.times; ++k) {
    const std::string p = "f.time_embed." + std::to_string(k);
    add_linear(wb, p + ".mlp.0", 256, h.c);
    add_linear(wb, p + ".mlp.2", h.c, h.c);
    wb.add(p + ".mlp.3.alpha", Shape{h.c}, 1.0f);
    wb.add(p + ".freqs", Shape{128}, 3.0f);
  }
  add_linear(wb, "f.cond_embed", h.cond, h.c);
  add_linear(wb, "f.input_proj", h.in, h.c);
  for (uint64_t l = 0; l < h.blocks; ++l) {
    const std::string p = "f.res_blocks." + std::to_string(l);
    wb.add(p + ".in_ln.weight", Shape{h.c}, 1.0f);
    wb.add(p + ".in_ln.bias", Shape{h.c}, 0.2f);
    add_linear(wb, p + ".mlp.0", h.c, h.c);
    add_linear(wb, p + ".mlp.2", h.c, h.c);
    add_linear(wb, p + ".adaLN_modulation.1", h.c, 3 * h.c);
  }
  add_linear(wb, "f.final_layer.linear", h.c, h.out);
  add_linear(wb, "f.final_layer.adaLN_modulation.1", h.c, 2 * h.c);
}

// Passes the config to the loader in its argument order (in, c, out, cond, blocks, times, norm),
// under the "f" prefix that add_head uses.
SimpleMLPAdaLN load_head(const tensor::WeightPath& root, const HeadConfig& h) {
  auto head = SimpleMLPAdaLN::load(root.pp("f"), h.in, h.c, h.out, h.cond, h.blocks, h.times, h.norm);
  EXPECT_TRUE(head.has_value()) << head.error().to_string();
  return std::move(*head);
}

// The head straight from its formulas, in double precision, for one batch row.
class Reference {
 public:
  // Holds the builder by reference, so a Reference must not outlive the WeightBuilder it reads.
  Reference(const testing::WeightBuilder& wb, const HeadConfig& h) : wb_(wb), h_(h) {}

  // hx starts as the input projection and y as the cond embedding plus the mean of the time
  // embeddings. silu(y) then drives every block's and the final layer's modulation. Each block
  // layer-normalises hx, applies (1 + scale) and shift, runs the two-layer MLP and adds the gated
  // result back into hx.
  std::vector<double> forward(const std::vector<double>& cond, const std::vector<double>& times,
                              const std::vector<double>& x) const {
    std::vector<double> hx = linear("f.input_proj", x);
    std::vector<double> y = linear("f.cond_embed", cond);
    // With no time embedders the conditioning is the cond embedding alone, and `times` is never
    // read.
    if (h_.times > 0) {
      std::vector<double> s(h_.c, 0.0);
      for (size_t k = 0; k < h_.times; ++k) {
        const auto e = embed(k, times[k]);
        for (size_t i = 0; i < h_.c; ++i) s[i] += e[i];
      }
      for (size_t i = 0; i < h_.c; ++i) y[i] += s[i] / static_cast<double>(h_.times);
    }
    const auto sy = silu(y);
    for (size_t l = 0; l < h_.blocks; ++l) {
      const std::string p = "f.res_blocks." + std::to_string(l);
      const auto m = linear(p + ".adaLN_modulation.1", sy);
      auto n = layer_norm(hx, v(p + ".in_ln.weight"), v(p + ".in_ln.bias"));
      // The first third of m is the shift and the second is the scale; the 1.0 + scale form means
      // an all-zero modulation leaves the normalised value unchanged.
      for (size_t i = 0; i < h_.c; ++i) n[i] = n[i] * (1.0 + m[h_.c + i]) + m[i];
      const auto f = linear(p + ".mlp.2", silu(linear(p + ".mlp.0", n)));
      // The gate third multiplies the residual update, so a zero gate leaves hx exactly as it was,
      // which the ResBlock zero-gate test relies on.
      for (size_t i = 0; i < h_.c; ++i) hx[i] += m[2 * h_.c + i] * f[i];
    }
    const auto m = linear("f.final_layer.adaLN_modulation.1", sy);
    // The final layer normalises with unit gain and zero bias instead of loaded parameters,
    // matching the FinalLayer built from ones and zeros in the in-place test.
    auto n = layer_norm(hx, std::vector<double>(h_.c, 1.0), std::vector<double>(h_.c, 0.0));
    for (size_t i = 0; i < h_.c; ++i) n[i] = n[i] * (1.0 + m[h_.c + i]) + m[i];
    return linear("f.final_layer.linear", n);
  }

  // Builds the 256-wide sinusoidal input for embedder k (cosines in [0, 128), sines in [128,
  // 256)), runs its MLP and divides by a spread chosen by the norm.
  std::vector<double> embed(size_t k, double t) const {
    const std::string p = "f.time_embed." + std::to_string(k);
    const auto freqs = v(p + ".freqs");
    std::vector<double> e(256);
    for (size_t i = 0; i < 128; ++i) {
      // The angle is formed from float-rounded operands and rounded to float before cos and sin
      // are taken in double.
      const float a = static_cast<float>(t) * static_cast<float>(freqs[i]);
      e[i] = std::cos(a);
      e[128 + i] = std::sin(a);
    }
    auto hh = linear(p + ".mlp.2", silu(linear(p + ".mlp.0", e)));
    const double d = static_cast<double>(h_.c);
    double spread = 0.0;
    // Rms uses the mean square, dividing by D. RmsVar uses the unbiased variance around the mean,
    // dividing by D - 1, so it needs D >= 2. For hh = {1, -1}: Rms gives 1, while RmsVar has mean
    // 0 and gives (1 + 1) / 1 = 2.
    if (h_.norm == TimeRmsNorm::Rms) {
      for (double x : hh) spread += x * x / d;
    } else {
      double mean = 0.0;
      for (double x : hh) mean += x / d;
      for (double x : hh) spread += (x - mean) * (x - mean) / (d - 1.0);
    }
    const auto alpha = v(p + ".mlp.3.alpha");
    // The small epsilon keeps an all-zero hh finite; each channel is then scaled by its own alpha.
    for (size_t i = 0; i < h_.c; ++i) hh[i] = hh[i] / std::sqrt(spread + 1e-5) * alpha[i];
    return hh;
  }

 private:
  std::vector<double> v(const std::string& name) const {
    const auto f = wb_.at(name).to_vec();
    return {f.begin(), f.end()};
  }
  // The output length comes from the bias size and the input length from x, so no widths need
  // passing.
  std::vector<double> linear(const std::string& p, const std::vector<double>& x) const {
    const auto w = v(p + ".weight"), b = v(p + ".bias");
    std::vector<double> y(b);
    for (size_t o = 0; o < b.size(); ++o)
      for (size_t i = 0; i < x.size(); ++i) y[o] += w[o * x.size() + i] * x[i];
    return y;
  }
  // Computes x * sigmoid(x), written as x / (1 + e^-x).
  static std::vector<double> silu(std::vector<double> x) {
    for (double& e : x) e = e / (1.0 + std::exp(-e));
    return x;
  }
  // Uses the population variance (dividing by n) and epsilon 1e-6, unlike the time norm's 1e-5.
  static std::vector<double> layer_norm(const std::vector<double>& x, const std::vector<double>& g,
                                        const std::vector<double>& b) {
    double mean = 0.0, var = 0.0;
    for (double e : x) mean += e / static_cast<double>(x.size());
    for (double e : x) var += (e - mean) * (e - mean) / static_cast<double>(x.size());
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + 1e-6) * g[i] + b[i];
    return y;
  }

  const testing::WeightBuilder& wb_;
  HeadConfig h_;
};

// Copies row r of a 2-D tensor from its logical-order values: for width w the row spans [r * w, (r
// + 1) * w).
std::vector<double> row(const Tensor& t, size_t r) {
  const auto v = t.to_vec();
  const size_t w = t.dim(-1);
  return {v.begin() + static_cast<long>(r * w), v.begin() + static_cast<long>((r + 1) * w)};
}

// Covers both time norms and the zero-embedder and zero-block edge cases. Each case reseeds the
// builder with 17, so its weights depend only on its config. Three batch rows are compared one by
// one with a tolerance that absorbs float versus double rounding.
TEST(SimpleMLPAdaLN, MatchesTheFormulas) {
  HeadConfig var;
  var.norm = TimeRmsNorm::RmsVar;
  HeadConfig no_times;
  no_times.times = 0;
  HeadConfig no_blocks;
  no_blocks.blocks = 0;
  struct Case {
    const char* name;
    HeadConfig h;
  } cases[] = {{"rms", HeadConfig{}}, {"rms_var", var}, {"no time embedders", no_times}, {"no blocks", no_blocks}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WeightBuilder wb(17);
    add_head(wb, c.h);
    const auto head = load_head(wb.finish(), c.h);
    const Tensor cond = testing::random_tensor(wb.rng(), Shape{3, c.h.cond}, 1.0f);
    const Tensor x = testing::random_tensor(wb.rng(), Shape{3, c.h.in}, 1.0f);
    const Tensor s = Tensor::from_vec({0.0f, 0.25f, 0.5f}, Shape{3, 1}).value();
    const Tensor t = Tensor::from_vec({0.25f, 0.5f, 1.0f}, Shape{3, 1}).value();
    // Time tensors are passed only when the head has embedders; each holds one value per batch
    // row.
    const std::vector<Tensor> times = c.h.times ? std::vector<Tensor>{s, t} : std::vector<Tensor>{};
    const Tensor y = head.forward(cond, times, x).value();
    ASSERT_EQ(y.shape(), (Shape{3, c.h.out}));
    const Reference ref(wb, c.h);
    const auto sv = s.to_vec(), tv = t.to_vec();
    for (size_t r = 0; r < 3; ++r) {
      // The reference always gets both time values for the row but reads only as many as h.times.
      const auto want = ref.forward(row(cond, r), {sv[r], tv[r]}, row(x, r));
      const auto got = row(y, r);
      for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << "row " << r << " col " << i;
    }
  }
}

// With no embedders, a non-empty time list of 9s must give exactly the same bits as an empty one.
TEST(SimpleMLPAdaLN, WithoutTimeEmbeddersTimesAreIgnored) {
  HeadConfig h;
  h.times = 0;
  testing::WeightBuilder wb(3);
  add_head(wb, h);
  const auto head = load_head(wb.finish(), h);
  const Tensor cond = testing::random_tensor(wb.rng(), Shape{1, h.cond});
  const Tensor x = testing::random_tensor(wb.rng(), Shape{1, h.in});
  const std::vector<Tensor> junk{Tensor::full(Shape{1, 1}, 9.0f).value()};
  EXPECT_EQ(head.forward(cond, {}, x).value().to_vec(), head.forward(cond, junk, x).value().to_vec());
}

TEST(ResBlock, ZeroGateMakesTheBlockTheIdentity) {
  HeadConfig h;
  testing::WeightBuilder wb(8);
  add_head(wb, h);
  // Zero the gate third of the modulation of block 0.
  auto w = wb.at("f.res_blocks.0.adaLN_modulation.1.weight").to_vec();
  auto b = wb.at("f.res_blocks.0.adaLN_modulation.1.bias").to_vec();
  // The weight is {3c, c} row-major, so the gate rows start at element 2c * c; the bias gate
  // starts at 2c.
  std::fill(w.begin() + 2 * h.c * h.c, w.end(), 0.0f);
  std::fill(b.begin() + 2 * h.c, b.end(), 0.0f);
  wb.set("f.res_blocks.0.adaLN_modulation.1.weight", Tensor::from_vec(w, Shape{3 * h.c, h.c}).value());
  wb.set("f.res_blocks.0.adaLN_modulation.1.bias", Tensor::from_vec(b, Shape{3 * h.c}).value());
  const auto root = wb.finish();
  const auto p = root.pp("f").pp("res_blocks").pp("0");
  const ResBlock block{p.get("in_ln.weight", Shape{h.c}).value(), p.get("in_ln.bias", Shape{h.c}).value(),
                       Linear::load(p.pp("mlp.0"), h.c, h.c).value(), Linear::load(p.pp("mlp.2"), h.c, h.c).value(),
                       Linear::load(p.pp("adaLN_modulation.1"), h.c, 3 * h.c).value()};
  const Tensor x = testing::random_tensor(wb.rng(), Shape{2, h.c});
  const Tensor y = testing::random_tensor(wb.rng(), Shape{2, h.c});
  // Compared exactly, not within a tolerance: a zero gate must add exactly nothing to x.
  EXPECT_EQ(block.forward(x, y).value().to_vec(), x.to_vec());
}

// The head's blocks read the modulation in place when x is a contiguous
// matrix; any other layout takes the general operations. Both give the same bits.
TEST(ResBlock, InPlaceModulationKeepsTheGeneralOperationsBits) {
  HeadConfig h;
  h.c = 40;  // whole vectors and a tail
  testing::WeightBuilder wb(21);
  add_head(wb, h);
  const auto root = wb.finish().pp("f");
  const auto p = root.pp("res_blocks").pp("0");
  const ResBlock block{p.get("in_ln.weight", Shape{h.c}).value(), p.get("in_ln.bias", Shape{h.c}).value(),
                       Linear::load(p.pp("mlp.0"), h.c, h.c).value(), Linear::load(p.pp("mlp.2"), h.c, h.c).value(),
                       Linear::load(p.pp("adaLN_modulation.1"), h.c, 3 * h.c).value()};
  const auto fl = root.pp("final_layer");
  const FinalLayer final_layer{Tensor::ones(Shape{h.c}).value(), Tensor::zeros(Shape{h.c}).value(),
                               Linear::load(fl.pp("linear"), h.c, h.out).value(),
                               Linear::load(fl.pp("adaLN_modulation.1"), h.c, 2 * h.c).value()};
  const Tensor x = testing::random_tensor(wb.rng(), Shape{3, h.c}, 2.0f);
  // The same values as a transposed view: not contiguous.
  const Tensor x_strided = Tensor::from_vec(x.to_vec(), Shape{3, h.c}).value().t().value().contiguous().value()
                               .t().value();
  // Guards the premise: without a genuinely non-contiguous view holding the same values, both
  // calls would take the same path.
  ASSERT_FALSE(x_strided.is_contiguous());
  ASSERT_EQ(x_strided.to_vec(), x.to_vec());
  const Tensor y = testing::random_tensor(wb.rng(), Shape{3, h.c}, 2.0f);
  // forward_activated takes silu(y) precomputed; its bits must match forward applied to the raw y.
  const Tensor sy = y.silu().value();
  const auto want = block.forward(x_strided, y).value().to_vec();
  EXPECT_EQ(block.forward(x, y).value().to_vec(), want);
  EXPECT_EQ(block.forward_activated(x, sy).value().to_vec(), want);
  const auto want_final = final_layer.forward(x_strided, y).value().to_vec();
  EXPECT_EQ(final_layer.forward_activated(x, sy).value().to_vec(), want_final);
}

TEST(TimestepEmbedder, RmsAndRmsVarDiffer) {
  HeadConfig h;
  testing::WeightBuilder wb(6);
  add_head(wb, h);
  const auto root = wb.finish();
  const auto p = root.pp("f").pp("time_embed").pp("0");
  const auto rms = TimestepEmbedder::load(p, h.c, TimeRmsNorm::Rms).value();
  const auto var = TimestepEmbedder::load(p, h.c, TimeRmsNorm::RmsVar).value();
  // A zero-mean input still differs: the unbiased variance divides by D - 1.
  const Tensor zero_mean = Tensor::from_vec({1, -1, 2, -2, 3, -3, 0.5f, -0.5f}, Shape{1, 8}).value();
  // For this input the squares sum to 28.5, so Rms divides by sqrt(28.5 / 8) = sqrt(3.5625) and
  // RmsVar by sqrt(28.5 / 7) ≈ sqrt(4.071), a ratio of about 1.07.
  EXPECT_GT(testing::max_abs_diff(rms.normalize(zero_mean).value(), var.normalize(zero_mean).value()), 1e-3f);
}

TEST(SimpleMLPAdaLN, RefusesWidthsThatWouldDivideByZeroAndMissingTimes) {
  HeadConfig h;
  testing::WeightBuilder wb;
  add_head(wb, h);
  const auto root = wb.finish();
  // Width 0 is refused for any norm, since Rms would divide by D = 0; width 1 is refused only for
  // rms_var, whose D - 1 is 0.
  auto zero = SimpleMLPAdaLN::load(root.pp("f"), 4, 0, 4, 6, 2, 2, TimeRmsNorm::Rms);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().to_string(), "the config's flow head width is 0; it needs at least one channel");
  auto single = SimpleMLPAdaLN::load(root.pp("f"), 4, 1, 4, 6, 2, 2, TimeRmsNorm::RmsVar);
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().to_string(),
            "the config's flow head width is 1; the \"rms_var\" time norm needs at least 2 channels");
  const auto head = load_head(root, h);
  // A head with two embedders given no times fails rather than treating the time term as absent.
  auto missing = head.forward(Tensor::zeros(Shape{1, 6}).value(), {}, Tensor::zeros(Shape{1, 4}).value());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "the flow head has 2 time embedders but was given no times");
  // Removing one tensor makes loading fail with its full dotted path.
  wb.remove("f.res_blocks.1.mlp.2.bias");
  auto incomplete = SimpleMLPAdaLN::load(wb.finish().pp("f"), 4, 8, 4, 6, 2, 2, TimeRmsNorm::Rms);
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(incomplete.error().to_string(), "tensor 'f.res_blocks.1.mlp.2.bias' not found");
}

// Accepts either a bare string or an object whose only key is the variant name with a null value;
// names are case-sensitive.
TEST(TimeRmsNormJson, ReadsTheNameOrTheUnitObject) {
  EXPECT_EQ(read_time_rms_norm_json(R"("rms")").value(), TimeRmsNorm::Rms);
  EXPECT_EQ(read_time_rms_norm_json(R"({"rms_var": null})").value(), TimeRmsNorm::RmsVar);
  auto bad = read_time_rms_norm_json(R"("RMS")");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "unknown variant `RMS`, expected `rms` or `rms_var` at line 1 column 5");
}

}  // namespace
}  // namespace vtts::mlp
