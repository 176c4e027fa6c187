/*
 * Finds the running program's bundle from /proc/self/exe and looks up its resources and version.
 * The constructor decides once whether the path is a bundle. resourceFolder and resource use that
 * flag, and shortVersion reads Info.plist through bundle::Bundle.
 */
#include "velmur_app/main_bundle.hpp"

#include "bundle/bundle.hpp"

namespace velmur_app {

namespace fs = std::filesystem;

MainBundle::MainBundle(fs::path path) : path_(std::move(path)) {
  std::error_code ec;
  // On an error, is_directory returns false, so the path counts as a plain folder.
  isBundle_ = fs::is_directory(path_ / "Contents" / "MacOS", ec);
}

MainBundle MainBundle::running() {
  std::error_code ec;
  // If the link cannot be read, exe is empty and so is the folder.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const fs::path folder = exe.parent_path();
  // For example, /a/V.app/Contents/MacOS/v gives /a/V.app, and /opt/x/prog gives /opt/x.
  if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
    return MainBundle(folder.parent_path().parent_path());
  }
  return MainBundle(folder);
}

fs::path MainBundle::resourceFolder() const { return isBundle_ ? path_ / "Contents" / "Resources" : path_; }

std::optional<fs::path> MainBundle::resource(std::string_view name, std::string_view extension) const {
  std::string file(name);
  if (!extension.empty()) file += "." + std::string(extension);
  // A name is one path component: "../x" must not reach out of the bundle.
  if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..") return std::nullopt;
  const fs::path candidate = resourceFolder() / file;
  std::error_code ec;
  if (!fs::exists(candidate, ec)) return std::nullopt;
  return candidate;
}

std::optional<std::string> MainBundle::shortVersion() const {
  const auto b = bundle::Bundle::open(path_);
  if (!b) return std::nullopt;
  return b->info_string("CFBundleShortVersionString");
}

}  // namespace velmur_app
