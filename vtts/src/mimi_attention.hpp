#pragma once
// The codec's attention: multi-head self-attention over a sliding window of
// the last `context` positions, with its per-layer cache. Always 32-bit float
// weights, also inside a stack whose other projections are quantised.
#include <cstdint>
#include <optional>

#include "rope.hpp"
#include "tensor/conv.hpp"
#include "tensor/tensor.hpp"
#include "tensor/weight_store.hpp"

namespace vtts::transformer {

// Where an append's keys and values go (KvCache::reserve): the caller
// writes them head by head, each head's on whichever thread computed them.
struct KvAppend {
  tensor::Tensor k, v;  // the cache's buffers (batch, H, capacity, D) from now on
  // The kept window moves when set: positions [from, from + kept) of these
  // buffers (the old ones, or k and v themselves) go to [0, kept) of k and v.
  std::optional<tensor::Tensor> k_from, v_from;
  uint64_t from = 0, kept = 0;
  uint64_t at = 0;  // the new positions' first slot
  uint64_t t = 0;

  // Heads [h0, h1) of every batch row: the kept window moved into place,
  // then positions [0, t) of k_new and v_new (batch, H, t, D, unit stride
  // along D) written from slot `at`. Calls on disjoint heads may run at once.
  void write_heads(const tensor::Tensor& k_new, const tensor::Tensor& v_new, uint64_t h0, uint64_t h1) const noexcept;
};

// Keys and values of the recent positions, in buffers (batch, H, capacity, D)
// with room for later positions: an append writes in place and a trim only
// moves the window's start, so a frame copies its own positions and nothing
// else. A buffer that another handle also holds (a copied cache, a caller's
// tensor) is never written: the cache moves to a new one first, so a copy
// sharing storage with this cache stays valid while either advances.
class KvCache {
 public:
  // An empty cache: no keys, pos 0.
  explicit KvCache(uint64_t context) : context_(context) {}

  // k_new and v_new (batch, H, T, D): the keys and values of every cached
  // position followed by the new ones (the inputs themselves while empty);
  // they become the cache and pos grows by T. A failure changes nothing.
  [[nodiscard]] tensor::Result<std::pair<tensor::Tensor, tensor::Tensor>> append(const tensor::Tensor& k_new,
                                                                                 const tensor::Tensor& v_new);
  // An append whose values the caller writes (KvAppend::write_heads, every
  // head, before it reads the cache): makes room for t positions of
  // (batch, heads, dims), a new buffer when needed, and counts them in. A
  // failure changes nothing.
  [[nodiscard]] tensor::Result<KvAppend> reserve(uint64_t batch, uint64_t heads, uint64_t t, uint64_t dims);
  // Keeps the last context - 1 positions (none when context is 0).
  [[nodiscard]] tensor::Result<void> trim();

  // The cached positions; 0 while there are none.
  uint64_t cached_len() const noexcept { return len_; }
  uint64_t context() const noexcept { return context_; }
  uint64_t pos() const noexcept { return pos_; }
  // Views (batch, H, cached_len, D) of the cached keys and values; none
  // before the first append.
  std::optional<tensor::Tensor> k() const { return window(k_); }
  std::optional<tensor::Tensor> v() const { return window(v_); }

 private:
  std::optional<tensor::Tensor> window(const std::optional<tensor::Tensor>& buffer) const;

  std::optional<tensor::Tensor> k_;  // (batch, H, capacity, D), contiguous
  std::optional<tensor::Tensor> v_;
  uint64_t start_ = 0;  // first cached position in the buffers
  uint64_t len_ = 0;
  uint64_t context_ = 0;
  uint64_t pos_ = 0;
};

// A call's rotations in the forms the channel-first attention reads, made
// once for all its layers: by position (rows, D / 2) and by pair (D / 2, t).
struct RotaryColumns {
  // From rope's tables, for the first t positions (t <= its rows).
  [[nodiscard]] static tensor::Result<RotaryColumns> make(const rope::RotaryEmbedding& rope, uint64_t t);

  tensor::Tensor cos, sin;      // contiguous
  tensor::Tensor cos_t, sin_t;  // contiguous
};

class MimiStreamingMultiheadAttention {
 public:
  // Reads "in_proj.weight" (3 d_model, d_model) and "out_proj.weight"
  // (d_model, d_model) under `path`. num_heads must divide d_model, and the
  // context must be at least 1 (a window of 0 would mask every key).
  [[nodiscard]] static tensor::Result<MimiStreamingMultiheadAttention> load(const tensor::WeightPath& path,
                                                                            uint64_t d_model, uint64_t num_heads,
                                                                            uint64_t context);

  // x (batch, T, d_model), the normed input; rope built for positions pos ..
  // pos + T - 1; mask (1, 1, T, L + T) or null (T = 1). Appends the T positions
  // to the cache, attends and trims: (batch, T, d_model).
  [[nodiscard]] tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x, const rope::RotaryEmbedding& rope,
                                                       KvCache& cache, const tensor::Tensor* mask) const;

  // The same on channel-first tensors: h (batch, d_model, T), the normed
  // input, rotations made for T positions; returns residual + forward(h) * scale (per channel; without scale,
  // residual + forward(h)) as (batch, d_model, T), with the bits of the row
  // form. The rotation, the split into heads and the residual sum are taken
  // by the projections' output tiles as they are written; each thread takes
  // a run of heads from the in-projection to the attention. After a failure
  // past the shape checks (out of memory) the cache's new positions may hold
  // any values.
  [[nodiscard]] tensor::Result<tensor::Tensor> forward_columns(const tensor::Tensor& h, const RotaryColumns& rot,
                                                               KvCache& cache,
                                                               const tensor::Tensor* mask,
                                                               const tensor::Tensor& residual,
                                                               const tensor::Tensor* scale) const;

  uint64_t embed_dim() const noexcept { return embed_dim_; }
  uint64_t num_heads() const noexcept { return num_heads_; }
  uint64_t context() const noexcept { return context_; }
  const tensor::Tensor& in_proj() const noexcept { return in_proj_; }
  const tensor::Tensor& out_proj() const noexcept { return out_proj_; }

 private:
  MimiStreamingMultiheadAttention(tensor::Tensor in_proj, tensor::Tensor out_proj, tensor::LinearWeights in_packed,
                                  tensor::LinearWeights out_packed, uint64_t embed_dim, uint64_t num_heads,
                                  uint64_t context)
      : in_proj_(std::move(in_proj)),
        out_proj_(std::move(out_proj)),
        in_packed_(std::move(in_packed)),
        out_packed_(std::move(out_packed)),
        embed_dim_(embed_dim),
        num_heads_(num_heads),
        context_(context) {}

  tensor::Tensor in_proj_;   // (3 embed_dim, embed_dim)
  tensor::Tensor out_proj_;  // (embed_dim, embed_dim)
  // The same weights packed for the frame's few dozen positions.
  tensor::LinearWeights in_packed_;
  tensor::LinearWeights out_packed_;
  uint64_t embed_dim_ = 0;
  uint64_t num_heads_ = 0;
  uint64_t context_ = 0;
};

// Load-time checks shared with the transformer (messages name the config values).
[[nodiscard]] tensor::Result<void> check_heads(uint64_t num_heads, uint64_t width);
[[nodiscard]] tensor::Result<void> check_codec_context(uint64_t context);

}  // namespace vtts::transformer
