#include "velmur_testing/small_tmpfs.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace velmur::testing {
namespace {

// The child's answer starts with one of these marks.
constexpr char kDone = 'D';
constexpr char kUnavailable = 'U';

[[noreturn]] void answer(int fd, char mark, const std::string& text) {
  const std::string message = mark + text;
  std::size_t done = 0;
  while (done < message.size()) {
    const ssize_t n = ::write(fd, message.data() + done, message.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::_exit(0);
}

}  // namespace

std::optional<std::string> run_on_small_tmpfs(const std::filesystem::path& mount_point, std::size_t size_bytes,
                                              const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child == 0) {
    ::close(out[0]);
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) answer(out[1], kUnavailable, "");
    // Keep our own identity inside, so files stay ours.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << fmt::format("{} {} 1", uid, uid);
    std::ofstream("/proc/self/gid_map") << fmt::format("{} {} 1", gid, gid);
    const std::string options = fmt::format("size={}", size_bytes);
    if (::mount("none", mount_point.c_str(), "tmpfs", 0, options.c_str()) != 0) answer(out[1], kUnavailable, "");
    try {
      answer(out[1], kDone, body());
    } catch (const std::exception& e) {
      answer(out[1], kDone, e.what());
    }
  }
  ::close(out[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (message.empty() || message[0] != kDone) return std::nullopt;
  return message.substr(1);
}

}  // namespace velmur::testing
