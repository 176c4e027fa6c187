#include "tensor/conv.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "tensor/detail/conv_kernels.hpp"
#include "tensor/detail/kernels.hpp"
#include "tensor/detail/test_util.hpp"
#include "tensor/thread_pool.hpp"

namespace tensor {
namespace {

using test::at;
using test::random;

constexpr float kSentinel = -7.25f;

std::vector<float> values(size_t n, uint32_t seed) { return random(Shape{n}, seed).to_vec(); }

// Weights (m, row) packed the way conv_lanes reads them.
std::vector<float> pack_rows(const std::vector<float>& w, size_t m, size_t row) {
  const size_t b = detail::kConvRowBlock, block = b * 16 * detail::conv_lane_len(row);
  std::vector<float> packed((m + b - 1) / b * block, 0.0f);
  for (size_t i = 0; i < m; ++i)
    for (size_t p = 0; p < row; ++p) packed[i / b * block + detail::conv_slot(p, row) * b + i % b] = w[i * row + p];
  return packed;
}

TEST(ConvKernels, LanesVariantsGiveReferenceBits) {
  for (size_t m : {1, 2, 3, 5, 7, 13, 24, 25, 49}) {
    for (size_t n : {1, 7, 16, 17, 33, 48, 95, 97, 200}) {
      for (size_t row : {1, 5, 16, 17, 40, 128, 129}) {
        const auto w = values(m * row, 1);
        const auto packed = pack_rows(w, m, row);
        const auto bias = values(m, 2);
        // Input rows of n + 9 floats; row p starts at (p * 7) % 9 within its row: any offsets.
        const auto xs = values(row * (n + 9) + 1, 3);
        const float* x = xs.data() + 1;  // misaligned
        std::vector<int64_t> off(16 * detail::conv_lane_len(row), -1000000);  // unused slots: never read
        for (size_t p = 0; p < row; ++p)
          off[detail::conv_slot(p, row)] = static_cast<int64_t>(p * (n + 9) + (p * 7) % 9);
        for (bool with_bias : {false, true}) {
          const float* b = with_bias ? bias.data() : nullptr;
          std::vector<float> want(m * (n + 1), kSentinel);
          detail::conv_lanes_ref(packed.data(), row, x, off.data(), b, want.data(), n + 1, m, n);
          // The reference is dot_ref over the same terms, then the bias.
          for (size_t i = 0; i < m; ++i) {
            std::vector<float> patch(row);
            for (size_t p = 0; p < row; ++p) patch[p] = x[off[detail::conv_slot(p, row)] + (n - 1)];
            const float r = detail::dot_ref(w.data() + i * row, patch.data(), row);
            ASSERT_EQ(want[i * (n + 1) + n - 1], with_bias ? r + bias[i] : r);
            ASSERT_EQ(want[i * (n + 1) + n], kSentinel);
          }
          for (const auto* k : detail::kernel_variants()) {
            SCOPED_TRACE(::testing::Message() << k->name << " m=" << m << " n=" << n << " row=" << row
                                              << " bias=" << with_bias);
            std::vector<float> got(m * (n + 1), kSentinel);
            k->conv_lanes(packed.data(), row, x, off.data(), b, got.data(), n + 1, m, n);
            for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "index " << i;
          }
        }
      }
    }
  }
}

// One output row over the taps of each input channel, the layout of a
// convolution's direct input: rows a multiple of 16 floats apart take the
// vector kernels' shifted-load path, others the general tile. Every start
// within a line, and outputs before and after the row left alone.
TEST(ConvKernels, OneRowOverChannelTapsGivesReferenceBits) {
  struct Case {
    size_t cin, taps, n, chan;
  };
  const Case cases[] = {{64, 7, 200, 224}, {64, 7, 17, 32},  {1, 1, 1, 16},   {1, 8, 40, 48},   {3, 3, 16, 32},
                        {16, 5, 33, 48},   {17, 7, 95, 112}, {20, 2, 7, 16},  {146, 7, 9, 16},  {64, 7, 200, 209},
                        {5, 9, 30, 48},    {8, 4, 64, 80}};
  for (const Case& t : cases) {
    const size_t row = t.cin * t.taps;
    const auto w = values(row, 1);
    const auto packed = pack_rows(w, 1, row);
    const auto bias = values(1, 2);
    const auto xs = values(t.cin * t.chan + 32, 3);
    std::vector<int64_t> off(16 * detail::conv_lane_len(row), -1000000);
    for (size_t p = 0; p < row; ++p)
      off[detail::conv_slot(p, row)] = static_cast<int64_t>(p / t.taps * t.chan + p % t.taps);
    for (size_t shift = 0; shift < 16; ++shift) {
      const float* x = xs.data() + shift;
      for (bool with_bias : {false, true}) {
        const float* b = with_bias ? bias.data() : nullptr;
        std::vector<float> want(t.n + 32, kSentinel);
        detail::conv_lanes_ref(packed.data(), row, x, off.data(), b, want.data() + 16 + shift, 0, 1, t.n);
        for (const auto* k : detail::kernel_variants()) {
          SCOPED_TRACE(::testing::Message() << k->name << " cin=" << t.cin << " taps=" << t.taps << " n=" << t.n
                                            << " chan=" << t.chan << " shift=" << shift << " bias=" << with_bias);
          std::vector<float> got(t.n + 32, kSentinel);
          k->conv_lanes(packed.data(), row, x, off.data(), b, got.data() + 16 + shift, 0, 1, t.n);
          for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "index " << i;
        }
      }
    }
  }
}

TEST(ConvKernels, SequentialGemmVariantsGiveReferenceBits) {
  const size_t panel = detail::kSeqPanel;
  for (size_t m : {1, 2, 5, 8, 9, 17}) {
    for (size_t n : {1, 15, 16, 17, 47, 49, 100}) {
      for (size_t k : {0, 1, 5, 33}) {
        const size_t lda = m + 3, panels = (n + panel - 1) / panel;
        const auto a = values(k * lda + 1, 4);
        // B in panels, the padding past n random too: it must not reach a result.
        const auto b = values(panels * panel * k + 1, 5);
        std::vector<float> want(m * (n + 1), kSentinel);
        detail::gemm_tn_seq_ref(a.data() + 1, lda, b.data() + 1, want.data(), n + 1, m, n, k);
        if (k > 0) {
          const size_t j = n - 1;
          float s = 0.0f;
          for (size_t p = 0; p < k; ++p)
            s = std::fma(a[1 + p * lda + m - 1], b[1 + j / panel * panel * k + p * panel + j % panel], s);
          ASSERT_EQ(want[(m - 1) * (n + 1) + n - 1], s);
        }
        for (const auto* kv : detail::kernel_variants()) {
          SCOPED_TRACE(::testing::Message() << kv->name << " " << m << "x" << n << " k=" << k);
          std::vector<float> got(m * (n + 1), kSentinel);
          kv->gemm_tn_seq(a.data() + 1, lda, b.data() + 1, got.data(), n + 1, m, n, k);
          for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "index " << i;
        }
      }
    }
  }
}

TEST(ConvKernels, OverlapAddVariantsGiveReferenceBits) {
  for (size_t k : {1, 2, 5, 8, 12, 15, 16, 17, 32}) {
    for (size_t stride : {size_t{1}, size_t{3}, k / 2 + 1, k, k + 2}) {
      for (size_t frames : {0, 1, 6}) {
        for (size_t channels : {1, 6, 11}) {  // less than a pass of eight, and one pass and more
          for (bool with_bias : {false, true}) {
            const size_t open = k > stride ? k - stride : 0, done = frames * stride;
            const size_t ldc = channels * k + 3, ldo = done + 2, ldt = open + 2;
            const auto c = values(frames * ldc + 1, 6);
            const auto head = values(channels * ldt, 7);
            const auto bias = values(channels, 8);
            const float* b = with_bias ? bias.data() : nullptr;
            // Sentinels after every row of both outputs.
            std::vector<float> want_out(channels * ldo, kSentinel), want_tail(channels * ldt, kSentinel);
            detail::overlap_add_ref(c.data() + 1, ldc, frames, k, stride, head.data(), ldt, b, want_out.data(), ldo,
                                    want_tail.data(), ldt, channels);
            // The reference against a row that starts from the head and zeros
            // and takes each frame's taps in turn.
            for (size_t q = 0; q < channels; ++q) {
              std::vector<float> row(done + std::max(k, stride), 0.0f);
              std::copy_n(head.begin() + q * ldt, open, row.begin());
              for (size_t f = 0; f < frames; ++f)
                for (size_t j = 0; j < k; ++j) row[f * stride + j] += c[1 + f * ldc + q * k + j];
              for (size_t t = 0; t < done; ++t)
                ASSERT_EQ(want_out[q * ldo + t], with_bias ? row[t] + bias[q] : row[t]) << "q " << q << " t " << t;
              for (size_t t = 0; t < open; ++t) ASSERT_EQ(want_tail[q * ldt + t], row[done + t]) << "q " << q;
              for (size_t t = done; t < ldo; ++t) ASSERT_EQ(want_out[q * ldo + t], kSentinel);
              for (size_t t = open; t < ldt; ++t) ASSERT_EQ(want_tail[q * ldt + t], kSentinel);
            }
            for (const auto* kv : detail::kernel_variants()) {
              SCOPED_TRACE(::testing::Message() << kv->name << " k=" << k << " stride=" << stride << " frames="
                                                << frames << " channels=" << channels << " bias=" << with_bias);
              std::vector<float> got_out(channels * ldo, kSentinel), got_tail(channels * ldt, kSentinel);
              kv->overlap_add(c.data() + 1, ldc, frames, k, stride, head.data(), ldt, b, got_out.data(), ldo,
                              got_tail.data(), ldt, channels);
              for (size_t i = 0; i < got_out.size(); ++i) ASSERT_EQ(got_out[i], want_out[i]) << "out index " << i;
              for (size_t i = 0; i < got_tail.size(); ++i) ASSERT_EQ(got_tail[i], want_tail[i]) << "tail index " << i;
              // The open sums may replace the head in place.
              auto inplace = head;
              for (size_t q = 0; q < channels; ++q)
                for (size_t t = open; t < ldt; ++t) inplace[q * ldt + t] = kSentinel;
              std::fill(got_out.begin(), got_out.end(), kSentinel);
              kv->overlap_add(c.data() + 1, ldc, frames, k, stride, inplace.data(), ldt, b, got_out.data(), ldo,
                              inplace.data(), ldt, channels);
              for (size_t i = 0; i < got_out.size(); ++i) ASSERT_EQ(got_out[i], want_out[i]) << "out index " << i;
              for (size_t i = 0; i < inplace.size(); ++i) ASSERT_EQ(inplace[i], want_tail[i]) << "tail index " << i;
            }
          }
        }
      }
    }
  }
}

// conv1d's documented order: one lane-order dot product of the weight row with
// the zero-padded patch under each output sample, then the bias.
std::vector<float> conv1d_in_order(const Tensor& x, const Tensor& w, const Tensor* bias, const Conv1dParams& p) {
  const size_t batch = x.dim(0), t_in = x.dim(2), cout = w.dim(0), cin_g = w.dim(1), k = w.dim(2);
  const size_t t_out = (t_in + 2 * p.padding - p.dilation * (k - 1) - 1) / p.stride + 1;
  const size_t cout_g = cout / p.groups;
  std::vector<float> out;
  std::vector<float> row(cin_g * k), patch(cin_g * k);
  for (size_t b = 0; b < batch; ++b)
    for (size_t o = 0; o < cout; ++o)
      for (size_t t = 0; t < t_out; ++t) {
        const size_t g = o / cout_g;
        for (size_t ic = 0; ic < cin_g; ++ic)
          for (size_t kk = 0; kk < k; ++kk) {
            row[ic * k + kk] = at(w, {o, ic, kk});
            const long pos = long(t * p.stride + kk * p.dilation) - long(p.padding);
            patch[ic * k + kk] = pos < 0 || pos >= long(t_in) ? 0.0f : at(x, {b, g * cin_g + ic, size_t(pos)});
          }
        const float r = detail::dot_ref(row.data(), patch.data(), row.size());
        out.push_back(bias ? r + at(*bias, {o}) : r);
      }
  return out;
}

TEST(Conv1dWeights, PreparedConvolutionFollowsTheLaneOrder) {
  struct Case {
    size_t batch, cin, cout, k, t;
    Conv1dParams p;
    bool bias, strided_input;
  } cases[] = {
      {1, 40, 30, 7, 60, {1, 0, 1, 1}, true, false},    // several row blocks, partial last block
      {2, 6, 50, 3, 130, {1, 0, 2, 1}, true, true},     // dilated, time-strided input
      {2, 8, 6, 4, 37, {2, 0, 1, 2}, false, false},     // strided, grouped
      {1, 10, 10, 4, 40, {2, 1, 1, 10}, false, false},  // depthwise downsampling, padded
      {3, 5, 1, 3, 300, {1, 0, 1, 1}, true, false},     // one output channel
      {1, 9, 12, 5, 77, {3, 2, 2, 3}, true, true},      // all at once
      {1, 32, 48, 1, 1, {1, 0, 1, 1}, true, false},     // one frame
      {2, 8, 6, 4, 9, {2, 1, 1, 2}, true, true},        // a few frames: the plain call skips packing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cin << "->" << c.cout << " k" << c.k << " s" << c.p.stride << " p"
                                      << c.p.padding << " d" << c.p.dilation << " g" << c.p.groups);
    const Tensor x = c.strided_input ? random(Shape{c.batch, c.t, c.cin}, 1).transpose(1, 2).value()
                                     : random(Shape{c.batch, c.cin, c.t}, 1);
    const Tensor w = random(Shape{c.cout, c.cin / c.p.groups, c.k}, 2);
    const Tensor bias = random(Shape{c.cout}, 3);
    const Tensor* b = c.bias ? &bias : nullptr;
    const auto want = conv1d_in_order(x, w, b, c.p);
    const auto prepared = Conv1dWeights::prepare(w, b, c.p).value();
    EXPECT_EQ(conv1d(x, prepared).value().to_vec(), want);
    EXPECT_EQ(conv1d(x, w, b, c.p).value().to_vec(), want);
  }
}

// conv_transpose1d's documented order: per input frame, the input channels in
// order by fused multiply-add; per output sample, the frames in increasing
// order from +0; then the bias.
std::vector<float> conv_transpose1d_in_order(const Tensor& x, const Tensor& w, const Tensor* bias, size_t stride,
                                             size_t groups) {
  const size_t batch = x.dim(0), cin = x.dim(1), t_in = x.dim(2), cout_g = w.dim(1), k = w.dim(2);
  const size_t cin_g = cin / groups, cout = cout_g * groups, t_out = (t_in - 1) * stride + k;
  std::vector<float> out(batch * cout * t_out, 0.0f);
  for (size_t b = 0; b < batch; ++b)
    for (size_t oc = 0; oc < cout; ++oc) {
      const size_t g = oc / cout_g, o = oc % cout_g;
      float* dst = out.data() + (b * cout + oc) * t_out;
      for (size_t i = 0; i < t_in; ++i)
        for (size_t j = 0; j < k; ++j) {
          float s = 0.0f;
          for (size_t ic = 0; ic < cin_g; ++ic) s = std::fma(at(x, {b, g * cin_g + ic, i}), at(w, {g * cin_g + ic, o, j}), s);
          dst[i * stride + j] += s;
        }
      if (bias)
        for (size_t t = 0; t < t_out; ++t) dst[t] += at(*bias, {oc});
    }
  return out;
}

TEST(ConvTranspose1dWeights, PreparedConvolutionFollowsTheDocumentedOrder) {
  struct Case {
    size_t batch, cin, cout, k, t, stride, groups;
    bool bias;
  } cases[] = {
      {1, 40, 24, 12, 16, 6, 1, true},   // kernel twice the stride
      {2, 12, 10, 10, 33, 5, 2, false},  // grouped
      {1, 8, 8, 32, 3, 16, 8, false},    // channel-wise, kernel past one vector
      {1, 6, 4, 3, 5, 4, 1, true},       // stride beyond the kernel: gaps
      {2, 5, 7, 17, 4, 3, 1, true},      // kernel past one vector, overlapping
      {1, 3, 2, 1, 9, 1, 1, false},      // kernel 1
      {1, 4, 128, 16, 150, 8, 1, true},  // frames in several passes, the open sums handed on
      {1, 2, 1360, 3, 40, 5, 1, true},   // gaps, in several passes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cin << "->" << c.cout << " k" << c.k << " s" << c.stride << " g"
                                      << c.groups);
    const Tensor x = random(Shape{c.batch, c.cin, c.t}, 4);
    const Tensor w = random(Shape{c.cin, c.cout / c.groups, c.k}, 5);
    const Tensor bias = random(Shape{c.cout}, 6);
    const Tensor* b = c.bias ? &bias : nullptr;
    const auto want = conv_transpose1d_in_order(x, w, b, c.stride, c.groups);
    const ConvTranspose1dParams p{c.stride, c.groups};
    const auto prepared = ConvTranspose1dWeights::prepare(w, b, p).value();
    EXPECT_EQ(conv_transpose1d(x, prepared).value().to_vec(), want);
    EXPECT_EQ(conv_transpose1d(x.transpose(1, 2).value().copy().value().transpose(1, 2).value(), prepared)
                  .value()
                  .to_vec(),
              want);  // a time-strided input
  }
}

// The stream step as separate operations: y, carry added to its head, the
// tail less the bias kept, the rest returned.
TEST(ConvTranspose1dWeights, StreamEqualsOneCallOverAllFrames) {
  // Cut anyhow, a stream from a zero carry gives the one-call convolution of
  // all its frames bit for bit: the emitted samples are its first T stride,
  // the last carry plus the bias its last K - stride.
  struct Case {
    size_t cin, cout, k, stride;
    bool bias;
    std::vector<size_t> chunks;
  } cases[] = {
      {20, 12, 8, 4, true, {5, 1, 7}},
      {20, 12, 8, 4, true, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {6, 5, 10, 5, false, {3, 2}},
      {4, 3, 7, 2, true, {1, 2, 1, 4}},  // one frame is shorter than the overlap
      {3, 2, 4, 4, true, {2, 3}},        // no overlap
      {4, 128, 16, 8, true, {70, 3, 45}},  // chunks in several passes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cin << "->" << c.cout << " k" << c.k << " s" << c.stride << " in "
                                      << c.chunks.size() << " chunks");
    const Tensor w = random(Shape{c.cin, c.cout, c.k}, 11);
    const Tensor bias = random(Shape{c.cout}, 12);
    const Tensor* b = c.bias ? &bias : nullptr;
    const auto prepared = ConvTranspose1dWeights::prepare(w, b, {c.stride, 1}).value();
    const size_t h = c.k - c.stride;
    size_t frames = 0;
    for (size_t t : c.chunks) frames += t;
    const Tensor x = random(Shape{2, c.cin, frames}, 14);
    const auto whole = conv_transpose1d(x, w, b, {c.stride, 1}).value().to_vec();
    const size_t len = (frames - 1) * c.stride + c.k;

    Tensor carry = Tensor::zeros(Shape{2, c.cout, h}).value();
    std::vector<std::vector<float>> rows(2 * c.cout);
    size_t f0 = 0;
    for (size_t t : c.chunks) {
      const Tensor chunk = x.narrow(2, f0, t).value();
      f0 += t;
      const Tensor before = carry;
      const auto before_values = before.to_vec();
      const auto got = conv_transpose1d_stream(chunk, prepared, carry).value();
      ASSERT_EQ(got.shape(), (Shape{2, c.cout, t * c.stride}));
      EXPECT_EQ(before.to_vec(), before_values);  // a new tensor: the old one is untouched
      const auto v = got.to_vec();
      for (size_t r = 0; r < rows.size(); ++r)
        rows[r].insert(rows[r].end(), v.begin() + r * t * c.stride, v.begin() + (r + 1) * t * c.stride);
    }
    const auto tail = carry.to_vec();
    for (size_t r = 0; r < rows.size(); ++r) {
      SCOPED_TRACE(r);
      const float bv = c.bias ? at(bias, {r % c.cout}) : 0.0f;
      for (size_t t = 0; t < h; ++t) rows[r].push_back(c.bias ? tail[r * h + t] + bv : tail[r * h + t]);
      ASSERT_EQ(rows[r].size(), len);
      EXPECT_EQ(rows[r], std::vector<float>(whole.begin() + r * len, whole.begin() + (r + 1) * len));
    }

    // A carry of the wrong shape is refused and left as it was.
    Tensor wrong = random(Shape{1, c.cout, h}, 20);
    const auto wrong_before = wrong.to_vec();
    EXPECT_FALSE(conv_transpose1d_stream(random(Shape{2, c.cin, 3}, 21), prepared, wrong).has_value());
    EXPECT_EQ(wrong.to_vec(), wrong_before);
  }
}

// On several threads a long input is cut along time, each part recomputing
// the frames before it whose taps reach it: the same bits as one thread and
// as the documented order, in one call and streamed with a carry.
TEST(ConvTranspose1dWeights, TimePartsOnSeveralThreadsKeepTheBits) {
  struct Case {
    size_t batch, cin, cout, k, stride, groups, t;
    bool bias;
  } cases[] = {
      {1, 24, 20, 8, 4, 1, 200, true},    // one frame before a part reaches it
      {2, 10, 12, 7, 2, 2, 230, false},   // three frames, grouped, a batch
      {1, 6, 40, 3, 5, 1, 131, true},     // gaps between frames: nothing recomputed
      {1, 4, 128, 16, 8, 1, 300, true},   // parts in several passes
  };
  const size_t before = num_threads();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cin << "->" << c.cout << " k" << c.k << " s" << c.stride << " g"
                                      << c.groups << " t" << c.t);
    const Tensor x = random(Shape{c.batch, c.cin, c.t}, 31);
    const Tensor w = random(Shape{c.cin, c.cout / c.groups, c.k}, 32);
    const Tensor bias = random(Shape{c.cout}, 33);
    const Tensor* b = c.bias ? &bias : nullptr;
    const auto prepared = ConvTranspose1dWeights::prepare(w, b, {c.stride, c.groups}).value();
    const auto want = conv_transpose1d_in_order(x, w, b, c.stride, c.groups);
    // Streamed in two chunks from a carry of random sums.
    const size_t h = c.k > c.stride ? c.k - c.stride : 0, cut = c.t / 3;
    auto streamed = [&] {
      Tensor carry = random(Shape{c.batch, c.cout, h}, 34);
      std::vector<float> v;
      for (auto [f0, n] : {std::pair{size_t{0}, cut}, std::pair{cut, c.t - cut}}) {
        if (c.k < c.stride) break;  // gaps: no stream
        const auto y = conv_transpose1d_stream(x.narrow(2, f0, n).value(), prepared, carry).value().to_vec();
        v.insert(v.end(), y.begin(), y.end());
      }
      const auto tail = carry.to_vec();
      v.insert(v.end(), tail.begin(), tail.end());
      return v;
    };
    ASSERT_TRUE(set_num_threads(1));
    const auto stream1 = streamed();
    for (size_t threads : {2, 3}) {
      SCOPED_TRACE(threads);
      ASSERT_TRUE(set_num_threads(threads));
      EXPECT_EQ(conv_transpose1d(x, prepared).value().to_vec(), want);
      EXPECT_EQ(streamed(), stream1);
    }
  }
  ASSERT_TRUE(set_num_threads(before));
}

// A depthwise transposed convolution (one input channel per output channel,
// as a learnt upsampling) streamed a few frames a call, which sums without
// the kernel, has the bits of one call over all frames, which runs the
// kernel: zero products of either sign and products that underflow included.
TEST(ConvTranspose1dWeights, DepthwiseSmallCallsGiveTheBitsOfTheKernel) {
  const size_t channels = 512, k = 32, stride = 16, frames = 130;  // a frame's 512 split over the pool
  std::vector<float> w = random(Shape{channels * k}, 41).to_vec(), xv = random(Shape{channels * frames}, 42).to_vec();
  w[0] = 0.0f;
  w[1] = -0.0f;
  w[2] = 1e-30f;
  xv[0] = -3.0f;
  xv[1] = 1e-30f;
  xv[2] = -1e-30f;
  xv[frames] = -0.0f;
  const Tensor weight = Tensor::from_vec(w, Shape{channels, 1, k}).value();
  const Tensor x = Tensor::from_vec(xv, Shape{1, channels, frames}).value();
  const Tensor bias = random(Shape{channels}, 43);
  const auto prepared = ConvTranspose1dWeights::prepare(weight, &bias, {stride, channels}).value();
  const auto whole = conv_transpose1d(x, prepared).value().to_vec();
  const size_t len = (frames - 1) * stride + k, h = k - stride;
  Tensor carry = Tensor::zeros(Shape{1, channels, h}).value();
  std::vector<std::vector<float>> rows(channels);
  for (size_t f0 = 0, t = 1; f0 < frames; f0 += t, t = t % 3 + 1) {
    t = std::min(t, frames - f0);
    const auto v = conv_transpose1d_stream(x.narrow(2, f0, t).value(), prepared, carry).value().to_vec();
    for (size_t r = 0; r < channels; ++r)
      rows[r].insert(rows[r].end(), v.begin() + r * t * stride, v.begin() + (r + 1) * t * stride);
  }
  const auto tail = carry.to_vec();
  for (size_t r = 0; r < channels; ++r) {
    for (size_t t = 0; t < h; ++t) rows[r].push_back(tail[r * h + t] + at(bias, {r}));
    ASSERT_EQ(rows[r].size(), len);
    for (size_t t = 0; t < len; ++t)
      ASSERT_EQ(std::bit_cast<uint32_t>(rows[r][t]), std::bit_cast<uint32_t>(whole[r * len + t])) << r << "," << t;
  }
}

TEST(Conv1dWeights, ResultsDoNotDependOnThreadsOrCuts) {
  // Large enough to be split into many tasks.
  const Tensor x = random(Shape{1, 64, 700}, 7);
  const auto conv = Conv1dWeights::prepare(random(Shape{72, 64, 3}, 8), nullptr, {}).value();
  const Tensor xt = random(Shape{1, 96, 90}, 9);
  const auto convtr = ConvTranspose1dWeights::prepare(random(Shape{96, 40, 8}, 10), nullptr, {4, 1}).value();
  // A depthwise upsampling of a frame, summed channel by channel over the
  // pool, streamed and in one call.
  const Tensor xd = random(Shape{1, 512, 1}, 11);
  const auto depthwise = ConvTranspose1dWeights::prepare(random(Shape{512, 1, 32}, 12), nullptr, {16, 512}).value();
  const Tensor carry_in = random(Shape{1, 512, 16}, 13);
  auto depthwise_run = [&] {
    Tensor carry = carry_in.copy().value();
    auto v = conv_transpose1d_stream(xd, depthwise, carry).value().to_vec();
    const auto c = carry.to_vec();
    v.insert(v.end(), c.begin(), c.end());
    const auto whole = conv_transpose1d(xd, depthwise).value().to_vec();
    v.insert(v.end(), whole.begin(), whole.end());
    return v;
  };
  const size_t before = num_threads();
  ASSERT_TRUE(set_num_threads(1));
  const auto c1 = conv1d(x, conv).value().to_vec();
  const auto t1 = conv_transpose1d(xt, convtr).value().to_vec();
  const auto d1 = depthwise_run();
  ASSERT_TRUE(set_num_threads(3));
  const auto c3 = conv1d(x, conv).value().to_vec();
  const auto t3 = conv_transpose1d(xt, convtr).value().to_vec();
  const auto d3 = depthwise_run();
  ASSERT_TRUE(set_num_threads(before));
  EXPECT_EQ(c1, c3);
  EXPECT_EQ(t1, t3);
  EXPECT_EQ(d1, d3);
  // The first 300 output frames from the first 302 input frames.
  const auto part = conv1d(x.narrow(2, 0, 302).value(), conv).value();
  for (size_t o = 0; o < 72; ++o)
    for (size_t t = 0; t < 300; ++t) ASSERT_EQ(at(part, {0, o, t}), c1[o * 698 + t]) << o << "," << t;
}

// The fused skip sum and output ELU have the bits of the separate add and
// ELU, for a batch over the pool's tasks, a transposed residual, and NaN and
// infinite residuals; a residual of another shape is refused.
TEST(Conv1dAdd, GivesTheBitsOfTheSeparateAddAndElu) {
  const Tensor x = random(Shape{2, 40, 702}, 21);
  const Tensor bias = random(Shape{48}, 22);
  const auto conv = Conv1dWeights::prepare(random(Shape{48, 40, 3}, 23), &bias, {}).value();
  std::vector<float> r = random(Shape{2 * 48 * 700}, 24).to_vec();
  r[5] = std::numeric_limits<float>::quiet_NaN();
  r[6] = std::numeric_limits<float>::infinity();
  const Tensor residual = Tensor::from_vec(r, Shape{2, 48, 700}).value();
  const Tensor transposed = random(Shape{2, 700, 48}, 25).transpose(1, 2).value();
  const size_t before = num_threads();
  for (size_t threads : {1, 3}) {
    ASSERT_TRUE(set_num_threads(threads));
    for (const Tensor& res : {residual, transposed}) {
      const auto want = res.add(conv1d(x, conv).value()).value().to_vec();
      const auto got = conv1d_add(x, conv, res).value().to_vec();
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << threads << " threads, " << i;
    }
    const auto want_elu = conv1d(x, conv).value().elu(1.0f).value().to_vec();
    const auto got_elu = conv1d_elu(x, conv).value().to_vec();
    ASSERT_EQ(got_elu.size(), want_elu.size());
    for (size_t i = 0; i < got_elu.size(); ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(got_elu[i]), std::bit_cast<uint32_t>(want_elu[i])) << threads << " threads, " << i;
  }
  ASSERT_TRUE(set_num_threads(before));
  const auto bad = conv1d_add(x, conv, random(Shape{2, 48, 699}, 26));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().to_string().find("[2, 48, 699]"), std::string::npos) << bad.error().to_string();
}

// A residual block's two convolutions in one pass have the bits of the
// separate calls: batches, one to three threads, widths that split into
// several column units and a ragged last one, a dilated first convolution,
// the output ELU, NaN residuals; shapes the pass cannot take (a second
// convolution of three taps, a strided first one) go through the separate
// calls; a residual of another shape is refused.
TEST(Conv1dPair, GivesTheBitsOfTheSeparateCalls) {
  struct Case {
    size_t batch, cin, mid, cout, k1, dilation, stride1, k2, t_in;
  } cases[] = {
      {1, 64, 32, 64, 3, 1, 1, 1, 1922},  // the codec's last block
      {1, 128, 64, 128, 3, 1, 1, 1, 482},  // one thread: two units of 240 columns
      {2, 40, 24, 40, 3, 2, 1, 1, 705},
      {1, 256, 128, 256, 3, 1, 1, 1, 98},
      {1, 12, 7, 5, 3, 3, 1, 1, 9},
      {1, 8, 6, 8, 1, 1, 1, 1, 1},
      {1, 16, 8, 16, 3, 1, 1, 3, 40},  // not one-tap
      {1, 16, 8, 16, 4, 1, 2, 1, 42},  // strided first convolution
  };
  const size_t before = num_threads();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.batch << "x" << c.cin << " -> " << c.mid << " -> " << c.cout << " k" << c.k1
                                      << " d" << c.dilation << " s" << c.stride1 << " k" << c.k2 << " T" << c.t_in);
    const Tensor x = random(Shape{c.batch, c.cin, c.t_in}, 31);
    const Tensor b1 = random(Shape{c.mid}, 32), b2 = random(Shape{c.cout}, 33);
    const auto first = Conv1dWeights::prepare(random(Shape{c.mid, c.cin, c.k1}, 34, -0.3f, 0.3f), &b1,
                                              {c.stride1, 0, c.dilation, 1})
                           .value();
    const auto second = Conv1dWeights::prepare(random(Shape{c.cout, c.mid, c.k2}, 35), &b2, {}).value();
    const Tensor h = conv1d_elu(x, first).value();
    const size_t t_out = h.dim(2) - (c.k2 - 1);
    std::vector<float> r = random(Shape{c.batch * c.cout * t_out}, 36).to_vec();
    r[r.size() / 2] = std::numeric_limits<float>::quiet_NaN();
    const Tensor residual = Tensor::from_vec(r, Shape{c.batch, c.cout, t_out}).value();
    const Tensor sum = conv1d_add(h, second, residual).value();
    for (bool elu_out : {false, true}) {
      const auto want = (elu_out ? sum.elu(1.0f).value() : sum).to_vec();
      for (size_t threads : {1, 2, 3}) {
        ASSERT_TRUE(set_num_threads(threads));
        const auto got = conv1d_pair(x, first, second, residual, elu_out).value().to_vec();
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i)
          ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
              << threads << " threads, elu " << elu_out << ", " << i;
      }
    }
    const auto bad = conv1d_pair(x, first, second, random(Shape{c.batch, c.cout, t_out + 1}, 37));
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().to_string().find("residual"), std::string::npos) << bad.error().to_string();
  }
  ASSERT_TRUE(set_num_threads(before));
}

// conv1d_stream over a stream cut into chunks gives the bits of conv1d over
// [context | chunk] staged whole, and hands on the input's tail: chunks
// shorter than, as long as and longer than the context, a strided chunk,
// groups and dilation, 1 to 3 threads; a strided convolution is refused
// and the context left as it was.
TEST(Conv1dStream, GivesTheBitsOfTheStagedInput) {
  struct Case {
    size_t batch, cin, cout, k, dilation, groups;
    std::vector<size_t> cuts;
  } cases[] = {
      {1, 64, 1, 3, 1, 1, {1920, 1920}},  // the codec's output convolution, a frame at a time
      {2, 12, 30, 3, 2, 3, {1, 3, 4, 5, 700, 2}},
  };
  const size_t before = num_threads();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.batch << "x" << c.cin << " -> " << c.cout << " k" << c.k << " d"
                                      << c.dilation << " g" << c.groups);
    const Tensor bias = random(Shape{c.cout}, 72);
    const auto w = Conv1dWeights::prepare(random(Shape{c.cout, c.cin / c.groups, c.k}, 73), &bias,
                                          {1, 0, c.dilation, c.groups})
                       .value();
    const size_t h = c.dilation * (c.k - 1);
    for (bool elu_out : {false, true})
      for (size_t threads : {1, 2, 3}) {
        ASSERT_TRUE(set_num_threads(threads));
        Tensor context = random(Shape{c.batch, c.cin, h}, 74), want_context = context;
        uint32_t seed = 80;
        for (size_t t : c.cuts) {
          Tensor chunk = random(Shape{c.batch, c.cin, t}, seed++);
          if (t == 3) chunk = random(Shape{c.batch, t, c.cin}, seed++).transpose(1, 2).value();
          const std::vector<Tensor> parts{want_context, chunk};
          const Tensor staged = cat(parts, 2).value();
          const auto want = (elu_out ? conv1d_elu(staged, w) : conv1d(staged, w)).value().to_vec();
          Tensor next;
          const auto got = conv1d_stream(context, chunk, w, elu_out, next);
          ASSERT_TRUE(got.has_value()) << got.error().to_string();
          const auto g = got->to_vec();
          ASSERT_EQ(g.size(), want.size());
          for (size_t i = 0; i < g.size(); ++i)
            ASSERT_EQ(std::bit_cast<uint32_t>(g[i]), std::bit_cast<uint32_t>(want[i]))
                << "chunk of " << t << ", elu " << elu_out << ", " << threads << " threads, " << i;
          want_context = staged.narrow(2, t, h).value();
          ASSERT_EQ(next.to_vec(), want_context.to_vec()) << "chunk of " << t;
          context = next;
        }
      }
  }
  const auto strided = Conv1dWeights::prepare(random(Shape{4, 4, 3}, 90), nullptr, {2, 0, 1, 1}).value();
  Tensor untouched = random(Shape{1, 4, 2}, 91);
  const float* kept = untouched.data();
  EXPECT_FALSE(conv1d_stream(untouched, random(Shape{1, 4, 8}, 92), strided, false, untouched));
  EXPECT_EQ(untouched.data(), kept);
  ASSERT_TRUE(set_num_threads(before));
}

// A stream cut into chunks through conv1d_pair_stream gives the bits of
// conv1d_pair over [context | ELU(chunk)] staged whole, chunk after chunk,
// and hands on the input's tail as the next context: chunks shorter than the
// context, a strided chunk, a pair that cannot run in one pass, 1 to 3
// threads (on several, each unit fetches its share of a chunk another
// thread may have written).
TEST(Conv1dPair, StreamGivesTheBitsOfTheStagedInput) {
  struct Case {
    size_t batch, cin, mid, k1, dilation, k2;
    std::vector<size_t> cuts;
  } cases[] = {
      {1, 64, 32, 3, 1, 1, {1920, 1920, 7}},  // the codec's last block, a frame at a time
      {1, 256, 128, 3, 1, 1, {96, 96}},       // its first: a unit a thread on two
      {2, 40, 24, 3, 2, 1, {1, 3, 700, 2}},   // chunks shorter than the 4-sample context
      {1, 16, 8, 3, 1, 3, {40, 5}},           // not one-tap: staged whole
  };
  const size_t before = num_threads();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.batch << "x" << c.cin << " -> " << c.mid << " k" << c.k1 << " d"
                                      << c.dilation << " k" << c.k2);
    const Tensor b1 = random(Shape{c.mid}, 42), b2 = random(Shape{c.cin}, 43);
    const auto first =
        Conv1dWeights::prepare(random(Shape{c.mid, c.cin, c.k1}, 44, -0.3f, 0.3f), &b1, {1, 0, c.dilation, 1})
            .value();
    const auto second = Conv1dWeights::prepare(random(Shape{c.cin, c.mid, c.k2}, 45), &b2, {}).value();
    const size_t h = c.dilation * (c.k1 - 1);
    for (bool elu_chunk : {false, true})
      for (size_t threads : {1, 2, 3}) {
        ASSERT_TRUE(set_num_threads(threads));
        Tensor context = random(Shape{c.batch, c.cin, h}, 46), want_context = context;
        uint32_t seed = 50;
        for (size_t t : c.cuts) {
          // The chunk as a transposed view for one cut: strides the pass must follow.
          Tensor chunk = random(Shape{c.batch, c.cin, t}, seed++);
          if (t == 3) chunk = random(Shape{c.batch, t, c.cin}, seed++).transpose(1, 2).value();
          const std::vector<Tensor> parts{want_context, elu_chunk ? chunk.elu(1.0f).value() : chunk};
          const Tensor staged = cat(parts, 2).value();
          const size_t t_out = t - (c.k2 - 1);
          const Tensor residual = random(Shape{c.batch, c.cin, t_out}, seed++);
          const auto want = conv1d_pair(staged, first, second, residual, true).value().to_vec();
          Tensor next;
          const auto got = conv1d_pair_stream(context, chunk, elu_chunk, first, second, residual, true, next);
          ASSERT_TRUE(got.has_value()) << got.error().to_string();
          const auto g = got->to_vec();
          ASSERT_EQ(g.size(), want.size());
          for (size_t i = 0; i < g.size(); ++i)
            ASSERT_EQ(std::bit_cast<uint32_t>(g[i]), std::bit_cast<uint32_t>(want[i]))
                << "chunk of " << t << ", elu " << elu_chunk << ", " << threads << " threads, " << i;
          want_context = staged.narrow(2, t, h).value();
          ASSERT_EQ(next.to_vec(), want_context.to_vec()) << "chunk of " << t;
          context = next;
        }
      }
    Tensor untouched = random(Shape{c.batch, c.cin, h}, 60);
    const float* kept = untouched.data();
    ASSERT_FALSE(conv1d_pair_stream(random(Shape{c.batch, c.cin, h + 1}, 61), random(Shape{c.batch, c.cin, 9}, 62),
                                    true, first, second, random(Shape{c.batch, c.cin, 9}, 63), false, untouched));
    EXPECT_EQ(untouched.data(), kept);
  }
  ASSERT_TRUE(set_num_threads(before));
}

// A kept output buffer is written in place on the next call, with the bits of
// the allocating call; a buffer someone else also holds is left alone.
TEST(ConvInto, ReusesOnlyABufferNobodyElseHolds) {
  const Tensor x1 = random(Shape{1, 6, 9}, 21), x2 = random(Shape{1, 6, 9}, 22);
  const Tensor cb = random(Shape{4}, 24), tb = random(Shape{6}, 26);
  const auto conv = Conv1dWeights::prepare(random(Shape{4, 6, 3}, 23), &cb, {}).value();
  const auto up = ConvTranspose1dWeights::prepare(random(Shape{6, 3, 4}, 25), &tb, {2, 2}).value();
  auto check = [&](auto into, auto plain) {
    Tensor out;
    ASSERT_TRUE(into(x1, out));
    const float* first = out.data();
    ASSERT_TRUE(into(x2, out));
    EXPECT_EQ(out.data(), first);  // same storage, rewritten whole
    EXPECT_EQ(out.to_vec(), plain(x2).to_vec());
    const Tensor other_holder = out;
    const std::vector<float> kept = other_holder.to_vec();
    ASSERT_TRUE(into(x1, out));
    EXPECT_NE(out.data(), other_holder.data());
    EXPECT_EQ(other_holder.to_vec(), kept);
    EXPECT_EQ(out.to_vec(), plain(x1).to_vec());
  };
  check([&](const Tensor& x, Tensor& o) { return conv1d_into(x, conv, o).has_value(); },
        [&](const Tensor& x) { return conv1d(x, conv).value(); });
  check([&](const Tensor& x, Tensor& o) { return conv_transpose1d_into(x, up, o).has_value(); },
        [&](const Tensor& x) { return conv_transpose1d(x, up).value(); });
}

// The prepared linear map gives linear's bits for every row count, width
// around the 16 lanes and row blocks, with and without bias, and any layout.
TEST(LinearWeights, GivesTheBitsOfLinear) {
  struct Case {
    Shape x;
    size_t out;
    bool bias, transposed_input;
  } cases[] = {
      {Shape{1, 16, 512}, 1536, false, false},  // a codec frame's attention projection
      {Shape{2, 3, 33}, 25, true, false},       // tails of lanes and row blocks
      {Shape{1, 7}, 1, true, false},
      {Shape{40, 17}, 49, false, true},         // more rows than one time tile, strided input
      {Shape{1, 1, 2048}, 48, false, false},    // one row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x.to_string() << " -> " << c.out);
    const size_t k = c.x[c.x.rank() - 1];
    const Tensor x = c.transposed_input ? random(Shape{c.x[1], c.x[0]}, 1).t().value() : random(c.x, 1);
    const Tensor w = random(Shape{c.out, k}, 2);
    const Tensor bias = random(Shape{c.out}, 3);
    const Tensor* b = c.bias ? &bias : nullptr;
    const auto prepared = LinearWeights::prepare(w, b).value();
    const Tensor want = linear(x, w, b).value();
    const Tensor got = linear(x, prepared).value();
    EXPECT_EQ(got.shape(), want.shape());
    EXPECT_EQ(got.to_vec(), want.to_vec());
  }
  const auto prepared = LinearWeights::prepare(random(Shape{4, 6}, 1)).value();
  EXPECT_FALSE(linear(random(Shape{2, 5}, 1), prepared).has_value());
  EXPECT_FALSE(LinearWeights::prepare(random(Shape{4, 6, 1}, 1)).has_value());
}

// Weights prepared under DeferPacking are checked at once, packed by their
// first use (shared by copies, raced for by several threads) and give the
// bits of weights packed when prepared.
TEST(DeferPacking, ChecksNowPacksOnFirstUseWithTheSameBits) {
  const Tensor x = random(Shape{1, 24, 40}, 31), xt = random(Shape{1, 24, 9}, 32);
  const Tensor w = random(Shape{20, 24, 3}, 33), wt = random(Shape{24, 10, 6}, 34), bias = random(Shape{20}, 35);
  const auto eager = Conv1dWeights::prepare(w, &bias, {}).value();
  const auto eager_t = ConvTranspose1dWeights::prepare(wt, nullptr, {3, 1}).value();
  EXPECT_TRUE(eager.is_packed());
  Conv1dWeights lazy;
  ConvTranspose1dWeights lazy_t;
  {
    const DeferPacking defer;
    {
      const DeferPacking nested;  // leaving an inner scope keeps the outer one
    }
    lazy = Conv1dWeights::prepare(w, &bias, {}).value();
    lazy_t = ConvTranspose1dWeights::prepare(wt, nullptr, {3, 1}).value();
    EXPECT_FALSE(Conv1dWeights::prepare(w, &bias, {1, 0, 1, 3}).has_value());  // 20 outputs in 3 groups
    EXPECT_FALSE(ConvTranspose1dWeights::prepare(wt, &bias, {3, 1}).has_value());
  }
  EXPECT_TRUE(Conv1dWeights::prepare(w, nullptr, {}).value().is_packed());  // the scope is over
  EXPECT_FALSE(lazy.is_packed());
  EXPECT_FALSE(lazy_t.is_packed());
  const Conv1dWeights copy = lazy;
  const std::vector<float> want = conv1d(x, eager).value().to_vec();
  std::vector<std::vector<float>> got(4);
  {
    std::vector<std::jthread> threads;
    for (auto& g : got) threads.emplace_back([&] { g = conv1d(x, copy).value().to_vec(); });
  }
  for (const auto& g : got) EXPECT_EQ(g, want);
  EXPECT_TRUE(lazy.is_packed());
  EXPECT_EQ(conv1d(x, lazy).value().to_vec(), want);
  Tensor carry = Tensor::zeros(Shape{1, 10, 3}).value();
  EXPECT_EQ(conv_transpose1d_stream(xt, lazy_t, carry).value().to_vec(),
            conv_transpose1d(xt, eager_t).value().narrow(2, 0, 27).value().to_vec());
  EXPECT_TRUE(lazy_t.is_packed());
}

TEST(Conv1dWeights, RefusesBadGeometry) {
  const Tensor w = random(Shape{4, 2, 3}, 1);
  const Tensor bias = random(Shape{3}, 2);
  EXPECT_FALSE(Conv1dWeights::prepare(w, nullptr, {0, 0, 1, 1}).has_value());
  EXPECT_FALSE(Conv1dWeights::prepare(w, nullptr, {1, 0, 0, 1}).has_value());
  EXPECT_FALSE(Conv1dWeights::prepare(w, nullptr, {1, 0, 1, 3}).has_value());  // 4 outputs in 3 groups
  EXPECT_FALSE(Conv1dWeights::prepare(w, &bias, {}).has_value());
  EXPECT_FALSE(Conv1dWeights::prepare(random(Shape{4, 2, 0}, 1), nullptr, {}).has_value());
  EXPECT_FALSE(Conv1dWeights::prepare(random(Shape{4, 2}, 1), nullptr, {}).has_value());
  const auto ok = Conv1dWeights::prepare(w, nullptr, {}).value();
  EXPECT_FALSE(conv1d(random(Shape{1, 3, 8}, 3), ok).has_value());  // channels
  EXPECT_FALSE(conv1d(random(Shape{1, 2, 2}, 3), ok).has_value());  // shorter than the kernel
  EXPECT_FALSE(conv1d(random(Shape{1, 2, 8}, 3), Conv1dWeights{}).has_value());

  const Tensor wt = random(Shape{4, 2, 3}, 1);
  EXPECT_FALSE(ConvTranspose1dWeights::prepare(wt, nullptr, {0, 1}).has_value());
  EXPECT_FALSE(ConvTranspose1dWeights::prepare(wt, nullptr, {1, 3}).has_value());  // 4 inputs in 3 groups
  EXPECT_FALSE(ConvTranspose1dWeights::prepare(wt, &bias, {}).has_value());
  const auto okt = ConvTranspose1dWeights::prepare(wt, nullptr, {2, 1}).value();
  EXPECT_FALSE(conv_transpose1d(random(Shape{1, 3, 8}, 3), okt).has_value());
  EXPECT_FALSE(conv_transpose1d(random(Shape{1, 4, 0}, 3), okt).has_value());
  EXPECT_FALSE(conv_transpose1d(random(Shape{1, 4, 8}, 3), ConvTranspose1dWeights{}).has_value());
}

}  // namespace
}  // namespace tensor
