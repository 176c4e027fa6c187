#pragma once
// bundle.json, the manifest of a model folder: "built" (the build number that
// decides whether an installed folder is current) and "files" (each file's
// path, size and SHA-256), then keys of the engine's own that this module
// carries but does not read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::model_manifest {

struct ManifestFile {
  std::string path;  // relative to the folder, "/" between directories
  std::int64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

struct Manifest {
  std::int64_t built = 0;
  std::vector<ManifestFile> files;
};

// Every regular file below folder except its own bundle.json, by path in byte
// order, with its size and digest. The message names the file that failed.
[[nodiscard]] std::expected<std::vector<ManifestFile>, std::string> list_files(const std::filesystem::path& folder);

// The manifest's text: "built", "files", then the keys of engine_keys (a JSON
// object's text) in their order; indented by two spaces, ending in a line
// break. An engine_keys that is no JSON object is an error.
[[nodiscard]] std::expected<std::string, std::string> encode_manifest(const Manifest& manifest,
                                                                     std::string_view engine_keys = "{}");

// Reads "built" and "files" (each entry's "path", "size" and "sha256") and
// ignores every other key. Refuses a size that is no 64-bit integer and sizes
// whose total overflows 64 bits. The message names the culprit.
[[nodiscard]] std::expected<Manifest, std::string> decode_manifest(std::string_view json);

}  // namespace platform::model_manifest
