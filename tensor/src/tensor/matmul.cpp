// Matrix products: the blocked gemm driver, Tensor::matmul and linear.
#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "tensor/detail/gemm.hpp"
#include "tensor/detail/gemm_blocked.hpp"
#include "tensor/detail/kernels.hpp"
#include "tensor/detail/guard.hpp"
#include "tensor/ops.hpp"
#include "tensor/thread_pool.hpp"

namespace tensor {
namespace detail {

void gemm_nt_batched(std::span<const GemmOperands> products, size_t m, size_t n, size_t k) {
  if (products.empty() || m == 0 || n == 0) return;
  const GemmNtFn gemm = kernels().gemm_nt;
  if (k == 0) {
    for (const auto& p : products)
      for (size_t i = 0; i < m; ++i) std::fill_n(p.c + i * p.ldc, n, 0.0f);
    return;
  }
  if (gemm_nt_blocked(products, m, n, k)) return;
  // Rows of A per block: the block (mc x k floats) stays in L2 while the rows of
  // B stream past it.
  const size_t l2_floats = (256 * 1024) / sizeof(float);
  size_t mc = std::max<size_t>(4, l2_floats / k / 4 * 4);
  if (mc > m) mc = m;
  const size_t m_blocks = (m + mc - 1) / mc;
  // Columns per task: enough tasks for every thread (scheduling only: the
  // results do not depend on it), in whole tiles of 24 (a multiple of 6 and 8).
  const double flops = 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k) *
                       static_cast<double>(products.size());
  const size_t threads = flops < 2e5 ? 1 : num_threads();
  if (threads > 1 && products.size() == 1 && m < 4) {
    // A generation step's products (one row): chunks of output columns, largest
    // first, down to 16 KiB of weights in whole tiles of 8, so the thread
    // that ends last ends soon after the other (fixed quarters left a thread
    // idle for up to a quarter of a product at every product's end).
    const GemmOperands& p = products[0];
    const size_t min_cols = (size_t{16} << 10) / (k * sizeof(float));
    parallel_for_guided(n, min_cols, 8, [&](size_t j0, size_t j1) {
      gemm(p.a, p.lda, p.b + j0 * p.ldb, p.ldb, p.c + j0, p.ldc, m, j1 - j0, k);
    });
    return;
  }
  const size_t want_tasks = threads * 4;
  const size_t tasks_per_nblock = products.size() * m_blocks;
  size_t n_blocks = std::max<size_t>(1, (want_tasks + tasks_per_nblock - 1) / tasks_per_nblock);
  size_t nc = (n + n_blocks - 1) / n_blocks;
  nc = std::max<size_t>(24, (nc + 23) / 24 * 24);
  if (nc > n) nc = n;
  n_blocks = (n + nc - 1) / nc;
  const size_t total = products.size() * m_blocks * n_blocks;
  auto task = [&](size_t t) {
    const size_t nb = t % n_blocks;
    const size_t mb = (t / n_blocks) % m_blocks;
    const size_t pi = t / (n_blocks * m_blocks);
    const GemmOperands& p = products[pi];
    const size_t i0 = mb * mc, j0 = nb * nc;
    const size_t mm = std::min(mc, m - i0), nn = std::min(nc, n - j0);
    gemm(p.a + i0 * p.lda, p.lda, p.b + j0 * p.ldb, p.ldb, p.c + i0 * p.ldc + j0, p.ldc, mm, nn, k);
  };
  if (threads == 1 || total == 1) {
    for (size_t t = 0; t < total; ++t) task(t);
  } else {
    parallel_for(total, task);
  }
}

}  // namespace detail

namespace {

// Offset of batch index `bi` (row-major over batch dims) for a tensor with
// strides `st` broadcast to `batch` dims (the tensor's own batch dims aligned right).
int64_t batch_offset(size_t bi, std::span<const size_t> batch, std::span<const int64_t> st) {
  int64_t off = 0;
  for (size_t d = batch.size(); d-- > 0;) {
    const size_t idx = bi % batch[d];
    bi /= batch[d];
    off += static_cast<int64_t>(idx) * st[d];
  }
  return off;
}

}  // namespace

Result<Tensor> Tensor::matmul(const Tensor& other) const {
  return detail::guarded("matmul", [&]() -> Result<Tensor> {
  const Tensor& a = *this;
  const Tensor& b = other;
  if (a.rank() < 2 || b.rank() < 2)
    return fail(fmt::format("matmul: needs at least 2 axes, got shapes {} and {}", a.shape().to_string(),
                            b.shape().to_string()));
  const size_t m = a.dim(-2), k = a.dim(-1), kb = b.dim(-2), n = b.dim(-1);
  if (k != kb)
    return fail(fmt::format("matmul: shapes {} and {} do not match for a product", a.shape().to_string(),
                            b.shape().to_string()));
  // Broadcast the batch axes.
  const Shape abatch = Shape::from(a.shape().dims().first(a.rank() - 2)).value();
  const Shape bbatch = Shape::from(b.shape().dims().first(b.rank() - 2)).value();
  auto batch_shape = broadcast_shapes(abatch, bbatch);
  if (!batch_shape) return std::unexpected(batch_shape.error().context("matmul"));
  std::array<size_t, kMaxRank> od{};
  const size_t brank = batch_shape->rank();
  if (brank + 2 > kMaxRank) return fail("matmul: too many axes");
  for (size_t i = 0; i < brank; ++i) od[i] = (*batch_shape)[i];
  od[brank] = m;
  od[brank + 1] = n;
  TENSOR_TRY(Shape out_shape, Shape::from(std::span<const size_t>(od.data(), brank + 2)));
  TENSOR_TRY(Tensor out, Tensor::empty(out_shape));
  if (out.elem_count() == 0) return out;
  const size_t batches = batch_shape->elem_count();

  // Batch strides of each operand, aligned to the broadcast batch dims.
  auto batch_strides = [&](const Tensor& t) {
    std::array<int64_t, kMaxRank> st{};
    const size_t tb = t.rank() - 2;
    for (size_t i = 0; i < tb; ++i) {
      const size_t d = brank - tb + i;
      st[d] = t.shape()[i] == 1 ? 0 : t.strides()[i];
    }
    return st;
  };
  const auto ast = batch_strides(a);
  const auto bst = batch_strides(b);
  const std::span<const size_t> bdims = batch_shape->dims();

  // A rows must have unit stride along k; B columns must have unit stride along k
  // (B is then a transposed row-major matrix). Otherwise pack.
  const bool a_direct = a.stride(-1) == 1 || k == 1;
  const bool b_direct = b.stride(-2) == 1 || k == 1;
  std::vector<float> apack, bpack;
  try {
    if (!a_direct) apack.resize(batches * m * k);
    if (!b_direct) bpack.resize(batches * n * k);
  } catch (const std::bad_alloc&) {
    return fail("matmul: out of memory for packing");
  }
  std::vector<detail::GemmOperands> ops(batches);
  const float* ad = a.data();
  const float* bd = b.data();
  const int64_t as_m = a.stride(-2), as_k = a.stride(-1), bs_k = b.stride(-2), bs_n = b.stride(-1);
  for (size_t bi = 0; bi < batches; ++bi) {
    const float* ab = ad ? ad + batch_offset(bi, bdims, ast) : nullptr;
    const float* bb = bd ? bd + batch_offset(bi, bdims, bst) : nullptr;
    detail::GemmOperands& o = ops[bi];
    if (a_direct) {
      o.a = ab;
      o.lda = static_cast<size_t>(as_m);
    } else {
      float* p = apack.data() + bi * m * k;
      for (size_t i = 0; i < m; ++i)
        for (size_t kk = 0; kk < k; ++kk) p[i * k + kk] = ab[static_cast<int64_t>(i) * as_m + static_cast<int64_t>(kk) * as_k];
      o.a = p;
      o.lda = k;
    }
    if (b_direct) {
      o.b = bb;
      o.ldb = static_cast<size_t>(bs_n);
    } else {
      float* p = bpack.data() + bi * n * k;
      for (size_t kk = 0; kk < k; ++kk)
        for (size_t j = 0; j < n; ++j) p[j * k + kk] = bb[static_cast<int64_t>(kk) * bs_k + static_cast<int64_t>(j) * bs_n];
      o.b = p;
      o.ldb = k;
    }
    o.c = out.mutable_data() + bi * m * n;
    o.ldc = n;
  }
  detail::gemm_nt_batched(ops, m, n, k);
  return out;
  });
}

static Result<Tensor> linear_impl(const Tensor& x, const Tensor& weight, const Tensor* bias) {
  if (weight.rank() != 2)
    return fail(fmt::format("linear: the weight must have 2 axes, got shape {}", weight.shape().to_string()));
  if (x.rank() < 1) return fail("linear: the input must have at least one axis");
  const size_t n = weight.dim(0), k = weight.dim(1);
  if (x.dim(-1) != k)
    return fail(fmt::format("linear: input shape {} does not match weight shape {}", x.shape().to_string(),
                            weight.shape().to_string()));
  if (bias && !(bias->shape() == Shape{n}))
    return fail(fmt::format("linear: bias shape {} does not match {} outputs", bias->shape().to_string(), n));
  TENSOR_TRY(Tensor xc, x.contiguous());
  Tensor w = weight;
  if (w.stride(1) != 1 && k > 1) {
    TENSOR_TRY(Tensor wc, weight.contiguous());
    w = std::move(wc);
  }
  TENSOR_TRY(Tensor out, Tensor::empty(x.shape().with(x.rank() - 1, n)));
  const size_t rows = k == 0 ? (n == 0 ? 0 : out.elem_count() / n) : xc.elem_count() / k;
  if (out.elem_count() == 0) return out;
  detail::GemmOperands op{xc.data(), k, w.data(), static_cast<size_t>(w.stride(0)), out.mutable_data(), n};
  if (k == 0) {
    op.a = nullptr;
    op.b = nullptr;
  }
  detail::gemm_nt_batched(std::span(&op, 1), rows, n, k);
  if (bias) {
    TENSOR_TRY(Tensor bc, bias->contiguous());
    const float* bp = bc.data();
    float* o = out.mutable_data();
    for (size_t r = 0; r < rows; ++r)
      for (size_t j = 0; j < n; ++j) o[r * n + j] += bp[j];
  }
  return out;
}

Result<Tensor> linear(const Tensor& x, const Tensor& weight, const Tensor* bias) {
  return detail::guarded("linear", [&] { return linear_impl(x, weight, bias); });
}


}  // namespace tensor
