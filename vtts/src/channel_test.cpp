/*
 * Tests Channel through gtest. They cover delivery order and disconnection after the queue drains,
 * for both kinds of channel. They also check that a full bounded channel makes send wait, that
 * dropping the receiver fails senders and destroys queued items, and that recv wakes when the last
 * sender leaves. The rest cover per-sender order under concurrency, moved-from ends and the
 * would-wait probes. Where a thread must first reach a blocking call, the test yields or sleeps
 * briefly.
 */
#include "channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using vtts::Channel;
using vtts::TryRecvError;

TEST(Channel, DeliversInOrderAndDisconnectsOnlyWhenDrained) {
  for (bool bounded : {true, false}) {
    SCOPED_TRACE(bounded);
    // Both factories return the same pair type, so each loop pass picks one kind. Capacity 4 is
    // above the three sends, so no send here waits.
    auto [tx, rx] = bounded ? Channel<int>::bounded(4) : Channel<int>::unbounded();
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(i));
    // The only sender is dropped before any read. Items 0, 1 and 2 still come out, and only then
    // does recv give nullopt, so disconnection waits for the queue to drain.
    tx.reset();
    EXPECT_EQ(rx.try_recv().value(), 0);
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
  }
}

TEST(Channel, SendBlocksWhileFull) {
  auto [tx, rx] = Channel<int>::bounded(4);
  std::atomic<int> sent = 0;
  // The sender is moved into the thread, so the last sender goes away when the thread ends. That
  // is what lets the final recv report disconnection.
  std::thread producer([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(tx.send(i));
      sent.fetch_add(1);
    }
  });
  while (sent.load() < 4) std::this_thread::yield();
  // Give a wrongly non-blocking send the chance to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // With capacity 4 the fifth send must still be waiting, so exactly 4 have gone through. A count
  // of 5 or 6 would mean send ignored the bound.
  EXPECT_EQ(sent.load(), 4);
  // Each recv frees one slot and wakes the producer, so all six items arrive in order.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(rx.recv(), i);
  producer.join();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, DroppingReceiverFailsSendsAndDiscardsQueue) {
  auto [tx, rx] = Channel<std::shared_ptr<int>>::bounded(2);
  auto item = std::make_shared<int>(7);
  ASSERT_TRUE(tx.send(item));
  ASSERT_TRUE(tx.send(item));
  // One count is held by `item` and one by each queued copy: 1 + 2 = 3.
  EXPECT_EQ(item.use_count(), 3);

  std::atomic<bool> blocked_send_failed = false;
  // tx2 is a copy, which raises the sender count to 2, so tx is still usable after the thread
  // ends.
  std::thread producer([&, tx2 = tx]() mutable {
    auto r = tx2.send(std::make_shared<int>(8));  // blocks: the channel is full
    blocked_send_failed = !r && *r.error() == 8;  // the item comes back
  });
  // Let the producer reach its blocked send (its send fails either way).
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Dropping the receiver clears receiver_alive and wakes the blocked send, which returns its
  // item. The two queued copies are also discarded.
  rx.reset();
  producer.join();
  EXPECT_TRUE(blocked_send_failed);
  // With the queued copies destroyed, `item` alone holds the count again.
  EXPECT_EQ(item.use_count(), 1);  // queued copies were destroyed
  // The receiver is gone, so this send fails at once without waiting and hands back the same
  // shared_ptr.
  auto again = tx.send(item);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), item);
}

TEST(Channel, RecvWakesWhenLastSenderLeaves) {
  auto [tx, rx] = Channel<int>::bounded(1);
  auto tx2 = tx;
  // Starting at 42 shows that recv really returned nullopt and did not just leave the value as it
  // was.
  std::optional<int> got = 42;
  std::thread consumer([&, rx = std::move(rx)]() mutable { got = rx.recv(); });
  // tx2 is still alive after this reset, so recv cannot finish yet; the wake comes only with the
  // second reset.
  tx.reset();
  tx2.reset();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(Channel, ManySendersKeepTheirOwnOrder) {
  constexpr int kSenders = 4, kItems = 500;
  // Four producers with capacity 3 make sends wait and interleave.
  auto [tx, rx] = Channel<std::pair<int, int>>::bounded(3);
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([s, tx = tx]() mutable {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.send({s, i}));
    });
  }
  // Each producer holds its own copy of the sender. Dropping the original leaves them as the only
  // senders, so the loop ends once every thread is done and the queue has drained.
  tx.reset();
  std::vector<int> next(kSenders, 0);
  int total = 0;
  while (auto item = rx.recv()) {
    // Items from different senders may interleave in any way, but each sender's indexes must
    // arrive as 0, 1, 2, … in sequence.
    ASSERT_EQ(item->second, next[item->first]++);
    ++total;
  }
  EXPECT_EQ(total, kSenders * kItems);
  for (auto& t : threads) t.join();
}

TEST(Channel, UnboundedNeverBlocksAndMovedFromEndsAreInert) {
  auto [tx, rx] = Channel<int>::unbounded();
  // No one reads during these 10000 sends, so an unbounded channel must never wait for room.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i));
  auto rx2 = std::move(rx);
  auto tx2 = std::move(tx);
  // A moved-from end has a null state, so send gives the item back at once, and recv and try_recv
  // report disconnection.
  EXPECT_FALSE(tx.send(1));  // NOLINT(bugprone-use-after-move): inert by contract
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
  // The moved-to receiver owns the queue, which still starts at 0.
  EXPECT_EQ(rx2.recv(), 0);
}

}  // namespace

// The probes answer what send and recv would do: wait, or go on (with an
// item, with room, or because the other side has gone).
TEST(Channel, ProbesAgreeWithSendAndRecv) {
  auto [tx, rx] = Channel<int>::bounded(1);
  // The queue is empty and a sender is alive, so recv would wait.
  EXPECT_TRUE(rx.recv_would_wait());
  EXPECT_FALSE(tx.send_would_wait());
  ASSERT_TRUE(tx.send(1));
  EXPECT_FALSE(rx.recv_would_wait());
  // Capacity 1 is already used by the queued item, so a second send would wait.
  EXPECT_TRUE(tx.send_would_wait());
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_FALSE(tx.send_would_wait());
  EXPECT_TRUE(rx.recv_would_wait());

  auto tx2 = tx;
  tx.reset();
  EXPECT_TRUE(rx.recv_would_wait());  // one sender left
  tx2.reset();
  // No senders are left and the queue is empty, so recv would return nullopt at once.
  EXPECT_FALSE(rx.recv_would_wait());  // disconnected: recv answers at once

  auto [full_tx, gone_rx] = Channel<int>::bounded(1);
  ASSERT_TRUE(full_tx.send(1));
  EXPECT_TRUE(full_tx.send_would_wait());
  gone_rx.reset();
  // Releasing the receiver clears receiver_alive, so send now returns its item at once instead of
  // waiting for room.
  EXPECT_FALSE(full_tx.send_would_wait());  // the send fails at once
}
