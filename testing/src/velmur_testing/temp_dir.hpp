#pragma once
// A fresh folder under the system's temporary folder, removed with everything
// in it when the value goes out of scope. For tests that need real files.
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace velmur::testing {

// The longest path a Unix socket may have: sockaddr_un's sun_path less its NUL.
inline constexpr std::size_t kSocketPathBytesMax = 107;

// A folder to hold Unix sockets whose names inside it (such as
// "pulse/native") take up to `bytes`, the separator after the folder included.
struct SocketRoom {
  std::size_t bytes = 0;
};

class TempDir {
 public:
  // Throws std::system_error naming the pattern when the folder cannot be
  // made (a test then fails with that message instead of using a bad path).
  explicit TempDir(std::string_view prefix = "velmur-test");
  // Under the temporary folder when the sockets' paths fit there, else under
  // /tmp: a TMPDIR a few dozen bytes long leaves no room for them.
  TempDir(std::string_view prefix, SocketRoom room);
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
