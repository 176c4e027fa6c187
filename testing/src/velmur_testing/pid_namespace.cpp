/*
 * Runs a body as process 1 of new user and PID namespaces, talking with the test through two
 * pipes. start forks a single-threaded child that clones the namespaced process and waits for it.
 * The body sends mark-length-text messages up, and at each pause blocks until a byte comes down.
 * start reads the first mark to learn whether the clone failed and keeps it for receive.
 * next_pause, resume and finish then follow the body, and reap closes both pipes and waits on
 * destruction.
 */
#include "velmur_testing/pid_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "velmur_testing/detail/clone_process.hpp"

namespace velmur::testing {
namespace {

// Each message: a mark, the text's length (4 bytes), the text.
constexpr char kPause = 'P';
constexpr char kDone = 'D';
constexpr char kUnavailable = 'U';

// Loops over short writes and EINTR; gives false on any other error or a write of zero bytes.
bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Gives false at end of file too, which is how a closed peer shows up here.
bool read_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Sends the mark, the raw 4 bytes of the length and the text; a failed part stops the rest, and
// the outcome is dropped.
void send(int fd, char mark, const std::string& text) {
  const auto size = static_cast<uint32_t>(text.size());
  (void)(write_all(fd, &mark, 1) && write_all(fd, &size, sizeof size) && write_all(fd, text.data(), text.size()));
}

struct Job {
  uid_t uid;
  gid_t gid;
  const std::function<std::string(const PidNamespaceChild::Pause&)>* body;
  int to_parent;
  int from_parent;
};

// Process 1 of the new namespaces, on the clone's stack.
int run_body(void* arg) {
  detail::enter_cloned_process();
  const auto& job = *static_cast<const Job*>(arg);
  detail::map_own_identity(job.uid, job.gid);
  const PidNamespaceChild::Pause pause = [&](const std::string& news) {
    send(job.to_parent, kPause, news);
    char go = 0;
    // The test is gone (its end of the pipe closed): end here.
    if (!read_all(job.from_parent, &go, 1)) ::_exit(0);
  };
  std::string result;
  try {
    result = (*job.body)(pause);
  } catch (const std::exception& e) {
    result = e.what();
  }
  send(job.to_parent, kDone, result);
  ::_exit(0);
}

// Maps a wait status as a shell does: death by SIGKILL gives 137, an exit code of 3 gives 3.
int shell_status(int status) { return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status); }

}  // namespace

std::optional<PidNamespaceChild> PidNamespaceChild::start(std::function<std::string(const Pause&)> body) {
  int up[2], down[2];
  if (::pipe2(up, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (::pipe2(down, O_CLOEXEC) != 0) {
    ::close(up[0]);
    ::close(up[1]);
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  // Forked first, one thread: the clone then copies a process whose locks no other thread holds.
  const pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child == 0) {
    ::close(up[0]);
    ::close(down[1]);
    // job lives on this child's stack; clone is given no CLONE_VM, so the new process reads its
    // own copy of it.
    Job job{::getuid(), ::getgid(), &body, up[1], down[0]};
    const pid_t pid = detail::clone_process(CLONE_NEWUSER | CLONE_NEWPID, run_body, &job);
    if (pid < 0) send(up[1], kUnavailable, "");
    ::close(up[1]);
    ::close(down[0]);
    int status = 0;
    // When clone failed, pid is -1 and status stays 0, so this child exits 0 after sending the
    // unavailable mark.
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(shell_status(status));
  }
  ::close(up[1]);
  ::close(down[0]);
  PidNamespaceChild started(child, up[0], down[1]);
  // The first message tells whether the namespaces could be made at all.
  char mark = 0;
  // Only an unavailable mark ends here, and the destructor then reaps the child. A pause or done
  // mark is kept for the first receive; a failed read leaves 0, so receive reads from the pipe
  // instead.
  if (::read(started.from_child_, &mark, 1) == 1 && mark == kUnavailable) return std::nullopt;
  started.peeked_mark_ = mark;
  return started;
}

PidNamespaceChild::PidNamespaceChild(PidNamespaceChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), from_child_(std::exchange(other.from_child_, -1)),
      to_child_(std::exchange(other.to_child_, -1)), peeked_mark_(other.peeked_mark_) {}

PidNamespaceChild::~PidNamespaceChild() { reap(); }

std::pair<char, std::string> PidNamespaceChild::receive() {
  // Uses a mark peeked by start once, then reads from the pipe; a closed pipe at any stage gives
  // mark 0, which callers take as no answer.
  char mark = std::exchange(peeked_mark_, 0);
  if (mark == 0 && !read_all(from_child_, &mark, 1)) return {0, {}};
  uint32_t size = 0;
  if (!read_all(from_child_, &size, sizeof size)) return {0, {}};
  std::string text(size, '\0');
  if (!read_all(from_child_, text.data(), size)) return {0, {}};
  return {mark, std::move(text)};
}

std::string PidNamespaceChild::next_pause() {
  auto [mark, text] = receive();
  if (mark != kPause) throw std::runtime_error(fmt::format("the body ended instead of pausing ({})", text));
  return text;
}

void PidNamespaceChild::resume() {
  const char go = 'g';
  if (!write_all(to_child_, &go, 1)) throw std::runtime_error("the body is gone: it cannot be resumed");
}

std::string PidNamespaceChild::finish() {
  // A body that already ended reads no more: a failed write is no error here.
  const char go = 'g';
  (void)write_all(to_child_, &go, 1);
  std::pair<char, std::string> message;
  while ((message = receive()).first == kPause) (void)write_all(to_child_, &go, 1);
  const pid_t pid = pid_;
  int status = 0;
  if (pid > 0) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  // status stays 0 when the process was already reaped, so the message then shows 0.
  if (message.first != kDone)
    throw std::runtime_error(fmt::format("the body's process ended with status {} and no answer", shell_status(status)));
  return message.second;
}

void PidNamespaceChild::reap() noexcept {
  // Closing the pipe lets a paused body end; then the process is reaped.
  if (to_child_ >= 0) ::close(std::exchange(to_child_, -1));
  if (from_child_ >= 0) ::close(std::exchange(from_child_, -1));
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

}  // namespace velmur::testing
