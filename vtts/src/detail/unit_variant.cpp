#include "detail/unit_variant.hpp"

#include <cctype>

#include <fmt/format.h>

namespace vtts::detail {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  bool eat(char c) {
    if (!at_end() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool eat_word(std::string_view w) {
    if (text_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  // A string at the current '"'; decodes the simple escapes and \uXXXX (BMP).
  std::expected<std::string, std::string> string() {
    ++pos_;  // opening quote
    std::string out;
    while (!at_end()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return std::unexpected(error("control character in string"));
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_end()) break;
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
          if (pos_ + 4 > text_.size()) return std::unexpected(error("EOF while parsing a string"));
          unsigned cp = 0;
          for (int i = 0; i < 4; ++i) {
            const char h = text_[pos_++];
            cp <<= 4;
            if (h >= '0' && h <= '9') cp |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') cp |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') cp |= static_cast<unsigned>(h - 'A' + 10);
            else return std::unexpected(error("invalid escape"));
          }
          if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
          } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          }
          break;
        }
        default: return std::unexpected(error("invalid escape"));
      }
    }
    return std::unexpected(error("EOF while parsing a string"));
  }

  // The kind of the value at the current position, for "invalid type" messages.
  std::string describe_value() const {
    const std::string_view rest = text_.substr(pos_);
    if (rest.starts_with("true")) return "boolean `true`";
    if (rest.starts_with("false")) return "boolean `false`";
    if (rest.starts_with("null")) return "null";
    if (rest.starts_with("[")) return "sequence";
    if (!rest.empty() && (rest[0] == '-' || std::isdigit(static_cast<unsigned char>(rest[0])))) {
      size_t n = 0;
      bool is_float = false;
      while (n < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[n])) || rest[n] == '-' || rest[n] == '+' ||
                                 rest[n] == '.' || rest[n] == 'e' || rest[n] == 'E')) {
        if (rest[n] == '.' || rest[n] == 'e' || rest[n] == 'E') is_float = true;
        ++n;
      }
      return fmt::format("{} `{}`", is_float ? "floating point" : "integer", rest.substr(0, n));
    }
    return {};
  }

  // "{message} at line L column C", the position being the last character read.
  std::string error(std::string_view message) const {
    size_t line = 1, column = 0;
    for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return fmt::format("{} at line {} column {}", message, line, column);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::expected<size_t, std::string> read_unit_variant(std::string_view json, std::span<const std::string_view> names,
                                                     std::string_view enum_name) {
  Reader r(json);
  auto name_index = [&](const std::string& name) -> std::expected<size_t, std::string> {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::unexpected(r.error(fmt::format("unknown variant `{}`, expected {}", name, expected_names(names))));
  };
  r.skip_ws();
  if (r.at_end()) return std::unexpected(r.error("EOF while parsing a value"));
  size_t index = 0;
  if (r.peek() == '"') {
    auto name = r.string();
    if (!name) return std::unexpected(name.error());
    auto i = name_index(*name);
    if (!i) return i;
    index = *i;
  } else if (r.eat('{')) {
    r.skip_ws();
    if (r.at_end() || r.peek() != '"') return std::unexpected(r.error("expected value"));
    auto name = r.string();
    if (!name) return std::unexpected(name.error());
    auto i = name_index(*name);
    if (!i) return i;
    index = *i;
    r.skip_ws();
    if (!r.eat(':')) return std::unexpected(r.error("expected `:`"));
    r.skip_ws();
    if (!r.eat_word("null")) {
      const std::string what = r.describe_value();
      return std::unexpected(r.error(fmt::format("invalid type: {}, expected unit", what.empty() ? "value" : what)));
    }
    r.skip_ws();
    if (!r.eat('}')) return std::unexpected(r.error("expected `}`"));
  } else {
    const std::string what = r.describe_value();
    if (what.empty()) return std::unexpected(r.error("expected value"));
    return std::unexpected(r.error(fmt::format("invalid type: {}, expected enum {}", what, enum_name)));
  }
  r.skip_ws();
  if (!r.at_end()) return std::unexpected(r.error("trailing characters"));
  return index;
}

}  // namespace vtts::detail
