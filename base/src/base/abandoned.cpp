#include "base/abandoned.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

namespace base {

bool process_is_gone(pid_t pid) noexcept { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::optional<pid_t> parse_pid(std::string_view digits) noexcept {
  // from_chars takes a leading '-' for a signed type: only digits are an id.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

void remove_abandoned(const std::filesystem::path& folder, const OwnerOfName& owner_of) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const auto owner = owner_of(it->path().filename().native());
    if (!owner || *owner == ::getpid() || !process_is_gone(*owner)) continue;
    std::error_code removed;
    std::filesystem::remove_all(it->path(), removed);
  }
}

}  // namespace base
