/*
 * Forks a child, lets it write one message into a pipe, and collects that message and the child's
 * status in the parent. answer() writes the whole message and exits. fork_for_answer closes each
 * process's unused pipe end, so the parent's read ends once the child is gone.
 */
#include "velmur_testing/detail/child_answer.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velmur::testing::detail {

void answer(int fd, char mark, const std::string& text) {
  const std::string message = mark + text;
  std::size_t done = 0;
  while (done < message.size()) {
    const ssize_t n = ::write(fd, message.data() + done, message.size() - done);
    // A failed or empty write stops the loop, and the parent then sees a short or empty message.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::_exit(0);
}

int shell_status(int status) { return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status); }

ChildAnswer read_answer(int fd, pid_t child) {
  ChildAnswer got;
  char buffer[512];
  // Reading to the end before waitpid matters: a child blocked on a full pipe would never exit if
  // the parent waited first.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) got.message.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  got.status = shell_status(status);
  return got;
}

ChildAnswer fork_for_answer(const std::function<void(int fd)>& in_child) {
  int out[2];
  if (::pipe(out) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(out[0]);
    ::close(out[1]);
    throw std::system_error(error, std::generic_category(), "fork");
  }
  if (child == 0) {
    ::close(out[0]);
    in_child(out[1]);
    ::_exit(127);  // in_child did not end the child as it should
  }
  ::close(out[1]);
  return read_answer(out[0], child);
}

}  // namespace velmur::testing::detail
