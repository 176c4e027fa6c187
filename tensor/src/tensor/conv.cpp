// 1-D convolution and transposed convolution over (batch, channels, time).
//
// conv1d: every output sample is one lane-order dot product of a weight row
// (Cin/groups * K values) with the input patch under it (im2col), so results
// do not depend on how the time axis is cut into calls or tasks.
// conv_transpose1d: each input frame's contribution sums the input channels in
// order (fused multiply-add); per output sample the contributions of the input
// frames are added in increasing input order, then the bias.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "tensor/detail/kernels.hpp"
#include "tensor/detail/gemm.hpp"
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
  // im2col over a chunk of output frames for every group at once (about 16 MiB
  // at most), then one blocked product per group.
  const size_t t_chunk = std::max<size_t>(1, std::min<size_t>(t_out, (size_t{4} << 20) / std::max<size_t>(cin * ksize, 1)));
  const float* xp = x.data();
  const int64_t xs_b = x.stride(0), xs_c = x.stride(1), xs_t = x.stride(2);
  float* op = out.mutable_data();
  std::vector<float> col(groups * t_chunk * row);
  std::vector<detail::GemmOperands> products(groups);
  for (size_t b = 0; b < batch; ++b) {
    for (size_t t0 = 0; t0 < t_out; t0 += t_chunk) {
      const size_t tn = std::min(t_chunk, t_out - t0);
      auto fill = [&](size_t g, size_t ta, size_t tb) {
        for (size_t t = ta; t < tb; ++t) {
          float* c = col.data() + (g * t_chunk + t) * row;
          const long start = static_cast<long>((t0 + t) * p.stride) - static_cast<long>(p.padding);
          const bool inside = start >= 0 && start + static_cast<long>(span) <= static_cast<long>(t_in);
          for (size_t ic = 0; ic < cin_g; ++ic) {
            const float* xc = xp + static_cast<int64_t>(b) * xs_b + static_cast<int64_t>(g * cin_g + ic) * xs_c;
            float* dst = c + ic * ksize;
            if (inside && xs_t == 1 && p.dilation == 1) {
              const float* src = xc + start;
              for (size_t kk = 0; kk < ksize; ++kk) dst[kk] = src[kk];
              continue;
            }
            for (size_t kk = 0; kk < ksize; ++kk) {
              const long pos = start + static_cast<long>(kk * p.dilation);
              dst[kk] = (pos < 0 || pos >= static_cast<long>(t_in)) ? 0.0f : xc[pos * xs_t];
            }
          }
        }
      };
      if (groups * tn * row >= (1u << 16)) {
        const size_t per = std::max<size_t>(1, (1u << 14) / std::max<size_t>(row, 1));
        const size_t tblocks = (tn + per - 1) / per;
        parallel_for(groups * tblocks, [&](size_t id) {
          const size_t g = id / tblocks, tb = id % tblocks;
          fill(g, tb * per, std::min(tn, (tb + 1) * per));
        });
      } else {
        for (size_t g = 0; g < groups; ++g) fill(g, 0, tn);
      }
      for (size_t g = 0; g < groups; ++g)
        products[g] = {w.data() + g * cout_g * row, row, col.data() + g * t_chunk * row, row,
                       op + (b * cout + g * cout_g) * t_out + t0, t_out};
      detail::gemm_nt_batched(products, cout_g, tn, row);
    }
  }
  if (bias) {
    const float* bp = bc.data();
    for (size_t b = 0; b < batch; ++b)
      for (size_t o = 0; o < cout; ++o) {
        float* dst = op + (b * cout + o) * t_out;
        for (size_t t = 0; t < t_out; ++t) dst[t] += bp[o];
      }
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
  const size_t wrow = cout_g * ksize;  // one input channel's weights, (o, j) order
  const float* xp = x.data();
  const int64_t xs_b = x.stride(0), xs_c = x.stride(1), xs_t = x.stride(2);
  const float* wp = w.data();
  float* op = out.mutable_data();
  const size_t stride = p.stride;
  // Each task owns whole output channels (a block of the (o, j) axis), so
  // every output sample is written by one task: the weights stream once per
  // block of input frames, and a sample's contributions are added in
  // increasing input order.
  const size_t o_per_task = std::max<size_t>(1, std::min<size_t>(cout_g, std::max<size_t>(1, 512 / ksize)));
  const size_t o_blocks = (cout_g + o_per_task - 1) / o_per_task;
  constexpr size_t kFrames = 8;  // input frames per pass over the weights
  const size_t tasks = batch * groups * o_blocks;
  auto task = [&](size_t id) {
    const size_t ob = id % o_blocks;
    const size_t g = (id / o_blocks) % groups;
    const size_t b = id / (o_blocks * groups);
    const size_t o0 = ob * o_per_task;
    const size_t on = std::min(o_per_task, cout_g - o0);
    const size_t width = on * ksize;
    thread_local std::vector<float> acc;
    acc.resize(kFrames * width);
    const float* xg = xp + static_cast<int64_t>(b) * xs_b + static_cast<int64_t>(g * cin_g) * xs_c;
    for (size_t i0 = 0; i0 < t_in; i0 += kFrames) {
      const size_t fn = std::min(kFrames, t_in - i0);
      std::fill_n(acc.data(), fn * width, 0.0f);
      // acc[f][(o, j)] = sum over input channels, in order, of x[ic][i0 + f] * w[ic][o][j]
      for (size_t ic = 0; ic < cin_g; ++ic) {
        const float* wr = wp + (g * cin_g + ic) * wrow + o0 * ksize;
        const float* xr = xg + static_cast<int64_t>(ic) * xs_c;
        for (size_t f = 0; f < fn; ++f) {
          const float xv = xr[static_cast<int64_t>(i0 + f) * xs_t];
          float* a = acc.data() + f * width;
          for (size_t c = 0; c < width; ++c) a[c] = std::fma(xv, wr[c], a[c]);
        }
      }
      for (size_t o = 0; o < on; ++o) {
        float* dst = op + (b * cout + g * cout_g + o0 + o) * t_out;
        for (size_t f = 0; f < fn; ++f) {
          const float* a = acc.data() + f * width + o * ksize;
          float* d = dst + (i0 + f) * stride;
          for (size_t j = 0; j < ksize; ++j) d[j] += a[j];
        }
      }
    }
    if (bias) {
      const float* bp = bc.data();
      for (size_t o = 0; o < on; ++o) {
        const size_t oc = g * cout_g + o0 + o;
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
