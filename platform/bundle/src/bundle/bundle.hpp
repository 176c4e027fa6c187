#pragma once
// A bundle: a folder whose Contents/Info.plist is an XML property list with a
// top-level dictionary. Only its text values are kept (identifier, versions,
// executable name); other value types read as absent.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace bundle {

class Bundle {
 public:
  // Nothing when the path is no folder. A folder without a readable
  // Info.plist opens with an empty dictionary, as on the platform.
  static std::optional<Bundle> open(const std::filesystem::path& path);

  const std::filesystem::path& path() const noexcept { return path_; }
  std::optional<std::string> info_string(std::string_view key) const;
  std::optional<std::string> identifier() const { return info_string("CFBundleIdentifier"); }
  // Contents/MacOS/<CFBundleExecutable>, when the key is present.
  std::optional<std::filesystem::path> executable() const;

 private:
  std::filesystem::path path_;
  std::map<std::string, std::string, std::less<>> strings_;
};

// The text values of an XML property list's top-level dictionary; nothing when
// the document is not well-formed or has no such dictionary.
std::optional<std::map<std::string, std::string, std::less<>>> parse_plist_strings(std::string_view xml);

}  // namespace bundle
