// Products over a few columns (LinearWeights, linear_columns): the packing,
// the scalar reference of the kernel, its choice and the driver.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "tensor/conv.hpp"
#include "tensor/detail/conv_kernels.hpp"
#include "tensor/detail/guard.hpp"
#include "tensor/detail/kernel_choice.hpp"
#include "tensor/detail/kernels.hpp"
#include "tensor/detail/linear_columns_kernels.hpp"
#include "tensor/detail/packed_weights.hpp"
#include "tensor/thread_pool.hpp"

namespace tensor {

namespace detail {

void linear_columns_ref(const float* w, size_t k, const float* x, size_t ldx, float* c, size_t ldc, size_t rows,
                        size_t cols) noexcept {
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < cols; ++j) {
      float s[kLanes] = {};
      for (size_t p = 0; p < k; ++p)
        s[p % kLanes] = std::fma(w[conv_slot(p, k) * kLinearRowBlock + i], x[p * ldx + j], s[p % kLanes]);
      c[i * ldc + j] = reduce_lanes(s);
    }
}

namespace {
const LinearColumnsKernels kRef{"scalar", linear_columns_ref};
const LinearColumnsKernels kAvx512{"avx512", linear_columns_avx512};

const KernelChoice<LinearColumnsKernels>& choice() {
  static const KernelChoice<LinearColumnsKernels> c(kRef, nullptr, &kAvx512);
  return c;
}
}  // namespace

const LinearColumnsKernels* linear_columns_kernels() noexcept {
  const LinearColumnsKernels* best = choice().best;
  return best == &kRef ? nullptr : best;
}

std::span<const LinearColumnsKernels* const> linear_columns_kernel_variants() noexcept { return choice().variants; }

}  // namespace detail

namespace {

constexpr size_t kRows = detail::kLinearRowBlock;

// Products per task at least (a few microseconds), as the convolutions take:
// below that the pool's hand-off costs more than it saves.
constexpr size_t kTaskFmas = size_t{1} << 17;

// One product's operands, for its pieces.
struct Product {
  const float* w;  // packed blocks
  const float* x;  // (batch, k, t)
  const float* bias;
  float* out;  // (batch, n, t)
  const ConvTileHook* hook;
  size_t k, n, t;
  size_t block_size;
  detail::LinearColumnsFn kernel;

  // Rows [r0, r0 + rows) of batch row b, within one row block (r0 a multiple
  // of 16: the kernel's rows from there on are those of the block's weights
  // 16 floats a vector further), columns [c0, c0 + cols).
  void piece(size_t b, size_t r0, size_t rows, size_t c0, size_t cols) const {
    const size_t rb = r0 / kRows;
    float* tile = out + (b * n + r0) * t + c0;
    kernel(w + rb * block_size + (r0 - rb * kRows), k, x + b * k * t + c0, t, tile, t, rows, cols);
    if (bias)
      for (size_t r = 0; r < rows; ++r)
        for (size_t j = 0; j < cols; ++j) tile[r * t + j] = tile[r * t + j] + bias[r0 + r];
    if (hook) hook->fn(hook->ctx, tile, t, b, r0, rows, c0, cols);
  }
};

}  // namespace

Result<LinearWeights> LinearWeights::prepare(const Tensor& weight, const Tensor* bias) {
  return detail::guarded("linear", [&]() -> Result<LinearWeights> {
    if (weight.rank() != 2)
      return fail(fmt::format("linear: the weight must have 2 axes, got shape {}", weight.shape().to_string()));
    LinearWeights out;
    out.out_ = weight.dim(0);
    out.in_ = weight.dim(1);
    if (detail::linear_columns_kernels() == nullptr) {
      TENSOR_TRY(Tensor w3, weight.reshape(Shape{out.out_, out.in_, 1}));
      TENSOR_TRY(out.conv_, Conv1dWeights::prepare(w3, bias, Conv1dParams{}));
      return out;
    }
    if (bias) {
      if (!(bias->shape() == Shape{out.out_}))
        return fail(fmt::format("linear: bias shape {} does not match {} output features", bias->shape().to_string(),
                                out.out_));
      TENSOR_TRY(Tensor bc, bias->contiguous());
      out.bias_.assign(bc.data(), bc.data() + out.out_);
    }
    TENSOR_TRY(Tensor w, weight.contiguous());
    const size_t n = out.out_, k = out.in_;
    out.packed_ = detail::PackedWeights::make([w = std::move(w), n, k] {
      const size_t blocks = (n + kRows - 1) / kRows, slots = 16 * detail::conv_lane_len(k);
      const size_t block_size = kRows * slots;
      std::shared_ptr<float[]> packed = detail::packed_buffer(std::max<size_t>(blocks * block_size, 1));
      const float* wp = w.data();
      float* pp = packed.get();
      // Block by block over the pool, each zeroed where it is written.
      parallel_for(blocks, [&](size_t b) {
        float* block = pp + b * block_size;
        const size_t rows = std::min(kRows, n - b * kRows);
        if (rows < kRows || k < slots) std::fill_n(block, block_size, 0.0f);
        for (size_t r = 0; r < rows; ++r) {
          const float* src = wp + (b * kRows + r) * k;
          for (size_t p = 0; p < k; ++p) block[detail::conv_slot(p, k) * kRows + r] = src[p];
        }
      });
      return packed;
    });
    return out;
  });
}

bool LinearWeights::is_packed() const noexcept {
  return packed_ ? packed_->is_packed() : conv_ && conv_->is_packed();
}

// The (batch, channels, columns) of a product's input, its channels the weights' inputs.
static Result<std::array<size_t, 3>> columns_input(const Tensor& x, const LinearWeights& w) {
  TENSOR_TRY(auto xd, x.dims3("linear input"));
  if (xd[1] != w.in_features())
    return fail(fmt::format("linear: input {} does not have the {} channels of weight {}", x.shape().to_string(),
                            w.in_features(), Shape{w.out_features(), w.in_features()}.to_string()));
  return xd;
}

Result<Tensor> linear_columns(const Tensor& x, const LinearWeights& w, const ConvTileHook* hook) {
  return detail::guarded("linear", [&]() -> Result<Tensor> {
    TENSOR_TRY(auto xd, columns_input(x, w));
    const auto [batch, k, t] = xd;
    if (w.conv_) return hook ? conv1d_hooked(x, *w.conv_, *hook) : conv1d(x, *w.conv_);
    const size_t n = w.out_;
    TENSOR_TRY(Tensor out, Tensor::empty(Shape{batch, n, t}));
    if (out.elem_count() == 0) return out;
    TENSOR_TRY(Tensor xc, x.contiguous());
    const float* wp = w.packed_->get();
    const float* xp = xc.data();
    const float* bias = w.bias_.empty() ? nullptr : w.bias_.data();
    const size_t block_size = kRows * 16 * detail::conv_lane_len(k);
    const Product product{wp, xp, bias, out.mutable_data(), hook, k, n, t, block_size,
                          detail::linear_columns_kernels()->tile};
    const size_t row_blocks = (n + kRows - 1) / kRows, col_chunks = (t + detail::kLinearCols - 1) / detail::kLinearCols;
    // Units (batch, row block, column chunk), a block's column chunks next
    // to each other and then neighbouring row blocks: a run of them reads
    // its weights as one forward stream, and each block once (two frames in
    // one call, chunks outermost, read every block twice, the second time
    // mostly from memory again). Each writes its own outputs, so no bit
    // depends on the split.
    // Row block rb of batch row b, columns [c0, c0 + cols) of a chunk.
    auto piece = [&](size_t b, size_t rb, size_t c0, size_t cols) {
      product.piece(b, rb * kRows, std::min(kRows, n - rb * kRows), c0, cols);
    };
    auto units = [&](size_t begin, size_t end) {
      for (size_t u = begin; u < end; ++u) {
        const size_t cc = u % col_chunks, rb = u / col_chunks % row_blocks, b = u / (row_blocks * col_chunks);
        const size_t c0 = cc * detail::kLinearCols;
        piece(b, rb, c0, std::min(detail::kLinearCols, t - c0));
      }
    };
    const size_t count = batch * col_chunks * row_blocks;
    const size_t unit_fmas = std::max<size_t>(1, kRows * std::min(t, detail::kLinearCols) * k);
    const size_t per_task = std::max<size_t>(1, kTaskFmas / unit_fmas);
    if (count <= per_task || count * unit_fmas < 2 * kTaskFmas) {
      units(0, count);
    } else if (const size_t parts = tied_parts(); batch == 1 && col_chunks == 1 && per_task == 1 && parts > 1) {
      // A codec frame's product: each thread an equal share of the work, a
      // contiguous run of row blocks (one forward stream of weights), tied
      // to it (parallel_for_tied) so that only a late thread's last blocks
      // change hands. Blocks of 48 rows fall unevenly into halves (a
      // 512-row product is 10 2/3 blocks): the block a share ends in is cut
      // between columns. Handed out one by one, the last block left one
      // thread waiting up to a block's time (5-25 us).
      struct Piece {
        size_t rb, c0, c1;
      };
      std::vector<std::vector<Piece>> shares(parts);
      size_t total = 0;
      for (size_t rb = 0; rb < row_blocks; ++rb) total += (std::min(kRows, n - rb * kRows) + 15) / 16 * t;
      size_t share = 0, done = 0;  // in vectors of 16 rows by one column
      for (size_t rb = 0; rb < row_blocks; ++rb) {
        const size_t vec = (std::min(kRows, n - rb * kRows) + 15) / 16;
        for (size_t c = 0; c < t;) {
          size_t cols = t - c;
          if (share + 1 < parts) {
            const size_t end = total * (share + 1) / parts;
            if (done + vec * cols > end) cols = done < end ? (end - done + vec / 2) / vec : 0;
            if (cols == 0) {  // this share is full
              ++share;
              continue;
            }
          }
          shares[share].push_back(Piece{rb, c, c + cols});
          done += vec * cols;
          c += cols;
        }
      }
      size_t most = 0;
      for (const auto& s : shares) most = std::max(most, s.size());
      parallel_for_tied(parts * most, [&](size_t i) {
        const auto& s = shares[i / most];
        if (i % most < s.size()) {
          const Piece& p = s[i % most];
          piece(0, p.rb, p.c0, p.c1 - p.c0);
        }
      });
    } else {
      parallel_for_guided(count, per_task, 1, units);
    }
    return out;
  });
}

Result<LinearColumnsRows> LinearColumnsRows::prepare(const Tensor& x, const LinearWeights& w,
                                                     const ConvTileHook* hook) {
  return detail::guarded("linear", [&]() -> Result<LinearColumnsRows> {
    TENSOR_TRY(auto xd, columns_input(x, w));
    const auto [batch, k, t] = xd;
    if (!supports(w)) return fail("linear: this CPU runs products over columns whole, not by rows");
    LinearColumnsRows p;
    TENSOR_TRY(p.x_, x.contiguous());
    TENSOR_TRY(p.out_, Tensor::empty(Shape{batch, w.out_, t}));
    p.w_ = w.packed_->get();
    p.bias_ = w.bias_.empty() ? nullptr : w.bias_.data();
    if (hook) p.hook_ = *hook;
    p.batch_ = batch;
    p.k_ = k;
    p.n_ = w.out_;
    p.t_ = t;
    return p;
  });
}

void LinearColumnsRows::run_rows(size_t row_begin, size_t row_end) const noexcept {
  row_end = std::min(row_end, n_);
  if (row_begin >= row_end || out_.elem_count() == 0) return;
  const Product product{w_, x_.data(), bias_, out_.mutable_data(), hook_.fn ? &hook_ : nullptr, k_, n_, t_,
                        kRows * 16 * detail::conv_lane_len(k_), detail::linear_columns_kernels()->tile};
  // As linear_columns's units: a block's column chunks together, blocks in
  // order (one forward stream of weights).
  for (size_t b = 0; b < batch_; ++b)
    for (size_t r0 = row_begin; r0 < row_end;) {
      const size_t r1 = std::min(row_end, (r0 / kRows + 1) * kRows);
      for (size_t c0 = 0; c0 < t_; c0 += detail::kLinearCols)
        product.piece(b, r0, r1 - r0, c0, std::min(detail::kLinearCols, t_ - c0));
      r0 = r1;
    }
}

Result<Tensor> linear(const Tensor& x, const LinearWeights& w) {
  return detail::guarded("linear", [&]() -> Result<Tensor> {
    const size_t k = w.in_features(), n = w.out_features();
    if (x.rank() < 1 || x.dim(-1) != k)
      return fail(fmt::format("linear: input shape {} does not match weight shape {}", x.shape().to_string(),
                              Shape{n, k}.to_string()));
    const Shape shape = x.shape().with(x.rank() - 1, n);
    if (shape.elem_count() == 0) return Tensor::empty(shape);
    // Rows become columns: (1, k, rows) in, (1, n, rows) out, transposed back.
    TENSOR_TRY(Tensor xt, to_columns(x));
    TENSOR_TRY(Tensor y, linear_columns(xt, w));
    return from_columns(y, shape);
  });
}

}  // namespace tensor
