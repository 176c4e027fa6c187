/*
 * Implements the reading end of a generation. InFlight clears a shared flag when its holder goes
 * away. SpeechStream pulls chunks from the channel receiver and owns the worker threads. next()
 * yields items until an error or the end of the channel, then joins the workers and turns an
 * exception in a worker into one last error item. close(), run by the destructor and by move
 * assignment, drops the receiver before joining, so workers blocked on a full channel fail their
 * send and finish.
 */
#include "synth/stream.hpp"

#include <utility>

namespace vtts::synth {

InFlight& InFlight::operator=(InFlight&& other) noexcept {
  if (this != &other) {
    // The flag this guard already holds is cleared before it takes the other's, so the earlier
    // generation's claim does not stay set.
    release();
    flag_ = std::move(other.flag_);
  }
  return *this;
}

void InFlight::release() noexcept {
  if (!flag_) return;
  // The release store pairs with an acquire claim of the flag, so the next generation sees
  // everything this one wrote before it let go.
  flag_->store(false, std::memory_order_release);
  flag_.reset();
}

SpeechStream::SpeechStream(OutputChannel::Receiver rx, std::vector<WorkerThread> workers,
                           uint32_t sample_rate)
    : rx_(std::move(rx)), workers_(std::move(workers)), sample_rate_(sample_rate) {}

// The moved-from stream keeps no receiver or workers and has done_ set, so its next() returns
// nothing at once and its close() joins nothing.
SpeechStream::SpeechStream(SpeechStream&& other) noexcept
    : rx_(std::exchange(other.rx_, std::nullopt)),
      workers_(std::exchange(other.workers_, std::nullopt)),
      sample_rate_(other.sample_rate_),
      done_(std::exchange(other.done_, true)) {}

SpeechStream& SpeechStream::operator=(SpeechStream&& other) noexcept {
  if (this != &other) {
    close();
    rx_ = std::exchange(other.rx_, std::nullopt);
    workers_ = std::exchange(other.workers_, std::nullopt);
    sample_rate_ = other.sample_rate_;
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

SpeechStream::~SpeechStream() { close(); }

void SpeechStream::close() noexcept {
  // Receiver first: a worker blocked on the full channel ends only once its
  // send fails, so joining with the channel open could wait forever.
  rx_.reset();
  join_workers();
}

bool SpeechStream::join_workers() {
  if (!workers_) return false;
  // workers_ is emptied before any join, so a later call from close() after next() returns false
  // without joining again.
  std::vector<WorkerThread> workers = std::move(*workers_);
  workers_.reset();
  bool panicked = false;
  // join() comes first in the expression, so short-circuiting never skips a worker; every worker
  // is joined even after one has panicked.
  for (WorkerThread& w : workers) panicked = w.join() || panicked;
  return panicked;
}

std::optional<StreamItem> SpeechStream::next() {
  if (done_ || !rx_) return std::nullopt;
  std::optional<StreamItem> item = rx_->recv();
  if (item) {
    if (item->has_value()) return item;
    // An error ends the stream; what was queued behind it goes with the channel.
    done_ = true;
    rx_.reset();
    join_workers();
    return item;
  }
  // This point is reached only when the channel has ended, so a panic is reported after every
  // queued chunk, and done_ makes each later call return nothing.
  done_ = true;
  if (join_workers()) {
    return StreamItem(std::unexpected(Error::from_tensor(
        tensor::Error::msg("a generation worker panicked; the audio is incomplete"))));
  }
  return std::nullopt;
}

}  // namespace vtts::synth
