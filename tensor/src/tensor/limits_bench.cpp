// limits_bench: the machine's own limits, the yardsticks the speed figures are
// read against.
//
//   triad    a[i] = b[i] + s * c[i] over three arrays far larger than the
//            caches, on 1 and 2 threads: memory bandwidth in GB/s (12 bytes
//            per element, the STREAM convention: write-allocate traffic is
//            not counted)
//   fma      independent chains of vector fused multiply-adds from registers:
//            peak GFLOP/s per thread (2 operations per lane), on 1 thread and
//            with 2 threads running at once
//   streams  (with --streams 1) one thread reading a 36 MiB buffer from
//            memory, as 1 to 8 forward streams read side by side (the
//            buffer in equal parts, a line of each in turn), without and
//            with software prefetches some bytes ahead of each stream: the
//            best read one core reaches, and which access shapes reach it
//
//   limits_bench [--runs N] [--mb N] [--threads N] [--streams 1]
//
// Prints "name value" lines (medians of --runs runs) for scripts to read.
// Pin it with taskset to the cores the other benchmarks use.
#include <immintrin.h>

#include <algorithm>
#include <barrier>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "velmur_testing/bench.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Runs body(thread index) on `threads` threads started together; returns the
// wall seconds from the common start to the last finish.
template <class F>
double timed_on_threads(std::size_t threads, F&& body) {
  std::barrier start(static_cast<std::ptrdiff_t>(threads + 1));
  std::vector<std::jthread> pool;
  for (std::size_t t = 0; t < threads; ++t) pool.emplace_back([&, t] {
    start.arrive_and_wait();
    body(t);
  });
  start.arrive_and_wait();
  const auto t0 = Clock::now();
  pool.clear();  // joins
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// GB/s of one triad pass over n elements split between `threads` threads.
double triad_gbs(float* a, const float* b, const float* c, std::size_t n, std::size_t threads) {
  const float s = 3.0f;
  const double secs = timed_on_threads(threads, [&](std::size_t t) {
    const std::size_t begin = n * t / threads, end = n * (t + 1) / threads;
    for (std::size_t i = begin; i < end; ++i) a[i] = b[i] + s * c[i];
  });
  return 12.0 * static_cast<double>(n) / secs / 1e9;
}

// Fused multiply-adds on 12 independent accumulators: enough chains to keep
// two FMA ports busy through a four-cycle latency.
float fma_chains(std::size_t iterations) {
#if defined(__AVX512F__)
  using V = __m512;
  auto set = [](float x) { return _mm512_set1_ps(x); };
  auto fma = [](V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); };
  auto add = [](V a, V b) { return _mm512_add_ps(a, b); };
  auto sum = [](V a) {
    alignas(64) float f[16];
    _mm512_store_ps(f, a);
    float s = 0.0f;
    for (float x : f) s += x;
    return s;
  };
#elif defined(__FMA__)
  using V = __m256;
  auto set = [](float x) { return _mm256_set1_ps(x); };
  auto fma = [](V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); };
  auto add = [](V a, V b) { return _mm256_add_ps(a, b); };
  auto sum = [](V a) {
    alignas(32) float f[8];
    _mm256_store_ps(f, a);
    return f[0] + f[1] + f[2] + f[3] + f[4] + f[5] + f[6] + f[7];
  };
#else
  using V = float;
  auto set = [](float x) { return x; };
  auto fma = [](V a, V b, V c) { return a * b + c; };
  auto add = [](V a, V b) { return a + b; };
  auto sum = [](V a) { return a; };
#endif
  V acc[12];
  for (int k = 0; k < 12; ++k) acc[k] = set(0.001f * static_cast<float>(k));
  const V m = set(0.999999f), d = set(1e-7f);
  // Without reassociation the compiler cannot fold the chains: every one runs.
  for (std::size_t i = 0; i < iterations; ++i)
    for (int k = 0; k < 12; ++k) acc[k] = fma(acc[k], m, d);
  V total = acc[0];
  for (int k = 1; k < 12; ++k) total = add(total, acc[k]);
  return sum(total);
}

constexpr std::size_t fma_lanes() {
#if defined(__AVX512F__)
  return 16;
#elif defined(__FMA__)
  return 8;
#else
  return 1;
#endif
}

// GFLOP/s per thread with `threads` threads running the chains at once.
double fma_gflops_per_thread(std::size_t threads, std::size_t iterations) {
  std::vector<float> sink(threads);
  const double secs = timed_on_threads(threads, [&](std::size_t t) { sink[t] = fma_chains(iterations); });
  volatile float keep = sink[0];
  (void)keep;
  return 2.0 * 12.0 * fma_lanes() * static_cast<double>(iterations) / secs / 1e9;
}

// One 64-byte line as a vector of words: integer xor folds in any order,
// so the compiler keeps one vector load a line.
typedef std::uint64_t Line __attribute__((vector_size(64)));

// Reads n_lines lines as S streams (S equal contiguous parts, a line of each
// in turn), prefetching ahead_bytes ahead of each (0: none).
template <std::size_t S>
std::uint64_t read_streams(const Line* p, std::size_t n_lines, std::size_t ahead_bytes) {
  const std::size_t part = n_lines / S, ahead = ahead_bytes / sizeof(Line);
  Line acc[S] = {};
  for (std::size_t i = 0; i < part; ++i)
    for (std::size_t s = 0; s < S; ++s) {
      const Line* at = p + s * part + i;
      if (ahead != 0) __builtin_prefetch(at + ahead, 0, 3);
      acc[s] ^= *at;
    }
  std::uint64_t out = 0;
  for (std::size_t s = 0; s < S; ++s)
    for (int w = 0; w < 8; ++w) out ^= acc[s][w];
  return out;
}

// GB/s of one-thread reads of a 36 MiB buffer from memory (256 MiB of other
// data read before each run), by stream count and prefetch distance.
void print_stream_reads(std::size_t runs) {
  const std::size_t bytes = std::size_t{36} << 20, evict_bytes = std::size_t{256} << 20;
  const auto buf = velmur::bench::line_buffer(bytes / sizeof(float), 1.0f);
  const auto evict = velmur::bench::line_buffer(evict_bytes / sizeof(float), 2.0f);
  const auto* lines = reinterpret_cast<const Line*>(buf.get());
  const auto* evict_lines = reinterpret_cast<const Line*>(evict.get());
  struct Shape {
    std::size_t streams, ahead_bytes;
    std::uint64_t (*read)(const Line*, std::size_t, std::size_t);
  };
  const Shape shapes[] = {{1, 0, read_streams<1>},       {2, 0, read_streams<2>},     {4, 0, read_streams<4>},
                          {8, 0, read_streams<8>},       {1, 256, read_streams<1>},   {1, 1024, read_streams<1>},
                          {1, 4096, read_streams<1>},    {2, 1024, read_streams<2>},  {8, 256, read_streams<8>},
                          {8, 1024, read_streams<8>},    {8, 4096, read_streams<8>}};
  std::vector<std::vector<double>> gbs(std::size(shapes));
  std::uint64_t sink = 0;
  // Shapes take turns run by run, so a change in the host's load touches all.
  for (std::size_t r = 0; r < runs; ++r)
    for (std::size_t i = 0; i < std::size(shapes); ++i) {
      sink ^= read_streams<1>(evict_lines, evict_bytes / sizeof(Line), 0);
      const auto t0 = Clock::now();
      sink ^= shapes[i].read(lines, bytes / sizeof(Line), shapes[i].ahead_bytes);
      gbs[i].push_back(static_cast<double>(bytes) / std::chrono::duration<double>(Clock::now() - t0).count() / 1e9);
    }
  for (std::size_t i = 0; i < std::size(shapes); ++i)
    fmt::print("read_gbs_1t_{}s_ahead{} {:.1f}\n", shapes[i].streams, shapes[i].ahead_bytes,
               velmur::bench::median(gbs[i]));
  volatile std::uint64_t keep = sink;
  (void)keep;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t runs = 7, mb = 256, max_threads = 2;
  bool streams = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) {
      fmt::print(stderr, "limits_bench: {} needs a value\n", arg);
      return 2;
    }
    const std::size_t value = std::stoul(argv[++i]);
    if (arg == "--runs") runs = std::max<std::size_t>(1, value);
    else if (arg == "--mb") mb = std::max<std::size_t>(16, value);
    else if (arg == "--threads") max_threads = std::max<std::size_t>(1, value);
    else if (arg == "--streams") streams = value != 0;
    else {
      fmt::print(stderr, "limits_bench: unknown option '{}'\n", arg);
      return 2;
    }
  }

  // Three arrays of `mb` MiB each, touched once before timing.
  const std::size_t n = mb * (std::size_t{1} << 20) / sizeof(float);
  const auto a = velmur::bench::line_buffer(n, 0.0f), b = velmur::bench::line_buffer(n, 1.0f),
             c = velmur::bench::line_buffer(n, 2.0f);

  for (std::size_t threads = 1; threads <= max_threads; ++threads) {
    std::vector<double> gbs;
    triad_gbs(a.get(), b.get(), c.get(), n, threads);  // warm-up
    for (std::size_t r = 0; r < runs; ++r) gbs.push_back(triad_gbs(a.get(), b.get(), c.get(), n, threads));
    fmt::print("triad_gbs_{}t {:.1f}\n", threads, velmur::bench::median(gbs));
    std::fflush(stdout);
  }
  // About 0.2 s per run at 200 GFLOP/s.
  const std::size_t iterations = std::size_t{40'000'000'000} / (24 * fma_lanes());
  for (std::size_t threads = 1; threads <= max_threads; ++threads) {
    std::vector<double> gf;
    for (std::size_t r = 0; r < runs; ++r) gf.push_back(fma_gflops_per_thread(threads, iterations));
    fmt::print("fma_gflops_per_thread_{}t {:.1f}\n", threads, velmur::bench::median(gf));
    std::fflush(stdout);
  }
  if (streams) print_stream_reads(runs);
  return 0;
}
