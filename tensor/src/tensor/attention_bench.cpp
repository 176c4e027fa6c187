// attention_bench: the codec's windowed attention of one frame's layer (8
// heads of 64, 16 queries over a window of 249 cached positions and their
// own, context 250), keys and values in cache (one window, used again and
// again) and from memory (windows totalling 256 MB, used in turn), and its
// kernels alone on one head, the same two ways: the scores, the softmax and
// the weighted sums.
// Then a backbone step's single-query attention: 16 heads of 64 over 6
// layers' caches of 512 positions with 300 filled, from memory (sets
// totalling 256 MB used in turn, 14.7 MB read a step) and from cache (one set
// again and again), beside a plain read of the same bytes: microseconds per
// step and the read rate.
// Microseconds per call, medians of the runs.
//
//   attention_bench [--runs N] [--threads N]
//
// Pin the process with taskset.
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/detail/attention_kernels.hpp"
#include "tensor/detail/test_util.hpp"
#include "tensor/ops.hpp"
#include "tensor/thread_pool.hpp"
#include "velmur_testing/bench.hpp"

namespace {

// Microseconds per call, the median of the runs.
double us_per_call(size_t runs, size_t calls, const std::function<void(size_t)>& f) {
  return velmur::bench::median_seconds_per_call(runs, calls, f) * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  size_t runs = 7, threads = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--runs") runs = std::stoul(argv[i + 1]);
    else if (arg == "--threads") threads = std::stoul(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: attention_bench [--runs N] [--threads N]\n");
      return 2;
    }
  }
  if (!tensor::set_num_threads(threads)) return 1;
  constexpr size_t kHeads = 8, kDims = 64, kT = 16, kCached = 249, kContext = 250, kCap = 530;
  constexpr size_t kLen = kCached + kT;
  const float scale = 1.0f / std::sqrt(static_cast<float>(kDims));
  tensor::Tensor mask = tensor::Tensor::empty(tensor::Shape{1, 1, kT, kLen}).value();
  for (size_t r = 0; r < kT; ++r)
    for (size_t c = 0; c < kLen; ++c)
      mask.mutable_data()[r * kLen + c] =
          c <= kCached + r && kCached + r < c + kContext ? 0.0f : -std::numeric_limits<float>::infinity();
  const tensor::Tensor q = tensor::test::random(tensor::Shape{1, kHeads, kT, kDims}, 1);
  // Windows into cache buffers with room after them, as the codec's cache holds them.
  const size_t window_bytes = 2 * kHeads * kCap * kDims * sizeof(float);
  const size_t copies = std::max<size_t>(2, (size_t{256} << 20) / window_bytes);
  struct Window {
    tensor::Tensor k, v;
  };
  std::vector<Window> windows;
  for (size_t c = 0; c < copies; ++c) {
    const tensor::Tensor kb = tensor::test::random(tensor::Shape{1, kHeads, kCap, kDims}, 2 + 2 * c);
    const tensor::Tensor vb = tensor::test::random(tensor::Shape{1, kHeads, kCap, kDims}, 3 + 2 * c);
    windows.push_back({kb.narrow(2, 40, kLen).value(), vb.narrow(2, 40, kLen).value()});
  }
  std::printf("codec attention, %zu heads of %zu, %zu queries over %zu keys, %zu thread(s); us per call, medians of %zu runs\n",
              kHeads, kDims, kT, kLen, threads, runs);
  for (int streamed = 0; streamed < 2; ++streamed) {
    const size_t calls = streamed ? copies : 64;
    const double us = us_per_call(runs, calls, [&](size_t i) {
      const Window& w = windows[streamed ? i : 0];
      (void)tensor::attention_windowed_columns(q, w.k, w.v, scale, &mask).value();
    });
    std::printf("  layer, keys and values %-7s %8.1f us\n", streamed ? "memory" : "cache", us);
  }
  // One head's kernels alone, keys and values in cache and from memory.
  const tensor::detail::AttentionKernels& ak = tensor::detail::attention_kernels();
  std::vector<float> scores(kT * kLen), probs(kT * kLen), out(kT * kDims);
  size_t lo[kT], hi[kT];
  for (size_t r = 0; r < kT; ++r) lo[r] = r, hi[r] = r + kContext;
  const size_t heads_all = copies * kHeads;
  auto head = [&](const tensor::Tensor& x, size_t i) {
    return x.data() + (i % kHeads) * kCap * kDims;
  };
  for (int streamed = 0; streamed < 2; ++streamed) {
    const size_t calls = streamed ? heads_all : 256;
    auto pick = [&](size_t i) { return streamed ? &windows[i / kHeads] : &windows[0]; };
    const double us_scores = us_per_call(runs, calls, [&](size_t i) {
      ak.scores_block(q.data(), kDims, kT, head(pick(i)->k, i), kDims, kDims, kLen, scores.data(), kLen,
                      nullptr);
    });
    const double us_softmax = us_per_call(runs, calls, [&](size_t) {
      std::copy(scores.begin(), scores.end(), probs.begin());
      ak.softmax_block(probs.data(), kLen, mask.data(), kLen, lo, hi, kT, scale);
    });
    const double us_weighted = us_per_call(runs, calls, [&](size_t i) {
      ak.weighted_block(probs.data(), kLen, lo, hi, kT, head(pick(i)->v, i), kDims, kDims, out.data(), kDims);
    });
    std::printf("  one head, keys and values %-7s scores %.2f us, softmax %.2f us (with a copy of the scores), weighted sums %.2f us\n",
                streamed ? "memory" : "cache", us_scores, us_softmax, us_weighted);
  }
  windows.clear();

  constexpr size_t kLayers = 6, kBHeads = 16, kBudget = 512, kFilled = 300;
  const size_t step_bytes = 2 * kLayers * kFilled * kBHeads * kDims * sizeof(float);
  const size_t set_bytes = 2 * kLayers * kBudget * kBHeads * kDims * sizeof(float);
  const size_t sets = std::max<size_t>(2, (size_t{256} << 20) / set_bytes);
  const tensor::Tensor bq = tensor::test::random(tensor::Shape{1, 1, kBHeads, kDims}, 5);
  std::printf("backbone step attention, %zu layers of %zu heads of %zu over %zu positions (%.1f MB a step), %zu "
              "thread(s)\n",
              kLayers, kBHeads, kDims, kFilled, static_cast<double>(step_bytes) / 1e6, threads);
  // Caches allocated as a session's are: fresh zeroed buffers.
  std::vector<std::pair<tensor::Tensor, tensor::Tensor>> caches;
  for (size_t i = 0; i < sets * kLayers; ++i) {
    auto filled = [&](uint32_t seed) {
      const tensor::Shape shape{1, kBudget, kBHeads, kDims};
      tensor::Tensor buf = tensor::Tensor::zeros(shape).value();
      (void)buf.slice_set(tensor::test::random(shape, seed), 1, 0).value();
      return buf.narrow(1, 0, kFilled).value();
    };
    tensor::Tensor k = filled(static_cast<uint32_t>(100 + 2 * i));
    tensor::Tensor v = filled(static_cast<uint32_t>(101 + 2 * i));
    caches.emplace_back(std::move(k), std::move(v));
  }
  const size_t filled_floats = kFilled * kBHeads * kDims;
  float sink = 0.0f;
  for (int streamed = 1; streamed >= 0; --streamed) {
    const size_t calls = streamed ? sets : 8;
    const auto set_of = [&](size_t i) { return streamed ? i : 0; };
    const double us = us_per_call(runs, calls, [&](size_t i) {
      for (size_t l = 0; l < kLayers; ++l) {
        const auto& [k, v] = caches[set_of(i) * kLayers + l];
        (void)tensor::attention_single_query(bq, k, v, 0.125f).value();
      }
    });
    // The same bytes in the same order (each layer's keys, then its values).
    const double read_us = us_per_call(runs, calls, [&](size_t i) {
      for (size_t l = 0; l < kLayers; ++l) {
        const auto& [k, v] = caches[set_of(i) * kLayers + l];
        sink += velmur::bench::read_all(k.data(), filled_floats) + velmur::bench::read_all(v.data(), filled_floats);
      }
    });
    const auto gbs = [&](double t) { return static_cast<double>(step_bytes) / t / 1e3; };
    std::printf("  from %-6s attention %7.1f us a step (%5.1f GB/s), plain read %7.1f us (%5.1f GB/s): %.2fx\n",
                streamed ? "memory" : "cache", us, gbs(us), read_us, gbs(read_us), us / read_us);
  }
  if (sink == 1.0f) std::printf(" \n");  // keeps the reads
  return 0;
}
