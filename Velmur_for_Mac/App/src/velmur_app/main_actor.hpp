#pragma once
// The application's main thread as an executor: the application model's state
// is touched only by jobs that run there, one at a time, in the order posted.
#include <functional>

namespace velmur_app {

class MainActor {
 public:
  virtual ~MainActor() = default;
  // Runs job later on the main thread; may be called from any thread. Jobs
  // still queued when the main loop ends are dropped.
  virtual void post(std::move_only_function<void()> job) = 0;
};

}  // namespace velmur_app
