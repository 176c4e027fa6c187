#include "platform/dispatch.hpp"

#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::dispatch {
namespace {

TEST(SerialQueue, RunsBlocksInOrderOnOneThreadAndSurvivesAThrowingBlock) {
  SerialQueue queue("test-queue");
  std::latch hold(1);
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::promise<void> done;
  queue.async([&] { hold.wait(); });
  for (int i = 0; i < 50; ++i) {
    queue.async([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
    if (i == 10) queue.async([] { throw std::runtime_error("block failed"); });
  }
  queue.async([&] { done.set_value(); });
  hold.count_down();
  done.get_future().get();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  for (auto t : threads) EXPECT_EQ(t, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(SerialQueue, ReleasedFromItsOwnThreadStillRunsWhatWasSubmitted) {
  auto queue = std::make_shared<SerialQueue>("test-queue");
  std::promise<void> last;
  auto* q = queue.get();
  // The second block drops the only reference while two more are queued.
  std::latch submitted(1);
  q->async([&submitted] { submitted.wait(); });
  q->async([&queue] { queue.reset(); });
  q->async([] {});
  q->async([&last] { last.set_value(); });
  submitted.count_down();
  last.get_future().get();
  EXPECT_EQ(queue, nullptr);
}

TEST(StartTask, RunsTheBodyOnAThreadOfItsOwn) {
  std::promise<std::thread::id> ran;
  startTask("test-task", [&ran] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
  // A failing body ends only its own thread.
  startTask("test-task", [] { throw std::runtime_error("task failed"); });
  std::promise<void> again;
  startTask("test-task", [&again] { again.set_value(); });
  again.get_future().get();
}

// A program's end: threads that end are waited for and joined; one in a call
// that does not return, and a queue someone still holds, are named instead.
TEST(FinishThreads, WaitsForThreadsThatEndAndNamesThoseThatCannot) {
  using ::testing::Contains;
  using ::testing::Not;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> started;
  startTask("test-stuck", [gate, &started] {
    started.set_value();
    gate.wait();
  });
  started.get_future().wait();
  auto queue = std::make_unique<SerialQueue>("test-held");
  std::promise<void> ran;
  queue->async([&ran] { ran.set_value(); });
  ran.get_future().wait();

  auto running = finishThreads(std::chrono::milliseconds(100));
  EXPECT_THAT(running, Contains("test-stuck"));
  EXPECT_THAT(running, Contains("test-held"));
  // The queue was not closed behind its owner's back: it still runs blocks.
  std::promise<void> again;
  queue->async([&again] { again.set_value(); });
  again.get_future().wait();

  release.set_value();
  queue.reset();
  running = finishThreads(std::chrono::minutes(2));
  EXPECT_THAT(running, Not(Contains("test-stuck")));
  EXPECT_THAT(running, Not(Contains("test-held")));
  EXPECT_TRUE(running.empty());
}

}  // namespace
}  // namespace platform::dispatch
