#pragma once
// Writes an ML program package folder (.mlpackage):
//   Data/com.apple.CoreML/model.mlmodel           the encoded Model message
//   Data/com.apple.CoreML/weights/weight.bin      only when weights are given
//   Manifest.json                                 the items, by fresh UUID
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CoreML::Specification {
class Model;
}  // namespace CoreML::Specification

namespace vtts_coreml::package {

// One item of the manifest, listed under its identifier.
struct ManifestItem {
  std::string identifier;
  std::string name;
  std::string description;
  std::string path;  // relative to the package's Data folder
};

// The manifest text: two-space indentation, keys in byte order at every
// level, "/" unescaped, no newline after the final brace. The first item is
// the root model.
[[nodiscard]] std::string manifest_json(const std::vector<ManifestItem>& items);

// A fresh random (version 4) UUID, 36 lower-case characters, 8-4-4-4-12.
[[nodiscard]] std::string new_uuid();

// Writes the package into the folder `dir` (created with its parents if
// missing; existing folders are reused and files other than the three above
// are left alone). Stops at the first failing step with a message naming the
// call, the path and the system's reason; earlier files stay written.
[[nodiscard]] std::expected<void, std::string> write_mlpackage_with_weights(
    const std::filesystem::path& dir, const CoreML::Specification::Model& model,
    std::optional<std::vector<std::uint8_t>> weights);

}  // namespace vtts_coreml::package
