/*
 * Turns the text a caller names a model by into a Checkpoint. Hub references go to hub::resolve,
 * which in this build only fails. Any other text is resolved with realpath to a canonical folder
 * or configuration file, and the config is read and parsed. Then the weights file, the optional
 * tokenizer and the sorted voice list are gathered under the canonical root. legacy_source
 * rewrites the older model-and-revision pair into one text, and required_file and
 * validate_relative_path carry locate's checks on an explicit weights path.
 */
#include "checkpoint.hpp"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/trace.hpp"
#include "detail/path_text.hpp"
#include "detail/read_text.hpp"
#include "synth/synth.hpp"

namespace vtts::checkpoint {
namespace {

namespace fs = std::filesystem;
using synth::Quant;

constexpr std::string_view config_file = "config.json";
constexpr std::string_view tokenizer_file = "tokenizer.json";

// The two weights files tried for a weight type, in order. A GGUF is only
// worth trying for the types it is written in.
std::array<std::string_view, 2> weights_candidates(Quant quant) noexcept {
  // Q8_0 and Q4K try their own GGUF first and then safetensors. Every other type tries safetensors
  // first and then the 8-bit GGUF. So F32 with only model.q8.gguf present uses that file, while
  // Q4K never falls back to it.
  switch (quant) {
    case Quant::Q8_0: return {"model.q8.gguf", "model.safetensors"};
    case Quant::Q4K: return {"model.q4k.gguf", "model.safetensors"};
    default: return {"model.safetensors", "model.q8.gguf"};
  }
}

// "owner/name": what a hub repository ID looks like, so a missing folder of
// that shape gets a hint.
bool looks_like_repo_id(std::string_view model) noexcept {
  // A text starting with "." or "/" is an explicit path, so it gets no repository hint.
  if (!model.empty() && (model.front() == '.' || model.front() == '/')) return false;
  // A colon or a backslash, as in "C:/x", also rules out the hint.
  if (model.find(':') != std::string_view::npos || model.find('\\') != std::string_view::npos) return false;
  if (model.ends_with(".json")) return false;
  // Exactly one slash is required: "owner/name" qualifies, while "a/b/c" and the empty text (zero
  // slashes) do not.
  return std::count(model.begin(), model.end(), '/') == 1;
}

bool is_file(const fs::path& path) noexcept {
  std::error_code ec;
  // The error code keeps lookup failures from throwing; any failure counts as "not a regular
  // file".
  return fs::is_regular_file(path, ec);
}

Error io_error(std::error_code ec) { return Error::from_io(tensor::IoError::from_error_code(ec)); }

// Absolute, links resolved, as the system's realpath gives it (the empty
// path is "not found" there, as it is for every other lookup).
std::expected<fs::path, std::error_code> canonicalize(std::string_view text) {
  // The system would stop reading at a NUL and resolve a different path.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // realpath needs a NUL-terminated string, which a string_view does not promise, hence the owned
  // copy.
  const std::string owned(text);
  // With a null buffer realpath allocates its result with malloc, so the unique_ptr frees it with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(owned.c_str(), nullptr), &std::free);
  // realpath reports failure through errno, which is wrapped here as a generic error code.
  if (!resolved) return std::unexpected(std::error_code(errno, std::generic_category()));
  return fs::path(resolved.get());
}

// The last component of a path text; trailing separators do not make an
// empty one ("a/b.json/" ends in "b.json").
std::string_view final_component(std::string_view text) noexcept {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  // For example "/a/b" gives "b", and a text without a slash is returned whole. The size > 1 guard
  // keeps "/" itself intact.
  const std::size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// The text after the last "." of the final component; a leading "." alone
// does not start one (".json" has none).
std::optional<std::string_view> extension(std::string_view text) noexcept {
  const std::string_view name = final_component(text);
  // In ".." the last dot sits at index 1, which would yield an empty extension, so it is excluded
  // first.
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A dot at index 0 starts no extension, so ".json" has none. Case is kept, so "name.JSON" gives
  // "JSON", which does not compare equal to "json".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_local(std::string_view model) {
  std::error_code ec;
  // Any path that exists counts as local; status errors are ignored through the error code.
  if (fs::exists(fs::status(fs::path(model), ec))) return true;
  if (!model.empty() && model.front() == '/') return true;
  // A missing path still counts as local when its shape is explicitly absolute or relative.
  return model == "." || model == ".." || model.starts_with("./") || model.starts_with("../");
}

}  // namespace

Result<Checkpoint> Checkpoint::locate(std::string_view model, const CheckpointOptions& options) {
  // A malformed hub text is an error here. Any text that is no hub reference gives an empty value
  // and falls through to the local lookup.
  auto source = hub::HubSource::parse(model);
  if (!source) return std::unexpected(std::move(source.error()));
  if (*source) {
    // In this build resolve only returns an error, so this path never yields a checkpoint.
    auto fetched = hub::resolve(**source);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    return fetched;
  }

  // Canonicalising first puts every returned path under the real root, even when the model is
  // named through a link or a relative text.
  auto canonical_model = canonicalize(model);
  if (!canonical_model) {
    const std::error_code ec = canonical_model.error();
    // Only NotFound becomes "no checkpoint". Other failures, such as the NUL refusal or a path
    // that runs through a regular file, surface as Io.
    if (tensor::category_of(ec) != tensor::IoCategory::NotFound) return std::unexpected(io_error(ec));
    if (looks_like_repo_id(model)) {
      return std::unexpected(
          Error::not_found(fmt::format("no checkpoint at {}; for a Hugging Face repo, use {}{}", model, hub::scheme, model)));
    }
    return std::unexpected(
        Error::not_found(fmt::format("no checkpoint at {}", detail::path_quoted(fs::path(model)))));
  }

  const fs::path& canonical = *canonical_model;
  fs::path root;
  fs::path config_path;
  std::error_code ec;
  // A failed directory check counts as "not a folder", and realpath has already shown that the
  // path exists.
  if (fs::is_directory(canonical, ec)) {
    root = canonical;
    config_path = root / config_file;
  } else {
    // A configuration file of any name; its folder (as the caller named it) is the root.
    config_path = canonical;
    // The parent comes from the caller's text, not from the canonical path. So a linked
    // configuration file makes the link's folder the root, not its target's.
    std::string parent = fs::path(model).parent_path().native();
    // A bare name such as "other.json" has an empty parent, so "." makes the working folder the
    // root.
    if (parent.empty()) parent = ".";
    auto canonical_root = canonicalize(parent);
    if (!canonical_root) return std::unexpected(io_error(canonical_root.error()));
    root = std::move(*canonical_root);
  }

  auto text = detail::read_utf8_file(config_path);
  if (!text) {
    // A missing config is reported as NotFound with its quoted path. Other read failures,
    // including text that is not UTF-8, keep their Io error.
    if (text.error().category() == tensor::IoCategory::NotFound) {
      return std::unexpected(Error::not_found(fmt::format("cannot read config {}: {}", detail::path_quoted(config_path),
                                                          text.error().to_string())));
    }
    return std::unexpected(Error::from_io(std::move(text.error())));
  }
  auto config = tts_model::parse_tts_config(*text);
  if (!config) {
    return std::unexpected(Error::invalid_data(
        fmt::format("cannot parse config {}: {}", detail::path_quoted(config_path), config.error().to_string())));
  }

  fs::path weights;
  if (options.weights) {
    // Validation runs before the join, so absolute, escaping or empty paths are refused as
    // InvalidData without any filesystem lookup.
    auto inside = validate_relative_path(*options.weights);
    if (!inside) return std::unexpected(std::move(inside.error()));
    // The joined path is not canonicalised again; required_file only checks that it is a regular
    // file, following links.
    auto file = required_file(root / fs::path(*options.weights));
    if (!file) return std::unexpected(std::move(file.error()));
    weights = std::move(*file);
  } else {
    const auto candidates = weights_candidates(options.quant);
    // The first candidate that is a regular file wins. A folder with a candidate's name is
    // skipped.
    for (std::string_view name : candidates) {
      if (is_file(root / name)) {
        weights = root / name;
        break;
      }
    }
    // The message names both candidates in the order tried for the requested type.
    if (weights.empty()) {
      return std::unexpected(
          Error::not_found(fmt::format("no weights in {}; expected one of {}, {} or an explicit weights path",
                                       detail::path_quoted(root), candidates[0], candidates[1])));
    }
  }

  std::optional<fs::path> tokenizer;
  if (is_file(root / tokenizer_file)) tokenizer = root / tokenizer_file;

  std::vector<loader::VoiceEntry> voices = loader::checkpoint_voices(root);
  // Sorting by name and then path makes the order independent of the folder listing order.
  std::sort(voices.begin(), voices.end(), [](const loader::VoiceEntry& a, const loader::VoiceEntry& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.path < b.path;
  });

  // The quant is recorded as requested, even when a fallback file of another type was chosen, such
  // as F32 with model.q8.gguf.
  return Checkpoint{std::move(*config), std::move(weights), std::move(tokenizer), std::move(voices), options.quant};
}

void Checkpoint::register_voices(const AddVoiceFile& add_voice_file) const {
  // Voices are added in the sorted order set by locate.
  for (const loader::VoiceEntry& voice : voices) {
    auto added = add_voice_file(voice.name, voice.path);
    // A refusal never stops the loop. The warning and its error text are built only when Warn
    // tracing is enabled.
    if (!added && base::trace::enabled(base::trace::Level::Warn)) {
      base::trace::event(base::trace::Level::Warn, "vtts::checkpoint", "skipping voice embedding",
                         {{"voice", voice.name}, {"error", added.error().to_string()}});
    }
  }
}

void Checkpoint::register_voices(synth::Synth& synth) const {
  // Reuses the callback overload, so the synthesizer gets the same skip-and-warn handling.
  register_voices([&](std::string_view name, const std::filesystem::path& path) {
    return synth->add_voice_file(name, path);
  });
}

Result<std::string> legacy_source(std::string_view model, std::optional<std::string_view> revision) {
  // is_local consults the filesystem, so an existing "owner/name" folder stays a local path.
  const bool local = is_local(model);
  const bool hub_reference = model.starts_with(hub::scheme);
  // A hub text carries its own revision after "@", so a separate revision is refused.
  if (hub_reference && revision) {
    return std::unexpected(Error::invalid_argument("the revision goes in the model: hf://owner/name@revision"));
  }
  // Local texts, names ending in lowercase ".json" and hub texts pass through unchanged. For
  // example "owner/missing.json" is returned as it is even though it does not exist.
  if (local || extension(model) == "json" || hub_reference) {
    if (revision) return std::unexpected(Error::invalid_argument("a revision requires a Hugging Face repo ID"));
    return std::string(model);
  }
  std::string out = fmt::format("{}{}", hub::scheme, model);
  if (revision) out += fmt::format("@{}", *revision);
  return out;
}

Result<std::filesystem::path> required_file(const std::filesystem::path& path) {
  // The argument is returned as given, not canonicalised; a folder fails the check.
  if (is_file(path)) return path;
  return std::unexpected(Error::not_found(fmt::format("checkpoint file is missing: {}", detail::path_quoted(path))));
}

Result<void> validate_relative_path(std::string_view path) {
  // Whether a path stays inside is decided by loader::is_path_inside. The tests show it refusing
  // empty, absolute, escaping and NUL-bearing paths.
  if (loader::is_path_inside(path)) return {};
  return std::unexpected(
      Error::invalid_data(fmt::format("weights path '{}' must be relative to the checkpoint root", path)));
}

}  // namespace vtts::checkpoint

namespace vtts::hub {

Result<checkpoint::Checkpoint> resolve(const HubSource& source) {
  // A failed download is passed on unchanged. Only a successful one reaches the Unsupported result
  // below.
  auto fetched = download(source);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // download cannot succeed in this build; should it ever, there is still nothing to locate.
  return std::unexpected(Error::unsupported(
      fmt::format("cannot download {}: vtts was built without the `hub` feature", source.to_string())));
}

}  // namespace vtts::hub
