/*
 * Tests the streaming convolutions against direct double-precision reference loops. A stream cut
 * into chunks must give the output of one pass over the whole signal, and fused ELU steps and
 * copied states must keep the exact bits of plain steps. Bad geometry and refused chunks must fail
 * with their messages and leave the state unchanged, and the transposed layer must count its bias
 * once on overlapping samples. Weights come from a seeded WeightBuilder and are read back through
 * each layer's own load.
 */
#include "conv.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "tensor/ops.hpp"
#include "testing/random_weights.hpp"

namespace vtts::conv {
namespace {

using tensor::Shape;
using tensor::Tensor;

// One layer's configuration, passed both to StreamingConv1d::load and to reference_conv.
struct Geometry {
  uint64_t in_channels, out_channels, kernel, stride, dilation, groups;
  bool pad_replicate, bias;
};

// One convolution over x preceded by context_len zeros (or copies of its first sample).
std::vector<double> reference_conv(const Tensor& x_t, const Tensor& w_t, const std::optional<Tensor>& b_t,
                                   const Geometry& g) {
  const auto x = x_t.to_vec(), w = w_t.to_vec();
  const size_t batch = x_t.dim(0), cin = g.in_channels, t = x_t.dim(2);
  // ctx equals context_len(): the padded signal is ctx samples of padding followed by x.
  const size_t ctx = (g.kernel - 1) * g.dilation + 1 - g.stride;
  const size_t cin_g = cin / g.groups, cout_g = g.out_channels / g.groups;
  // Frames over the padded signal: kernel 4 with stride 2 gives ctx 2, and for t 12, (2 + 12 - 4)
  // / 2 + 1 = 6, which is t / stride whenever t is a multiple of the stride.
  const size_t frames = (ctx + t - ((g.kernel - 1) * g.dilation + 1)) / g.stride + 1;
  std::vector<double> y(batch * g.out_channels * frames);
  for (size_t b = 0; b < batch; ++b)
    for (size_t o = 0; o < g.out_channels; ++o)
      for (size_t f = 0; f < frames; ++f) {
        // Sums are taken in double; results are compared against the layer's float output within
        // 1e-5.
        double s = b_t ? b_t->to_vec()[o] : 0.0;
        // Output channel o reads only its group's cin_g input channels, starting at channel grp *
        // cin_g.
        const size_t grp = o / cout_g;
        for (size_t c = 0; c < cin_g; ++c)
          for (size_t k = 0; k < g.kernel; ++k) {
            const size_t pos = f * g.stride + k * g.dilation;  // in the padded signal
            const size_t ch = grp * cin_g + c;
            double v = 0.0;
            // Positions before ctx are padding: zero, or the row's first input sample when
            // pad_replicate is set.
            if (pos >= ctx) v = x[(b * cin + ch) * t + pos - ctx];
            else if (g.pad_replicate) v = x[(b * cin + ch) * t];
            // The weight is laid out (out_channels, in_channels / groups, kernel).
            s += v * w[(o * cin_g + c) * g.kernel + k];
          }
        y[(b * g.out_channels + o) * frames + f] = s;
      }
  return y;
}

float max_diff(const std::vector<double>& want, const Tensor& got) {
  const auto v = got.to_vec();
  EXPECT_EQ(v.size(), want.size());
  float m = 0.0f;
  // The loop stops at the shorter vector, so a size mismatch, already reported above, does not
  // read out of range.
  for (size_t i = 0; i < v.size() && i < want.size(); ++i) m = std::max(m, static_cast<float>(std::abs(v[i] - want[i])));
  return m;
}

TEST(StreamingConv1d, ChunkedStreamEqualsOnePass) {
  // Each chunk length is a multiple of its case's stride. Chunks this short never reach the
  // in-place route, so only the staged and no-context paths run here.
  struct Case {
    const char* name;
    Geometry g;
    std::vector<std::vector<size_t>> chunkings;  // lengths, summing to 12
  } cases[] = {
      {"kernel 7", {3, 4, 7, 1, 1, 1, false, true}, {{12}, std::vector<size_t>(12, 1), {2, 2, 2, 2, 2, 2}, {5, 7}}},
      {"dilated", {2, 3, 3, 1, 2, 1, false, true}, {{12}, std::vector<size_t>(12, 1), {3, 9}}},
      {"downsampling, replicated start", {2, 3, 4, 2, 1, 1, true, false}, {{12}, std::vector<size_t>(6, 2), {4, 2, 6}}},
      {"depthwise downsampling", {4, 4, 4, 2, 1, 4, true, false}, {{12}, std::vector<size_t>(6, 2), {8, 4}}},
      {"downsampling, zero start", {2, 2, 6, 3, 1, 1, false, true}, {{12}, {3, 3, 3, 3}, {6, 6}}},
      {"kernel 1", {3, 2, 1, 1, 1, 1, false, true}, {{12}, std::vector<size_t>(12, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WeightBuilder wb(21);
    const Tensor w = wb.add("c.conv.weight", Shape{c.g.out_channels, c.g.in_channels / c.g.groups, c.g.kernel});
    std::optional<Tensor> b;
    if (c.g.bias) b = wb.add("c.conv.bias", Shape{c.g.out_channels});
    auto conv = StreamingConv1d::load(wb.finish().pp("c"), c.g.in_channels, c.g.out_channels, c.g.kernel, c.g.stride,
                                      c.g.dilation, c.g.pad_replicate, c.g.groups, c.g.bias)
                    .value();
    // Batch 2 with 12 samples: the same signal is used for every chunking of a case.
    const Tensor x = testing::random_tensor(wb.rng(), Shape{2, c.g.in_channels, 12}, 1.0f);
    const auto want = reference_conv(x, w, b, c.g);
    for (const auto& chunks : c.chunkings) {
      SCOPED_TRACE(::testing::PrintToString(chunks));
      // A fresh state for each chunking, so every run starts from a zero context.
      auto state = conv.init_state(2).value();
      std::vector<Tensor> outs;
      size_t at = 0;
      for (size_t len : chunks) {
        auto y = conv.forward(x.narrow(2, at, len).value(), state);
        ASSERT_TRUE(y.has_value()) << y.error().to_string();
        outs.push_back(*y);
        at += len;
      }
      // The chunks' outputs, laid end to end, must match the single reference pass.
      EXPECT_LT(max_diff(want, tensor::cat(outs, 2).value()), 1e-5f);
      // The state holds the last context_len input samples.
      const uint64_t ctx = conv.context_len();
      ASSERT_EQ(state.prev.shape(), (Shape{2, c.g.in_channels, ctx}));
      EXPECT_EQ(state.prev.to_vec(), x.narrow(2, 12 - ctx, ctx).value().to_vec());
      // first stays true for layers without replicate padding and for layers with no context,
      // since the no-context route returns before the code that clears it.
      EXPECT_EQ(state.first, !(c.g.pad_replicate && ctx > 0));
    }
  }
}

// The staged ELU has the bits of ELU then forward, chunk after chunk (the
// input buffer reused in place), and a state copied mid-stream advances on
// its own: both continue with the bits of an uncopied stream.
TEST(StreamingConv1d, ForwardEluAndCopiedStatesKeepTheBitsOfPlainSteps) {
  // The contexts are 2, 4 and 2 samples. Chunks of 4 go through the staged buffer, which is reused
  // in place from the second chunk on.
  const struct {
    const char* name;
    uint64_t kernel, stride, dilation;
    bool pad_replicate;
  } cases[] = {{"kernel 3", 3, 1, 1, false}, {"dilated", 3, 1, 2, false}, {"replicated start, stride 2", 4, 2, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WeightBuilder wb(5);
    wb.add("c.conv.weight", Shape{3, 4, c.kernel});
    wb.add("c.conv.bias", Shape{3});
    auto conv = StreamingConv1d::load(wb.finish().pp("c"), 4, 3, c.kernel, c.stride, c.dilation, c.pad_replicate, 1,
                                      true)
                    .value();
    const Tensor x = testing::random_tensor(wb.rng(), Shape{2, 4, 48}, 2.0f);
    auto plain = conv.init_state(2).value();
    auto fused = conv.init_state(2).value();
    std::optional<StreamingConv1dState> copy;
    // Twelve chunks of 4: plain has the ELU applied up front and fused applies it while staging,
    // and the two results must be bit-identical.
    for (uint64_t at = 0; at < 48; at += 4) {
      const Tensor chunk = x.narrow(2, at, 4).value();
      const auto want = conv.forward(chunk.elu(1.0f).value(), plain).value().to_vec();
      ASSERT_EQ(conv.forward_elu(chunk, fused).value().to_vec(), want) << at;
      if (copy) {
        ASSERT_EQ(conv.forward_elu(chunk, *copy).value().to_vec(), want) << at;
      }
      // The copy is taken after the step at 16 and first used at 20. Sharing storage with fused
      // raises the use count above 2 for both, so each stages into a new buffer and does not
      // overwrite the other's context.
      if (at == 16) copy = fused;
    }
    // The two streams must also end with the same context.
    EXPECT_EQ(fused.prev.to_vec(), plain.prev.to_vec());
  }
}

TEST(StreamingConv1d, DownsamplingKeepsOneStrideOfContext) {
  testing::WeightBuilder wb;
  wb.add("d.conv.weight", Shape{1, 1, 4});
  // Kernel 4, stride 2, replicate padding: the context is 2, so 8 samples give 4 frames and the
  // kept context is the last two samples.
  auto conv = StreamingConv1d::load(wb.finish().pp("d"), 1, 1, 4, 2, 1, true, 1, false).value();
  auto state = conv.init_state(1).value();
  const Tensor x = Tensor::from_vec({1, 2, 3, 4, 5, 6, 7, 8}, Shape{1, 1, 8}).value();
  const Tensor y = conv.forward(x, state).value();
  EXPECT_EQ(y.shape(), (Shape{1, 1, 4}));
  EXPECT_EQ(state.prev.to_vec(), (std::vector<float>{7, 8}));
}

TEST(StreamingConv1d, RefusesImpossibleGeometry) {
  testing::WeightBuilder wb;
  // Only one weight is written: every case below is refused by the geometry check before any
  // weight is read.
  wb.add("c.conv.weight", Shape{4, 4, 3});
  const auto root = wb.finish();
  struct Case {
    uint64_t in, out, kernel, stride, dilation, groups;
    std::string_view message;
  } cases[] = {
      {4, 4, 0, 1, 1, 1, "convolution 'c.conv' has kernel size 0; it needs at least one tap"},
      {4, 4, 3, 0, 1, 1, "convolution 'c.conv' has stride 0; the stride must be at least 1"},
      {4, 4, 3, 1, 0, 1, "convolution 'c.conv' has dilation 0; the dilation must be at least 1"},
      {4, 4, 3, 1, 1, 0, "convolution 'c.conv' has 0 groups for 4 input and 4 output channels"},
      {4, 6, 3, 1, 1, 4, "convolution 'c.conv' has 4 groups for 4 input and 6 output channels"},
      {4, 4, 3, 4, 1, 1, "convolution 'c.conv' has stride 4 beyond its 3-sample receptive field"},
  };
  // Each message is matched as a substring of the error text; the prefix 'c.conv' is the path plus
  // the layer's own 'conv'.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto conv = StreamingConv1d::load(root.pp("c"), c.in, c.out, c.kernel, c.stride, c.dilation, false, c.groups, false);
    ASSERT_FALSE(conv.has_value());
    EXPECT_NE(conv.error().to_string().find(c.message), std::string::npos) << conv.error().to_string();
  }
  // The transposed layer's field is its kernel, so stride 4 over kernel 3 is refused the same way.
  auto tr = StreamingConvTranspose1d::load(root.pp("c"), 4, 4, 3, 4, 1, false);
  ASSERT_FALSE(tr.has_value());
  EXPECT_NE(tr.error().to_string().find("stride 4 beyond its 3-sample"), std::string::npos);
  // Stride 0 is refused too; only the failure itself is checked.
  auto tr0 = StreamingConvTranspose1d::load(root.pp("c"), 4, 4, 3, 0, 1, false);
  ASSERT_FALSE(tr0.has_value());
}

TEST(StreamingConv1d, RefusedChunkLeavesTheStreamWhereItWas) {
  testing::WeightBuilder wb;
  wb.add("c.conv.weight", Shape{2, 2, 4});
  auto conv = StreamingConv1d::load(wb.finish().pp("c"), 2, 2, 4, 2, 1, false, 1, false).value();
  auto state = conv.init_state(1).value();
  // A first chunk of 4 leaves 2 samples of context, which are compared after the refused calls.
  ASSERT_TRUE(conv.forward(testing::random_tensor(wb.rng(), Shape{1, 2, 4}), state).has_value());
  const auto prev = state.prev.to_vec();
  // One sample is below the stride of 2.
  auto short_chunk = conv.forward(Tensor::zeros(Shape{1, 2, 1}).value(), state);
  ASSERT_FALSE(short_chunk.has_value());
  EXPECT_NE(short_chunk.error().to_string().find("stride 2 got a chunk of 1 samples"), std::string::npos);
  EXPECT_FALSE(conv.forward(Tensor::zeros(Shape{1, 3, 4}).value(), state).has_value());  // wrong channels
  // Neither refused call may change the kept context.
  EXPECT_EQ(state.prev.to_vec(), prev);
}

// The transposed convolution of the whole of x, cut to T stride samples.
std::vector<double> reference_conv_tr(const Tensor& x_t, const Tensor& w_t, const std::optional<Tensor>& b_t,
                                      uint64_t out_channels, uint64_t kernel, uint64_t stride, uint64_t groups) {
  const auto x = x_t.to_vec(), w = w_t.to_vec();
  const size_t batch = x_t.dim(0), cin = x_t.dim(1), t = x_t.dim(2);
  const size_t cin_g = cin / groups, cout_g = out_channels / groups;
  // The full output length before the cut: t 6, stride 2 and kernel 4 give 14 samples. The first
  // 12 are returned, and the last 2 are what the streaming state still holds.
  const size_t len = (t - 1) * stride + kernel;
  std::vector<double> full(batch * out_channels * len, 0.0);
  for (size_t b = 0; b < batch; ++b)
    for (size_t c = 0; c < cin; ++c)
      for (size_t oc = 0; oc < cout_g; ++oc)
        for (size_t i = 0; i < t; ++i)
          for (size_t k = 0; k < kernel; ++k) {
            const size_t o = (c / cin_g) * cout_g + oc;
            // Each input sample scatters kernel samples starting at i * stride; the weight is laid
            // out (in_channels, out_channels / groups, kernel).
            full[(b * out_channels + o) * len + i * stride + k] += x[(b * cin + c) * t + i] * w[(c * cout_g + oc) * kernel + k];
          }
  std::vector<double> y;
  for (size_t b = 0; b < batch; ++b)
    for (size_t o = 0; o < out_channels; ++o)
      for (size_t s = 0; s < t * stride; ++s) y.push_back(full[(b * out_channels + o) * len + s] + (b_t ? b_t->to_vec()[o] : 0.0));
  return y;
}

TEST(StreamingConvTranspose1d, ChunkedStreamEqualsOnePass) {
  struct Case {
    const char* name;
    uint64_t in, out, kernel, stride, groups;
    bool bias;
  } cases[] = {
      {"kernel twice the stride", 3, 2, 4, 2, 1, true},
      {"kernel equal to the stride", 2, 3, 3, 3, 1, true},
      {"kernel three strides, grouped", 4, 2, 6, 2, 2, false},
      {"channel-wise", 3, 3, 8, 4, 3, false},
  };
  // Chunkings of the 6 input samples, single-sample chunks among them.
  const std::vector<std::vector<size_t>> chunkings = {{6}, std::vector<size_t>(6, 1), {2, 4}, {1, 3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WeightBuilder wb(31);
    const Tensor w = wb.add("u.convtr.weight", Shape{c.in, c.out / c.groups, c.kernel});
    std::optional<Tensor> b;
    if (c.bias) b = wb.add("u.convtr.bias", Shape{c.out});
    auto conv = StreamingConvTranspose1d::load(wb.finish().pp("u"), c.in, c.out, c.kernel, c.stride, c.groups, c.bias)
                    .value();
    const Tensor x = testing::random_tensor(wb.rng(), Shape{2, c.in, 6}, 1.0f);
    const auto want = reference_conv_tr(x, w, b, c.out, c.kernel, c.stride, c.groups);
    for (const auto& chunks : chunkings) {
      SCOPED_TRACE(::testing::PrintToString(chunks));
      auto state = conv.init_state(2).value();
      std::vector<Tensor> outs;
      size_t at = 0;
      for (size_t len : chunks) {
        auto y = conv.forward(x.narrow(2, at, len).value(), state);
        ASSERT_TRUE(y.has_value()) << y.error().to_string();
        // Each call emits exactly len * stride samples.
        EXPECT_EQ(y->dim(2), len * c.stride);
        outs.push_back(*y);
        at += len;
      }
      EXPECT_LT(max_diff(want, tensor::cat(outs, 2).value()), 1e-5f);
      // The 'kernel equal to the stride' case keeps a (2, 3, 0) tail and takes the no-overlap
      // route.
      EXPECT_EQ(state.tail.shape(), (Shape{2, c.out, c.kernel - c.stride}));
    }
  }
}

TEST(StreamingConvTranspose1d, BiasIsCountedOnceOnOverlappingSamples) {
  testing::WeightBuilder wb;
  wb.add("u.convtr.weight", Shape{2, 2, 4});
  wb.set("u.convtr.bias", Tensor::from_vec({0.25f, -3.0f}, Shape{2}).value());
  auto conv = StreamingConvTranspose1d::load(wb.finish().pp("u"), 2, 2, 4, 2, 1, true).value();
  auto state = conv.init_state(1).value();
  for (int call = 0; call < 3; ++call) {
    // With zero input every output is the bias alone; had the tail carried bias, overlapping
    // samples would come out at twice the bias from the second call on.
    const Tensor y = conv.forward(Tensor::zeros(Shape{1, 2, 2}).value(), state).value();
    // Layout (1, 2, 4): four samples of channel 0, then four of channel 1.
    EXPECT_EQ(y.to_vec(), (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f, -3, -3, -3, -3}));
  }
  // An empty chunk is refused.
  EXPECT_FALSE(conv.forward(Tensor::zeros(Shape{1, 2, 0}).value(), state).has_value());
}

}  // namespace
}  // namespace vtts::conv
