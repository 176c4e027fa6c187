/*
 * Implements the pipe as a ring buffer over one heap array, guarded by one mutex and one condition
 * variable that every state change notifies. push copies in contiguous runs up to the array's end
 * and waits while the ring is full. read copies out the same way, waits until a single deadline,
 * and turns a timeout into a permanent end. finish ends the pipe from any thread. count_ holds the
 * number of queued samples, because equal read and write indices alone cannot tell an empty ring
 * from a full one.
 */
#include "speech_core/audio_pipe.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace speech_core {

AudioPipe::AudioPipe(std::int64_t capacity, DefaultTimeouts timeouts)
    : capacity_(capacity), timeouts_(timeouts) {
  if (capacity < 1) {
    throw std::invalid_argument(fmt::format("audio pipe capacity {} is below 1 sample", capacity));
  }
  storage_ = std::make_unique<float[]>(static_cast<std::size_t>(capacity));  // zero-filled
}

bool AudioPipe::push(std::span<const float> samples) {
  std::unique_lock lock(mutex_);
  // An empty push queues nothing; it only reports whether the pipe is still open.
  if (samples.empty()) return !ended_;
  const auto total = static_cast<std::int64_t>(samples.size());
  std::int64_t offset = 0;
  for (;;) {
    if (count_ == capacity_) {
      if (ended_) return false;
      condition_.wait(lock);
      continue;
    }
    // Checked again after every wait, because finish or a read timeout may have ended the pipe
    // while this producer slept.
    if (ended_) return false;
    const std::int64_t n =
        std::min({capacity_ - count_, total - offset, capacity_ - writeIndex_});
    std::copy_n(samples.data() + offset, n, storage_.get() + writeIndex_);
    writeIndex_ = (writeIndex_ + n) % capacity_;
    count_ += n;
    // Once set, reads without a time-out use the shorter afterAudio default.
    hasAudio_ = true;
    condition_.notify_all();
    offset += n;
    if (offset == total) return true;
  }
}

AudioPipe::ReadResult AudioPipe::read(float* into, std::int64_t frames,
                                      std::optional<double> timeoutSeconds) {
  std::unique_lock lock(mutex_);
  ReadResult result;
  // Zero or negative frames: no wait, nothing written to into, and the pipe stays open.
  if (frames <= 0) {
    result.complete = ended_ && count_ == 0;
    return result;
  }
  const auto now = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point deadline;
  if (timeoutSeconds) {
    // A huge or non-finite time-out would overflow the clock: cap it at a day.
    const double seconds =
        std::isnan(*timeoutSeconds) ? 0.0 : std::clamp(*timeoutSeconds, 0.0, 86400.0);
    deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
  } else {
    // Chosen once at entry, so a sample arriving during this call does not switch to the other
    // default.
    deadline = now + (hasAudio_ ? timeouts_.afterAudio : timeouts_.beforeAudio);
  }

  std::int64_t copied = 0;
  while (copied < frames) {
    if (count_ == 0 && !ended_) {
      // On timeout the pipe ends and blocked producers are woken to return false. Either way the
      // loop re-tests, so a spurious wake-up simply waits again, and an ended pipe falls through
      // to the padding or draining branches.
      if (condition_.wait_until(lock, deadline) == std::cv_status::timeout) {
        ended_ = true;
        condition_.notify_all();
      }
      continue;
    }
    // Reached only when the pipe has ended and is drained. The remaining frames become silence, so
    // copied can be less than frames.
    if (count_ == 0) {
      std::fill(into + copied, into + frames, 0.0f);
      break;
    }
    const std::int64_t n = std::min({count_, frames - copied, capacity_ - readIndex_});
    std::copy_n(storage_.get() + readIndex_, n, into + copied);
    readIndex_ = (readIndex_ + n) % capacity_;
    count_ -= n;
    copied += n;
    // Frees room, so a producer blocked on a full ring can continue.
    condition_.notify_all();
  }
  result.copied = copied;
  result.complete = ended_ && count_ == 0;
  return result;
}

void AudioPipe::finish(bool discard) {
  std::lock_guard lock(mutex_);
  ended_ = true;
  if (discard) {
    count_ = 0;
    // Realigning the read index with the write index keeps the indices consistent with a count of
    // zero.
    readIndex_ = writeIndex_;
  }
  condition_.notify_all();
}

}  // namespace speech_core
