/*
 * Holds the session helpers that do not depend on the model type: the debug text, the per-chunk
 * token limit and position need derived from a budget, and the errors for exceeding a budget or
 * overlapping generations.
 */
#include "synth/session.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/numeric.hpp"
#include "plan.hpp"

namespace vtts::synth {

namespace {
// The longest chunk a session plans, whatever its budget.
constexpr std::size_t chunk_tokens_max = 200;
}  // namespace

std::string Session::debug_string(bool alternate) const {
  if (alternate) {
    return fmt::format("Session {{\n    sample_rate: {},\n    seq_budget: {},\n}}", sample_rate(), seq_budget());
  }
  return fmt::format("Session {{ sample_rate: {}, seq_budget: {} }}", sample_rate(), seq_budget());
}

std::optional<std::size_t> chunk_token_limit(std::size_t seq_budget, std::size_t prefix_len, double frame_rate) {
  // Saturates so a prompt at or beyond the budget leaves a room of zero instead of wrapping.
  const std::size_t room = base::saturating_sub(seq_budget, prefix_len);
  const std::size_t n = plan::max_tokens_for(room, frame_rate);
  // A room too small for one token gives no limit, so no chunk can be planned.
  if (n == 0) return std::nullopt;
  return std::min(n, chunk_tokens_max);
}

std::size_t chunk_need(std::size_t tokens, std::size_t frame_budget, std::size_t prefix_len) noexcept {
  // Saturating keeps a huge frame budget from wrapping, so the need still exceeds any budget it is
  // compared against.
  return base::saturating_add(base::saturating_add(tokens, frame_budget), prefix_len);
}

Error budget_exceeded(std::size_t need, std::size_t budget) {
  return Error(Error::BudgetExceeded{need, budget});
}

Error session_busy() {
  return Error::busy(
      "a generation is already in flight on this session; finish or drop that SpeechStream first, or build a "
      "second session");
}

}  // namespace vtts::synth
