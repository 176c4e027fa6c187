#include "platform/dispatch.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <iostream>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "base/trace.hpp"

namespace platform::dispatch {
namespace {

constexpr std::string_view kTarget = "platform::dispatch";

// Owns every task thread. A thread marks itself done as its very last step;
// finished threads are joined whenever a new one starts or a program ends
// (finish), the rest at exit, after asking each still running to wind down
// (an idle queue would otherwise wait for blocks forever).
class Registry {
 public:
  ~Registry() {
    for (;;) {
      std::list<Entry> all;
      {
        std::lock_guard lock(mutex_);
        all.swap(threads_);
      }
      if (all.empty()) return;
      for (auto& e : all) {
        if (e.close) e.close();
      }
      for (auto& e : all) e.thread.join();
    }
  }

  void start(std::string name, std::move_only_function<void()> body,
             std::function<void()> close = {}) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::string label = name;
    std::thread thread([this, name = std::move(name), done, body = std::move(body)]() mutable {
      if (name.size() > 15) name.resize(15);
      pthread_setname_np(pthread_self(), name.c_str());
      try {
        // Run a local copy so that everything the body owns is released here,
        // before the thread reports itself done.
        auto run = std::move(body);
        run();
      } catch (const std::exception& e) {
        base::trace::event(base::trace::Level::Error, kTarget, "task failed",
                           {{"task", name}, {"error", e.what()}});
      } catch (...) {
        base::trace::event(base::trace::Level::Error, kTarget, "task failed", {{"task", name}});
      }
      {
        std::lock_guard lock(mutex_);
        done->store(true, std::memory_order_release);
      }
      // The registry outlives every thread: it joins them all at exit.
      ended_.notify_all();
    });
    std::list<Entry> finished;
    {
      std::lock_guard lock(mutex_);
      finished = takeFinished();
      threads_.push_back({label, std::move(thread), std::move(done), std::move(close)});
    }
    for (auto& e : finished) e.thread.join();
  }

  // Queues are not closed here: one whose engine is being released still
  // gets that engine's last block, and ends once its owner lets it go.
  std::vector<std::string> finish(std::chrono::milliseconds limit) {
    std::list<Entry> finished;
    std::vector<std::string> running;
    {
      std::unique_lock lock(mutex_);
      ended_.wait_for(lock, limit, [this] {
        return std::ranges::all_of(threads_, [](const Entry& e) { return e.done->load(std::memory_order_acquire); });
      });
      finished = takeFinished();
      for (const auto& e : threads_) running.push_back(e.name);
    }
    for (auto& e : finished) e.thread.join();
    return running;
  }

 private:
  struct Entry {
    std::string name;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::function<void()> close;  // asks the thread to end; may be empty
  };

  // The entries of the threads that have ended; the caller holds mutex_.
  std::list<Entry> takeFinished() {
    std::list<Entry> finished;
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), threads_, it);
      it = next;
    }
    return finished;
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  std::list<Entry> threads_;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

void startTask(std::string name, std::move_only_function<void()> body) {
  registry().start(std::move(name), std::move(body));
}

std::vector<std::string> finishThreads(std::chrono::milliseconds limit) { return registry().finish(limit); }

int endProcess(int status, std::chrono::milliseconds limit) {
  const std::vector<std::string> running = finishThreads(limit);
  if (running.empty()) return status;
  std::string names;
  for (const auto& name : running) names += (names.empty() ? "" : ", ") + name;
  base::trace::event(base::trace::Level::Error, kTarget, "threads still running are left behind as the process ends",
                     {{"threads", names}});
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

struct SerialQueue::State {
  explicit State(std::string label_) : label(std::move(label_)) {}

  // Notifying under the lock: once it is released, the queue may run the
  // block that destroys the caller's SerialQueue (or the thread may end).
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    wakeup.notify_one();
  }

  void run() {
    for (;;) {
      std::move_only_function<void()> block;
      {
        std::unique_lock lock(mutex);
        wakeup.wait(lock, [&] { return closed || !blocks.empty(); });
        if (blocks.empty()) return;
        block = std::move(blocks.front());
        blocks.pop_front();
      }
      try {
        block();
      } catch (const std::exception& e) {
        base::trace::event(base::trace::Level::Error, kTarget, "queue block failed",
                           {{"queue", label}, {"error", e.what()}});
      } catch (...) {
        base::trace::event(base::trace::Level::Error, kTarget, "queue block failed",
                           {{"queue", label}});
      }
      // The block, and what it captured, is released here, outside the lock:
      // it may submit to this queue or release it.
    }
  }

  const std::string label;
  std::mutex mutex;
  std::condition_variable wakeup;
  std::deque<std::move_only_function<void()>> blocks;
  bool closed = false;
};

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>(std::move(label))) {
  // The thread keeps the state alive until it has drained the closed queue.
  registry().start(
      state_->label, [state = state_] { state->run(); },
      [weak = std::weak_ptr<State>(state_)] {
        if (auto state = weak.lock()) state->close();
      });
}

SerialQueue::~SerialQueue() { state_->close(); }

void SerialQueue::async(std::move_only_function<void()> block) {
  // Nothing of this object is touched after the unlock (see close()).
  State& state = *state_;
  std::lock_guard lock(state.mutex);
  state.blocks.push_back(std::move(block));
  state.wakeup.notify_one();
}

const std::string& SerialQueue::label() const noexcept { return state_->label; }

}  // namespace platform::dispatch
