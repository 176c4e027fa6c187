#pragma once
// A fresh folder under the system's temporary folder, removed with everything
// in it when the value goes out of scope. For tests that need real files.
#include <filesystem>
#include <string_view>

namespace velmur::testing {

class TempDir {
 public:
  // Throws std::system_error naming the pattern when the folder cannot be
  // made (a test then fails with that message instead of using a bad path).
  explicit TempDir(std::string_view prefix = "velmur-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

  // Writes `bytes` to the relative path, making its folders; returns the full path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const;

  // Makes the relative folder and its parents; returns the full path.
  std::filesystem::path make_dir(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace velmur::testing
