#include "comp/config_json.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "float_text.hpp"

namespace vtts::comp {

namespace {

using Json = nlohmann::ordered_json;

// Failure while reading: the path of the value and the message.
struct ReadError {
  std::string path;
  std::string message;
};

template <typename T>
using Read = std::expected<T, ReadError>;

std::unexpected<ReadError> fail(const std::string& path, std::string message) {
  return std::unexpected(ReadError{path, std::move(message)});
}

// How a value of the wrong kind is named: "integer `5`", "string \"x\"", "map".
std::string unexpected_text(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", j.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", j.get<double>());
    case Json::value_t::string: return fmt::format("string \"{}\"", j.get<std::string>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::unexpected<ReadError> invalid_type(const std::string& path, const Json& j,
                                        std::string_view expected) {
  return fail(path, fmt::format("invalid type: {}, expected {}", unexpected_text(j), expected));
}

std::string field_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string quoted_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Checks the object's keys against the record's fields (plus `extra`, the tag
// of a stage) and that every field is present.
Read<void> check_keys(const std::string& path, const Json& j, std::string_view record,
                      std::span<const std::string_view> fields, std::string_view extra = {}) {
  if (!j.is_object()) return invalid_type(path, j, record);
  for (const auto& [key, value] : j.items()) {
    if (key == extra) continue;
    if (std::find(fields.begin(), fields.end(), key) == fields.end()) {
      return fail(field_path(path, key),
                  fmt::format("unknown field `{}`, expected field identifier, one of {}", key,
                              quoted_list(fields)));
    }
  }
  for (std::string_view f : fields) {
    if (!j.contains(f)) return fail(path, fmt::format("missing field `{}`", f));
  }
  return {};
}

Read<float> read_f32(const std::string& path, const Json& j) {
  if (!j.is_number()) return invalid_type(path, j, "f32");
  const double d = j.get<double>();
  // Round to nearest as an f32, overflowing to infinity (check() refuses it).
  constexpr double halfway_past_max = 0x1.ffffffp+127;
  if (std::fabs(d) >= halfway_past_max) return d > 0 ? INFINITY : -INFINITY;
  if (std::fabs(d) > FLT_MAX) return d > 0 ? FLT_MAX : -FLT_MAX;
  return static_cast<float>(d);
}

Read<uint32_t> read_u32(const std::string& path, const Json& j) {
  if (j.is_number_unsigned() || j.is_number_integer()) {
    if (j.is_number_integer() && !j.is_number_unsigned() && j.get<int64_t>() < 0) {
      return fail(path, fmt::format("invalid value: {}, expected u32", unexpected_text(j)));
    }
    const uint64_t v = j.get<uint64_t>();
    if (v > UINT32_MAX) {
      return fail(path, fmt::format("invalid value: {}, expected u32", unexpected_text(j)));
    }
    return static_cast<uint32_t>(v);
  }
  return invalid_type(path, j, "u32");
}

constexpr std::string_view detector_names[] = {"Peak", "Rms"};
constexpr std::string_view variant_names[] = {"Compressor", "Limiter", "Gain"};
constexpr std::string_view compressor_fields[] = {"threshold_db", "ratio",        "attack_ms",
                                                  "release_ms",   "lookahead_ms", "detector"};
constexpr std::string_view limiter_fields[] = {"lookahead_ms", "ceiling_db", "release_ms"};
constexpr std::string_view gain_fields[] = {"gain_db"};
constexpr std::string_view chain_fields[] = {"modules", "sample_rate"};
constexpr std::string_view tag_key = "type";

Read<Detector> read_detector(const std::string& path, const Json& j) {
  if (!j.is_string()) return invalid_type(path, j, "enum Detector");
  const auto& name = j.get_ref<const std::string&>();
  for (std::size_t i = 0; i < std::size(detector_names); ++i) {
    if (name == detector_names[i]) return static_cast<Detector>(i);
  }
  return fail(path, fmt::format("unknown variant `{}`, expected variant identifier, one of {}", name,
                                quoted_list(detector_names)));
}

// Reads each listed f32 field into the matching member.
template <typename Record>
Read<void> read_floats(const std::string& path, const Json& j, Record& out,
                       std::initializer_list<std::pair<std::string_view, float Record::*>> fields) {
  for (const auto& [name, member] : fields) {
    auto v = read_f32(field_path(path, name), j.at(std::string(name)));
    if (!v) return std::unexpected(v.error());
    out.*member = *v;
  }
  return {};
}

Read<ModuleConfig> read_module(const std::string& path, const Json& j) {
  if (!j.is_object()) return invalid_type(path, j, "internally tagged enum ModuleConfig");
  if (!j.contains(tag_key)) return fail(path, fmt::format("missing field `{}`", tag_key));
  const Json& tag = j.at(std::string(tag_key));
  const std::string tag_path = field_path(path, tag_key);
  if (!tag.is_string()) return invalid_type(tag_path, tag, "variant identifier");
  const auto& name = tag.get_ref<const std::string&>();
  if (name == "Compressor") {
    if (auto ok = check_keys(path, j, "struct CompressorConfig", compressor_fields, tag_key); !ok) {
      return std::unexpected(ok.error());
    }
    CompressorConfig c;
    auto ok = read_floats(path, j, c,
                          {{"threshold_db", &CompressorConfig::threshold_db},
                           {"ratio", &CompressorConfig::ratio},
                           {"attack_ms", &CompressorConfig::attack_ms},
                           {"release_ms", &CompressorConfig::release_ms},
                           {"lookahead_ms", &CompressorConfig::lookahead_ms}});
    if (!ok) return std::unexpected(ok.error());
    auto d = read_detector(field_path(path, "detector"), j.at("detector"));
    if (!d) return std::unexpected(d.error());
    c.detector = *d;
    return ModuleConfig(c);
  }
  if (name == "Limiter") {
    if (auto ok = check_keys(path, j, "struct LimiterConfig", limiter_fields, tag_key); !ok) {
      return std::unexpected(ok.error());
    }
    LimiterConfig c;
    auto ok = read_floats(path, j, c,
                          {{"lookahead_ms", &LimiterConfig::lookahead_ms},
                           {"ceiling_db", &LimiterConfig::ceiling_db},
                           {"release_ms", &LimiterConfig::release_ms}});
    if (!ok) return std::unexpected(ok.error());
    return ModuleConfig(c);
  }
  if (name == "Gain") {
    if (auto ok = check_keys(path, j, "struct GainConfig", gain_fields, tag_key); !ok) {
      return std::unexpected(ok.error());
    }
    GainConfig c;
    auto ok = read_floats(path, j, c, {{"gain_db", &GainConfig::gain_db}});
    if (!ok) return std::unexpected(ok.error());
    return ModuleConfig(c);
  }
  return fail(tag_path, fmt::format("unknown variant `{}`, expected variant identifier, one of {}",
                                    name, quoted_list(variant_names)));
}

Read<std::vector<ModuleConfig>> read_modules(const std::string& path, const Json& j) {
  if (!j.is_array()) return invalid_type(path, j, "a sequence");
  std::vector<ModuleConfig> out;
  out.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    auto m = read_module(fmt::format("{}[{}]", path, i), j[i]);
    if (!m) return std::unexpected(m.error());
    out.push_back(*m);
  }
  return out;
}

// Parses the text, refusing a key repeated within one object.
Read<Json> parse(std::string_view text) {
  std::vector<std::set<std::string>> seen;
  std::optional<std::string> duplicate;
  auto on_event = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: seen.emplace_back(); break;
      case Json::parse_event_t::object_end: seen.pop_back(); break;
      case Json::parse_event_t::key:
        if (!seen.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    return true;
  };
  Json j;
  try {
    j = Json::parse(text.begin(), text.end(), on_event);
  } catch (const Json::exception& e) {
    return fail("", fmt::format("not valid JSON: {}", e.what()));
  }
  if (duplicate) return fail("", fmt::format("duplicate field `{}`", *duplicate));
  return j;
}

Error into_error(const ReadError& e) {
  if (e.path.empty()) return Error::invalid_data(e.message);
  return Error::invalid_data(fmt::format("{}: {}", e.path, e.message));
}

Json number(float v) {
  if (!std::isfinite(v)) return nullptr;
  // The shortest text of the f32 as a double prints short and reads back equal.
  return std::strtod(float_text(v).c_str(), nullptr);
}

Json module_json(const ModuleConfig& m) {
  Json j = Json::object();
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
  auto read = [&]() -> Read<ChainConfig> {
    auto j = parse(text);
    if (!j) return std::unexpected(j.error());
    if (auto ok = check_keys("", *j, "struct ChainConfig", chain_fields); !ok) {
      return std::unexpected(ok.error());
    }
    auto modules = read_modules("modules", j->at("modules"));
    if (!modules) return std::unexpected(modules.error());
    auto rate = read_u32("sample_rate", j->at("sample_rate"));
    if (!rate) return std::unexpected(rate.error());
    return ChainConfig{std::move(*modules), *rate};
  };
  auto r = read();
  if (!r) return std::unexpected(into_error(r.error()));
  return std::move(*r);
}

Result<std::vector<ModuleConfig>> parse_module_configs(std::string_view text) {
  auto j = parse(text);
  if (!j) return std::unexpected(into_error(j.error()));
  auto r = read_modules("", *j);
  if (!r) return std::unexpected(into_error(r.error()));
  return std::move(*r);
}

std::string to_json(const ChainConfig& config) {
  Json j = Json::object();
  j["modules"] = modules_json(config.modules);
  j["sample_rate"] = config.sample_rate;
  return j.dump();
}

std::string to_json(std::span<const ModuleConfig> modules) { return modules_json(modules).dump(); }

}  // namespace vtts::comp
