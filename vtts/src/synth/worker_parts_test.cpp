/*
 * Tests the chunk frame rule, the latency-compensated post chain and the batch-entry copy.
 * frames_of runs ChunkFrames the way a worker does and counts the frames a chunk yields. A limiter
 * that never reduces acts as a pure delay, which lets the test check that the compensated chain
 * returns its input unchanged and aligned, whatever the piece size.
 */
#include "synth/worker_parts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using namespace vtts::synth;
using vtts::comp::Chain;
using vtts::comp::GainConfig;
using vtts::comp::LimiterConfig;
using vtts::comp::ModuleConfig;

// Frames a chunk produces when frame i (1-based) reports `eos(i)`.
std::size_t frames_of(std::size_t budget, std::size_t extra, std::vector<std::size_t> eos_frames) {
  // The returned count includes the frame on which next() first returned false.
  ChunkFrames rule(budget, extra);
  if (rule.is_spent()) return 0;
  std::size_t frame = 0;
  bool goes_on = true;
  while (goes_on) {
    ++frame;
    const bool eos = std::find(eos_frames.begin(), eos_frames.end(), frame) != eos_frames.end();
    goes_on = rule.next(eos);
  }
  return frame;
}

// For "eos on frame 3, two extra", frames 3, 4 and 5 run, giving 5. For "the budget caps", the end
// of speech at frame 9 would allow frames 10 to 12, but the budget of 10 stops at frame 10.
TEST(ChunkFrames, EndOfSpeechExtraFramesAndBudget) {
  struct Case {
    const char* name;
    std::size_t budget, extra;
    std::vector<std::size_t> eos;
    std::size_t want;
  } cases[] = {
      {"budget 0 produces nothing", 0, 3, {1}, 0},
      {"eos on the first frame, no extra", 10, 0, {1}, 1},
      {"eos on the first frame, one extra", 10, 1, {1}, 2},
      {"eos on frame 3, two extra", 100, 2, {3}, 5},
      {"later reports do not restart the count", 100, 2, {3, 4, 5}, 5},
      {"never eos: exactly the budget", 7, 3, {}, 7},
      {"the budget caps the extra frames", 10, 3, {9}, 10},
      {"eos on the last budgeted frame", 4, 0, {4}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frames_of(c.budget, c.extra, c.eos), c.want);
  }
}

// A limiter that never needs to reduce (the samples stay far under its
// ceiling) is a pure delay of its lookahead.
Chain delay_chain(uint32_t rate, float lookahead_ms) {
  // The test expects this chain's latency to be the lookahead in samples.
  std::vector<ModuleConfig> modules{GainConfig{0.0f}, LimiterConfig{lookahead_ms, 0.0f, 50.0f}};
  auto chain = Chain::from_modules(rate, modules);
  EXPECT_TRUE(chain);
  return std::move(*chain);
}

// Totals just below, at and just above 72, together with pieces smaller and larger than 72, cover
// drops that span several calls or end inside one call.
TEST(CompensatedChain, DeliversExactlyTheDecodedSamplesAligned) {
  // 3 ms at 24 kHz: latency 72.
  for (std::size_t total : {0u, 1u, 50u, 71u, 72u, 73u, 500u}) {
    for (std::size_t piece : {1u, 30u, 72u, 1000u}) {
      SCOPED_TRACE(::testing::Message() << "total " << total << ", pieces of " << piece);
      CompensatedChain post(delay_chain(24000, 3.0f));
      ASSERT_EQ(post.latency(), 72u);
      std::vector<float> in(total);
      // Distinct nonzero values let the final comparison catch any shift, loss or zero left in the
      // output.
      for (std::size_t i = 0; i < total; ++i) in[i] = static_cast<float>(i + 1) / 4096.0f;
      std::vector<float> out;
      for (std::size_t at = 0; at < total; at += piece) {
        Pcm chunk(in.begin() + static_cast<std::ptrdiff_t>(at),
                  in.begin() + static_cast<std::ptrdiff_t>(std::min(total, at + piece)));
        post.process(chunk);
        // A piece that ends within the first 72 samples falls wholly in the dropped latency.
        if (at + piece <= 72) {
          EXPECT_TRUE(chunk.empty());
        }
        out.insert(out.end(), chunk.begin(), chunk.end());
      }
      auto tail = post.flush();
      // A tail appears only once some sample has entered the chain, so a total of 0 yields none.
      EXPECT_EQ(tail.has_value(), total > 0);
      if (tail) out.insert(out.end(), tail->begin(), tail->end());
      EXPECT_EQ(out, in);
    }
  }
}

// With no modules the latency is 0, so nothing is dropped and flush() finds 0 <= 0 and returns
// nothing.
TEST(CompensatedChain, WithoutStagesDropsNothingAndHasNoTail) {
  auto chain = Chain::from_modules(24000, {});
  ASSERT_TRUE(chain);
  CompensatedChain post(std::move(*chain));
  Pcm samples{1.0f, 2.0f};
  post.process(samples);
  EXPECT_EQ(samples, (Pcm{1.0f, 2.0f}));
  EXPECT_FALSE(post.flush());
}

TEST(FirstEntrySamples, TakesBatchEntryZero) {
  // Values 1 to 6 in shape (2, 1, 3) put 1, 2, 3 in entry 0 and 4, 5, 6 in entry 1.
  auto pcm = tensor::Tensor::from_vec({1, 2, 3, 4, 5, 6}, {2, 1, 3});
  ASSERT_TRUE(pcm);
  auto s = first_entry_samples(*pcm);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Pcm{1, 2, 3}));
  // With a batch of 0, taking entry 0 fails, so the error is returned rather than an empty vector.
  auto empty = tensor::Tensor::zeros({0, 1, 3});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(first_entry_samples(*empty));
}

}  // namespace
