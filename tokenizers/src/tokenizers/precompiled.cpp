// SentencePiece's precompiled normaliser, as converted models carry it: a
// base64 blob holding a little-endian u32 trie size in bytes, a double-array
// trie of that many bytes (u32 units) mapping UTF-8 keys to offsets, and a
// block of NUL-terminated replacement strings that the offsets point into.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "tokenizers/detail/json.hpp"
#include "tokenizers/detail/unicode.hpp"
#include "tokenizers/normalizer.hpp"

namespace tokenizers::detail {

namespace {

// Strict decoder. The length must be a multiple of 4, and '=' is accepted only in the last two
// slots of the final group. Any char after a '=' or outside the alphabet gives nullopt, and empty
// input decodes to an empty string.
std::optional<std::string> base64_decode(std::string_view in) {
  constexpr auto table = [] {
    // Built at compile time: each alphabet char maps to its 6-bit value and every other byte to
    // -1.
    std::array<int8_t, 256> t{};
    t.fill(-1);
    constexpr std::string_view abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < abc.size(); ++i) t[static_cast<unsigned char>(abc[i])] = static_cast<int8_t>(i);
    return t;
  }();
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char ch = in[i + k];
      if (ch == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = table[static_cast<unsigned char>(ch)];
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits. One pad drops the low byte and two pads drop the low two, so
    // each group yields 3, 2 or 1 bytes.
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// Each 3 input bytes become 4 chars, and a final group of 2 or 1 bytes is padded with one or two
// '='. The reserve is the exact size: 4 input bytes give 8 chars.
std::string base64_encode(std::string_view in) {
  constexpr std::string_view abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = uint32_t(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) n |= uint32_t(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size()) n |= uint32_t(static_cast<unsigned char>(in[i + 2]));
    out.push_back(abc[(n >> 18) & 63]);
    out.push_back(abc[(n >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? abc[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? abc[n & 63] : '=');
  }
  return out;
}

class Precompiled final : public Normalizer {
 public:
  Precompiled(std::string blob, std::vector<uint32_t> trie, std::string normalized)
      : blob_(std::move(blob)), trie_(std::move(trie)), normalized_(std::move(normalized)) {
    prepare_graphemes();
  }

  void normalize(Piece& piece) const override {
    std::basic_string<uint32_t> clusters;
    graphemes(piece.text, clusters);
    std::string_view text = piece.text;
    Rewriter w(piece);
    bool modified = false;
    std::size_t pos = 0;
    for (uint32_t len : clusters) {
      std::string_view cluster = text.substr(pos, len);
      // Clusters shorter than 6 bytes are first looked up whole, and a match replaces the whole
      // cluster.
      if (len < 6) {
        if (auto norm = transform(cluster)) {
          modified = true;
          w.emit(pos, *norm);
          pos += len;
          continue;
        }
      }
      // Otherwise each char is looked up on its own and emitted either replaced or as it stands,
      // at its offset within the text.
      for (auto [c, offset, length] : base::utf8::chars(cluster)) {
        std::string_view part = cluster.substr(offset, length);
        if (auto norm = transform(part)) {
          modified = true;
          w.emit(pos + offset, *norm);
        } else {
          w.emit(pos + offset, part);
        }
      }
      pos += len;
    }
    // When nothing was replaced, the Rewriter's output is discarded and the piece and its
    // alignment stay as they were.
    if (modified) w.finish(piece);
  }

  Json to_json() const override {
    return Json{{"type", "Precompiled"}, {"precompiled_charsmap", base64_encode(blob_)}};
  }

 private:
  // Unit layout of the double array (Darts-clone): bit 8 leaf flag, low byte
  // plus bit 31 the label, bits 10.. the offset (shifted by 8 more when bit 9
  // is set), low 31 bits the value of a leaf unit.
  static bool has_leaf(uint32_t u) { return (u >> 8) & 1; }
  static uint32_t value(uint32_t u) { return u & 0x7FFFFFFFu; }
  static uint32_t label(uint32_t u) { return u & (0x80000000u | 0xFFu); }
  // A set bit 9 gives a shift of (0x200 >> 6) = 8. With bits 10 and up holding 3, the offset is 3
  // when bit 9 is clear and 768 when it is set.
  static uint32_t offset(uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }

  // The replacement of the shortest key that prefixes `key`; a malformed trie
  // (index past its end) reads as no match.
  std::optional<std::string_view> transform(std::string_view key) const {
    // An empty trie has no root unit, so nothing matches.
    if (trie_.empty()) return std::nullopt;
    std::size_t node = 0;
    uint32_t unit = trie_[0];
    node ^= offset(unit);
    // Each step XORs the byte into the node index, checks that the unit there carries that label,
    // then moves on by its offset. A label with bit 31 set can never equal a byte.
    for (unsigned char c : key) {
      // A NUL byte ends the key early.
      if (c == 0) break;
      node ^= c;
      if (node >= trie_.size()) return std::nullopt;
      unit = trie_[node];
      if (label(unit) != c) return std::nullopt;
      node ^= offset(unit);
      // The first unit with a leaf flag ends the walk, so the shortest matching prefix wins. The
      // unit at the new node holds the value, an index into the replacement block.
      if (has_leaf(unit)) {
        if (node >= trie_.size()) return std::nullopt;
        return normalized_at(value(trie_[node]));
      }
    }
    // The key was used up without reaching a leaf, so there is no replacement.
    return std::nullopt;
  }

  std::optional<std::string_view> normalized_at(std::size_t index) const {
    // An index equal to the block size yields an empty replacement; a string with no NUL
    // terminator runs to the end of the block.
    if (index > normalized_.size()) return std::nullopt;
    std::size_t end = normalized_.find('\0', index);
    if (end == std::string::npos) end = normalized_.size();
    std::string_view s = std::string_view(normalized_).substr(index, end - index);
    // Must start on a char boundary of the (valid UTF-8) block.
    if (!s.empty() && (static_cast<unsigned char>(s[0]) & 0xC0) == 0x80) return std::nullopt;
    return s;
  }

  std::string blob_;
  std::vector<uint32_t> trie_;
  std::string normalized_;
};

}  // namespace

std::unique_ptr<const Normalizer> make_precompiled(const Json& config) {
  std::string encoded = get_string(config, "precompiled_charsmap", "Precompiled normalizer");
  std::optional<std::string> blob = base64_decode(encoded);
  if (!blob) fail("Precompiled normalizer \"precompiled_charsmap\" is not valid base64");
  if (blob->size() < 4) fail("Precompiled normalizer charsmap is truncated: no trie size");
  auto byte = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>((*blob)[i])); };
  // Little-endian trie size from the first 4 bytes; the trie units below are read the same way.
  uint32_t trie_bytes = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
  std::size_t units = trie_bytes / 4;
  // Comparing in units rather than bytes avoids overflow. A 20-byte blob leaves room for 4 units,
  // so a header claiming 24 bytes (6 units) fails.
  if (units > (blob->size() - 4) / 4) {
    fail(fmt::format("Precompiled normalizer charsmap is truncated: its trie needs {} bytes, {} remain",
                     std::size_t{units} * 4, blob->size() - 4));
  }
  std::vector<uint32_t> trie(units);
  for (std::size_t i = 0; i < units; ++i) {
    std::size_t at = 4 + 4 * i;
    trie[i] = byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24;
  }
  // Everything after the trie is the replacement block. Validating it as UTF-8 is what makes
  // normalized_at's char-boundary test hold.
  std::string normalized = blob->substr(4 + units * 4);
  if (!base::utf8::is_valid(normalized)) {
    fail("Precompiled normalizer charsmap replacement strings are not valid UTF-8");
  }
  // The decoded blob is kept whole so that to_json can re-encode it unchanged.
  return std::make_unique<Precompiled>(std::move(*blob), std::move(trie), std::move(normalized));
}

}  // namespace tokenizers::detail
