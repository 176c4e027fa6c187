/*
 * Reads and writes chain and stage configurations as JSON on top of the engine's reader. First
 * collect_members sets aside each member of an object with the positions of its key and value,
 * skipping the value. For a stage it reads the "type" tag as soon as it meets it, so the tag may
 * come anywhere in the object. Then read_closed_members seeks back to each value in document order
 * and reads it by its index in the record's field list. Writing builds ordered JSON, so keys come
 * out tag first and then in field order, with each float written as a double taken from its
 * shortest text.
 */
#include "comp/config_json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "detail/json_reader.hpp"
#include "float_text.hpp"

namespace vtts::comp {

namespace {

using ::vtts::detail::JsonMember;
using ::vtts::detail::JsonReader;
using ::vtts::detail::JsonStatus;
using Json = nlohmann::ordered_json;

// An index here is the Detector value: read_detector casts the index to the enum and module_json
// indexes by the enum, so the order must stay Peak, Rms.
constexpr std::string_view detector_names[] = {"Peak", "Rms"};
// The index of the name is the case read_module switches on: 0 Compressor, 1 Limiter, and any
// other index Gain.
constexpr std::string_view variant_names[] = {"Compressor", "Limiter", "Gain"};
// Indices 0 to 4 line up with the floats array in read_module; index 5 is read as the detector.
constexpr std::string_view compressor_fields[] = {"threshold_db", "ratio",        "attack_ms",
                                                  "release_ms",   "lookahead_ms", "detector"};
constexpr std::string_view limiter_fields[] = {"lookahead_ms", "ceiling_db", "release_ms"};
constexpr std::string_view gain_fields[] = {"gain_db"};
// read_chain reads index 0 as the stage list and index 1 as a u32.
constexpr std::string_view chain_fields[] = {"modules", "sample_rate"};
constexpr std::string_view tag_key = "type";
constexpr std::string_view module_expecting = "internally tagged enum ModuleConfig";

// A closed record: every field required, any other key refused. `members` are
// an object's members set aside (its tag read already); the reader ends after
// the object's closing brace at `close`.
JsonStatus read_closed_members(JsonReader& r, std::span<const std::string_view> fields,
                               std::span<const JsonMember> members, std::size_t close,
                               const std::function<JsonStatus(std::size_t)>& set) {
  // One flag per field. A key met twice is refused at its second key, and after the loop any flag
  // still false is reported as missing at the closing brace.
  std::vector<bool> seen(fields.size(), false);
  for (const JsonMember& m : members) {
    const auto it = std::find(fields.begin(), fields.end(), m.key);
    // Unknown and repeated keys are found in document order before the missing check, so an object
    // with both faults reports the first bad key.
    if (it == fields.end()) {
      return std::unexpected(r.error_at(
          m.key_end, fmt::format("unknown field `{}`, expected {}", m.key, ::vtts::detail::expected_one_of(fields))));
    }
    const auto i = static_cast<std::size_t>(it - fields.begin());
    if (seen[i]) return std::unexpected(r.error_at(m.key_end, fmt::format("duplicate field `{}`", m.key)));
    seen[i] = true;
    // collect_members skipped the values, so the reader must go back to where this one starts
    // before `set` reads it.
    r.seek(m.value_pos);
    if (auto st = set(i); !st) return st;
  }
  // Leaves the reader just past the object, as if it had been read straight through, so the caller
  // can carry on with the next token.
  r.seek(close + 1);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i]) return std::unexpected(r.error_at(close, fmt::format("missing field `{}`", fields[i])));
  }
  return {};
}

// An object's members set aside in order, the tag key's value read by `tag`
// when given (a repeated tag refused); the position of the closing brace.
std::expected<std::size_t, json::Error> collect_members(JsonReader& r, std::string_view expecting,
                                                        std::vector<JsonMember>& members,
                                                        const std::function<JsonStatus()>& tag = {}) {
  bool tag_seen = false;
  auto st = r.read_object(expecting, [&](const std::string& key) -> JsonStatus {
    // Only a stage passes `tag`. For the chain, "type" is an ordinary member and is later refused
    // as an unknown field.
    if (tag && key == tag_key) {
      if (tag_seen) return std::unexpected(r.error_at(r.key_end(), fmt::format("duplicate field `{}`", key)));
      tag_seen = true;
      return tag();
    }
    // Keeps the key, where it ends (for error positions) and where its value starts; the value is
    // skipped now and read again by seek.
    members.push_back(JsonMember{key, r.key_end(), r.position()});
    return r.skip_value();
  });
  if (!st) return std::unexpected(std::move(st.error()));
  // read_object leaves the reader one past the closing brace. For `{"modules": [{"gain_db":
  // 1}]...` the stage's brace is column 27, where a missing tag is reported.
  const std::size_t close = r.position() - 1;
  if (tag && !tag_seen) return std::unexpected(r.error_at(close, fmt::format("missing field `{}`", tag_key)));
  return close;
}

JsonStatus read_detector(JsonReader& r, Detector& out) {
  auto i = r.read_unit_variant(detector_names, "enum Detector");
  if (!i) return std::unexpected(std::move(i.error()));
  out = static_cast<Detector>(*i);
  return {};
}

// Reads the stage's tag: a variant name in a string.
JsonStatus read_tag(JsonReader& r, std::size_t& out) {
  // Anything but a string is named "variant identifier".
  if (r.peek_char() != '"') return std::unexpected(r.invalid_type("variant identifier"));
  std::string name;
  if (auto st = r.read_string(name); !st) return st;
  const auto it = std::find(std::begin(variant_names), std::end(variant_names), name);
  if (it == std::end(variant_names)) {
    // Position - 1 is the name's closing quote: in `{"modules": [{"type": "Reverb"}]` that is
    // column 30.
    return std::unexpected(r.error_at(r.position() - 1, fmt::format("unknown variant `{}`, expected {}", name,
                                                                    ::vtts::detail::expected_one_of(variant_names))));
  }
  out = static_cast<std::size_t>(it - std::begin(variant_names));
  return {};
}

JsonStatus read_module(JsonReader& r, ModuleConfig& out) {
  std::size_t variant = 0;
  std::vector<JsonMember> members;
  // By the time collect_members returns without error, the tag has been read and `variant` is set,
  // whatever the tag's place among the keys.
  auto close = collect_members(r, module_expecting, members, [&] { return read_tag(r, variant); });
  if (!close) return std::unexpected(std::move(close.error()));
  switch (variant) {
    case 0: {
      CompressorConfig c;
      float* const floats[] = {&c.threshold_db, &c.ratio, &c.attack_ms, &c.release_ms, &c.lookahead_ms};
      auto st = read_closed_members(r, compressor_fields, members, *close, [&](std::size_t i) -> JsonStatus {
        return i < std::size(floats) ? r.read_f32(*floats[i]) : read_detector(r, c.detector);
      });
      if (!st) return st;
      out = ModuleConfig(c);
      return {};
    }
    case 1: {
      LimiterConfig c;
      float* const floats[] = {&c.lookahead_ms, &c.ceiling_db, &c.release_ms};
      auto st = read_closed_members(r, limiter_fields, members, *close,
                                    [&](std::size_t i) -> JsonStatus { return r.read_f32(*floats[i]); });
      if (!st) return st;
      out = ModuleConfig(c);
      return {};
    }
    default: {
      GainConfig c;
      auto st = read_closed_members(r, gain_fields, members, *close,
                                    [&](std::size_t) -> JsonStatus { return r.read_f32(c.gain_db); });
      if (!st) return st;
      out = ModuleConfig(c);
      return {};
    }
  }
}

JsonStatus read_modules(JsonReader& r, std::vector<ModuleConfig>& out) {
  // Cleared first, so the result holds only this array's stages.
  out.clear();
  return r.read_array("a sequence", [&]() -> JsonStatus {
    ModuleConfig m{GainConfig{}};  // no empty stage: any kind, overwritten
    if (auto st = read_module(r, m); !st) return st;
    out.push_back(std::move(m));
    return {};
  });
}

JsonStatus read_chain(JsonReader& r, ChainConfig& out) {
  std::vector<JsonMember> members;
  auto close = collect_members(r, "struct ChainConfig", members);
  if (!close) return std::unexpected(std::move(close.error()));
  return read_closed_members(r, chain_fields, members, *close, [&](std::size_t i) -> JsonStatus {
    // read_u32 refuses negatives, fractions and values past u32, naming each in the reader's
    // words.
    return i == 0 ? read_modules(r, out.modules) : r.read_u32(out.sample_rate);
  });
}

// Every reading failure becomes InvalidData carrying the reader's message with its line and
// column.
Error into_error(const json::Error& e) { return Error::invalid_data(e.to_string()); }

Json number(float v) {
  // null does not read back as f32, so such a value has no round trip.
  if (!std::isfinite(v)) return nullptr;
  // The shortest text of the f32 as a double prints short and reads back equal.
  return std::strtod(float_text(v).c_str(), nullptr);
}

Json module_json(const ModuleConfig& m) {
  Json j = Json::object();
  // ordered_json keeps insertion order, so the tag goes first and the fields follow as the reader
  // lists them.
  if (const auto* c = std::get_if<CompressorConfig>(&m.config)) {
    j[std::string(tag_key)] = "Compressor";
    j["threshold_db"] = number(c->threshold_db);
    j["ratio"] = number(c->ratio);
    j["attack_ms"] = number(c->attack_ms);
    j["release_ms"] = number(c->release_ms);
    j["lookahead_ms"] = number(c->lookahead_ms);
    j["detector"] = detector_names[static_cast<std::size_t>(c->detector)];
  } else if (const auto* l = std::get_if<LimiterConfig>(&m.config)) {
    j[std::string(tag_key)] = "Limiter";
    j["lookahead_ms"] = number(l->lookahead_ms);
    j["ceiling_db"] = number(l->ceiling_db);
    j["release_ms"] = number(l->release_ms);
  } else {
    j[std::string(tag_key)] = "Gain";
    // std::get throws std::bad_variant_access if the config holds some other kind.
    j["gain_db"] = number(std::get<GainConfig>(m.config).gain_db);
  }
  return j;
}

Json modules_json(std::span<const ModuleConfig> modules) {
  Json arr = Json::array();
  for (const ModuleConfig& m : modules) arr.push_back(module_json(m));
  return arr;
}

}  // namespace

Result<ChainConfig> parse_chain_config(std::string_view text) {
  auto r = ::vtts::detail::parse_json_text<ChainConfig>(text, read_chain);
  if (!r) return std::unexpected(into_error(r.error()));
  return std::move(*r);
}

Result<std::vector<ModuleConfig>> parse_module_configs(std::string_view text) {
  auto r = ::vtts::detail::parse_json_text<std::vector<ModuleConfig>>(text, read_modules);
  if (!r) return std::unexpected(into_error(r.error()));
  return std::move(*r);
}

std::string to_json(const ChainConfig& config) {
  Json j = Json::object();
  j["modules"] = modules_json(config.modules);
  // The rate is stored as an integer, so it prints without a fraction, as `24000`.
  j["sample_rate"] = config.sample_rate;
  return j.dump();
}

std::string to_json(std::span<const ModuleConfig> modules) { return modules_json(modules).dump(); }

}  // namespace vtts::comp
