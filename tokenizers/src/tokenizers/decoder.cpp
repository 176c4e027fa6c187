/*
 * Implements the decoders, each of which rewrites a vector of token strings in place. Some work
 * token by token and keep the count, while others merge tokens: runs of byte tokens are joined, or
 * everything is collapsed into one string. make_decoder looks up the config's "type" in the
 * kDecoders table and calls that row's factory. The Sequence factory recurses into make_decoder
 * for each child and then runs the children in order, so each one sees the list the previous one
 * left. Every decoder's to_json writes its settings back in config form, so a built chain can be
 * serialised and loaded again.
 */
#include "tokenizers/decoder.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "tokenizers/detail/byte_level.hpp"
#include "tokenizers/detail/json.hpp"
#include "tokenizers/detail/metaspace.hpp"
#include "tokenizers/detail/piece.hpp"
#include "tokenizers/detail/regex.hpp"

namespace tokenizers {

using detail::Json;


namespace {

class SequenceDecoder final : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<std::unique_ptr<const Decoder>> items) : items_(std::move(items)) {}
  // Each child works on the list the previous one produced, so order matters; with no children the
  // tokens pass through unchanged.
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (const auto& d : items_) d->decode_chain(tokens);
  }
  Json to_json() const override {
    Json list = Json::array();
    for (const auto& d : items_) list.push_back(d->to_json());
    return Json{{"type", "Sequence"}, {"decoders", std::move(list)}};
  }

 private:
  std::vector<std::unique_ptr<const Decoder>> items_;
};

// ▁ back to spaces; the first token loses its markers unless nothing was prepended.
class Metaspace final : public Decoder {
 public:
  // rep_ holds the replacement char in UTF-8, so markers are found by plain byte comparison.
  explicit Metaspace(detail::MetaspaceOptions o) : o_(o) { base::utf8::append(rep_, o.replacement); }
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string& t = tokens[i];
      // A token without any marker skips the rebuild and is left as it is.
      if (t.find(rep_) == std::string::npos) continue;
      std::string out;
      out.reserve(t.size());
      std::size_t pos = 0;
      while (pos < t.size()) {
        if (t.compare(pos, rep_.size(), rep_) == 0) {
          // In the first token every marker is dropped, not just a leading one, unless the scheme
          // is Never. For example, with scheme First or Always, "▁hello" becomes "hello" at index
          // 0 but " hello" at index 1.
          if (!(i == 0 && o_.scheme != detail::PrependScheme::Never)) out.push_back(' ');
          pos += rep_.size();
        } else {
          out.push_back(t[pos++]);
        }
      }
      t = std::move(out);
    }
  }
  Json to_json() const override {
    return Json{{"type", "Metaspace"},
                {"replacement", rep_},
                {"prepend_scheme", detail::scheme_name(o_.scheme)},
                {"split", o_.split}};
  }

 private:
  detail::MetaspaceOptions o_;
  std::string rep_;
};

// Runs of <0xXX> tokens become the text of their bytes, or one U+FFFD per
// byte when those bytes are not valid UTF-8.
class ByteFallback final : public Decoder {
 public:
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    // bytes collects the raw bytes of the current run of byte tokens, and count is how many tokens
    // that run had.
    std::string bytes;
    std::size_t count = 0;
    // A run that is valid UTF-8 becomes one token, e.g. <0xC3><0xA9> gives "é". Otherwise each
    // byte token of the run becomes its own U+FFFD, so <0xFF><0x41> gives two replacement chars
    // even though 0x41 alone would be valid.
    auto flush = [&] {
      if (count == 0) return;
      if (base::utf8::is_valid(bytes)) {
        out.push_back(bytes);
      } else {
        for (std::size_t i = 0; i < count; ++i) out.emplace_back("\xEF\xBF\xBD");
      }
      bytes.clear();
      count = 0;
    };
    for (std::string& t : tokens) {
      if (auto b = parse_byte(t)) {
        bytes.push_back(static_cast<char>(*b));
        ++count;
      } else {
        flush();
        out.push_back(std::move(t));
      }
    }
    // Emits a run that reaches the end of the list.
    flush();
    tokens = std::move(out);
  }
  Json to_json() const override { return Json{{"type", "ByteFallback"}}; }

 private:
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // "<0xHH>", where HH reads as a base-16 byte (a lone digit may carry a '+').
  static std::optional<uint8_t> parse_byte(std::string_view t) {
    // Only exact six-byte tokens of the form "<0x..>" can be byte tokens; anything else passes
    // through untouched.
    if (t.size() != 6 || !t.starts_with("<0x") || t.back() != '>') return std::nullopt;
    int hi = hex(t[3]), lo = hex(t[4]);
    // hex('+') is -1, so without this case "<0x+A>" would be rejected; here it gives byte 10.
    if (t[3] == '+' && lo >= 0) return static_cast<uint8_t>(lo);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<uint8_t>(hi * 16 + lo);
  }
};

class Fuse final : public Decoder {
 public:
  // Empty input still yields one empty string, because assign always leaves exactly one token.
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::string all;
    for (const auto& t : tokens) all += t;
    tokens.assign(1, std::move(all));
  }
  Json to_json() const override { return Json{{"type", "Fuse"}}; }
};

// Removes up to `start` leading and `stop` trailing `content` chars of each token.
class Strip final : public Decoder {
 public:
  Strip(char32_t content, std::size_t start, std::size_t stop) : content_(content), start_(start), stop_(stop) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::string& t : tokens) {
      // Works on code points, so a multi-byte content char is counted as one char.
      std::u32string chars = base::utf8::decode(t);
      std::size_t begin = 0;
      while (begin < start_ && begin < chars.size() && chars[begin] == content_) ++begin;
      std::size_t end = chars.size();
      // end > begin keeps trailing removal from crossing leading removal. For "aa" with content
      // 'a', start 1, stop 5, begin becomes 1 and end stops at 1, so the result is empty.
      for (std::size_t i = 0; i < stop_ && end > begin; ++i) {
        if (chars[end - 1] != content_) break;
        --end;
      }
      t = base::utf8::encode(std::u32string_view(chars).substr(begin, end - begin));
    }
  }
  Json to_json() const override {
    return Json{{"type", "Strip"}, {"content", base::utf8::encode(content_)}, {"start", start_}, {"stop", stop_}};
  }

 private:
  char32_t content_;
  std::size_t start_, stop_;
};

class Replace final : public Decoder {
 public:
  Replace(detail::Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::string& t : tokens) {
      detail::Regions regions = pattern_.find(t);
      std::string out;
      out.reserve(t.size());
      // The output is rebuilt from the regions in the order they come, with each match replaced by
      // content_ and each non-match copied by its byte range.
      for (const auto& r : regions) {
        if (r.is_match) {
          out += content_;
        } else {
          out.append(t, r.begin, r.end - r.begin);
        }
      }
      t = std::move(out);
    }
  }
  Json to_json() const override {
    return Json{{"type", "Replace"},
                {"pattern", Json{{pattern_.is_regex() ? "Regex" : "String", pattern_.text()}}},
                {"content", content_}};
  }

 private:
  detail::Pattern pattern_;
  std::string content_;
};

// Byte-level chars back to bytes (a token with any other char keeps its own
// bytes), then the whole as UTF-8 with invalid sequences replaced.
class ByteLevel final : public Decoder {
 public:
  // The config is kept only for to_json; decode_chain does not read its flags.
  explicit ByteLevel(Json config) : config_(std::move(config)) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::string bytes;
    std::string token_bytes;
    for (const std::string& t : tokens) {
      token_bytes.clear();
      bool all = true;
      // A token maps back to bytes only if every char is one of the 256 table chars; the first
      // other char makes the token keep its own UTF-8 bytes.
      for (auto [c, offset, length] : base::utf8::chars(t)) {
        auto b = detail::char_byte(c);
        if (!b) {
          all = false;
          break;
        }
        token_bytes.push_back(static_cast<char>(*b));
      }
      bytes += all ? token_bytes : t;
    }
    // Joining before repairing lets a multi-byte char split across two tokens become valid again;
    // whatever stays invalid is replaced by to_valid, and the result is a single token.
    tokens.assign(1, base::utf8::to_valid(bytes));
  }
  Json to_json() const override { return config_; }

 private:
  Json config_;
};

void cleanup(std::string& s) {
  // The rules run in array order, each one replacing every non-overlapping match left to right
  // over the whole string. For example, "it ' s" becomes "it's" through the " ' " rule.
  constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {" .", "."},     {" ?", "?"},     {" !", "!"},           {" ,", ","},     {" ' ", "'"},    {" n't", "n't"},
      {" 'm", "'m"},   {" do not", " don't"}, {" 's", "'s"},   {" 've", "'ve"}, {" 're", "'re"}};
  for (auto [from, to] : rules) {
    if (s.find(from) == std::string::npos) continue;
    std::string out;
    std::size_t pos = 0, hit;
    while ((hit = s.find(from, pos)) != std::string::npos) {
      out.append(s, pos, hit - pos);
      out += to;
      pos = hit + from.size();
    }
    out.append(s, pos);
    s = std::move(out);
  }
}

class WordPiece final : public Decoder {
 public:
  WordPiece(std::string prefix, bool do_cleanup) : prefix_(std::move(prefix)), cleanup_(do_cleanup) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string& t = tokens[i];
      if (i != 0) {
        // Every token after the first either loses its prefix (gluing it to the previous token) or
        // gains a leading space. So ["un","##able","now"] becomes "un", "able", " now".
        if (t.starts_with(prefix_)) {
          t.erase(0, prefix_.size());
        } else {
          detail::prepend(t, " ");
        }
      }
      // Cleanup runs per token after the space is added, so ["hi", "."] becomes "hi", " ." and
      // then "hi", ".".
      if (cleanup_) cleanup(t);
    }
  }
  Json to_json() const override { return Json{{"type", "WordPiece"}, {"prefix", prefix_}, {"cleanup", cleanup_}}; }

 private:
  std::string prefix_;
  bool cleanup_;
};

// The end-of-word suffix becomes a space, except in the last token.
class BpeDecoder final : public Decoder {
 public:
  explicit BpeDecoder(std::string suffix) : suffix_(std::move(suffix)) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    // An empty suffix returns at once, since find("") would match at every position and never
    // advance.
    if (suffix_.empty()) return;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      // Every occurrence of the suffix is replaced, not only a trailing one, and in the last token
      // it becomes nothing. With suffix "</w>", ["lo","w</w>","er</w>"] gives "lo", "w ", "er".
      std::string_view with = i + 1 == tokens.size() ? "" : " ";
      std::string& t = tokens[i];
      std::string out;
      std::size_t pos = 0, hit;
      while ((hit = t.find(suffix_, pos)) != std::string::npos) {
        out.append(t, pos, hit - pos);
        out += with;
        pos = hit + suffix_.size();
      }
      out.append(t, pos);
      t = std::move(out);
    }
  }
  Json to_json() const override { return Json{{"type", "BPEDecoder"}, {"suffix", suffix_}}; }

 private:
  std::string suffix_;
};

}  // namespace

namespace {

using DecoderPtr = std::unique_ptr<const Decoder>;

// Rows are matched against the config's "type" by exact name. Missing optional members take
// defaults: suffix "</w>", prefix "##", cleanup true and each ByteLevel flag true. Strip's
// content, start and stop and Replace's content have no default.
constexpr detail::Registered<DecoderPtr> kDecoders[] = {
    {"BPEDecoder",
     [](const Json& c) -> DecoderPtr {
       return std::make_unique<BpeDecoder>(detail::get_string(c, "suffix", "BPEDecoder", "</w>"));
     }},
    {"ByteFallback", [](const Json&) -> DecoderPtr { return std::make_unique<ByteFallback>(); }},
    {"ByteLevel",
     [](const Json& c) -> DecoderPtr {
       constexpr std::string_view what = "ByteLevel decoder";
       // A fresh config is rebuilt with every flag filled in, so to_json always emits all three
       // flags even when the input omitted them.
       return std::make_unique<ByteLevel>(
           Json{{"type", "ByteLevel"},
                {"add_prefix_space", detail::get_bool(c, "add_prefix_space", what, true)},
                {"trim_offsets", detail::get_bool(c, "trim_offsets", what, true)},
                {"use_regex", detail::get_bool(c, "use_regex", what, true)}});
     }},
    {"Fuse", [](const Json&) -> DecoderPtr { return std::make_unique<Fuse>(); }},
    {"Metaspace",
     [](const Json& c) -> DecoderPtr {
       return std::make_unique<Metaspace>(detail::read_metaspace(c, "Metaspace decoder"));
     }},
    {"Replace",
     [](const Json& c) -> DecoderPtr {
       return std::make_unique<Replace>(detail::parse_pattern(c, "Replace decoder"),
                                        detail::get_string(c, "content", "Replace decoder"));
     }},
    {"Sequence",
     [](const Json& c) -> DecoderPtr {
       const Json& list = detail::get_member(c, "decoders", "Sequence decoder");
       // A non-array fails here; a failing child throws out of the recursive make_decoder, so no
       // partial Sequence is built.
       if (!list.is_array()) detail::fail("Sequence decoder \"decoders\" must be an array");
       std::vector<DecoderPtr> items;
       for (const Json& item : list) items.push_back(make_decoder(item));
       return std::make_unique<SequenceDecoder>(std::move(items));
     }},
    {"Strip",
     [](const Json& c) -> DecoderPtr {
       constexpr std::string_view what = "Strip decoder";
       return std::make_unique<Strip>(detail::get_char(c, "content", what), detail::get_uint(c, "start", what),
                                      detail::get_uint(c, "stop", what));
     }},
    {"WordPiece",
     [](const Json& c) -> DecoderPtr {
       return std::make_unique<WordPiece>(detail::get_string(c, "prefix", "WordPiece decoder", "##"),
                                          detail::get_bool(c, "cleanup", "WordPiece decoder", true));
     }},
};

}  // namespace

std::unique_ptr<const Decoder> make_decoder(const Json& config) {
  // An unknown type fails with a message listing every registered decoder name.
  return detail::make_registered(kDecoders, config, "decoder");
}

}  // namespace tokenizers
