#include "base/output_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace base {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> output_folder(const fs::path& output, std::string_view what) {
  std::string text = output.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path out(text);
  struct stat st {};
  if (::lstat(out.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return out;
  std::error_code ec;
  const fs::path target = fs::read_symlink(out, ec);
  if (!fs::is_directory(out, ec))
    return std::unexpected(fmt::format("{} is a link to {}, which is not a folder; name a folder to write {} into",
                                       out.string(), target.string(), what));
  fs::path folder = fs::canonical(out, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", out.string(), ec.message()));
  return folder;
}

std::string found_at_output(const fs::path& out, int rename_error) {
  struct stat st {};
  if (::lstat(out.c_str(), &st) != 0) return std::strerror(rename_error);
  if (S_ISLNK(st.st_mode)) return "a link is there now";
  if (S_ISREG(st.st_mode)) return "a file is there now";
  if (!S_ISDIR(st.st_mode)) return "something other than a folder is there now";
  if (rename_error == ENOTEMPTY || rename_error == EEXIST) return "it is a folder that is not empty now";
  return fmt::format("it is a folder that cannot be replaced: {}", std::strerror(rename_error));
}

}  // namespace base
