// 1-D transposed convolution over (batch, channels, time): each input frame's
// contribution sums the input channels in order (fused multiply-add); per
// output sample the contributions of the input frames are added in increasing
// input order, then the bias.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "tensor/conv.hpp"
#include "tensor/detail/conv_common.hpp"
#include "tensor/detail/conv_kernels.hpp"
#include "tensor/detail/guard.hpp"
#include "tensor/detail/kernels.hpp"
#include "tensor/detail/packed_weights.hpp"
#include "tensor/thread_pool.hpp"

namespace tensor {

using detail::contiguous_values;
using detail::output_buffer;
using detail::run_units;
using detail::run_units_tied;
using detail::trim_scratch;

// ---- conv_transpose1d ----

Result<ConvTranspose1dWeights> ConvTranspose1dWeights::prepare(const Tensor& weight, const Tensor* bias,
                                                                const ConvTranspose1dParams& p) {
  return detail::guarded("conv_transpose1d", [&]() -> Result<ConvTranspose1dWeights> {
    TENSOR_TRY(auto wd, weight.dims3("conv_transpose1d weight"));
    const auto [w_cin, cout_g, ksize] = wd;
    if (p.groups == 0 || p.stride == 0) return fail("conv_transpose1d: stride and groups must be at least 1");
    if (w_cin % p.groups != 0)
      return fail(
          fmt::format("conv_transpose1d: weight {} does not fit {} groups", weight.shape().to_string(), p.groups));
    const size_t cout = cout_g * p.groups;
    if (bias && !(bias->shape() == Shape{cout}))
      return fail(fmt::format("conv_transpose1d: bias shape {} does not match {} output channels",
                              bias->shape().to_string(), cout));
    ConvTranspose1dWeights out;
    out.params_ = p;
    out.weight_shape_ = weight.shape();
    if (bias) {
      TENSOR_TRY(out.bias_, contiguous_values(*bias));
    }
    TENSOR_TRY(Tensor w, weight.contiguous());
    const size_t cin_g = w_cin / p.groups, cols = cout_g * ksize, groups = p.groups;
    out.packed_ = detail::PackedWeights::make([w = std::move(w), cin_g, cols, groups] {
      constexpr size_t kPanel = detail::kSeqPanel;
      const size_t panels = (cols + kPanel - 1) / kPanel;
      std::shared_ptr<float[]> packed = detail::packed_buffer(groups * panels * kPanel * cin_g);
      const float* wp = w.data();
      float* pp = packed.get();
      // Panel by panel over the pool, each written whole where it lies (its
      // zero padding included): no serial pass over cold memory first.
      const size_t grain = std::max<size_t>(1, 4096 / (kPanel * cin_g));
      parallel_for_range(groups * panels, grain, [&](size_t begin, size_t end) {
        for (size_t gp = begin; gp < end; ++gp) {
          const size_t g = gp / panels, j0 = gp % panels * kPanel, n = std::min(kPanel, cols - j0);
          float* dst = pp + gp * kPanel * cin_g;
          for (size_t ic = 0; ic < cin_g; ++ic, dst += kPanel) {
            std::copy_n(wp + (g * cin_g + ic) * cols + j0, n, dst);
            std::fill(dst + n, dst + kPanel, 0.0f);
          }
        }
      });
      return packed;
    });
    return out;
  });
}

// `carry` null: the plain transposed convolution. Otherwise one chunk of a
// stream (see conv_transpose1d_stream): *carry is read, and replaced on success.
static Result<Tensor> conv_transpose1d_impl(const Tensor& x, const ConvTranspose1dWeights& w, const Shape& wshape,
                                            const float* packed, const std::vector<float>& bias,
                                            Tensor* carry, Tensor* reuse = nullptr) {
  TENSOR_TRY(auto xd, x.dims3("conv_transpose1d input"));
  const auto [batch, cin, t_in] = xd;
  const ConvTranspose1dParams& p = w.params();
  const size_t w_cin = wshape[0], cout_g = wshape[1], ksize = wshape[2];
  if (w_cin != cin)
    return fail(fmt::format("conv_transpose1d: input {} and weight {} do not match for {} groups",
                            x.shape().to_string(), wshape.to_string(), p.groups));
  if (t_in == 0) return fail("conv_transpose1d: empty input");
  const size_t groups = p.groups, cout = cout_g * groups, cin_g = cin / groups;
  const size_t t_out = (t_in - 1) * p.stride + ksize;
  // Streaming: the first `overlap` samples take the carry in; the last
  // `overlap` samples, less the bias, become the carry out.
  const size_t overlap = ksize > p.stride ? ksize - p.stride : 0;
  Tensor carry_in, carry_out;
  if (carry) {
    if (ksize < p.stride)
      return fail(fmt::format("conv_transpose1d_stream: kernel {} is shorter than the stride {}", ksize, p.stride));
    if (!(carry->shape() == Shape{batch, cout, overlap}))
      return fail(fmt::format("conv_transpose1d_stream: carry {} does not match {} for input {}",
                              carry->shape().to_string(), Shape{batch, cout, overlap}.to_string(),
                              x.shape().to_string()));
    TENSOR_TRY(carry_in, carry->contiguous());
    TENSOR_TRY(carry_out, Tensor::empty(Shape{batch, cout, overlap}));
  }
  const size_t t_emit = carry ? t_out - overlap : t_out;
  TENSOR_TRY(Tensor out, carry ? Tensor::empty(Shape{batch, cout, t_emit})
                               : output_buffer(Shape{batch, cout, t_out}, reuse, false));
  if (batch * cout == 0) {
    if (carry) *carry = carry_out;
    return out;
  }
  // The kernel reads the frames of one input channel contiguously.
  Tensor xc = x;
  if (x.stride(2) != 1 && t_in > 1) {
    TENSOR_TRY(xc, x.copy());
  }
  const float* xp = xc.data();
  const int64_t xs_b = xc.stride(0), xs_c = xc.stride(1);
  const size_t panels = (cout_g * ksize + detail::kSeqPanel - 1) / detail::kSeqPanel;
  const float* wp = packed;
  float* op = out.mutable_data();
  const float* cin_p = carry ? carry_in.data() : nullptr;
  float* cout_p = carry ? carry_out.mutable_data() : nullptr;
  const float* bp = bias.empty() ? nullptr : bias.data();
  const size_t stride = p.stride;
  if (cin_g == 1 && cout_g == 1 && batch * cout * t_out <= (size_t{1} << 16)) {
    // One input channel per output channel (a learnt upsampling of a frame
    // or two): the sums below directly, without a kernel call, scratch and
    // copies per channel, which cost some fifty times the arithmetic.
    // fma(x, w, +0), the kernel's contribution, is the exact product rounded
    // once, as the double product of two floats plus +0 rounded to float is.
    // Channels over the pool, each summed alone (so the same bits on any
    // number of threads): on one thread a frame's 512 channels take ~16 us,
    // and on two the caller also waited on output lines the other CPU last
    // held.
    auto channels = [&](size_t r0, size_t r1) {
      thread_local std::vector<float> row;
      row.resize(t_out);
      for (size_t r = r0; r < r1; ++r) {
        const size_t b = r / cout, c = r % cout;
        float* d = carry ? row.data() : op + r * t_out;
        std::fill_n(d, t_out, 0.0f);
        if (carry && overlap > 0) std::memcpy(d, cin_p + r * overlap, overlap * sizeof(float));
        const float* xr = xp + static_cast<int64_t>(b) * xs_b + static_cast<int64_t>(c) * xs_c;
        const float* wr = wp + c * panels * detail::kSeqPanel;
        for (size_t f = 0; f < t_in; ++f) {
          const double xv = xr[f];
          float* df = d + f * stride;
          for (size_t j = 0; j < ksize; ++j)
            df[j] += static_cast<float>(xv * static_cast<double>(wr[j]) + 0.0);
        }
        if (bp)
          for (size_t t = 0; t < t_emit; ++t) d[t] += bp[c];
        if (!carry) continue;
        std::memcpy(op + r * t_emit, d, t_emit * sizeof(float));
        if (overlap > 0) std::memcpy(cout_p + r * overlap, d + t_emit, overlap * sizeof(float));
      }
      trim_scratch(row);
    };
    // About 4 us of work a task.
    const size_t grain = std::max<size_t>(1, size_t{8192} / (t_in * ksize + t_out));
    if (batch * cout > grain) parallel_for_range(batch * cout, grain, channels);
    else channels(0, batch * cout);
    if (carry) *carry = std::move(carry_out);
    return out;
  }
  // Units own whole output channels (a block of the (o, j) columns), so each
  // output sample is written by one unit, which adds the contributions of its
  // frames in increasing order. Channels per unit: about an eighth of a group,
  // at most 512 columns, and either the whole group or a multiple of 16
  // columns, so that every unit starts on a weight panel.
  const size_t step = 16 / std::gcd(ksize, size_t{16});
  size_t o_per = std::min<size_t>(std::max<size_t>(1, 512 / ksize), (cout_g + 7) / 8);
  o_per = std::min(cout_g, std::max<size_t>(1, (o_per + step - 1) / step * step));
  const size_t o_blocks = (cout_g + o_per - 1) / o_per;
  // Frames per pass: the pass's contributions (frames x columns) stay in L1.
  const size_t width_max = o_per * ksize;
  const size_t frames = std::max<size_t>(8, (size_t{8192} / std::max<size_t>(width_max, 1)) / 8 * 8);
  const detail::GemmTnSeqFn kernel = detail::kernels().gemm_tn_seq;
  const detail::OverlapAddFn overlap_add = detail::kernels().overlap_add;
  // On several threads, long inputs are cut along time instead: each thread
  // (parallel_for_tied) writes every channel of its own part of the output,
  // the part the residual block after it reads on that thread, instead of
  // every thread reading lines all the others wrote. A part recomputes the
  // `lead` frames before it whose taps reach its first samples (its open
  // sums start from +0 as the one-pass sums do, so the same bits); a part
  // is at least kLeadShare times as long, so that costs under 3%. Every
  // thread then reads all the weights: only worth it where each serves at
  // least kPartFrames frames of a part (the codec's 1.3 MB upsampling of 96
  // frames was 10-15% slower on two threads cut in time, the 0.26 MB one of
  // 480 frames faster).
  constexpr size_t kLeadShare = 32, kPartFrames = 128;
  const size_t lead = (overlap + stride - 1) / stride;
  const size_t threads = tied_parts();
  const size_t parts =
      threads > 1 && t_in >= threads * std::max(std::max<size_t>(lead, 1) * kLeadShare, kPartFrames) ? threads : 1;
  const size_t per_part = batch * groups * o_blocks;
  const size_t unit_fmas = (t_in / parts + lead) * width_max * std::max<size_t>(cin_g, 1);
  auto unit = [&](size_t u) {
    const size_t part = u / per_part;
    const size_t ob = u % o_blocks;
    const size_t g = (u / o_blocks) % groups;
    const size_t b = u % per_part / (o_blocks * groups);
    const size_t o0 = ob * o_per, on = std::min(o_per, cout_g - o0), width = on * ksize;
    const size_t oc0 = g * cout_g + o0;
    // Frames [fa, fb) finish their samples here; from f_start on they are summed.
    const size_t fa = tied_bound(t_in, parts, part), fb = tied_bound(t_in, parts, part + 1);
    const size_t f_start = fa >= lead ? fa - lead : 0;
    const bool last_part = fb == t_in;
    thread_local std::vector<float> acc, open_sums, zeros, discard;
    acc.resize(frames * width);
    // Each pass hands the sums its last frames leave open to the next, in a
    // few floats per channel; finished samples go straight to the output with
    // their bias. A stream's first pass starts from the carried sums, so every
    // sample adds its frames' contributions in one order however the stream
    // was cut; the last pass leaves the open sums as the carry out, or, for
    // the whole convolution, as the output's last samples.
    const size_t r0 = b * cout + oc0;
    const size_t ldo = carry ? t_emit : t_out;
    float* out0 = op + r0 * ldo;
    const float* head = carry && f_start == 0 ? cin_p + r0 * overlap : nullptr;
    size_t ldh = overlap;
    if (!head) {
      zeros.assign(std::max<size_t>(overlap, 1), 0.0f);
      head = zeros.data();
      ldh = 0;
    }
    open_sums.resize(std::max<size_t>(on * overlap, 1));
    const float* xg = xp + static_cast<int64_t>(b) * xs_b + static_cast<int64_t>(g * cin_g) * xs_c;
    const float* wg = wp + (g * panels + o0 * ksize / detail::kSeqPanel) * detail::kSeqPanel * cin_g;
    const float* bias_o = bp ? bp + oc0 : nullptr;
    for (size_t f0 = f_start; f0 < fb; f0 += frames) {
      const size_t fn = std::min(frames, fb - f0);
      const bool last = f0 + fn == fb;
      // acc[f][(o, j)] = sum over input channels, in order, of x[ic][f0 + f] * w[ic][o][j]
      kernel(xg + f0, static_cast<size_t>(xs_c), wg, acc.data(), width, fn, width, cin_g);
      // The frames before the part only leave their open sums.
      const size_t nl = f0 < fa ? std::min(fn, fa - f0) : 0;
      if (nl > 0) {
        discard.resize(on * nl * stride);
        overlap_add(acc.data(), width, nl, ksize, stride, head, ldh, bias_o, discard.data(), nl * stride,
                    open_sums.data(), overlap, on);
        head = open_sums.data();
        ldh = overlap;
        if (nl == fn) continue;
      }
      const float* af = acc.data() + nl * width;
      const size_t fr = fn - nl, f1 = f0 + nl;
      float* tail = open_sums.data();
      size_t ldt = overlap;
      if (last && last_part) {
        tail = carry ? cout_p + r0 * overlap : out0 + t_in * stride;
        ldt = carry ? overlap : t_out;
      }
      // Frames further apart than their taps leave gaps (+0, then the bias) up
      // to the next frame; the whole convolution's last frame has none after it.
      const size_t fk = !carry && last && last_part && stride > ksize ? fr - 1 : fr;
      overlap_add(af, width, fk, ksize, stride, head, ldh, bias_o, out0 + f1 * stride, ldo, tail, ldt, on);
      if (fk < fr)
        overlap_add(af + fk * width, width, 1, ksize, ksize, head, ldh, bias_o, out0 + (f1 + fk) * stride, ldo,
                    tail, ldt, on);
      head = open_sums.data();
      ldh = overlap;
    }
    // The whole convolution's last samples are finished too.
    if (!carry && bias_o && last_part)
      for (size_t o = 0; o < on; ++o)
        for (size_t t = t_in * stride; t < t_out; ++t) out0[o * t_out + t] += bias_o[o];
    trim_scratch(discard);
  };
  if (parts > 1) run_units_tied(parts * per_part, unit_fmas, unit);
  else run_units(per_part, unit_fmas, unit);
  if (carry) *carry = std::move(carry_out);
  return out;
}

bool ConvTranspose1dWeights::is_packed() const noexcept { return packed_ && packed_->is_packed(); }

Result<Tensor> conv_transpose1d(const Tensor& x, const ConvTranspose1dWeights& w) {
  if (!w.packed_) return fail("conv_transpose1d: weights not prepared");
  return detail::guarded("conv_transpose1d", [&] {
    return conv_transpose1d_impl(x, w, w.weight_shape_, w.packed_->get(), w.bias_, nullptr);
  });
}

Result<void> conv_transpose1d_into(const Tensor& x, const ConvTranspose1dWeights& w, Tensor& out) {
  if (!w.packed_) return fail("conv_transpose1d: weights not prepared");
  if (out.shares_storage_with(x)) out = Tensor();
  TENSOR_TRY(Tensor y, detail::guarded("conv_transpose1d", [&] {
    return conv_transpose1d_impl(x, w, w.weight_shape_, w.packed_->get(), w.bias_, nullptr, &out);
  }));
  out = std::move(y);
  return {};
}

Result<Tensor> conv_transpose1d_stream(const Tensor& x, const ConvTranspose1dWeights& w, Tensor& carry) {
  if (!w.packed_) return fail("conv_transpose1d_stream: weights not prepared");
  return detail::guarded("conv_transpose1d_stream", [&] {
    return conv_transpose1d_impl(x, w, w.weight_shape_, w.packed_->get(), w.bias_, &carry);
  });
}

Result<Tensor> conv_transpose1d(const Tensor& x, const Tensor& weight, const Tensor* bias,
                                const ConvTranspose1dParams& p) {
  TENSOR_TRY(auto xd, x.dims3("conv_transpose1d input"));
  TENSOR_TRY(auto w, ConvTranspose1dWeights::prepare(weight, bias, p));
  (void)xd;
  return conv_transpose1d(x, w);
}


}  // namespace tensor
