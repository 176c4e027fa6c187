#pragma once
// The process-wide data-parallel pool of the tensor library.
//
// One pool per process, sized from the machine (the CPUs this process may run
// on) and settable. parallel_for() runs tasks on the pool's workers and on the
// calling thread; several threads may call it at once (their tasks share the
// same workers, so the machine is not oversubscribed), and a task may itself
// call parallel_for. Workers are named "tensor-pool-N", owned by the pool and
// joined when it is replaced or at exit; none is ever detached.
//
// When the pool has no more threads than the CPUs the process may use, each
// worker is pinned to a CPU of its own, the one the thread that made the pool
// was running on coming last: a worker that shared the caller's CPU would
// only take turns with it. An idle worker watches for work for a few hundred
// microseconds before it sleeps, so the operations of one frame, which follow
// each other closely, do not each pay a futex wake-up.
//
// Work must be split by the problem size, never by the thread count, so that
// results do not depend on the thread count.
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "tensor/result.hpp"

namespace tensor {

// Threads that work on one parallel_for, the caller included (>= 1).
size_t num_threads() noexcept;
// The CPUs this process may run on.
size_t machine_threads() noexcept;
// The largest pool set_num_threads accepts: 4 threads per CPU, at least 16
// (tests ask for a few on small machines), at most 256.
size_t max_num_threads() noexcept;
// Replaces the pool: n threads in all (the caller counts as one); 0 = the machine's
// CPU count. Calls in flight finish on the pool they started on. A count above
// max_num_threads() is refused and the pool stays as it was: thousands of
// spinning workers would starve the whole machine.
[[nodiscard]] Result<void> set_num_threads(size_t n);

namespace detail {
using TaskFn = void (*)(void* ctx, size_t task);
void parallel_for_impl(size_t n_tasks, void* ctx, TaskFn fn);
void parallel_for_tied_impl(size_t n_tasks, void* ctx, TaskFn fn);

// The chunks of parallel_for_guided: writes bounds[0..count] and returns
// count (at most max_chunks, >= 1 when n > 0).
size_t guided_bounds(size_t n, size_t min_chunk, size_t align, size_t threads, size_t* bounds,
                     size_t max_chunks) noexcept;
}  // namespace detail

// A thread that computes beside the pool's callers for a while (the second
// generating thread of a stream, say) holds a lease meanwhile: one worker of
// the pool then sleeps, so that the threads that compute do not outnumber the
// CPUs, and the leasing threads give each other that worker's help from
// help_until() when they wait. A pool without a worker to spare lends none;
// the lease then holds nothing.
class WorkerLease {
 public:
  WorkerLease() noexcept = default;
  WorkerLease(WorkerLease&&) noexcept = default;
  WorkerLease& operator=(WorkerLease&&) noexcept = default;
  ~WorkerLease() = default;

  bool holds_worker() const noexcept { return pool_ != nullptr; }

 private:
  friend WorkerLease lease_worker() noexcept;
  std::shared_ptr<void> pool_;  // gives the worker back when the last copy goes
};

[[nodiscard]] WorkerLease lease_worker() noexcept;

// The pool's workers not lent out now: the threads beside the caller that a
// parallel_for can count on. A hint for splitting work whose results do not
// depend on the split (fewer, larger tasks when a thread will likely run them
// all itself).
size_t free_workers() noexcept;

namespace detail {
using DoneFn = bool (*)(void* ctx);
bool help_until_impl(void* ctx, DoneFn done, std::chrono::microseconds idle);
}  // namespace detail

// Runs tasks of other threads' parallel_for calls while the caller waits for
// done() (called between tasks and every microsecond or so while there are
// none; cheap, and from this thread only). True once done() holds; false when
// `idle` passed without a task to run, after which the caller should block
// on its own condition rather than go on spinning.
template <class Done>
bool help_until(Done&& done, std::chrono::microseconds idle) {
  using Fn = std::remove_reference_t<Done>;
  return detail::help_until_impl(const_cast<void*>(static_cast<const void*>(&done)),
                                 [](void* ctx) { return static_cast<bool>((*static_cast<Fn*>(ctx))()); }, idle);
}

// Sleeps until a parallel_for publishes work, wake_helpers() is called, or
// `timeout` passes, whichever comes first: a helper's wait between rounds of
// help_until() that still answers the next job at once.
void nap_until_work(std::chrono::microseconds timeout) noexcept;

// Ends the naps of nap_until_work(): for a thread that has just done what a
// napping helper waits for (queued the item it waits for, say).
void wake_helpers() noexcept;

// Runs f(i) for every i in [0, n_tasks), in any order and on any thread, and
// returns when all have finished. An exception thrown by a task is rethrown
// here (the first one; the other tasks still run).
template <class F>
void parallel_for(size_t n_tasks, F&& f) {
  if (n_tasks == 0) return;
  if (n_tasks == 1) {
    f(size_t{0});
    return;
  }
  using Fn = std::remove_reference_t<F>;
  detail::parallel_for_impl(
      n_tasks, const_cast<void*>(static_cast<const void*>(&f)),
      [](void* ctx, size_t i) { (*static_cast<Fn*>(ctx))(i); });
}

// The parts of parallel_for_tied: the n tasks of a call fall into P =
// tied_parts() parts, part p being tasks [tied_bound(n, P, p),
// tied_bound(n, P, p + 1)) (n below 2^32). P counts the caller and the
// workers not lent out: 1 while a lease holds the only worker, and the
// tasks then run in order as parallel_for's do (a lone thread taking the
// others' parts from the back walked their data backwards).
size_t tied_parts() noexcept;
constexpr size_t tied_bound(size_t n, size_t parts, size_t p) noexcept { return parts == 0 ? 0 : n * p / parts; }

// parallel_for with a thread for every part of the tasks: part p (see
// tied_bound) goes to the same thread on every call, the caller taking part 0
// and worker p - 1 part p, each running its part in increasing order. Work
// whose data the previous call left in one thread's caches (the time range of
// a signal, say) then finds it there, where parallel_for hands tasks to
// whichever thread is free. A thread done with its own part takes the tasks
// left at the end of the others' (a part whose thread is late, asleep or
// lent out is done by the others). Which thread runs a task must not change a
// result.
template <class F>
void parallel_for_tied(size_t n_tasks, F&& f) {
  if (n_tasks == 0) return;
  if (n_tasks == 1) {
    f(size_t{0});
    return;
  }
  using Fn = std::remove_reference_t<F>;
  detail::parallel_for_tied_impl(
      n_tasks, const_cast<void*>(static_cast<const void*>(&f)),
      [](void* ctx, size_t i) { (*static_cast<Fn*>(ctx))(i); });
}

// Splits [0, n) into chunks of `grain` (the last shorter) and runs f(begin, end)
// for each; the split depends only on n and grain.
template <class F>
void parallel_for_range(size_t n, size_t grain, F&& f) {
  if (grain == 0) grain = 1;
  const size_t chunks = (n + grain - 1) / grain;
  parallel_for(chunks, [&](size_t c) {
    const size_t begin = c * grain;
    const size_t end = begin + grain < n ? begin + grain : n;
    f(begin, end);
  });
}

// Runs f(begin, end) over chunks of [0, n), largest first: each chunk is a
// 1/(2 * threads) share of what is not yet handed out, at least `min_chunk`,
// with boundaries on multiples of `align` (the end of the last excepted).
// Threads take chunks in order, so the last ones, which decide when the call
// ends, are short, while the first ones keep the hand-offs few. The split
// depends on the thread count: only for work whose results do not depend on
// it (independent rows of a product, say). One thread: one chunk.
template <class F>
void parallel_for_guided(size_t n, size_t min_chunk, size_t align, F&& f) {
  constexpr size_t kMaxChunks = 128;
  size_t bounds[kMaxChunks + 1];
  const size_t chunks = detail::guided_bounds(n, min_chunk, align, num_threads(), bounds, kMaxChunks);
  parallel_for(chunks, [&](size_t c) { f(bounds[c], bounds[c + 1]); });
}

}  // namespace tensor
