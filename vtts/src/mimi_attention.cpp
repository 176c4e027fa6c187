#include "mimi_attention.hpp"

#include <array>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "detail/residual_tiles.hpp"
#include "tensor/ops.hpp"
#include "tensor/thread_pool.hpp"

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

namespace {

// A buffer this cache alone holds and may write into.
bool owned(const Tensor& t) {
  return t.is_contiguous() && t.offset() == 0 && t.storage() && t.storage().use_count() == 1 &&
         t.storage()->is_writable() && t.storage()->size() == t.elem_count();
}

// Positions [from, from + n) of src (B, H, *, D) to positions [to, to + n) of
// dst (B, H, *, D), heads [h0, h1) of each batch row; both with unit stride
// along D, dst contiguous. memmove: within one buffer the ranges may overlap.
void copy_positions(const Tensor& src, uint64_t from, const Tensor& dst, uint64_t to, uint64_t n, uint64_t h0,
                    uint64_t h1) {
  const uint64_t batch = dst.dim(0), heads = dst.dim(1), dims = dst.dim(3);
  const float* s = src.data();
  // The cache's own buffer, or a new one it alone holds.
  float* d = const_cast<float*>(dst.data());
  const bool packed = src.stride(2) == static_cast<int64_t>(dims);
  for (uint64_t b = 0; b < batch; ++b)
    for (uint64_t h = h0; h < h1; ++h) {
      float* dh = d + ((b * heads + h) * dst.dim(2) + to) * dims;
      const float* sh = s + static_cast<int64_t>(b) * src.stride(0) + static_cast<int64_t>(h) * src.stride(1) +
                        static_cast<int64_t>(from) * src.stride(2);
      if (packed) {
        // A head's positions follow each other in both: one move.
        std::memmove(dh, sh, n * dims * sizeof(float));
        continue;
      }
      for (uint64_t p = 0; p < n; ++p) std::memmove(dh + p * dims, sh + p * src.stride(2), dims * sizeof(float));
    }
}

}  // namespace

std::optional<Tensor> KvCache::window(const std::optional<Tensor>& buffer) const {
  if (!buffer) return std::nullopt;
  auto view = buffer->narrow(2, start_, len_);
  if (!view) return std::nullopt;
  return *view;
}

Result<std::pair<Tensor, Tensor>> KvCache::append(const Tensor& k_new, const Tensor& v_new) {
  TENSOR_TRY(auto kd, k_new.dims4("codec attention keys"));
  TENSOR_TRY(auto vd, v_new.dims4("codec attention values"));
  if (kd != vd)
    return tensor::fail(fmt::format("codec attention: keys {} and values {} differ in shape", k_new.shape().to_string(),
                                    v_new.shape().to_string()));
  const auto [batch, heads, t, dims] = kd;
  if (!k_ || (len_ == 0 && !owned(*k_))) {
    // Empty: the inputs themselves become the cache.
    TENSOR_TRY(Tensor k, k_new.contiguous());
    TENSOR_TRY(Tensor v, v_new.contiguous());
    k_ = k;
    v_ = v;
    start_ = 0;
    len_ = t;
    pos_ += t;
    return std::pair{std::move(k), std::move(v)};
  }
  if (k_->dim(0) != batch || k_->dim(1) != heads || k_->dim(3) != dims)
    return tensor::fail(fmt::format("codec attention: new keys {} do not fit the cached keys {}",
                                    k_new.shape().to_string(), k_->shape().to_string()));
  if (t > 0 && (k_new.stride(3) != 1 || v_new.stride(3) != 1))
    return tensor::fail("codec attention: keys and values need unit stride along their last axis");
  TENSOR_TRY(KvAppend a, reserve(batch, heads, t, dims));
  a.write_heads(k_new, v_new, 0, heads);
  TENSOR_TRY(Tensor k, k_->narrow(2, start_, len_));
  TENSOR_TRY(Tensor v, v_->narrow(2, start_, len_));
  return std::pair{std::move(k), std::move(v)};
}

Result<KvAppend> KvCache::reserve(uint64_t batch, uint64_t heads, uint64_t t, uint64_t dims) {
  const bool fits = k_ && k_->dim(0) == batch && k_->dim(1) == heads && k_->dim(3) == dims;
  if (k_ && !fits)
    return tensor::fail(fmt::format("codec attention: new keys of {} heads by {} do not fit the cached keys {}",
                                    heads, dims, k_->shape().to_string()));
  KvAppend a;
  a.t = t;
  const bool writable = fits && owned(*k_) && owned(*v_);
  const uint64_t cap = writable ? k_->dim(2) : 0;
  uint64_t start = start_;
  bool moves = true;
  if (writable && start_ + len_ + t <= cap) {
    a.k = *k_;
    a.v = *v_;
    moves = false;
  } else if (writable && len_ + t <= cap) {
    // Room at the front: move the window there.
    a.k = *k_;
    a.v = *v_;
    start = 0;
  } else {
    // A buffer of our own, with room for the window and a few calls more.
    const uint64_t room = std::max<uint64_t>(2 * (len_ + t), 2 * context_ + t);
    TENSOR_TRY(a.k, Tensor::empty(tensor::Shape{batch, heads, room, dims}));
    TENSOR_TRY(a.v, Tensor::empty(tensor::Shape{batch, heads, room, dims}));
    start = 0;
  }
  if (moves && len_ > 0) {
    a.k_from = *k_;
    a.v_from = *v_;
    a.from = start_;
    a.kept = len_;
  }
  a.at = start + len_;
  k_ = a.k;
  v_ = a.v;
  start_ = start;
  len_ += t;
  pos_ += t;
  return a;
}

void KvAppend::write_heads(const Tensor& k_new, const Tensor& v_new, uint64_t h0, uint64_t h1) const noexcept {
  if (k_from) {
    copy_positions(*k_from, from, k, 0, kept, h0, h1);
    copy_positions(*v_from, from, v, 0, kept, h0, h1);
  }
  copy_positions(k_new, 0, k, at, t, h0, h1);
  copy_positions(v_new, 0, v, at, t, h0, h1);
}

Result<void> KvCache::trim() {
  const uint64_t keep = context_ == 0 ? 0 : context_ - 1;
  if (len_ <= keep) return {};
  start_ += len_ - keep;
  len_ = keep;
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

namespace {

// The in-projection's tiles (batch, 3 E, T) leave as rotated queries and keys
// and values, each (batch, heads, T, D): a tile holds whole channel pairs
// (its first channel is even, and so is D).
struct HeadsOut {
  float* out[3];  // q, k, v
  const float* cos;  // (T, D / 2)
  const float* sin;
  const float* cos_t;  // the same tables by pair: (D / 2, T)
  const float* sin_t;
  size_t embed, heads, dims, t;
};

// Channels [c, c + n) from tile rows x (ld floats apart), `cols` positions
// from t0, pair by pair: RotaryEmbedding::rotate's steps for each pair (d,
// d + 1) of queries and keys, values as they are.
void split_rows(const HeadsOut& h, const float* x, size_t ld, size_t b, size_t c, size_t n, size_t t0,
                size_t cols) {
  const size_t half = h.dims / 2;
  for (size_t i = 0; i < n;) {
    const size_t ch = c + i, part = ch / h.embed, head = ch % h.embed / h.dims, d = ch % h.dims;
    float* dst = h.out[part] + ((b * h.heads + head) * h.t + t0) * h.dims + d;
    const float* x0 = x + i * ld;
    if (part == 2) {
      for (size_t j = 0; j < cols; ++j) dst[j * h.dims] = x0[j];
      ++i;
      continue;
    }
    const float* x1 = x0 + ld;
    const size_t pair = d / 2;
    for (size_t j = 0; j < cols; ++j) {
      const float c0 = h.cos[(t0 + j) * half + pair], s0 = h.sin[(t0 + j) * half + pair];
      dst[j * h.dims] = x0[j] * c0 - x1[j] * s0;
      dst[j * h.dims + 1] = x0[j] * s0 + x1[j] * c0;
    }
    i += 2;
  }
}

// 16 floats as one value: plain vector arithmetic, lowered to the target's
// registers (one AVX-512 register here). Passed by reference only: a 64-byte
// vector by value has a different ABI without AVX-512.
using Lanes16 = float __attribute__((vector_size(64)));

// One step of a 16 x 16 transpose (lanes are columns, the array rows): rows
// i and i + D (i without bit D) trade their off-diagonal D x D blocks. Steps
// 8, 4, 2 and 1 transpose the whole.
template <size_t D, size_t... C>
inline void trade_step(Lanes16 (&v)[16], std::index_sequence<C...>) {
  for (size_t i = 0; i < 16; ++i) {
    if (i & D) continue;
    const Lanes16 a = v[i], b = v[i + D];
    v[i] = __builtin_shufflevector(a, b, ((C & D) ? 16 + C - D : C)...);
    v[i + D] = __builtin_shufflevector(a, b, ((C & D) ? 16 + C : C + D)...);
  }
}

void split_heads_tile(const void* ctx, float* tile, size_t ldc, size_t b, size_t channel, size_t rows, size_t t0,
                      size_t cols) {
  const auto& h = *static_cast<const HeadsOut*>(ctx);
  constexpr size_t kRun = 16;
  size_t i = 0;
  if (h.dims % kRun == 0 && channel % kRun == 0 && cols <= kRun) {
    // Sixteen channels of one head at a time: rotated along the positions
    // from the tables by pair, then written a position's 16 values
    // together (one line) instead of one value every D floats. A whole
    // vector of positions is rotated and transposed in registers (element
    // by element the transpose took ~1.5% of a codec layer).
    for (; i + kRun <= rows; i += kRun) {
      const size_t c = channel + i, part = c / h.embed, head = c % h.embed / h.dims, d0 = c % h.dims;
      const float* x = tile + i * ldc;
      float* dst = h.out[part] + ((b * h.heads + head) * h.t + t0) * h.dims + d0;
      if (cols == kRun) {
        Lanes16 v[kRun];  // [channel], then [position]
        if (part == 2) {
          for (size_t r = 0; r < kRun; ++r) std::memcpy(&v[r], x + r * ldc, sizeof v[r]);
        } else {
          for (size_t r = 0; r < kRun; r += 2) {
            Lanes16 x0, x1, cp, sp;
            std::memcpy(&x0, x + r * ldc, sizeof x0);
            std::memcpy(&x1, x + (r + 1) * ldc, sizeof x1);
            std::memcpy(&cp, h.cos_t + (d0 + r) / 2 * h.t + t0, sizeof cp);
            std::memcpy(&sp, h.sin_t + (d0 + r) / 2 * h.t + t0, sizeof sp);
            v[r] = x0 * cp - x1 * sp;
            v[r + 1] = x0 * sp + x1 * cp;
          }
        }
        constexpr auto kLanes = std::make_index_sequence<kRun>{};
        trade_step<8>(v, kLanes);
        trade_step<4>(v, kLanes);
        trade_step<2>(v, kLanes);
        trade_step<1>(v, kLanes);
        for (size_t j = 0; j < kRun; ++j) std::memcpy(dst + j * h.dims, &v[j], sizeof v[j]);
        continue;
      }
      float buf[kRun][kRun];  // [channel][position]
      if (part == 2) {
        for (size_t r = 0; r < kRun; ++r)
          for (size_t j = 0; j < cols; ++j) buf[r][j] = x[r * ldc + j];
      } else {
        for (size_t r = 0; r < kRun; r += 2) {
          const float* x0 = x + r * ldc;
          const float* x1 = x0 + ldc;
          const float* cp = h.cos_t + (d0 + r) / 2 * h.t + t0;
          const float* sp = h.sin_t + (d0 + r) / 2 * h.t + t0;
          for (size_t j = 0; j < cols; ++j) {
            buf[r][j] = x0[j] * cp[j] - x1[j] * sp[j];
            buf[r + 1][j] = x0[j] * sp[j] + x1[j] * cp[j];
          }
        }
      }
      for (size_t j = 0; j < cols; ++j)
        for (size_t r = 0; r < kRun; ++r) dst[j * h.dims + r] = buf[r][j];
    }
  }
  if (i < rows) split_rows(h, tile + i * ldc, ldc, b, channel + i, rows - i, t0, cols);
}
}  // namespace

Result<RotaryColumns> RotaryColumns::make(const rope::RotaryEmbedding& rope, uint64_t t) {
  if (rope.cos().dim(0) < t)
    return tensor::fail(fmt::format("codec attention: rotation tables {} do not fit {} positions",
                                    rope.cos().shape().to_string(), t));
  auto by_pair = [t](const Tensor& table) -> Result<Tensor> {
    TENSOR_TRY(Tensor rows, table.narrow(0, 0, t));
    TENSOR_TRY(Tensor pairs, rows.t());
    return pairs.contiguous();
  };
  RotaryColumns out;
  TENSOR_TRY(out.cos, rope.cos().contiguous());
  TENSOR_TRY(out.sin, rope.sin().contiguous());
  TENSOR_TRY(out.cos_t, by_pair(out.cos));
  TENSOR_TRY(out.sin_t, by_pair(out.sin));
  return out;
}

Result<Tensor> MimiStreamingMultiheadAttention::forward_columns(const Tensor& h, const RotaryColumns& rot,
                                                                KvCache& cache, const Tensor* mask,
                                                                const Tensor& residual, const Tensor* scale) const {
  TENSOR_TRY(auto hd, h.dims3("codec attention input"));
  const auto [batch, channels, t] = hd;
  const size_t heads = num_heads_, dims = embed_dim_ / num_heads_;
  if (channels != embed_dim_ || !(residual.shape() == h.shape()))
    return tensor::fail(fmt::format("codec attention: input {} and residual {} need {} channels",
                                    h.shape().to_string(), residual.shape().to_string(), embed_dim_));
  if (dims % 2 != 0)
    return tensor::fail(fmt::format("codec attention: head width {} is odd; rotations take channel pairs", dims));
  if (rot.cos.dim(0) < t || rot.cos.dim(1) != dims / 2 || rot.cos_t.dim(1) != t)
    return tensor::fail(fmt::format("codec attention: rotation tables {} do not fit {} positions of width {}",
                                    rot.cos.shape().to_string(), t, dims));
  const Shape heads_shape{batch, heads, t, dims};
  TENSOR_TRY(Tensor q, Tensor::empty(heads_shape));
  TENSOR_TRY(Tensor k, Tensor::empty(heads_shape));
  TENSOR_TRY(Tensor v, Tensor::empty(heads_shape));
  const HeadsOut split{{q.mutable_data(), k.mutable_data(), v.mutable_data()},
                       rot.cos.data(), rot.sin.data(), rot.cos_t.data(), rot.sin_t.data(), embed_dim_, heads, dims, t};
  TENSOR_TRY(Tensor hc, h.contiguous());
  const tensor::ConvTileHook heads_hook{&split_heads_tile, &split};
  // Heads are independent until the out-projection: a thread takes a run of
  // them, computes their queries, keys and values, writes the keys and values
  // into the cache and attends, all from its own caches (a line from another
  // core costs ~240 ns), with one hand-off before the out-projection.
  std::optional<tensor::LinearColumnsRows> proj;
  if (tensor::LinearColumnsRows::supports(in_packed_) && dims % tensor::LinearColumnsRows::kRowAlign == 0) {
    TENSOR_TRY(proj, tensor::LinearColumnsRows::prepare(hc, in_packed_, &heads_hook));
  } else {
    TENSOR_TRY(Tensor qkv, tensor::linear_columns(hc, in_packed_, &heads_hook));
    (void)qkv;
  }
  TENSOR_TRY(const KvAppend slots, cache.reserve(batch, heads, t, dims));
  const float attn_scale = 1.0f / std::sqrt(static_cast<float>(dims));
  // The heads' outputs leave as channels (batch, heads D, T).
  TENSOR_TRY(const auto attn, tensor::WindowedAttentionHeads::prepare(q, *cache.k(), *cache.v(), attn_scale, mask));
  const size_t fmas = batch * t * (3 * embed_dim_ * embed_dim_ + 2 * cache.cached_len() * embed_dim_);
  // Below a few hundred thousand multiply-adds a hand-off costs more than it
  // saves. Heads that cut the projection's vectors (or a CPU without its
  // kernel over columns) had it run whole above.
  const size_t parts = fmas >= (size_t{1} << 18) ? std::min(heads, tensor::tied_parts()) : 1;
  auto part = [&](size_t p) {
    const size_t h0 = heads * p / parts, h1 = heads * (p + 1) / parts;
    if (proj && h1 - h0 == heads) proj->run_rows(0, 3 * embed_dim_);
    else if (proj)
      for (size_t i = 0; i < 3; ++i) proj->run_rows(i * embed_dim_ + h0 * dims, i * embed_dim_ + h1 * dims);
    slots.write_heads(k, v, h0, h1);
    attn.run_heads(h0, h1);
  };
  try {
    if (parts > 1) tensor::parallel_for_tied(parts, part);
    else part(0);
  } catch (const std::bad_alloc&) {
    return tensor::fail("codec attention: out of memory");
  }
  TENSOR_CHECK(cache.trim());
  const Tensor& oc = attn.output();
  TENSOR_TRY(Tensor res, residual.contiguous());
  Tensor sc;
  if (scale) {
    TENSOR_TRY(sc, scale->contiguous());
  }
  const detail::ResidualTiles sum{res.data(), scale ? sc.data() : nullptr, embed_dim_, t};
  const tensor::ConvTileHook residual_sum = detail::residual_hook(sum);
  return tensor::linear_columns(oc, out_packed_, &residual_sum);
}

}  // namespace vtts::transformer
