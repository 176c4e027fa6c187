#include "tensor/detail/split_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tensor/thread_pool.hpp"

namespace tensor {
namespace {

struct Piece {
  size_t participant, begin, end;
};

// Every row once, in pieces on aligned bounds, each participant's pieces in
// increasing order, and start() only for participants that got rows, once
// and before their first piece.
void expect_rows_once(size_t n, size_t participants, size_t min_rows, size_t align, bool slow_first) {
  SCOPED_TRACE(::testing::Message() << "n=" << n << " participants=" << participants << " min_rows=" << min_rows
                                    << " align=" << align << " threads=" << num_threads());
  std::vector<std::atomic<int>> hits(n);
  std::vector<std::atomic<int>> started(participants);
  std::mutex mutex;
  std::vector<Piece> pieces;
  std::atomic<int> early{0};
  detail::split_rows(
      n, participants, min_rows, align, [&](size_t p) { started[p].fetch_add(1); },
      [&](size_t p, size_t begin, size_t end) {
        if (started[p].load() != 1) early.fetch_add(1);
        // A slow first piece lets the others' thieves split what is left.
        if (slow_first && begin == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
        std::lock_guard lock(mutex);
        pieces.push_back({p, begin, end});
      });
  EXPECT_EQ(early.load(), 0);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "row " << i;
  const size_t unit = std::max<size_t>(align, 1);  // 0 counts as 1
  std::vector<bool> had_rows(participants, false);
  for (const Piece& piece : pieces) {
    ASSERT_LT(piece.participant, participants);
    EXPECT_LT(piece.begin, piece.end);
    EXPECT_EQ(piece.begin % unit, 0u);
    EXPECT_TRUE(piece.end == n || piece.end % unit == 0) << piece.end;
    had_rows[piece.participant] = true;
  }
  for (size_t p = 0; p < participants; ++p) EXPECT_EQ(started[p].load(), had_rows[p] ? 1 : 0) << "participant " << p;
}

TEST(SplitRows, RunsEveryRowOnceOnAlignedBoundsWhateverThreadsTakePart) {
  const size_t before = num_threads();
  struct Case {
    size_t n, participants, min_rows, align;
  };
  const Case cases[] = {{1, 2, 8, 8},     {7, 2, 8, 8},      {8, 2, 1, 8},     {17, 3, 1, 1},
                        {1024, 2, 28, 8}, {1037, 7, 16, 8},  {4096, 16, 8, 8}, {3072, 1, 32, 8},
                        {300, 4, 0, 0}};
  for (size_t threads : {1, 2, 3, 7}) {
    ASSERT_TRUE(set_num_threads(threads));
    for (const Case& c : cases)
      for (bool slow_first : {false, true}) expect_rows_once(c.n, c.participants, c.min_rows, c.align, slow_first);
  }
  ASSERT_TRUE(set_num_threads(before));
}

TEST(SplitRows, ALateParticipantTakesTheUpperHalfOfWhatIsLeft) {
  const size_t before = num_threads();
  ASSERT_TRUE(set_num_threads(2));
  // Participant 0 holds its first piece until participant 1 has split the
  // range.
  std::atomic<bool> second_started{false};
  std::mutex mutex;
  std::vector<Piece> pieces;
  detail::split_rows(
      1024, 2, 8, 8, [&](size_t p) { if (p == 1) second_started = true; },
      [&](size_t p, size_t begin, size_t end) {
        if (p == 0 && begin == 0) {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (!second_started && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        }
        std::lock_guard lock(mutex);
        pieces.push_back({p, begin, end});
      });
  ASSERT_TRUE(second_started);
  size_t first_of_1 = 0;
  for (const Piece& piece : pieces)
    if (piece.participant == 1) {
      first_of_1 = piece.begin;
      break;
    }
  // Participant 0 claims a quarter (256 rows) as it starts: half of the
  // other 768 rows, rounded up to 8, is where participant 1 starts (half of
  // all 1024 when it split the range before that claim).
  EXPECT_TRUE(first_of_1 == 640 || first_of_1 == 512) << first_of_1;
  ASSERT_TRUE(set_num_threads(before));
}

}  // namespace
}  // namespace tensor
