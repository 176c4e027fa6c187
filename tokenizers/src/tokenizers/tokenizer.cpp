/*
 * Loads a tokenizer.json document into one shared, immutable Impl and runs text through it.
 * from_json checks the version and builds the required model first. It then builds the optional
 * normalizer, pre-tokenizer, decoder, truncation, padding and added tokens; the added tokens come
 * last because they need the built model and normalizer. encode repairs invalid UTF-8 and splits
 * out added tokens while normalizing the rest. It then pre-tokenizes, asks the model for the ids
 * of each remaining piece, and finally truncates and pads. decode and the lookups consult the
 * added vocabulary before the model, and to_json writes every section back, copying the stored
 * post-processor unchanged.
 */
#include "tokenizers/tokenizer.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "tokenizers/added_vocabulary.hpp"
#include "tokenizers/decoder.hpp"
#include "tokenizers/detail/json.hpp"
#include "tokenizers/model.hpp"
#include "tokenizers/normalizer.hpp"
#include "tokenizers/pre_tokenizer.hpp"
#include "tokenizers/truncation.hpp"

namespace tokenizers {

using detail::Json;

// Every component the document configured; a null pointer or empty optional means the section was
// absent or null. The model is the one member from_json requires, so the methods below dereference
// it without checking.
struct Tokenizer::Impl {
  std::unique_ptr<const Normalizer> normalizer;
  std::unique_ptr<const PreTokenizer> pre_tokenizer;
  std::unique_ptr<const Model> model;
  std::unique_ptr<const Decoder> decoder;
  Json post_processor;  // kept for serialisation; encoding never adds special tokens
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
  // Consulted before the model for both ids and token strings, so an added token shadows a model
  // token with the same string.
  AddedVocabulary added;
};

namespace {

// Post-processors are read and checked but never applied.
void check_post_processor(const Json& config) {
  // Sequence recurses into each listed processor, so a nested unknown type is still refused. The
  // four leaf types are accepted without their settings being read.
  std::string type = detail::type_of(config, "post-processor");
  if (type == "Sequence") {
    const Json& list = detail::get_member(config, "processors", "Sequence post-processor");
    if (!list.is_array()) detail::fail("Sequence post-processor \"processors\" must be an array");
    for (const Json& item : list) check_post_processor(item);
    return;
  }
  if (type == "TemplateProcessing" || type == "BertProcessing" || type == "RobertaProcessing" ||
      type == "ByteLevel") {
    return;
  }
  // Reached only when the type is none of the accepted names; the message lists them.
  detail::unknown_type("post-processor", type,
                       {"BertProcessing", "ByteLevel", "RobertaProcessing", "Sequence", "TemplateProcessing"});
}

// A null list yields no tokens, and each entry must be an object with a string content. All flags
// default to false except normalized, which defaults to true for ordinary tokens and false for
// special ones.
std::vector<AddedToken> read_added_tokens(const Json& list) {
  std::vector<AddedToken> tokens;
  if (list.is_null()) return tokens;
  if (!list.is_array()) detail::fail("\"added_tokens\" must be an array");
  for (const Json& t : list) {
    if (!t.is_object()) detail::fail("each added token must be an object");
    constexpr std::string_view what = "added token";
    AddedToken a;
    a.content = detail::get_string(t, "content", what);
    a.special = detail::get_bool(t, "special", what, false);
    a.single_word = detail::get_bool(t, "single_word", what, false);
    a.lstrip = detail::get_bool(t, "lstrip", what, false);
    a.rstrip = detail::get_bool(t, "rstrip", what, false);
    a.normalized = detail::get_bool(t, "normalized", what, !a.special);
    tokens.push_back(std::move(a));
  }
  return tokens;
}

}  // namespace

// Helpers report errors by throwing; LoadFailure, JSON library errors and allocation failure are
// caught at the end and returned as an unexpected Error.
std::expected<Tokenizer, Error> Tokenizer::from_json(std::string_view text) {
  try {
    Json doc = detail::parse_document(text);
    if (!doc.is_object()) return std::unexpected(Error("a tokenizer.json document must be a JSON object"));
    auto impl = std::make_shared<Impl>();
    // A missing version is accepted. A present one must be the string "1.0"; any other value,
    // including the number 1.0, is refused with its JSON text in the message.
    if (auto it = doc.find("version"); it != doc.end()) {
      if (!it->is_string() || it->get<std::string>() != "1.0") {
        return std::unexpected(Error(fmt::format("unknown tokenizer.json version {}; accepted: \"1.0\"", it->dump())));
      }
    }
    // A key that is absent or set to null counts as no section, so null components load the same
    // as missing ones.
    auto section = [&](std::string_view key) -> const Json* {
      auto it = doc.find(key);
      return it == doc.end() || it->is_null() ? nullptr : &*it;
    };
    const Json* model = section("model");
    if (!model) return std::unexpected(Error("the tokenizer.json document has no model"));
    // Built before the added tokens because add() is handed the model and normalizer, so both must
    // already exist when added_tokens is read.
    impl->model = make_model(*model);
    if (const Json* j = section("normalizer")) impl->normalizer = make_normalizer(*j);
    if (const Json* j = section("pre_tokenizer")) impl->pre_tokenizer = make_pre_tokenizer(*j);
    if (const Json* j = section("decoder")) impl->decoder = make_decoder(*j);
    if (const Json* j = section("post_processor")) {
      check_post_processor(*j);
      impl->post_processor = *j;
    }
    if (const Json* j = section("truncation")) impl->truncation = read_truncation(*j);
    if (const Json* j = section("padding")) impl->padding = read_padding(*j);
    if (const Json* j = section("added_tokens")) {
      impl->added.add(read_added_tokens(*j), *impl->model, impl->normalizer.get());
    }
    return Tokenizer(std::move(impl));
  } catch (const detail::LoadFailure& f) {
    return std::unexpected(f.error);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(fmt::format("invalid tokenizer.json: {}", e.what())));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error("out of memory while loading the tokenizer"));
  }
}

std::expected<std::vector<uint32_t>, Error> Tokenizer::encode(std::string_view text) const {
  try {
    // valid is declared at function scope because text is left viewing it; it must outlive every
    // later use of text.
    std::string valid;
    if (!base::utf8::is_valid(text)) {
      valid = base::utf8::to_valid(text);
      text = valid;
    }
    const Impl& t = *impl_;
    // Pieces carrying added_id are emitted directly below. Only the other pieces reach the model.
    std::vector<detail::Piece> pieces = t.added.extract_and_normalize(text, t.normalizer.get());
    if (t.pre_tokenizer) t.pre_tokenizer->pre_tokenize(pieces);
    std::vector<uint32_t> ids;
    // Two ids per piece is only a size guess; the vector grows past it when needed.
    ids.reserve(pieces.size() * 2);
    for (const detail::Piece& p : pieces) {
      if (p.added_id) {
        ids.push_back(*p.added_id);
      } else if (!p.text.empty()) {
        // A model failure, such as an unknown character with no unk id, aborts the whole encode
        // with that error.
        if (auto r = t.model->tokenize(p.text, ids); !r) return std::unexpected(r.error());
      }
    }
    // Truncation runs before padding, so padding can lengthen a cut sequence. For example,
    // max_length 4 with Fixed 6 turns 10 ids into the first 4 followed by 2 pad ids.
    if (t.truncation) {
      if (auto r = truncate(ids, *t.truncation); !r) return std::unexpected(r.error());
    }
    if (t.padding) pad(ids, *t.padding);
    return ids;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error("out of memory while encoding"));
  }
}

std::expected<std::string, Error> Tokenizer::decode(std::span<const uint32_t> ids, bool skip_special_tokens) const {
  try {
    const Impl& t = *impl_;
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (uint32_t id : ids) {
      // Each id is resolved through the added tokens first, then the model. An id neither knows is
      // dropped silently, and with skip_special_tokens any token the added vocabulary marks
      // special is dropped too.
      std::optional<std::string_view> token = t.added.id_to_token(id);
      if (!token) token = t.model->id_to_token(id);
      if (!token) continue;
      if (skip_special_tokens && t.added.is_special(*token)) continue;
      tokens.emplace_back(*token);
    }
    std::string out;
    // decode_chain rewrites the token list in place and the results are concatenated with no
    // separator. Without a decoder, ["a", "b"] gives "a b".
    if (t.decoder) {
      t.decoder->decode_chain(tokens);
      for (const auto& s : tokens) out += s;
    } else {
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i) out += ' ';
        out += tokens[i];
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error("out of memory while decoding"));
  }
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
  if (auto t = impl_->added.id_to_token(id)) return std::string(*t);
  if (auto t = impl_->model->id_to_token(id)) return std::string(*t);
  return std::nullopt;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto id = impl_->added.token_to_id(token)) return id;
  return impl_->model->token_to_id(token);
}

std::size_t Tokenizer::vocab_size(bool with_added_tokens) const {
  std::size_t n = impl_->model->vocab_size();
  if (!with_added_tokens) return n;
  // The added count comes from count_outside against the model, not from the raw number of added
  // tokens.
  return n + impl_->added.count_outside(*impl_->model);
}

std::string Tokenizer::to_json(bool pretty) const {
  const Impl& t = *impl_;
  // Absent components are written as null, which from_json reads as missing. version is written as
  // "1.0" whatever the input had.
  Json doc{{"version", "1.0"},
           {"truncation", t.truncation ? truncation_to_json(*t.truncation) : Json(nullptr)},
           {"padding", t.padding ? padding_to_json(*t.padding) : Json(nullptr)},
           {"added_tokens", t.added.to_json()},
           {"normalizer", t.normalizer ? t.normalizer->to_json() : Json(nullptr)},
           {"pre_tokenizer", t.pre_tokenizer ? t.pre_tokenizer->to_json() : Json(nullptr)},
           {"post_processor", t.post_processor},
           {"decoder", t.decoder ? t.decoder->to_json() : Json(nullptr)},
           {"model", t.model->to_json()}};
  // Indent of 2 when pretty, otherwise compact. ensure_ascii is off, so UTF-8 is written as is,
  // and the replace handler substitutes invalid UTF-8 in strings instead of throwing.
  return doc.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tokenizers
