// 1-D convolution and transposed convolution over (batch, channels, time).
//
// conv1d: every output sample is one lane-order dot product of a weight row
// (Cin/groups * K values) with the input patch under it (im2col), so results
// do not depend on how the time axis is cut into calls or tasks.
// conv_transpose1d: per output sample, the contributions of the input samples
// are added in increasing input order, then the bias.
#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "tensor/detail/kernels.hpp"
#include "tensor/detail/guard.hpp"
#include "tensor/ops.hpp"
#include "tensor/thread_pool.hpp"

namespace tensor {

static Result<Tensor> conv1d_impl(const Tensor& x, const Tensor& weight, const Tensor* bias, const Conv1dParams& p) {
  TENSOR_TRY(auto xd, x.dims3("conv1d input"));
  TENSOR_TRY(auto wd, weight.dims3("conv1d weight"));
  const auto [batch, cin, t_in] = xd;
  const auto [cout, cin_g, ksize] = wd;
  if (p.groups == 0 || p.stride == 0 || p.dilation == 0)
    return fail("conv1d: stride, dilation and groups must be at least 1");
  if (cin % p.groups != 0 || cout % p.groups != 0 || cin / p.groups != cin_g)
    return fail(fmt::format("conv1d: input {} and weight {} do not match for {} groups", x.shape().to_string(),
                            weight.shape().to_string(), p.groups));
  if (bias && !(bias->shape() == Shape{cout}))
    return fail(fmt::format("conv1d: bias shape {} does not match {} output channels", bias->shape().to_string(), cout));
  if (ksize == 0) return fail("conv1d: kernel size 0");
  const size_t span = p.dilation * (ksize - 1) + 1;
  const size_t padded = t_in + 2 * p.padding;
  if (padded < span)
    return fail(fmt::format("conv1d: input of {} samples (padding {}) is shorter than the kernel span {}", t_in,
                            p.padding, span));
  const size_t t_out = (padded - span) / p.stride + 1;
  TENSOR_TRY(Tensor out, Tensor::empty(Shape{batch, cout, t_out}));
  if (out.elem_count() == 0) return out;
  TENSOR_TRY(Tensor w, weight.contiguous());
  Tensor bc;
  if (bias) {
    TENSOR_TRY(Tensor b, bias->contiguous());
    bc = std::move(b);
  }
  const size_t groups = p.groups;
  const size_t cout_g = cout / groups;
  const size_t row = cin_g * ksize;  // length of one dot product
  // Time chunks keep the im2col buffer small (~256 KiB); output-channel blocks
  // give the pool work when the time axis is short.
  const size_t t_chunk = std::max<size_t>(16, std::min<size_t>(t_out, (64 * 1024) / std::max<size_t>(row, 1)));
  const size_t t_chunks = (t_out + t_chunk - 1) / t_chunk;
  const size_t oc_block = batch * groups * t_chunks >= 16 ? cout_g : std::max<size_t>(16, (cout_g + 7) / 8);
  const size_t oc_blocks = (cout_g + oc_block - 1) / oc_block;
  const size_t tasks = batch * groups * t_chunks * oc_blocks;
  const float* xp = x.data();
  const int64_t xs_b = x.stride(0), xs_c = x.stride(1), xs_t = x.stride(2);
  float* op = out.mutable_data();
  const auto gemm = detail::kernels().gemm_nt;
  auto task = [&](size_t id) {
    size_t r = id;
    const size_t ob = r % oc_blocks;
    r /= oc_blocks;
    const size_t tc = r % t_chunks;
    r /= t_chunks;
    const size_t g = r % groups;
    const size_t b = r / groups;
    const size_t t0 = tc * t_chunk;
    const size_t tn = std::min(t_chunk, t_out - t0);
    thread_local std::vector<float> col;
    col.resize(tn * row);
    for (size_t t = 0; t < tn; ++t) {
      float* c = col.data() + t * row;
      const long start = static_cast<long>((t0 + t) * p.stride) - static_cast<long>(p.padding);
      for (size_t ic = 0; ic < cin_g; ++ic) {
        const float* xc = xp + static_cast<int64_t>(b) * xs_b + static_cast<int64_t>(g * cin_g + ic) * xs_c;
        for (size_t kk = 0; kk < ksize; ++kk) {
          const long pos = start + static_cast<long>(kk * p.dilation);
          c[ic * ksize + kk] = (pos < 0 || pos >= static_cast<long>(t_in)) ? 0.0f : xc[pos * xs_t];
        }
      }
    }
    const size_t oc0 = ob * oc_block;
    const size_t ocn = std::min(oc_block, cout_g - oc0);
    const size_t oc_first = g * cout_g + oc0;
    float* dst = op + (b * cout + oc_first) * t_out + t0;
    gemm(w.data() + oc_first * row, row, col.data(), row, dst, t_out, ocn, tn, row);
    if (bias) {
      const float* bp = bc.data();
      for (size_t o = 0; o < ocn; ++o)
        for (size_t t = 0; t < tn; ++t) dst[o * t_out + t] += bp[oc_first + o];
    }
  };
  const double flops = 2.0 * static_cast<double>(out.elem_count()) * static_cast<double>(row);
  if (tasks == 1 || flops < 2e5) {
    for (size_t i = 0; i < tasks; ++i) task(i);
  } else {
    parallel_for(tasks, task);
  }
  return out;
}

Result<Tensor> conv1d(const Tensor& x, const Tensor& weight, const Tensor* bias, const Conv1dParams& p) {
  return detail::guarded("conv1d", [&] { return conv1d_impl(x, weight, bias, p); });
}


static Result<Tensor> conv_transpose1d_impl(const Tensor& x, const Tensor& weight, const Tensor* bias,
                                const ConvTranspose1dParams& p) {
  TENSOR_TRY(auto xd, x.dims3("conv_transpose1d input"));
  TENSOR_TRY(auto wd, weight.dims3("conv_transpose1d weight"));
  const auto [batch, cin, t_in] = xd;
  const auto [w_cin, cout_g, ksize] = wd;
  if (p.groups == 0 || p.stride == 0) return fail("conv_transpose1d: stride and groups must be at least 1");
  if (w_cin != cin || cin % p.groups != 0)
    return fail(fmt::format("conv_transpose1d: input {} and weight {} do not match for {} groups",
                            x.shape().to_string(), weight.shape().to_string(), p.groups));
  const size_t cout = cout_g * p.groups;
  if (bias && !(bias->shape() == Shape{cout}))
    return fail(fmt::format("conv_transpose1d: bias shape {} does not match {} output channels",
                            bias->shape().to_string(), cout));
  if (t_in == 0) return fail("conv_transpose1d: empty input");
  const size_t t_out = (t_in - 1) * p.stride + ksize;
  TENSOR_TRY(Tensor out, Tensor::zeros(Shape{batch, cout, t_out}));
  if (out.elem_count() == 0) return out;
  TENSOR_TRY(Tensor w, weight.contiguous());
  Tensor bc;
  if (bias) {
    TENSOR_TRY(Tensor b, bias->contiguous());
    bc = std::move(b);
  }
  const size_t groups = p.groups;
  const size_t cin_g = cin / groups;
  const float* xp = x.data();
  const int64_t xs_b = x.stride(0), xs_c = x.stride(1), xs_t = x.stride(2);
  const float* wp = w.data();
  float* op = out.mutable_data();
  const auto gemm = detail::kernels().gemm_nt;
  const size_t stride = p.stride;

  // One task per (batch, group, block of output channels).
  const size_t oc_block = std::max<size_t>(8, std::min<size_t>(cout_g, 64));
  const size_t oc_blocks = (cout_g + oc_block - 1) / oc_block;
  const size_t tasks = batch * groups * oc_blocks;
  auto task = [&](size_t id) {
    const size_t ob = id % oc_blocks;
    const size_t g = (id / oc_blocks) % groups;
    const size_t b = id / (oc_blocks * groups);
    const size_t oc0 = ob * oc_block;
    const size_t ocn = std::min(oc_block, cout_g - oc0);
    if (cin_g == 1) {
      // Depth-wise (or one input channel per group): products added directly.
      const float* xc = xp + static_cast<int64_t>(b) * xs_b + static_cast<int64_t>(g) * xs_c;
      for (size_t o = 0; o < ocn; ++o) {
        const size_t oc = g * cout_g + oc0 + o;
        const float* wr = wp + (g * cout_g + oc0 + o) * ksize;  // w[ic = g][o][.]
        float* dst = op + (b * cout + oc) * t_out;
        for (size_t i = 0; i < t_in; ++i) {
          const float xv = xc[static_cast<int64_t>(i) * xs_t];
          for (size_t j = 0; j < ksize; ++j) dst[i * stride + j] += xv * wr[j];
        }
      }
    } else {
      // cols[(o, j)][i] = sum over input channels of x[ic][i] * w[ic][o][j].
      thread_local std::vector<float> wt, xt, cols;
      wt.resize(ocn * ksize * cin_g);
      xt.resize(t_in * cin_g);
      cols.resize(ocn * ksize * t_in);
      for (size_t o = 0; o < ocn; ++o)
        for (size_t j = 0; j < ksize; ++j)
          for (size_t ic = 0; ic < cin_g; ++ic)
            wt[(o * ksize + j) * cin_g + ic] = wp[((g * cin_g + ic) * cout_g + oc0 + o) * ksize + j];
      for (size_t i = 0; i < t_in; ++i)
        for (size_t ic = 0; ic < cin_g; ++ic)
          xt[i * cin_g + ic] = xp[static_cast<int64_t>(b) * xs_b + static_cast<int64_t>(g * cin_g + ic) * xs_c +
                                  static_cast<int64_t>(i) * xs_t];
      gemm(wt.data(), cin_g, xt.data(), cin_g, cols.data(), t_in, ocn * ksize, t_in, cin_g);
      for (size_t o = 0; o < ocn; ++o) {
        float* dst = op + (b * cout + g * cout_g + oc0 + o) * t_out;
        for (size_t i = 0; i < t_in; ++i)
          for (size_t j = 0; j < ksize; ++j) dst[i * stride + j] += cols[(o * ksize + j) * t_in + i];
      }
    }
    if (bias) {
      const float* bp = bc.data();
      for (size_t o = 0; o < ocn; ++o) {
        const size_t oc = g * cout_g + oc0 + o;
        float* dst = op + (b * cout + oc) * t_out;
        for (size_t t = 0; t < t_out; ++t) dst[t] += bp[oc];
      }
    }
  };
  const double flops = 2.0 * static_cast<double>(batch * cout * t_in * ksize) * static_cast<double>(cin_g);
  if (tasks == 1 || flops < 2e5) {
    for (size_t i = 0; i < tasks; ++i) task(i);
  } else {
    parallel_for(tasks, task);
  }
  return out;
}

Result<Tensor> conv_transpose1d(const Tensor& x, const Tensor& weight, const Tensor* bias,
                                const ConvTranspose1dParams& p) {
  return detail::guarded("conv_transpose1d", [&] { return conv_transpose1d_impl(x, weight, bias, p); });
}


}  // namespace tensor
