#include "velmur_testing/detail/child_answer.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace velmur::testing::detail {

void answer(int fd, char mark, const std::string& text) {
  const std::string message = mark + text;
  std::size_t done = 0;
  while (done < message.size()) {
    const ssize_t n = ::write(fd, message.data() + done, message.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::_exit(0);
}

int shell_status(int status) { return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status); }

ChildAnswer read_answer(int fd, pid_t child) {
  ChildAnswer got;
  char buffer[512];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) got.message.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  got.status = shell_status(status);
  return got;
}

}  // namespace velmur::testing::detail
