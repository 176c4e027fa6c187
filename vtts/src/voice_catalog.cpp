/*
 * Reads a JSON-lines voice list and resolves voices from it for a synthesizer. create() only
 * records where the list lives, a hub reference or a local file, with a folder standing for its
 * voices.jsonl. voices() reads and parses that file on its first successful call and publishes the
 * list through an atomic pointer, and find(), fetch() and register_voice() all work from that
 * list. parse_catalog() hands each non-blank line to read_voice(), which accepts either an object
 * or a five-element array. Names are compared after fold(), while voice_ids are compared as they
 * stand.
 */
#include "voice_catalog.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "detail/json_lines.hpp"
#include "detail/read_text.hpp"
#include "detail/json_reader.hpp"
#include "detail/path_text.hpp"
#include "loader/voice_folders.hpp"
#include "preprocess/normalize.hpp"
#include "synth/synth.hpp"

namespace vtts::voice_catalog {

namespace {

using ::vtts::detail::FieldNeed;
using ::vtts::detail::JsonField;
using ::vtts::detail::JsonReader;
using ::vtts::detail::JsonStatus;

// Appended by create() only when the source names an existing directory.
constexpr std::string_view catalog_file_name = "voices.jsonl";

// Used as the expected-type name in parse messages, as in "invalid length 4, expected struct
// CatalogVoice with 5 elements".
constexpr std::string_view record_name = "struct CatalogVoice";
// Order matters: read_field() dispatches on the index into this table, and array elements are
// taken in this order. Only name and filename must be present.
constexpr JsonField record_fields[] = {
    {"name", FieldNeed::Required},        {"filename", FieldNeed::Required}, {"voice_id", FieldNeed::Optional},
    {"language", FieldNeed::Optional},    {"description", FieldNeed::Optional},
};

// Any index past 3 lands on description, so this switch and record_fields must change together.
JsonStatus read_field(JsonReader& r, CatalogVoice& v, std::size_t i) {
  // A JSON null leaves the field empty, as the array line with null for voice_id shows in the
  // tests.
  auto optional = [&](std::optional<std::string>& out) {
    return r.read_optional(out, [&](std::string& s) { return r.read_string(s); });
  };
  switch (i) {
    case 0: return r.read_string(v.name);
    case 1: return r.read_string(v.filename);
    case 2: return optional(v.voice_id);
    case 3: return optional(v.language);
    default: return optional(v.description);
  }
}

// One line's record. The array form takes exactly the five fields: a sixth
// element is refused where it starts, like any text after a complete value.
JsonStatus read_voice(JsonReader& r, CatalogVoice& v) {
  // Anything that is not an array, including a bare number such as 42, is left to read_record. Its
  // messages name the expected type as `struct CatalogVoice`.
  if (r.peek_char() != '[') {
    return r.read_record(record_name, record_fields, [&](std::size_t i) { return read_field(r, v, i); });
  }
  // n counts the elements read so far and is also the field index of the next element.
  std::size_t n = 0;
  auto st = r.read_array(record_name, [&]() -> JsonStatus {
    // A sixth element is refused before it is parsed and at its own position. So
    // ["a","f",null,null,null,null] fails with trailing characters.
    if (n == std::size(record_fields)) return std::unexpected(r.error_at(r.position(), "trailing characters"));
    return read_field(r, v, n++);
  });
  if (!st) return st;
  // A short array fails only after the reader has passed its end, and the error is placed one
  // character back. For example, ["a","f",null,null] gives "invalid length 4, expected struct
  // CatalogVoice with 5 elements".
  if (n < std::size(record_fields)) {
    return std::unexpected(r.error_at(r.position() - 1, fmt::format("invalid length {}, expected {} with {} elements",
                                                                    n, record_name, std::size(record_fields))));
  }
  return {};
}

// Letters whose accents are dropped beyond those `unaccented` knows (the ones
// the text front end keeps because its languages write them).
struct Fold {
  // An inclusive code point range, [first, last], that folds to the ASCII letter base.
  char32_t first, last, base;
};
// Searched in order before unaccented(). It holds lower-case code points only, because fold()
// lowers each character before folding it.
constexpr Fold latin1_folds[] = {
    {0xE0, 0xE5, 'a'}, {0xE7, 0xE7, 'c'}, {0xE8, 0xEB, 'e'}, {0xEC, 0xEF, 'i'}, {0xF1, 0xF1, 'n'},
    {0xF2, 0xF6, 'o'}, {0xF8, 0xF8, 'o'}, {0xF9, 0xFC, 'u'}, {0xFD, 0xFD, 'y'}, {0xFF, 0xFF, 'y'},
};

// Expects an already lower-cased scalar. A character that neither this table nor unaccented()
// knows comes back unchanged.
char32_t fold_lowered(char32_t c) {
  for (const Fold& f : latin1_folds) {
    if (c >= f.first && c <= f.last) return f.base;
  }
  return preprocess::unaccented(c).value_or(c);
}

// This build cannot fetch from the hub: download() names the reference.
Error hub_refusal(const hub::HubSource& source) {
  // download() is called for its error. If it succeeds, the result is still an Unsupported error
  // naming the source.
  auto fetched = hub::download(source);
  return fetched ? Error::unsupported("cannot download " + source.to_string()) : std::move(fetched.error());
}

}  // namespace

std::string fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const base::utf8::CharAt ch : base::utf8::chars(text)) {
    // ASCII takes a short path that lowers A–Z only. Every other character is lowered to one or
    // more code points, and each is folded and re-encoded, so the output can be longer than the
    // input.
    if (ch.c < 0x80) {
      out.push_back(static_cast<char>(ch.c >= 'A' && ch.c <= 'Z' ? ch.c - 'A' + 'a' : ch.c));
      continue;
    }
    // One character at a time: whole-text lower-casing would apply the final
    // sigma rule, and a name must fold the same wherever it stands.
    for (char32_t lower : base::unicode::to_lower(ch.c)) base::utf8::append(out, fold_lowered(lower));
  }
  return out;
}

Result<std::vector<CatalogVoice>> parse_catalog(std::string_view text, const std::filesystem::path& path) {
  std::vector<CatalogVoice> out;
  auto ok = ::vtts::detail::for_each_json_line(text, [&](std::string_view line, std::size_t number) -> Result<void> {
    auto voice = ::vtts::detail::parse_json_text<CatalogVoice>(line, read_voice);
    if (!voice) return std::unexpected(::vtts::detail::json_line_fault(path, number, voice.error().to_string()));
    out.push_back(std::move(*voice));
    return {};
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

Result<VoiceCatalog> VoiceCatalog::create(std::string_view source) {
  auto hub_source = hub::HubSource::parse(source);
  if (!hub_source) return std::unexpected(std::move(hub_source.error()));
  if (*hub_source) return VoiceCatalog(CatalogSource(std::move(**hub_source)));
  std::filesystem::path file(source);
  // The error code is ignored: a path that cannot be checked is taken as a file, and any problem
  // appears when voices() reads it.
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) file /= catalog_file_name;
  return VoiceCatalog(CatalogSource(LocalSource{std::move(file)}));
}

Result<std::span<const CatalogVoice>> VoiceCatalog::voices() const {
  // After publication the list never changes, so this acquire load is enough and readers take no
  // lock.
  if (const auto* list = cell_->published.load(std::memory_order_acquire)) return std::span(*list);
  if (const auto* hub_source = std::get_if<hub::HubSource>(&source_)) {
    return std::unexpected(hub_refusal(*hub_source));
  }
  const std::filesystem::path& file = std::get<LocalSource>(source_).file;
  // Read and parsed outside the lock: concurrent first calls each read the
  // file and the first to publish wins.
  auto text = ::vtts::detail::read_utf8_file(file);
  if (!text) {
    // Only a missing file is reworded. Other read errors, text that is not UTF-8 included, stay
    // Io.
    if (text.error().category() == tensor::IoCategory::NotFound) {
      return std::unexpected(
          Error::not_found(fmt::format("no voice catalog at {}", ::vtts::detail::path_display(file))));
    }
    return std::unexpected(Error::from_io(std::move(text.error())));
  }
  auto parsed = parse_catalog(*text, file);
  if (!parsed) return std::unexpected(std::move(parsed.error()));

  // Every failure above returns before this point and leaves published null, so the next call
  // reads the file again.
  std::lock_guard lock(cell_->publishing);
  // Another thread may have published while this one parsed. Its list wins and this parse is
  // dropped, so all callers get the same pointer.
  if (const auto* list = cell_->published.load(std::memory_order_acquire)) return std::span(*list);
  cell_->owned = std::make_unique<const std::vector<CatalogVoice>>(std::move(*parsed));
  // The release store pairs with the acquire loads, so a reader that sees the pointer also sees
  // the whole vector.
  cell_->published.store(cell_->owned.get(), std::memory_order_release);
  return std::span(*cell_->owned);
}

Result<const CatalogVoice*> VoiceCatalog::find(std::string_view query) const {
  // The query is folded once. Each name is folded at its comparison, while voice_id is compared
  // with the raw query, so "es-7" does not match "ES-7".
  const std::string folded = fold(query);
  auto list = voices();
  if (!list) return std::unexpected(std::move(list.error()));
  for (const CatalogVoice& voice : *list) {
    // The earliest line wins, whichever kind of match it makes.
    if (fold(voice.name) == folded || voice.voice_id == query) return &voice;
  }
  // No match is a success holding null, which callers must tell apart from a catalog that could
  // not be read.
  return nullptr;
}

Result<std::filesystem::path> VoiceCatalog::fetch(const CatalogVoice& voice) const {
  // Checked before the source kind, so a bad filename is InvalidData even for a hub catalog.
  if (!loader::is_path_inside(voice.filename)) {
    return std::unexpected(Error::invalid_data(fmt::format(
        "voice '{}' names the file '{}', which is not a path inside the catalog", voice.name, voice.filename)));
  }
  if (const auto* hub_source = std::get_if<hub::HubSource>(&source_)) {
    return std::unexpected(hub_refusal(*hub_source));
  }
  // A bare file name such as "voices.jsonl" has an empty parent, so the result is then relative to
  // the working folder.
  return std::get<LocalSource>(source_).file.parent_path() / voice.filename;
}

Result<std::string> VoiceCatalog::register_voice(synth::Synth& synth, std::string_view name) const {
  const std::vector<std::string> registered = synth->voices();
  // Registered names are checked before the catalog is touched, so a missing or unreadable catalog
  // does not affect voices the synthesizer already has.
  if (std::ranges::find(registered, name) != registered.end()) return std::string(name);
  const std::string folded = fold(name);
  // The first registered name, in synth->voices() order, whose fold equals the query's fold is
  // returned.
  for (const std::string& r : registered) {
    if (fold(r) == folded) return r;
  }
  auto found = find(name);
  // Only a catalog that cannot be read reaches this branch. The message joins the registered names
  // with ", ".
  if (!found) {
    return std::unexpected(Error::not_found(
        fmt::format("no voice '{}': the model has {}, and the voice catalog could not be read: {}", name,
                    fmt::join(registered, ", "), found.error().to_string())));
  }
  // Unknown to the catalog too: the synthesizer will name the voices it has.
  if (*found == nullptr) return std::string(name);
  const CatalogVoice& voice = **found;
  // A voice found by its voice_id may already be registered under its name. In that case its file
  // is neither checked nor opened.
  if (std::ranges::find(registered, voice.name) != registered.end()) return voice.name;
  auto path = fetch(voice);
  if (!path) return std::unexpected(std::move(path.error()));
  // Registration errors pass through unchanged, and synth is changed only when this call succeeds.
  if (auto added = synth->add_voice_file(voice.name, *path); !added) return std::unexpected(std::move(added.error()));
  return voice.name;
}

}  // namespace vtts::voice_catalog
