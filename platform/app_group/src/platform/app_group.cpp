/*
 * Finds the user's data folder by the XDG rules: XDG_DATA_HOME when it is absolute, otherwise
 * $HOME/.local/share. It then places a group's container folder directly inside that data folder.
 */
#include "platform/app_group.hpp"

#include <cstdlib>
#include <string>

namespace platform::app_group {

std::optional<std::filesystem::path> userDataHome() {
  // Relative values are invalid by the XDG rules and are ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> containerFolder(std::string_view groupIdentifier) {
  // Rejecting "", ".", "..", "/" and NUL keeps the result exactly one entry below the data home.
  // The two-character view makes NUL part of the search set.
  if (groupIdentifier.empty() || groupIdentifier == "." || groupIdentifier == ".." ||
      groupIdentifier.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  auto home = userDataHome();
  if (!home) return std::nullopt;
  return *home / std::string(groupIdentifier);
}

}  // namespace platform::app_group
