/*
 * Builds cosine and sine tables for a run of absolute positions and rotates the adjacent channel
 * pairs of four-axis tensors by them. create computes the tables; rotate reads them by row, so row
 * r of the tables serves time step r of the input. forward applies rotate to queries and keys
 * alike.
 */
#include "rope.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace vtts::rope {

using tensor::Result;
using tensor::Shape;
using tensor::Tensor;

Result<RotaryEmbedding> RotaryEmbedding::create(uint64_t dim, uint64_t offset, uint64_t t, float max_period) {
  // Integer halving: an odd dim drops its last channel from the tables, so dim 7 gives h 3.
  const size_t h = dim / 2;
  std::vector<float> freq(h);
  for (size_t i = 0; i < h; ++i) {
    // The exponent runs from 0 to (h - 1) / h, so freq[0] is 1 and the frequencies fall from
    // there. With h 4 and max_period 10000, freq[3] = 10000^-0.75 = 0.001.
    const float e = static_cast<float>(i) / static_cast<float>(h);
    freq[i] = 1.0f / std::pow(max_period, e);
  }
  TENSOR_TRY(Tensor cos, Tensor::empty(Shape{t, h}));
  TENSOR_TRY(Tensor sin, Tensor::empty(Shape{t, h}));
  float* c = cos.mutable_data();
  float* s = sin.mutable_data();
  for (size_t r = 0; r < t; ++r) {
    // Positions start at offset, so tables for offset 37 with 5 rows equal rows 37 to 41 of tables
    // built from 0.
    const float p = static_cast<float>(offset + r);
    for (size_t i = 0; i < h; ++i) {
      const float a = freq[i] * p;
      c[r * h + i] = std::cos(a);
      s[r * h + i] = std::sin(a);
    }
  }
  return RotaryEmbedding(std::move(cos), std::move(sin));
}

Result<Tensor> RotaryEmbedding::rotate(const Tensor& x) const {
  TENSOR_TRY(auto d, x.dims4("rotary embedding"));
  const auto [batch, t, heads, dims] = d;
  const size_t rows = cos_.dim(0), cols = cos_.dim(1);
  if (dims % 2 != 0)
    return tensor::fail(fmt::format("rotary embedding: head width {} of {} is odd", dims, x.shape().to_string()));
  // t may be shorter than the tables; only the first t rows are read.
  if (dims / 2 != cols || t > rows)
    return tensor::fail(fmt::format("rotary embedding: input {} does not fit tables of {} rows and {} columns",
                                    x.shape().to_string(), rows, cols));
  TENSOR_TRY(Tensor out, Tensor::empty(x.shape()));
  // An empty input returns before any data pointer is read.
  if (out.elem_count() == 0) return out;
  const float* xp = x.data();
  // Strides are counted in elements, so transposed views are read in place. The output is written
  // contiguously in (batch, T, heads, D) order.
  const int64_t sb = x.stride(0), st = x.stride(1), sh = x.stride(2), sd = x.stride(3);
  const float* c = cos_.data();
  const float* s = sin_.data();
  float* o = out.mutable_data();
  for (size_t b = 0; b < batch; ++b)
    for (size_t r = 0; r < t; ++r) {
      const float* cr = c + r * cols;
      const float* sr = s + r * cols;
      for (size_t hh = 0; hh < heads; ++hh) {
        const float* in = xp + static_cast<int64_t>(b) * sb + static_cast<int64_t>(r) * st + static_cast<int64_t>(hh) * sh;
        float* orow = o + ((b * t + r) * heads + hh) * dims;
        for (size_t i = 0; i < cols; ++i) {
          const float x0 = in[static_cast<int64_t>(2 * i) * sd];
          const float x1 = in[static_cast<int64_t>(2 * i + 1) * sd];
          // Each pair (x0, x1) is rotated by its row's angle. At position 0, cos is 1 and sin is
          // 0, which leaves the pair unchanged.
          orow[2 * i] = x0 * cr[i] - x1 * sr[i];
          orow[2 * i + 1] = x0 * sr[i] + x1 * cr[i];
        }
      }
    }
  return out;
}

Result<std::pair<Tensor, Tensor>> RotaryEmbedding::forward(const Tensor& q, const Tensor& k) const {
  TENSOR_TRY(Tensor qr, rotate(q));
  TENSOR_TRY(Tensor kr, rotate(k));
  return std::pair{std::move(qr), std::move(kr)};
}

}  // namespace vtts::rope
