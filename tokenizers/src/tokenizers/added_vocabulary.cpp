/*
 * Keeps a tokenizer's added tokens, gives them ids and cuts them out of input text. add records
 * each token by content and by id, and in special_tokens_ or added_tokens_. refresh then rebuilds
 * two byte tries: raw_ from tokens matched in the raw text, and normalized_ from tokens whose
 * content is first run through the normaliser. extract_and_normalize splits the text on raw_
 * matches, normalises each piece that is not an added token, then splits again on normalized_
 * matches. Each match is leftmost-longest, and single_word, lstrip and rstrip reject or widen it.
 */
#include "tokenizers/added_vocabulary.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "tokenizers/detail/json.hpp"
#include "tokenizers/detail/unicode.hpp"
#include "tokenizers/normalizer.hpp"
#include "tokenizers/pre_tokenizer.hpp"

namespace tokenizers {

using detail::Json;
using detail::Piece;

namespace {

// A token counts as known only if its content and all five flags agree. A token that differs in
// any flag is added again, under the id its content already has.
bool operator_eq(const AddedToken& a, const AddedToken& b) {
  return a.content == b.content && a.single_word == b.single_word && a.lstrip == b.lstrip &&
         a.rstrip == b.rstrip && a.normalized == b.normalized && a.special == b.special;
}

// Last char of `s` is a word char (regex \w$).
bool ends_with_word(std::string_view s) {
  if (s.empty()) return false;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the last char.
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  return detail::is_word_char(base::utf8::next(s, pos));
}

bool starts_with_word(std::string_view s) {
  if (s.empty()) return false;
  std::size_t pos = 0;
  // Decodes only the first char; an empty string has no word char at its start.
  return detail::is_word_char(base::utf8::next(s, pos));
}

// Start of the white space that ends `s`.
std::size_t trailing_space_start(std::string_view s) {
  // Walks back one UTF-8 char at a time while the char is white space. "ab  " gives 2, and a
  // string of nothing but white space gives 0.
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    if (!detail::is_whitespace(base::utf8::next(s, pos))) break;
    end = start;
  }
  return end;
}

// End of the white space that starts `s`.
std::size_t leading_space_end(std::string_view s) {
  // " \tx" gives 2; a string of only white space gives s.size(), and an empty one gives 0.
  std::size_t end = 0;
  for (auto [c, offset, length] : base::utf8::chars(s)) {
    if (!detail::is_whitespace(c)) break;
    end = offset + length;
  }
  return end;
}

}  // namespace

void AddedVocabulary::Matcher::build(const std::vector<std::pair<std::string, uint32_t>>& patterns) {
  // Node 0 is the root. first_ marks the bytes that start some pattern, so find can skip every
  // other start position without walking the trie.
  nodes_.assign(1, Node{});
  first_.fill(false);
  for (const auto& [pattern, id] : patterns) {
    // An empty pattern would match everywhere; the reference then drops the
    // empty pieces it cuts, so leaving it out changes no id.
    if (pattern.empty()) continue;
    first_[static_cast<unsigned char>(pattern[0])] = true;
    uint32_t node = 0;
    // Each byte of the pattern follows or adds an edge from the current node. Edges are searched
    // linearly, so node fan-out is small in practice.
    for (unsigned char c : pattern) {
      auto& edges = nodes_[node].edges;
      auto it = std::find_if(edges.begin(), edges.end(), [c](const auto& e) { return e.first == c; });
      if (it == edges.end()) {
        auto child = static_cast<uint32_t>(nodes_.size());
        nodes_[node].edges.emplace_back(c, child);
        nodes_.push_back({});
        node = child;
      } else {
        node = it->second;
      }
    }
    if (!nodes_[node].id) nodes_[node].id = id;  // the first of equal patterns wins
  }
}

std::optional<std::tuple<std::size_t, std::size_t, uint32_t>> AddedVocabulary::Matcher::find(
    std::string_view text, std::size_t from) const {
  if (empty()) return std::nullopt;
  for (std::size_t start = from; start < text.size(); ++start) {
    if (!first_[static_cast<unsigned char>(text[start])]) continue;
    uint32_t node = 0;
    std::optional<std::pair<std::size_t, uint32_t>> best;
    // The walk goes on past a match to look for a longer one, and best keeps the last node that
    // ends a pattern: with patterns "a" and "ab", the text "abc" matches "ab".
    for (std::size_t i = start; i < text.size(); ++i) {
      const auto& edges = nodes_[node].edges;
      auto c = static_cast<unsigned char>(text[i]);
      auto it = std::find_if(edges.begin(), edges.end(), [c](const auto& e) { return e.first == c; });
      if (it == edges.end()) break;
      node = it->second;
      if (nodes_[node].id) best = std::make_pair(i + 1, *nodes_[node].id);
    }
    // The first start position with any complete pattern wins, which gives leftmost-longest; a
    // start with none moves on by one byte.
    if (best) return std::make_tuple(start, best->first, best->second);
  }
  return std::nullopt;
}

void AddedVocabulary::add(const std::vector<AddedToken>& tokens, const Model& model, const Normalizer* normalizer) {
  for (const AddedToken& token : tokens) {
    // Special tokens are listed once per content, however often they repeat. An empty content is
    // never listed and never given an id.
    if (token.special && !token.content.empty() && !special_set_.contains(token.content)) {
      special_tokens_.push_back(token);
      special_set_.insert(token.content);
    }
    if (token.content.empty()) continue;
    bool known = std::any_of(by_id_.begin(), by_id_.end(),
                             [&](const auto& entry) { return operator_eq(entry.second, token); });
    if (known) continue;
    uint32_t id;
    // Id order: the id this content already has here, then the model's id for it, then a fresh id.
    if (auto existing = token_to_id(token.content)) {
      id = *existing;
    } else if (auto in_model = model.token_to_id(token.content)) {
      id = *in_model;
    } else if (by_content_.empty()) {
      id = static_cast<uint32_t>(model.vocab_size());
    } else {
      uint32_t max = 0;
      for (const auto& [content, v] : by_content_) max = std::max(max, v);
      // Example: with vocab_size 100 and added ids 100 and 101 so far, max is 101 >= 100, so the
      // new id is 102. If every id so far came from the model (max below vocab_size), the first
      // fresh id is vocab_size.
      id = (max >= model.vocab_size() || model.vocab_size() == 0) ? max + 1
                                                                  : static_cast<uint32_t>(model.vocab_size());
    }
    by_content_.insert_or_assign(token.content, id);
    by_id_.insert_or_assign(id, token);
    // Specials live only in special_tokens_, so refresh does not visit their content again through
    // added_tokens_.
    if (!special_set_.contains(token.content)) added_tokens_.push_back(token);
  }
  // The tries are rebuilt once per batch, after every token in it has an id.
  refresh(model, normalizer);
}

void AddedVocabulary::refresh(const Model& model, const Normalizer* normalizer) {
  std::vector<std::pair<std::string, uint32_t>> raw, normalized;
  auto visit = [&](const AddedToken& t) {
    uint32_t id = token_to_id(t.content).value_or(model.token_to_id(t.content).value_or(0));
    if (t.normalized) {
      // A normalized token is stored in the form the normaliser gives it, so it matches text that
      // went through the same normaliser; with no normaliser it stays as written.
      Piece p = Piece::whole(t.content);
      if (normalizer) normalizer->normalize(p);
      normalized.emplace_back(std::move(p.text), id);
    } else {
      raw.emplace_back(t.content, id);
    }
  };
  // Specials are visited first, so when two tokens reduce to the same pattern bytes the trie keeps
  // the special's id (the first equal pattern wins).
  for (const auto& t : special_tokens_) visit(t);
  for (const auto& t : added_tokens_) visit(t);
  raw_.build(raw);
  normalized_.build(normalized);
}

std::size_t AddedVocabulary::count_outside(const Model& model) const {
  std::size_t n = 0;
  // Counts contents, not ids: a token whose content the model also has adds nothing.
  for (const auto& [content, id] : by_content_) n += model.token_to_id(content) ? 0 : 1;
  return n;
}

std::optional<std::string_view> AddedVocabulary::id_to_token(uint32_t id) const {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second.content;
}

std::optional<uint32_t> AddedVocabulary::token_to_id(std::string_view content) const {
  auto it = by_content_.find(content);
  if (it == by_content_.end()) return std::nullopt;
  return it->second;
}

void AddedVocabulary::split(std::vector<Piece>& pieces, const Matcher& matcher) const {
  if (matcher.empty()) return;
  detail::split_each(pieces, [&](const Piece& p, std::vector<Piece>& out) {
    std::string_view text = p.text;
    std::size_t start_offset = 0;
    std::size_t search = 0;
    while (auto m = matcher.find(text, search)) {
      auto [start, stop, id] = *m;
      // The next search starts at the raw end of this match, so a match rejected by single_word is
      // stepped over rather than searched again.
      search = stop;  // the search goes on after the match, whatever strip adds
      const AddedToken& token = by_id_.at(id);
      if (token.single_word) {
        // Example: "cat" in "a cat." has "a " before it (ends in a space) and "." after it (no
        // word char), so it is kept; in "cats" the "s" after it is a word char, so the match is
        // dropped.
        bool space_before = start == 0 || !ends_with_word(text.substr(0, start));
        bool space_after = stop == text.size() || !starts_with_word(text.substr(stop));
        if (!space_before || !space_after) continue;
      }
      // lstrip moves start back over white space but never before start_offset, so it cannot reach
      // into the previous token or gap.
      if (token.lstrip) start = std::max(trailing_space_start(text.substr(0, start)), start_offset);
      if (token.rstrip) stop += leading_space_end(text.substr(stop));
      // The text between the previous cut and this token becomes a plain piece; an empty gap
      // produces no piece.
      if (start_offset < start) out.push_back(p.slice(start_offset, start));
      Piece tok = p.slice(start, stop);
      // added_id marks the piece as an added token; the loop below uses it to keep the piece out
      // of normalisation.
      tok.added_id = id;
      out.push_back(std::move(tok));
      start_offset = stop;
    }
    // Whatever follows the last match becomes the final plain piece.
    if (start_offset < text.size()) out.push_back(p.slice(start_offset, text.size()));
  });
}

std::vector<Piece> AddedVocabulary::extract_and_normalize(std::string_view text, const Normalizer* normalizer) const {
  std::vector<Piece> pieces;
  pieces.push_back(Piece::whole(text));
  split(pieces, raw_);
  for (Piece& p : pieces) {
    if (p.added_id) continue;
    if (normalizer) normalizer->normalize(p);
    // The reference re-slices every normalised piece whole, which moves its
    // start to where its first remaining char came from.
    if (p.origin_bytes == 0) p.at_origin = false;
  }
  split(pieces, normalized_);
  // Pieces emptied by the normaliser go.
  std::erase_if(pieces, [](const Piece& p) { return p.text.empty(); });
  return pieces;
}

Json AddedVocabulary::to_json() const {
  std::vector<std::pair<uint32_t, const AddedToken*>> entries;
  for (const auto& [id, token] : by_id_) entries.emplace_back(id, &token);
  // by_id_ is unordered, so entries are sorted by id for a stable output order.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json list = Json::array();
  for (const auto& [id, t] : entries) {
    list.push_back(Json{{"id", id},
                        {"content", t->content},
                        {"single_word", t->single_word},
                        {"lstrip", t->lstrip},
                        {"rstrip", t->rstrip},
                        {"normalized", t->normalized},
                        {"special", t->special}});
  }
  return list;
}

}  // namespace tokenizers
