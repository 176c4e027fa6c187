#pragma once
// Bounded single-producer, single-consumer queue of float samples between the
// task generating a request's audio and the audio render thread. push blocks
// while full (back-pressure on generation); read waits with a deadline and pads
// with silence once the pipe has ended. Ending is final: a pipe serves one
// request. push has no time-out, so whoever stops reading must call
// finish(true), or a producer blocked on a full pipe waits forever.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace speech_core {

// How long a read without an explicit time-out waits: before any sample was
// ever pushed (the engine may still be loading) and afterwards.
struct AudioPipeTimeouts {
  std::chrono::nanoseconds beforeAudio = std::chrono::seconds(20);
  std::chrono::nanoseconds afterAudio = std::chrono::seconds(5);
};

class AudioPipe {
 public:
  static constexpr int sampleRate = 24000;

  using DefaultTimeouts = AudioPipeTimeouts;

  struct ReadResult {
    std::int64_t copied = 0;  // real samples copied; the rest of the frames are zeros
    bool complete = false;    // ended and drained
  };

  // capacity >= 1, else std::invalid_argument.
  explicit AudioPipe(std::int64_t capacity, DefaultTimeouts timeouts = {});
  AudioPipe(const AudioPipe&) = delete;
  AudioPipe& operator=(const AudioPipe&) = delete;

  // True when every sample was queued; false when the pipe ended first (the
  // producer should stop generating). Blocks while the pipe is full.
  bool push(std::span<const float> samples);

  // into holds at least frames floats. Waits at most until one deadline fixed at
  // entry: now + timeoutSeconds, or the default for the pipe's state. A wait
  // that times out ends the pipe for good.
  ReadResult read(float* into, std::int64_t frames, std::optional<double> timeoutSeconds = {});

  // Ends the pipe; with discard also drops every queued sample. Wakes a producer
  // blocked in push (which then returns false). Idempotent, any thread.
  void finish(bool discard);

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::unique_ptr<float[]> storage_;
  std::int64_t readIndex_ = 0;
  std::int64_t writeIndex_ = 0;
  std::int64_t count_ = 0;
  bool ended_ = false;
  bool hasAudio_ = false;
  const std::int64_t capacity_;
  const DefaultTimeouts timeouts_;
};

}  // namespace speech_core
