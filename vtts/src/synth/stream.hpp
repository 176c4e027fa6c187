#pragma once
// The caller's side of one generation: an iterator over PCM chunks (or one
// error) arriving from the generation's worker threads over a bounded channel,
// owning those threads. Destroying the stream cancels the generation: it
// closes the channel, so every worker's next send fails and it ends, and then
// joins them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "channel.hpp"
#include "error.hpp"
#include "worker_thread.hpp"

namespace vtts::synth {

// Mono 32-bit float samples; a chunk may be empty.
using Pcm = std::vector<float>;
// What travels on a generation's output channel: a PCM chunk or an error.
using StreamItem = Result<Pcm>;
using OutputChannel = Channel<StreamItem>;
// Capacity of a generation's output channel.
inline constexpr std::size_t output_channel_capacity = 4;

// Holds a session's in-flight flag for one generation; destroying it clears the
// flag (release ordering), which lets the session start the next generation.
class InFlight {
 public:
  // `flag` was just set to true by this generation's claim.
  explicit InFlight(std::shared_ptr<std::atomic<bool>> flag) noexcept : flag_(std::move(flag)) {}
  InFlight(InFlight&& other) noexcept = default;
  InFlight& operator=(InFlight&& other) noexcept;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { release(); }

 private:
  void release() noexcept;
  std::shared_ptr<std::atomic<bool>> flag_;
};

class SpeechStream {
 public:
  // `workers` in join order (backbone thread first in the two-thread mode).
  SpeechStream(OutputChannel::Receiver rx, std::vector<WorkerThread> workers, uint32_t sample_rate);
  SpeechStream(SpeechStream&& other) noexcept;
  SpeechStream& operator=(SpeechStream&& other) noexcept;
  SpeechStream(const SpeechStream&) = delete;
  SpeechStream& operator=(const SpeechStream&) = delete;
  // Closes the channel, then waits for every worker (a panic found here is not
  // reported).
  ~SpeechStream();

  // The next chunk, in the order the workers sent them; blocks while none is
  // queued and a worker still runs. After an error item, or once the workers
  // have finished and everything was read, the stream has ended: no item, at
  // once, from then on. A worker that ended by an exception is reported, after
  // what was queued, as the Tensor error "a generation worker panicked; the
  // audio is incomplete".
  [[nodiscard]] std::optional<StreamItem> next();

  // Samples per second of every chunk.
  uint32_t sample_rate() const noexcept { return sample_rate_; }

  // Input iteration: for (StreamItem& item : stream) { ... }
  struct End {};
  class Iterator {
   public:
    StreamItem& operator*() { return *item_; }
    Iterator& operator++() {
      item_ = stream_->next();
      return *this;
    }
    bool operator==(End) const { return !item_; }

   private:
    friend class SpeechStream;
    explicit Iterator(SpeechStream* s) : stream_(s), item_(s->next()) {}
    SpeechStream* stream_;
    std::optional<StreamItem> item_;
  };
  Iterator begin() { return Iterator(this); }
  End end() { return {}; }

 private:
  void close() noexcept;
  // Joins every worker in order; true when one of them ended by an exception.
  bool join_workers();

  std::optional<OutputChannel::Receiver> rx_;
  std::optional<std::vector<WorkerThread>> workers_;
  uint32_t sample_rate_ = 0;
  bool done_ = false;
};

}  // namespace vtts::synth
