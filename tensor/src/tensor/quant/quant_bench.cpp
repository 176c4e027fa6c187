// Matrix-vector throughput of every block type against the f32 projection
// (tensor::linear), on one thread and on all threads, counted in bytes of
// weights read and compared with the measured memory bandwidth. Also the bare
// dot kernels per instruction set (scalar reference, AVX2, AVX-512).
//
//   quant_bench [--quick] [--prompt] [--step] [--large ROWSxCOLS] [--types q4_K,q8_0,...]
//
// --prompt: only the prompt products. --step: only the backbone step's
// products from memory (with a memory-streaming process on another CPU, as
// in a session, this is the one-thread figure that session speed follows).
//
// Sizes: the model's shapes (cache resident as quantised weights) plus large
// ones whose weights spill past the last-level cache; then the products of
// one backbone step with every layer's weights its own (from memory); and a
// prompt's products (many activation rows) with and without the tile kernels.
#include <cstdlib>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "tensor/ops.hpp"
#include "tensor/quant/detail/test_blocks.hpp"
#include "tensor/quant/dot_tile.hpp"
#include "tensor/quant/matmul.hpp"
#include "tensor/quant/quant_matrix.hpp"
#include "tensor/thread_pool.hpp"
#include "velmur_testing/bench.hpp"

namespace {

using tensor::Shape;
using tensor::Tensor;
using tensor::quant::BlockType;
using tensor::quant::QuantMatrix;

// Seconds per call: the fastest of `reps` timed batches, each just long
// enough (>= 2 ms) to swamp the clock. The minimum, not the median, and short
// batches: on a shared machine interference only ever slows a batch down.
template <class F>
double seconds_per_call(F&& f, int reps = 25, bool thread_cpu = false) {
  return velmur::bench::fastest_seconds_per_call(f, reps, thread_cpu);
}

// Read bandwidth in GB/s: sums a buffer much larger than any cache, split over
// the pool's threads (eight independent sums per task, so that the loop
// vectorises and is limited by memory, not by an add chain). A product that
// reads several rows at once can exceed it a little (more streams in flight).
double read_bandwidth_gbs() {
  const std::size_t words = std::size_t{1} << 27;  // 1 GiB
  const auto buf = velmur::bench::line_buffer<std::uint64_t>(words, 1);
  std::vector<std::uint64_t> partial(256);
  const std::size_t tasks = 256;
  const auto run = [&] {
    tensor::parallel_for(tasks, [&](std::size_t t) {
      const std::uint64_t* p = buf.get() + t * (words / tasks);
      std::uint64_t s[8] = {};
      for (std::size_t i = 0; i < words / tasks; i += 8) {
        for (std::size_t j = 0; j < 8; ++j) s[j] += p[i + j];
      }
      std::uint64_t total = 0;
      for (auto v : s) total += v;
      partial[t] = total;
    });
  };
  const double s = seconds_per_call(run, 5, tensor::num_threads() == 1);
  return static_cast<double>(words * sizeof(std::uint64_t)) / s / 1e9;
}

struct Size {
  std::size_t rows, cols;
};

// Weights of a type: quantised from Gaussian floats, or random raw blocks for
// the large sizes (quantising them would take minutes; speed does not depend
// on the values).
QuantMatrix make_matrix(BlockType t, const Size& s, const Tensor* w, std::uint32_t seed = 7) {
  if (w) return *QuantMatrix::quantize(t, *w);
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(
      tensor::quant::testing::random_blocks(t, s.rows * s.cols, seed));
  const std::span<const std::byte> view(reinterpret_cast<const std::byte*>(bytes->data()), bytes->size());
  return *QuantMatrix::from_blocks(t, s.rows, s.cols, view, bytes);
}

void bench_matvec(const std::vector<Size>& sizes, const std::vector<BlockType>& types, double bw1, double bwn,
                  std::size_t machine_threads) {
  std::printf("\nmatrix-vector product y = W x (one activation row), best time per call\n");
  std::printf("%-11s %-6s %7s %10s %9s %8s %9s\n", "size", "type", "threads", "time_us", "GB/s", "%bw", "vs_f32");
  for (const auto& s : sizes) {
    const bool large = s.rows * s.cols > (std::size_t{1} << 24);
    const Tensor x = *Tensor::from_vec(tensor::quant::testing::random_row(s.cols, 2), Shape{1, s.cols});
    Tensor w;
    if (large) {
      w = *Tensor::zeros(Shape{s.rows, s.cols});
    } else {
      w = *Tensor::from_vec(tensor::quant::testing::random_row(s.rows * s.cols, 1, 0.3f), Shape{s.rows, s.cols});
    }
    for (std::size_t threads : {std::size_t{1}, machine_threads}) {
      if (!tensor::set_num_threads(threads)) std::abort();  // 1 or the machine\'s
      const double bw = threads == 1 ? bw1 : bwn;
      const double f32_bytes = static_cast<double>(s.rows * s.cols * sizeof(float));
      // One thread: its CPU time (immune to being descheduled); all threads: wall time.
      const bool cpu_time = threads == 1;
      const double t_f32 = seconds_per_call([&] { (void)tensor::linear(x, w); }, 25, cpu_time);
      const std::string size = std::to_string(s.rows) + "x" + std::to_string(s.cols);
      std::printf("%-11s %-6s %7zu %10.1f %9.1f %7.0f%% %9s\n", size.c_str(), "f32", threads, t_f32 * 1e6,
                  f32_bytes / t_f32 / 1e9, 100 * f32_bytes / t_f32 / 1e9 / bw, "1.00x");
      for (BlockType t : types) {
        const QuantMatrix m = make_matrix(t, s, large ? nullptr : &w);
        std::vector<float> y(s.rows);
        const double sec = seconds_per_call([&] { m.matmul(x.data(), 1, y.data()); }, 25, cpu_time);
        const double bytes = static_cast<double>(m.bytes().size());
        std::printf("%-11s %-6s %7zu %10.1f %9.1f %7.0f%% %8.2fx\n", size.c_str(),
                    std::string(to_string(t)).c_str(), threads, sec * 1e6, bytes / sec / 1e9,
                    100 * bytes / sec / 1e9 / bw, t_f32 / sec);
      }
    }
  }
}

// Sum of n words, eight independent sums so that the loop is bound by memory.
std::uint64_t sum_words(const std::uint64_t* p, std::size_t n) {
  std::uint64_t s[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t j = 0; j < 8; ++j) s[j] += p[i + j];
  for (; i < n; ++i) s[0] += p[i];
  return s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7];
}

// The products of one backbone step (6 layers of 1024 wide, feed-forward
// 4096: per layer 3072x1024, 1024x1024, 4096x1024, 1024x4096), each layer's
// weights its own, one activation row; median per step, against the measured
// bandwidth. Steps run over copies of the weights, at least 256 MiB in all
// and read one after the other, so that every step reads its weights from
// memory: a single step's 42.5 MB of q4_K, run again and again, stayed partly
// in this machine's last-level cache and read up to 1.5x faster. On 2 MiB
// pages, as a mapped model file is. (A session reads 130 MB a frame between
// its two threads, another mix again: judge prefetching there.) read_ms and
// x_read: a plain read of the same bytes and the products' time over it.
void bench_step(const std::vector<BlockType>& types, double bw1, double bwn, std::size_t machine_threads) {
  const Size shapes[] = {{3072, 1024}, {1024, 1024}, {4096, 1024}, {1024, 4096}};
  constexpr std::size_t kLayers = 6;
  constexpr std::size_t kStreamBytes = std::size_t{256} << 20;
  std::printf("\nbackbone step products (6 layers, weights from memory), median per step\n");
  std::printf("%-6s %7s %9s %9s %9s %8s %8s %8s\n", "type", "threads", "MB", "time_ms", "GB/s", "%bw", "read_ms",
              "x_read");
  for (BlockType t : types) {
    std::vector<std::vector<std::uint8_t>> layer_blocks;
    std::size_t step_bytes = 0;  // each matrix on a 64-byte boundary
    for (std::uint32_t layer = 0; layer < kLayers; ++layer) {
      for (const auto& s : shapes) {
        layer_blocks.push_back(tensor::quant::testing::random_blocks(t, s.rows * s.cols, 11 + layer));
        step_bytes += (layer_blocks.back().size() + 63) / 64 * 64;
      }
    }
    const std::size_t steps = std::max<std::size_t>(1, (kStreamBytes + step_bytes - 1) / step_bytes);
    const std::size_t region_bytes = steps * step_bytes;
    void* mapped = ::mmap(nullptr, region_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) std::abort();
    (void)::madvise(mapped, region_bytes, MADV_HUGEPAGE);  // advice only
    const std::shared_ptr<std::uint8_t> region(static_cast<std::uint8_t*>(mapped),
                                               [region_bytes](std::uint8_t* p) { ::munmap(p, region_bytes); });
    std::vector<QuantMatrix> matrices;
    double bytes = 0;  // of one step
    for (std::size_t at = 0, step = 0; step < steps; ++step) {
      for (std::size_t m = 0; m < layer_blocks.size(); ++m) {
        const auto& blocks = layer_blocks[m];
        std::memcpy(region.get() + at, blocks.data(), blocks.size());
        const std::span<const std::byte> view(reinterpret_cast<const std::byte*>(region.get() + at), blocks.size());
        const Size& s = shapes[m % std::size(shapes)];
        matrices.push_back(*QuantMatrix::from_blocks(t, s.rows, s.cols, view, region));
        at += (blocks.size() + 63) / 64 * 64;
        if (step == 0) bytes += static_cast<double>(blocks.size());
      }
    }
    const auto x = tensor::quant::testing::random_row(4096, 2);
    std::vector<float> y(4096);
    for (std::size_t threads : {std::size_t{1}, machine_threads}) {
      if (!tensor::set_num_threads(threads)) std::abort();
      // Beside each run of the products, a plain read of the same bytes in
      // the same order, each matrix in equal contiguous shares, one a thread:
      // what the products could reach reading their weights, paired run by run.
      std::vector<std::uint64_t> sums(threads);
      const auto read_step = [&] {
        for (const auto& m : matrices) {
          const auto* words = reinterpret_cast<const std::uint64_t*>(m.bytes().data());
          const std::size_t n = m.bytes().size() / sizeof(std::uint64_t);
          tensor::parallel_for(threads, [&](std::size_t i) {
            const std::size_t begin = n * i / threads, end = n * (i + 1) / threads;
            sums[i] += sum_words(words + begin, end - begin);
          });
        }
      };
      std::vector<double> times, reads, ratios;
      for (int run = 0; run < 15; ++run) {
        double t0 = velmur::bench::wall_seconds();
        for (const auto& m : matrices) m.matmul(x.data(), 1, y.data());
        times.push_back((velmur::bench::wall_seconds() - t0) / static_cast<double>(steps));
        t0 = velmur::bench::wall_seconds();
        read_step();
        reads.push_back((velmur::bench::wall_seconds() - t0) / static_cast<double>(steps));
        ratios.push_back(times.back() / reads.back());
      }
      std::sort(times.begin(), times.end());
      std::sort(reads.begin(), reads.end());
      std::sort(ratios.begin(), ratios.end());
      const double sec = times[times.size() / 2];
      const double bw = threads == 1 ? bw1 : bwn;
      std::printf("%-6s %7zu %9.1f %9.3f %9.1f %7.0f%% %8.3f %7.2fx\n", std::string(to_string(t)).c_str(), threads,
                  bytes / 1e6, sec * 1e3, bytes / sec / 1e9, 100 * bytes / sec / 1e9 / bw, reads[reads.size() / 2] * 1e3,
                  ratios[ratios.size() / 2]);
    }
  }
}

// The dot kernels alone (the several-rows form the products use), one thread,
// weights resident in L2: the scalar reference next to each vectorised
// variant. Timed in thread CPU time.
void bench_kernels(const std::vector<BlockType>& types) {
  using tensor::quant::Isa;
  const std::size_t rows = 64, n = 4096;
  std::printf("\ndot kernels alone, %zu rows x %zu, one thread (GB/s of weights; Gelem/s)\n", rows, n);
  std::printf("%-6s", "type");
  const auto isas = tensor::quant::testing::supported_isas();
  for (Isa isa : isas) std::printf(" %18s", std::string(to_string(isa)).c_str());
  std::printf(" %18s\n", "one row at a time");
  for (BlockType t : types) {
    const auto& info = tensor::quant::type_info(t);
    const auto w = tensor::quant::testing::random_blocks(t, rows * n, 3);
    const auto act = tensor::quant::testing::random_row(n, 4);
    std::vector<std::uint8_t> a(*tensor::quant::row_bytes(info.partner, n));
    tensor::quant::type_info(info.partner).ref.quantize(act.data(), a.data(), n);
    const std::size_t row_bytes = *tensor::quant::row_bytes(t, n);
    std::printf("%-6s", std::string(to_string(t)).c_str());
    for (Isa isa : isas) {
      const auto dot_rows = tensor::quant::kernels_for(t, isa).dot_rows;
      std::vector<float> y(rows);
      const double sec = seconds_per_call([&] { dot_rows(w.data(), row_bytes, rows, a.data(), n, y.data()); }, 25, true);
      std::printf(" %9.1f %8.1f", static_cast<double>(w.size()) / sec / 1e9, static_cast<double>(rows * n) / sec / 1e9);
    }
    // The widest set's single-row kernel, row after row: what the several-rows
    // form gains over it.
    const auto dot = tensor::quant::kernels_for(t, isas.back()).dot;
    std::vector<float> y(rows);
    const double sec = seconds_per_call(
        [&] {
          for (std::size_t r = 0; r < rows; ++r) y[r] = dot(w.data() + r * row_bytes, a.data(), n);
        },
        25, true);
    std::printf(" %9.1f %8.1f\n", static_cast<double>(w.size()) / sec / 1e9, static_cast<double>(rows * n) / sec / 1e9);
  }
}

// A prompt pass's products: 128 activation rows against the model's shapes on
// one thread, each activation row through the several-rows kernel (as without
// tile kernels) next to matmul_rows (tiles of activation rows where the type
// has them). Thread CPU time; GFLOP/s counts two per multiply-add.
void bench_prompt(const std::vector<Size>& sizes, const std::vector<BlockType>& types) {
  constexpr std::size_t count = 128;
  std::printf("\nprompt products, %zu activation rows, one thread (GFLOP/s)\n", count);
  std::printf("%-6s %11s %12s %12s %7s\n", "type", "shape", "per-row", "tiled", "ratio");
  for (BlockType t : types) {
    if (!tensor::quant::dot_tile(t)) continue;
    const auto& info = tensor::quant::type_info(t);
    for (const auto& s : sizes) {
      if (s.rows * s.cols > 4096u * 4096u) continue;
      const auto w = tensor::quant::testing::random_blocks(t, s.rows * s.cols, 3);
      const auto x = tensor::quant::testing::random_row(count * s.cols, 4);
      const std::size_t a_bytes = tensor::quant::activation_row_bytes(t, s.cols);
      std::vector<std::uint8_t> a(count * a_bytes);
      tensor::quant::quantize_activations(t, x.data(), count, s.cols, a.data());
      std::vector<float> y(count * s.rows);
      const std::size_t row_bytes = *tensor::quant::row_bytes(t, s.cols);
      const std::size_t group = std::max<std::size_t>(8, (std::size_t{128} << 10) / row_bytes / 8 * 8);
      const auto dot_rows = tensor::quant::kernels(t).dot_rows;
      const double per_row = seconds_per_call(
          [&] {
            for (std::size_t r = 0; r < s.rows; r += group) {
              const std::size_t rows = std::min(group, s.rows - r);
              for (std::size_t i = 0; i < count; ++i) {
                dot_rows(w.data() + r * row_bytes, row_bytes, rows, a.data() + i * a_bytes, s.cols,
                         y.data() + i * s.rows + r);
              }
            }
          },
          5, true);
      const double tiled = seconds_per_call(
          [&] { tensor::quant::matmul_rows(t, w.data(), s.cols, a.data(), count, y.data(), s.rows, 0, s.rows); }, 5,
          true);
      const double flop = 2.0 * static_cast<double>(count * s.rows * s.cols);
      std::printf("%-6s %5zux%-5zu %12.1f %12.1f %6.2fx\n", std::string(info.name).c_str(), s.rows, s.cols,
                  flop / per_row / 1e9, flop / tiled / 1e9, per_row / tiled);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  bool prompt_only = false;
  bool step_only = false;
  std::vector<Size> sizes = {{1024, 1024}, {1024, 4096}, {4096, 1024}, {3072, 1024}};
  std::vector<BlockType> types(std::begin(tensor::quant::testing::all_types), std::end(tensor::quant::testing::all_types));
  std::vector<Size> large = {{8192, 8192}, {16384, 8192}};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--prompt") {
      prompt_only = true;
    } else if (arg == "--step") {
      step_only = true;
    } else if (arg == "--large" && i + 1 < argc) {
      std::size_t r = 0, c = 0;
      if (std::sscanf(argv[++i], "%zux%zu", &r, &c) != 2 || r == 0 || c % 256 != 0) {
        std::fprintf(stderr, "--large needs ROWSxCOLS with COLS a multiple of 256\n");
        return 2;
      }
      large = {{r, c}};
    } else if (arg == "--types" && i + 1 < argc) {
      types.clear();
      for (std::string_view list = argv[++i]; !list.empty();) {
        const std::size_t comma = std::min(list.find(','), list.size());
        const std::string_view name = list.substr(0, comma);
        list.remove_prefix(std::min(comma + 1, list.size()));
        const auto* info = std::find_if(tensor::quant::type_table.begin(), tensor::quant::type_table.end(),
                                        [&](const auto& row) { return row.name == name; });
        if (info == tensor::quant::type_table.end()) {
          std::fprintf(stderr, "--types: unknown block type '%.*s'\n", static_cast<int>(name.size()), name.data());
          return 2;
        }
        types.push_back(info->type);
      }
    } else {
      std::fprintf(stderr,
                   "usage: quant_bench [--quick] [--prompt] [--step] [--large ROWSxCOLS] [--types q4_K,q8_0,...]\n");
      return arg == "--help" ? 0 : 2;
    }
  }
  if (!quick) sizes.insert(sizes.end(), large.begin(), large.end());
  if (prompt_only) {
    if (!tensor::set_num_threads(1)) std::abort();
    bench_prompt(sizes, types);
    return 0;
  }

  if (!tensor::set_num_threads(0)) std::abort();  // 1 or the machine\'s
  const std::size_t machine_threads = tensor::num_threads();
  std::printf("instruction set: %s; threads: %zu; caches: L2 %ld KiB, L3 %ld KiB (as the system reports them)\n",
              std::string(to_string(tensor::quant::best_isa())).c_str(), machine_threads,
              sysconf(_SC_LEVEL2_CACHE_SIZE) / 1024, sysconf(_SC_LEVEL3_CACHE_SIZE) / 1024);
  if (!tensor::set_num_threads(1)) std::abort();  // 1 or the machine\'s
  const double bw1 = read_bandwidth_gbs();
  if (!tensor::set_num_threads(0)) std::abort();  // 1 or the machine\'s
  const double bwn = read_bandwidth_gbs();
  std::printf("measured read bandwidth: %.1f GB/s on 1 thread, %.1f GB/s on %zu threads\n", bw1, bwn,
              machine_threads);

  if (step_only) {
    bench_step(types, bw1, bwn, machine_threads);
    return 0;
  }
  bench_kernels(types);
  bench_matvec(sizes, types, bw1, bwn, machine_threads);
  bench_step(types, bw1, bwn, machine_threads);
  bench_prompt(sizes, types);
  return 0;
}
