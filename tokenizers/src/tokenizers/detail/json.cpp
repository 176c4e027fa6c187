/*
 * Reads typed members out of component configs and reports any mismatch by throwing. Every failure
 * goes through fail, which wraps a message naming the component (`what`) and the key in a
 * LoadFailure, so factories can read members in straight-line code with no error checks.
 * find_value treats a null member the same as an absent one, so null selects the fallback. With no
 * fallback, both null and absent are reported as missing, and a member of the wrong JSON type is
 * always an error.
 */
#include "tokenizers/detail/json.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tokenizers::detail {

// The LoadFailure is not caught in this file; it carries the Error up to whoever catches it.
void fail(std::string message) { throw LoadFailure{Error(std::move(message))}; }

std::string type_of(const Json& j, std::string_view what) {
  // The object check comes first so that find is only called on an object; the next two checks
  // then separate an absent tag from one that is not a string.
  if (!j.is_object()) fail(fmt::format("{} must be a JSON object, found {}", what, j.type_name()));
  auto it = j.find("type");
  if (it == j.end()) fail(fmt::format("{} has no \"type\" member", what));
  if (!it->is_string()) fail(fmt::format("{} \"type\" must be a string", what));
  return it->get<std::string>();
}

void unknown_type(std::string_view what, std::string_view type, const std::vector<std::string_view>& accepted) {
  fail(fmt::format("unknown {} type \"{}\"; accepted: {}", what, type, fmt::join(accepted, ", ")));
}

const Json& get_member(const Json& j, std::string_view key, std::string_view what) {
  auto it = j.find(key);
  if (it == j.end()) fail(fmt::format("{} has no \"{}\" member", what, key));
  return *it;
}

namespace {
const Json* find_value(const Json& j, std::string_view key) {
  auto it = j.find(key);
  // The pointer refers into j and stays valid only while j does.
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}
[[noreturn]] void missing(std::string_view key, std::string_view what) {
  fail(fmt::format("{} has no \"{}\" member", what, key));
}
[[noreturn]] void wrong(std::string_view key, std::string_view what, std::string_view want) {
  fail(fmt::format("{} member \"{}\" must be {}", what, key, want));
}
}  // namespace

std::string get_string(const Json& j, std::string_view key, std::string_view what,
                       std::optional<std::string_view> fallback) {
  const Json* v = find_value(j, key);
  if (!v) {
    // missing never returns, so *fallback is reached only when a fallback was given.
    if (!fallback) missing(key, what);
    return std::string(*fallback);
  }
  if (!v->is_string()) wrong(key, what, "a string");
  return v->get<std::string>();
}

std::optional<std::string> get_opt_string(const Json& j, std::string_view key,
                                          std::string_view what) {
  const Json* v = find_value(j, key);
  if (!v) return std::nullopt;
  // Here null means absent and gives nullopt, which is why the message allows "a string or null".
  if (!v->is_string()) wrong(key, what, "a string or null");
  return v->get<std::string>();
}

bool get_bool(const Json& j, std::string_view key, std::string_view what,
              std::optional<bool> fallback) {
  const Json* v = find_value(j, key);
  if (!v) {
    if (!fallback) missing(key, what);
    return *fallback;
  }
  if (!v->is_boolean()) wrong(key, what, "true or false");
  return v->get<bool>();
}

uint64_t get_uint(const Json& j, std::string_view key, std::string_view what,
                  std::optional<uint64_t> fallback) {
  const Json* v = find_value(j, key);
  if (!v) {
    if (!fallback) missing(key, what);
    return *fallback;
  }
  // Only non-negative integers pass, so 3 is read while -1 or 2.0 fail.
  if (!v->is_number_unsigned()) wrong(key, what, "an unsigned integer");
  return v->get<uint64_t>();
}

char32_t get_char(const Json& j, std::string_view key, std::string_view what) {
  // There is no fallback, so a missing content member is an error.
  std::string s = get_string(j, key, what);
  std::u32string chars = base::utf8::decode(s);
  // Counts code points rather than bytes, so "▁" (three bytes) is accepted while "" or "ab" fail.
  if (chars.size() != 1) wrong(key, what, "exactly one character");
  return chars[0];
}

}  // namespace tokenizers::detail
