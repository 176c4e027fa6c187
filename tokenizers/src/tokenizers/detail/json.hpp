#pragma once
// JSON reading helpers for the component factories. Loading code reports a
// malformed document by throwing LoadFailure, which Tokenizer::from_json turns
// into an Error; nothing escapes the library's API.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizers/error.hpp"

namespace tokenizers::detail {

// Ordered, so that serialising a component keeps the reference's key order.
using Json = nlohmann::ordered_json;  // same alias as json_fwd.hpp

struct LoadFailure {
  Error error;
};

[[noreturn]] void fail(std::string message);

// Parses a whole document, keys in document order; time linear in its size
// (the ordered type's own parse is quadratic in an object's key count).
// Throws the library's parse error on malformed text.
Json parse_document(std::string_view text);

// The "type" tag of a component object `what` ("normalizer", "model", ...).
std::string type_of(const Json& j, std::string_view what);

// Refuses a type name that no registry row has, listing the accepted ones.
[[noreturn]] void unknown_type(std::string_view what, std::string_view type,
                               const std::vector<std::string_view>& accepted);

// A registry row: a component type name and the factory that builds it from
// its config.
template <typename T>
struct Registered {
  std::string_view name;
  T (*make)(const Json& config);
};

// Builds the component that `config`'s "type" names from `table`; an unknown
// name fails listing the table's names.
template <typename T, std::size_t N>
T make_registered(const Registered<T> (&table)[N], const Json& config, std::string_view what,
                  std::optional<std::string> type = std::nullopt) {
  std::string name = type ? *type : type_of(config, what);
  for (const auto& row : table) {
    if (row.name == name) return row.make(config);
  }
  std::vector<std::string_view> names;
  for (const auto& row : table) names.push_back(row.name);
  unknown_type(what, name, names);
}

// Member readers: `what` names the component for the message. A missing or
// null member gives the fallback; a member of another JSON type fails.
std::string get_string(const Json& j, std::string_view key, std::string_view what,
                       std::optional<std::string_view> fallback = std::nullopt);
bool get_bool(const Json& j, std::string_view key, std::string_view what,
              std::optional<bool> fallback = std::nullopt);
uint64_t get_uint(const Json& j, std::string_view key, std::string_view what,
                  std::optional<uint64_t> fallback = std::nullopt);
std::optional<std::string> get_opt_string(const Json& j, std::string_view key,
                                          std::string_view what);
const Json& get_member(const Json& j, std::string_view key, std::string_view what);
// A member that must hold exactly one character (Metaspace's replacement, Strip's content).
char32_t get_char(const Json& j, std::string_view key, std::string_view what);

}  // namespace tokenizers::detail
