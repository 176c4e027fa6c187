#pragma once
// What the generation workers share: the frame channel's items, the per-chunk
// end-of-speech and frame-budget rule, the latency-compensated post chain and
// the copy-out of decoded PCM.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <utility>
#include <variant>

#include "channel.hpp"
#include "comp/chain.hpp"
#include "error.hpp"
#include "synth/stream.hpp"
#include "tensor/result.hpp"
#include "tensor/thread_pool.hpp"
#include "tensor/tensor.hpp"

namespace vtts::synth {

// Frame channel items, backbone thread to decoder thread.
struct Latent {
  tensor::Tensor value;  // (1, 1, ldim); shares the step result's data
};
// The chunk's last latent has been sent: the decoder restarts its codec state.
struct ChunkEnd {};
using Frame = std::variant<Latent, ChunkEnd>;
using FrameChannel = Channel<Frame>;
inline constexpr std::size_t frame_channel_capacity = 16;
// Most latents the decoder joins into one decode; equal to the frame channel's capacity.
inline constexpr std::size_t decode_batch_max = frame_channel_capacity;

// The decoder's one-time signal that its first PCM item is out.
struct FirstAudio {};
using FirstAudioChannel = Channel<FirstAudio>;

// Releases what `x` holds now (a guard, a channel end, a share), for workers
// that must release their items in a fixed order.
template <class T>
void release(T& x) noexcept {
  [[maybe_unused]] T gone = std::move(x);
}

// Waits of the two-thread mode. While one generating thread waits for the
// other, it runs tasks of the other's tensor operations (the backbone thread
// holds a worker lease, so those tasks have no pool worker to go to). When
// there have been none for a while (the other thread in a serial stretch) it
// naps until the next one is published or the other thread has done what the
// wait is for (each side calls tensor::wake_helpers() after its channel
// operations), and after a run of naps with nothing to help with it leaves the
// rest of the wait to a plain blocking call: a stream read at the speed of
// playback keeps both threads waiting most of the time.
namespace detail {

// The operations of a step or a decode follow each other within microseconds.
inline constexpr std::chrono::microseconds help_idle_first{1000};
inline constexpr std::chrono::microseconds help_idle_after_nap{100};
inline constexpr std::chrono::microseconds help_nap{2000};
inline constexpr int help_naps_max = 10;

// Returns when ready() holds or the waiting should go on blocking.
template <class Ready>
void wait_helping(const Ready& ready) {
  for (int naps = 0;; ++naps) {
    if (tensor::help_until(ready, naps == 0 ? help_idle_first : help_idle_after_nap)) return;
    if (naps == help_naps_max) return;
    tensor::nap_until_work(help_nap);
  }
}

}  // namespace detail

template <class T>
std::expected<void, T> send_helping(typename Channel<T>::Sender& tx, T item) {
  detail::wait_helping([&] { return !tx.send_would_wait(); });
  auto sent = tx.send(std::move(item));
  tensor::wake_helpers();
  return sent;
}

template <class T>
std::optional<T> recv_helping(typename Channel<T>::Receiver& rx) {
  detail::wait_helping([&] { return !rx.recv_would_wait(); });
  auto item = rx.recv();
  tensor::wake_helpers();
  return item;
}

// The frame rule of one chunk: the frame that first reports the end of speech
// is followed by exactly `extra_frames` more, and no chunk produces more than
// its frame budget of frames.
class ChunkFrames {
 public:
  ChunkFrames(std::size_t frame_budget, std::size_t extra_frames) noexcept
      : frames_left_(frame_budget), extra_frames_(extra_frames) {}

  // A budget of 0: the chunk produces no frame.
  bool is_spent() const noexcept { return frames_left_ == 0; }

  // Counts one produced frame that reported `eos`; true while the chunk goes on.
  bool next(bool eos) noexcept {
    if (!eos_seen_ && eos) {
      eos_seen_ = true;
      extra_left_ = extra_frames_;
    }
    if (eos_seen_) {
      if (extra_left_ == 0) return false;
      --extra_left_;
    }
    return --frames_left_ != 0;
  }

 private:
  std::size_t frames_left_;
  std::size_t extra_frames_;
  std::size_t extra_left_ = 0;
  bool eos_seen_ = false;
};

// The generation's post chain with its latency removed over the whole stream:
// the first `latency` processed samples are dropped, and flush() pushes that
// many zeros through to release the delayed tail, so T decoded samples come out
// as exactly T samples. Never reset between chunks.
class CompensatedChain {
 public:
  explicit CompensatedChain(comp::Chain chain) noexcept
      : chain_(std::move(chain)), latency_(chain_.latency()), to_drop_(latency_) {}

  // Processes `samples` in place and removes what still falls in the leading
  // latency; the rest (possibly nothing) stays in `samples`.
  void process(Pcm& samples);

  // The delayed tail once the decoded audio has ended: latency - (samples still
  // to drop) samples, or nothing when no decoded sample entered the chain.
  std::optional<Pcm> flush();

  std::size_t latency() const noexcept { return latency_; }
  std::size_t samples_to_drop() const noexcept { return to_drop_; }

 private:
  comp::Chain chain_;
  std::size_t latency_;
  std::size_t to_drop_;
};

// The mono samples of batch entry 0 of decoded PCM (batch, channels, samples).
[[nodiscard]] tensor::Result<Pcm> first_entry_samples(const tensor::Tensor& pcm);

// `samples` decoded from `frames` latents, the first of them frame `first_frame`
// of the generation: an error naming the frame of the first NaN or infinity.
// Non-finite weights or voices otherwise give a stream of NaN that reads as success.
[[nodiscard]] Result<void> check_finite_audio(const Pcm& samples, std::size_t first_frame, std::size_t frames);

}  // namespace vtts::synth
