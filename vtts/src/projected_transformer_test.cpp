/*
 * Tests ProjectedTransformer against a reference stack built from the same random weights. With no
 * projections, the output must match the stack run on the transposed input. With projections, only
 * outputs whose width differs from d_model may be projected. A missing projection weight must fail
 * load with its full name.
 */
#include "projected_transformer.hpp"

#include <gtest/gtest.h>

#include "tensor/ops.hpp"
#include "testing/random_weights.hpp"
#include "testing/transformer_reference.hpp"

namespace vtts::transformer {
namespace {

using tensor::Shape;
using tensor::Tensor;

// The codec-attention configuration shared by every test: a context of 4 with layer scale on. The
// other sizes come from StackConfig, and the tests' shapes take d_model as 16.
testing::StackConfig codec_config() {
  testing::StackConfig c;
  c.mimi = true;
  c.context = 4;
  c.layer_scale = true;
  return c;
}

// Loads under "p" with layer scale 0.01 and reports the load error if loading fails.
ProjectedTransformer load(const tensor::WeightPath& root, uint64_t input_dim, std::vector<uint64_t> outputs) {
  const auto c = codec_config();
  auto p = ProjectedTransformer::load(root.pp("p"), input_dim, outputs, c.d_model, c.num_heads, c.num_layers, 0.01,
                                      c.max_period, c.context, c.dim_feedforward);
  EXPECT_TRUE(p.has_value()) << p.error().to_string();
  return std::move(*p);
}

// Input and output widths both equal d_model, so no projection is read. Whichever path forward
// takes must match the reference taken on the time-major input.
TEST(ProjectedTransformer, WithoutProjectionsMovesTheChannelAxisBack) {
  testing::WeightBuilder wb(41);
  testing::add_stack_weights(wb, "p.transformer", codec_config());
  const auto p = load(wb.finish(), 16, {16});
  EXPECT_FALSE(p.input_proj().has_value());
  const Tensor x = testing::random_tensor(wb.rng(), Shape{1, 16, 6}, 1.0f);
  auto state = p.transformer().init_state(1, 0).value();
  const auto ys = p.forward(x, state).value();
  ASSERT_EQ(ys.size(), 1u);
  ASSERT_EQ(ys[0].shape(), (Shape{1, 16, 6}));
  // The reference works on (batch, T, C) rows, so the output is transposed the same way before the
  // element-wise comparison.
  const auto want = testing::reference_stack(wb, "p.transformer", codec_config(),
                                             x.transpose(1, 2).value().contiguous().value());
  const auto got = ys[0].transpose(1, 2).value().contiguous().value().to_vec();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << i;
}

// Input width 3 forces an input projection. Output widths {16, 24} leave output 0 unprojected and
// project output 1 with the (24, 16) weight stored under index 1.
TEST(ProjectedTransformer, ProjectsInputAndOnlyTheOutputsOfOtherWidths) {
  testing::WeightBuilder wb(42);
  testing::add_stack_weights(wb, "p.transformer", codec_config());
  const Tensor in_w = wb.add("p.input_proj.weight", Shape{16, 3});
  const Tensor out_w = wb.add("p.output_proj.1.weight", Shape{24, 16});
  const auto p = load(wb.finish(), 3, {16, 24});
  ASSERT_TRUE(p.input_proj().has_value());
  ASSERT_EQ(p.output_projs().size(), 2u);
  EXPECT_FALSE(p.output_projs()[0].has_value());
  const Tensor x = testing::random_tensor(wb.rng(), Shape{2, 3, 5}, 1.0f);
  auto state = p.transformer().init_state(2, 0).value();
  const auto ys = p.forward(x, state).value();
  ASSERT_EQ(ys.size(), 2u);
  EXPECT_EQ(ys[0].shape(), (Shape{2, 16, 5}));
  EXPECT_EQ(ys[1].shape(), (Shape{2, 24, 5}));
  // Output 1 is output 0 projected; output 0 is the stack on the projected input.
  const Tensor y0 = ys[0].transpose(1, 2).value();
  // Output 1 is checked as output 0 passed through out_w and put back channel-first, which also
  // shows both outputs come from one run of the stack.
  EXPECT_LT(testing::max_abs_diff(tensor::linear(y0, out_w).value().transpose(1, 2).value().contiguous().value(), ys[1]),
            1e-6f);
  const Tensor projected = tensor::linear(x.transpose(1, 2).value(), in_w).value();
  const auto want = testing::reference_stack(wb, "p.transformer", codec_config(), projected);
  const auto got = y0.contiguous().value().to_vec();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << i;
}

// Output widths {16, 8} need "output_proj.1.weight", which the builder never adds, so load must
// fail and name that key.
TEST(ProjectedTransformer, LoadNamesAMissingProjection) {
  testing::WeightBuilder wb(43);
  testing::add_stack_weights(wb, "p.transformer", codec_config());
  const auto root = wb.finish();
  const auto c = codec_config();
  const std::vector<uint64_t> outs{16, 8};
  auto p = ProjectedTransformer::load(root.pp("p"), 16, outs, c.d_model, c.num_heads, c.num_layers, 0.01,
                                      c.max_period, c.context, c.dim_feedforward);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().to_string(), "tensor 'p.output_proj.1.weight' not found");
}

}  // namespace
}  // namespace vtts::transformer
