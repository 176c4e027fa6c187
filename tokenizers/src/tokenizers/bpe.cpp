// Byte-pair encoding: a word starts as its chars (or their byte tokens, or the
// unknown token) and pairs merge by rank, lowest first, leftmost on ties.
#include <queue>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "tokenizers/detail/json.hpp"
#include "tokenizers/model.hpp"

namespace tokenizers::detail {

namespace {

struct PairHash {
  // Multiplies the packed pair by a fixed constant before std::hash.
  std::size_t operator()(uint64_t key) const noexcept { return std::hash<uint64_t>{}(key * 0x9E3779B97F4A7C15ull); }
};

struct MergeTarget {
  uint32_t rank;
  uint32_t new_id;
};

// Packs a pair of ids into one key, a in the high 32 bits: (1, 2) becomes 0x0000000100000002.
uint64_t pair_key(uint32_t a, uint32_t b) { return (uint64_t{a} << 32) | b; }

// Symbols form a doubly linked list inside a vector through the prev and next indices, with -1
// ending it at either side.
struct Symbol {
  uint32_t id;
  int32_t prev;
  int32_t next;
  uint32_t len;  // bytes of the word it covers; 0 once merged away
};

struct Candidate {
  uint32_t rank;
  uint32_t pos;
  uint32_t new_id;
  // Priority queue top = lowest rank, then lowest position.
  bool operator<(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
};

class Bpe final : public Model {
 public:
  struct Options {
    std::optional<double> dropout;
    std::optional<std::string> unk_token;
    std::optional<std::string> continuing_subword_prefix;
    std::optional<std::string> end_of_word_suffix;
    bool fuse_unk = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
  };

  Bpe(Vocab vocab, std::vector<std::pair<std::string, std::string>> merges, Options options)
      : vocab_(std::move(vocab)), merge_list_(std::move(merges)), o_(std::move(options)) {
    // vocab_r_ is indexed by id, so id_to_token needs no search.
    vocab_r_ = reverse_vocab(vocab_);
    std::size_t prefix_len = o_.continuing_subword_prefix ? o_.continuing_subword_prefix->size() : 0;
    merges_.reserve(merge_list_.size());
    for (std::size_t rank = 0; rank < merge_list_.size(); ++rank) {
      const auto& [a, b] = merge_list_[rank];
      auto ia = vocab_.find(a);
      if (ia == vocab_.end()) fail(fmt::format("BPE merge {} names \"{}\", which is not in the vocabulary", rank + 1, a));
      auto ib = vocab_.find(b);
      if (ib == vocab_.end()) fail(fmt::format("BPE merge {} names \"{}\", which is not in the vocabulary", rank + 1, b));
      if (b.size() < prefix_len) {
        fail(fmt::format("BPE merge {}: \"{}\" is shorter than the continuing-subword prefix", rank + 1, b));
      }
      // Only b loses the prefix. Example: with prefix "##", the merge ("un", "##able") must make
      // "unable", and that must be in the vocabulary.
      std::string merged = a + b.substr(prefix_len);
      auto im = vocab_.find(merged);
      if (im == vocab_.end()) {
        fail(fmt::format("BPE merge {} makes \"{}\", which is not in the vocabulary", rank + 1, merged));
      }
      // A repeated pair keeps its last rank, as the reference's map does.
      merges_.insert_or_assign(pair_key(ia->second, ib->second),
                               MergeTarget{static_cast<uint32_t>(rank), im->second});
    }
    if (o_.unk_token) {
      // unk_id_ stays unset if the unknown token is missing from the vocabulary; tokenize then
      // fails only when it actually needs that token.
      if (auto it = vocab_.find(*o_.unk_token); it != vocab_.end()) unk_id_ = it->second;
    }
    if (o_.byte_fallback) {
      for (int b = 0; b < 256; ++b) {
        // Byte tokens are looked up as "<0x00>" through "<0xFF>", in upper-case hex. A byte with
        // no such token stays unset.
        if (auto it = vocab_.find(fmt::format("<0x{:02X}>", b)); it != vocab_.end()) byte_ids_[b] = it->second;
      }
    }
  }

  std::expected<void, Error> tokenize(std::string_view word, std::vector<uint32_t>& ids) const override {
    // An empty word produces no ids and no error.
    if (word.empty()) return {};
    if (o_.ignore_merges) {
      // With ignore_merges, a word that is in the vocabulary as a whole becomes its single id
      // without merging.
      if (auto it = vocab_.find(word); it != vocab_.end()) {
        ids.push_back(it->second);
        return {};
      }
    }
    std::vector<Symbol> symbols;
    symbols.reserve(word.size());
    auto add = [&](uint32_t id, std::size_t len) {
      int32_t n = static_cast<int32_t>(symbols.size());
      // prev is n - 1, which is -1 for the first symbol; next is n + 1 for every symbol, and the
      // last one is set to -1 after the loop.
      symbols.push_back({id, n - 1, n + 1, static_cast<uint32_t>(len)});
    };
    // Pending unknown token: id and bytes covered (0 bytes: none pending).
    uint32_t unk_pending_id = 0;
    std::size_t unk_len = 0;
    std::string scratch;
    for (auto [c, offset, length] : base::utf8::chars(word)) {
      bool is_first = offset == 0;
      bool is_last = offset + length == word.size();
      std::string_view s = word.substr(offset, length);
      // Example with prefix "##" and suffix "</w>": "cat" is looked up as "c", "##a" and
      // "##t</w>"; a one-char word gets only the suffix.
      if ((!is_first && o_.continuing_subword_prefix) || (is_last && o_.end_of_word_suffix)) {
        scratch.clear();
        if (!is_first && o_.continuing_subword_prefix) scratch += *o_.continuing_subword_prefix;
        scratch += s;
        if (is_last && o_.end_of_word_suffix) scratch += *o_.end_of_word_suffix;
        s = scratch;
      }
      if (auto it = vocab_.find(s); it != vocab_.end()) {
        // A pending unknown token is emitted before the known char, so symbols stay in word order.
        if (unk_len) {
          add(unk_pending_id, unk_len);
          unk_len = 0;
        }
        add(it->second, length);
        continue;
      }
      if (o_.byte_fallback) {
        bool all = true;
        // Byte fallback applies only when every byte of the char has a token. Otherwise the char
        // goes to the unknown-token handling below.
        for (unsigned char b : s) all = all && byte_ids_[b].has_value();
        if (all) {
          // The pending unknown token is not flushed first: the reference
          // keeps it for later too.
          for (unsigned char b : s) add(*byte_ids_[b], 1);
          continue;
        }
      }
      if (o_.unk_token) {
        if (!unk_id_) {
          return std::unexpected(Error(fmt::format(
              "the unknown token \"{}\" is not in the BPE vocabulary", *o_.unk_token)));
        }
        // With fuse_unk, consecutive unknown chars grow one pending unknown token: "xyz" with all
        // three unknown gives one symbol covering 3 bytes instead of three. A char with neither
        // byte tokens nor an unk_token adds no symbol and is dropped.
        if (unk_len && o_.fuse_unk) {
          unk_len += length;
        } else {
          if (unk_len) add(unk_pending_id, unk_len);
          unk_pending_id = *unk_id_;
          unk_len = length;
        }
      }
    }
    if (unk_len) add(unk_pending_id, unk_len);
    // Closes the list; the list is still cut at -1 even though later add calls set next one past
    // the end.
    if (!symbols.empty()) symbols.back().next = -1;
    merge_all(symbols);
    for (const Symbol& s : symbols) {
      // Merged-away symbols have len 0 and are skipped. The survivors come out in word order,
      // because a merge always keeps the left symbol's slot.
      if (s.len != 0) ids.push_back(s.id);
    }
    return {};
  }

  std::optional<std::string_view> id_to_token(uint32_t id) const override {
    // An id beyond the reverse table has no token.
    if (id >= vocab_r_.size()) return std::nullopt;
    auto it = vocab_.find(vocab_r_[id]);
    if (it == vocab_.end() || it->second != id) return std::nullopt;  // a hole in the ids
    return vocab_r_[id];
  }
  std::optional<uint32_t> token_to_id(std::string_view token) const override {
    auto it = vocab_.find(token);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t vocab_size() const override { return vocab_.size(); }

  Json to_json() const override {
    Json merges = Json::array();
    for (const auto& [a, b] : merge_list_) merges.push_back(Json::array({a, b}));
    auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
    return Json{{"type", "BPE"},
                {"dropout", o_.dropout ? Json(*o_.dropout) : Json(nullptr)},
                {"unk_token", opt(o_.unk_token)},
                {"continuing_subword_prefix", opt(o_.continuing_subword_prefix)},
                {"end_of_word_suffix", opt(o_.end_of_word_suffix)},
                {"fuse_unk", o_.fuse_unk},
                {"byte_fallback", o_.byte_fallback},
                {"ignore_merges", o_.ignore_merges},
                {"vocab", vocab_to_json(vocab_)},
                {"merges", std::move(merges)}};
  }

 private:
  void merge_all(std::vector<Symbol>& symbols) const {
    if (symbols.size() < 2) return;
    std::priority_queue<Candidate> queue;
    auto push = [&](std::size_t pos, uint32_t a, uint32_t b) {
      if (auto it = merges_.find(pair_key(a, b)); it != merges_.end()) {
        queue.push({it->second.rank, static_cast<uint32_t>(pos), it->second.new_id});
      }
    };
    // Every adjacent pair that has a merge rule seeds the queue with its rank and its left
    // position.
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) push(i, symbols[i].id, symbols[i + 1].id);
    while (!queue.empty()) {
      Candidate top = queue.top();
      queue.pop();
      Symbol& cur = symbols[top.pos];
      // A candidate whose left symbol was merged away, or that no longer has a right neighbour, is
      // dropped.
      if (cur.len == 0 || cur.next == -1) continue;
      std::size_t next_pos = static_cast<std::size_t>(cur.next);
      Symbol right = symbols[next_pos];
      // Skip entries made stale by an earlier merge.
      auto it = merges_.find(pair_key(cur.id, right.id));
      // The symbols at this position may have changed since the candidate was pushed, so the
      // current pair is looked up again and the candidate is used only if it still makes the same
      // id.
      if (it == merges_.end() || it->second.new_id != top.new_id) continue;
      cur.id = top.new_id;
      cur.len += right.len;
      cur.next = right.next;
      // len 0 marks the right symbol as merged away. Its slot stays in the vector, so stored
      // positions remain valid.
      symbols[next_pos].len = 0;
      if (right.next > -1 && static_cast<std::size_t>(right.next) < symbols.size()) {
        symbols[static_cast<std::size_t>(right.next)].prev = static_cast<int32_t>(top.pos);
      }
      // The new symbol forms fresh pairs with both neighbours, and both are pushed. Example:
      // merges ("a","b") rank 0 and ("ab","c") rank 1 on "abc": popping rank 0 makes "ab" at 0 and
      // pushes ("ab","c") at 0, which then merges into "abc".
      if (cur.prev >= 0) push(static_cast<std::size_t>(cur.prev), symbols[static_cast<std::size_t>(cur.prev)].id, cur.id);
      if (cur.next >= 0 && static_cast<std::size_t>(cur.next) < symbols.size()) {
        push(top.pos, cur.id, symbols[static_cast<std::size_t>(cur.next)].id);
      }
    }
  }

  Vocab vocab_;
  std::vector<std::string> vocab_r_;
  std::vector<std::pair<std::string, std::string>> merge_list_;
  // Maps each packed pair of ids to the rank of its merge and the id it makes.
  std::unordered_map<uint64_t, MergeTarget, PairHash> merges_;
  Options o_;
  std::optional<uint32_t> unk_id_;
  std::array<std::optional<uint32_t>, 256> byte_ids_{};
};

std::vector<std::pair<std::string, std::string>> read_merges(const Json& config) {
  std::vector<std::pair<std::string, std::string>> merges;
  auto it = config.find("merges");
  // A missing or null "merges" gives a model with no merges.
  if (it == config.end() || it->is_null()) return merges;
  if (!it->is_array()) fail("BPE \"merges\" must be an array");
  merges.reserve(it->size());
  std::size_t line = 0;
  for (const Json& m : *it) {
    if (m.is_string()) {
      // "a b": exactly one space (a "#version" header line is skipped).
      const std::string& s = m.get_ref<const std::string&>();
      // The header line is skipped without counting, so error numbers count merges only.
      if (s.starts_with("#version")) continue;
      ++line;
      std::size_t space = s.find(' ');
      // Exactly one space is allowed: "a b" splits into "a" and "b"; "ab", "a b c" and "a  b" all
      // fail.
      if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos) {
        fail(fmt::format("BPE merge {} (\"{}\") must be two tokens separated by one space", line, s));
      }
      merges.emplace_back(s.substr(0, space), s.substr(space + 1));
    } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
      ++line;
      merges.emplace_back(m[0].get<std::string>(), m[1].get<std::string>());
    } else {
      // Numbers the failing entry as the merge after the last one counted.
      fail(fmt::format("BPE merge {} must be \"a b\" or [\"a\", \"b\"]", line + 1));
    }
  }
  return merges;
}

}  // namespace

std::unique_ptr<const Model> make_bpe(const Json& config) {
  constexpr std::string_view what = "BPE model";
  Bpe::Options o;
  if (auto it = config.find("dropout"); it != config.end() && !it->is_null()) {
    if (!it->is_number()) fail("BPE model \"dropout\" must be a number or null");
    double p = it->get<double>();
    // Values outside 0..1, such as 1.5, are rejected; both ends are allowed.
    if (p < 0.0 || p > 1.0) fail(fmt::format("BPE model dropout {} is outside 0..1", p));
    o.dropout = p;  // kept for serialisation; encoding is deterministic and never drops merges
  }
  o.unk_token = get_opt_string(config, "unk_token", what);
  o.continuing_subword_prefix = get_opt_string(config, "continuing_subword_prefix", what);
  o.end_of_word_suffix = get_opt_string(config, "end_of_word_suffix", what);
  o.fuse_unk = get_bool(config, "fuse_unk", what, false);
  o.byte_fallback = get_bool(config, "byte_fallback", what, false);
  o.ignore_merges = get_bool(config, "ignore_merges", what, false);
  // Vocabulary and merges are read before the Bpe constructor, which fails if a merge names a
  // token the vocabulary lacks.
  return std::make_unique<Bpe>(read_vocab(config, what), read_merges(config), std::move(o));
}

}  // namespace tokenizers::detail
