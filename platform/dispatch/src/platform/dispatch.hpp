#pragma once
// Asynchronous work for the speech runtime. An unstructured task runs on a
// named thread of its own; a serial queue runs the blocks submitted to it one
// at a time, in submission order, on one named thread. Callers get results
// through std::promise/std::future and cancel through std::stop_token.
//
// No thread is detached, and none is joined by the code that started it: the
// process's task registry joins each one once it has ended, and all of them at
// exit. A queue or a task can therefore be released anywhere, on its own
// thread too (for instance from inside one of the queue's blocks).
//
// A thread still running as the process ends may be in a call nothing
// interrupts (an engine that loads): static destruction would free what it
// uses and then join it. So once the main thread has started a task, exit()
// called on the main thread (main returning, or a library such as Qt calling
// exit() when its display goes) first waits at most 2 s for every thread
// started here, before any static destructor runs. When one is still running
// then, the log names it and the process ends at once with the status given
// to exit(), as endProcess does.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::dispatch {

// Starts body on a new thread named name (at most 15 bytes are kept). An
// exception escaping body is logged and ends that thread only. Throws
// std::system_error when no thread can be started.
void startTask(std::string name, std::move_only_function<void()> body);

// Waits at most limit for every thread started here to end (a queue's ends
// once its owner released it and its blocks ran) and joins those that did.
// Returns the names of those still running, in the order they were started.
[[nodiscard]] std::vector<std::string> finishThreads(std::chrono::milliseconds limit);

// A program's last step, once its own objects are gone: finishThreads(limit),
// then status when no thread is left. One still running is in a call nothing
// interrupts (an engine that loads), and static destruction would free what
// it uses and then join it. Instead the log names those threads (a warning:
// nothing failed) and the process ends at once with status (stdio, where the
// log goes, flushed), without static destructors or atexit handlers.
[[nodiscard]] int endProcess(int status, std::chrono::milliseconds limit);

class SerialQueue {
 public:
  // Starts the queue's thread, named label. Throws std::system_error.
  explicit SerialQueue(std::string label);
  // Closes the queue without waiting: blocks already submitted still run, in
  // order, then the thread ends.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Runs block after every block submitted before it. An exception escaping a
  // block is logged; the queue goes on with the next one.
  void async(std::move_only_function<void()> block);

  const std::string& label() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::dispatch
