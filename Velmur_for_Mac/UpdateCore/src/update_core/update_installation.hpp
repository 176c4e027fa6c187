#pragma once
// The installation script: a running application cannot replace its own
// bundle, so it writes this zsh script, starts it and quits. The script waits
// for the old process to go, takes a lock beside the installed application
// (zsh's zsystem flock on ".VelmurMac-update.lock", a file that stays; the
// lock lasts as long as the script, whatever pid namespace it runs in),
// copies and re-checks the new bundle, swaps the bundles keeping a backup,
// records the outcome in the user defaults, relaunches the application and
// removes the staging folder. A failure after the lock puts the old bundle back.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "update_core/update_failure.hpp"
#include "update_core/update_tools.hpp"

namespace update_core {

struct UpdateInstallation {
  std::filesystem::path target;       // installed bundle, ".../Velmur for Mac.app"
  std::filesystem::path staged;       // verified new bundle inside stagingRoot
  std::filesystem::path stagingRoot;  // ".../VelmurMacUpdate-<uuid>"
  std::string version;
  std::int32_t oldPID = 0;
  std::string oldExecutable;  // the running executable as /proc/<pid>/exe names it
  bool relaunch = true;
  std::string statusDomain;
  std::filesystem::path diagnosticLog;  // receives the log's tail after a failure
  UpdateTools tools = UpdateTools::installed();

  UpdateInstallation(std::filesystem::path target, std::filesystem::path staged, std::filesystem::path stagingRoot,
                     std::string version, std::int32_t oldPID, std::string oldExecutable, bool relaunch,
                     std::string statusDomain, std::optional<std::filesystem::path> diagnosticLog = std::nullopt);

  // $XDG_DATA_HOME (or ~/.local/share) + "Velmur for Mac/LastUpdate.log".
  static std::filesystem::path defaultDiagnosticLog();

  // The complete script, or "The update installation paths are invalid." when
  // a path, the process identifier or the version breaks its rule.
  [[nodiscard]] Result<std::string> script() const;
};

// One shell word: the text in single quotes, each "'" written as '\''.
std::string shell_quote(std::string_view text);

// Lexically normalised: no "." or ".." pieces, no doubled or trailing "/".
std::filesystem::path standardized(const std::filesystem::path& path);

}  // namespace update_core
