// Staging of streamed chunks into a convolution's input buffer, and the
// rows-to-columns layout the column products read.
#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "tensor/conv.hpp"
#include "tensor/detail/conv_common.hpp"
#include "tensor/detail/guard.hpp"
#include "tensor/detail/kernels.hpp"
#include "tensor/thread_pool.hpp"

namespace tensor {

using detail::trim_scratch;

// ---- staging of a streamed chunk ----

Result<void> stage_input(const Tensor& x, bool elu, Tensor& buffer, size_t at) {
  TENSOR_TRY(auto xd, x.dims3("staged chunk"));
  TENSOR_TRY(auto bd, buffer.dims3("staging buffer"));
  if (xd[0] != bd[0] || xd[1] != bd[1] || at > bd[2] || xd[2] > bd[2] - at)
    return fail(fmt::format("stage_input: chunk {} does not fit buffer {} from sample {}", x.shape().to_string(),
                            buffer.shape().to_string(), at));
  float* dst = buffer.mutable_data();
  if (!buffer.is_contiguous() || (!dst && buffer.elem_count() > 0))
    return fail("stage_input: the buffer must be contiguous and writable");
  const size_t rows = xd[0] * xd[1], t = xd[2], len = bd[2];
  if (rows * t == 0) return {};
  const detail::EluFn elu_fn = detail::kernels().elu;
  const float* xp = x.data();
  auto stage_rows = [&](size_t r0, size_t r1) {
    thread_local std::vector<float> row;
    for (size_t r = r0; r < r1; ++r) {
      const float* src =
          xp + static_cast<int64_t>(r / xd[1]) * x.stride(0) + static_cast<int64_t>(r % xd[1]) * x.stride(1);
      if (x.stride(2) != 1 && t > 1) {
        row.resize(t);
        for (size_t i = 0; i < t; ++i) row[i] = src[static_cast<int64_t>(i) * x.stride(2)];
        src = row.data();
      }
      float* d = dst + r * len + at;
      if (elu) elu_fn(src, d, t, 1.0f);
      else std::memcpy(d, src, t * sizeof(float));
    }
    trim_scratch(row);
  };
  // Rows per task: about 32k samples (every row is staged alone: no bit
  // depends on the split).
  const size_t grain = std::max<size_t>(1, (size_t{1} << 15) / t);
  if (rows > grain) parallel_for_range(rows, grain, stage_rows);
  else stage_rows(0, rows);
  return {};
}

// ---- rows to columns and back ----

namespace {

// Transposes in column blocks that stay in L1 across the rows, spread over
// the pool when there are many (a frame's are 0.5-2 Mfloat per layer,
// otherwise serial between the parallel products).
template <class F>
void transpose_blocks(size_t rows, size_t cols, F&& body) {
  constexpr size_t kBlock = 128;
  const size_t n_blocks = (cols + kBlock - 1) / kBlock;
  auto one = [&](size_t b) { body(b * kBlock, std::min(cols, (b + 1) * kBlock)); };
  if (rows * cols >= (size_t{1} << 14)) parallel_for(n_blocks, one);
  else
    for (size_t b = 0; b < n_blocks; ++b) one(b);
}

}  // namespace

Result<Tensor> to_columns(const Tensor& x) {
  return detail::guarded("to_columns", [&]() -> Result<Tensor> {
    if (x.rank() < 1) return fail("to_columns: a scalar has no rows");
    const size_t k = x.dim(-1), rows = x.elem_count() / std::max<size_t>(k, 1);
    TENSOR_TRY(Tensor xc, x.contiguous());
    TENSOR_TRY(Tensor xt, Tensor::empty(Shape{1, k, rows}));
    const float* xp = xc.data();
    float* tp = xt.mutable_data();
    transpose_blocks(rows, k, [&](size_t c0, size_t c1) {
      for (size_t r = 0; r < rows; ++r)
        for (size_t c = c0; c < c1; ++c) tp[c * rows + r] = xp[r * k + c];
    });
    return xt;
  });
}

Result<Tensor> from_columns(const Tensor& y, const Shape& shape) {
  return detail::guarded("from_columns", [&]() -> Result<Tensor> {
    TENSOR_TRY(auto yd, y.dims3("from_columns input"));
    const size_t n = yd[1], rows = yd[2];
    if (yd[0] != 1 || shape.rank() < 1 || shape[shape.rank() - 1] != n || shape.elem_count() != n * rows)
      return fail(fmt::format("from_columns: columns {} do not make rows {}", y.shape().to_string(),
                              shape.to_string()));
    TENSOR_TRY(Tensor yc, y.contiguous());
    TENSOR_TRY(Tensor out, Tensor::empty(shape));
    const float* yp = yc.data();
    float* op = out.mutable_data();
    transpose_blocks(rows, n, [&](size_t j0, size_t j1) {
      for (size_t r = 0; r < rows; ++r)
        for (size_t j = j0; j < j1; ++j) op[r * n + j] = yp[j * rows + r];
    });
    return out;
  });
}


}  // namespace tensor
