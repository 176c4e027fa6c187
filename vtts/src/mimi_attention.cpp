#include "mimi_attention.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "tensor/ops.hpp"

namespace vtts::transformer {

using tensor::Result;
using tensor::Shape;
using tensor::Tensor;

Result<void> check_heads(uint64_t num_heads, uint64_t width) {
  if (num_heads == 0 || width % num_heads != 0)
    return tensor::fail(fmt::format("the config's {} attention heads do not divide its width {}", num_heads, width));
  return {};
}

Result<void> check_codec_context(uint64_t context) {
  if (context == 0)
    return tensor::fail("the config's codec attention context is 0; the window must hold at least one position");
  return {};
}

Result<std::pair<Tensor, Tensor>> KvCache::append(const Tensor& k_new, const Tensor& v_new) {
  Tensor k_all = k_new;
  Tensor v_all = v_new;
  if (k_ && v_) {
    const std::array<Tensor, 2> ks{*k_, k_new};
    const std::array<Tensor, 2> vs{*v_, v_new};
    TENSOR_TRY(k_all, tensor::cat(ks, 2));
    TENSOR_TRY(v_all, tensor::cat(vs, 2));
  }
  pos_ += k_new.rank() > 2 ? k_new.dim(2) : 0;
  k_ = k_all;
  v_ = v_all;
  return std::pair{std::move(k_all), std::move(v_all)};
}

Result<void> KvCache::trim() {
  if (!k_ || !v_) return {};
  const uint64_t len = cached_len();
  const uint64_t keep = context_ == 0 ? 0 : context_ - 1;
  if (len <= keep) return {};
  TENSOR_TRY(Tensor k_view, k_->narrow(2, len - keep, keep));
  TENSOR_TRY(Tensor v_view, v_->narrow(2, len - keep, keep));
  TENSOR_TRY(Tensor k_kept, k_view.copy());
  TENSOR_TRY(Tensor v_kept, v_view.copy());
  k_ = std::move(k_kept);
  v_ = std::move(v_kept);
  return {};
}

Result<MimiStreamingMultiheadAttention> MimiStreamingMultiheadAttention::load(const tensor::WeightPath& path,
                                                                              uint64_t d_model, uint64_t num_heads,
                                                                              uint64_t context) {
  TENSOR_CHECK(check_heads(num_heads, d_model));
  TENSOR_CHECK(check_codec_context(context));
  TENSOR_TRY(Tensor in_proj, path.get("in_proj.weight", Shape{3 * d_model, d_model}));
  TENSOR_TRY(Tensor out_proj, path.get("out_proj.weight", Shape{d_model, d_model}));
  TENSOR_TRY(auto in_packed, tensor::LinearWeights::prepare(in_proj));
  TENSOR_TRY(auto out_packed, tensor::LinearWeights::prepare(out_proj));
  return MimiStreamingMultiheadAttention(std::move(in_proj), std::move(out_proj), std::move(in_packed),
                                         std::move(out_packed), d_model, num_heads, context);
}

Result<Tensor> MimiStreamingMultiheadAttention::forward(const Tensor& x, const rope::RotaryEmbedding& rope,
                                                        KvCache& cache, const Tensor* mask) const {
  TENSOR_TRY(auto xd, x.dims3("codec attention input"));
  const auto [batch, t, channels] = xd;
  (void)channels;
  const size_t heads = num_heads_, dims = embed_dim_ / num_heads_;
  TENSOR_TRY(Tensor qkv, tensor::linear(x, in_packed_));
  TENSOR_TRY(Tensor parts, qkv.reshape(Shape{batch, t, 3, heads, dims}));
  auto part = [&](size_t i) -> Result<Tensor> {
    TENSOR_TRY(Tensor p, parts.narrow(2, i, 1));
    return p.squeeze(2);
  };
  TENSOR_TRY(Tensor q_raw, part(0));
  TENSOR_TRY(Tensor k_raw, part(1));
  TENSOR_TRY(Tensor v_raw, part(2));
  TENSOR_TRY(auto qk, rope.forward(q_raw, k_raw));
  auto heads_first = [](const Tensor& a) -> Result<Tensor> {
    TENSOR_TRY(Tensor tr, a.transpose(1, 2));
    return tr.contiguous();
  };
  TENSOR_TRY(Tensor q, heads_first(qk.first));
  TENSOR_TRY(Tensor k, heads_first(qk.second));
  TENSOR_TRY(Tensor v, heads_first(v_raw));
  TENSOR_TRY(auto kv, cache.append(k, v));
  const float scale = 1.0f / std::sqrt(static_cast<float>(dims));
  // Row by row over each query's window: the same bits whether the stream
  // arrives one position at a time or several per call.
  TENSOR_TRY(Tensor o, tensor::attention_windowed(q, kv.first, kv.second, scale, mask));
  TENSOR_CHECK(cache.trim());
  TENSOR_TRY(Tensor o_t, o.transpose(1, 2));
  TENSOR_TRY(Tensor o_flat, o_t.reshape(Shape{batch, t, embed_dim_}));
  return tensor::linear(o_flat, out_packed_);
}

}  // namespace vtts::transformer
