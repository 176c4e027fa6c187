/*
 * Implements a pull reader over one JSON text: the caller calls read_* methods in the order the
 * expected document takes, and text_ with the cursor pos_ is the only state they share. read_array
 * and read_object consume the brackets and separators and hand each element or member to a
 * callback, which must consume exactly one value. read_record builds on them to match objects or
 * arrays against a field table. Every failure becomes a json::Error whose line and column come
 * from a byte offset. enter and leave count nesting in depth_, and finish checks that nothing but
 * whitespace follows the top value.
 */
#include "detail/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "detail/quote.hpp"

namespace vtts::json {

// A line of 0 means the error has no position, so only the message is shown; otherwise it reads
// "{message} at line L column C".
std::string Error::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace vtts::json

namespace vtts::detail {
namespace {

// Deep enough for any configuration; shallow enough that hostile nesting
// cannot exhaust the stack.
constexpr std::size_t kMaxDepth = 128;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_integer_token(std::string_view s) noexcept {
  // Applies to tokens from scan_number: one without a point or exponent is an integer, "-0"
  // included.
  return s.find_first_of(".eE") == std::string_view::npos;
}

// Whether a number token that its type cannot hold is too large (as opposed to
// too close to zero): the decimal exponent of its first significant digit.
bool magnitude_is_large(std::string_view s) noexcept {
  // `lead` ends up so that the value lies in [0.1, 1) times 10^(lead + exponent), so a positive
  // sum means the magnitude is at least 1. "1e400": one integer digit gives lead 1, and 1 + 400 >
  // 0, so it is large. "0.001e-400": two fraction zeros give lead -2, and -2 - 400 is not
  // positive, so it is tiny. "0.5" gives 0 and is not large.
  std::size_t i = s.starts_with('-') ? 1 : 0;
  int64_t lead = 0;  // position of the first significant digit relative to the point
  bool found = false;
  int64_t int_digits = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (!found && s[i] != '0') {
      found = true;
      lead = 0;
    }
    if (found) ++int_digits;
  }
  if (found) lead = int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int64_t zeros = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (!found) {
        if (s[i] == '0') {
          ++zeros;
        } else {
          found = true;
          lead = -zeros;
        }
      }
    }
  }
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // The exponent stops growing once it reaches a billion, so a very long exponent cannot
      // overflow int64.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent > 0;
}

// Parses a well-formed number token as T, rounded once; nullopt when its
// magnitude is beyond T's range. Tokens too close to zero give a signed zero.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  // A value that from_chars cannot represent comes back as an error without saying in which
  // direction, so magnitude_is_large decides between nullopt and a signed zero.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc()) return v;
  if (magnitude_is_large(s)) return std::nullopt;
  return s.starts_with('-') ? -T(0) : T(0);
}

// A double as the reader shows it: the shortest digits that read back, placed
// without exponent, with ".0" when there is no fraction ("8.0", "-0.0",
// "0.25", "18446744073709552000.0").
std::string float_display(double v) {
  char buf[64];
  // The shortest round-trip scientific form is rebuilt in positional form. 0.25 gives "2.5e-01":
  // digits "25", point 0, so "0.25". 1.8446744073709552e+19 gives 17 digits, point 20, so three
  // zeros are padded and ".0" is added.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, ec == std::errc() ? end : buf);
  const std::size_t e = sci.find('e');
  // Non-finite values print without an 'e' and are returned as to_chars wrote them; if to_chars
  // fails, the view is empty and so is the result.
  if (e == std::string_view::npos) return std::string(sci);
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  std::string digits;
  for (; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exponent = 0;
  // The '+' is skipped because from_chars for integers does not accept it, while a '-' is kept so
  // that negative exponents parse.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // The point goes after digit `exponent` (counting from 0).
  const int point = exponent + 1;
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

// One name gives "`a`", two give "`a` or `b`", and three or more give "one of `a`, `b`, `c`".
std::string expected_one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "nothing";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

json::Error JsonReader::error_at(std::size_t offset, std::string message) const {
  offset = std::min(offset, text_.size());
  const std::string_view before = text_.substr(0, offset);
  const auto line = static_cast<uint64_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::size_t nl = before.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  return json::Error{std::move(message), line, static_cast<uint64_t>(offset - line_start) + 1};
}

json::Error JsonReader::eof_error(std::string_view what) const {
  return error_at(text_.size(), std::string(what));
}

void JsonReader::skip_ws() noexcept {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // Only the four JSON whitespace bytes are skipped.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Moves pos_ past any whitespace, and returns '\0' at the end of the text.
char JsonReader::peek_char() noexcept {
  skip_ws();
  return at_end() ? '\0' : text_[pos_];
}

JsonStatus JsonReader::finish() {
  // Called after the top-level value, so that text after it is rejected.
  skip_ws();
  if (!at_end()) return std::unexpected(error_here("trailing characters"));
  return {};
}

JsonStatus JsonReader::enter() {
  // depth_ rises before the check, so the 129th level of nesting fails.
  if (++depth_ > kMaxDepth) return std::unexpected(error_here("recursion limit exceeded"));
  return {};
}

JsonStatus JsonReader::expect_literal(std::string_view word) {
  // Matches byte by byte. Running out of text gives an EOF error, and the first mismatch gives
  // "expected ident" at that byte.
  for (char c : word) {
    if (at_end()) return std::unexpected(eof_error("EOF while parsing a value"));
    if (text_[pos_] != c) return std::unexpected(error_here("expected ident"));
    ++pos_;
  }
  return {};
}

// Precondition: pos_ is at the opening quote, which is skipped without a check. `out` receives the
// unescaped UTF-8.
JsonStatus JsonReader::scan_string(std::string& out) {
  out.clear();
  ++pos_;  // the opening quote
  while (true) {
    if (at_end()) return std::unexpected(eof_error("EOF while parsing a string"));
    // The byte is unsigned so that bytes 0x80 and above compare as high rather than negative.
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c >= 0x80) {
      // A non-ASCII byte must start a valid UTF-8 sequence, which is copied whole; a length of 0
      // means it is invalid.
      const std::size_t n = base::utf8::valid_length(text_, pos_);
      if (n == 0) return std::unexpected(error_here("invalid unicode code point"));
      out.append(text_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    ++pos_;
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (at_end()) return std::unexpected(eof_error("EOF while parsing a string"));
    const char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Reads exactly four hex digits and advances pos_ past each one.
        auto hex4 = [&]() -> std::expected<char32_t, json::Error> {
          char32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (at_end()) return std::unexpected(eof_error("EOF while parsing a string"));
            const int h = hex_value(text_[pos_]);
            if (h < 0) return std::unexpected(error_here("invalid escape"));
            v = (v << 4) | static_cast<char32_t>(h);
            ++pos_;
          }
          return v;
        };
        auto cp = hex4();
        if (!cp) return std::unexpected(std::move(cp.error()));
        char32_t value = *cp;
        if (value >= 0xDC00 && value <= 0xDFFF) {
          // Surrogate errors point at the last hex digit of the offending escape.
          return std::unexpected(error_at(pos_ - 1, "lone trailing surrogate in hex escape"));
        }
        if (value >= 0xD800 && value <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") {
            return std::unexpected(error_at(pos_ - 1, "lone leading surrogate in hex escape"));
          }
          pos_ += 2;
          auto low = hex4();
          if (!low) return std::unexpected(std::move(low.error()));
          if (*low < 0xDC00 || *low > 0xDFFF) {
            return std::unexpected(error_at(pos_ - 1, "lone leading surrogate in hex escape"));
          }
          value = 0x10000 + ((value - 0xD800) << 10) + (*low - 0xDC00);
        }
        base::utf8::append(out, value);
        break;
      }
      default: return std::unexpected(error_at(pos_ - 1, "invalid escape"));
    }
  }
}

// Precondition: pos_ is at a '-' or a digit. The scan follows the JSON number grammar and returns
// the token's [begin, end) offsets without converting it. After a leading 0 it stops, so in "01"
// the '1' is left for the caller to reject.
std::expected<std::pair<std::size_t, std::size_t>, json::Error> JsonReader::scan_number() {
  const std::size_t begin = pos_;
  auto digits = [&]() -> JsonStatus {
    if (at_end()) return std::unexpected(eof_error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(error_here("invalid number"));
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
    return {};
  };
  if (text_[pos_] == '-') ++pos_;
  if (!at_end() && text_[pos_] == '0') {
    ++pos_;
  } else if (auto st = digits(); !st) {
    return std::unexpected(std::move(st.error()));
  }
  if (!at_end() && text_[pos_] == '.') {
    ++pos_;
    if (auto st = digits(); !st) return std::unexpected(std::move(st.error()));
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (auto st = digits(); !st) return std::unexpected(std::move(st.error()));
  }
  return std::pair{begin, pos_};
}

// Consumes the offending value to describe it, and points at its last byte, e.g. "invalid type:
// string \"x\", expected u32".
json::Error JsonReader::invalid_type(std::string_view expected) {
  skip_ws();
  if (at_end()) return eof_error("EOF while parsing a value");
  const char c = text_[pos_];
  auto message = [&](std::string_view what) { return fmt::format("invalid type: {}, expected {}", what, expected); };
  switch (c) {
    case '{': return error_here(message("map"));
    case '[': return error_here(message("sequence"));
    case '"': {
      std::string s;
      if (auto st = scan_string(s); !st) return st.error();
      return error_at(pos_ - 1, message("string " + debug_quoted(s)));
    }
    case 't':
    case 'f': {
      const bool v = c == 't';
      if (auto st = expect_literal(v ? "true" : "false"); !st) return st.error();
      return error_at(pos_ - 1, message(v ? "boolean `true`" : "boolean `false`"));
    }
    case 'n':
      if (auto st = expect_literal("null"); !st) return st.error();
      return error_at(pos_ - 1, message("null"));
    default: break;
  }
  if (c != '-' && !is_digit(c)) return error_here("expected value");
  auto span = scan_number();
  if (!span) return span.error();
  const std::string_view tok = text_.substr(span->first, span->second - span->first);
  const std::size_t last = span->second - 1;
  if (is_integer_token(tok)) {
    uint64_t u = 0;
    int64_t i = 0;
    // Non-negative integers that fit u64, and negative ones that fit int64 other than zero, are
    // shown as integers. "-0" and wider integers fall through to the floating display, so
    // 18446744073709551616 shows as "floating point `18446744073709552000.0`".
    if (!tok.starts_with('-') && std::from_chars(tok.data(), tok.data() + tok.size(), u).ec == std::errc()) {
      return error_at(last, message(fmt::format("integer `{}`", u)));
    }
    if (tok.starts_with('-') && std::from_chars(tok.data(), tok.data() + tok.size(), i).ec == std::errc() && i != 0) {
      return error_at(last, message(fmt::format("integer `{}`", i)));
    }
  }
  const auto d = parse_number<double>(tok);
  if (!d) return error_at(last, "number out of range");
  return error_at(last, message("floating point `" + float_display(*d) + "`"));
}

JsonStatus JsonReader::read_u64(uint64_t& out) { return read_unsigned(out, UINT64_MAX, "u64"); }

JsonStatus JsonReader::read_u32(uint32_t& out) {
  uint64_t v = 0;
  auto st = read_unsigned(v, UINT32_MAX, "u32");
  if (st) out = static_cast<uint32_t>(v);
  return st;
}

// `max` caps the accepted value, and `type` names it in messages.
JsonStatus JsonReader::read_unsigned(uint64_t& out, uint64_t max, std::string_view type) {
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("EOF while parsing a value"));
  const char c = text_[pos_];
  // A value that is not a number is described by invalid_type, e.g. a string or a map.
  if (c != '-' && !is_digit(c)) return std::unexpected(invalid_type(type));
  const std::size_t start = pos_;
  auto span = scan_number();
  if (!span) return std::unexpected(std::move(span.error()));
  const std::string_view tok = text_.substr(span->first, span->second - span->first);
  if (is_integer_token(tok)) {
    auto out_of_range = [&](auto v) {
      return std::unexpected(error_at(span->second - 1, fmt::format("invalid value: integer `{}`, expected {}", v, type)));
    };
    if (!tok.starts_with('-')) {
      uint64_t v = 0;
      if (std::from_chars(tok.data(), tok.data() + tok.size(), v).ec == std::errc()) {
        // A number that fits u64 but exceeds `max` is an "invalid value", e.g. 4294967296 for u32,
        // reported at its last digit.
        if (v > max) return out_of_range(v);
        out = v;
        return {};
      }
    } else {
      int64_t i = 0;
      // A negative integer that fits int64 is an "invalid value" too, but "-0" is not, and falls
      // through.
      if (std::from_chars(tok.data(), tok.data() + tok.size(), i).ec == std::errc() && i != 0) return out_of_range(i);
    }
  }
  // Fractions, exponents, "-0" and integers beyond u64 or int64 rewind to the token's start so
  // that invalid_type rescans it and reports "invalid type", e.g. "floating point `1.5`".
  pos_ = start;
  return std::unexpected(invalid_type(type));
}

JsonStatus JsonReader::read_f32(float& out) {
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("EOF while parsing a value"));
  const char c = text_[pos_];
  if (c != '-' && !is_digit(c)) return std::unexpected(invalid_type("f32"));
  auto span = scan_number();
  if (!span) return std::unexpected(std::move(span.error()));
  // The token is parsed directly as float, not through double, so it is rounded only once; a token
  // too close to zero yields a signed zero instead of an error.
  const auto v = parse_number<float>(text_.substr(span->first, span->second - span->first));
  if (!v) return std::unexpected(error_at(span->second - 1, "number out of range"));
  out = *v;
  return {};
}

JsonStatus JsonReader::read_f64(double& out) {
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("EOF while parsing a value"));
  const char c = text_[pos_];
  if (c != '-' && !is_digit(c)) return std::unexpected(invalid_type("f64"));
  auto span = scan_number();
  if (!span) return std::unexpected(std::move(span.error()));
  const auto v = parse_number<double>(text_.substr(span->first, span->second - span->first));
  if (!v) return std::unexpected(error_at(span->second - 1, "number out of range"));
  out = *v;
  return {};
}

JsonStatus JsonReader::read_bool(bool& out) {
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("EOF while parsing a value"));
  // Only a value starting with 't' or 'f' is taken as a boolean, and a truncated word such as
  // "tru" fails inside expect_literal.
  if (text_[pos_] == 't') {
    if (auto st = expect_literal("true"); !st) return st;
    out = true;
    return {};
  }
  if (text_[pos_] == 'f') {
    if (auto st = expect_literal("false"); !st) return st;
    out = false;
    return {};
  }
  return std::unexpected(invalid_type("a boolean"));
}

JsonStatus JsonReader::read_string(std::string& out) {
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("EOF while parsing a value"));
  if (text_[pos_] != '"') return std::unexpected(invalid_type("a string"));
  return scan_string(out);
}

std::expected<bool, json::Error> JsonReader::take_null() {
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("EOF while parsing a value"));
  // When the value is not null, false is returned with pos_ left at the value, so the caller can
  // still read it.
  if (text_[pos_] != 'n') return false;
  if (auto st = expect_literal("null"); !st) return std::unexpected(std::move(st.error()));
  return true;
}

JsonStatus JsonReader::skip_value() {
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("EOF while parsing a value"));
  const char c = text_[pos_];
  switch (c) {
    // Nested containers go through read_object and read_array, so the depth limit also bounds
    // skipped values.
    case '{': return read_object("any value", [&](const std::string&) { return skip_value(); });
    case '[': return read_array("any value", [&] { return skip_value(); });
    case '"': {
      std::string ignored;
      return scan_string(ignored);
    }
    case 't': return expect_literal("true");
    case 'f': return expect_literal("false");
    case 'n': return expect_literal("null");
    default: break;
  }
  if (c != '-' && !is_digit(c)) return std::unexpected(error_here("expected value"));
  auto span = scan_number();
  if (!span) return std::unexpected(std::move(span.error()));
  return {};
}

JsonStatus JsonReader::read_array(std::string_view expecting, const std::function<JsonStatus()>& element) {
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("EOF while parsing a value"));
  if (text_[pos_] != '[') return std::unexpected(invalid_type(expecting));
  // The depth is entered before the '[' is consumed, so an error on the limit points at the
  // bracket.
  if (auto st = enter(); !st) return st;
  ++pos_;
  skip_ws();
  if (!at_end() && text_[pos_] == ']') {
    ++pos_;
    leave();
    return {};
  }
  while (true) {
    // The callback must consume one element; the separator check after it fails if it consumed
    // less or more.
    if (auto st = element(); !st) return st;
    skip_ws();
    if (at_end()) return std::unexpected(eof_error("EOF while parsing a list"));
    if (text_[pos_] == ',') {
      ++pos_;
      skip_ws();
      // A comma directly before ']' is rejected at the bracket.
      if (!at_end() && text_[pos_] == ']') return std::unexpected(error_here("trailing comma"));
      continue;
    }
    if (text_[pos_] == ']') {
      ++pos_;
      leave();
      return {};
    }
    return std::unexpected(error_here("expected `,` or `]`"));
  }
}

JsonStatus JsonReader::read_object(std::string_view expecting,
                                   const std::function<JsonStatus(const std::string& key)>& member) {
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("EOF while parsing a value"));
  if (text_[pos_] != '{') return std::unexpected(invalid_type(expecting));
  if (auto st = enter(); !st) return st;
  ++pos_;
  skip_ws();
  if (!at_end() && text_[pos_] == '}') {
    ++pos_;
    leave();
    return {};
  }
  std::string key;
  while (true) {
    skip_ws();
    if (at_end()) return std::unexpected(eof_error("EOF while parsing an object"));
    if (text_[pos_] != '"') return std::unexpected(error_here("key must be a string"));
    if (auto st = scan_string(key); !st) return st;
    // key_end_ records the offset of the key's closing quote, so that read_record can point a
    // duplicate-field error at the key. Repeated keys are not rejected here; `member` is called
    // for each one.
    key_end_ = pos_ - 1;
    skip_ws();
    if (at_end()) return std::unexpected(eof_error("EOF while parsing an object"));
    if (text_[pos_] != ':') return std::unexpected(error_here("expected `:`"));
    ++pos_;
    // The callback starts just after ':' and must consume the member's value.
    if (auto st = member(key); !st) return st;
    skip_ws();
    if (at_end()) return std::unexpected(eof_error("EOF while parsing an object"));
    if (text_[pos_] == ',') {
      ++pos_;
      skip_ws();
      if (!at_end() && text_[pos_] == '}') return std::unexpected(error_here("trailing comma"));
      continue;
    }
    if (text_[pos_] == '}') {
      ++pos_;
      leave();
      return {};
    }
    return std::unexpected(error_here("expected `,` or `}`"));
  }
}

std::expected<std::size_t, json::Error> JsonReader::read_unit_variant(std::span<const std::string_view> names,
                                                                      std::string_view enum_name) {
  // The returned index is the name's position in `names`; an unknown name is reported at its
  // closing quote, listing the accepted names.
  auto lookup = [&](const std::string& name) -> std::expected<std::size_t, json::Error> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(
        error_at(pos_ - 1, fmt::format("unknown variant `{}`, expected {}", name, expected_one_of(names))));
  };
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("EOF while parsing a value"));
  std::string name;
  if (text_[pos_] == '"') {
    if (auto st = scan_string(name); !st) return std::unexpected(std::move(st.error()));
    return lookup(name);
  }
  if (text_[pos_] != '{') return std::unexpected(invalid_type(enum_name));
  // The one-key object form: {"name": null}.
  if (auto st = enter(); !st) return std::unexpected(std::move(st.error()));
  ++pos_;
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("EOF while parsing an object"));
  // An object that does not start with a key, such as {}, is reported as "expected value".
  if (text_[pos_] != '"') return std::unexpected(error_here("expected value"));
  if (auto st = scan_string(name); !st) return std::unexpected(std::move(st.error()));
  auto index = lookup(name);
  // An unknown name is reported before the ':' and the value are checked.
  if (!index) return index;
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("EOF while parsing an object"));
  if (text_[pos_] != ':') return std::unexpected(error_here("expected `:`"));
  ++pos_;
  auto is_null = take_null();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  // The value must be null; {"tanh": 1} gives "invalid type: integer `1`, expected unit".
  if (!*is_null) return std::unexpected(invalid_type("unit"));
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("EOF while parsing an object"));
  if (text_[pos_] != '}') return std::unexpected(error_here("expected `}`"));
  ++pos_;
  leave();
  return index;
}

JsonStatus JsonReader::read_record(std::string_view expecting, std::span<const JsonField> fields,
                                   const std::function<JsonStatus(std::size_t)>& set) {
  skip_ws();
  if (at_end()) return std::unexpected(eof_error("EOF while parsing a value"));
  // The array form is positional: element n goes to field n, and elements past the field count are
  // skipped but still counted.
  if (text_[pos_] == '[') {
    std::size_t n = 0;
    auto st = read_array(expecting, [&]() -> JsonStatus { return n < fields.size() ? set(n++) : (++n, skip_value()); });
    if (!st) return st;
    std::size_t needed = 0;
    // Every field up to the last required one must be present. With fields [required, optional,
    // required], `needed` is 3, so a two-element array fails, as does a four-element one, after
    // all of it has been read.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].need == FieldNeed::Required) needed = i + 1;
    }
    if (n < needed || n > fields.size()) {
      return std::unexpected(error_at(
          pos_ - 1, fmt::format("invalid length {}, expected {} with {} elements", n, expecting, fields.size())));
    }
    return {};
  }
  std::vector<bool> seen(fields.size(), false);
  // In the object form, keys naming no field are skipped. A repeated field is rejected at its
  // key's closing quote, and a missing required field is reported at the closing brace.
  auto st = read_object(expecting, [&](const std::string& key) -> JsonStatus {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      if (seen[i]) return std::unexpected(error_at(key_end_, fmt::format("duplicate field `{}`", key)));
      seen[i] = true;
      return set(i);
    }
    return skip_value();
  });
  if (!st) return st;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].need == FieldNeed::Required) {
      return std::unexpected(error_at(pos_ - 1, fmt::format("missing field `{}`", fields[i].name)));
    }
  }
  return {};
}

// Matches members whose keys and value offsets were found earlier against the field table. For
// each match, pos_ is moved to that value before `set(i)` reads it, and unmatched keys are
// ignored. `close` is the offset of the object's '}'.
JsonStatus JsonReader::read_record_members(std::span<const JsonField> fields, std::span<const JsonMember> members,
                                           std::size_t close, const std::function<JsonStatus(std::size_t)>& set) {
  std::vector<bool> seen(fields.size(), false);
  for (const JsonMember& m : members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != m.key) continue;
      if (seen[i]) return std::unexpected(error_at(m.key_end, fmt::format("duplicate field `{}`", m.key)));
      seen[i] = true;
      pos_ = m.value_pos;
      if (auto st = set(i); !st) return st;
      break;
    }
  }
  // Afterwards the cursor is left just past the closing brace, whatever the callbacks consumed.
  pos_ = close + 1;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].need == FieldNeed::Required) {
      // Missing required fields are reported at the closing brace, in field-table order.
      return std::unexpected(error_at(close, fmt::format("missing field `{}`", fields[i].name)));
    }
  }
  return {};
}

}  // namespace vtts::detail
