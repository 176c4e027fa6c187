// How the pool splits work: the cost of handing a call to the workers, and the
// speed-up of two threads over one on the model's products.
//
//   thread_pool_bench [--reps N] [--threads N] [--types f32,q8_0,q4_K]
//
// Pin it to as many CPUs as --threads (default 2), e.g. taskset -c 2,3.
//   - dispatch: a parallel_for of short tasks after 0 to 1000 us of work on
//     the calling thread alone, against the ideal split, and how often a
//     thread of the process went to sleep per call (voluntary context
//     switches: the futex sleeps of idle workers and waiting callers);
//   - hand-off: how late a worker starts a call's task, and how long the
//     caller takes to return once the last task is done;
//   - products: y = W x for one and sixteen activation rows (a backbone step,
//     a codec frame) at the model's shapes, f32 and two block types, with the
//     one- and N-thread pools alternating; per-call time is the fastest of
//     short batches (interference only ever slows a batch; one thread is
//     timed in its own CPU time, N threads in wall time); the times and the
//     speed-up are medians over --reps such pairs.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor/ops.hpp"
#include "tensor/quant/detail/test_blocks.hpp"
#include "tensor/quant/quant_matrix.hpp"
#include "tensor/thread_pool.hpp"
#include "velmur_testing/bench.hpp"

namespace {

using tensor::Shape;
using tensor::Tensor;
using tensor::quant::BlockType;
using tensor::quant::QuantMatrix;
using velmur::bench::percentile;
using velmur::bench::wall_seconds;

long sleeps() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);  // summed over the process's threads
  return u.ru_nvcsw;
}

void set_threads(std::size_t n) {
  if (!tensor::set_num_threads(n)) std::abort();  // sizes here are small
}

// Busy work on the calling thread alone for about `us` microseconds.
void serial_work(double us) {
  const double end = wall_seconds() + us * 1e-6;
  while (wall_seconds() < end) {
  }
}

struct Timing {
  double seconds_per_call = 1e30;  // the fastest batch's
  long calls = 0;
  long sleeps = 0;
};

// The fastest of `batches` batches of about 2 ms each, after one warm-up
// call; in the calling thread's CPU time or in wall time.
template <class F>
Timing time_calls(F&& f, int batches, bool thread_cpu) {
  const int per_batch = velmur::bench::batch_size(f, thread_cpu);
  Timing t;
  const long s0 = sleeps();
  t.seconds_per_call = velmur::bench::fastest_batch_seconds(f, per_batch, batches, thread_cpu);
  t.sleeps = sleeps() - s0;
  t.calls = static_cast<long>(batches) * per_batch;
  return t;
}

void bench_dispatch(std::size_t threads, int reps) {
  set_threads(threads);
  constexpr double kTaskUs = 5.0;
  std::printf("\ndispatch: parallel_for(%zu tasks of %.0f us) after serial work, %zu threads (ideal %.0f us)\n",
              2 * threads, kTaskUs, threads, 2 * kTaskUs);
  std::printf("%8s %10s %10s %16s\n", "gap_us", "median_us", "p90_us", "sleeps_per_call");
  for (double gap_us : {0.0, 20.0, 100.0, 300.0, 1000.0}) {
    const int calls = (gap_us >= 300 ? 200 : 1000) * reps;
    std::vector<double> us;
    const long s0 = sleeps();
    for (int i = 0; i < calls; ++i) {
      if (gap_us > 0) serial_work(gap_us);
      const double t0 = wall_seconds();
      tensor::parallel_for(2 * threads, [](std::size_t) { serial_work(kTaskUs); });
      us.push_back((wall_seconds() - t0) * 1e6);
    }
    const long slept = sleeps() - s0;
    std::printf("%8.0f %10.1f %10.1f %16.2f\n", gap_us, percentile(us, 0.5), percentile(us, 0.9),
                static_cast<double>(slept) / calls);
  }
}

// The steps of one hand-off: parallel_for(one 5 us task per thread) every
// 30 us, timed from the call to the first task a worker starts, and from
// the end of the last task to the caller's return (the caller starts its own
// task at once). Calls whose tasks the caller ran alone are only counted.
void bench_handoff(std::size_t threads, int reps) {
  set_threads(threads);
  constexpr double kTaskUs = 5.0;
  constexpr double kGapUs = 30.0;
  const int calls = 2000 * reps;
  thread_local bool is_caller = false;
  is_caller = true;
  std::vector<double> start_us, return_us;
  std::vector<double> begins(threads), ends(threads);
  std::vector<char> by_caller(threads);
  int alone = 0;
  for (int i = 0; i < calls; ++i) {
    serial_work(kGapUs);
    const double t0 = wall_seconds();
    tensor::parallel_for(threads, [&](std::size_t t) {
      begins[t] = wall_seconds();
      by_caller[t] = is_caller;
      serial_work(kTaskUs);
      ends[t] = wall_seconds();
    });
    const double t1 = wall_seconds();
    double first_worker = 1e30, last_end = 0;
    for (std::size_t t = 0; t < threads; ++t) {
      if (!by_caller[t]) first_worker = std::min(first_worker, begins[t]);
      last_end = std::max(last_end, ends[t]);
    }
    if (first_worker == 1e30) {
      ++alone;
      continue;
    }
    start_us.push_back((first_worker - t0) * 1e6);
    return_us.push_back((t1 - last_end) * 1e6);
  }
  std::printf("\nhand-off: parallel_for(%zu tasks of %.0f us) every %.0f us; %d of %d calls ran on the caller alone\n",
              threads, kTaskUs, kGapUs, alone, calls);
  std::printf("%-34s %8s %8s %8s\n", "step (us)", "p10", "median", "p90");
  for (auto [step, v] : {std::pair{"call -> a worker's first task", &start_us},
                         std::pair{"last task's end -> caller returns", &return_us}})
    std::printf("%-34s %8.2f %8.2f %8.2f\n", step, percentile(*v, 0.1), percentile(*v, 0.5), percentile(*v, 0.9));
}

struct Case {
  const char* type;  // "f32" or a block type's name
  std::size_t rows, cols, count;
};

void bench_products(std::size_t threads, int reps, const std::vector<std::string>& types) {
  std::printf("\nproducts y = W x: time per call (us), 1 vs %zu threads, medians of %d alternating pairs\n", threads,
              reps);
  std::printf("%-6s %-10s %5s %10s %10s %8s %14s\n", "type", "rows x cols", "count", "t1_us", "tn_us", "speedup",
              "sleeps_per_call");
  const std::vector<std::size_t> counts{1, 16};
  for (const std::string& name : types) {
    const char* type = name.c_str();
    for (const auto& [rows, cols] : std::vector<std::pair<std::size_t, std::size_t>>{
             {1024, 1024}, {1024, 4096}, {4096, 1024}, {3072, 1024}, {4096, 4096}}) {
      const Tensor w =
          *Tensor::from_vec(tensor::quant::testing::random_row(rows * cols, 1, 0.3f), Shape{rows, cols});
      std::unique_ptr<QuantMatrix> q;
      if (std::string_view(type) != "f32") {
        const BlockType t = std::string_view(type) == "q8_0" ? BlockType::Q8_0 : BlockType::Q4_K;
        q = std::make_unique<QuantMatrix>(*QuantMatrix::quantize(t, w));
      }
      for (std::size_t count : counts) {
        const Tensor x =
            *Tensor::from_vec(tensor::quant::testing::random_row(count * cols, 2), Shape{count, cols});
        std::vector<float> y(count * rows);
        const auto call = [&] {
          if (q) q->matmul(x.data(), count, y.data());
          else (void)tensor::linear(x, w);
        };
        std::vector<double> t1, tn, speedup;
        long slept = 0, calls = 0;
        for (int r = 0; r < reps; ++r) {
          set_threads(1);
          t1.push_back(time_calls(call, 5, true).seconds_per_call);
          set_threads(threads);
          const Timing t = time_calls(call, 5, false);
          slept += t.sleeps;
          calls += t.calls;
          tn.push_back(t.seconds_per_call);
          speedup.push_back(t1.back() / tn.back());
        }
        const std::string shape = std::to_string(rows) + "x" + std::to_string(cols);
        std::printf("%-6s %-10s %5zu %10.1f %10.1f %7.2fx %14.3f\n", type, shape.c_str(), count, velmur::bench::median(t1) * 1e6,
                    velmur::bench::median(tn) * 1e6, velmur::bench::median(speedup), static_cast<double>(slept) / static_cast<double>(calls));
        std::fflush(stdout);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 7;
  std::size_t threads = 2;
  std::vector<std::string> types{"f32", "q8_0", "q4_K"};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--types" && i + 1 < argc) {
      types.clear();
      for (std::string_view list = argv[++i]; !list.empty();) {
        const std::size_t comma = std::min(list.find(','), list.size());
        const std::string_view name = list.substr(0, comma);
        if (name != "f32" && name != "q8_0" && name != "q4_K") {
          std::fprintf(stderr, "--types takes f32, q8_0 and q4_K, not '%.*s'\n", static_cast<int>(name.size()),
                       name.data());
          return 2;
        }
        types.emplace_back(name);
        list.remove_prefix(std::min(comma + 1, list.size()));
      }
    } else if ((arg == "--reps" || arg == "--threads") && i + 1 < argc) {
      const long v = std::strtol(argv[++i], nullptr, 10);
      if (v < 1 || v > 256) {
        std::fprintf(stderr, "%s needs a number from 1 to 256\n", argv[i - 1]);
        return 2;
      }
      if (arg == "--reps") reps = static_cast<int>(v);
      else threads = static_cast<std::size_t>(v);
    } else {
      std::fprintf(stderr, "usage: thread_pool_bench [--reps N] [--threads N] [--types f32,q8_0,q4_K]\n");
      return arg == "--help" ? 0 : 2;
    }
  }
  std::printf("CPUs available: %zu; pool threads: %zu\n", tensor::machine_threads(), threads);
  bench_dispatch(threads, reps);
  if (threads >= 2) bench_handoff(threads, reps);
  bench_products(threads, reps, types);
  return 0;
}
