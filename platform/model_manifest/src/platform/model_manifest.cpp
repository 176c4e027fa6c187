/*
 * Lists a model folder's files, writes bundle.json and reads it back. list_files walks the folder,
 * sorts the files by relative path, then hashes and sizes each one. encode_manifest puts "built"
 * and "files" first, then the engine's own keys in order. decode_manifest checks each field's type
 * through two helpers whose messages name the key and where it sits.
 */
#include "platform/model_manifest.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/digest.hpp"

namespace platform::model_manifest {
namespace {

namespace fs = std::filesystem;
using Fail = std::unexpected<std::string>;

// is_number_integer accepts both signed and unsigned values, so an unsigned value above INT64_MAX,
// such as 9223372036854775808, is refused here instead of turning negative in get<std::int64_t>.
// Negative values pass.
std::expected<std::int64_t, std::string> integer_field(const nlohmann::json& object, const char* key,
                                                       const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end()) return Fail(fmt::format("{} has no \"{}\"", where, key));
  if (!it->is_number_integer()) return Fail(fmt::format("{}: \"{}\" is not an integer", where, key));
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) {
    return Fail(fmt::format("{}: \"{}\" does not fit a 64-bit integer", where, key));
  }
  return it->get<std::int64_t>();
}

std::expected<std::string, std::string> string_field(const nlohmann::json& object, const char* key,
                                                     const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end()) return Fail(fmt::format("{} has no \"{}\"", where, key));
  if (!it->is_string()) return Fail(fmt::format("{}: \"{}\" is not a string", where, key));
  return it->get<std::string>();
}

}  // namespace

std::expected<std::vector<ManifestFile>, std::string> list_files(const fs::path& folder) {
  std::error_code ec;
  std::vector<std::pair<std::string, fs::path>> listed;
  // With the error_code overload, an error stops the iteration and sets ec instead of throwing; ec
  // is checked after the loop.
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    // The entry's check follows symbolic links, so a link to a regular file is listed under the
    // link's path.
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), folder).generic_string();
    // Only the top-level bundle.json is left out; a nested "x/bundle.json" is a relative path of
    // its own and is kept.
    if (rel != "bundle.json") listed.emplace_back(std::move(rel), e.path());
  }
  if (ec) return Fail(fmt::format("{}: {}", folder.string(), ec.message()));
  // Sorting by the relative string gives byte order, so the listing does not depend on the order
  // the directory returns.
  std::sort(listed.begin(), listed.end());
  std::vector<ManifestFile> files;
  for (const auto& [rel, p] : listed) {
    auto digest = digest::sha256_file_hex(p);
    if (!digest) return Fail(fmt::format("{}: cannot be read ({})", p.string(), digest.error().code.message()));
    const auto size = fs::file_size(p, ec);
    if (ec) return Fail(fmt::format("{}: {}", p.string(), ec.message()));
    files.push_back({rel, static_cast<std::int64_t>(size), std::move(*digest)});
  }
  return files;
}

std::expected<std::string, std::string> encode_manifest(const Manifest& manifest, std::string_view engine_keys) {
  // ordered_json keeps engine_keys in their given order; the non-throwing parse marks bad text as
  // discarded.
  const auto extra = nlohmann::ordered_json::parse(engine_keys, nullptr, /*allow_exceptions=*/false);
  if (extra.is_discarded() || !extra.is_object()) return Fail("the engine's manifest keys are not a JSON object");
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& f : manifest.files) files.push_back({{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
  nlohmann::ordered_json bundle;
  bundle["built"] = manifest.built;
  bundle["files"] = std::move(files);
  for (const auto& [key, value] : extra.items()) {
    // A reserved key is refused instead of overwriting the manifest's own value.
    if (key == "built" || key == "files") return Fail(fmt::format("the engine's manifest keys repeat \"{}\"", key));
    bundle[key] = value;
  }
  return bundle.dump(2) + "\n";
}

std::expected<Manifest, std::string> decode_manifest(std::string_view json) {
  // Plain json is enough here because key order does not matter when reading.
  const auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("bundle.json is not valid JSON");
  if (!doc.is_object()) return Fail("bundle.json is not a JSON object");
  Manifest manifest;
  auto built = integer_field(doc, "built", "bundle.json");
  if (!built) return Fail(built.error());
  manifest.built = *built;
  const auto files = doc.find("files");
  if (files == doc.end()) return Fail("bundle.json has no \"files\"");
  if (!files->is_array()) return Fail("bundle.json: \"files\" is not an array");
  // Progress is a fraction of the summed sizes: the sum must be a number.
  std::int64_t total = 0;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const auto& entry = (*files)[i];
    const std::string where = fmt::format("bundle.json files[{}]", i);
    if (!entry.is_object()) return Fail(where + " is not an object");
    auto path = string_field(entry, "path", where);
    if (!path) return Fail(path.error());
    auto size = integer_field(entry, "size", where);
    if (!size) return Fail(size.error());
    auto sha256 = string_field(entry, "sha256", where);
    if (!sha256) return Fail(sha256.error());
    // Negative sizes count as 0 in the total. With sizes INT64_MAX and then 1, the second entry
    // overflows, and the message names files[1] and its path.
    if (__builtin_add_overflow(total, std::max<std::int64_t>(*size, 0), &total)) {
      return Fail(fmt::format("{}: the file sizes overflow a 64-bit total at \"{}\" ({} bytes)", where, *path, *size));
    }
    manifest.files.push_back({std::move(*path), *size, std::move(*sha256)});
  }
  return manifest;
}

}  // namespace platform::model_manifest
