/*
 * Shared vocabulary helpers for the token models, and the factory that builds a model from its
 * JSON config. read_vocab checks a {"token": id} object and loads it into a hash map.
 * reverse_vocab turns that map into a table indexed by id, and vocab_to_json writes it back in id
 * order. make_model takes the model kind from an explicit "type", or else from which members the
 * config holds, and passes the config to the matching registered builder.
 */
#include "tokenizers/model.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tokenizers/detail/json.hpp"

namespace tokenizers {

namespace detail {

Vocab read_vocab(const Json& config, std::string_view what) {
  const Json& v = get_member(config, "vocab", what);
  if (!v.is_object()) fail(fmt::format("{} \"vocab\" must be an object of token ids", what));
  Vocab vocab;
  vocab.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Rejects negative, fractional and wider-than-32-bit ids before the narrowing get<uint32_t>
    // below.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) {
      fail(fmt::format("{} vocabulary entry \"{}\" must have an id from 0 to 4294967295", what, it.key()));
    }
    vocab.insert_or_assign(it.key(), it->get<uint32_t>());
  }
  return vocab;
}

std::vector<std::string> reverse_vocab(const Vocab& vocab) {
  uint32_t max_id = 0;
  for (const auto& [token, id] : vocab) max_id = std::max(max_id, id);
  // Ids are hostile: a sparse vocabulary with a huge id must not allocate gigabytes.
  if (max_id > vocab.size() * 4 + (1u << 20)) fail(fmt::format("vocabulary id {} is far past its {} entries", max_id, vocab.size()));
  // With 1000 entries the guard above allows ids up to 4000 + 1048576 = 1052576. The table has
  // max_id + 1 slots so the largest id can index it, and an empty vocabulary gets an empty table
  // rather than one slot.
  std::vector<std::string> r(vocab.empty() ? 0 : std::size_t{max_id} + 1);
  for (const auto& [token, id] : vocab) r[id] = token;
  return r;
}

Json vocab_to_json(const Vocab& vocab) {
  std::vector<std::pair<uint32_t, const std::string*>> entries;
  entries.reserve(vocab.size());
  for (const auto& [token, id] : vocab) entries.emplace_back(id, &token);
  // Tokens that share an id are ordered by their text, so the output never depends on the hash
  // map's iteration order.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first < b.first : *a.second < *b.second; });
  // The tokens are distinct: appended straight to the ordered object, without
  // its per-key scan for an existing entry (quadratic over a large vocabulary).
  Json j = Json::object();
  auto& out = static_cast<Json::object_t::Container&>(j.get_ref<Json::object_t&>());
  out.reserve(entries.size());
  for (const auto& [id, token] : entries) out.emplace_back(*token, id);
  return j;
}

}  // namespace detail

std::unique_ptr<const Model> make_model(const detail::Json& config) {
  if (!config.is_object()) detail::fail("model must be a JSON object");
  std::string type;
  // An explicit tag wins. Otherwise the checks run in this order, so a config holding both
  // "merges" and an array "vocab" is read as BPE.
  if (config.contains("type")) {
    type = detail::type_of(config, "model");
  } else if (config.contains("merges")) {
    type = "BPE";  // older files leave the tag out
  } else if (config.contains("vocab") && config["vocab"].is_array()) {
    type = "Unigram";
  } else if (config.contains("continuing_subword_prefix")) {
    type = "WordPiece";
  } else {
    type = "WordLevel";
  }
  constexpr detail::Registered<std::unique_ptr<const Model>> kModels[] = {
      {"BPE", detail::make_bpe},
      {"Unigram", detail::make_unigram},
      {"WordLevel", detail::make_wordlevel},
      {"WordPiece", detail::make_wordpiece},
  };
  return detail::make_registered(kModels, config, "model", type);
}

}  // namespace tokenizers
