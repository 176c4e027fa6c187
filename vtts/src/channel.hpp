#pragma once
// A queue of items between threads: any number of sending ends, one receiving
// end, bounded or unbounded.
//
//   auto [tx, rx] = Channel<Item>::bounded(4);
//
// - send blocks while a bounded channel holds its capacity, and fails at once
//   (giving the item back) when the receiving end is gone;
// - destroying the receiving end discards what is queued and wakes every
//   blocked sender;
// - recv blocks until an item arrives and reports disconnection only when every
//   sending end is gone and nothing is queued;
// - try_recv answers at once: an item, Empty or Disconnected; the would-wait
//   probes let a thread do other work until a send or recv would go through.
// Sending ends are copyable (each copy is one more sender); the receiving end
// is move-only. A moved-from end is inert: its operations fail, its destruction
// does nothing.
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vtts {

enum class TryRecvError { Empty, Disconnected };

template <typename T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable readable;  // an item arrived or the last sender left
    std::condition_variable writable;  // room appeared or the receiver left
    std::deque<T> queue;
    std::size_t capacity = 0;  // 0: unbounded
    std::size_t senders = 1;
    bool receiver_alive = true;

    bool full() const { return capacity != 0 && queue.size() >= capacity; }
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
      if (state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
      }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { release(); }

    // Queues the item, waiting while the channel is full. When the receiving
    // end is gone (before or during the wait) the item comes back unsent.
    [[nodiscard]] std::expected<void, T> send(T item) {
      if (!state_) return std::unexpected(std::move(item));
      std::unique_lock lock(state_->mutex);
      state_->writable.wait(lock, [&] { return !state_->receiver_alive || !state_->full(); });
      if (!state_->receiver_alive) return std::unexpected(std::move(item));
      state_->queue.push_back(std::move(item));
      lock.unlock();
      state_->readable.notify_one();
      return {};
    }

    // Whether a send now would wait for room (a moment later it may not).
    bool send_would_wait() const {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      return state_->receiver_alive && state_->full();
    }

    // Gives up this sending end now (as destruction would).
    void reset() noexcept { release(); }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void release() noexcept {
      if (!state_) return;
      bool last;
      {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
      }
      if (last) state_->readable.notify_all();
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next item, waiting for one; nullopt once every sender is gone and
    // the queue is drained.
    [[nodiscard]] std::optional<T> recv() {
      if (!state_) return std::nullopt;
      std::unique_lock lock(state_->mutex);
      state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
      if (state_->queue.empty()) return std::nullopt;
      return pop(lock);
    }

    // The next item if one is queued, without waiting.
    [[nodiscard]] std::expected<T, TryRecvError> try_recv() {
      if (!state_) return std::unexpected(TryRecvError::Disconnected);
      std::unique_lock lock(state_->mutex);
      if (state_->queue.empty()) {
        return std::unexpected(state_->senders == 0 ? TryRecvError::Disconnected
                                                    : TryRecvError::Empty);
      }
      return pop(lock);
    }

    // Whether recv now would wait for an item (a moment later it may not).
    bool recv_would_wait() const {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      return state_->queue.empty() && state_->senders != 0;
    }

    // Closes the channel from the receiving side now (as destruction would).
    void reset() noexcept { release(); }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    T pop(std::unique_lock<std::mutex>& lock) {
      T item = std::move(state_->queue.front());
      state_->queue.pop_front();
      lock.unlock();
      state_->writable.notify_one();
      return item;
    }

    void release() noexcept {
      if (!state_) return;
      std::deque<T> dropped;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->queue);
      }
      state_->writable.notify_all();
      state_.reset();
      // `dropped` is destroyed here, outside the lock: an item's destructor may
      // itself touch a channel.
    }

    std::shared_ptr<State> state_;
  };

  // capacity >= 1: a send waits while `capacity` items are queued.
  static std::pair<Sender, Receiver> bounded(std::size_t capacity) {
    assert(capacity > 0);
    auto state = std::make_shared<State>();
    state->capacity = capacity;
    return {Sender(state), Receiver(state)};
  }

  static std::pair<Sender, Receiver> unbounded() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(std::move(state))};
  }
};

}  // namespace vtts
