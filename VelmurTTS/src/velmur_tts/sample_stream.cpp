/*
 * Implements the stream's shared state: the consumer handle and every producer handle point at one
 * State, whose mutex guards the chunk queue and the two end flags, and whose condition variable
 * wakes the waiting consumer. The producer appends with yield and ends with finish. The consumer
 * drains with next. terminate, also run by destruction and by move assignment, drops buffered
 * chunks and runs the stored handler outside the lock.
 */
#include "velmur_tts/sample_stream.hpp"

#include <utility>

#include "velmur_tts/velmur_error.hpp"

namespace velmur_tts {

struct SampleStream::Continuation::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<float>> chunks;
  bool finished = false;
  // Set only from the consumer side; once set, yield refuses chunks, and next returns nothing even
  // after a finish with an error.
  bool terminated = false;
  std::exception_ptr error;
  std::function<void()> onTermination;
};

bool SampleStream::Continuation::yield(std::vector<float> chunk) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished || state_->terminated) return false;
    state_->chunks.push_back(std::move(chunk));
  }
  state_->changed.notify_all();
  return true;
}

void SampleStream::Continuation::finish() const { finish(nullptr); }

void SampleStream::Continuation::finish(std::exception_ptr error) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished) return;
    state_->finished = true;
    state_->error = std::move(error);
    state_->onTermination = nullptr;  // finished by the producer: nothing to stop
  }
  state_->changed.notify_all();
}

void SampleStream::Continuation::onTermination(std::function<void()> handler) const {
  bool runNow = false;
  {
    std::lock_guard lock(state_->mutex);
    // The consumer already ended the stream before a handler was registered, so it runs at once on
    // this thread, unless the producer had already finished.
    if (state_->terminated) {
      runNow = !state_->finished;
    } else {
      state_->onTermination = std::move(handler);
    }
  }
  if (runNow && handler) handler();
}

std::pair<SampleStream, SampleStream::Continuation> SampleStream::make() {
  auto state = std::make_shared<Continuation::State>();
  return {SampleStream(state), Continuation(state)};
}

SampleStream& SampleStream::operator=(SampleStream&& other) noexcept {
  if (this != &other) {
    terminate();
    state_ = std::move(other.state_);
  }
  return *this;
}

SampleStream::~SampleStream() { terminate(); }

void SampleStream::terminate() {
  if (!state_) return;
  std::function<void()> handler;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->terminated) {
      state_->terminated = true;
      // Buffered chunks are dropped, so a later next returns nothing at once.
      state_->chunks.clear();
      handler = std::move(state_->onTermination);
    }
  }
  state_->changed.notify_all();
  // Called after the lock is released, so the handler may call yield or finish without blocking on
  // this mutex.
  if (handler) handler();
}

std::optional<std::vector<float>> SampleStream::next(std::stop_token stop) {
  if (!state_) return std::nullopt;
  // Registered before the lock is taken: it may run at once, on this thread.
  std::stop_callback wake(stop, [this] {
    std::lock_guard inner(state_->mutex);
    state_->changed.notify_all();
  });
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] {
    // The stop check sits in the predicate so the wake from the stop callback ends the wait. By
    // the order of the checks below, buffered chunks still win over a stop or an error.
    return !state_->chunks.empty() || state_->finished || state_->terminated || stop.stop_requested();
  });
  if (!state_->chunks.empty()) {
    auto chunk = std::move(state_->chunks.front());
    state_->chunks.pop_front();
    return chunk;
  }
  if (state_->terminated) return std::nullopt;
  if (state_->finished) {
    if (state_->error) {
      auto error = std::exchange(state_->error, nullptr);  // thrown once, then the stream is over
      std::rethrow_exception(error);
    }
    return std::nullopt;
  }
  throw CancellationError();
}

}  // namespace velmur_tts
