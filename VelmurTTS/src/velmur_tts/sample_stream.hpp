#pragma once
// An asynchronous, throwing stream of sample arrays with an unbounded buffer:
// a producer yields chunks and finishes (normally or with an error); one
// consumer takes them in order. When the consumer side goes away (released or
// terminated) the producer's termination handler runs, so it can stop work
// nobody will hear.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace velmur_tts {

class SampleStream {
 public:
  // The producer's handle; copies share the stream.
  class Continuation {
   public:
    // False once the stream has finished or its consumer has gone.
    bool yield(std::vector<float> chunk) const;
    void finish() const;
    void finish(std::exception_ptr error) const;
    // Runs once when the consumer side ends the stream or is released before
    // the producer finished (on that thread).
    void onTermination(std::function<void()> handler) const;

   private:
    friend class SampleStream;
    struct State;
    explicit Continuation(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<SampleStream, Continuation> make();

  SampleStream(SampleStream&&) noexcept = default;
  SampleStream& operator=(SampleStream&&) noexcept;
  ~SampleStream();

  // The next chunk; nothing once the producer finished normally. Rethrows the
  // producer's error once the buffered chunks are taken. A triggered stop
  // token ends the wait with CancellationError.
  std::optional<std::vector<float>> next(std::stop_token stop = {});

  // Ends the stream from the consumer's side.
  void terminate();

 private:
  explicit SampleStream(std::shared_ptr<Continuation::State> state) : state_(std::move(state)) {}
  std::shared_ptr<Continuation::State> state_;
};

}  // namespace velmur_tts
