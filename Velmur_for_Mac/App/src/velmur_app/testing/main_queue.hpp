#pragma once
// A main actor for tests: jobs wait in a queue until the test thread runs them.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "velmur_app/main_actor.hpp"

namespace velmur_app::testing {

class MainQueue final : public MainActor {
 public:
  void post(std::move_only_function<void()> job) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    posted_.notify_all();
  }

  // Runs jobs until the queue is empty, those posted meanwhile from any thread
  // included; returns how many ran.
  int runPending() {
    int ran = 0;
    while (auto job = next(std::chrono::milliseconds(0))) {
      (*job)();
      ++ran;
    }
    return ran;
  }

  // Waits for the next job and runs it alone; false after the time-out. Unlike
  // runPending, a job another thread posts meanwhile stays queued.
  bool runNext(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto job = next(timeout);
    if (!job) return false;
    (*job)();
    return true;
  }

  // Runs jobs as they arrive until done() holds; false after the time-out.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (auto job = next(left)) (*job)();
    }
    return true;
  }

 private:
  std::optional<std::move_only_function<void()>> next(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    posted_.wait_for(lock, wait, [this] { return !jobs_.empty(); });
    if (jobs_.empty()) return std::nullopt;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::move_only_function<void()>> jobs_;
};

}  // namespace velmur_app::testing
