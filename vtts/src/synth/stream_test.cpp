/*
 * Tests SpeechStream against fake generations whose worker bodies write to a real bounded channel.
 * They cover chunk order and the end of the stream, an error as the last item, a worker exception
 * reported after the queued audio, and cancellation by destroying the stream. Generation::start
 * claims the shared in-flight flag the way a session would and gives the InFlight guard to the
 * first worker. Each test can then check that the flag clears once that worker's thread is over.
 */
#include "synth/stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <vector>

namespace {

using namespace vtts::synth;
using vtts::Error;
using vtts::WorkerThread;

constexpr std::string_view kPanicText = "a generation worker panicked; the audio is incomplete";

// A fake generation: each body gets its own sending end of the output channel.
struct Generation {
  std::shared_ptr<std::atomic<bool>> in_flight = std::make_shared<std::atomic<bool>>(false);

  // Claims the flag like a session would; the first body holds the guard.
  SpeechStream start(std::vector<std::function<void(OutputChannel::Sender&)>> bodies) {
    bool idle = false;
    // The claim fails while an earlier stream's guard still holds the flag, so starting a second
    // generation also checks that the first one let go.
    EXPECT_TRUE(in_flight->compare_exchange_strong(idle, true, std::memory_order_acquire));
    auto [tx, rx] = OutputChannel::bounded(output_channel_capacity);
    std::vector<WorkerThread> workers;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      std::optional<InFlight> guard;
      // Only the first worker gets the guard; the flag is cleared when that lambda, and the guard
      // it captures, is destroyed as its thread ends.
      if (i == 0) guard.emplace(in_flight);
      auto w = WorkerThread::spawn(
          "vtts-fake", [body = std::move(bodies[i]), tx = tx, guard = std::move(guard)]() mutable {
            body(tx);
          });
      EXPECT_TRUE(w);
      workers.push_back(std::move(*w));
    }
    return SpeechStream(std::move(rx), std::move(workers), 24000);
  }
};

std::function<void(OutputChannel::Sender&)> sends(std::vector<Pcm> chunks) {
  return [chunks](OutputChannel::Sender& tx) {
    for (const Pcm& c : chunks) {
      // The first failed send means the stream dropped its receiver, so the body stops there
      // instead of blocking.
      if (!tx.send(c)) return;
    }
  };
}

// Sends until the stream is gone.
void sends_forever(OutputChannel::Sender& tx) {
  // With the four-slot queue full, each send blocks until a slot frees or the receiver is dropped,
  // when it fails and the loop ends.
  while (tx.send(Pcm{0.5f})) {
  }
}

TEST(SpeechStream, YieldsChunksInOrderThenEnds) {
  Generation g;
  auto stream = g.start({sends({{1.0f}, {}, {2.0f, 3.0f}})});
  EXPECT_EQ(stream.sample_rate(), 24000u);
  std::vector<Pcm> got;
  for (StreamItem& item : stream) {
    ASSERT_TRUE(item);
    got.push_back(*item);
  }
  EXPECT_EQ(got, (std::vector<Pcm>{{1.0f}, {}, {2.0f, 3.0f}}));
  EXPECT_FALSE(g.in_flight->load());
  EXPECT_FALSE(stream.next().has_value());
}

TEST(SpeechStream, ErrorIsLastItemAndEveryWorkerHasEnded) {
  Generation g;
  std::atomic<bool> other_ended = false;
  auto stream = g.start({
      [](OutputChannel::Sender& tx) {
        (void)tx.send(Pcm{1.0f});
        (void)tx.send(Pcm{2.0f});
        (void)tx.send(std::unexpected(Error::invalid_argument("model failed")));
      },
      [&](OutputChannel::Sender& tx) {
        sends_forever(tx);
        other_ended = true;
      },
  });
  std::size_t chunks = 0;
  std::optional<StreamItem> item;
  while ((item = stream.next()) && item->has_value()) ++chunks;
  ASSERT_TRUE(item);
  EXPECT_EQ(item->error().to_string(), "model failed");
  // The first worker's two chunks come before its error; chunks from the endless worker may be
  // counted too, so only a lower bound holds.
  EXPECT_GE(chunks, 2u);
  // next() joins every worker before it returns an error item, and dropping the receiver made the
  // endless worker's send fail, so the flag is already set.
  EXPECT_TRUE(other_ended);
  EXPECT_FALSE(g.in_flight->load());
  EXPECT_FALSE(stream.next().has_value());
}

TEST(SpeechStream, PanicIsReportedAfterQueuedAudio) {
  Generation g;
  auto stream = g.start({
      [](OutputChannel::Sender& tx) {
        (void)tx.send(Pcm{1.0f});
        throw std::runtime_error("unexpected");
      },
      sends({{2.0f}, {3.0f}, {4.0f}}),
  });
  std::size_t chunks = 0;
  std::optional<StreamItem> item;
  while ((item = stream.next()) && item->has_value()) ++chunks;
  // One chunk from the worker that throws plus three from the other makes 4; the panic item comes
  // only after the channel has ended.
  EXPECT_EQ(chunks, 4u);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->error().kind(), Error::Kind::Tensor);
  EXPECT_EQ(item->error().to_string(), kPanicText);
  EXPECT_FALSE(g.in_flight->load());  // the guard went with the unwinding thread
  EXPECT_FALSE(stream.next().has_value());
}

TEST(SpeechStream, PanicIsNotReportedAfterAnError) {
  Generation g;
  std::atomic<bool> error_sent = false;
  auto stream = g.start({
      [&](OutputChannel::Sender& tx) {
        (void)tx.send(std::unexpected(Error::busy("first")));
        error_sent = true;
      },
      [&](OutputChannel::Sender&) {
        while (!error_sent) std::this_thread::yield();
        throw std::runtime_error("late");
      },
  });
  auto item = stream.next();
  ASSERT_TRUE(item && !item->has_value());
  EXPECT_EQ(item->error().to_string(), "first");
  // next() joined the workers on the error item and ignored their outcome, so the late exception
  // is never reported.
  EXPECT_FALSE(stream.next().has_value());
}

TEST(SpeechStream, DestroyingUnblocksWorkerAndFreesSession) {
  Generation g;
  std::atomic<int> sent = 0;
  {
    auto stream = g.start({[&](OutputChannel::Sender& tx) {
      while (tx.send(Pcm(480, 0.1f))) ++sent;
    }});
    while (sent.load() < 4) std::this_thread::yield();  // the fifth send blocks
    EXPECT_TRUE(g.in_flight->load());
  }
  // The blocked fifth send fails when the destructor drops the receiver, so the count stays at 4.
  EXPECT_EQ(sent.load(), 4);
  EXPECT_FALSE(g.in_flight->load());
  // The session accepts a new generation.
  auto again = g.start({sends({{1.0f}})});
  EXPECT_TRUE(again.next());
}

TEST(SpeechStream, DestroyingTwoBlockedWorkersAndAfterEndReturns) {
  Generation g;
  { auto stream = g.start({sends_forever, sends_forever}); }
  EXPECT_FALSE(g.in_flight->load());

  auto ended = g.start({sends({})});
  EXPECT_FALSE(ended.next().has_value());
  // The move carries done_ along, so the new owner also answers with no item.
  SpeechStream moved = std::move(ended);
  EXPECT_FALSE(moved.next().has_value());
}

}  // namespace
