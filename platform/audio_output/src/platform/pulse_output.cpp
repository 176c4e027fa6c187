/*
 * Plays scheduled buffers through libpulse-simple on a writer thread that start() launches. The
 * public calls change shared state under mutex_ (the queue, playing_, quitting_ and a generation
 * counter); play, schedule and the destructor also notify wake_. run() takes whole buffers off the
 * queue and writes them in 10 ms pieces with the lock released; a new generation, from stop() or
 * the destructor, cuts the current buffer at the next piece and makes the thread flush the server.
 */
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include "platform/audio_output.hpp"

namespace platform::audio {
namespace {

// libpulse-simple calls block, so one owned thread writes the queue to the
// server in 10 ms pieces and notices a stop between pieces; a stop also
// flushes what the server holds, so playback goes silent at once.
class PulseOutput final : public AudioOutput {
 public:
  PulseOutput(std::string applicationName, int sampleRateHz)
      : applicationName_(std::move(applicationName)), sampleRateHz_(sampleRateHz) {}

  ~PulseOutput() override {
    {
      std::lock_guard lock(mutex_);
      quitting_ = true;
      queued_.clear();
      ++generation_;
    }
    wake_.notify_all();
    // Joined before the stream is freed, because run() keeps writing to stream_ until it returns.
    if (writer_.joinable()) writer_.join();
    if (stream_) pa_simple_free(stream_);
  }

  void start() override {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(sampleRateHz_), 1};
    // A short server buffer (100 ms) and no prebuffering: a buffer starts
    // playing as it arrives, and a stop has little queued audio to discard.
    pa_buffer_attr attr;
    // A value of -1 leaves that field to the server's default.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // Bytes for a tenth of a second of mono float: at 24000 Hz, 2400 samples times 4 bytes is
    // 9600.
    attr.tlength = static_cast<std::uint32_t>(sampleRateHz_ / 10 * sizeof(float));
    attr.prebuf = 0;
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    stream_ = pa_simple_new(nullptr, applicationName_.c_str(), PA_STREAM_PLAYBACK, nullptr,
                            "preview", &spec, nullptr, &attr, &error);
    if (stream_ == nullptr) {
      throw AudioOutputError(fmt::format("pa_simple_new: {}", pa_strerror(error)));
    }
    // The writer starts only after the stream exists, so run() never sees a null stream_.
    writer_ = std::thread([this] { run(); });
    pthread_setname_np(writer_.native_handle(), "audio-out");
  }

  void play() override {
    {
      std::lock_guard lock(mutex_);
      playing_ = true;
    }
    wake_.notify_all();
  }

  void schedule(std::vector<float> samples) override {
    {
      std::lock_guard lock(mutex_);
      queued_.push_back(std::move(samples));
    }
    wake_.notify_all();
  }

  void stop() override {
    std::lock_guard lock(mutex_);
    playing_ = false;
    queued_.clear();
    ++generation_;
  }

 private:
  void run() {
    // A piece is a hundredth of a second, at least one sample: 240 samples at 24000 Hz.
    const std::size_t piece = static_cast<std::size_t>(std::max(1, sampleRateHz_ / 100));
    std::unique_lock lock(mutex_);
    // The last generation handled; a different generation_ means a stop has come since.
    std::uint64_t flushed = generation_;
    for (;;) {
      wake_.wait(lock, [&] { return quitting_ || generation_ != flushed || (playing_ && !queued_.empty()); });
      if (quitting_) return;
      // A stop wins over playing: the flush runs with the lock released because the call blocks,
      // and the loop then re-checks every condition.
      if (generation_ != flushed) {
        flushed = generation_;
        lock.unlock();
        int error = 0;
        pa_simple_flush(stream_, &error);
        lock.lock();
        continue;
      }
      std::vector<float> buffer = std::move(queued_.front());
      queued_.pop_front();
      // Remembered so a stop during this buffer ends it at the next piece; the next pass then sees
      // the new generation and flushes.
      const std::uint64_t generation = generation_;
      for (std::size_t at = 0; at < buffer.size(); at += piece) {
        if (generation_ != generation || quitting_) break;
        const std::size_t n = std::min(piece, buffer.size() - at);
        lock.unlock();
        int error = 0;
        pa_simple_write(stream_, buffer.data() + at, n * sizeof(float), &error);
        lock.lock();
      }
    }
  }

  std::string applicationName_;
  int sampleRateHz_;
  pa_simple* stream_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::vector<float>> queued_;
  // Counts stops; the destructor raises it too.
  std::uint64_t generation_ = 0;
  bool playing_ = false;
  bool quitting_ = false;
  std::thread writer_;
};

}  // namespace

std::unique_ptr<AudioOutput> makePulseOutput(std::string applicationName, int sampleRateHz) {
  return std::make_unique<PulseOutput>(std::move(applicationName), sampleRateHz);
}

}  // namespace platform::audio
