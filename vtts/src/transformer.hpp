#pragma once
// The streaming transformer: a stack of pre-norm layers run position by
// position. The transformer holds only weights and is shared read-only; all
// streaming state lives in a StreamingTransformerState owned by the caller.
//
// Standard-attention layers keep keys and values in buffers preallocated for a
// budget of positions (written in place, attended as views); codec-attention
// layers keep a sliding-window KvCache. The four projections of a
// standard-attention layer hold the weight type chosen at load time; every
// other tensor is 32-bit float.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "gelu.hpp"
#include "layer_scale.hpp"
#include "mimi_attention.hpp"
#include "rope.hpp"
#include "tensor/conv.hpp"
#include "tensor/tensor.hpp"
#include "tensor/weight_store.hpp"
#include "weight_type.hpp"

namespace vtts::transformer {

// Key/value buffers of one standard-attention layer: k and v (batch, budget,
// heads, head_dim), rotated keys, one head per query head; positions from
// `filled` on are never read.
class StreamingMHAState {
 public:
  [[nodiscard]] static tensor::Result<StreamingMHAState> create(uint64_t batch, uint64_t budget, uint64_t heads,
                                                                uint64_t head_dim);
  StreamingMHAState(tensor::Tensor k, tensor::Tensor v, uint64_t filled)
      : k_(std::move(k)), v_(std::move(v)), filled_(filled) {}

  // k_new and v_new (batch, T, heads, head_dim) are written in place at
  // positions filled .. filled + T - 1 (keys first; a write past the budget is
  // refused before anything is written), then filled grows by T. Returns views
  // of positions 0 .. filled - 1.
  [[nodiscard]] tensor::Result<std::pair<tensor::Tensor, tensor::Tensor>> complete_kv(const tensor::Tensor& k_new,
                                                                                      const tensor::Tensor& v_new);
  // (T, filled + T): 0 where key c <= filled + r, -inf after.
  [[nodiscard]] tensor::Result<tensor::Tensor> materialize_causal_mask(uint64_t t) const;

  const tensor::Tensor& k() const noexcept { return k_; }
  const tensor::Tensor& v() const noexcept { return v_; }
  uint64_t filled() const noexcept { return filled_; }
  uint64_t budget() const noexcept { return k_.dim(1); }

 private:
  tensor::Tensor k_;
  tensor::Tensor v_;
  uint64_t filled_ = 0;
};

// The state of one layer: a standard-attention buffer or a codec cache.
using LayerAttentionState = std::variant<StreamingMHAState, KvCache>;

// One entry per layer, in order. Copying shares the key/value storage: a copy
// must be widened with with_seq_budget before either is advanced.
struct StreamingTransformerState {
  std::vector<LayerAttentionState> layers;

  // A state whose standard-attention entries have buffers of their own for
  // `budget` positions, holding the same filled positions; codec caches are
  // shared (they never write into their storage). The source is never changed.
  // "cannot fit {} filled KV positions into a budget of {}" when too small.
  [[nodiscard]] tensor::Result<StreamingTransformerState> with_seq_budget(uint64_t budget) const;
};

// Which attention every layer of a stack uses.
struct AttentionSpec {
  struct Mimi {};
  struct Standard {
    uint64_t attn_dim = 0;
    uint64_t num_kv_heads = 0;
  };
  std::variant<Mimi, Standard> kind;

  static AttentionSpec mimi() { return AttentionSpec{Mimi{}}; }
  static AttentionSpec standard(uint64_t attn_dim, uint64_t num_kv_heads) {
    return AttentionSpec{Standard{attn_dim, num_kv_heads}};
  }
};

// Self-attention with grouped key/value heads over a preallocated buffer.
struct StreamingMultiheadAttention {
  weight_type::Projection in_proj;   // d_model -> attn_dim + 2 num_kv_heads head_dim
  weight_type::Projection out_proj;  // attn_dim -> d_model
  uint64_t d_model = 0;
  uint64_t num_heads = 0;
  uint64_t attn_dim = 0;
  uint64_t num_kv_heads = 0;

  // h (batch, T, d_model): (batch, T, d_model); writes T positions into `state`.
  [[nodiscard]] tensor::Result<tensor::Tensor> forward(const tensor::Tensor& h, const rope::RotaryEmbedding& rope,
                                                       StreamingMHAState& state, const tensor::Tensor* mask) const;
  // Writes the T positions into `state` as forward does, and no more.
  [[nodiscard]] tensor::Result<void> write_kv(const tensor::Tensor& h, const rope::RotaryEmbedding& rope,
                                              StreamingMHAState& state) const;

 private:
  // The rotated queries, and the rotated keys and the values broadcast to the query heads.
  [[nodiscard]] tensor::Result<std::array<tensor::Tensor, 3>> project(const tensor::Tensor& h,
                                                                      const rope::RotaryEmbedding& rope) const;
};

using AttentionKind = std::variant<StreamingMultiheadAttention, MimiStreamingMultiheadAttention>;

struct LayerNorm {
  tensor::Tensor weight;
  tensor::Tensor bias;
  float eps = 1e-5f;
};

struct StreamingTransformerLayer {
  LayerNorm norm1;
  LayerNorm norm2;
  weight_type::Projection linear1;  // d_model -> dim_feedforward
  weight_type::Projection linear2;  // dim_feedforward -> d_model
  AttentionKind self_attn;
  std::optional<layer_scale::LayerScale> layer_scale_1;
  std::optional<layer_scale::LayerScale> layer_scale_2;
  Gelu gelu = Gelu::Erf;
  // Codec stacks (always f32): linear1 and linear2 packed for the frame's few
  // dozen positions, applied in their place with the same bits.
  std::optional<tensor::LinearWeights> linear1_packed;
  std::optional<tensor::LinearWeights> linear2_packed;
};

class StreamingTransformer {
 public:
  // Reads layers.{i} under `weights` for i < num_layers. Only the presence of
  // layer_scale matters; an absent context means 250 (codec attention only).
  // The four projections of standard-attention layers are loaded as
  // `weight_type`; codec attention is always 32-bit float.
  // Refuses, before reading any tensor, a head count that is 0 or does not
  // divide the attention width, a key/value head count that is 0 or does not
  // divide the head count, and a codec context of 0.
  [[nodiscard]] static tensor::Result<StreamingTransformer> load(
      const tensor::WeightPath& weights, uint64_t d_model, uint64_t num_heads, uint64_t num_layers,
      std::optional<double> layer_scale, uint64_t dim_feedforward, std::optional<uint64_t> context, float max_period,
      const AttentionSpec& attention, weight_type::WeightType weight_type);

  // A fresh state: zero buffers of `budget` positions for standard attention,
  // empty caches for codec attention (which ignore the budget).
  [[nodiscard]] tensor::Result<StreamingTransformerState> init_state(uint64_t batch, uint64_t budget) const;

  // xs (batch, T, d_model): (batch, T, d_model); advances every entry by T.
  // There is no final norm. When T positions do not fit the buffers, the first
  // layer's key write fails and the state is unchanged.
  [[nodiscard]] tensor::Result<tensor::Tensor> forward(const tensor::Tensor& xs,
                                                       StreamingTransformerState& state) const;
  // As forward for positions whose outputs nobody reads (a prompt): the state
  // ends as forward leaves it, bit for bit, but the last layer stops once it
  // has written its keys and values (its attention, projection and
  // feed-forward, an eighth of a six-layer prompt's work, are skipped).
  [[nodiscard]] tensor::Result<void> prefill(const tensor::Tensor& xs, StreamingTransformerState& state) const;

  // True for a codec stack (codec attention and packed feed-forward in every
  // layer), which forward_columns runs.
  bool runs_columns() const noexcept;
  // forward on channel-first tensors: xs (batch, d_model, T) gives (batch,
  // d_model, T), the bits of forward on xs with its last two axes swapped,
  // swapped back. The layer stays in that form from its input to its output:
  // each product reads and writes channel rows, with no transposes between
  // them. Codec stacks only (runs_columns).
  [[nodiscard]] tensor::Result<tensor::Tensor> forward_columns(const tensor::Tensor& xs,
                                                               StreamingTransformerState& state) const;

  void set_gelu(Gelu kind) noexcept;

  const std::vector<StreamingTransformerLayer>& layers() const noexcept { return layers_; }
  uint64_t head_dim() const noexcept { return head_dim_; }
  // The weight type the stack was loaded as.
  weight_type::WeightType weight_type() const noexcept { return weight_type_; }
  float max_period() const noexcept { return max_period_; }

 private:
  // forward, or with `outputs` false prefill (returning an empty tensor).
  [[nodiscard]] tensor::Result<tensor::Tensor> run(const tensor::Tensor& xs, StreamingTransformerState& state,
                                                   bool outputs) const;
  // The rotations of a call's t positions and, for t > 1, its mask, from the
  // first layer's state.
  struct CallTables {
    rope::RotaryEmbedding rope;
    std::optional<tensor::Tensor> mask;
  };
  [[nodiscard]] tensor::Result<CallTables> call_tables(uint64_t t, const StreamingTransformerState& state) const;
  std::vector<StreamingTransformerLayer> layers_;
  uint64_t head_dim_ = 0;
  float max_period_ = 10000.0f;
  weight_type::WeightType weight_type_ = weight_type::WeightType::F32;
};

// The additive sliding-window mask of a codec stack (1, 1, T, L + T): 0 where
// key c <= query L + r < c + context, -inf elsewhere.
[[nodiscard]] tensor::Result<tensor::Tensor> sliding_window_mask(uint64_t t, uint64_t cached_len, uint64_t context);

}  // namespace vtts::transformer
