#pragma once
// User defaults of one domain (an application's bundle identifier), kept as one
// JSON object in <dir>/<domain>.json. Every call reads or rewrites the file under
// an flock on <domain>.json.lock, and writes go to a temporary file that is
// renamed over the old one, so a reader never sees half a file and two writers
// (the application and the installation script) never lose each other's keys.
// The temporary, <domain>.json.<pid>-<16 hex digits> (a long domain shortened
// in it to fit), is claimed while it is written (base/abandoned.hpp): each
// write first removes the ones killed writers left. Files are 0600 in a 0700
// folder.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace defaults {

using Clock = std::chrono::system_clock;

class DefaultsStore {
 public:
  // $XDG_CONFIG_HOME/velmur/defaults, or ~/.config/velmur/defaults.
  static std::filesystem::path default_dir();

  // domain: letters, digits, '.', '-', '_', not starting with '.' (it names a file).
  [[nodiscard]] static std::expected<DefaultsStore, std::string> open(
      std::string_view domain, std::filesystem::path dir = default_dir());

  // Absent keys, unreadable files and values of another type read as nothing.
  [[nodiscard]] std::optional<std::string> string(std::string_view key) const;
  [[nodiscard]] std::optional<Clock::time_point> date(std::string_view key) const;
  [[nodiscard]] bool contains(std::string_view key) const;

  [[nodiscard]] std::expected<void, std::string> set_string(std::string_view key, std::string_view value) const;
  [[nodiscard]] std::expected<void, std::string> set_date(std::string_view key, Clock::time_point when) const;
  [[nodiscard]] std::expected<void, std::string> remove(std::string_view key) const;

  const std::filesystem::path& file() const noexcept { return file_; }

 private:
  DefaultsStore(std::filesystem::path dir, std::filesystem::path file) : dir_(std::move(dir)), file_(std::move(file)) {}
  std::filesystem::path dir_;
  std::filesystem::path file_;
};

bool is_valid_domain(std::string_view domain) noexcept;

}  // namespace defaults
