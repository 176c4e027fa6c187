#pragma once
// An engine thread: named, owned by its handle, joined (never detached). An
// exception escaping the body ends that thread only; join() reports it.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "error.hpp"

namespace vtts {

class WorkerThread {
 public:
  // Starts `body` on a new thread named `name` (at most 15 bytes are kept).
  // A thread that cannot be started is an Io error "failed to spawn thread: ..."
  // with the system's reason; `body` is then destroyed unrun.
  [[nodiscard]] static Result<WorkerThread> spawn(std::string name, std::move_only_function<void()> body);

  WorkerThread() = default;
  WorkerThread(WorkerThread&&) noexcept = default;
  WorkerThread& operator=(WorkerThread&& other) noexcept;
  // Joins the thread if it was not joined.
  ~WorkerThread();

  bool joinable() const noexcept { return thread_.joinable(); }

  // Waits for the thread to end; true when its body ended by an exception.
  // Once joined (or for an empty handle) answers false at once.
  bool join();

 private:
  std::thread thread_;
  std::shared_ptr<bool> panicked_;  // written by the thread, read after join
};

}  // namespace vtts
