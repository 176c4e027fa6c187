/*
 * Tests the residual block, the encoder and decoder stages, the resamplers and the dummy
 * quantizer. Each streaming path is checked against a one-pass result, either computed directly
 * with tensor ops or from the same stage run on the whole input. Load rules are checked through
 * their error messages and weight shapes.
 */
#include "seanet.hpp"

#include <cmath>
#include <functional>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "dummy_quantizer.hpp"
#include "resample.hpp"
#include "tensor/ops.hpp"
#include "testing/random_weights.hpp"

namespace vtts::seanet {
namespace {

using tensor::Shape;
using tensor::Tensor;

// Stores a block's weights under the "block.1" and "block.3" names the block reads, with biases.
// The second convolution has kernel 1.
void add_block(testing::WeightBuilder& wb, const std::string& p, uint64_t dim, uint64_t hidden, uint64_t kernel) {
  wb.add(p + ".block.1.conv.weight", Shape{hidden, dim, kernel});
  wb.add(p + ".block.1.conv.bias", Shape{hidden});
  wb.add(p + ".block.3.conv.weight", Shape{dim, hidden, 1});
  wb.add(p + ".block.3.conv.bias", Shape{dim});
}

// Feeds x to step in consecutive time slices of the given lengths and joins the outputs along
// time. Any split that sums to T can then be compared with one pass; for {4, 5} the slices are [0,
// 4) and [4, 9).
Tensor run_chunks(const std::vector<size_t>& chunks, const Tensor& x,
                  const std::function<Tensor(const Tensor&)>& step) {
  std::vector<Tensor> outs;
  size_t at = 0;
  for (size_t len : chunks) {
    outs.push_back(step(x.narrow(2, at, len).value()));
    at += len;
  }
  return tensor::cat(outs, 2).value();
}

TEST(SEANetResnetBlock, CompressMustBeFromOneToDim) {
  struct Case {
    uint64_t compress;
    std::optional<uint64_t> hidden;
  } cases[] = {{1, 4}, {2, 2}, {4, 1}, {0, std::nullopt}, {5, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.compress);
    testing::WeightBuilder wb;
    if (c.hidden) add_block(wb, "r", 4, *c.hidden, 3);
    auto block = SEANetResnetBlock::load(wb.finish().pp("r"), 4, {3, 1}, {1, 1}, c.compress);
    if (c.hidden) {
      ASSERT_TRUE(block.has_value()) << block.error().to_string();
      // The first convolution's weight has hidden output channels, so its first axis shows the
      // computed width.
      EXPECT_EQ(block->convs()[0].weight().dim(0), *c.hidden);
    } else {
      ASSERT_FALSE(block.has_value());
      EXPECT_EQ(block.error().to_string(), fmt::format("the config's SEANet compress is {}; it must be from 1 to 4", c.compress));
    }
  }
}

TEST(SEANetResnetBlock, AddsTheConvolvedBranchAndStreamsLikeOnePass) {
  testing::WeightBuilder wb(5);
  add_block(wb, "r", 4, 2, 3);
  auto block = SEANetResnetBlock::load(wb.finish().pp("r"), 4, {3, 1}, {2, 1}, 2).value();
  const Tensor x = testing::random_tensor(wb.rng(), Shape{1, 4, 9}, 2.0f);

  // x + conv3(elu(conv1(elu(x)))), conv1 causal with dilation 2 (4 zeros in front).
  const Tensor e = x.elu(1.0f).value();
  const Tensor padded = tensor::cat(std::vector<Tensor>{Tensor::zeros(Shape{1, 4, 4}).value(), e}, 2).value();
  const Tensor w1 = wb.at("r.block.1.conv.weight"), b1 = wb.at("r.block.1.conv.bias");
  const Tensor w3 = wb.at("r.block.3.conv.weight"), b3 = wb.at("r.block.3.conv.bias");
  const Tensor h = tensor::conv1d(padded, w1, &b1, {1, 0, 2, 1}).value();
  const Tensor want = x.add(tensor::conv1d(h.elu(1.0f).value(), w3, &b3, {}).value()).value();

  // One chunk, nine single-sample chunks and an uneven split must all match the one-pass
  // reference, each starting from a fresh state.
  for (const auto& chunks : std::vector<std::vector<size_t>>{{9}, std::vector<size_t>(9, 1), {4, 5}}) {
    SCOPED_TRACE(::testing::PrintToString(chunks));
    auto state = block.init_state(1).value();
    ASSERT_EQ(state.convs.size(), 2u);
    EXPECT_EQ(state.convs[1].prev.dim(2), 0u);  // kernel 1 keeps no context
    const Tensor y = run_chunks(chunks, x, [&](const Tensor& c) { return block.forward(c, state).value(); });
    EXPECT_LT(testing::max_abs_diff(y, want), 1e-5f);
  }
}

TEST(DecoderLayer, StageStreamsLikeOnePass) {
  testing::WeightBuilder wb(9);
  wb.add("up.convtr.weight", Shape{4, 2, 4});
  wb.add("up.convtr.bias", Shape{2});
  add_block(wb, "res", 2, 1, 3);
  const auto root = wb.finish();
  // A transposed convolution from 4 to 2 channels with kernel 4 and stride 2, so 6 input frames
  // become the 12 output frames checked below.
  DecoderLayer stage{conv::StreamingConvTranspose1d::load(root.pp("up"), 4, 2, 4, 2, 1, true).value(), {}};
  stage.residual_blocks.push_back(SEANetResnetBlock::load(root.pp("res"), 2, {3, 1}, {1, 1}, 2).value());
  const Tensor x = testing::random_tensor(wb.rng(), Shape{1, 4, 6});
  auto whole_state = init_state(stage, 1).value();
  const Tensor whole = forward(stage, x, whole_state).value();
  EXPECT_EQ(whole.shape(), (Shape{1, 2, 12}));
  auto state = init_state(stage, 1).value();
  // Each single-frame chunk gives 2 frames. The state must carry the overlap into the next chunk
  // for the joined output to match one pass.
  const Tensor y = run_chunks(std::vector<size_t>(6, 1), x, [&](const Tensor& c) { return forward(stage, c, state).value(); });
  EXPECT_LT(testing::max_abs_diff(y, whole), 1e-6f);
}

TEST(EncoderLayer, StageStreamsLikeOnePass) {
  testing::WeightBuilder wb(10);
  add_block(wb, "res", 2, 2, 3);
  wb.add("down.conv.weight", Shape{4, 2, 4});
  wb.add("down.conv.bias", Shape{4});
  const auto root = wb.finish();
  // A downsampling convolution with kernel 4 and stride 2, so 8 frames become the 4 checked below.
  EncoderLayer stage{{}, conv::StreamingConv1d::load(root.pp("down"), 2, 4, 4, 2, 1, false, 1, true).value()};
  stage.residual_blocks.push_back(SEANetResnetBlock::load(root.pp("res"), 2, {3, 1}, {1, 1}, 1).value());
  const Tensor x = testing::random_tensor(wb.rng(), Shape{2, 2, 8});
  auto whole_state = init_state(stage, 2).value();
  const Tensor whole = forward(stage, x, whole_state).value();
  EXPECT_EQ(whole.shape(), (Shape{2, 4, 4}));
  auto state = init_state(stage, 2).value();
  // The uneven split {2, 2, 4} checks that the residual and downsampling states carry context
  // across chunk boundaries.
  const Tensor y = run_chunks({2, 2, 4}, x, [&](const Tensor& c) { return forward(stage, c, state).value(); });
  EXPECT_LT(testing::max_abs_diff(y, whole), 1e-6f);
}

// With a constant input and its first sample repeated as left context, every output frame sees 2
// stride samples of 0.5. Each output therefore equals 0.5 times the sum of that filter's taps.
TEST(ConvDownsample1d, ConstantSignalUsesTheConstantAsLeftContext) {
  const uint64_t stride = 3;
  testing::WeightBuilder wb(12);
  const Tensor w = wb.add("ds.conv.conv.weight", Shape{2, 1, 2 * stride});
  auto ds = resample::ConvDownsample1d::load(wb.finish().pp("ds"), stride, 1, 2, false).value();
  const Tensor x = Tensor::full(Shape{1, 1, 4 * stride}, 0.5f).value();
  const Tensor y = ds.forward_no_state(x).value();
  ASSERT_EQ(y.shape(), (Shape{1, 2, 4}));
  const auto wv = w.to_vec();
  for (size_t o = 0; o < 2; ++o) {
    double sum = 0;
    for (size_t k = 0; k < 2 * stride; ++k) sum += wv[o * 2 * stride + k];
    // With weight layout (2, 1, 6), filter o's taps start at o * 6.
    for (size_t f = 0; f < 4; ++f) EXPECT_NEAR(y.to_vec()[o * 4 + f], 0.5 * sum, 1e-6);
  }
  // Channel-wise: one filter per channel.
  testing::WeightBuilder wb2;
  // Channel-wise loading reads a weight of shape (out_dim, 1, 2 stride), so 3 channels with stride
  // 2 give (3, 1, 4).
  wb2.add("ds.conv.conv.weight", Shape{3, 1, 4});
  EXPECT_TRUE(resample::ConvDownsample1d::load(wb2.finish().pp("ds"), 2, 3, 3, true).has_value());
}

TEST(ConvTrUpsample1d, EachFrameBecomesStrideFrames) {
  testing::WeightBuilder wb(13);
  wb.add("up.convtr.convtr.weight", Shape{3, 1, 4});
  auto up = resample::ConvTrUpsample1d::load(wb.finish().pp("up"), 2, 3).value();
  auto state = up.init_state(1).value();
  // Stride 2 turns one frame into 2. Kernel 4 leaves 2 samples of overlap, which are kept in the
  // state's tail.
  const Tensor y = up.forward(testing::random_tensor(wb.rng(), Shape{1, 3, 1}), state).value();
  EXPECT_EQ(y.shape(), (Shape{1, 3, 2}));
  EXPECT_EQ(state.tail.shape(), (Shape{1, 3, 2}));
}

TEST(DummyQuantizer, ProjectsWithTheBiasOnlyWhenStored) {
  testing::WeightBuilder wb(14);
  // A (3, 2, 1) weight is a one-tap convolution from 2 to 3 channels, so the projection is a
  // per-frame matrix product.
  const Tensor w = wb.add("a.output_proj.weight", Shape{3, 2, 1});
  wb.add("b.output_proj.weight", Shape{3, 2, 1});
  const Tensor bias = wb.add("b.output_proj.bias", Shape{3});
  // b gets the same weight as a, so the two projections differ only by the bias.
  wb.set("b.output_proj.weight", w);
  const auto root = wb.finish();
  auto plain = dummy_quantizer::DummyQuantizer::load(root.pp("a"), 2, 3).value();
  auto biased = dummy_quantizer::DummyQuantizer::load(root.pp("b"), 2, 3).value();
  EXPECT_FALSE(plain.bias().has_value());
  const Tensor x = testing::random_tensor(wb.rng(), Shape{1, 2, 5});
  const Tensor p = plain.project(x).value();
  const Tensor b = biased.project(x).value();
  ASSERT_EQ(p.shape(), (Shape{1, 3, 5}));
  const auto pv = p.to_vec(), bv = b.to_vec(), xv = x.to_vec(), wv = w.to_vec(), biv = bias.to_vec();
  for (size_t o = 0; o < 3; ++o)
    for (size_t t = 0; t < 5; ++t) {
      // x is (1, 2, 5), so channel 0 of frame t is xv[t] and channel 1 is xv[5 + t].
      EXPECT_NEAR(pv[o * 5 + t], wv[o * 2] * xv[t] + wv[o * 2 + 1] * xv[5 + t], 1e-6);
      EXPECT_NEAR(bv[o * 5 + t], pv[o * 5 + t] + biv[o], 1e-6);
    }
}

}  // namespace
}  // namespace vtts::seanet
