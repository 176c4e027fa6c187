/*
 * Builds the zsh installer script from an UpdateInstallation. script() first standardises the
 * three paths and checks their names, their nesting, the process id and the version, failing with
 * a single fixed message. Only after that does it derive the copy, backup, lock and relaunch paths
 * in the target's folder and assemble the script line by line. Paths and messages enter the script
 * through shell_quote, and outcomes are stored in the user defaults by the defaults tool.
 */
#include "update_core/update_installation.hpp"

#include <cstdlib>
#include <regex>
#include <vector>

#include <fmt/format.h>

#include "update_core/crypto.hpp"
#include "update_core/update_policy.hpp"

namespace update_core {
namespace {

constexpr std::string_view kPathsMessage = "The update installation paths are invalid.";
constexpr std::string_view kNotClosed = "The settings app did not close. The update was not installed.";
constexpr std::string_view kLocked = "Another Velmur update is already running.";
constexpr std::string_view kKept = "The update failed. The previous app was kept. Please try again.";
constexpr std::string_view kNotRestored =
    "The update failed and could not restore the previous app. Please reinstall Velmur manually.";

}  // namespace

// Wraps the text in single quotes, where the shell expands nothing, and closes, escapes and
// reopens the quoting for each quote inside: it's becomes 'it'\''s', and an empty text becomes ''.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// lexically_normal resolves "." and ".." and merges doubled slashes but keeps a trailing slash,
// which the loop then strips. For example, "/A/x/../Velmur for Mac.app/" becomes "/A/Velmur for
// Mac.app", while "/" stays "/".
std::filesystem::path standardized(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::filesystem::path UpdateInstallation::defaultDiagnosticLog() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  // XDG_DATA_HOME counts only when it is absolute; an unset, empty or relative value falls back to
  // $HOME/.local/share, and to /.local/share when HOME is unset as well.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home != nullptr ? home : "/") / ".local" / "share";
  }
  return base / "Velmur for Mac" / "LastUpdate.log";
}

UpdateInstallation::UpdateInstallation(std::filesystem::path target_, std::filesystem::path staged_,
                                       std::filesystem::path stagingRoot_, std::string version_, std::int32_t oldPID_,
                                       std::string oldExecutable_, bool relaunch_, std::string statusDomain_,
                                       std::optional<std::filesystem::path> diagnosticLog_)
    : target(std::move(target_)),
      staged(std::move(staged_)),
      stagingRoot(std::move(stagingRoot_)),
      version(std::move(version_)),
      oldPID(oldPID_),
      oldExecutable(std::move(oldExecutable_)),
      relaunch(relaunch_),
      statusDomain(std::move(statusDomain_)),
      diagnosticLog(diagnosticLog_ ? std::move(*diagnosticLog_) : defaultDiagnosticLog()) {}

Result<std::string> UpdateInstallation::script() const {
  // The script works on exactly the paths checked here, standardised, so a
  // ".." in a given path cannot make it act outside what was checked.
  const std::string target_path = standardized(target).string();
  const std::string staged_path = standardized(staged).string();
  const std::string staging_path = standardized(stagingRoot).string();
  // One to four dot-separated groups of digits: "1.22.333.4444" passes, while "1.2b" and
  // "1.2.3.4.5" fail.
  static const std::regex version_pattern(R"(^[0-9]+(\.[0-9]+){0,3}$)");
  // The staged bundle must lie strictly below the staging folder. Appending "/" keeps a sibling
  // such as "/t/VelmurMacUpdate-x2/..." from matching "/t/VelmurMacUpdate-x". A pid of 0 or 1 is
  // refused.
  const bool ok = std::filesystem::path(target_path).filename() == UpdatePolicy::appName &&
                  std::filesystem::path(staged_path).filename() == UpdatePolicy::appName &&
                  std::filesystem::path(staging_path).filename().string().starts_with("VelmurMacUpdate-") &&
                  staged_path.starts_with(staging_path + "/") && oldPID >= 2 &&
                  std::regex_search(version, version_pattern);
  if (!ok) return fail_invalid(std::string(kPathsMessage));

  const std::filesystem::path folder = std::filesystem::path(target_path).parent_path();
  // A fresh UUID for each script keeps the copy and backup names of two installers in the same
  // folder apart. Only the lock name is shared by all of them, which is what lets them keep each
  // other out.
  const std::string uuid = make_uuid();
  const std::string prepared = (folder / (".VelmurMac-new-" + uuid)).string();
  const std::string backup = (folder / (".VelmurMac-previous-" + uuid)).string();
  const std::string lock = (folder / ".VelmurMac-update.lock").string();
  // A detached start of the new bundle's executable, under the name the old one ran as.
  const std::string launch =
      (std::filesystem::path(target_path) / "Contents" / "MacOS" / std::filesystem::path(oldExecutable).filename())
          .string();

  const std::string domain = shell_quote(statusDomain);
  const std::string defaults = shell_quote(tools.defaults);
  auto result = [&](std::string_view message) {
    return fmt::format("{} write {} updateInstallResult {}", defaults, domain, shell_quote(message));
  };
  const std::string requirement = shell_quote("=" + signing_requirement());
  // Checks the bundle named by a shell variable, double-quoted so that spaces in the path survive;
  // a nonzero exit stops the script under set -e, and once the ERR trap is set it runs restore
  // instead.
  auto signature = [&](std::string_view variable) {
    return fmt::format("{} --verify --deep --strict --test-requirement {} \"{}\"", shell_quote(tools.codesign),
                       requirement, variable);
  };
  // With relaunch off, both launch lines become ":", the shell's no-op; the failure form ends in
  // "|| true" so that a failed start is ignored.
  const std::string open_on_failure =
      relaunch ? "/usr/bin/setsid -f \"$launch\" </dev/null >/dev/null 2>&1 || true" : ":";
  const std::string open_on_success = relaunch ? "/usr/bin/setsid -f \"$launch\" </dev/null >/dev/null 2>&1" : ":";
  const std::string success = fmt::format(
      "Version {} was installed. Restart VoiceOver when convenient to load the updated voice.", version);
  // /proc/<pid>/exe names the executable in full; the process name would be cut to 15 bytes.
  const std::string current = "current=$(/usr/bin/readlink \"/proc/$pid/exe\" 2>/dev/null || true)";

  // Output goes to install.log before any step can fail. The wait loop polls /proc every 0.2 s, up
  // to 300 times (about 60 s), and stops once the pid runs a different executable or none at all.
  // Before the lock is taken nothing has changed, so a failure there only reports, saves the log
  // and removes staging. The ERR trap is set only after the lock, so restore runs only for the
  // installer that holds it. The new bundle is checked once as a copy and again in place.
  std::vector<std::string> lines{
      "#!/bin/zsh",
      "set -euo pipefail",
      "target=" + shell_quote(target_path),
      "staged=" + shell_quote(staged_path),
      "staging=" + shell_quote(staging_path),
      "prepared=" + shell_quote(prepared),
      "backup=" + shell_quote(backup),
      "lock=" + shell_quote(lock),
      "oldexe=" + shell_quote(oldExecutable),
      fmt::format("pid={}", oldPID),
      "launch=" + shell_quote(launch),
      "exec > \"$staging/install.log\" 2>&1",
      "save_failure() {",
      "  /bin/mkdir -p -m 700 " + shell_quote(diagnosticLog.parent_path().string()),
      "  /usr/bin/tail -c 65536 \"$staging/install.log\" > " + shell_quote(diagnosticLog.string()),
      "}",
      // A lock held on a file of its own for the script's life: the system
      // lets go of it however the script ends, and on a local file system it
      // keeps out a second installer whatever pid namespace it runs in. Across
      // machines sharing the folder over a network it decides nothing. The
      // file stays.
      "take_lock() {",
      "  zmodload zsh/system || return 1",
      "  [[ -e \"$lock\" || -L \"$lock\" ]] || ( umask 077; set -C; : > \"$lock\" ) 2>/dev/null || true",
      "  zsystem flock -t 0 -f lockfd \"$lock\"",
      "}",
      "for attempt in {1..300}; do",
      "  " + current,
      "  [[ \"$current\" == \"$oldexe\" ]] || break",
      "  /bin/sleep 0.2",
      "done",
      current,
      "if [[ \"$current\" == \"$oldexe\" ]]; then",
      "  " + result(kNotClosed),
      "  save_failure",
      "  /bin/rm -rf \"$staging\"",
      "  exit 1",
      "fi",
      "if ! take_lock; then",
      "  " + result(kLocked),
      "  save_failure",
      "  /bin/rm -rf \"$staging\"",
      "  exit 1",
      "fi",
      "restore() {",
      "  trap - ERR",
      "  set +e",
      "  restored=1",
      "  if [[ -d \"$backup\" ]]; then",
      "    /bin/rm -rf \"$target\"",
      // -T: should the target survive its removal, the backup must not land inside it
      "    /bin/mv -T \"$backup\" \"$target\" || restored=0",
      "  fi",
      "  /bin/rm -rf \"$prepared\"",
      "  zsystem flock -u \"$lockfd\" 2>/dev/null || true",
      "  if [[ \"$restored\" == 1 ]]; then",
      "    " + result(kKept),
      "  else",
      "    " + result(kNotRestored),
      "  fi",
      "  save_failure",
      "  if [[ \"$restored\" == 1 ]]; then /bin/rm -rf \"$staging\"; fi",
      "  " + open_on_failure,
      "  exit 1",
      "}",
      "trap restore ERR",
      "/bin/cp -a -- \"$staged\" \"$prepared\"",
      signature("$prepared"),
      "[[ -d \"$target\" ]] && /bin/mv \"$target\" \"$backup\"",
      "/bin/mv \"$prepared\" \"$target\"",
      signature("$target"),
      result(success),
      "trap - ERR",
      "/bin/rm -rf \"$backup\" || true",
      "zsystem flock -u \"$lockfd\" || true",
      open_on_success,
      "/bin/rm -rf \"$staging\"",
  };
  // The lines are joined with "\n", and no newline follows the last one.
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace update_core
