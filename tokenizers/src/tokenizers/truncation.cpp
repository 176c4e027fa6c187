/*
 * Reads and writes the truncation and padding sections and applies them to one id sequence. The
 * readers fill missing fields with defaults and reject unknown strategy or direction names through
 * detail::fail; the writers emit every field. In encoding, truncate runs first and cuts to
 * max_length from the configured side. pad then extends to the fixed length or the sequence's own
 * length, rounded up to a multiple when one is set.
 */
#include "tokenizers/truncation.hpp"

#include <fmt/format.h>

#include "tokenizers/detail/json.hpp"

namespace tokenizers {

using detail::Json;

namespace {

// A missing direction means Right; any string other than Left or Right fails with the accepted
// names.
Direction read_direction(const Json& config, std::string_view what) {
  std::string d = detail::get_string(config, "direction", what, "Right");
  if (d == "Right") return Direction::Right;
  if (d == "Left") return Direction::Left;
  detail::fail(fmt::format("{} direction \"{}\" is unknown; accepted: Left, Right", what, d));
}

std::string_view direction_name(Direction d) { return d == Direction::Left ? "Left" : "Right"; }

}  // namespace

Truncation read_truncation(const Json& config) {
  constexpr std::string_view what = "truncation";
  if (!config.is_object()) detail::fail("truncation must be an object or null");
  Truncation t;
  t.max_length = detail::get_uint(config, "max_length", what, 512);
  t.stride = detail::get_uint(config, "stride", what, 0);
  t.direction = read_direction(config, what);
  std::string s = detail::get_string(config, "strategy", what, "LongestFirst");
  if (s == "LongestFirst") {
    t.strategy = Truncation::Strategy::LongestFirst;
  } else if (s == "OnlyFirst") {
    t.strategy = Truncation::Strategy::OnlyFirst;
  } else if (s == "OnlySecond") {
    t.strategy = Truncation::Strategy::OnlySecond;
  } else {
    detail::fail(fmt::format("truncation strategy \"{}\" is unknown; accepted: LongestFirst, OnlyFirst, OnlySecond", s));
  }
  return t;
}

Padding read_padding(const Json& config) {
  constexpr std::string_view what = "padding";
  if (!config.is_object()) detail::fail("padding must be an object or null");
  Padding p;
  const Json& strategy = detail::get_member(config, "strategy", what);
  // BatchLongest leaves fixed_length empty. Fixed must be an object with exactly that key holding
  // an unsigned integer, as in {"Fixed": 128}; anything else, including a negative length, fails.
  if (strategy.is_string() && strategy.get<std::string>() == "BatchLongest") {
    p.fixed_length.reset();
  } else if (strategy.is_object() && strategy.size() == 1 && strategy.contains("Fixed") &&
             strategy["Fixed"].is_number_unsigned()) {
    p.fixed_length = strategy["Fixed"].get<std::size_t>();
  } else {
    detail::fail("padding strategy must be \"BatchLongest\" or {\"Fixed\": length}");
  }
  p.direction = read_direction(config, what);
  // Present but null stays unset, the same as missing.
  if (auto it = config.find("pad_to_multiple_of"); it != config.end() && !it->is_null()) {
    p.pad_to_multiple_of = detail::get_uint(config, "pad_to_multiple_of", what);
  }
  p.pad_id = static_cast<uint32_t>(detail::get_uint(config, "pad_id", what, 0));
  p.pad_type_id = static_cast<uint32_t>(detail::get_uint(config, "pad_type_id", what, 0));
  p.pad_token = detail::get_string(config, "pad_token", what, "[PAD]");
  return p;
}

Json truncation_to_json(const Truncation& t) {
  // Indexed by the enum's value, so this order must match the declaration order of Strategy.
  constexpr std::string_view strategies[] = {"LongestFirst", "OnlyFirst", "OnlySecond"};
  return Json{{"direction", direction_name(t.direction)},
              {"max_length", t.max_length},
              {"strategy", strategies[static_cast<int>(t.strategy)]},
              {"stride", t.stride}};
}

Json padding_to_json(const Padding& p) {
  // Writes the two forms read_padding accepts: {"Fixed": n}, or "BatchLongest" when there is no
  // fixed length.
  return Json{{"strategy", p.fixed_length ? Json{{"Fixed", *p.fixed_length}} : Json("BatchLongest")},
              {"direction", direction_name(p.direction)},
              {"pad_to_multiple_of", p.pad_to_multiple_of ? Json(*p.pad_to_multiple_of) : Json(nullptr)},
              {"pad_id", p.pad_id},
              {"pad_type_id", p.pad_type_id},
              {"pad_token", p.pad_token}};
}

std::expected<void, Error> truncate(std::vector<uint32_t>& ids, const Truncation& t) {
  // A max_length of 0 empties the sequence before any other check, so it never raises a strategy
  // or stride error.
  if (t.max_length == 0) {
    ids.clear();
    return {};
  }
  // A short enough sequence returns before strategy or stride are checked. For example, OnlySecond
  // with 10 ids and max_length 512 succeeds.
  if (ids.size() <= t.max_length) return {};
  if (t.strategy == Truncation::Strategy::OnlySecond) {
    return std::unexpected(Error("truncation strategy OnlySecond needs a second sequence, and encode has one"));
  }
  if (t.stride >= t.max_length) {
    return std::unexpected(Error(fmt::format("truncation stride {} must be below max_length {}", t.stride, t.max_length)));
  }
  if (t.direction == Direction::Right) {
    ids.resize(t.max_length);
  } else {
    // Left keeps the last max_length ids: with 10 ids and max_length 4, the first 6 are erased.
    ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(t.max_length));
  }
  return {};
}

void pad(std::vector<uint32_t>& ids, const Padding& p) {
  // Without a fixed length the target is the sequence's own length, so only rounding can add
  // padding. For example, 10 ids with a multiple of 8 give target 16 and 6 pad ids.
  std::size_t target = p.fixed_length.value_or(ids.size());
  // A multiple of 0 is skipped, avoiding the modulo by zero.
  if (p.pad_to_multiple_of && *p.pad_to_multiple_of > 0 && target % *p.pad_to_multiple_of != 0) {
    target += *p.pad_to_multiple_of - target % *p.pad_to_multiple_of;
  }
  // A sequence at or past the target, such as one longer than Fixed, is returned unchanged;
  // padding never cuts.
  if (ids.size() >= target) return;
  std::size_t missing = target - ids.size();
  if (p.direction == Direction::Right) {
    ids.insert(ids.end(), missing, p.pad_id);
  } else {
    ids.insert(ids.begin(), missing, p.pad_id);
  }
}

}  // namespace tokenizers
