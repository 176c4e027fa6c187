#pragma once
// A pull reader of JSON text for the configuration records. It reads values
// straight into their fields, so a repeated key is seen (a DOM would keep only
// one of them) and every message names what was met and what was expected:
//   "invalid type: floating point `8.0`, expected u64 at line 1 column 24"
//   "duplicate field `d_model` at line 3 column 12"
//   "invalid length 2, expected struct FlowLMConfig with 16 elements at line 1 column 9"
//
// Records read through read_record(): an object whose listed keys are matched
// byte for byte (others skipped, listed ones refused when repeated, required
// ones checked at the end in table order), or an array of the values in table
// order. Nesting is limited to 128 levels.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_error.hpp"

namespace vtts::detail {

using JsonStatus = std::expected<void, json::Error>;

enum class FieldNeed : uint8_t {
  Required,  // absent: "missing field `{}`"
  Optional,  // absent or null: none
  Defaulted  // absent: the record's default; null is a type error
};

struct JsonField {
  std::string_view name;
  FieldNeed need;
};

// An object member set aside for a second reading: its key, where the key
// ends and where its value starts.
struct JsonMember {
  std::string key;
  std::size_t key_end = 0;
  std::size_t value_pos = 0;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Only white space may follow the value read.
  [[nodiscard]] JsonStatus finish();

  // ---- scalars ----
  // An integer 0 .. 2^64 - 1 without fraction or exponent ("expected u64").
  [[nodiscard]] JsonStatus read_u64(uint64_t& out);
  // The same for 0 .. 2^32 - 1 ("expected u32"); a larger integer is an
  // "invalid value".
  [[nodiscard]] JsonStatus read_u32(uint32_t& out);
  // Any number, rounded once to the nearest value of the type; a number whose
  // magnitude exceeds the type's range is refused ("number out of range").
  [[nodiscard]] JsonStatus read_f32(float& out);
  [[nodiscard]] JsonStatus read_f64(double& out);
  [[nodiscard]] JsonStatus read_bool(bool& out);
  [[nodiscard]] JsonStatus read_string(std::string& out);
  // Any well-formed value, discarded.
  [[nodiscard]] JsonStatus skip_value();
  // True, having consumed it, when the next value is null.
  [[nodiscard]] std::expected<bool, json::Error> take_null();

  // The index in `names` of an enumeration written as "name" or {"name": null}.
  // `enum_name` is used in messages: "enum FlowType".
  [[nodiscard]] std::expected<std::size_t, json::Error> read_unit_variant(std::span<const std::string_view> names,
                                                                          std::string_view enum_name);

  // ---- containers ----
  // A JSON array; `element` reads one element at the current position.
  [[nodiscard]] JsonStatus read_array(std::string_view expecting, const std::function<JsonStatus()>& element);
  // A JSON object; `member` reads the value of `key` at the current position.
  [[nodiscard]] JsonStatus read_object(std::string_view expecting,
                                       const std::function<JsonStatus(const std::string& key)>& member);

  // A record: object or array form. `set(i)` reads the value of field i.
  // `expecting` names it in messages ("struct FlowLMConfig").
  [[nodiscard]] JsonStatus read_record(std::string_view expecting, std::span<const JsonField> fields,
                                       const std::function<JsonStatus(std::size_t)>& set);

  // A record from members set aside from an object whose closing brace is at
  // `close`: the rules of read_record (repeats refused, required checked);
  // the reader is left after that brace.
  [[nodiscard]] JsonStatus read_record_members(std::span<const JsonField> fields, std::span<const JsonMember> members,
                                               std::size_t close, const std::function<JsonStatus(std::size_t)>& set);

  template <class T, class F>
  [[nodiscard]] JsonStatus read_optional(std::optional<T>& out, F&& inner) {
    auto is_null = take_null();
    if (!is_null) return std::unexpected(std::move(is_null.error()));
    if (*is_null) {
      out.reset();
      return {};
    }
    T value{};
    auto st = inner(value);
    if (!st) return st;
    out = std::move(value);
    return {};
  }

  template <class T, class F>
  [[nodiscard]] JsonStatus read_list(std::vector<T>& out, F&& element) {
    out.clear();
    return read_array("a sequence", [&]() -> JsonStatus {
      T value{};
      auto st = element(value);
      if (!st) return st;
      out.push_back(std::move(value));
      return {};
    });
  }

  // A map from text keys; a repeated key replaces the earlier entry.
  template <class M, class F>
  [[nodiscard]] JsonStatus read_map(M& out, F&& value_reader) {
    out.clear();
    return read_object("a map", [&](const std::string& key) -> JsonStatus {
      typename M::mapped_type value{};
      auto st = value_reader(value);
      if (!st) return st;
      out.insert_or_assign(key, std::move(value));
      return {};
    });
  }

  // The first byte of the next value, white space skipped; '\0' at the end.
  char peek_char() noexcept;

  // ---- positions, for readers that read members twice ----
  std::size_t position() const noexcept { return pos_; }
  // Back to a position this reader reported; the depth is the one at that point.
  void seek(std::size_t pos) noexcept { pos_ = pos; }
  // Where the last key read ends (its closing quote).
  std::size_t key_end() const noexcept { return key_end_; }
  // An error at a byte offset of the text (clamped to its end).
  json::Error error_at(std::size_t offset, std::string message) const;
  // The next value's kind in words ("map", "integer `3`") after an error on it.
  [[nodiscard]] json::Error invalid_type(std::string_view expected);

 private:
  void skip_ws() noexcept;
  bool at_end() const noexcept { return pos_ >= text_.size(); }
  [[nodiscard]] JsonStatus expect_literal(std::string_view word);
  // A string at '"', decoded, with the offset of its closing quote.
  [[nodiscard]] JsonStatus scan_string(std::string& out);
  // The extent of a number at the current position; [begin, end).
  [[nodiscard]] std::expected<std::pair<std::size_t, std::size_t>, json::Error> scan_number();
  [[nodiscard]] JsonStatus read_unsigned(uint64_t& out, uint64_t max, std::string_view type);
  [[nodiscard]] JsonStatus enter();
  void leave() noexcept { --depth_; }
  json::Error error_here(std::string message) const { return error_at(pos_, std::move(message)); }
  json::Error eof_error(std::string_view what) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t key_end_ = 0;
  std::size_t depth_ = 0;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_one_of(std::span<const std::string_view> names);

// Reads one value of type T from a whole text with `read`, then checks that
// only white space follows.
template <class T, class F>
[[nodiscard]] std::expected<T, json::Error> parse_json_text(std::string_view text, F&& read) {
  JsonReader r(text);
  T value{};
  auto st = read(r, value);
  if (!st) return std::unexpected(std::move(st.error()));
  auto end = r.finish();
  if (!end) return std::unexpected(std::move(end.error()));
  return value;
}

}  // namespace vtts::detail
