#pragma once
// What a killed process leaves in a folder: entries named after its process id,
// which no one else removes. A later process that uses the same folder sweeps
// those of processes that are gone.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace base {

// True when no process has this id: kill(pid, 0) fails with ESRCH. A live
// process of another user (EPERM) and an id reused since read as live.
// pid > 0 (0 and negative ids name process groups).
[[nodiscard]] bool process_is_gone(pid_t pid) noexcept;

// Decimal digits as a process id; none unless every character is a digit and
// the value is positive and fits pid_t ("", "+5", "-5", "0", "1x" give none).
[[nodiscard]] std::optional<pid_t> parse_pid(std::string_view digits) noexcept;

// The process an entry of a folder was left by, from its name alone; none for
// a name that is not one of the entries a sweep may remove.
using OwnerOfName = std::function<std::optional<pid_t>(std::string_view name)>;

// Removes, with their contents, the entries of `folder` whose owner is a
// process that is gone. Entries of this process and of live ones stay, and so
// does every name `owner_of` gives no process for. Failures are ignored: what
// cannot be removed now is tried again at the next sweep.
void remove_abandoned(const std::filesystem::path& folder, const OwnerOfName& owner_of);

}  // namespace base
