/*
 * Tests VelmurPlayer against RecordingOutput, a fake output that logs each call by name into a
 * shared Log. While marked playing, it also appends scheduled samples to that Log, so the tests
 * check both call order and what would be heard. The last tests cover SampleStream: ending it from
 * the consumer side, and cancelling a waiting next through a stop token.
 */
#include "velmur_tts/velmur_player.hpp"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "velmur_tts/velmur_error.hpp"

namespace velmur_tts {
namespace {

// Records what the player does to its output.
class RecordingOutput : public platform::audio::AudioOutput {
 public:
  // The test and the output share this Log through a shared_ptr, so it outlives the player that
  // owns the output. The mutex guards every field because the player's async play thread writes
  // them too.
  struct Log {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<float> played;
    bool playing = false;
  };
  explicit RecordingOutput(std::shared_ptr<Log> log, bool failStart = false)
      : log_(std::move(log)), failStart_(failStart) {}
  void start() override {
    if (failStart_) throw platform::audio::AudioOutputError("no device");
    note("start");
  }
  void play() override {
    note("play");
    std::lock_guard lock(log_->mutex);
    log_->playing = true;
  }
  void stop() override {
    note("stop");
    std::lock_guard lock(log_->mutex);
    log_->playing = false;
  }
  void schedule(std::vector<float> samples) override {
    note("schedule " + std::to_string(samples.size()));
    std::lock_guard lock(log_->mutex);
    // Samples scheduled while stopped are left out of played, so played holds only what a running
    // output would sound.
    if (log_->playing) log_->played.insert(log_->played.end(), samples.begin(), samples.end());
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(log_->mutex);
    log_->calls.push_back(std::move(call));
  }
  std::shared_ptr<Log> log_;
  bool failStart_;
};

TEST(VelmurPlayer, SchedulesChunksBackToBackAndKeepsPlayingAfterStop) {
  auto log = std::make_shared<RecordingOutput::Log>();
  {
    VelmurPlayer player(false, std::make_unique<RecordingOutput>(log));
    player.enqueue(std::vector<float>{1, 2});
    player.enqueue(std::vector<float>{});
    player.enqueue(std::vector<float>{3});
    player.stop();
    player.enqueue(std::vector<float>{4});
  }
  // The empty chunk makes no schedule call. stop is followed by play from VelmurPlayer::stop, and
  // the final stop comes from the destructor at the end of the block.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"start", "play", "schedule 2", "schedule 1", "stop",
                                                   "play", "schedule 1", "stop"}));
  // 4 is recorded because the play issued inside stop() set playing again.
  EXPECT_EQ(log->played, (std::vector<float>{1, 2, 3, 4}));
}

TEST(VelmurPlayer, AnOutputThatCannotStartFailsTheConstructor) {
  auto log = std::make_shared<RecordingOutput::Log>();
  // start throws before play is ever called, so the exception leaves the constructor.
  EXPECT_THROW(VelmurPlayer(false, std::make_unique<RecordingOutput>(log, true)),
               platform::audio::AudioOutputError);
}

TEST(VelmurPlayer, PlaysAStreamSkippingEmptyChunksAndPassesItsError) {
  auto log = std::make_shared<RecordingOutput::Log>();
  VelmurPlayer player(false, std::make_unique<RecordingOutput>(log));
  {
    auto [stream, continuation] = SampleStream::make();
    auto done = player.play(std::move(stream));
    std::jthread producer([c = continuation] {
      c.yield({1, 2, 3});
      c.yield({});
      c.yield({4});
      c.finish();
    });
    // get returns once the producer's finish has ended the stream and every chunk has been
    // enqueued.
    done.get();
  }
  {
    auto [stream, continuation] = SampleStream::make();
    // The chunk and the error are both queued before play begins, so the consumer first reads 5
    // and then receives the error through the future.
    continuation.yield({5});
    continuation.finish(std::make_exception_ptr(VelmurError("engine failed")));
    auto done = player.play(std::move(stream));
    try {
      done.get();
      ADD_FAILURE() << "no error";
    } catch (const VelmurError& e) {
      EXPECT_EQ(e.description(), "engine failed");
    }
  }
  std::lock_guard lock(log->mutex);
  EXPECT_EQ(log->played, (std::vector<float>{1, 2, 3, 4, 5}));  // scheduled before the error
  // The empty yield in the first stream never turns into a zero-length schedule.
  EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "schedule 0"), 0);
}

TEST(SampleStream, ConsumerEndingRunsTheTerminationHandlerOnce) {
  int stops = 0;
  {
    auto [stream, continuation] = SampleStream::make();
    continuation.onTermination([&] { ++stops; });
    EXPECT_TRUE(continuation.yield({1}));
    // After terminate, yield returns false and next reports the end. The termination handler runs
    // exactly once, when the stream is ended.
    stream.terminate();
    EXPECT_FALSE(continuation.yield({2}));
    EXPECT_FALSE(stream.next().has_value());
  }
  EXPECT_EQ(stops, 1);
  {
    auto [stream, continuation] = SampleStream::make();
    continuation.onTermination([&] { ++stops; });
    continuation.finish();  // finished first: releasing the consumer stops nothing
  }
  EXPECT_EQ(stops, 1);
}

TEST(SampleStream, StopTokenEndsAWaitingConsumer) {
  auto [stream, continuation] = SampleStream::make();
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_THROW(stream.next(stop.get_token()), CancellationError);
  EXPECT_THROW(stream.next(stop.get_token()), CancellationError);  // already stopped: no deadlock
}

}  // namespace
}  // namespace velmur_tts
