#include "tensor/thread_pool.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tensor {
namespace {

using Clock = std::chrono::steady_clock;

// How long an idle worker watches for the next job before it sleeps. The
// operations of a codec frame or a backbone step follow each other with gaps
// of a few to a few hundred microseconds (99% under 250 us): a worker that
// slept in those gaps would cost a futex wake-up per call and start each one
// late.
constexpr auto kIdleSpin = std::chrono::microseconds(400);
// How long a caller that ran out of tasks watches the workers still busy on
// its job before it sleeps: a task lasts microseconds, but a worker may have
// been preempted.
constexpr auto kJoinSpin = std::chrono::microseconds(200);

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// When a spinner yields its CPU. A thread of this process that shares the
// CPU (the other generating thread of a session, say) should get it at once,
// not at the end of the spinner's time slice; but a yield that finds nobody
// waiting costs ~1.7 us here (a syscall in this VM), and yielding after
// every ~1.3 us of pauses kept a lone spinner in the kernel more than half
// the time: a job published meanwhile started up to 2.4 us late. So a yield
// that returns at once doubles the rounds of pauses before the next one (up
// to 16, ~20 us), and one that took longer (another thread ran) brings them
// back to one. Kept per thread across spins: most hand-offs come within
// microseconds of the previous call.
class YieldPacer {
 public:
  // Called after each round of pauses.
  void round() noexcept {
    if (++rounds_ < every_) return;
    const auto before = Clock::now();
    sched_yield();
    rounds_ = 0;
    every_ = Clock::now() - before < kAlone ? std::min(2 * every_, kMostRounds) : 1;
  }

 private:
  static constexpr unsigned kMostRounds = 16;
  static constexpr auto kAlone = std::chrono::microseconds(5);
  unsigned rounds_ = 0;
  unsigned every_ = 1;
};

thread_local YieldPacer t_pacer;

// Spins until done() holds or `budget` has passed; true when done() holds.
// Every ~1.3 us of pauses (a pause is ~20 ns here) it reads the clock and
// may yield (see YieldPacer).
template <class Done>
bool spin_until(Done&& done, Clock::duration budget) noexcept {
  if (done()) return true;
  if (budget <= Clock::duration::zero()) return false;
  const auto deadline = Clock::now() + budget;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      cpu_relax();
      if (done()) return true;
    }
    if (Clock::now() >= deadline) return false;
    t_pacer.round();
    if (done()) return true;
  }
}

// The sleeping side of the pool: Linux futexes on 32-bit counters, so that a
// wake-up is only paid when somebody actually sleeps (the sleepers count).
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) noexcept {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wait_for(std::atomic<uint32_t>& word, uint32_t expected, Clock::duration timeout) noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word, int count) noexcept {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// A lock for critical sections of a few loads and stores: contention there
// should cost a few pauses, not a futex sleep and wake-up.
class SpinLock {
 public:
  void lock() noexcept {
    for (unsigned spins = 0; locked_.exchange(true, std::memory_order_acquire);) {
      while (locked_.load(std::memory_order_relaxed)) {
        // A holder that was preempted gives its CPU a chance to come back.
        if (++spins % 256 == 0) sched_yield();
        else cpu_relax();
      }
    }
  }
  bool try_lock() noexcept { return !locked_.exchange(true, std::memory_order_acquire); }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof(set), &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

size_t cpus() {
  const size_t n = allowed_cpus().size();
  if (n > 0) return n;
  const unsigned hc = std::thread::hardware_concurrency();
  return hc > 0 ? hc : 1;
}

// The CPUs the workers of a pool of `threads` are pinned to, one each; empty
// when they float (more threads than CPUs). The CPU the creating thread runs
// on comes last: that thread usually goes on to call the pool, and a worker
// sharing its CPU would only take turns with it.
std::vector<int> worker_cpus(size_t threads) {
  std::vector<int> allowed = allowed_cpus();
  if (threads < 2 || allowed.empty() || threads > allowed.size()) return {};
  const int here = sched_getcpu();
  if (auto it = std::find(allowed.begin(), allowed.end(), here); it != allowed.end()) {
    allowed.erase(it);
    allowed.push_back(here);
  }
  allowed.resize(threads - 1);
  return allowed;
}

// Parts of a tied job at most; threads beyond them only take what is left.
constexpr size_t kMaxParts = 16;
// The slot of a thread that owns no part of a tied job (a helper).
constexpr size_t kNoSlot = SIZE_MAX;

struct Job {
  size_t n = 0;
  void* ctx = nullptr;
  detail::TaskFn fn = nullptr;
  std::atomic<size_t> next{0};  // a plain job's next task
  // A tied job's parts (0: a plain job), and each part's tasks not yet
  // claimed: the first in the low 32 bits, one past the last in the high.
  size_t parts = 0;
  // Beside the fields a worker reads on entering: one line to fetch, not two.
  std::atomic<uint32_t> users{0};  // workers inside the job
  std::atomic<uint64_t> range[kMaxParts];
  std::mutex error_mutex;
  std::exception_ptr error;

  void tie(size_t part_count) noexcept {
    parts = part_count;
    for (size_t p = 0; p < parts; ++p)
      range[p].store(tied_bound(n, parts, p) | uint64_t{tied_bound(n, parts, p + 1)} << 32,
                     std::memory_order_relaxed);
  }

  bool has_work() const noexcept {
    if (parts == 0) return next.load(std::memory_order_relaxed) < n;
    for (size_t p = 0; p < parts; ++p) {
      const uint64_t r = range[p].load(std::memory_order_relaxed);
      if (static_cast<uint32_t>(r) < static_cast<uint32_t>(r >> 32)) return true;
    }
    return false;
  }

  // Runs tasks until none is left to claim: a thread with a part (`slot`)
  // takes its own from the front first, then everybody takes the others'
  // from the back, where their owners would come last.
  void drain(size_t slot) noexcept {
    if (parts == 0) {
      for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) run(i);
      return;
    }
    if (slot < parts)
      for (size_t i; claim(slot, false, i);) run(i);
    const size_t first = slot < parts ? slot + 1 : 0;
    for (size_t k = 0; k < parts; ++k) {
      const size_t p = (first + k) % parts;
      for (size_t i; claim(p, true, i);) run(i);
    }
  }

 private:
  bool claim(size_t p, bool from_back, size_t& task) noexcept {
    uint64_t r = range[p].load(std::memory_order_relaxed);
    for (;;) {
      const uint64_t begin = static_cast<uint32_t>(r), end = r >> 32;
      if (begin >= end) return false;
      const uint64_t next_r = from_back ? begin | (end - 1) << 32 : (begin + 1) | end << 32;
      if (range[p].compare_exchange_weak(r, next_r, std::memory_order_relaxed)) {
        task = from_back ? end - 1 : begin;
        return true;
      }
    }
  }

  void run(size_t i) noexcept {
    try {
      fn(ctx, i);
    } catch (...) {
      std::lock_guard lock(error_mutex);
      if (!error) error = std::current_exception();
    }
  }
};

// Jobs are published in a list that workers scan; the caller runs tasks too
// and, once none is left to claim, withdraws its job and waits for the workers
// still inside. Idle workers spin for a while on the publish counter, then
// sleep on it; callers sleep on the release counter. Each side bumps its
// counter before it looks for sleepers, and each sleeper counts itself before
// it looks at the counter once more, so no wake-up is lost.
class Pool {
 public:
  explicit Pool(size_t threads) : spin_(threads <= cpus()) {
    const size_t want = std::max<size_t>(threads, 1) - 1;
    pins_ = worker_cpus(want + 1);
    if (!pins_.empty()) {
      allowed_ = allowed_cpus();
      owner_size_ = static_cast<size_t>(*std::max_element(allowed_.begin(), allowed_.end())) + 1;
      owner_ = std::make_unique<std::atomic<int>[]>(owner_size_);
      for (size_t c = 0; c < owner_size_; ++c) owner_[c].store(-1, std::memory_order_relaxed);
      for (size_t i = 0; i < pins_.size(); ++i) owner_[static_cast<size_t>(pins_[i])].store(static_cast<int>(i));
    }
    far_jobs_.reserve(4 * kNearJobs);
    workers_.reserve(want);
    for (size_t i = 0; i < want; ++i) {
      try {
        workers_.emplace_back([this, i] { worker(i); });
      } catch (...) {
        break;  // fewer workers than asked: the caller still runs every task
      }
    }
    // Until now every worker counted as lent and slept: a worker reading the
    // vector while it still grows would have raced with it, and could have
    // parked itself for good.
    worker_count_.store(workers_.size(), std::memory_order_seq_cst);
    unparked_.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(unparked_, INT_MAX);
  }

  ~Pool() {
    stop_.store(true, std::memory_order_seq_cst);
    published_.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(published_, INT_MAX);
    unparked_.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(unparked_, INT_MAX);
    for (auto& t : workers_) t.join();
  }

  size_t threads() const noexcept { return workers_.size() + 1; }

  size_t free_workers() const noexcept {
    const size_t lent = lent_.load(std::memory_order_relaxed);
    return lent < workers_.size() ? workers_.size() - lent : 0;
  }

  // The caller and the workers not lent out (the first ones: the last
  // `lent_` sleep), so that part p's thread is worker p - 1.
  size_t tied_parts() const noexcept { return std::min(1 + free_workers(), kMaxParts); }

  // One worker fewer takes jobs while the lease lives; false when every
  // worker is already lent.
  bool lend() noexcept {
    for (uint32_t lent = lent_.load(std::memory_order_relaxed); lent < workers_.size();) {
      if (lent_.compare_exchange_weak(lent, lent + 1, std::memory_order_seq_cst)) return true;
    }
    return false;
  }

  void give_back() noexcept {
    lent_.fetch_sub(1, std::memory_order_seq_cst);
    unparked_.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(unparked_, INT_MAX);
  }

  bool help(void* ctx, detail::DoneFn done, Clock::duration idle) {
    // Without workers every parallel_for runs on its caller: nothing is ever published.
    if (workers_.empty()) return done(ctx);
    if (!spin_) idle = Clock::duration::zero();
    auto last_work = Clock::now();
    // As a worker does: look for a job only when one was published since the
    // last look (a job whose tasks are all taken stays listed until its
    // caller withdraws it, and looking takes the list's lock). The counter is
    // read before each look, so a job published at any moment after the look
    // moves it; read after the wait instead, it passed over every job
    // published during a yield, about half of a flow head's products.
    for (;;) {
      const uint32_t seen = published_.load(std::memory_order_seq_cst);
      if (Job* job = enter_job()) {
        job->drain(kNoSlot);
        leave_job(job);
        last_work = Clock::now();
        continue;
      }
      for (;;) {
        if (done(ctx)) return true;
        if (Clock::now() - last_work >= idle) return false;
        // As in spin_until: a thread that shares this CPU gets it soon.
        for (int i = 0; i < 64 && published_.load(std::memory_order_relaxed) == seen; ++i) cpu_relax();
        if (published_.load(std::memory_order_acquire) != seen) break;
        t_pacer.round();
      }
    }
  }

  // Sleeps as an idle worker does, so that the next job wakes it too.
  void nap(Clock::duration timeout) noexcept {
    if (workers_.empty()) {
      std::this_thread::sleep_for(timeout);
      return;
    }
    const uint32_t seen = published_.load(std::memory_order_seq_cst);
    if (job_count_.load(std::memory_order_seq_cst) != 0) return;
    idle_sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (published_.load(std::memory_order_seq_cst) == seen) futex_wait_for(published_, seen, timeout);
    idle_sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

  void wake_nappers() noexcept {
    published_.fetch_add(1, std::memory_order_seq_cst);
    if (idle_sleepers_.load(std::memory_order_seq_cst) > 0) futex_wake(published_, INT_MAX);
  }

  // parts > 0: a tied job of that many parts (see parallel_for_tied).
  void run(size_t n, void* ctx, detail::TaskFn fn, size_t parts) {
    if (workers_.empty()) {
      for (size_t i = 0; i < n; ++i) fn(ctx, i);
      return;
    }
    if (owner_) keep_off_callers_cpu();
    Job job;
    job.n = n;
    job.ctx = ctx;
    job.fn = fn;
    if (parts > 0 && n <= UINT32_MAX) job.tie(std::min(parts, kMaxParts));
    add_job(&job);
    published_.fetch_add(1, std::memory_order_seq_cst);
    if (idle_sleepers_.load(std::memory_order_seq_cst) > 0)
      futex_wake(published_, static_cast<int>(std::min<size_t>(n - 1, INT_MAX)));
    job.drain(0);
    remove_job(&job);
    // No worker enters the job any more; wait for those inside to leave.
    const auto left = [&] { return job.users.load(std::memory_order_acquire) == 0; };
    if (!spin_until(left, spin_ ? Clock::duration(kJoinSpin) : Clock::duration::zero())) {
      while (!left()) {
        const uint32_t seen = released_.load(std::memory_order_seq_cst);
        waiting_callers_.fetch_add(1, std::memory_order_seq_cst);
        if (job.users.load(std::memory_order_seq_cst) != 0) futex_wait(released_, seen);
        waiting_callers_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  // The last `lent_` workers sleep.
  bool is_parked(size_t index) const noexcept {
    return index + lent_.load(std::memory_order_relaxed) >= worker_count_.load(std::memory_order_seq_cst);
  }

  // Jobs are listed oldest first: near_jobs_, then far_jobs_.
  Job*& listed(size_t i) noexcept { return i < kNearJobs ? near_jobs_[i] : far_jobs_[i - kNearJobs]; }

  void add_job(Job* job) {
    std::lock_guard lock(jobs_lock_);
    const uint32_t count = job_count_.load(std::memory_order_relaxed);
    if (count < kNearJobs) near_jobs_[count] = job;
    else far_jobs_.push_back(job);
    job_count_.store(count + 1, std::memory_order_seq_cst);
  }

  void remove_job(Job* job) noexcept {
    std::lock_guard lock(jobs_lock_);
    const size_t count = job_count_.load(std::memory_order_relaxed);
    size_t i = 0;
    while (listed(i) != job) ++i;
    for (; i + 1 < count; ++i) listed(i) = listed(i + 1);
    if (count > kNearJobs) far_jobs_.pop_back();
    job_count_.store(static_cast<uint32_t>(count - 1), std::memory_order_seq_cst);
  }

  Job* enter_job() noexcept {
    if (job_count_.load(std::memory_order_seq_cst) == 0) return nullptr;
    std::lock_guard lock(jobs_lock_);
    const size_t count = job_count_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < count; ++i)
      if (Job* j = listed(i); j->has_work()) {
        j->users.fetch_add(1, std::memory_order_relaxed);
        return j;
      }
    return nullptr;
  }

  void leave_job(Job* job) noexcept {
    job->users.fetch_sub(1, std::memory_order_seq_cst);  // the job may be gone after this
    released_.fetch_add(1, std::memory_order_seq_cst);
    if (waiting_callers_.load(std::memory_order_seq_cst) > 0) futex_wake(released_, INT_MAX);
  }

  // Best effort: a worker left floating still does its share.
  static void pin(pthread_t thread, int cpu) noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)pthread_setaffinity_np(thread, sizeof(set), &set);
  }

  // The scheduler may still move a caller onto a worker's CPU (when the
  // caller's own CPU is busy with another process, say), where the two only
  // take turns. The worker then moves to a CPU no worker holds, at most every
  // 20 ms, so that callers of two threads taking turns do not make it bounce.
  void keep_off_callers_cpu() noexcept {
    const int here = sched_getcpu();
    if (here < 0 || static_cast<size_t>(here) >= owner_size_) return;
    const int on_here = owner_[static_cast<size_t>(here)].load(std::memory_order_relaxed);
    if (on_here < 0 || is_parked(static_cast<size_t>(on_here))) return;
    const auto now = Clock::now().time_since_epoch().count();
    if (now < next_move_.load(std::memory_order_relaxed) || !pins_lock_.try_lock()) return;
    const int w = owner_[static_cast<size_t>(here)].load(std::memory_order_relaxed);
    if (w >= 0) {
      for (int c : allowed_) {
        if (c == here || owner_[static_cast<size_t>(c)].load(std::memory_order_relaxed) >= 0) continue;
        pins_[static_cast<size_t>(w)] = c;
        owner_[static_cast<size_t>(here)].store(-1, std::memory_order_relaxed);
        owner_[static_cast<size_t>(c)].store(w, std::memory_order_relaxed);
        if (static_cast<size_t>(w) < workers_.size()) pin(workers_[static_cast<size_t>(w)].native_handle(), c);
        next_move_.store(now + std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(20)).count(),
                         std::memory_order_relaxed);
        break;
      }
    }
    pins_lock_.unlock();
  }

  void worker(size_t index) {
    const std::string name = "tensor-pool-" + std::to_string(index + 1);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    if (index < pins_.size()) {
      // Under the lock: a caller may already have moved this worker's CPU.
      std::lock_guard lock(pins_lock_);
      pin(pthread_self(), pins_[index]);
    }
    for (;;) {
      if (is_parked(index)) {
        // Lent out: sleep apart from the idle workers, whom every job wakes.
        const uint32_t seen = unparked_.load(std::memory_order_seq_cst);
        if (stop_.load(std::memory_order_seq_cst)) return;
        if (is_parked(index)) futex_wait(unparked_, seen);
        continue;
      }
      // Read the counter before looking for work: a job published after the
      // look moves it, so the wait below cannot miss that job.
      const uint32_t seen = published_.load(std::memory_order_seq_cst);
      if (stop_.load(std::memory_order_seq_cst)) return;
      if (Job* job = enter_job()) {
        job->drain(index + 1);
        leave_job(job);
        continue;
      }
      const auto moved = [&] { return published_.load(std::memory_order_acquire) != seen || is_parked(index); };
      if (spin_until(moved, spin_ ? Clock::duration(kIdleSpin) : Clock::duration::zero())) continue;
      idle_sleepers_.fetch_add(1, std::memory_order_seq_cst);
      if (published_.load(std::memory_order_seq_cst) == seen) futex_wait(published_, seen);
      idle_sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  const bool spin_;  // not when the pool has more threads than CPUs
  // Pinning, when the pool fits the machine: worker i's CPU, and per CPU id
  // the worker on it (-1: none).
  std::vector<int> pins_;  // guarded by pins_lock_
  std::vector<int> allowed_;
  std::unique_ptr<std::atomic<int>[]> owner_;
  size_t owner_size_ = 0;
  SpinLock pins_lock_;
  std::atomic<Clock::rep> next_move_{0};
  std::vector<std::thread> workers_;
  // What a hand-off touches of the pool, in one cache line: the publish
  // counter, the lock of the list of jobs and the list's first entries.
  // Apart (a vector's header and its buffer beside the counter), a worker
  // taking a job fetched four lines the caller had just written, at ~240 ns
  // each between two CPUs here.
  static constexpr size_t kNearJobs = 6;
  alignas(64) std::atomic<uint32_t> published_{0};
  std::atomic<uint32_t> job_count_{0};  // written under jobs_lock_
  std::atomic<bool> stop_{false};
  SpinLock jobs_lock_;
  Job* near_jobs_[kNearJobs];   // the first jobs of the list; guarded by jobs_lock_
  alignas(64) std::vector<Job*> far_jobs_;  // the rest (several callers, nested calls); guarded by jobs_lock_
  alignas(64) std::atomic<uint32_t> idle_sleepers_{0};
  alignas(64) std::atomic<uint32_t> released_{0};
  std::atomic<uint32_t> waiting_callers_{0};
  alignas(64) std::atomic<uint32_t> lent_{0};
  std::atomic<size_t> worker_count_{0};  // workers_.size() once they all started
  std::atomic<uint32_t> unparked_{0};  // moves when a lease ends
};

SpinLock g_pool_lock;
std::shared_ptr<Pool> g_pool;

std::shared_ptr<Pool> current_pool() {
  std::lock_guard lock(g_pool_lock);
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

size_t free_workers() noexcept {
  try {
    return current_pool()->free_workers();
  } catch (...) {
    return 0;
  }
}

size_t machine_threads() noexcept { return cpus(); }

size_t tied_parts() noexcept {
  try {
    return current_pool()->tied_parts();
  } catch (...) {
    return 1;
  }
}

WorkerLease lease_worker() noexcept {
  WorkerLease lease;
  try {
    std::shared_ptr<Pool> pool = current_pool();
    if (pool->lend()) lease.pool_ = std::shared_ptr<void>(pool.get(), [pool](void*) { pool->give_back(); });
  } catch (...) {
    // No pool or no memory for the lease: nothing lent, the pool stays whole.
  }
  return lease;
}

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
    std::lock_guard lock(g_pool_lock);
    old = std::move(g_pool);
    g_pool = std::move(fresh);
  }
  // `old` joins its workers here unless a call in flight still holds it.
  return {};
}

void nap_until_work(std::chrono::microseconds timeout) noexcept {
  try {
    current_pool()->nap(timeout);
  } catch (...) {
  }
}

void wake_helpers() noexcept {
  try {
    current_pool()->wake_nappers();
  } catch (...) {
  }
}

namespace detail {

size_t guided_bounds(size_t n, size_t min_chunk, size_t align, size_t threads, size_t* bounds,
                     size_t max_chunks) noexcept {
  if (n == 0) return 0;
  bounds[0] = 0;
  if (threads <= 1 || max_chunks <= 1) {
    bounds[1] = n;
    return 1;
  }
  align = std::max<size_t>(align, 1);
  min_chunk = (std::max<size_t>(min_chunk, 1) + align - 1) / align * align;
  size_t count = 0;
  for (size_t at = 0; at < n;) {
    const size_t left = n - at;
    size_t take = std::max(left / (2 * threads), min_chunk);
    take = (take + align - 1) / align * align;
    if (take >= left || count + 1 == max_chunks) take = left;
    at += take;
    bounds[++count] = at;
  }
  return count;
}

void parallel_for_impl(size_t n_tasks, void* ctx, TaskFn fn) { current_pool()->run(n_tasks, ctx, fn, 0); }

void parallel_for_tied_impl(size_t n_tasks, void* ctx, TaskFn fn) {
  std::shared_ptr<Pool> pool = current_pool();
  const size_t parts = pool->tied_parts();
  pool->run(n_tasks, ctx, fn, parts > 1 ? parts : 0);
}

bool help_until_impl(void* ctx, DoneFn done, std::chrono::microseconds idle) {
  std::shared_ptr<Pool> pool;
  try {
    pool = current_pool();
  } catch (...) {
    return done(ctx);
  }
  return pool->help(ctx, done, idle);
}
}  // namespace detail

}  // namespace tensor
