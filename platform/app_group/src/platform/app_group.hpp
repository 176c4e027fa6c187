#pragma once
// Per-user data folders. The user's data home is $XDG_DATA_HOME when it is an
// absolute path, else $HOME/.local/share; with neither there is none. The
// application-group container shared by the processes of one product is
// <data home>/<group identifier>.
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::app_group {

std::optional<std::filesystem::path> userDataHome();

// Nothing when there is no data home or the identifier is not one plain name
// (empty, ".", "..", or holding "/" or NUL). The folder is not created.
std::optional<std::filesystem::path> containerFolder(std::string_view groupIdentifier);

}  // namespace platform::app_group
