// ByteLevel pre-tokeniser (GPT-2 split pattern, then bytes to printable chars).
#include <string>

#include "base/utf8.hpp"
#include "tokenizers/detail/byte_level.hpp"
#include "tokenizers/detail/json.hpp"
#include "tokenizers/detail/regex.hpp"
#include "tokenizers/pre_tokenizer.hpp"

namespace tokenizers::detail {

namespace {

struct Tables {
  std::array<char32_t, 256> chars{};
  std::array<std::string, 256> utf8;
  std::array<int16_t, 324> bytes{};  // indexed by char; every char of the table is below 324
  Tables() {
    // -1 marks table chars that stand for no byte; char_byte turns these into nullopt.
    bytes.fill(-1);
    std::array<bool, 256> direct{};
    // The bytes '!'..'~' (94), 0xA1..0xAC (12) and 0xAE..0xFF (82) map to themselves, 188 in all.
    for (int b = '!'; b <= '~'; ++b) direct[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) direct[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) direct[b] = true;
    // The other 68 bytes take chars 256..323 in byte order, which is why bytes needs 324 entries.
    // For example, 0x00..0x1F take 256..287, so space (0x20) becomes 288.
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      chars[b] = direct[b] ? static_cast<char32_t>(b) : next++;
      base::utf8::append(utf8[b], chars[b]);
      bytes[chars[b]] = static_cast<int16_t>(b);
    }
  }
};

const Tables& tables() {
  // The static is built once, on first use, and that initialisation is thread-safe under C++11.
  static const Tables t;
  return t;
}

// GPT-2's pattern: contractions, letters, numbers, other runs, white space.
constexpr std::string_view kPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, bool trim_offsets, bool use_regex)
      : add_prefix_space_(add_prefix_space), trim_offsets_(trim_offsets), use_regex_(use_regex) {}

  void pre_tokenize(std::vector<Piece>& pieces) const override {
    split_each(pieces, [&](Piece& p, std::vector<Piece>& out) {
      if (add_prefix_space_ && !p.text.starts_with(' ') && !p.text.empty()) {
        prepend(p.text, " ");
        // origin_bytes grows only when it is already nonzero, so a piece at zero stays at zero
        // after the space is added.
        if (p.origin_bytes > 0) p.origin_bytes += 1;
      }
      if (use_regex_) {
        split_regions(p, regex_.find(p.text), Behavior::Isolated, out);
      } else {
        out.push_back(std::move(p));
      }
    });
    const Tables& t = tables();
    for (Piece& p : pieces) {
      // Pieces already matched to an added token keep their text without byte mapping.
      if (p.added_id) continue;
      Rewriter w(p);
      // Each byte, including UTF-8 continuation bytes, is mapped on its own, so "é" (0xC3 0xA9)
      // becomes the two chars U+00C3 U+00A9.
      for (std::size_t i = 0; i < p.text.size(); ++i) {
        // Continuation bytes are new chars aligned with the char they belong to.
        w.emit(i, t.utf8[static_cast<uint8_t>(p.text[i])]);
      }
      w.finish(p);
    }
  }

  Json to_json() const override {
    return Json{{"type", "ByteLevel"},
                {"add_prefix_space", add_prefix_space_},
                {"trim_offsets", trim_offsets_},
                {"use_regex", use_regex_}};
  }

 private:
  bool add_prefix_space_;
  bool trim_offsets_;
  bool use_regex_;
  Regex regex_{kPattern};
};

}  // namespace

std::string_view byte_char(uint8_t byte) noexcept { return tables().utf8[byte]; }

std::optional<uint8_t> char_byte(char32_t c) noexcept {
  const Tables& t = tables();
  // The size check must come before indexing, because chars at or above 324 fall outside the
  // table.
  if (c >= t.bytes.size() || t.bytes[c] < 0) return std::nullopt;
  return static_cast<uint8_t>(t.bytes[c]);
}

std::unique_ptr<const PreTokenizer> make_byte_level_pre_tokenizer(const Json& config) {
  constexpr std::string_view what = "ByteLevel pre-tokenizer";
  // Each flag defaults to true when the member is missing or null.
  return std::make_unique<ByteLevel>(get_bool(config, "add_prefix_space", what, true),
                                     get_bool(config, "trim_offsets", what, true),
                                     get_bool(config, "use_regex", what, true));
}

}  // namespace tokenizers::detail
