#pragma once
// Rows of a one-row product over the pool, each thread reading one forward
// stream of weights.
//
// The tasks of one parallel_for are participants. The first to start owns
// every row; each later one takes the upper half of the largest range still
// unclaimed, and a participant whose range is done takes the upper half of
// another's in the same way. A participant claims its own range front to
// back in pieces of a quarter of what it has left (at least min_rows): its
// rows come one after another, so the prefetches (the kernels' and the
// hardware's) run on from piece to piece. Handed out from one counter, the
// pieces of two threads interleave, and each new piece is a stream the
// prefetchers start again from cold (one thread reading 16 KiB pieces out
// of order ran at under half the speed of one stream): a backbone step's
// q4_K and q8_0 products on two threads were 6-10% slower that way.
//
// A participant that finds no rows left returns without calling start(),
// so per-thread set-up is only paid by those that compute (a session's
// decoder thread that arrives after the caller has taken everything, say).
// Which thread computes a row never changes its result.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tensor/thread_pool.hpp"

namespace tensor::detail {

inline constexpr size_t kSplitRowsMaxParticipants = 16;

// Runs body(participant, begin, end) over [0, n) (n below 2^32) with up to
// `participants` threads; start(participant) runs once before a
// participant's first rows. Boundaries fall on multiples of `align`, except n.
template <class Start, class Body>
void split_rows(size_t n, size_t participants, size_t min_rows, size_t align, Start&& start, Body&& body) {
  if (n == 0) return;
  if (n > 0xffffffffu) {  // ranges are packed in 32 bits; no product has that many rows
    start(0);
    body(0, 0, n);
    return;
  }
  participants = std::clamp<size_t>(participants, 1, kSplitRowsMaxParticipants);
  align = std::max<size_t>(align, 1);
  min_rows = std::max((std::max<size_t>(min_rows, 1) + align - 1) / align * align, align);
  const auto pack = [](uint64_t b, uint64_t e) { return b | e << 32; };
  // A line each: every claim writes the claimer's range, and ranges sharing
  // a line made each claim of one thread a miss for the other.
  struct alignas(64) Range : std::atomic<uint64_t> {};
  Range ranges[kSplitRowsMaxParticipants];
  ranges[0].store(pack(0, n), std::memory_order_relaxed);
  for (size_t i = 1; i < participants; ++i) ranges[i].store(0, std::memory_order_relaxed);

  // The upper half of the largest range another participant has left, as
  // this participant's range; false when none is worth splitting.
  const auto steal = [&](size_t self) {
    for (;;) {
      size_t victim = participants;
      uint64_t seen = 0, most = 0;
      for (size_t j = 0; j < participants; ++j) {
        if (j == self) continue;
        const uint64_t r = ranges[j].load(std::memory_order_acquire);
        const uint64_t b = r & 0xffffffffu, e = r >> 32;
        if (e > b && e - b > most) {
          most = e - b;
          seen = r;
          victim = j;
        }
      }
      if (victim == participants || most < 2 * min_rows) return false;
      const uint64_t b = seen & 0xffffffffu, e = seen >> 32;
      const uint64_t mid = (b + (e - b) / 2 + align - 1) / align * align;
      if (mid >= e) return false;
      uint64_t expected = seen;
      if (ranges[victim].compare_exchange_strong(expected, pack(b, mid), std::memory_order_acq_rel)) {
        ranges[self].store(pack(mid, e), std::memory_order_release);
        return true;
      }
    }
  };

  parallel_for(participants, [&](size_t self) {
    if (self != 0 && !steal(self)) return;
    start(self);
    for (;;) {
      uint64_t r = ranges[self].load(std::memory_order_acquire);
      uint64_t b = r & 0xffffffffu, e = r >> 32;
      if (b >= e) {
        if (!steal(self)) return;
        continue;
      }
      // A quarter of what is left, so that a thief arriving later still
      // finds most of it unclaimed.
      uint64_t take = std::max<uint64_t>(min_rows, (e - b) / 4 / align * align);
      uint64_t end = b + take >= e ? e : b + take;
      if (!ranges[self].compare_exchange_strong(r, pack(end, e), std::memory_order_acq_rel)) continue;
      body(self, static_cast<size_t>(b), static_cast<size_t>(end));
    }
  });
}

}  // namespace tensor::detail
