/*
 * Exercises AudioPipe through single-threaded and two-threaded scenarios. It covers argument
 * checks, ring wrap-around, back-pressure from an oversized push, finish waking a blocked
 * producer, draining and zero padding after an end, and the two default deadlines. Timed cases use
 * kShort, so default deadlines elapse in milliseconds. Threads are std::jthread, so they are
 * joined at scope exit even when an assertion returns early.
 */
#include "speech_core/audio_pipe.hpp"

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace speech_core {
namespace {

using namespace std::chrono_literals;

// Yields n consecutive values from start; ramp(3, 6.0f) is {6, 7, 8}. Order checks compare output
// against such a ramp.
std::vector<float> ramp(int n, float start = 1.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// Short defaults so the default-deadline paths run in milliseconds.
constexpr AudioPipe::DefaultTimeouts kShort{.beforeAudio = 400ms, .afterAudio = 50ms};

TEST(AudioPipe, RefusesCapacityBelowOne) {
  EXPECT_THROW(AudioPipe(0), std::invalid_argument);
  EXPECT_THROW(AudioPipe(-3), std::invalid_argument);
}

TEST(AudioPipe, EmptyPushReportsWhetherThePipeIsOpen) {
  AudioPipe pipe(4);
  // On an open pipe an empty push is true. After finish, empty and non-empty pushes both return
  // false.
  EXPECT_TRUE(pipe.push({}));
  pipe.finish(false);
  EXPECT_FALSE(pipe.push({}));
  const float one = 1.0f;
  EXPECT_FALSE(pipe.push({&one, 1}));
}

TEST(AudioPipe, WrapsAroundTheRingInOrder) {
  // Rounds of 3 in a ring of 5 make the second round wrap: two samples go to slots 3 and 4 and one
  // to slot 0. The reads split the same way.
  AudioPipe pipe(5);
  std::vector<float> got;
  float buf[3];
  for (int round = 0; round < 4; ++round) {
    auto in = ramp(3, static_cast<float>(round * 3));
    ASSERT_TRUE(pipe.push(in));
    auto r = pipe.read(buf, 3, 1.0);
    ASSERT_EQ(r.copied, 3);
    EXPECT_FALSE(r.complete);
    got.insert(got.end(), buf, buf + 3);
  }
  EXPECT_EQ(got, ramp(12, 0.0f));
}

TEST(AudioPipe, PushLargerThanCapacityBlocksUntilTheReaderMakesRoom) {
  // 100 samples through a ring of 8: the producer's single push returns true only after the reader
  // has drained enough rounds for every sample to be queued.
  AudioPipe pipe(8);
  const auto in = ramp(100);
  std::atomic<bool> pushed{false};
  std::jthread producer([&] {
    EXPECT_TRUE(pipe.push(in));
    pushed = true;
  });
  std::vector<float> got;
  float buf[7];
  while (got.size() < in.size()) {
    // Ask for no more than remains, or the last read waits out its deadline.
    const auto want = std::min<std::int64_t>(7, static_cast<std::int64_t>(in.size() - got.size()));
    // Each read may gather samples across several producer wake-ups before it returns want
    // samples.
    auto r = pipe.read(buf, want, 5.0);
    ASSERT_EQ(r.copied, want);
    got.insert(got.end(), buf, buf + r.copied);
  }
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(got, in);
}

TEST(AudioPipe, FinishWakesABlockedProducerWithFalse) {
  for (bool discard : {false, true}) {
    SCOPED_TRACE(discard);
    AudioPipe pipe(4);
    ASSERT_TRUE(pipe.push(ramp(4)));  // full: the producer below blocks at once
    std::atomic<int> result{-1};
    std::jthread producer([&] { result = pipe.push(ramp(6, 5.0f)) ? 1 : 0; });
    // Gives the producer time to block in push; result still at -1 shows it has not returned.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(result, -1);
    pipe.finish(discard);
    producer.join();
    EXPECT_EQ(result, 0);
    float buf[6];
    // A zero time-out never waits. The pipe has ended, so the read returns at once with whatever
    // finish left queued.
    auto r = pipe.read(buf, 6, 0.0);
    EXPECT_TRUE(r.complete);
    if (discard) {
      EXPECT_EQ(r.copied, 0);
    } else {
      EXPECT_EQ(r.copied, 4);  // queued before the end: still readable
      EXPECT_EQ((std::vector<float>(buf, buf + 4)), ramp(4));
    }
    // Frames past copied are zero padding, even when nothing was copied.
    for (auto i = r.copied; i < 6; ++i) EXPECT_EQ(buf[i], 0.0f);
  }
}

TEST(AudioPipe, FinishKeepingSamplesDrainsThemThenPadsWithZeros) {
  AudioPipe pipe(16);
  ASSERT_TRUE(pipe.push(ramp(5)));
  pipe.finish(false);
  pipe.finish(false);  // harmless again
  float buf[4];
  auto r = pipe.read(buf, 4);
  EXPECT_EQ(r.copied, 4);
  // Not complete: the pipe has ended but one sample is still queued.
  EXPECT_FALSE(r.complete);
  // Refilled with 9 so the check below proves the padding writes zeros.
  std::fill(std::begin(buf), std::end(buf), 9.0f);
  r = pipe.read(buf, 4);
  EXPECT_EQ(r.copied, 1);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ((std::vector<float>(buf, buf + 4)), (std::vector<float>{5, 0, 0, 0}));
}

TEST(AudioPipe, ZeroFramesNeitherWaitsNorFills) {
  AudioPipe pipe(4, kShort);
  float sentinel = 7.0f;
  const auto start = std::chrono::steady_clock::now();
  // A read that waited would take the 400 ms default here; finishing well under that shows zero
  // frames return at once.
  auto r = pipe.read(&sentinel, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(r.copied, 0);
  // Not complete because the pipe never ended; a zero-frame read does not end it.
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(sentinel, 7.0f);
  EXPECT_TRUE(pipe.push(ramp(1)));  // the pipe is still open
}

TEST(AudioPipe, DefaultDeadlineIsLongerBeforeTheFirstSample) {
  // Fresh pipe: the "before audio" deadline applies and ending is final.
  AudioPipe fresh(4, kShort);
  float buf[2] = {9, 9};
  auto start = std::chrono::steady_clock::now();
  // Nothing was ever pushed, so the read waits out beforeAudio, and the timeout ends the pipe.
  auto r = fresh.read(buf, 2);
  const auto waitedFresh = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waitedFresh, kShort.beforeAudio);
  EXPECT_EQ(r.copied, 0);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(buf[0], 0.0f);
  EXPECT_EQ(buf[1], 0.0f);
  EXPECT_FALSE(fresh.push(ramp(1)));  // a stalled producer cannot revive it

  // After one sample the shorter deadline applies.
  AudioPipe started(4, kShort);
  ASSERT_TRUE(started.push(ramp(1)));
  // Drains the only sample: hasAudio_ stays set while the ring is empty again.
  ASSERT_EQ(started.read(buf, 1).copied, 1);
  start = std::chrono::steady_clock::now();
  r = started.read(buf, 2);
  const auto waitedStarted = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waitedStarted, kShort.afterAudio);
  // Shorter than beforeAudio, which shows the afterAudio default applied.
  EXPECT_LT(waitedStarted, kShort.beforeAudio);
  EXPECT_TRUE(r.complete);
}

TEST(AudioPipe, PartialReadThenTimeoutKeepsWhatArrived) {
  AudioPipe pipe(16, kShort);
  ASSERT_TRUE(pipe.push(ramp(3)));
  float buf[8];
  std::fill(std::begin(buf), std::end(buf), 9.0f);
  // One deadline for the whole call, not renewed by partial progress.
  auto r = pipe.read(buf, 8, 0.05);
  // The 3 queued samples come out and the remaining 5 frames are padded once the 50 ms deadline
  // passes.
  EXPECT_EQ(r.copied, 3);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ((std::vector<float>(buf, buf + 8)), (std::vector<float>{1, 2, 3, 0, 0, 0, 0, 0}));
  // The timeout ended the pipe, so later pushes fail.
  EXPECT_FALSE(pipe.push(ramp(1)));
}

TEST(AudioPipe, ReadIsWokenBySamplesAndByFinish) {
  AudioPipe pipe(8);
  std::jthread producer([&] {
    std::this_thread::sleep_for(20ms);
    // This push wakes the waiting read, which copies 2 samples and waits again; finish then wakes
    // it to pad and return.
    pipe.push(ramp(2));
    std::this_thread::sleep_for(20ms);
    pipe.finish(false);
  });
  float buf[4];
  auto r = pipe.read(buf, 4, 10.0);  // returns long before its deadline
  EXPECT_EQ(r.copied, 2);
  EXPECT_TRUE(r.complete);
}

TEST(AudioPipe, StreamsAcrossThreadsWithoutLossOrReordering) {
  // Producer and consumer with mismatched chunk sizes and a small ring; TSan
  // runs this too.
  AudioPipe pipe(37);
  const auto in = ramp(20000);
  std::jthread producer([&] {
    for (std::size_t at = 0; at < in.size(); at += 113) {
      const auto n = std::min<std::size_t>(113, in.size() - at);
      ASSERT_TRUE(pipe.push({in.data() + at, n}));
    }
    // finish(false) keeps the queued tail, so the reader drains it before seeing complete.
    pipe.finish(false);
  });
  std::vector<float> got;
  float buf[61];
  for (;;) {
    // complete is true only after finish and a full drain, so stopping on it loses no sample.
    auto r = pipe.read(buf, 61, 10.0);
    got.insert(got.end(), buf, buf + r.copied);
    if (r.complete) break;
  }
  EXPECT_EQ(got, in);
}

}  // namespace
}  // namespace speech_core
