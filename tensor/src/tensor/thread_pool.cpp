#include "tensor/thread_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tensor {
namespace {

size_t cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const unsigned hc = std::thread::hardware_concurrency();
  return hc > 0 ? hc : 1;
}

struct Job {
  size_t n = 0;
  void* ctx = nullptr;
  detail::TaskFn fn = nullptr;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::atomic<size_t> users{0};  // workers holding a pointer to this job
  std::mutex error_mutex;
  std::exception_ptr error;

  // Runs tasks until none is left; returns how many this thread ran.
  size_t drain() {
    size_t ran = 0;
    for (;;) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) break;
      try {
        fn(ctx, i);
      } catch (...) {
        std::lock_guard lock(error_mutex);
        if (!error) error = std::current_exception();
      }
      ++ran;
    }
    return ran;
  }
};

class Pool {
 public:
  explicit Pool(size_t threads) : threads_(std::max<size_t>(threads, 1)) {
    workers_.reserve(threads_ - 1);
    for (size_t i = 0; i + 1 < threads_; ++i) {
      try {
        workers_.emplace_back([this, i] { worker(i); });
      } catch (...) {
        break;  // fewer workers than asked: the caller still runs every task
      }
    }
  }

  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stop_flag_.store(true, std::memory_order_relaxed);
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }

  size_t threads() const noexcept { return workers_.size() + 1; }

  void run(size_t n, void* ctx, detail::TaskFn fn) {
    if (workers_.empty()) {
      for (size_t i = 0; i < n; ++i) fn(ctx, i);
      return;
    }
    Job job;
    job.n = n;
    job.ctx = ctx;
    job.fn = fn;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(&job);
      generation_.fetch_add(1, std::memory_order_release);
    }
    cv_.notify_all();
    size_t ran = job.drain();
    {
      std::lock_guard lock(mutex_);
      jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    }
    if (ran > 0) job.done.fetch_add(ran, std::memory_order_acq_rel);
    // Wait for tasks running on workers, then for workers to let go of the job.
    for (int spin = 0;; ++spin) {
      const size_t d = job.done.load(std::memory_order_acquire);
      if (d >= n) break;
      if (spin < 2000) {
        _mm_pause_portable();
      } else {
        job.done.wait(d, std::memory_order_acquire);
      }
    }
    while (job.users.load(std::memory_order_acquire) != 0) _mm_pause_portable();
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  static void _mm_pause_portable() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

  Job* take_job_locked() {
    for (Job* j : jobs_)
      if (j->next.load(std::memory_order_relaxed) < j->n) {
        j->users.fetch_add(1, std::memory_order_acq_rel);
        return j;
      }
    return nullptr;
  }

  void worker(size_t index) {
    const std::string name = "tensor-pool-" + std::to_string(index + 1);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    uint64_t seen = 0;
    for (;;) {
      Job* job = nullptr;
      // Spin briefly on the generation counter before sleeping: per-frame
      // operations come in quick succession.
      for (int spin = 0; spin < 2000; ++spin) {
        if (generation_.load(std::memory_order_acquire) != seen || stop_flag_.load(std::memory_order_relaxed))
          break;
        _mm_pause_portable();
      }
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] {
          if (stop_) return true;
          job = take_job_locked();
          return job != nullptr || generation_.load(std::memory_order_relaxed) != seen;
        });
        seen = generation_.load(std::memory_order_relaxed);
        if (stop_ && job == nullptr) return;
      }
      if (job == nullptr) continue;
      const size_t ran = job->drain();
      if (ran > 0 && job->done.fetch_add(ran, std::memory_order_acq_rel) + ran >= job->n) job->done.notify_all();
      job->users.fetch_sub(1, std::memory_order_acq_rel);
    }
  }

  size_t threads_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> stop_flag_{false};
  bool stop_ = false;
};

std::mutex g_pool_mutex;
std::shared_ptr<Pool> g_pool;

std::shared_ptr<Pool> current_pool() {
  std::lock_guard lock(g_pool_mutex);
  if (!g_pool) g_pool = std::make_shared<Pool>(cpus());
  return g_pool;
}

}  // namespace

size_t num_threads() noexcept {
  try {
    return current_pool()->threads();
  } catch (...) {
    return 1;
  }
}

size_t machine_threads() noexcept { return cpus(); }

size_t max_num_threads() noexcept { return std::clamp<size_t>(4 * cpus(), 16, 256); }

Result<void> set_num_threads(size_t n) {
  if (n == 0) n = cpus();
  if (n > max_num_threads())
    return fail(fmt::format("a pool of {} threads is refused: at most {} (4 per CPU, 16 to 256) are allowed", n,
                            max_num_threads()));
  std::shared_ptr<Pool> fresh;
  try {
    fresh = std::make_shared<Pool>(n);
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("a pool of {} threads: out of memory", n));
  }
  std::shared_ptr<Pool> old;
  {
    std::lock_guard lock(g_pool_mutex);
    old = std::move(g_pool);
    g_pool = std::move(fresh);
  }
  // `old` joins its workers here unless a call in flight still holds it.
  return {};
}

namespace detail {
void parallel_for_impl(size_t n_tasks, void* ctx, TaskFn fn) { current_pool()->run(n_tasks, ctx, fn); }
}  // namespace detail

}  // namespace tensor
