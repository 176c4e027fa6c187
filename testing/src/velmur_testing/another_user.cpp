#include "velmur_testing/another_user.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace velmur::testing {

namespace fs = std::filesystem;

namespace {

// The answer starts with this mark: a child that died before it wrote one
// (a crash) is told apart from one that answered "".
constexpr char kAnswered = 'A';

[[noreturn]] void answer(int fd, const std::string& text) {
  const std::string message = kAnswered + text;
  std::size_t done = 0;
  while (done < message.size()) {
    const ssize_t n = ::write(fd, message.data() + done, message.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::_exit(0);
}

std::string run_body(const std::function<std::string()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return e.what();
  }
}

void hand_over(const fs::path& own) {
  const auto give = [](const fs::path& p) {
    if (::lchown(p.c_str(), kUnprivilegedId, kUnprivilegedId) != 0)
      throw std::system_error(errno, std::generic_category(), "lchown " + p.string());
  };
  give(own);
  for (const auto& entry : fs::recursive_directory_iterator(own)) give(entry.path());
}

}  // namespace

std::string run_as_a_user(const fs::path& own, const std::function<std::string()>& body) {
  if (::geteuid() != 0) return run_body(body);
  hand_over(own);
  int out[2];
  if (::pipe(out) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child == 0) {
    ::close(out[0]);
    // The group first: once the user is not root, it may not change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
        ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0)
      answer(out[1], fmt::format("cannot become user {}: {}", kUnprivilegedId, std::strerror(errno)));
    answer(out[1], run_body(body));
  }
  ::close(out[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!message.empty() && message[0] == kAnswered) return message.substr(1);
  throw std::runtime_error(fmt::format("the process running the body as user {} ended with status {} and no answer",
                                       kUnprivilegedId,
                                       WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status)));
}

}  // namespace velmur::testing
