/*
 * Loads and runs a stack of pre-norm streaming layers. Each layer runs norm, rotary self-attention
 * and a residual add, then norm, a GELU feed-forward and a second add, and each branch can be
 * scaled per channel. A layer uses either standard attention, with grouped key/value heads and a
 * fixed-budget StreamingMHAState, or codec attention with a KvCache and a sliding-window mask.
 * init_state makes the per-layer state that forward, prefill and forward_columns advance.
 * call_tables builds the rotary tables and mask once per call from the first layer's state, so
 * every layer's cache must advance together.
 */
#include "transformer.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/trace.hpp"
#include "detail/residual_tiles.hpp"
#include "tensor/ops.hpp"
#include "tensor/thread_pool.hpp"

namespace vtts::transformer {

using tensor::Result;
using tensor::Shape;
using tensor::Tensor;

namespace {

constexpr std::string_view kTarget = "vtts::transformer";
constexpr uint64_t kDefaultContext = 250;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// (batch, T, G, D) -> (batch, T, H, D): key/value head g serves query heads
// g * (H / G) .. (g + 1) * (H / G) - 1.
Result<Tensor> repeat_kv(const Tensor& x, uint64_t heads) {
  TENSOR_TRY(auto d, x.dims4("key/value heads"));
  const auto [batch, t, groups, dims] = d;
  if (groups == heads) return x.contiguous();
  // For 4 heads over 2 groups, (B, T, 2, D) becomes (B, T, 2, 1, D), is broadcast to (B, T, 2, 2,
  // D) and reshaped to (B, T, 4, D), so heads 0 and 1 repeat group 0. load checks that heads is a
  // multiple of groups.
  TENSOR_TRY(Tensor u, x.unsqueeze(3));
  TENSOR_TRY(Tensor b, u.broadcast_as(Shape{batch, t, groups, heads / groups, dims}));
  return b.reshape(Shape{batch, t, heads, dims});
}

Result<LayerNorm> load_layer_norm(const tensor::WeightPath& path, uint64_t dim) {
  TENSOR_TRY(Tensor w, path.get("weight", Shape{dim}));
  TENSOR_TRY(Tensor b, path.get("bias", Shape{dim}));
  return LayerNorm{std::move(w), std::move(b), 1e-5f};
}

Result<Tensor> apply_norm(const LayerNorm& n, const Tensor& x) { return tensor::layer_norm(x, n.weight, n.bias, n.eps); }

}  // namespace

// ---- StreamingMHAState ----

Result<StreamingMHAState> StreamingMHAState::create(uint64_t batch, uint64_t budget, uint64_t heads,
                                                    uint64_t head_dim) {
  // Both caches hold budget positions on axis 1 from the start, and none of them are filled yet.
  TENSOR_TRY(Tensor k, Tensor::zeros(Shape{batch, budget, heads, head_dim}));
  TENSOR_TRY(Tensor v, Tensor::zeros(Shape{batch, budget, heads, head_dim}));
  return StreamingMHAState(std::move(k), std::move(v), 0);
}

Result<std::pair<Tensor, Tensor>> StreamingMHAState::complete_kv(const Tensor& k_new, const Tensor& v_new) {
  if (k_new.rank() < 2) return tensor::fail(fmt::format("key/value write: keys {} need a time axis", k_new.shape().to_string()));
  const uint64_t t = k_new.dim(1);
  // New keys and values go right after the filled prefix, and filled_ then counts them. The
  // returned views therefore cover every position written so far, this step's included.
  TENSOR_CHECK(k_.slice_set(k_new, 1, filled_));
  TENSOR_CHECK(v_.slice_set(v_new, 1, filled_));
  filled_ += t;
  TENSOR_TRY(Tensor k, k_.narrow(1, 0, filled_));
  TENSOR_TRY(Tensor v, v_.narrow(1, 0, filled_));
  return std::pair{std::move(k), std::move(v)};
}

// filled_ is read as the count of earlier positions, so this must run before complete_kv advances
// it for the same step, as call_tables ensures. With p 3 and t 2, row 0 sees columns 0..3 and row
// 1 sees 0..4.
Result<Tensor> StreamingMHAState::materialize_causal_mask(uint64_t t) const {
  const uint64_t p = filled_;
  TENSOR_TRY(Tensor mask, Tensor::empty(Shape{t, p + t}));
  float* m = mask.mutable_data();
  for (uint64_t r = 0; r < t; ++r)
    for (uint64_t c = 0; c < p + t; ++c) m[r * (p + t) + c] = c <= p + r ? 0.0f : kNegInf;
  return mask;
}

// Row r is the query at l + r. A column passes if it is not later and lies fewer than context
// positions back. With l 250, t 2 and context 250, row 0 sees columns 1..250 and row 1 sees
// 2..251.
Result<Tensor> sliding_window_mask(uint64_t t, uint64_t cached_len, uint64_t context) {
  const uint64_t l = cached_len;
  TENSOR_TRY(Tensor mask, Tensor::empty(Shape{1, 1, t, l + t}));
  float* m = mask.mutable_data();
  for (uint64_t r = 0; r < t; ++r)
    for (uint64_t c = 0; c < l + t; ++c) m[r * (l + t) + c] = (c <= l + r && l + r < c + context) ? 0.0f : kNegInf;
  return mask;
}

// ---- StreamingTransformerState ----

Result<StreamingTransformerState> StreamingTransformerState::with_seq_budget(uint64_t budget) const {
  // Every standard cache is rebuilt at budget positions with its filled prefix kept, while KvCache
  // entries carry over as they are. The call fails if any cache already holds more than budget
  // positions. The prefix copies are only gathered in this loop and run afterwards.
  StreamingTransformerState out;
  out.layers.reserve(layers.size());
  struct Copy {
    Tensor to, from;
  };
  std::vector<Copy> copies;
  for (const LayerAttentionState& entry : layers) {
    if (const auto* kv = std::get_if<KvCache>(&entry)) {
      out.layers.emplace_back(*kv);
      continue;
    }
    const auto& mha = std::get<StreamingMHAState>(entry);
    const uint64_t p = mha.filled();
    if (p > budget)
      return tensor::fail(fmt::format("cannot fit {} filled KV positions into a budget of {}", p, budget));
    const auto& k = mha.k();
    TENSOR_TRY(StreamingMHAState fresh, StreamingMHAState::create(k.dim(0), budget, k.dim(2), k.dim(3)));
    Tensor nk = fresh.k();
    Tensor nv = fresh.v();
    if (p > 0) {
      TENSOR_TRY(Tensor k_prefix, mha.k().narrow(1, 0, p));
      TENSOR_TRY(Tensor v_prefix, mha.v().narrow(1, 0, p));
      copies.push_back({nk, std::move(k_prefix)});
      copies.push_back({nv, std::move(v_prefix)});
    }
    out.layers.emplace_back(StreamingMHAState(std::move(nk), std::move(nv), p));
  }
  // The prefixes are copied over the pool: the copies are the first touches
  // of the fresh caches, and their page faults are most of a session's
  // start-up (a voice prompt's six layers are some 6 MB).
  std::vector<Result<void>> copied(copies.size());
  // Each task writes only its own slot of copied. After all tasks run, the first failure in order
  // is returned.
  tensor::parallel_for(copies.size(), [&](size_t i) { copied[i] = copies[i].to.slice_set(copies[i].from, 1, 0); });
  for (auto& c : copied) TENSOR_CHECK(std::move(c));
  return out;
}

// ---- standard attention ----

Result<std::array<Tensor, 3>> StreamingMultiheadAttention::project(const Tensor& h,
                                                                   const rope::RotaryEmbedding& rope) const {
  TENSOR_TRY(auto hd, h.dims3("attention input"));
  const auto [batch, t, channels] = hd;
  (void)channels;
  // q takes attn_dim channels, and k and v take groups * dims each. With attn_dim 16, 4 heads and
  // 2 groups, dims is 4 and the 32 fused channels split at 0, 16 and 24.
  const uint64_t heads = num_heads, groups = num_kv_heads;
  const uint64_t dims = attn_dim / heads;
  const uint64_t kv_width = groups * dims;
  TENSOR_TRY(Tensor qkv, in_proj.apply(h));
  auto part = [&](uint64_t start, uint64_t width, uint64_t n_heads) -> Result<Tensor> {
    TENSOR_TRY(Tensor p, qkv.narrow(2, start, width));
    return p.reshape(Shape{batch, t, n_heads, dims});
  };
  TENSOR_TRY(Tensor q_raw, part(0, attn_dim, heads));
  TENSOR_TRY(Tensor k_raw, part(attn_dim, kv_width, groups));
  TENSOR_TRY(Tensor v_raw, part(attn_dim + kv_width, kv_width, groups));
  // Rotating before the head broadcast gives the same values: every copy of a
  // key head gets the same rotation.
  TENSOR_TRY(auto qk, rope.forward(q_raw, k_raw));
  // Keys and values leave here with one head per query head, so the caches store num_heads heads,
  // as init_state sizes them.
  TENSOR_TRY(Tensor k, repeat_kv(qk.second, heads));
  TENSOR_TRY(Tensor v, repeat_kv(v_raw, heads));
  return std::array<Tensor, 3>{std::move(qk.first), std::move(k), std::move(v)};
}

// Advances the cache by this step's keys and values without computing attention. run uses it for
// the last layer of a prefill, whose output is not read.
Result<void> StreamingMultiheadAttention::write_kv(const Tensor& h, const rope::RotaryEmbedding& rope,
                                                   StreamingMHAState& state) const {
  base::trace::Span span(base::trace::Level::Info, kTarget, "attn");
  TENSOR_TRY(auto qkv, project(h, rope));
  TENSOR_TRY(auto kv, state.complete_kv(qkv[1], qkv[2]));
  (void)kv;
  return {};
}

Result<Tensor> StreamingMultiheadAttention::forward(const Tensor& h, const rope::RotaryEmbedding& rope,
                                                    StreamingMHAState& state, const Tensor* mask) const {
  base::trace::Span span(base::trace::Level::Info, kTarget, "attn");
  TENSOR_TRY(auto qkv, project(h, rope));
  const uint64_t batch = h.dim(0), t = h.dim(1), dims = attn_dim / num_heads;
  TENSOR_TRY(auto kv, state.complete_kv(qkv[1], qkv[2]));
  const float scale = 1.0f / std::sqrt(static_cast<float>(dims));
  Tensor o;
  // A single new query may see every cached key, so no mask is read, and call_tables builds none
  // for t == 1. Longer steps move heads ahead of time for the batched kernel, then move them back.
  if (t == 1) {
    TENSOR_TRY(o, tensor::attention_single_query(qkv[0], kv.first, kv.second, scale));
  } else {
    TENSOR_TRY(Tensor q_h, qkv[0].transpose(1, 2));
    TENSOR_TRY(Tensor k_h, kv.first.transpose(1, 2));
    TENSOR_TRY(Tensor v_h, kv.second.transpose(1, 2));
    TENSOR_TRY(Tensor o_h, tensor::attention(q_h, k_h, v_h, scale, mask));
    TENSOR_TRY(Tensor o_t, o_h.transpose(1, 2));
    TENSOR_TRY(o, o_t.reshape(Shape{batch, t, attn_dim}));
  }
  return out_proj.apply(o);
}

// ---- StreamingTransformer ----

Result<StreamingTransformer> StreamingTransformer::load(const tensor::WeightPath& weights, uint64_t d_model,
                                                        uint64_t num_heads, uint64_t num_layers,
                                                        std::optional<double> layer_scale, uint64_t dim_feedforward,
                                                        std::optional<uint64_t> context, float max_period,
                                                        const AttentionSpec& attention,
                                                        weight_type::WeightType weight_type) {
  // Standard attention takes its width and key/value head count from the spec; codec attention
  // uses d_model and num_heads for both.
  const auto* standard = std::get_if<AttentionSpec::Standard>(&attention.kind);
  const uint64_t width = standard ? standard->attn_dim : d_model;
  const uint64_t kv_heads = standard ? standard->num_kv_heads : num_heads;
  const uint64_t ctx = context.value_or(kDefaultContext);
  TENSOR_CHECK(check_heads(num_heads, width));
  // The zero test comes first so the modulo never divides by zero. For example, 8 heads over 3
  // key/value heads fails here.
  if (kv_heads == 0 || num_heads % kv_heads != 0)
    return tensor::fail(fmt::format("the config's {} key/value heads do not divide its {} attention heads", kv_heads,
                                    num_heads));
  // Only codec attention's window is checked; standard attention ignores ctx.
  if (!standard) TENSOR_CHECK(check_codec_context(ctx));
  const uint64_t head_dim = width / num_heads;

  StreamingTransformer out;
  out.head_dim_ = head_dim;
  out.max_period_ = max_period;
  out.weight_type_ = weight_type;
  const tensor::WeightPath layers = weights.pp("layers");
  // The count comes from the config: check the weights hold that many layers
  // before sizing anything by it.
  if (num_layers > 0 && !layers.pp(std::to_string(num_layers - 1)).contains("norm1.weight"))
    return tensor::fail(fmt::format("the config's {} layers are more than the weights hold: there is no {}",
                                    num_layers, layers.pp(std::to_string(num_layers - 1)).full_name("norm1.weight")));
  out.layers_.reserve(num_layers);
  for (uint64_t i = 0; i < num_layers; ++i) {
    const tensor::WeightPath lp = layers.pp(std::to_string(i));
    const tensor::WeightPath ap = lp.pp("self_attn");
    std::optional<AttentionKind> attn;
    if (standard) {
      TENSOR_TRY(auto in_proj, weight_type::Projection::load(ap.pp("in_proj"), d_model, width + 2 * kv_heads * head_dim, weight_type));
      TENSOR_TRY(auto out_proj, weight_type::Projection::load(ap.pp("out_proj"), width, d_model, weight_type));
      attn.emplace(StreamingMultiheadAttention{std::move(in_proj), std::move(out_proj), d_model, num_heads, width,
                                               kv_heads});
    } else {
      TENSOR_TRY(auto mimi, MimiStreamingMultiheadAttention::load(ap, d_model, num_heads, ctx));
      attn.emplace(std::move(mimi));
    }
    TENSOR_TRY(LayerNorm norm1, load_layer_norm(lp.pp("norm1"), d_model));
    TENSOR_TRY(LayerNorm norm2, load_layer_norm(lp.pp("norm2"), d_model));
    TENSOR_TRY(auto linear1, weight_type::Projection::load(lp.pp("linear1"), d_model, dim_feedforward, weight_type));
    TENSOR_TRY(auto linear2, weight_type::Projection::load(lp.pp("linear2"), dim_feedforward, d_model, weight_type));
    std::optional<vtts::layer_scale::LayerScale> ls1, ls2;
    // Only whether layer_scale is set matters; the scales themselves come from the weights.
    if (layer_scale) {
      TENSOR_TRY(ls1, vtts::layer_scale::LayerScale::load(lp.pp("layer_scale_1"), d_model));
      TENSOR_TRY(ls2, vtts::layer_scale::LayerScale::load(lp.pp("layer_scale_2"), d_model));
    }
    // Every layer starts with the erf GELU, and set_gelu later changes all of them.
    StreamingTransformerLayer layer{std::move(norm1), std::move(norm2), std::move(linear1), std::move(linear2),
                                    std::move(*attn), std::move(ls1), std::move(ls2), Gelu::Erf};
    // Codec layers also get packed forms prepared from the linear1 and linear2 weight tensors. run
    // prefers these, and runs_columns requires both.
    if (!standard) {
      TENSOR_TRY(Tensor w1, lp.pp("linear1").get("weight", Shape{dim_feedforward, d_model}));
      TENSOR_TRY(Tensor w2, lp.pp("linear2").get("weight", Shape{d_model, dim_feedforward}));
      TENSOR_TRY(layer.linear1_packed, tensor::LinearWeights::prepare(w1));
      TENSOR_TRY(layer.linear2_packed, tensor::LinearWeights::prepare(w2));
    }
    out.layers_.push_back(std::move(layer));
  }
  return out;
}

// Makes one entry per layer, in layer order, of the kind that layer's attention reads. Codec
// layers get a KvCache sized by their context; standard layers get a zeroed cache of batch by
// budget positions. batch and budget affect only standard layers.
Result<StreamingTransformerState> StreamingTransformer::init_state(uint64_t batch, uint64_t budget) const {
  StreamingTransformerState state;
  state.layers.reserve(layers_.size());
  for (const StreamingTransformerLayer& layer : layers_) {
    if (const auto* mimi = std::get_if<MimiStreamingMultiheadAttention>(&layer.self_attn)) {
      state.layers.emplace_back(KvCache(mimi->context()));
    } else {
      const auto& std_attn = std::get<StreamingMultiheadAttention>(layer.self_attn);
      TENSOR_TRY(StreamingMHAState s, StreamingMHAState::create(batch, budget, std_attn.num_heads, head_dim_));
      state.layers.emplace_back(std::move(s));
    }
  }
  return state;
}

void StreamingTransformer::set_gelu(Gelu kind) noexcept {
  for (StreamingTransformerLayer& layer : layers_) layer.gelu = kind;
}

Result<Tensor> StreamingTransformer::forward(const Tensor& xs, StreamingTransformerState& state) const {
  return run(xs, state, true);
}

// Runs the sequence only to fill caches, and drops the empty tensor run returns.
Result<void> StreamingTransformer::prefill(const Tensor& xs, StreamingTransformerState& state) const {
  TENSOR_TRY(Tensor unread, run(xs, state, false));
  (void)unread;
  return {};
}

Result<StreamingTransformer::CallTables> StreamingTransformer::call_tables(uint64_t t,
                                                                         const StreamingTransformerState& state) const {
  // A state from another stack fails here when its layer count differs.
  if (state.layers.size() != layers_.size())
    return tensor::fail(fmt::format("the transformer state has {} layer entries for a stack of {} layers",
                                    state.layers.size(), layers_.size()));
  std::optional<Tensor> mask;
  uint64_t offset = 0;
  // Offset and mask come from the first layer only, on the rule that all caches have advanced by
  // the same steps. With no layers the offset stays 0 and no mask is made.
  if (!state.layers.empty()) {
    const LayerAttentionState& first = state.layers.front();
    if (const auto* mha = std::get_if<StreamingMHAState>(&first)) {
      offset = mha->filled();
      if (t != 1) {
        TENSOR_TRY(mask, mha->materialize_causal_mask(t));
      }
    } else {
      const auto& cache = std::get<KvCache>(first);
      // Rotary positions follow the cache's pos(), while the mask is sized by cached_len(), the
      // number of keys it holds.
      offset = cache.pos();
      if (t != 1) {
        TENSOR_TRY(mask, sliding_window_mask(t, cache.cached_len(), cache.context()));
      }
    }
  }
  // The tables cover positions offset .. offset + t - 1 and are shared by every layer in the call.
  TENSOR_TRY(rope::RotaryEmbedding rope, rope::RotaryEmbedding::create(head_dim_, offset, t, max_period_));
  return CallTables{std::move(rope), std::move(mask)};
}

Result<Tensor> StreamingTransformer::run(const Tensor& xs, StreamingTransformerState& state, bool outputs) const {
  TENSOR_TRY(auto xd, xs.dims3("transformer input"));
  TENSOR_TRY(CallTables tables, call_tables(xd[1], state));
  const rope::RotaryEmbedding& rope = tables.rope;
  const Tensor* mask_ptr = tables.mask ? &*tables.mask : nullptr;

  Tensor x = xs;
  for (size_t i = 0; i < layers_.size(); ++i) {
    base::trace::Span span(base::trace::Level::Info, kTarget, "transformer-layer");
    const StreamingTransformerLayer& layer = layers_[i];
    TENSOR_TRY(Tensor h, apply_norm(layer.norm1, x));
    Tensor a;
    if (const auto* std_attn = std::get_if<StreamingMultiheadAttention>(&layer.self_attn)) {
      auto* entry = std::get_if<StreamingMHAState>(&state.layers[i]);
      if (!entry) return tensor::fail("attention kind and state type mismatch");
      // Only the last standard layer is cut short, because earlier layers' outputs feed later
      // layers' caches. A codec stack runs every layer fully even in prefill.
      if (!outputs && i + 1 == layers_.size()) {
        TENSOR_CHECK(std_attn->write_kv(h, rope, *entry));
        return Tensor();
      }
      TENSOR_TRY(a, std_attn->forward(h, rope, *entry, mask_ptr));
    } else {
      const auto& mimi = std::get<MimiStreamingMultiheadAttention>(layer.self_attn);
      auto* entry = std::get_if<KvCache>(&state.layers[i]);
      if (!entry) return tensor::fail("attention kind and state type mismatch");
      TENSOR_TRY(a, mimi.forward(h, rope, *entry, mask_ptr));
    }
    if (layer.layer_scale_1) {
      TENSOR_TRY(a, layer.layer_scale_1->apply(a));
    }
    TENSOR_TRY(x, x.add(a));
    TENSOR_TRY(Tensor n2, apply_norm(layer.norm2, x));
    Tensor f;
    // load sets both packed products or neither. The mixed branches below handle each product on
    // its own.
    if (layer.linear1_packed && layer.linear2_packed) {
      // Both products over columns, the activation between them element by
      // element: the bits of the row form without its two middle transposes.
      TENSOR_TRY(Tensor cols, tensor::to_columns(n2));
      TENSOR_TRY(Tensor f1, tensor::linear_columns(cols, *layer.linear1_packed));
      TENSOR_TRY(Tensor g, gelu(f1, layer.gelu));
      TENSOR_TRY(Tensor f2, tensor::linear_columns(g, *layer.linear2_packed));
      TENSOR_TRY(f, tensor::from_columns(f2, n2.shape()));
    } else {
      Tensor f1;
      if (layer.linear1_packed) {
        TENSOR_TRY(f1, tensor::linear(n2, *layer.linear1_packed));
      } else {
        TENSOR_TRY(f1, layer.linear1.apply(n2));
      }
      TENSOR_TRY(Tensor g, gelu(f1, layer.gelu));
      if (layer.linear2_packed) {
        TENSOR_TRY(f, tensor::linear(g, *layer.linear2_packed));
      } else {
        TENSOR_TRY(f, layer.linear2.apply(g));
      }
    }
    if (layer.layer_scale_2) {
      TENSOR_TRY(f, layer.layer_scale_2->apply(f));
    }
    TENSOR_TRY(x, x.add(f));
  }
  return x;
}

// True only when every layer uses codec attention with both products packed; an empty stack
// passes.
bool StreamingTransformer::runs_columns() const noexcept {
  for (const StreamingTransformerLayer& layer : layers_)
    if (!std::holds_alternative<MimiStreamingMultiheadAttention>(layer.self_attn) || !layer.linear1_packed ||
        !layer.linear2_packed)
      return false;
  return true;
}

namespace {

struct GeluTiles {
  Gelu kind;
};

// Runs on an output tile of rows by cols floats with row stride ldc; the unnamed arguments are
// unused. When cols equals ldc the rows are contiguous and one call covers rows * cols values;
// otherwise each row is done separately.
void gelu_tile(const void* ctx, float* tile, size_t ldc, size_t, size_t, size_t rows, size_t, size_t cols) {
  const Gelu kind = static_cast<const GeluTiles*>(ctx)->kind;
  if (cols == ldc) {
    gelu_in_place(tile, rows * cols, kind);
    return;
  }
  for (size_t i = 0; i < rows; ++i) gelu_in_place(tile + i * ldc, cols, kind);
}

}  // namespace

// Input and output are channel-first, (batch, channels, t), and the state's kind is checked per
// layer as in run.
Result<Tensor> StreamingTransformer::forward_columns(const Tensor& xs, StreamingTransformerState& state) const {
  if (!runs_columns()) return tensor::fail("forward_columns: only codec stacks run on channel-first tensors");
  TENSOR_TRY(auto xd, xs.dims3("transformer input"));
  const auto [batch, channels, t] = xd;
  (void)batch;
  TENSOR_TRY(CallTables tables, call_tables(t, state));
  const Tensor* mask = tables.mask ? &*tables.mask : nullptr;
  // Every layer rotates by the same tables: made once, not per layer (a
  // few microseconds each on one thread while the other waits).
  TENSOR_TRY(const RotaryColumns rot, RotaryColumns::make(tables.rope, t));
  // x must be contiguous because the residual hook reads its raw data directly.
  TENSOR_TRY(Tensor x, xs.contiguous());
  for (size_t i = 0; i < layers_.size(); ++i) {
    base::trace::Span span(base::trace::Level::Info, kTarget, "transformer-layer");
    const StreamingTransformerLayer& layer = layers_[i];
    auto* entry = std::get_if<KvCache>(&state.layers[i]);
    if (!entry) return tensor::fail("attention kind and state type mismatch");
    const auto& mimi = std::get<MimiStreamingMultiheadAttention>(layer.self_attn);
    TENSOR_TRY(Tensor h, tensor::layer_norm_columns(x, layer.norm1.weight, layer.norm1.bias, layer.norm1.eps));
    const Tensor* scale1 = layer.layer_scale_1 ? &layer.layer_scale_1->scale() : nullptr;
    // The codec attention gets the stream x and the optional first scale, and its result replaces
    // x, standing in for the row path's scaled residual add.
    TENSOR_TRY(x, mimi.forward_columns(h, rot, *entry, mask, x, scale1));
    TENSOR_TRY(Tensor n2, tensor::layer_norm_columns(x, layer.norm2.weight, layer.norm2.bias, layer.norm2.eps));
    const GeluTiles act{layer.gelu};
    const tensor::ConvTileHook gelu_hook{&gelu_tile, &act};
    // GELU is applied to each output tile of the first product through the hook, so no separate
    // activation pass runs.
    TENSOR_TRY(Tensor g, tensor::linear_columns(n2, *layer.linear1_packed, &gelu_hook));
    Tensor scale2;
    if (layer.layer_scale_2) {
      // Made contiguous because the residual hook reads the scale through its raw data pointer.
      TENSOR_TRY(scale2, layer.layer_scale_2->scale().contiguous());
    }
    // The hook gets x's data, the optional second scale and the (channels, t) extent, standing in
    // for the second scaled residual add. x is replaced only after linear_columns returns, so the
    // pointer stays on the old stream throughout.
    const detail::ResidualTiles sum{x.data(), layer.layer_scale_2 ? scale2.data() : nullptr, channels, t};
    const tensor::ConvTileHook residual = detail::residual_hook(sum);
    TENSOR_TRY(x, tensor::linear_columns(g, *layer.linear2_packed, &residual));
  }
  return x;
}

}  // namespace vtts::transformer
