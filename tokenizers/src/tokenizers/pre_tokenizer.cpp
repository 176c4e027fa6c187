/*
 * Pre-tokenisers that cut the vector of Pieces into words, plus the registry that
 * make_pre_tokenizer reads. Nearly all of them go through split_each, which hands over each piece
 * without an added token, collects what the callback appends and drops empty results. The
 * splitting itself comes from char_regions or a Pattern marking match regions, which split_regions
 * turns into pieces under a Behavior. Sequence runs its children in order over the whole vector,
 * each seeing the previous one's output, and read_metaspace and read_behavior turn config members
 * into options with defaults or failures.
 */
#include "tokenizers/pre_tokenizer.hpp"

#include "base/utf8.hpp"
#include "tokenizers/detail/json.hpp"
#include "tokenizers/detail/metaspace.hpp"
#include "tokenizers/detail/regex.hpp"
#include "tokenizers/detail/unicode.hpp"

namespace tokenizers {

using detail::Behavior;
using detail::Json;
using detail::Piece;
using detail::PrependScheme;
using detail::Regions;

namespace {

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<const PreTokenizer>> items)
      : items_(std::move(items)) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    for (const auto& p : items_) p->pre_tokenize(pieces);
  }
  Json to_json() const override {
    Json list = Json::array();
    for (const auto& p : items_) list.push_back(p->to_json());
    return Json{{"type", "Sequence"}, {"pretokenizers", std::move(list)}};
  }

 private:
  std::vector<std::unique_ptr<const PreTokenizer>> items_;
};

// Splits at each char that `Pred` accepts.
template <bool (*Pred)(char32_t)>
class CharSplit final : public PreTokenizer {
 public:
  // The config is stored as the factory built it and returned verbatim by to_json, since one class
  // serves several tags.
  CharSplit(Behavior behavior, Json config) : behavior_(behavior), config_(std::move(config)) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    detail::split_each(pieces, [&](const Piece& p, std::vector<Piece>& out) {
      // Each char that Pred accepts forms a match region; behavior_ decides whether matches are
      // removed, isolated, merged or grouped.
      detail::split_regions(p, detail::char_regions(p.text, Pred), behavior_, out);
    });
  }
  Json to_json() const override { return config_; }

 private:
  Behavior behavior_;
  Json config_;
};

class BertPreTokenizer final : public PreTokenizer {
 public:
  // Two passes in this order: white space is removed first, then punctuation is isolated. So "hi,
  // you" becomes "hi," and "you", and then "hi", "," and "you".
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    detail::split_each(pieces, [&](const Piece& p, std::vector<Piece>& out) {
      detail::split_regions(p, detail::char_regions(p.text, detail::is_whitespace), Behavior::Removed, out);
    });
    detail::split_each(pieces, [&](const Piece& p, std::vector<Piece>& out) {
      detail::split_regions(p, detail::char_regions(p.text, detail::is_punctuation), Behavior::Isolated, out);
    });
  }
  Json to_json() const override { return Json{{"type", "BertPreTokenizer"}}; }
};

// Runs of word chars and runs of other non-space chars; white space is dropped
// (the reference's \w+|[^\w\s]+ kept, everything else removed).
class Whitespace final : public PreTokenizer {
 public:
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    detail::split_each(pieces, [&](const Piece& p, std::vector<Piece>& out) {
      enum Class { Space, Word, Other };
      std::size_t run_begin = 0;
      // Starting in the Space class means leading white space never opens a run; a run is pushed
      // only when the class changes or the text ends.
      Class run = Space;
      for (auto [c, offset, length] : base::utf8::chars(p.text)) {
        Class k = detail::is_word_char(c) ? Word : detail::is_whitespace(c) ? Space : Other;
        // For "ab,c d": "ab" is pushed at the comma, "," at "c", "c" at the space, and "d" after
        // the loop. The space run is never pushed.
        if (k != run) {
          if (run != Space) out.push_back(p.slice(run_begin, offset));
          run = k;
          run_begin = offset;
        }
      }
      if (run != Space) out.push_back(p.slice(run_begin, p.text.size()));
    });
  }
  Json to_json() const override { return Json{{"type", "Whitespace"}}; }
};

class Split final : public PreTokenizer {
 public:
  Split(detail::Pattern pattern, Behavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    detail::split_each(pieces, [&](const Piece& p, std::vector<Piece>& out) {
      Regions regions = pattern_.find(p.text);
      if (invert_) {
        // Inverting swaps the flags, so behavior_ acts on the spans between pattern matches.
        for (auto& r : regions) r.is_match = !r.is_match;
      }
      detail::split_regions(p, regions, behavior_, out);
    });
  }
  Json to_json() const override {
    return Json{{"type", "Split"},
                {"pattern", Json{{pattern_.is_regex() ? "Regex" : "String", pattern_.text()}}},
                {"behavior", detail::behavior_name(behavior_)},
                {"invert", invert_}};
  }

 private:
  detail::Pattern pattern_;
  Behavior behavior_;
  bool invert_;
};

class Metaspace final : public PreTokenizer {
 public:
  Metaspace(char32_t replacement, PrependScheme scheme, bool split)
      : replacement_(replacement), scheme_(scheme), split_(split) {
    base::utf8::append(rep_, replacement);
  }
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    detail::split_each(pieces, [&](Piece& p, std::vector<Piece>& out) {
      // Each space becomes the replacement string; pieces without a space skip the rewrite.
      if (p.text.find(' ') != std::string::npos) {
        detail::replace_regions(p, detail::char_regions(p.text, [](char32_t c) { return c == ' '; }), rep_);
      }
      bool starts = p.text.starts_with(rep_);
      // The marker is added only when the piece does not already start with it. With scheme First,
      // only a piece flagged at_origin gets it.
      if (!starts && !p.text.empty() &&
          (scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && p.at_origin))) {
        detail::prepend(p.text, rep_);
        // As with Prepend, the added marker counts as part of the aligned prefix.
        if (p.origin_bytes > 0) p.origin_bytes += rep_.size();
      }
      if (split_) {
        char32_t rep = replacement_;
        // MergedWithNext attaches each replacement to the word after it. With replacement ▁ and
        // scheme Always, "hello world" becomes "▁hello▁world" and then "▁hello" and "▁world".
        detail::split_regions(p, detail::char_regions(p.text, [rep](char32_t c) { return c == rep; }),
                              Behavior::MergedWithNext, out);
      } else {
        // Moving the piece out is fine: split_each does not use p again once the callback returns.
        out.push_back(std::move(p));
      }
    });
  }
  Json to_json() const override {
    return Json{{"type", "Metaspace"},
                {"replacement", rep_},
                {"prepend_scheme", detail::scheme_name(scheme_)},
                {"split", split_}};
  }

 private:
  char32_t replacement_;
  std::string rep_;
  PrependScheme scheme_;
  bool split_;
};

// With no "behavior" member the fallback is used; a nullopt fallback makes the member required, as
// for Split.
Behavior read_behavior(const Json& config, std::string_view what, std::optional<Behavior> fallback) {
  std::optional<std::string> name = detail::get_opt_string(config, "behavior", what);
  if (!name) {
    if (!fallback) detail::fail(std::string(what) + " has no \"behavior\" member");
    return *fallback;
  }
  auto b = detail::parse_behavior(*name);
  if (!b) {
    detail::fail(std::string(what) + " behavior \"" + *name +
                 "\" is unknown; accepted: Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous");
  }
  return *b;
}

}  // namespace

namespace detail {

std::string_view scheme_name(PrependScheme scheme) {
  // Indexed by the enum's numeric value, so this order must follow PrependScheme's numbering.
  constexpr std::string_view names[] = {"first", "never", "always"};
  return names[static_cast<int>(scheme)];
}

MetaspaceOptions read_metaspace(const Json& config, std::string_view what) {
  MetaspaceOptions o{};
  o.replacement = get_char(config, "replacement", what);
  // A missing prepend_scheme means "always".
  std::string scheme = get_string(config, "prepend_scheme", what, "always");
  if (scheme == "first") {
    o.scheme = PrependScheme::First;
  } else if (scheme == "never") {
    o.scheme = PrependScheme::Never;
  } else if (scheme == "always") {
    o.scheme = PrependScheme::Always;
  } else {
    fail(std::string(what) + " prepend_scheme \"" + scheme + "\" is unknown; accepted: first, never, always");
  }
  // A false add_prefix_space overrides any prepend_scheme with Never; a true or non-boolean value
  // leaves the scheme as read.
  if (auto it = config.find("add_prefix_space"); it != config.end() && it->is_boolean() && !it->get<bool>()) {
    o.scheme = PrependScheme::Never;
  }
  o.split = get_bool(config, "split", what, true);
  return o;
}

}  // namespace detail

namespace {

using PreTokenizerPtr = std::unique_ptr<const PreTokenizer>;

constexpr detail::Registered<PreTokenizerPtr> kPreTokenizers[] = {
    {"BertPreTokenizer", [](const Json&) -> PreTokenizerPtr { return std::make_unique<BertPreTokenizer>(); }},
    {"ByteLevel", detail::make_byte_level_pre_tokenizer},
    {"Digits",
     [](const Json& c) -> PreTokenizerPtr {
       // individual_digits chooses Isolated (each digit its own piece) over Contiguous (runs of
       // digits together). The rebuilt config lets to_json report the choice.
       bool individual = detail::get_bool(c, "individual_digits", "Digits pre-tokenizer", false);
       return std::make_unique<CharSplit<detail::is_numeric>>(
           individual ? Behavior::Isolated : Behavior::Contiguous,
           Json{{"type", "Digits"}, {"individual_digits", individual}});
     }},
    {"Metaspace",
     [](const Json& c) -> PreTokenizerPtr {
       auto o = detail::read_metaspace(c, "Metaspace pre-tokenizer");
       return std::make_unique<Metaspace>(o.replacement, o.scheme, o.split);
     }},
    {"Punctuation",
     [](const Json& c) -> PreTokenizerPtr {
       // Defaults to Isolated. The config is rebuilt with the resolved behavior, so to_json always
       // names one.
       Behavior b = read_behavior(c, "Punctuation pre-tokenizer", Behavior::Isolated);
       return std::make_unique<CharSplit<detail::is_punctuation>>(
           b, Json{{"type", "Punctuation"}, {"behavior", detail::behavior_name(b)}});
     }},
    {"Sequence",
     [](const Json& c) -> PreTokenizerPtr {
       const Json& list = detail::get_member(c, "pretokenizers", "Sequence pre-tokenizer");
       if (!list.is_array()) detail::fail("Sequence pre-tokenizer \"pretokenizers\" must be an array");
       std::vector<PreTokenizerPtr> items;
       // Recursing through make_pre_tokenizer allows nested Sequences and any registered type.
       for (const Json& item : list) items.push_back(make_pre_tokenizer(item));
       return std::make_unique<SequencePreTokenizer>(std::move(items));
     }},
    {"Split",
     [](const Json& c) -> PreTokenizerPtr {
       constexpr std::string_view what = "Split pre-tokenizer";
       // Unlike Punctuation, Split has no default behavior, so the member is required; invert
       // defaults to false.
       return std::make_unique<Split>(detail::parse_pattern(c, what), read_behavior(c, what, std::nullopt),
                                      detail::get_bool(c, "invert", what, false));
     }},
    {"Whitespace", [](const Json&) -> PreTokenizerPtr { return std::make_unique<Whitespace>(); }},
    {"WhitespaceSplit",
     [](const Json&) -> PreTokenizerPtr {
       // Each white-space char is removed and the text between becomes pieces; split_each drops
       // the empty pieces that adjacent spaces leave.
       return std::make_unique<CharSplit<detail::is_whitespace>>(Behavior::Removed,
                                                                 Json{{"type", "WhitespaceSplit"}});
     }},
};

}  // namespace

std::unique_ptr<const PreTokenizer> make_pre_tokenizer(const Json& config) {
  return detail::make_registered(kPreTokenizers, config, "pre-tokenizer");
}

}  // namespace tokenizers
