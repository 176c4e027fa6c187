#pragma once
// Extraction of an admitted update archive into a private folder, and the
// checks of the one application inside: name, identifier, version, provider
// extension, no symbolic links, code seal against the signing requirement and
// the stapled ticket. External tools run under a time limit, with their output
// in a private log that is removed afterwards.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "update_core/update_failure.hpp"
#include "update_core/update_tools.hpp"

namespace update_core::UpdatePackage {

// destination must not exist yet; its parent must. Returns the extracted
// ".../Velmur for Mac.app".
[[nodiscard]] Result<std::filesystem::path> extract(const std::filesystem::path& archive,
                                                    const std::filesystem::path& destination,
                                                    std::string_view expectedVersion,
                                                    const UpdateTools& tools = UpdateTools::installed());

[[nodiscard]] Result<void> verifyApp(const std::filesystem::path& app, std::string_view expectedVersion,
                                     bool requireNotarization, const UpdateTools& tools = UpdateTools::installed());

// Returns when the tool exits with status 0. A tool still running at the time
// limit is asked to terminate, then killed 2 seconds later. A non-zero exit
// fails with the trimmed last 8192 bytes of the tool's output.
[[nodiscard]] Result<void> run(const std::string& executable, const std::vector<std::string>& arguments,
                               double timeoutSeconds);

}  // namespace update_core::UpdatePackage
