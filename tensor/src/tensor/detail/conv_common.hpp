#pragma once
// Scheduling and scratch helpers shared by the convolutions (conv.cpp,
// conv_transpose.cpp) and the staging of streamed chunks (conv_staging.cpp).
#include <algorithm>
#include <cstddef>
#include <vector>

#include "tensor/tensor.hpp"
#include "tensor/thread_pool.hpp"

namespace tensor::detail {

// Products per task at least (~ a few microseconds): below that the pool's
// hand-off costs more than it saves. Scheduling only: no result depends on it.
constexpr size_t kTaskFmas = size_t{1} << 17;

// Runs units [0, n) of about `unit_fmas` products each, grouped into tasks.
// Threads take runs of neighbouring units, largest first: units in a row read
// their packed weights as one forward stream, which the prefetches follow
// across units, where units handed out one by one left each thread a jump at
// every unit (a frame's 16-row products streamed from memory on two threads:
// 10-17% faster).
template <class F>
void run_units(size_t n, size_t unit_fmas, F&& unit) {
  const size_t per_task = std::max<size_t>(1, kTaskFmas / std::max<size_t>(unit_fmas, 1));
  const size_t tasks = (n + per_task - 1) / per_task;
  auto units = [&](size_t begin, size_t end) {
    for (size_t u = begin; u < end; ++u) unit(u);
  };
  if (tasks <= 1 || n * unit_fmas < 2 * kTaskFmas) {
    units(0, n);
  } else {
    parallel_for_guided(n, per_task, 1, units);
  }
}

// run_units with the runs tied to threads (parallel_for_tied): the
// units of part p of the range go to the same thread on every call, so a
// stage whose calls split the time axis alike finds the samples each thread
// wrote in that thread's caches.
template <class F>
void run_units_tied(size_t n, size_t unit_fmas, F&& unit) {
  const size_t per_task = std::max<size_t>(1, kTaskFmas / std::max<size_t>(unit_fmas, 1));
  size_t tasks = (n + per_task - 1) / per_task;
  if (tasks <= 1 || n * unit_fmas < 2 * kTaskFmas) {
    for (size_t u = 0; u < n; ++u) unit(u);
    return;
  }
  // A whole number of tasks a part, the units spread evenly over the tasks:
  // the codec's output convolution made 3 tasks of 2 units on two threads,
  // one thread's part twice the other's.
  const size_t parts = tied_parts();
  tasks = std::min(n, (tasks + parts - 1) / parts * parts);
  parallel_for_tied(tasks, [&](size_t task) {
    for (size_t u = tied_bound(n, tasks, task), end = tied_bound(n, tasks, task + 1); u < end; ++u) unit(u);
  });
}

// Per-thread scratch is kept between calls (a frame's worth is small) unless
// a call made it larger than this: a whole utterance in one call must not pin
// its staging copy on every thread for the life of the process.
constexpr size_t kScratchKeepBytes = size_t{4} << 20;

template <class T>
void trim_scratch(std::vector<T>& v) {
  if (v.capacity() * sizeof(T) > kScratchKeepBytes) std::vector<T>().swap(v);
}

// The values of t in row-major order.
Result<std::vector<float>> contiguous_values(const Tensor& t);

// `reuse` when it can hold a result of `shape` that nobody else sees (the only
// handle of writable, contiguous storage of exactly that size), else a new
// tensor; zero-filled when asked.
Result<Tensor> output_buffer(const Shape& shape, Tensor* reuse, bool zero);

}  // namespace tensor::detail
