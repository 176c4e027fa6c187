#include "tensor/thread_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tensor {
namespace {

TEST(ThreadPool, RunsEveryTaskOnceFromSeveralCallers) {
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        std::vector<std::atomic<int>> hits(257);
        parallel_for(hits.size(), [&](size_t i) {
          hits[i].fetch_add(1);
          // nested use from inside a task
          if (i % 64 == 0) parallel_for(3, [](size_t) {});
        });
        for (auto& h : hits)
          if (h.load() != 1) ++failures;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Many jobs listed at once (more than the pool keeps beside its publish
// counter), withdrawn in whatever order their callers finish: every task of
// each still runs once, its nested calls' too, and the workers still find
// the jobs left.
TEST(ThreadPool, ManyJobsListedAtOnceAllRunOnce) {
  const size_t before = num_threads();
  for (size_t threads : {size_t{2}, size_t{3}}) {
    SCOPED_TRACE(threads);
    ASSERT_TRUE(set_num_threads(threads));
    constexpr int kCallers = 12;
    std::atomic<int> failures{0};
    for (int round = 0; round < 10; ++round) {
      // Every caller's job stays listed until each caller is inside one of
      // its tasks (a task of each runs on its caller: it takes one even when
      // a worker took the other).
      std::atomic<int> inside{0};
      std::vector<std::thread> callers;
      for (int c = 0; c < kCallers; ++c)
        callers.emplace_back([&, c] {
          std::vector<std::atomic<int>> hits(3 * 5);
          parallel_for(3, [&](size_t i) {
            inside.fetch_add(1);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (inside.load() < kCallers && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            parallel_for(5, [&](size_t j) { hits[i * 5 + j].fetch_add(1); });
            // Uneven ends: jobs leave the list from the middle.
            if ((c + round) % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
          });
          for (auto& h : hits)
            if (h.load() != 1) ++failures;
        });
      for (auto& t : callers) t.join();
      EXPECT_GE(inside.load(), kCallers);
    }
    EXPECT_EQ(failures.load(), 0);
    std::atomic<int> n{0};
    parallel_for(64, [&](size_t) { ++n; });
    EXPECT_EQ(n.load(), 64);
  }
  ASSERT_TRUE(set_num_threads(before));
}

TEST(ThreadPool, RethrowsTaskException) {
  EXPECT_THROW(parallel_for(16, [](size_t i) {
                 if (i == 7) throw std::runtime_error("task 7");
               }),
               std::runtime_error);
  std::atomic<int> n{0};
  parallel_for(16, [&](size_t) { ++n; });  // the pool still works
  EXPECT_EQ(n.load(), 16);
}

// The threads that ran the tasks of one parallel_for from this thread. Its
// first task, when this thread runs it, waits (up to 10 s) until another
// thread has run a task: some other thread must take part.
std::set<std::thread::id> threads_of_a_call_that_needs_help() {
  const std::thread::id me = std::this_thread::get_id();
  std::mutex mutex;
  std::set<std::thread::id> ids;
  std::atomic<bool> other{false};
  parallel_for(8, [&](size_t i) {
    const std::thread::id id = std::this_thread::get_id();
    {
      std::lock_guard lock(mutex);
      ids.insert(id);
    }
    if (id != me) other = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (i == 0 && id == me)
      while (!other && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  });
  return ids;
}

TEST(ThreadPool, LentWorkerSleepsWhileAWaitingThreadHelps) {
  const size_t before = num_threads();
  ASSERT_TRUE(set_num_threads(2));
  EXPECT_EQ(free_workers(), 1u);
  {
    WorkerLease lease = lease_worker();
    ASSERT_TRUE(lease.holds_worker());
    EXPECT_EQ(free_workers(), 0u);
    EXPECT_FALSE(lease_worker().holds_worker());  // the only worker is lent already
    std::atomic<bool> done{false}, helping{false};
    std::thread::id helper_id;
    std::thread helper([&] {
      helper_id = std::this_thread::get_id();
      helping = true;
      while (!help_until([&] { return done.load(); }, std::chrono::microseconds(500))) {
      }
    });
    while (!helping) std::this_thread::yield();
    auto ids = threads_of_a_call_that_needs_help();
    done = true;
    helper.join();
    // The helper took part, the lent worker did not.
    EXPECT_TRUE(ids.contains(helper_id));
    ids.erase(helper_id);
    ids.erase(std::this_thread::get_id());
    EXPECT_TRUE(ids.empty());
  }
  // The lease is over: the worker takes part again.
  EXPECT_EQ(free_workers(), 1u);
  auto ids = threads_of_a_call_that_needs_help();
  ids.erase(std::this_thread::get_id());
  EXPECT_EQ(ids.size(), 1u);
  // A helper's nap ends when a job is published or on wake_helpers(), well
  // before its time-out.
  for (bool by_job : {false, true}) {
    SCOPED_TRACE(by_job);
    std::atomic<bool> woke{false};
    std::thread napper([&] {
      nap_until_work(std::chrono::seconds(30));
      woke = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!woke && std::chrono::steady_clock::now() < deadline) {
      if (by_job) parallel_for(2, [](size_t) {});
      else wake_helpers();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(woke.load());
    if (!woke) wake_helpers();
    napper.join();
  }
  // With no work about, a helper gives up after its idle time.
  EXPECT_FALSE(help_until([] { return false; }, std::chrono::microseconds(200)));
  EXPECT_TRUE(help_until([] { return true; }, std::chrono::microseconds(200)));
  // A pool without workers has none to lend.
  ASSERT_TRUE(set_num_threads(1));
  EXPECT_FALSE(lease_worker().holds_worker());
  ASSERT_TRUE(set_num_threads(before));
}

TEST(ThreadPool, TiedPartsGoToTheSameThreadOnEveryCall) {
  const size_t before = num_threads();
  ASSERT_TRUE(set_num_threads(2));
  ASSERT_EQ(tied_parts(), 2u);
  const std::thread::id me = std::this_thread::get_id();
  std::set<std::thread::id> part1_front;
  for (int call = 0; call < 20; ++call) {
    constexpr size_t n = 9;  // parts [0, 4) and [4, 9)
    const size_t front1 = tied_bound(n, 2, 1);
    std::vector<std::atomic<int>> hits(n);
    std::vector<std::thread::id> ran(n);
    std::atomic<bool> front0_started{false}, front1_started{false};
    std::atomic<size_t> worker_first{n};
    parallel_for_tied(n, [&](size_t i) {
      ran[i] = std::this_thread::get_id();
      size_t none = n;
      if (ran[i] != me) worker_first.compare_exchange_strong(none, i);
      hits[i].fetch_add(1);
      if (i == 0) front0_started = true;
      if (i == front1) front1_started = true;
      // Each part's first task holds until the other's has started: only a
      // part's own thread takes it from its front. (A caller descheduled
      // after publishing would otherwise find its whole part taken by the
      // worker, which may take a late thread's tasks.)
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      if (i == 0 || i == front1)
        while (!(i == 0 ? front1_started : front0_started) && std::chrono::steady_clock::now() < deadline)
          std::this_thread::yield();
    });
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << "task " << i;
    EXPECT_EQ(ran[0], me);
    EXPECT_NE(ran[front1], me);
    EXPECT_EQ(worker_first.load(), front1);  // its own part first
    part1_front.insert(ran[front1]);
  }
  EXPECT_EQ(part1_front.size(), 1u);
  ASSERT_TRUE(set_num_threads(before));
}

TEST(ThreadPool, TiedTasksAllRunOnceWhateverThreadsTakePart) {
  const size_t before = num_threads();
  auto run_all = [](size_t n) {
    std::vector<std::atomic<int>> hits(n);
    parallel_for_tied(n, [&](size_t i) {
      hits[i].fetch_add(1);
      if (i % 5 == 0) parallel_for_tied(3, [](size_t) {});  // nested
    });
    int bad = 0;
    for (auto& h : hits) bad += h.load() != 1;
    return bad;
  };
  // The largest pool allowed: 16 or more, far more threads than CPUs (a
  // fixed 20 was refused in a process pinned to four CPUs or fewer).
  for (size_t threads : {size_t{1}, size_t{2}, size_t{3}, max_num_threads()}) {
    SCOPED_TRACE(threads);
    ASSERT_TRUE(set_num_threads(threads));
    for (size_t n : {size_t{2}, size_t{3}, size_t{17}, size_t{200}}) EXPECT_EQ(run_all(n), 0) << n << " tasks";
    // Several callers at once: each one's parts compete with the others' jobs.
    std::atomic<int> bad{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c)
      callers.emplace_back([&] {
        for (int round = 0; round < 30; ++round) bad += run_all(64);
      });
    for (auto& t : callers) t.join();
    EXPECT_EQ(bad.load(), 0);
  }
  // With the only worker lent out, the caller alone makes the only part.
  ASSERT_TRUE(set_num_threads(2));
  {
    WorkerLease lease = lease_worker();
    ASSERT_TRUE(lease.holds_worker());
    EXPECT_EQ(tied_parts(), 1u);
    EXPECT_EQ(run_all(40), 0);
  }
  EXPECT_EQ(tied_parts(), 2u);
  EXPECT_THROW(parallel_for_tied(16,
                                 [](size_t i) {
                                   if (i == 12) throw std::runtime_error("task 12");
                                 }),
               std::runtime_error);
  ASSERT_TRUE(set_num_threads(before));
}

TEST(ThreadPool, IsSettable) {
  const size_t before = num_threads();
  EXPECT_GE(before, 1u);
  ASSERT_TRUE(set_num_threads(3));
  EXPECT_EQ(num_threads(), 3u);
  ASSERT_TRUE(set_num_threads(1));
  std::atomic<int> n{0};
  parallel_for_range(100, 7, [&](size_t b, size_t e) { n += static_cast<int>(e - b); });
  EXPECT_EQ(n.load(), 100);
  ASSERT_TRUE(set_num_threads(before));
}

TEST(ThreadPool, RefusesAbsurdSizesAndKeepsThePool) {
  const size_t before = num_threads();
  EXPECT_GE(max_num_threads(), 16u);
  EXPECT_LE(max_num_threads(), 256u);
  for (size_t n : {max_num_threads() + 1, size_t{100000}, SIZE_MAX}) {
    SCOPED_TRACE(n);
    auto r = set_num_threads(n);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find(std::to_string(max_num_threads())), std::string::npos);
    EXPECT_EQ(num_threads(), before);
  }
}

TEST(ThreadPool, GuidedChunksShrinkOnAlignedBoundsAndCoverTheRangeOnce) {
  struct Case {
    size_t n, min_chunk, align, threads, max_chunks;
  } cases[] = {
      {1, 1, 1, 2, 128},     {7, 8, 8, 2, 128},       {4096, 32, 8, 2, 128}, {4096, 1, 8, 8, 128},
      {1000, 3, 8, 2, 128},  {1 << 20, 1, 1, 64, 16}, {37, 0, 0, 3, 128},    {4096, 32, 8, 1, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " min " << c.min_chunk << " align " << c.align << " threads "
                                    << c.threads << " max " << c.max_chunks);
    std::vector<size_t> b(c.max_chunks + 1, SIZE_MAX);
    const size_t count = detail::guided_bounds(c.n, c.min_chunk, c.align, c.threads, b.data(), c.max_chunks);
    ASSERT_GE(count, 1u);
    ASSERT_LE(count, c.max_chunks);
    EXPECT_EQ(b[0], 0u);
    EXPECT_EQ(b[count], c.n);
    if (c.threads == 1) {
      EXPECT_EQ(count, 1u);
    }
    for (size_t i = 1; i <= count; ++i) {
      ASSERT_GT(b[i], b[i - 1]) << "chunk " << i - 1;
      if (i == count) break;
      EXPECT_EQ(b[i] % std::max<size_t>(c.align, 1), 0u) << "bound " << i;
      EXPECT_GE(b[i] - b[i - 1], c.min_chunk) << "chunk " << i - 1;
      // Largest first; the last chunk takes what is left.
      if (i + 1 < count) {
        EXPECT_GE(b[i] - b[i - 1], b[i + 1] - b[i]) << "chunk " << i - 1;
      }
    }
  }
  std::vector<std::atomic<int>> hits(5000);
  parallel_for_guided(hits.size(), 16, 8, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
  });
  for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i;
}

// The CPU sets of the pool's workers, read from the system by thread name, so
// no worker has to run a task for it (a worker pinned to a CPU that another
// process keeps busy may wait long for its turn). Waits until `threads - 1`
// workers have named themselves and, when `pinned`, pinned themselves.
std::vector<std::set<int>> worker_cpu_sets(size_t threads, bool pinned = true) {
  std::vector<std::set<int>> sets;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    sets.clear();
    bool settled = true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      if (!name.starts_with("tensor-pool-")) continue;
      cpu_set_t set;
      CPU_ZERO(&set);
      std::set<int> cpus;
      if (sched_getaffinity(std::stoi(task.path().filename().string()), sizeof(set), &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
          if (CPU_ISSET(c, &set)) cpus.insert(c);
      settled = settled && (!pinned || cpus.size() == 1);
      sets.push_back(std::move(cpus));
    }
    if (settled && sets.size() == threads - 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < give_up);
  return sets;
}

std::set<int> own_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::set<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.insert(c);
  return cpus;
}

TEST(ThreadPool, PinsWorkersToDistinctCpusAwayFromTheCallers) {
  const std::set<int> allowed = own_cpus();
  if (allowed.size() < 2) GTEST_SKIP() << "needs two CPUs";
  const size_t before = num_threads();
  for (size_t threads : {size_t{2}, allowed.size()}) {
    SCOPED_TRACE(threads);
    const int creator_before = sched_getcpu();
    ASSERT_TRUE(set_num_threads(threads));
    // Only when the creating thread stayed put is its CPU known to the pool.
    const bool creator_stayed = sched_getcpu() == creator_before;
    const auto sets = worker_cpu_sets(threads);
    ASSERT_EQ(sets.size(), threads - 1);
    std::set<int> used;
    for (const auto& s : sets) {
      ASSERT_EQ(s.size(), 1u);
      EXPECT_TRUE(allowed.contains(*s.begin())) << *s.begin();
      if (creator_stayed) {
        EXPECT_NE(*s.begin(), creator_before);
      }
      used.insert(*s.begin());
    }
    EXPECT_EQ(used.size(), threads - 1);
  }
  // A caller the scheduler put on the worker's CPU makes the worker move.
  {
    ASSERT_TRUE(set_num_threads(2));
    const auto sets = worker_cpu_sets(2);
    ASSERT_EQ(sets.size(), 1u);
    const int taken = *sets.front().begin();
    cpu_set_t own, one;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(own), &own), 0);
    CPU_ZERO(&one);
    CPU_SET(taken, &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(one), &one), 0);
    // A move is skipped while the fresh worker still pins itself, and comes
    // at most every 20 ms: a few calls apart.
    std::vector<std::set<int>> moved;
    for (int attempt = 0; attempt < 50; ++attempt) {
      parallel_for(2, [](size_t) {});
      moved = worker_cpu_sets(2);
      if (moved.size() == 1 && *moved.front().begin() != taken) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(own), &own), 0);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved.front().size(), 1u);
    EXPECT_NE(*moved.front().begin(), taken);
  }
  // More threads than CPUs: pinning would stack workers; they float.
  ASSERT_TRUE(set_num_threads(allowed.size() + 1));
  for (const auto& s : worker_cpu_sets(allowed.size() + 1, false)) {
    EXPECT_EQ(s, allowed);
  }
  ASSERT_TRUE(set_num_threads(before));
}

}  // namespace
}  // namespace tensor
