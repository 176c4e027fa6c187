// Unigram language model: the best segmentation by summed piece scores
// (Viterbi over every vocabulary piece that starts at each char), unknown
// chars scored below the worst piece and fused, then spelled as byte tokens
// when the vocabulary has them.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "tokenizers/detail/json.hpp"
#include "tokenizers/model.hpp"

namespace tokenizers::detail {

namespace {

// Subtracted from the lowest vocabulary score to score an unknown character, so it scores below
// any single piece.
constexpr double kUnkPenalty = 10.0;

// A byte trie over the pieces: nodes hold their children as a sorted edge list.
class Trie {
 public:
  // Walks the key byte by byte from root node 0, creating missing children. Each new edge goes in
  // at its sorted position so find can binary-search. Inserting the same key again overwrites its
  // value.
  void insert(std::string_view key, uint32_t value) {
    uint32_t node = 0;
    for (unsigned char c : key) {
      uint32_t child = find(node, c);
      if (child == kNone) {
        child = static_cast<uint32_t>(nodes_.size());
        nodes_.push_back({});
        // edges is taken after the push_back because growing nodes_ can move every node, which
        // would leave an earlier reference dangling.
        auto& edges = nodes_[node].edges;
        edges.insert(std::lower_bound(edges.begin(), edges.end(), Edge{c, 0},
                                      [](const Edge& a, const Edge& b) { return a.byte < b.byte; }),
                     Edge{c, child});
      }
      node = child;
    }
    nodes_[node].value = value;
  }
  // Calls fn(length, value) for every key that prefixes `text`, shortest first.
  template <typename Fn>
  void prefixes(std::string_view text, Fn&& fn) const {
    // Stops at the first byte with no edge, since no longer key can match past it.
    uint32_t node = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      node = find(node, static_cast<unsigned char>(text[i]));
      if (node == kNone) return;
      if (nodes_[node].value != kNone) fn(i + 1, nodes_[node].value);
    }
  }

 private:
  // Marks both a missing child and a node where no key ends.
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  struct Edge {
    unsigned char byte;
    uint32_t child;
  };
  struct Node {
    std::vector<Edge> edges;
    uint32_t value = kNone;
  };
  uint32_t find(uint32_t node, unsigned char c) const {
    const auto& edges = nodes_[node].edges;
    // Lists of up to eight edges are scanned linearly; longer ones are binary-searched, relying on
    // insert keeping them sorted.
    if (edges.size() <= 8) {
      for (const Edge& e : edges) {
        if (e.byte == c) return e.child;
      }
      return kNone;
    }
    auto it = std::lower_bound(edges.begin(), edges.end(), c,
                               [](const Edge& e, unsigned char b) { return e.byte < b; });
    return it != edges.end() && it->byte == c ? it->child : kNone;
  }
  std::vector<Node> nodes_ = std::vector<Node>(1);
};

class Unigram final : public Model {
 public:
  // The trie is built from ids_, so it holds one id per distinct piece. min_score fixes
  // unk_score_. With byte_fallback, byte_ids_ records which of the 256 <0xHH> byte tokens the
  // vocabulary has.
  Unigram(std::vector<std::pair<std::string, double>> vocab, std::optional<uint32_t> unk_id,
          bool byte_fallback)
      : vocab_(std::move(vocab)), unk_id_(unk_id), byte_fallback_(byte_fallback) {
    ids_.reserve(vocab_.size());
    double min_score = std::numeric_limits<double>::infinity();
    for (std::size_t id = 0; id < vocab_.size(); ++id) {
      const auto& [piece, score] = vocab_[id];
      ids_.insert_or_assign(piece, static_cast<uint32_t>(id));  // a repeated piece keeps its last id
      min_score = std::min(min_score, score);
    }
    for (const auto& [piece, id] : ids_) trie_.insert(piece, id);
    unk_score_ = min_score - kUnkPenalty;
    if (byte_fallback_) {
      for (int b = 0; b < 256; ++b) {
        if (auto it = ids_.find(fmt::format("<0x{:02X}>", b)); it != ids_.end()) byte_ids_[b] = it->second;
      }
    }
  }

  // best[i] holds the highest total score of any segmentation of the first i bytes, plus the id of
  // its last piece and where that piece starts. Extension happens only from character boundaries,
  // and a malformed byte counts as a one-byte character. Every boundary visited is reached,
  // because a single-character piece or the unknown id covers each character, or the method has
  // already returned an error.
  std::expected<void, Error> tokenize(std::string_view word, std::vector<uint32_t>& ids) const override {
    if (word.empty()) return {};
    struct Node {
      double score = 0.0;
      uint32_t id = 0;
      int64_t starts_at = -1;  // -1: not reached yet
    };
    std::vector<Node> best(word.size() + 1);
    std::size_t pos = 0;
    while (pos < word.size()) {
      double here = best[pos].score;
      std::size_t char_len = base::utf8::valid_length(word, pos);
      if (char_len == 0) char_len = 1;
      bool has_single = false;
      trie_.prefixes(word.substr(pos), [&](std::size_t len, uint32_t id) {
        Node& target = best[pos + len];
        // For example, a score of -3.0 here plus a piece score of -2.5 offers -5.5 at pos + len.
        double candidate = vocab_[id].second + here;
        // Strict > keeps the first candidate on a tie, which is the one whose last piece starts at
        // the lowest position.
        if (target.starts_at < 0 || candidate > target.score) {
          target = {candidate, id, static_cast<int64_t>(pos)};
        }
        if (len == char_len) has_single = true;
      });
      // With no single-character piece, the unknown id bridges exactly this character at
      // unk_score_. Without unk_id this fails even when longer pieces start here.
      if (!has_single) {
        if (!unk_id_) {
          return std::unexpected(Error("the Unigram model met an unknown character but has no unk_id"));
        }
        Node& target = best[pos + char_len];
        double candidate = unk_score_ + here;
        if (target.starts_at < 0 || candidate > target.score) {
          target = {candidate, *unk_id_, static_cast<int64_t>(pos)};
        }
      }
      pos += char_len;
    }
    // Walk back; consecutive unknown pieces fuse into one.
    std::vector<std::pair<std::size_t, std::size_t>> pieces;  // byte ranges, last first
    std::size_t end = word.size();
    std::size_t unk_end = 0;  // end of the unknown run being fused; 0: none
    // starts_at links each end back to the previous boundary. A run of unknown pieces is
    // remembered by its end and emitted as one range when a known piece or the word start is
    // reached. For example, known [0,2), unk [2,3) and unk [3,5) give the ranges [0,2) and [2,5).
    while (end > 0) {
      const Node& n = best[end];
      auto start = static_cast<std::size_t>(n.starts_at);
      // Only the id is compared, so a vocabulary piece whose id equals unk_id fuses like an
      // unknown character.
      if (unk_id_ && n.id == *unk_id_) {
        if (unk_end == 0) unk_end = end;
      } else {
        if (unk_end != 0) {
          pieces.emplace_back(end, unk_end);
          unk_end = 0;
        }
        pieces.emplace_back(start, end);
      }
      end = start;
    }
    if (unk_end != 0) pieces.emplace_back(0, unk_end);
    // Ranges were collected last first, so they are emitted in reverse. A fused range is looked up
    // whole, then spelled as byte tokens only if every byte has one; otherwise it becomes a single
    // unk id.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
      std::string_view piece = word.substr(it->first, it->second - it->first);
      if (auto found = ids_.find(piece); found != ids_.end()) {
        ids.push_back(found->second);
        continue;
      }
      if (byte_fallback_) {
        bool all = true;
        for (unsigned char b : piece) all = all && byte_ids_[b].has_value();
        if (all) {
          for (unsigned char b : piece) ids.push_back(*byte_ids_[b]);
          continue;
        }
      }
      if (!unk_id_) return std::unexpected(Error("the Unigram model met an unknown piece but has no unk_id"));
      ids.push_back(*unk_id_);
    }
    return {};
  }

  std::optional<std::string_view> id_to_token(uint32_t id) const override {
    // Ids index vocab_, so a repeated piece still answers its earlier ids here, while token_to_id
    // gives its last id.
    if (id >= vocab_.size()) return std::nullopt;
    return vocab_[id].first;
  }
  std::optional<uint32_t> token_to_id(std::string_view token) const override {
    auto it = ids_.find(token);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t vocab_size() const override { return vocab_.size(); }

  Json to_json() const override {
    Json v = Json::array();
    // Pieces are written in id order with their scores, so a reload assigns the same ids.
    for (const auto& [piece, score] : vocab_) v.push_back(Json::array({piece, score}));
    return Json{{"type", "Unigram"},
                {"unk_id", unk_id_ ? Json(*unk_id_) : Json(nullptr)},
                {"vocab", std::move(v)},
                {"byte_fallback", byte_fallback_}};
  }

 private:
  std::vector<std::pair<std::string, double>> vocab_;
  Vocab ids_;
  Trie trie_;
  std::optional<uint32_t> unk_id_;
  bool byte_fallback_;
  double unk_score_ = 0.0;
  std::array<std::optional<uint32_t>, 256> byte_ids_{};
};

}  // namespace

// Every vocab entry must be a [string, number] pair with a finite score, and errors name the
// entry's index, which is its id. unk_id is optional, but when given it must index an existing
// piece.
std::unique_ptr<const Model> make_unigram(const Json& config) {
  const Json& v = get_member(config, "vocab", "Unigram model");
  if (!v.is_array()) fail("Unigram model \"vocab\" must be an array of [piece, score] pairs");
  std::vector<std::pair<std::string, double>> vocab;
  vocab.reserve(v.size());
  for (const Json& e : v) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number()) {
      fail(fmt::format("Unigram vocabulary entry {} must be [piece, score]", vocab.size()));
    }
    double score = e[1].get<double>();
    if (!std::isfinite(score)) fail(fmt::format("Unigram piece {} has a score that is not finite", vocab.size()));
    vocab.emplace_back(e[0].get<std::string>(), score);
  }
  std::optional<uint32_t> unk_id;
  if (auto it = config.find("unk_id"); it != config.end() && !it->is_null()) {
    uint64_t id = get_uint(config, "unk_id", "Unigram model");
    if (vocab.empty()) fail("Unigram model has an unk_id but an empty vocabulary");
    if (id >= vocab.size()) {
      fail(fmt::format("Unigram unk_id {} is past the {}-piece vocabulary", id, vocab.size()));
    }
    unk_id = static_cast<uint32_t>(id);
  }
  return std::make_unique<Unigram>(std::move(vocab), unk_id,
                                   get_bool(config, "byte_fallback", "Unigram model", false));
}

}  // namespace tokenizers::detail
