/*
 * Reads conditioner, lut, continuous, and fuser configs from JSON through JsonReader. Each struct
 * pairs a table of field names and requiredness with a callback that reads field i into the
 * output. ConditionerConfig takes one of two forms. One is an object with a "type" member naming
 * "lut" or "continuous"; the other is an array whose first element is that tag, followed by the
 * variant's fields in order. In the object form, "type" may come after the other members, so they
 * are recorded and skipped first, then replayed once the tag has chosen the variant. The parse_*
 * functions run each reader over a whole JSON text.
 */
#include "conditioners/config.hpp"

#include <array>

#include <fmt/format.h>

#include "detail/json_reader.hpp"

namespace vtts::conditioners {
namespace {

using detail::FieldNeed;
using detail::JsonField;
using detail::JsonMember;
using detail::JsonReader;
using detail::JsonStatus;

constexpr std::string_view kTaggedEnum = "internally tagged enum ConditionerConfig";
// The index order matters: variant_for treats 0 as lut and anything else as continuous.
constexpr std::array<std::string_view, 2> kTags{"lut", "continuous"};

// The read_lut_conditioner_config switch relies on this order: index 3 is possible_values.
constexpr std::array<JsonField, 4> kLutFields{{
    {"n_bins", FieldNeed::Required},
    {"dim", FieldNeed::Required},
    {"tokenizer", FieldNeed::Required},
    {"possible_values", FieldNeed::Optional},
}};
constexpr std::array<JsonField, 3> kContinuousFields{{
    {"scale_factor", FieldNeed::Required},
    {"dim", FieldNeed::Required},
    {"max_period", FieldNeed::Defaulted},
}};
constexpr std::array<JsonField, 1> kFuserFields{{{"sum", FieldNeed::Defaulted}}};
// Name comes before the body, which is the order the array form reads them by position.
constexpr std::array<JsonField, 2> kLutVariantFields{{{"name", FieldNeed::Required}, {"lut", FieldNeed::Required}}};
constexpr std::array<JsonField, 2> kContinuousVariantFields{
    {{"name", FieldNeed::Required}, {"continuous", FieldNeed::Required}}};

// The tag: a string naming one of the two variants.
std::expected<std::size_t, json::Error> read_tag(JsonReader& r) {
  std::string tag;
  const std::size_t start = r.position();
  // On a non-string, the reader is rewound to where the value began before the type error is
  // built.
  if (auto st = r.read_string(tag); !st) {
    r.seek(start);
    return std::unexpected(r.invalid_type("variant identifier"));
  }
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == tag) return i;
  }
  return std::unexpected(r.error_at(
      r.position() - 1, fmt::format("unknown variant `{}`, expected {}", tag, detail::expected_one_of(kTags))));
}

// The variant's fields, read by `read` given the index of the field.
struct Variant {
  std::span<const JsonField> fields;
  // Holds references to the reader and to the alternative just emplaced in out. The reader and out
  // must outlive it, and out must not be re-emplaced while it is in use.
  std::function<JsonStatus(std::size_t)> set;
  std::string_view expecting;
};

Variant variant_for(JsonReader& r, std::size_t tag, ConditionerConfig& out) {
  if (tag == 0) {
    // Emplacing replaces whatever out held, so a variant read earlier is discarded.
    auto& v = out.value.emplace<ConditionerConfig::Lut>();
    return {kLutVariantFields,
            [&r, &v](std::size_t i) -> JsonStatus {
              return i == 0 ? r.read_string(v.name) : read_lut_conditioner_config(r, v.lut);
            },
            "struct variant ConditionerConfig::Lut"};
  }
  auto& v = out.value.emplace<ConditionerConfig::Continuous>();
  return {kContinuousVariantFields,
          [&r, &v](std::size_t i) -> JsonStatus {
            return i == 0 ? r.read_string(v.name) : read_continuous_conditioner_config(r, v.continuous);
          },
          "struct variant ConditionerConfig::Continuous"};
}

JsonStatus read_tagged_array(JsonReader& r, ConditionerConfig& out) {
  std::size_t n = 0;
  std::optional<Variant> variant;
  auto st = r.read_array(kTaggedEnum, [&]() -> JsonStatus {
    // n counts every element, the tag included, so n - 1 is the number of fields seen.
    const std::size_t i = n++;
    if (i == 0) {
      auto tag = read_tag(r);
      if (!tag) return std::unexpected(std::move(tag.error()));
      variant = variant_for(r, *tag, out);
      return {};
    }
    // Extra elements are skipped so the array is still consumed. The length check below then
    // refuses them.
    if (i - 1 < variant->fields.size()) return variant->set(i - 1);
    return r.skip_value();
  });
  if (!st) return st;
  // An empty array never reads a tag, so variant is still empty here.
  if (n == 0) {
    return std::unexpected(r.error_at(r.position() - 1, fmt::format("invalid length 0, expected {}", kTaggedEnum)));
  }
  // ["lut", "s"] gives n = 2, so 1 field against 2 expected: "invalid length 1, expected struct
  // variant ConditionerConfig::Lut with 2 elements".
  if (n - 1 != variant->fields.size()) {
    return std::unexpected(r.error_at(r.position() - 1, fmt::format("invalid length {}, expected {} with {} elements",
                                                                    n - 1, variant->expecting,
                                                                    variant->fields.size())));
  }
  return {};
}

}  // namespace

// Both alternatives hold a name member, so the visit works either way.
const std::string& ConditionerConfig::name() const noexcept {
  return std::visit([](const auto& v) -> const std::string& { return v.name; }, value);
}

JsonStatus read_lut_conditioner_config(JsonReader& r, LutConditionerConfig& c) {
  return r.read_record("struct LutConditionerConfig", kLutFields, [&](std::size_t i) -> JsonStatus {
    switch (i) {
      case 0: return r.read_u64(c.n_bins);
      case 1: return r.read_u64(c.dim);
      case 2: return r.read_string(c.tokenizer);
      default:
        // possible_values may be absent; when present, it must be a list of strings.
        return r.read_optional(c.possible_values, [&r](std::vector<std::string>& values) {
          return r.read_list(values, [&r](std::string& s) { return r.read_string(s); });
        });
    }
  });
}

JsonStatus read_continuous_conditioner_config(JsonReader& r, ContinuousConditionerConfig& c) {
  return r.read_record("struct ContinuousConditionerConfig", kContinuousFields, [&](std::size_t i) -> JsonStatus {
    switch (i) {
      case 0: return r.read_f32(c.scale_factor);
      case 1: return r.read_u64(c.dim);
      // Index 2 is max_period, marked Defaulted, so it keeps its initial value when absent.
      default: return r.read_f32(c.max_period);
    }
  });
}

JsonStatus read_fuser_config(JsonReader& r, FuserConfig& c) {
  return r.read_record("struct FuserConfig", kFuserFields, [&](std::size_t) -> JsonStatus {
    return r.read_list(c.sum, [&r](std::string& s) { return r.read_string(s); });
  });
}

JsonStatus read_conditioner_config(JsonReader& r, ConditionerConfig& out) {
  // The first character picks the array form; anything else is read as an object.
  if (r.peek_char() == '[') return read_tagged_array(r, out);
  // First pass: the tag; everything else set aside in order.
  std::optional<std::size_t> tag;
  std::vector<JsonMember> members;
  auto st = r.read_object(kTaggedEnum, [&](const std::string& key) -> JsonStatus {
    if (key == "type") {
      // A second "type" is refused even when it names the same tag.
      if (tag) return std::unexpected(r.error_at(r.key_end(), "duplicate field `type`"));
      auto t = read_tag(r);
      if (!t) return std::unexpected(std::move(t.error()));
      tag = *t;
      return {};
    }
    // Records each key with where the key ended and where its value starts, so the value can be
    // read later and errors can point at it.
    members.push_back(JsonMember{key, r.key_end(), r.position()});
    return r.skip_value();
  });
  if (!st) return st;
  // The closing brace, where errors about missing fields are reported.
  const std::size_t close = r.position() - 1;
  if (!tag) return std::unexpected(r.error_at(close, "missing field `type`"));
  // Second pass: the members set aside, as the chosen variant's fields.
  const Variant variant = variant_for(r, *tag, out);
  // The recorded members are replayed against the chosen variant's fields and read through its
  // set.
  return r.read_record_members(variant.fields, members, close, variant.set);
}

std::expected<ConditionerConfig, json::Error> parse_conditioner_config(std::string_view json) {
  return detail::parse_json_text<ConditionerConfig>(json, read_conditioner_config);
}
std::expected<LutConditionerConfig, json::Error> parse_lut_conditioner_config(std::string_view json) {
  return detail::parse_json_text<LutConditionerConfig>(json, read_lut_conditioner_config);
}
std::expected<ContinuousConditionerConfig, json::Error> parse_continuous_conditioner_config(std::string_view json) {
  return detail::parse_json_text<ContinuousConditionerConfig>(json, read_continuous_conditioner_config);
}
std::expected<FuserConfig, json::Error> parse_fuser_config(std::string_view json) {
  return detail::parse_json_text<FuserConfig>(json, read_fuser_config);
}

}  // namespace vtts::conditioners
