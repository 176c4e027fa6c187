/*
 * Checks the streaming transformer against a reference computation and against itself: a stack fed
 * in chunks must match one pass, and the row and channel-first forms, different thread counts and
 * prefill must leave identical bits. Weights come from seeded WeightBuilders and load as 32-bit
 * float unless a case picks a block type. Each test builds fresh states with init_state and
 * advances them with forward. Further cases pin down mask layouts, key/value budget overflow and
 * widening, load-time refusals with their exact messages, mismatched state kinds, trace spans,
 * quantised projections and GGUF checkpoints.
 */
#include "transformer.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "base/trace.hpp"
#include "tensor/quant/quant_matrix.hpp"
#include "tensor/thread_pool.hpp"
#include "tensor/weight_writer.hpp"
#include "tensor/ops.hpp"
#include "testing/random_weights.hpp"
#include "testing/transformer_reference.hpp"

namespace vtts::transformer {
namespace {

using tensor::Shape;
using tensor::Tensor;
using testing::StackConfig;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr auto kF32 = weight_type::WeightType::F32;

struct Stack {
  testing::WeightBuilder wb;
  StreamingTransformer transformer;
};

// Loads the stack under "t" as 32-bit float. Layer scale is passed only as present or absent and
// the context only for codec stacks; the GELU kind is set after loading, since load leaves the erf
// form.
StreamingTransformer load_stack(const tensor::WeightPath& root, const StackConfig& c) {
  const AttentionSpec spec = c.mimi ? AttentionSpec::mimi() : AttentionSpec::standard(c.attn_dim, c.num_kv_heads);
  auto t = StreamingTransformer::load(root.pp("t"), c.d_model, c.num_heads, c.num_layers,
                                      c.layer_scale ? std::optional<double>(1e-4) : std::nullopt, c.dim_feedforward,
                                      c.mimi ? std::optional<uint64_t>(c.context) : std::nullopt, c.max_period, spec, kF32);
  EXPECT_TRUE(t.has_value()) << t.error().to_string();
  t->set_gelu(c.gelu);
  return std::move(*t);
}

// Runs `x` (batch, n, d) through a fresh state in chunks of the given sizes.
Tensor run_chunked(const StreamingTransformer& t, const Tensor& x, const std::vector<size_t>& chunks,
                   StreamingTransformerState& state) {
  // Each chunk is a view along the position axis; e.g. chunks {3, 1, 4, 2} take positions 0-2, 3,
  // 4-7 and 8-9, and the outputs are concatenated back in that order.
  std::vector<Tensor> outs;
  size_t at = 0;
  for (size_t len : chunks) {
    auto y = t.forward(x.narrow(1, at, len).value(), state);
    EXPECT_TRUE(y.has_value()) << y.error().to_string();
    outs.push_back(*y);
    at += len;
  }
  // Catches chunk lists that do not sum to the input length.
  EXPECT_EQ(at, x.dim(1));
  return tensor::cat(outs, 1).value();
}

// Largest absolute difference from the double-precision reference, after checking that both hold
// the same number of values.
float max_diff(const std::vector<double>& want, const Tensor& got) {
  const auto g = got.to_vec();
  EXPECT_EQ(g.size(), want.size());
  float m = 0.0f;
  for (size_t i = 0; i < g.size(); ++i) m = std::max(m, static_cast<float>(std::abs(g[i] - want[i])));
  return m;
}

TEST(StreamingTransformer, StreamsLikeOnePassAndMatchesTheFormulas) {
  StackConfig grouped;
  grouped.num_heads = 8;
  grouped.num_kv_heads = 2;
  grouped.attn_dim = 32;
  grouped.layer_scale = true;
  StackConfig tanh_gelu;
  tanh_gelu.gelu = Gelu::Tanh;
  StackConfig codec;
  codec.mimi = true;
  codec.context = 3;
  codec.layer_scale = true;
  StackConfig codec_wide = codec;
  codec_wide.context = 250;
  struct Case {
    const char* name;
    StackConfig config;
  } cases[] = {{"standard", StackConfig{}},
               {"grouped heads, wider attention, layer scale", grouped},
               {"tanh gelu", tanh_gelu},
               {"codec window 3", codec},
               {"codec window 250", codec_wide}};
  // One call of 10, ten single positions, five pairs and an uneven split; the first is the
  // one-pass baseline.
  const std::vector<std::vector<size_t>> chunkings = {{10}, std::vector<size_t>(10, 1), {2, 2, 2, 2, 2}, {3, 1, 4, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WeightBuilder wb(11);
    testing::add_stack_weights(wb, "t", c.config);
    const auto t = load_stack(wb.finish(), c.config);
    const Tensor x = testing::random_tensor(wb.rng(), Shape{2, 10, c.config.d_model}, 1.0f);
    const auto want = testing::reference_stack(wb, "t", c.config, x);

    // A budget of 16 holds all 10 positions; codec caches ignore it.
    StreamingTransformerState one_pass = t.init_state(2, 16).value();
    const Tensor whole = run_chunked(t, x, chunkings[0], one_pass);
    // The reference is compared loosely (1e-4); chunkings are compared against the one pass
    // tightly (1e-6).
    EXPECT_LT(max_diff(want, whole), 1e-4f);
    for (const auto& chunks : chunkings) {
      SCOPED_TRACE(::testing::PrintToString(chunks));
      StreamingTransformerState state = t.init_state(2, 16).value();
      const Tensor y = run_chunked(t, x, chunks, state);
      EXPECT_LT(testing::max_abs_diff(y, whole), 1e-6f);
      ASSERT_EQ(state.layers.size(), one_pass.layers.size());
      for (size_t l = 0; l < state.layers.size(); ++l) {
        if (c.config.mimi) {
          const auto& a = std::get<KvCache>(state.layers[l]);
          const auto& b = std::get<KvCache>(one_pass.layers[l]);
          EXPECT_EQ(a.pos(), 10u);
          EXPECT_EQ(a.pos(), b.pos());
          // A codec cache keeps at most context - 1 positions: window 3 holds 2 of the 10, window
          // 250 all 10, while pos counts every position seen.
          ASSERT_EQ(a.cached_len(), std::min<uint64_t>(10, c.config.context - 1));
          ASSERT_EQ(a.cached_len(), b.cached_len());
          EXPECT_LT(testing::max_abs_diff(*a.k(), *b.k()), 1e-6f);
          EXPECT_LT(testing::max_abs_diff(*a.v(), *b.v()), 1e-6f);
        } else {
          const auto& a = std::get<StreamingMHAState>(state.layers[l]);
          const auto& b = std::get<StreamingMHAState>(one_pass.layers[l]);
          EXPECT_EQ(a.filled(), 10u);
          EXPECT_EQ(b.filled(), 10u);
          EXPECT_LT(testing::max_abs_diff(a.k(), b.k()), 1e-6f);
          EXPECT_LT(testing::max_abs_diff(a.v(), b.v()), 1e-6f);
        }
      }
    }
  }
}

TEST(StreamingTransformer, GroupedKeyValueHeadsServeConsecutiveQueryHeads) {
  // With 8 query heads over 2 key/value heads, buffer heads 0-3 hold key head 0
  // and heads 4-7 key head 1.
  StackConfig c;
  c.num_heads = 8;
  c.num_kv_heads = 2;
  c.attn_dim = 16;
  c.num_layers = 1;
  testing::WeightBuilder wb(2);
  testing::add_stack_weights(wb, "t", c);
  const auto t = load_stack(wb.finish(), c);
  auto state = t.init_state(1, 4).value();
  ASSERT_TRUE(t.forward(testing::random_tensor(wb.rng(), Shape{1, 3, 16}), state).has_value());
  const auto k = std::get<StreamingMHAState>(state.layers[0]).k().to_vec();  // (1, 4, 8, 2)
  // (p * 8 + h) * 2 + e addresses position p, head h, element e of (1, 4, 8, 2), where head_dim is
  // 16 / 8 = 2; (h / 4) * 4 is the first head of h's group, 0 or 4.
  for (size_t p = 0; p < 3; ++p)
    for (size_t h = 0; h < 8; ++h)
      for (size_t e = 0; e < 2; ++e) EXPECT_EQ(k[(p * 8 + h) * 2 + e], k[(p * 8 + (h / 4) * 4) * 2 + e]);
  // Heads 0 and 4 must differ, so the check above is not passed merely by every head being equal.
  EXPECT_NE(k[0], k[4 * 2]);
}

TEST(StreamingMHAState, CausalMaskCoversFilledAndNewPositions) {
  auto s = StreamingMHAState::create(1, 8, 1, 2).value();
  // With nothing filled, the mask is a lower triangle over the 3 new positions.
  const auto fresh = s.materialize_causal_mask(3).value();
  EXPECT_EQ(fresh.shape(), (Shape{3, 3}));
  EXPECT_EQ(fresh.to_vec(), (std::vector<float>{0, -kInf, -kInf, 0, 0, -kInf, 0, 0, 0}));
  ASSERT_TRUE(s.complete_kv(Tensor::ones(Shape{1, 2, 1, 2}).value(), Tensor::ones(Shape{1, 2, 1, 2}).value()));
  // After 2 positions are written, the 2 new queries see keys 0..2 and 0..3: row r opens up to key
  // 2 + r.
  const auto later = s.materialize_causal_mask(2).value();
  EXPECT_EQ(later.shape(), (Shape{2, 4}));
  EXPECT_EQ(later.to_vec(), (std::vector<float>{0, 0, 0, -kInf, 0, 0, 0, 0}));
}

TEST(SlidingWindowMask, QuerySeesTheLastContextKeys) {
  // Cached 2, 3 new, window 2: query at 2 + r sees keys 1 + r and 2 + r.
  const auto m = sliding_window_mask(3, 2, 2).value();
  // L + T = 2 + 3 = 5 key columns.
  EXPECT_EQ(m.shape(), (Shape{1, 1, 3, 5}));
  EXPECT_EQ(m.to_vec(), (std::vector<float>{-kInf, 0, 0, -kInf, -kInf,  //
                                            -kInf, -kInf, 0, 0, -kInf,  //
                                            -kInf, -kInf, -kInf, 0, 0}));
}

class KvBudget : public ::testing::Test {
 protected:
  // Two layers, so tests can check that a refused call also leaves the later layer untouched.
  void SetUp() override {
    config_.num_layers = 2;
    testing::add_stack_weights(wb_, "t", config_);
    t_ = load_stack(wb_.finish(), config_);
  }
  Tensor input(size_t n) { return testing::random_tensor(wb_.rng(), Shape{1, n, config_.d_model}); }
  // Both helpers assume standard attention; std::get throws on a codec entry.
  static uint64_t filled(const StreamingTransformerState& s, size_t layer = 0) {
    return std::get<StreamingMHAState>(s.layers[layer]).filled();
  }
  static const Tensor& keys(const StreamingTransformerState& s, size_t layer = 0) {
    return std::get<StreamingMHAState>(s.layers[layer]).k();
  }

  StackConfig config_;
  testing::WeightBuilder wb_{7};
  StreamingTransformer t_;
};

TEST_F(KvBudget, ExactFillSucceedsAndOverflowLeavesTheStateUnchanged) {
  // Budget 5: 3 + 2 positions fill it exactly.
  auto state = t_.init_state(1, 5).value();
  ASSERT_TRUE(t_.forward(input(3), state).has_value());
  ASSERT_TRUE(t_.forward(input(2), state).has_value());
  EXPECT_EQ(filled(state), 5u);
  const auto before_k = keys(state, 0).to_vec();
  const auto before_k1 = keys(state, 1).to_vec();
  EXPECT_FALSE(t_.forward(input(1), state).has_value());
  auto state2 = t_.init_state(1, 5).value();
  // A single call larger than the whole budget is refused as well, starting from an empty state.
  EXPECT_FALSE(t_.forward(input(6), state2).has_value());
  EXPECT_EQ(filled(state2), 0u);
  // Both layers keep 5 and their keys are unchanged: the first layer refuses before the second
  // runs.
  for (size_t l = 0; l < 2; ++l) EXPECT_EQ(filled(state, l), 5u);
  EXPECT_EQ(keys(state, 0).to_vec(), before_k);
  EXPECT_EQ(keys(state, 1).to_vec(), before_k1);
}

TEST_F(KvBudget, WidenedCopyHoldsThePrefixAndIsIndependent) {
  auto source = t_.init_state(1, 4).value();
  ASSERT_TRUE(t_.forward(input(3), source).has_value());

  // Exactly the 3 filled positions fit; 2 is refused with a message naming both counts.
  auto exact = source.with_seq_budget(3);
  ASSERT_TRUE(exact.has_value());
  auto too_small = source.with_seq_budget(2);
  ASSERT_FALSE(too_small.has_value());
  EXPECT_EQ(too_small.error().to_string(), "cannot fit 3 filled KV positions into a budget of 2");

  auto wide = source.with_seq_budget(10).value();
  EXPECT_EQ(std::get<StreamingMHAState>(wide.layers[0]).budget(), 10u);
  EXPECT_EQ(filled(wide), 3u);
  // Only the filled prefix is compared, since positions from 3 on are never read.
  EXPECT_EQ(keys(wide).narrow(1, 0, 3).value().to_vec(), keys(source).narrow(1, 0, 3).value().to_vec());
  // Separate storage is what lets the two states advance independently below.
  EXPECT_FALSE(keys(wide).shares_storage_with(keys(source)));

  // Advancing either leaves the other untouched, and both continue alike.
  const Tensor step = input(1);
  const auto source_keys = keys(source).to_vec();
  const auto y_wide = t_.forward(step, wide).value();
  EXPECT_EQ(keys(source).to_vec(), source_keys);
  EXPECT_EQ(filled(source), 3u);
  const auto wide_keys = keys(wide).to_vec();
  const auto y_source = t_.forward(step, source).value();
  EXPECT_EQ(keys(wide).to_vec(), wide_keys);
  // The same prefix and the same step give the same bits, whatever the buffer size.
  EXPECT_EQ(y_wide.to_vec(), y_source.to_vec());
}

// A prompt run through prefill leaves every layer's keys, values and fill
// as forward does, so what follows is the same; a prompt that does not fit
// fails in the first layer and changes nothing.
TEST_F(KvBudget, PrefillLeavesTheStateOfForward) {
  const Tensor prompt = input(4), step = input(1);
  // Budget 6 holds the 4-position prompt and the 1-position step, leaving one position free.
  auto full = t_.init_state(1, 6).value();
  auto pre = t_.init_state(1, 6).value();
  ASSERT_TRUE(t_.forward(prompt, full).has_value());
  ASSERT_TRUE(t_.prefill(prompt, pre).has_value());
  for (size_t l = 0; l < 2; ++l) {
    SCOPED_TRACE(l);
    const auto& a = std::get<StreamingMHAState>(full.layers[l]);
    const auto& b = std::get<StreamingMHAState>(pre.layers[l]);
    EXPECT_EQ(b.filled(), a.filled());
    EXPECT_EQ(b.k().to_vec(), a.k().to_vec());
    EXPECT_EQ(b.v().to_vec(), a.v().to_vec());
  }
  EXPECT_EQ(t_.forward(step, pre).value().to_vec(), t_.forward(step, full).value().to_vec());
  const auto keys_before = keys(pre, 1).to_vec();
  // Two more positions would need 7 of 6, so prefill fails in the first layer, and layer 1 keeps
  // its fill of 5 and its keys.
  EXPECT_FALSE(t_.prefill(input(2), pre).has_value());
  EXPECT_EQ(filled(pre, 1), 5u);
  EXPECT_EQ(keys(pre, 1).to_vec(), keys_before);
}

TEST_F(KvBudget, WideningAnEmptyStateGivesZeros) {
  auto empty = t_.init_state(2, 3).value();
  auto wide = empty.with_seq_budget(6).value();
  // (batch 2, budget 6, 4 heads, head_dim 4): only the budget axis differs from the source.
  EXPECT_EQ(keys(wide).shape(), (Shape{2, 6, 4, 4}));
  for (float v : keys(wide).to_vec()) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(filled(wide), 0u);
}

TEST(StreamingTransformer, LoadRefusesHeadCountsThatDoNotDivide) {
  testing::WeightBuilder wb;
  StackConfig c;
  testing::add_stack_weights(wb, "t", c);
  const auto root = wb.finish();
  struct Case {
    uint64_t heads;
    AttentionSpec spec;
    std::optional<uint64_t> context;
    std::string_view message;
  } cases[] = {
      {0, AttentionSpec::standard(16, 4), {}, "the config's 0 attention heads do not divide its width 16"},
      {3, AttentionSpec::standard(16, 1), {}, "the config's 3 attention heads do not divide its width 16"},
      {4, AttentionSpec::standard(16, 0), {}, "the config's 0 key/value heads do not divide its 4 attention heads"},
      {4, AttentionSpec::standard(16, 3), {}, "the config's 3 key/value heads do not divide its 4 attention heads"},
      {0, AttentionSpec::mimi(), {}, "the config's 0 attention heads do not divide its width 16"},
      {5, AttentionSpec::mimi(), {}, "the config's 5 attention heads do not divide its width 16"},
      {4, AttentionSpec::mimi(), 0,
       "the config's codec attention context is 0; the window must hold at least one position"},
  };
  // Each case fails before any tensor is read. The context check is reached only once the head
  // counts pass, which is why the zero-context case uses 4 heads.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    auto t = StreamingTransformer::load(root.pp("t"), 16, k.heads, 2, std::nullopt, 32, k.context, 10000.0f, k.spec, kF32);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().to_string(), k.message);
  }
}

TEST(StreamingTransformer, LoadNamesAMissingOrMisshapenTensor) {
  StackConfig c;
  testing::WeightBuilder wb;
  testing::add_stack_weights(wb, "t", c);
  // Layer 1's missing tensor is never read because the load below asks for one layer; the error is
  // layer 0's misshapen linear1, expected (dim_feedforward 32, d_model 16).
  wb.remove("t.layers.1.norm2.bias");
  wb.set("t.layers.0.linear1.weight", Tensor::zeros(Shape{31, 16}).value());
  const auto root = wb.finish();
  auto one = StreamingTransformer::load(root.pp("t"), 16, 4, 1, std::nullopt, 32, std::nullopt, 1e4f,
                                        AttentionSpec::standard(16, 4), kF32);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().to_string(),
            "shape mismatch for tensor 't.layers.0.linear1.weight': expected [32, 16], found [31, 16]");
  testing::WeightBuilder unscaled;
  testing::add_stack_weights(unscaled, "t", c);
  // Asking for layer scale from weights written without it fails on the first scale tensor.
  auto scaled = StreamingTransformer::load(unscaled.finish().pp("t"), 16, 4, 1, 0.1, 32, std::nullopt, 1e4f,
                                           AttentionSpec::standard(16, 4), kF32);
  ASSERT_FALSE(scaled.has_value());
  EXPECT_EQ(scaled.error().to_string(), "tensor 't.layers.0.layer_scale_1.scale' not found");
}

TEST(StreamingTransformer, RefusesAStateOfAnotherKind) {
  StackConfig standard, codec;
  codec.mimi = true;
  testing::WeightBuilder wb;
  testing::add_stack_weights(wb, "s", standard);
  testing::add_stack_weights(wb, "m", codec);
  const auto root = wb.finish();
  auto s = StreamingTransformer::load(root.pp("s"), 16, 4, 2, std::nullopt, 32, std::nullopt, 1e4f,
                                      AttentionSpec::standard(16, 4), kF32)
               .value();
  auto m = StreamingTransformer::load(root.pp("m"), 16, 4, 2, std::nullopt, 32, std::nullopt, 1e4f,
                                      AttentionSpec::mimi(), kF32)
               .value();
  auto codec_state = m.init_state(1, 4).value();
  EXPECT_EQ(std::get<KvCache>(codec_state.layers[0]).context(), 250u);  // absent context
  auto mixed = s.init_state(1, 4).value();
  // Layer 1 is swapped for a codec cache, and the stack refuses the mismatch rather than use it.
  mixed.layers[1] = codec_state.layers[1];
  const Tensor x = Tensor::zeros(Shape{1, 1, 16}).value();
  auto r = s.forward(x, mixed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "attention kind and state type mismatch");
  auto standard_state = s.init_state(1, 4).value();
  // The reverse case: a codec stack given standard-attention buffers.
  auto r2 = m.forward(x, standard_state);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().to_string(), "attention kind and state type mismatch");
}

TEST(StreamingTransformer, EmptyStackReturnsItsInput) {
  testing::WeightBuilder wb;
  const auto root = wb.finish();
  // With zero layers and no final norm, forward returns its input bit for bit.
  auto t = StreamingTransformer::load(root, 8, 2, 0, std::nullopt, 16, std::nullopt, 1e4f,
                                      AttentionSpec::standard(8, 2), kF32)
               .value();
  auto state = t.init_state(1, 4).value();
  const Tensor x = testing::random_tensor(wb.rng(), Shape{1, 3, 8});
  EXPECT_EQ(t.forward(x, state).value().to_vec(), x.to_vec());
}

TEST(StreamingTransformer, RefusesInputsWithoutThreeAxes) {
  testing::WeightBuilder wb;
  StackConfig c;
  testing::add_stack_weights(wb, "t", c);
  const auto t = load_stack(wb.finish(), c);
  auto state = t.init_state(1, 4).value();
  EXPECT_FALSE(t.forward(Tensor::zeros(Shape{3, 16}).value(), state).has_value());
  // The rank-2 input is refused before any key write, so the fill stays 0.
  EXPECT_EQ(std::get<StreamingMHAState>(state.layers[0]).filled(), 0u);
}

TEST(StreamingTransformer, TracesLayerAndAttentionSpans) {
  testing::WeightBuilder wb;
  StackConfig c;
  testing::add_stack_weights(wb, "t", c);
  const auto t = load_stack(wb.finish(), c);
  auto state = t.init_state(1, 4).value();
  // Capture records trace events while it is alive; only span entries with the transformer's
  // target are counted.
  base::trace::Capture capture;
  ASSERT_TRUE(t.forward(Tensor::zeros(Shape{1, 1, 16}).value(), state).has_value());
  size_t layers = 0, attns = 0;
  for (const auto& r : capture.records()) {
    if (r.kind != base::trace::Kind::SpanEnter || r.target != "vtts::transformer") continue;
    layers += r.message == "transformer-layer";
    attns += r.message == "attn";
  }
  // One layer span and one attention span for each of the default's two layers.
  EXPECT_EQ(layers, 2u);
  EXPECT_EQ(attns, 2u);
}

}  // namespace
}  // namespace vtts::transformer

namespace vtts::transformer {
namespace {

TEST(StreamingTransformer, QuantisedStacksAgreeWithTheF32Stack) {
  // Widths that every block size divides (256-element super-blocks).
  StackConfig c;
  c.d_model = 256;
  c.attn_dim = 256;
  c.num_heads = 4;
  c.num_kv_heads = 2;
  c.dim_feedforward = 512;
  c.num_layers = 2;
  c.layer_scale = true;
  testing::WeightBuilder wb(23);
  testing::add_stack_weights(wb, "t", c);
  const auto root = wb.finish();
  const Tensor x = testing::random_tensor(wb.rng(), Shape{1, 6, c.d_model}, 1.0f);
  // Loads the same weights as type w and runs them in chunks {4, 1, 1} with a budget of 8.
  auto run = [&](weight_type::WeightType w) {
    auto t = StreamingTransformer::load(root.pp("t"), c.d_model, c.num_heads, c.num_layers, 1e-4, c.dim_feedforward,
                                        std::nullopt, c.max_period, AttentionSpec::standard(c.attn_dim, c.num_kv_heads),
                                        w)
                 .value();
    EXPECT_EQ(t.weight_type(), w);
    auto state = t.init_state(1, 8).value();
    return run_chunked(t, x, {4, 1, 1}, state);
  };
  const Tensor f32 = run(kF32);
  const float branch = testing::max_abs_diff(f32, x);  // size of what the layers add
  // Largest error relative to the layers' contribution, per block type.
  struct Case {
    weight_type::WeightType type;
    float tolerance;
  } cases[] = {
      {weight_type::WeightType::Q8_0, 0.02f}, {weight_type::WeightType::Q8_1, 0.02f},
      {weight_type::WeightType::Q8K, 0.02f},  {weight_type::WeightType::Q6K, 0.04f},
      {weight_type::WeightType::Q5_0, 0.08f}, {weight_type::WeightType::Q5_1, 0.08f},
      {weight_type::WeightType::Q5K, 0.08f},  {weight_type::WeightType::Q4_0, 0.15f},
      {weight_type::WeightType::Q4_1, 0.15f}, {weight_type::WeightType::Q4K, 0.15f},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(weight_type::to_string(k.type));
    const Tensor q = run(k.type);
    // Dividing by the branch size keeps tolerances independent of the input's scale; types with
    // fewer bits per weight get wider tolerances.
    const float rel = testing::max_abs_diff(q, f32) / branch;
    EXPECT_LT(rel, k.tolerance);
    EXPECT_GT(rel, 0.0f);  // the projections really are quantised
    // Records each ratio among the test's output properties.
    RecordProperty(std::string(weight_type::to_string(k.type)), std::to_string(rel));
  }
}

TEST(StreamingTransformer, OnlyTheStandardProjectionsTakeTheWeightType) {
  StackConfig c;
  c.d_model = 32;
  c.attn_dim = 32;
  c.dim_feedforward = 64;
  testing::WeightBuilder wb(24);
  testing::add_stack_weights(wb, "s", c);
  c.mimi = true;
  testing::add_stack_weights(wb, "m", c);
  const auto root = wb.finish();
  const auto q8 = weight_type::WeightType::Q8_0;
  auto s = StreamingTransformer::load(root.pp("s"), 32, 4, 2, std::nullopt, 64, std::nullopt, 1e4f,
                                      AttentionSpec::standard(32, 4), q8)
               .value();
  // All four projections of every standard layer take Q8_0.
  for (const auto& layer : s.layers()) {
    const auto& attn = std::get<StreamingMultiheadAttention>(layer.self_attn);
    EXPECT_EQ(attn.in_proj.block_type(), tensor::quant::BlockType::Q8_0);
    EXPECT_EQ(attn.out_proj.block_type(), tensor::quant::BlockType::Q8_0);
    EXPECT_EQ(layer.linear1.block_type(), tensor::quant::BlockType::Q8_0);
    EXPECT_EQ(layer.linear2.block_type(), tensor::quant::BlockType::Q8_0);
  }
  // In a codec stack the attention stays 32-bit float; the feed-forward projections are quantised.
  auto m = StreamingTransformer::load(root.pp("m"), 32, 4, 2, std::nullopt, 64, 8, 1e4f, AttentionSpec::mimi(), q8)
               .value();
  EXPECT_TRUE(std::holds_alternative<MimiStreamingMultiheadAttention>(m.layers()[0].self_attn));
  EXPECT_EQ(m.layers()[0].linear1.block_type(), tensor::quant::BlockType::Q8_0);
}

}  // namespace
}  // namespace vtts::transformer

namespace vtts::transformer {
namespace {

// A codec stack on channel-first tensors gives the row form's bits, its
// caches included: windows that trim and that do not, layer scale or none,
// both GELUs, calls wider than one vector of positions, one and three threads.
TEST(StreamingTransformer, CodecStackOnColumnsHasTheBitsOfTheRowForm) {
  StackConfig codec;
  codec.mimi = true;
  codec.d_model = 64;
  codec.num_heads = 4;
  codec.dim_feedforward = 128;
  codec.context = 5;
  codec.layer_scale = true;
  StackConfig wide = codec;
  wide.context = 250;
  wide.layer_scale = false;
  wide.gelu = Gelu::Tanh;
  StackConfig narrow_heads = codec;  // heads of 12: rotated pair by pair, not 16 channels at a time
  narrow_heads.d_model = 48;
  // The chunks sum to the 37 positions; 17 and 16 are the calls wider than one vector of
  // positions.
  const std::vector<size_t> chunks{17, 1, 3, 16};
  // codec trims its window of 5 within 37 positions, wide never trims at 250, and narrow_heads has
  // head_dim 48 / 4 = 12.
  for (const StackConfig& c : {codec, wide, narrow_heads}) {
    SCOPED_TRACE(c.context);
    testing::WeightBuilder wb(31);
    testing::add_stack_weights(wb, "t", c);
    const auto t = load_stack(wb.finish(), c);
    ASSERT_TRUE(t.runs_columns());
    const Tensor x = testing::random_tensor(wb.rng(), Shape{2, 37, c.d_model}, 1.0f);
    // Compares bit patterns, so 0 against -0, or differing NaNs, count as differences.
    auto bits = [](const Tensor& a) {
      std::vector<uint32_t> out;
      for (float v : a.to_vec()) out.push_back(std::bit_cast<uint32_t>(v));
      return out;
    };
    for (size_t threads : {1, 3}) {
      SCOPED_TRACE(threads);
      ASSERT_TRUE(tensor::set_num_threads(threads));
      // The budget of 64 is ignored by codec caches.
      auto rows_state = t.init_state(2, 64).value();
      auto cols_state = t.init_state(2, 64).value();
      size_t at = 0;
      for (size_t len : chunks) {
        const Tensor part = x.narrow(1, at, len).value();
        const Tensor want = t.forward(part, rows_state).value();
        // The channel-first input is the chunk with its last two axes swapped and made contiguous;
        // the output is swapped back before comparing.
        const Tensor cols = part.transpose(1, 2).value().contiguous().value();
        const Tensor got = t.forward_columns(cols, cols_state).value();
        EXPECT_EQ(bits(got.transpose(1, 2).value().contiguous().value()), bits(want)) << "at " << at;
        at += len;
      }
      // After all chunks the caches must agree on position count and on every bit of keys and
      // values.
      for (size_t l = 0; l < c.num_layers; ++l) {
        const auto& a = std::get<KvCache>(rows_state.layers[l]);
        const auto& b = std::get<KvCache>(cols_state.layers[l]);
        EXPECT_EQ(a.pos(), b.pos());
        EXPECT_EQ(bits(a.k()->contiguous().value()), bits(b.k()->contiguous().value()));
        EXPECT_EQ(bits(a.v()->contiguous().value()), bits(b.v()->contiguous().value()));
      }
    }
  }
  // Resets the thread count the loop changed before the rest of the test.
  ASSERT_TRUE(tensor::set_num_threads(0));
  // A stack with standard attention has no column form.
  testing::WeightBuilder wb(5);
  testing::add_stack_weights(wb, "t", StackConfig{});
  const auto standard = load_stack(wb.finish(), StackConfig{});
  EXPECT_FALSE(standard.runs_columns());
  auto state = standard.init_state(1, 4).value();
  // A standard stack refuses forward_columns.
  EXPECT_FALSE(standard.forward_columns(Tensor::zeros(Shape{1, 16, 2}).value(), state).has_value());
}

TEST(StreamingTransformer, ResultsDoNotDependOnThreadsAndAStackServesManyAtOnce) {
  StackConfig c;
  c.d_model = 256;
  c.attn_dim = 256;
  c.dim_feedforward = 512;
  testing::WeightBuilder wb(29);
  testing::add_stack_weights(wb, "t", c);
  const auto t = StreamingTransformer::load(wb.finish().pp("t"), c.d_model, c.num_heads, c.num_layers, std::nullopt,
                                            c.dim_feedforward, std::nullopt, c.max_period,
                                            AttentionSpec::standard(c.attn_dim, c.num_kv_heads), kF32)
                     .value();
  for (const auto& layer : t.layers()) EXPECT_EQ(layer.gelu, Gelu::Erf);  // loading sets the exact form
  const Tensor x = testing::random_tensor(wb.rng(), Shape{1, 5, c.d_model}, 1.0f);
  // Each run starts from a fresh state, so repeated runs must give identical bits.
  auto run = [&] {
    auto state = t.init_state(1, 8).value();
    return run_chunked(t, x, {3, 1, 1}, state).to_vec();
  };
  ASSERT_TRUE(tensor::set_num_threads(1));
  const auto one = run();
  ASSERT_TRUE(tensor::set_num_threads(3));
  EXPECT_EQ(run(), one);
  std::vector<std::vector<float>> results(4);
  std::vector<std::thread> threads;
  // Four threads share the const stack, each with its own state; each writes only its own element
  // of results, whose storage does not move once the threads start.
  for (auto& r : results) threads.emplace_back([&] { r = run(); });
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, one);
  ASSERT_TRUE(tensor::set_num_threads(0));
}

}  // namespace
}  // namespace vtts::transformer

namespace vtts::transformer {
namespace {

TEST(StreamingTransformer, GgufStackKeepsItsStoredBlockTypeAndFloatNorms) {
  // A GGUF checkpoint with Q8_0 projections loaded as "q4k": the projections
  // keep Q8_0 and compute what the f32 stack computes on the dequantised
  // weights; norms and layer scales are read as 32-bit floats.
  StackConfig c;
  c.d_model = 32;
  c.attn_dim = 32;
  c.dim_feedforward = 64;
  c.layer_scale = true;
  testing::WeightBuilder wb(31);
  testing::add_stack_weights(wb, "t", c);
  tensor::GgufWriter gguf;
  testing::WeightBuilder dequantised(0);
  // Rank-2 tensors (the four projections) are stored as raw Q8_0 blocks; norms and layer scales
  // are stored as floats.
  for (const auto& name : {"self_attn.in_proj.weight", "self_attn.out_proj.weight", "linear1.weight", "linear2.weight",
                           "norm1.weight", "norm1.bias", "norm2.weight", "norm2.bias", "layer_scale_1.scale",
                           "layer_scale_2.scale"}) {
    for (uint64_t l = 0; l < c.num_layers; ++l) {
      const std::string full = "t.layers." + std::to_string(l) + "." + name;
      const Tensor& t = wb.at(full);
      if (t.rank() == 2) {
        auto q = tensor::quant::QuantMatrix::quantize(tensor::quant::BlockType::Q8_0, t).value();
        const auto bytes = q.bytes();
        ASSERT_TRUE(gguf.add_raw(full, tensor::DType::Q8_0, t.shape(), {bytes.begin(), bytes.end()}).has_value());
        // The dequantised copy gives the f32 stack exactly the weight values the Q8_0 blocks hold.
        dequantised.set(full, q.dequantize().value());
      } else {
        ASSERT_TRUE(gguf.add(full, t).has_value());
        dequantised.set(full, t);
      }
    }
  }
  const auto bytes = gguf.to_bytes().value();
  const auto store = tensor::WeightStore::from_bytes(bytes, tensor::WeightFormat::Gguf).value();
  auto t = StreamingTransformer::load(store.root().pp("t"), c.d_model, c.num_heads, c.num_layers, 1e-4,
                                      c.dim_feedforward, std::nullopt, c.max_period,
                                      AttentionSpec::standard(c.attn_dim, c.num_kv_heads), weight_type::WeightType::Q4K);
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  // Q4K was requested, but the stored Q8_0 block type is kept.
  EXPECT_EQ(t->layers()[1].linear2.block_type(), tensor::quant::BlockType::Q8_0);
  EXPECT_EQ(t->layers()[0].norm1.weight.to_vec(), wb.at("t.layers.0.norm1.weight").to_vec());
  EXPECT_EQ(t->layers()[0].layer_scale_2->scale().to_vec(), wb.at("t.layers.0.layer_scale_2.scale").to_vec());
  // Against the f32 stack over the dequantised weights: only the activations'
  // 8-bit quantisation differs.
  const auto f32 = load_stack(dequantised.finish(), c);
  const Tensor x = testing::random_tensor(wb.rng(), Shape{1, 3, c.d_model}, 1.0f);
  auto s1 = t->init_state(1, 4).value();
  auto s2 = f32.init_state(1, 4).value();
  const Tensor yq = t->forward(x, s1).value();
  const Tensor yf = f32.forward(x, s2).value();
  // Error is measured relative to the layers' contribution, as in the quantised test above.
  EXPECT_LT(testing::max_abs_diff(yq, yf) / testing::max_abs_diff(yf, x), 0.03f);
}

}  // namespace
}  // namespace vtts::transformer
