#include "velmur_testing/mount_namespace.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "velmur_testing/detail/child_answer.hpp"
#include "velmur_testing/detail/clone_process.hpp"

namespace velmur::testing {
namespace {

using detail::answer;
using detail::shell_status;

// The answer starts with one of these marks.
constexpr char kDone = 'D';
constexpr char kUnavailable = 'U';

struct Namespaced {
  uid_t uid;
  gid_t gid;
  const std::function<bool()>* prepare;
  const std::function<std::string()>* body;
  int answer_fd;
};

// Runs in the new user and mount namespaces, on the clone's stack.
int run_namespaced(void* arg) {
  detail::enter_cloned_process();
  const auto& job = *static_cast<const Namespaced*>(arg);
  // Keep our own identity inside, so files stay ours.
  detail::map_own_identity(job.uid, job.gid);
  try {
    if (*job.prepare && !(*job.prepare)()) answer(job.answer_fd, kUnavailable, "");
    answer(job.answer_fd, kDone, (*job.body)());
  } catch (const std::exception& e) {
    answer(job.answer_fd, kDone, e.what());
  }
}

// The forked child: one thread, unless a sanitizer's runtime started its own
// there (the thread sanitizer does), and unshare(CLONE_NEWUSER) refuses a
// process with threads. clone makes the namespaces with a new process instead,
// which starts with one thread whatever its parent has. Its exit status
// becomes this process's.
[[noreturn]] void run_in_namespaces(Namespaced job) {
  const pid_t pid = detail::clone_process(CLONE_NEWUSER | CLONE_NEWNS, run_namespaced, &job);
  if (pid < 0) answer(job.answer_fd, kUnavailable, "");
  ::close(job.answer_fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::_exit(shell_status(status));
}

}  // namespace

std::optional<std::string> run_in_mount_namespace(const std::function<std::string()>& body,
                                                  const std::function<bool()>& prepare) {
  return detail::run_in_mount_namespace(body, prepare, "in a mount namespace");
}

std::optional<std::string> detail::run_in_mount_namespace(const std::function<std::string()>& body,
                                                          const std::function<bool()>& prepare,
                                                          std::string_view where) {
  // Forked first: the clone below then copies a process whose locks no other
  // thread holds.
  const auto [message, status] = detail::fork_for_answer(
      [&](int out) { run_in_namespaces({::getuid(), ::getgid(), &prepare, &body, out}); });
  if (!message.empty() && message[0] == kDone) return message.substr(1);
  if (!message.empty() && message[0] == kUnavailable) return std::nullopt;
  // A crash (a sanitizer's report among them) fails the test rather than skipping it.
  throw std::runtime_error(
      fmt::format("the process running the body {} ended with status {} and no answer", where, status));
}

}  // namespace velmur::testing
