// The kernels of the interpreter's own operations (elementwise, copies,
// softmax, layer norm) and the dispatch of every step. Products run through the
// tensor library's lane-order gemm, convolutions through its prepared kernels.
#include "coreml/interpreter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "tensor/detail/kernels.hpp"
#include "tensor/ops.hpp"
#include "tensor/thread_pool.hpp"

namespace coreml {
namespace {

// 1 << 16 is 65536 elements. Loops of at least this size are split over the thread pool in chunks
// of a quarter of it (16384), and smaller ones run on the calling thread.
constexpr size_t kParallelElems = size_t{1} << 16;

// Walks the index space of `shape` (rank <= kMaxAxes, padded at the front) and
// calls row(src_off, dst_off, len) for every run along the last axis.
template <class Row>
void for_rows(std::span<const size_t> shape, const std::array<int64_t, kMaxAxes>& a_strides,
              const std::array<int64_t, kMaxAxes>& b_strides, int64_t a_off, int64_t b_off, Row&& row) {
  const size_t r = shape.size();
  // A rank-0 shape holds one element: a single run of length 1, with zero strides along the run.
  if (r == 0) {
    row(a_off, b_off, size_t{1}, int64_t{0}, int64_t{0});
    return;
  }
  std::array<size_t, kMaxAxes> dims{};
  std::array<int64_t, kMaxAxes> sa{}, sb{};
  // Shapes of lower rank are padded at the front with size-1 axes of stride 0, so shape {3, 4}
  // walks as {1, 1, 1, 3, 4}. The loops below cover five padded axes, and the last axis is the
  // run.
  const size_t pad = kMaxAxes - r;
  for (size_t i = 0; i < kMaxAxes; ++i) {
    dims[i] = i < pad ? 1 : shape[i - pad];
    sa[i] = i < pad ? 0 : a_strides[i - pad];
    sb[i] = i < pad ? 0 : b_strides[i - pad];
  }
  // Any zero dimension means there are no elements, so no run is reported at all.
  for (const size_t d : dims)
    if (d == 0) return;
  const size_t len = dims[4];
  for (size_t i0 = 0; i0 < dims[0]; ++i0)
    for (size_t i1 = 0; i1 < dims[1]; ++i1)
      for (size_t i2 = 0; i2 < dims[2]; ++i2)
        for (size_t i3 = 0; i3 < dims[3]; ++i3) {
          // The start of each run is the base offset plus index times stride over the four outer
          // axes, in int64; the run's own strides go to `row` so that it can step along the last
          // axis.
          const int64_t oa = a_off + static_cast<int64_t>(i0) * sa[0] + static_cast<int64_t>(i1) * sa[1] +
                             static_cast<int64_t>(i2) * sa[2] + static_cast<int64_t>(i3) * sa[3];
          const int64_t ob = b_off + static_cast<int64_t>(i0) * sb[0] + static_cast<int64_t>(i1) * sb[1] +
                             static_cast<int64_t>(i2) * sb[2] + static_cast<int64_t>(i3) * sb[3];
          row(oa, ob, len, sa[4], sb[4]);
        }
}

// These are row-major strides with the last axis at 1, so shape {2, 3, 4} gives {12, 4, 1};
// entries past the rank stay 0.
std::array<int64_t, kMaxAxes> dense_strides(std::span<const size_t> shape) {
  std::array<int64_t, kMaxAxes> st{};
  int64_t s = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    st[i] = s;
    s *= static_cast<int64_t>(shape[i]);
  }
  return st;
}

// dst (strided) = src (strided), over `shape`.
void copy_strided(const float* src, int64_t src_off, const std::array<int64_t, kMaxAxes>& src_strides, float* dst,
                  int64_t dst_off, const std::array<int64_t, kMaxAxes>& dst_strides, std::span<const size_t> shape) {
  for_rows(shape, src_strides, dst_strides, src_off, dst_off,
           [&](int64_t so, int64_t d_o, size_t len, int64_t ss, int64_t ds) {
             // When both last-axis strides are 1, the run is contiguous on both sides and one
             // memcpy copies it; otherwise elements are copied one at a time.
             if (ss == 1 && ds == 1) {
               std::memcpy(dst + d_o, src + so, len * sizeof(float));
             } else {
               for (size_t i = 0; i < len; ++i) dst[d_o + static_cast<int64_t>(i) * ds] = src[so + static_cast<int64_t>(i) * ss];
             }
           });
}

template <class F>
void map_flat(const float* x, float* out, size_t n, F f) {
  // The body takes a half-open range [b, e), which is the form parallel_for_range calls it with.
  auto body = [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) out[i] = f(x[i]);
  };
  if (n >= kParallelElems) tensor::parallel_for_range(n, kParallelElems / 4, body);
  else body(0, n);
}

template <class F>
void binary(const Step& st, std::span<const size_t> shape, const float* x, const float* y, float* out, F f) {
  const auto dense = dense_strides(shape);
  size_t n = 1;
  for (const size_t d : shape) n *= d;
  // The strides are compared only over the first shape.size() entries. A rank-0 shape makes all
  // three checks true, so it takes the flat path with n = 1.
  const bool x_dense = std::equal(dense.begin(), dense.begin() + static_cast<std::ptrdiff_t>(shape.size()), st.x_strides.begin());
  const bool y_dense = std::equal(dense.begin(), dense.begin() + static_cast<std::ptrdiff_t>(shape.size()), st.y_strides.begin());
  // When every y stride is 0, y is one broadcast value, read at y[0].
  const bool y_scalar = std::all_of(st.y_strides.begin(), st.y_strides.begin() + static_cast<std::ptrdiff_t>(shape.size()),
                                    [](int64_t s) { return s == 0; });
  // This is the flat path: x is dense and y is dense or a single value, so index i addresses the
  // same element in x, y and out.
  if (x_dense && (y_dense || y_scalar)) {
    auto body = [&](size_t b, size_t e) {
      if (y_dense)
        for (size_t i = b; i < e; ++i) out[i] = f(x[i], y[i]);
      else
        for (size_t i = b; i < e; ++i) out[i] = f(x[i], y[0]);
    };
    if (n >= kParallelElems) tensor::parallel_for_range(n, kParallelElems / 4, body);
    else body(0, n);
    return;
  }
  // General broadcast: walk x and y together; out is dense in the same order.
  float* o = out;
  // The general path runs on one thread. `o` advances in for_rows order, which is row-major over
  // `shape`, so the output comes out dense.
  for_rows(shape, st.x_strides, st.y_strides, 0, 0, [&](int64_t xo, int64_t yo, size_t len, int64_t xs, int64_t ys) {
    for (size_t i = 0; i < len; ++i) *o++ = f(x[xo + static_cast<int64_t>(i) * xs], y[yo + static_cast<int64_t>(i) * ys]);
  });
}

// These are three GELU forms chosen by the step: an erf-based exact form, a tanh approximation and
// a sigmoid approximation.
float gelu_exact(float v) { return 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752f)); }
float gelu_tanh(float v) {
  return 0.5f * v * (1.0f + std::tanh(0.79788456080286536f * (v + 0.044715f * v * v * v)));
}
float gelu_sigmoid(float v) { return v / (1.0f + std::exp(-1.702f * v)); }

}  // namespace

// Constant slots take the step's constant tensor, and input and computed slots get zeroed buffers
// of their shape. Slots of any other source stay empty until a step assigns them.
Result<ExecutionState> ExecutionState::create(std::shared_ptr<const Executable> exe) {
  ExecutionState s;
  try {
    s.values_.resize(exe->slots().size());
    for (size_t i = 0; i < exe->slots().size(); ++i) {
      const Slot& slot = exe->slots()[i];
      if (slot.source == Slot::Source::Const) {
        s.values_[i] = slot.constant;
      } else if (slot.source == Slot::Source::Input || slot.source == Slot::Source::Computed) {
        auto t = tensor::Tensor::zeros(slot.shape);
        if (!t) return fail(Error::Generic, fmt::format("value {}: {}", slot.decl.name, t.error().to_string()));
        s.values_[i] = std::move(*t);
      }
    }
    // scratch_ is sized once from the executable. Layer norm, matmul packing and strided softmax
    // all use it from its start, so the steps share one region.
    s.scratch_.resize(exe->scratch_floats());
    s.kept_.resize(exe->steps().size());
    s.padded_.resize(exe->steps().size());
    for (size_t i = 0; i < exe->steps().size(); ++i) {
      const Step& st = exe->steps()[i];
      // Only convolutions with padding get a padded input buffer, and the others' entries stay
      // empty. For example, an input of length 10 with pads 1 and 2 gives a buffer of length 13.
      if (st.kind != StepKind::Conv || (st.pad_before == 0 && st.pad_after == 0)) continue;
      const auto& xs = exe->slots()[st.in[0]].shape;
      auto t = tensor::Tensor::zeros(tensor::Shape{xs[0], xs[1], xs[2] + st.pad_before + st.pad_after});
      if (!t) return fail(Error::Generic, fmt::format("value {}: {}", st.name, t.error().to_string()));
      s.padded_[i] = std::move(*t);
    }
  } catch (const std::bad_alloc&) {
    // Any allocation failure while planning becomes a Generic error, and no state is returned.
    return fail(Error::Generic, "out of memory for the values of a prediction");
  }
  // exe_ is set only after every buffer exists, so a returned state is always fully planned.
  s.exe_ = std::move(exe);
  return s;
}

Result<void> ExecutionState::run() {
  // Handed-over values of the last run go first: a kept convolution buffer is
  // then held by its step alone and is written in place.
  for (size_t i = 0; i < values_.size(); ++i)
    if (exe_->slots()[i].source == Slot::Source::Borrowed) values_[i] = tensor::Tensor();
  // Steps run strictly in order, because each one reads slots that earlier steps wrote; the first
  // failing step ends the run.
  for (size_t i = 0; i < exe_->steps().size(); ++i) {
    const Step& st = exe_->steps()[i];
    Result<void> r;
    try {
      r = run_step(i, st);
    } catch (const std::bad_alloc&) {
      r = fail(Error::Generic, "out of memory");
    } catch (const std::exception& e) {
      r = fail(Error::Generic, e.what());
    }
    if (!r) {
      Error e = r.error();
      // The step's name is prefixed to the error, so a description "x" from step "conv1" becomes
      // "operation conv1: x".
      e.description = fmt::format("operation {}: {}", st.name, e.description);
      return std::unexpected(std::move(e));
    }
  }
  return {};
}

Result<void> ExecutionState::run_step(size_t index, const Step& st) {
  const Slot& out_slot = exe_->slots()[st.out];
  const std::span<const size_t> shape = out_slot.decl.shape;
  tensor::Tensor& out_t = values_[st.out];
  // Only computed slots have a buffer of their own to write into. For any other output slot `out`
  // is null, and the step binds out_t to a tensor instead.
  float* out = out_slot.source == Slot::Source::Computed ? out_t.mutable_data() : nullptr;
  const tensor::Tensor& x_t = values_[st.in[0]];
  const float* x = x_t.data();
  const size_t n = out_slot.shape.elem_count();
  auto lib_fail = [](const tensor::Error& e) { return fail(Error::Generic, e.to_string()); };

  switch (st.kind) {
    // Identity and reshape assign a tensor to the output slot instead of writing into a buffer.
    case StepKind::Identity: out_t = x_t; return {};
    case StepKind::Reshape: {
      auto r = x_t.reshape(out_slot.shape);
      if (!r) return lib_fail(r.error());
      out_t = std::move(*r);
      return {};
    }
    case StepKind::Add: binary(st, shape, x, values_[st.in[1]].data(), out, [](float a, float b) { return a + b; }); return {};
    case StepKind::Sub: binary(st, shape, x, values_[st.in[1]].data(), out, [](float a, float b) { return a - b; }); return {};
    case StepKind::Mul: binary(st, shape, x, values_[st.in[1]].data(), out, [](float a, float b) { return a * b; }); return {};
    case StepKind::Silu: map_flat(x, out, n, [](float v) { return v / (1.0f + std::exp(-v)); }); return {};
    case StepKind::Elu: {
      // The tensor library's vectorised kernel: the same bits as Tensor::elu.
      const auto kernel = tensor::detail::kernels().elu;
      // The kernel is called once per subrange, with pointers offset to the subrange's start.
      auto body = [&](size_t b, size_t e) { kernel(x + b, out + b, e - b, st.alpha); };
      if (n >= kParallelElems) tensor::parallel_for_range(n, kParallelElems / 4, body);
      else body(0, n);
      return {};
    }
    case StepKind::Gelu:
      switch (st.gelu) {
        case GeluMode::Exact: map_flat(x, out, n, gelu_exact); break;
        case GeluMode::Tanh: map_flat(x, out, n, gelu_tanh); break;
        case GeluMode::Sigmoid: map_flat(x, out, n, gelu_sigmoid); break;
      }
      return {};
    case StepKind::LayerNorm: {
      // The order of tensor::layer_norm: lane-order mean, deviations, lane-order
      // biased variance, then (d * inv_std) * gamma + beta.
      const size_t len = st.len;
      const float inv_n = 1.0f / static_cast<float>(len);
      const float* g = st.weight.data();
      const float* b = st.bias.data();
      const auto sum = tensor::detail::kernels().sum;
      // sq holds the squared deviations of one row in the first `len` floats of scratch_, and the
      // next row reuses them.
      float* sq = scratch_.data();
      for (size_t r = 0; r < st.rows; ++r) {
        const float* xr = x + r * len;
        float* o = out + r * len;
        const float mean = sum(xr, len) * inv_n;
        for (size_t i = 0; i < len; ++i) {
          o[i] = xr[i] - mean;
          sq[i] = o[i] * o[i];
        }
        // Epsilon is added to the biased variance before the square root, so a constant row gives
        // 1/sqrt(epsilon) rather than a division by zero.
        const float inv_std = 1.0f / std::sqrt(sum(sq, len) * inv_n + st.epsilon);
        for (size_t i = 0; i < len; ++i) o[i] = o[i] * inv_std * g[i] + b[i];
      }
      return {};
    }
    case StepKind::Linear: {
      // The weight is [nout, k] and the gemm multiplies x by its transpose. An output of 6
      // elements with nout 3 gives 2 rows, and nout 0 gives 0 rows, with no division.
      const size_t k = st.weight.dim(1), nout = st.weight.dim(0);
      const size_t rows = nout == 0 ? 0 : n / nout;
      tensor::detail::GemmOperands op{x, k, st.weight.data(), k, out, nout};
      tensor::detail::gemm_nt_batched(std::span(&op, 1), rows, nout, k);
      // The bias is added to every row after the product.
      if (st.has_bias) {
        const float* bp = st.bias.data();
        for (size_t r = 0; r < rows; ++r)
          for (size_t j = 0; j < nout; ++j) out[r * nout + j] += bp[j];
      }
      return {};
    }
    case StepKind::Matmul: {
      const float* y = values_[st.in[1]].data();
      // The gemm takes both operands as rows of k. x is used in place unless it is transposed, and
      // y is packed unless it is already stored as [n, k].
      const size_t m = st.m, nn = st.n, k = st.k, batches = st.x_batch_offsets.size();
      gemm_ops_.resize(batches);
      float* pack = scratch_.data();
      for (size_t bi = 0; bi < batches; ++bi) {
        auto& o = gemm_ops_[bi];
        // An empty input has null data, and its pointer stays null instead of being offset.
        const float* xb = x ? x + st.x_batch_offsets[bi] : nullptr;
        const float* yb = y ? y + st.y_batch_offsets[bi] : nullptr;
        if (!st.transpose_x) {
          o.a = xb;
          o.lda = k;
        } else {  // stored [k, m]: rows of k gathered
          for (size_t i = 0; i < m; ++i)
            for (size_t kk = 0; kk < k; ++kk) pack[i * k + kk] = xb[kk * m + i];
          o.a = pack;
          o.lda = k;
          // Each batch packs into its own part of scratch_, advancing `pack`. Every batch's packs
          // must coexist because the one gemm below runs after the loop.
          pack += m * k;
        }
        if (st.transpose_y) {  // stored [n, k]: already rows of k
          o.b = yb;
          o.ldb = k;
        } else {  // stored [k, n]
          for (size_t kk = 0; kk < k; ++kk)
            for (size_t j = 0; j < nn; ++j) pack[j * k + kk] = yb[kk * nn + j];
          o.b = pack;
          o.ldb = k;
          pack += nn * k;
        }
        // Output batches are dense and follow one another, each m * n floats.
        o.c = out + bi * m * nn;
        o.ldc = nn;
      }
      tensor::detail::gemm_nt_batched(gemm_ops_, m, nn, k);
      return {};
    }
    case StepKind::Softmax: {
      const size_t len = st.len, inner = st.inner;
      // A zero-length axis or an empty output leaves nothing to normalise.
      if (len == 0 || n == 0) return {};
      // With inner == 1 the softmax axis is last and contiguous, so the input is copied and each
      // row normalised in place. A chunk holds at least one row and about 8192 elements: len 100
      // gives 81 rows per chunk.
      if (inner == 1) {
        std::memcpy(out, x, n * sizeof(float));
        auto body = [&](size_t b, size_t e) {
          for (size_t r = b; r < e; ++r) tensor::detail::softmax_row(out + r * len, len);
        };
        if (n >= kParallelElems) tensor::parallel_for_range(st.rows, std::max<size_t>(1, 8192 / len), body);
        else body(0, st.rows);
        return {};
      }
      // Otherwise the axis has stride `inner`, and each line is gathered into scratch, normalised
      // and scattered back. With len 3 and inner 4, a line is base, base + 4 and base + 8.
      float* row = scratch_.data();
      for (size_t o = 0; o < st.rows; ++o)
        for (size_t i = 0; i < inner; ++i) {
          const size_t base = o * len * inner + i;
          for (size_t j = 0; j < len; ++j) row[j] = x[base + j * inner];
          tensor::detail::softmax_row(row, len);
          for (size_t j = 0; j < len; ++j) out[base + j * inner] = row[j];
        }
      return {};
    }
    case StepKind::Transpose:
    case StepKind::Slice:
      // A transpose or slice is a strided read from the step's offset and strides into the dense
      // output; an empty output is skipped.
      if (n) copy_strided(x, st.src_offset, st.src_strides, out, 0, dense_strides(shape), shape);
      return {};
    case StepKind::Concat: {
      const auto dst = dense_strides(shape);
      const size_t parts = st.in.size();
      int64_t at = 0;
      for (size_t p = 0; p < parts; ++p) {
        const Slot& in = exe_->slots()[st.in[p]];
        const std::span<const size_t> s = in.decl.shape;
        auto ds = dst;
        int64_t off;
        // Multiplying the axis stride by `parts` and offsetting by p puts part p's slices at every
        // parts-th position.
        if (st.interleave) {  // slice j of part p lands at j * parts + p
          ds[st.axis] *= static_cast<int64_t>(parts);
          off = static_cast<int64_t>(p) * dst[st.axis];
        } else {
          // Without interleaving, each part starts at the running position along the axis: parts
          // of sizes 2 and 3 start at 0 and 2.
          off = at * dst[st.axis];
          at += static_cast<int64_t>(s[st.axis]);
        }
        if (in.shape.elem_count()) copy_strided(values_[st.in[p]].data(), 0, dense_strides(s), out, off, ds, s);
      }
      return {};
    }
    case StepKind::Conv: {
      const tensor::Tensor* xin = &x_t;
      if (st.pad_before || st.pad_after) {
        // Zeros on both sides stay from the state's creation; only the middle is rewritten.
        if (auto w = padded_[index].slice_set(x_t, 2, st.pad_before); !w) return lib_fail(w.error());
        xin = &padded_[index];
      }
      // The result lands in the step's kept buffer, and the output slot then refers to that
      // buffer.
      if (auto r = tensor::conv1d_into(*xin, *st.conv, kept_[index]); !r) return lib_fail(r.error());
      out_t = kept_[index];
      return {};
    }
    case StepKind::ConvTranspose: {
      if (auto r = tensor::conv_transpose1d_into(x_t, *st.conv_transpose, kept_[index]); !r) return lib_fail(r.error());
      const tensor::Tensor& full = kept_[index];
      if (out) {
        std::array<int64_t, kMaxAxes> src{};
        // These are the dense strides of the full [d0, d1, d2] result. Starting at pad_before
        // along the last axis and copying only `shape` crops the padding from both ends.
        src[0] = static_cast<int64_t>(full.dim(1) * full.dim(2));
        src[1] = static_cast<int64_t>(full.dim(2));
        src[2] = 1;
        if (n) copy_strided(full.data(), static_cast<int64_t>(st.pad_before), src, out, 0, dense_strides(shape), shape);
      } else {
        // When the output slot has no buffer of its own, it takes the whole uncropped result.
        out_t = full;
      }
      return {};
    }
  }
  // This is reached only by a step kind that has no case above.
  return fail(Error::Generic, "unhandled step");
}

}  // namespace coreml
