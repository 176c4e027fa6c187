#pragma once
// The running application's bundle: "<name>.app/Contents/MacOS/<executable>",
// with its resources in Contents/Resources and its version in
// Contents/Info.plist. A program started outside a bundle is its own folder's
// bundle, with its resources beside it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmur_app {

class MainBundle {
 public:
  // The bundle at path; a path whose Contents/MacOS exists is a bundle,
  // anything else a plain folder.
  explicit MainBundle(std::filesystem::path path);
  // The bundle of /proc/self/exe.
  static MainBundle running();

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path resourceFolder() const;
  // The resource "<name>.<extension>" ("<name>" when extension is empty), a
  // file or a folder, when it exists.
  std::optional<std::filesystem::path> resource(std::string_view name, std::string_view extension) const;
  // Info.plist's CFBundleShortVersionString.
  std::optional<std::string> shortVersion() const;

 private:
  std::filesystem::path path_;
  bool isBundle_ = false;
};

}  // namespace velmur_app
