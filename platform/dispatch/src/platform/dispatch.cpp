#include "platform/dispatch.hpp"

#include <pthread.h>
#include <stdlib.h>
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

// How long exit() waits for the threads started here, as the programs that
// end through endProcess do: an engine being released takes milliseconds.
constexpr auto kExitThreadsEndLimit = std::chrono::seconds(2);

void watchExit();

// Owns every task thread. A thread marks itself done as its very last step;
// finished threads are joined whenever a new one starts or a program ends
// (finish, which exit() runs first: see ExitWatch), the rest by the
// destructor, after asking each still running to wind down (an idle queue
// would otherwise wait for blocks forever). Past exit()'s finish the
// destructor finds none running; it still joins them when exit() came from a
// thread that armed no ExitWatch.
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
    watchExit();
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

// Names the threads, flushes stdio (where the log goes) and ends the process
// with status, without static destructors or exit handlers.
[[noreturn]] void leaveBehind(const std::vector<std::string>& running, int status) {
  std::string names;
  for (const auto& name : running) names += (names.empty() ? "" : ", ") + name;
  // Nothing failed: the process ends as it was asked to, the threads with it.
  base::trace::event(base::trace::Level::Warn, kTarget, "threads still running are left behind as the process ends",
                     {{"threads", names}});
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

// exit()'s first handler, with the status given to exit(): the threads that
// end within the limit are joined, and exit goes on; otherwise the process
// ends here, before static destruction frees what those threads still use
// and the registry's destructor joins them.
void finishOnExit(int status, void*) {
  const std::vector<std::string> running = registry().finish(kExitThreadsEndLimit);
  if (!running.empty()) leaveBehind(running, status);
}

// exit() destroys the calling thread's thread_local objects before it runs any
// exit handler or static destructor (glibc's __run_exit_handlers), and runs
// the handlers registered last first. This one, destroyed there, registers
// finishOnExit, which therefore runs before every static destructor: those of
// statics made after the first task started too (a function-local static the
// loading engine creates, a Qt plug-in's), which an exit handler registered
// any earlier would run after.
struct ExitWatch {
  ~ExitWatch() { static_cast<void>(::on_exit(finishOnExit, nullptr)); }
};

// Arms the main thread's ExitWatch: its thread_local objects are destroyed
// only by exit() (main returning, or a library such as Qt calling exit() on a
// lost display) or by pthread_exit. Any other thread destroys its own each
// time it ends, so none arms one: an exit() called on another thread is left
// to static destruction as before.
void watchExit() {
  if (::gettid() != ::getpid()) return;
  [[maybe_unused]] thread_local ExitWatch watch;
}

}  // namespace

void startTask(std::string name, std::move_only_function<void()> body) {
  registry().start(std::move(name), std::move(body));
}

std::vector<std::string> finishThreads(std::chrono::milliseconds limit) { return registry().finish(limit); }

int endProcess(int status, std::chrono::milliseconds limit) {
  const std::vector<std::string> running = finishThreads(limit);
  if (!running.empty()) leaveBehind(running, status);
  return status;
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
