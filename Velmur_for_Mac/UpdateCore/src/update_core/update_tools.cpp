#include "update_core/update_tools.hpp"

#include <filesystem>
#include <system_error>

namespace update_core {

UpdateTools UpdateTools::installed() {
  // Resolved, so that a program started through a link finds its own folder.
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  return UpdateTools{
      .extractor = "/usr/bin/bsdtar",
      .codesign = (folder / "velmur-codesign").string(),
      .defaults = (folder / "velmur-defaults").string(),
      .zsh = "/bin/zsh",
  };
}

}  // namespace update_core
