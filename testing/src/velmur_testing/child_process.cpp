/*
 * Starts test programs with posix_spawnp and tracks them until they are reaped. start() sets up
 * the child's descriptors as spawn file actions and hands its pid and the pipe's read end to a
 * ChildProcess. stdin reads /dev/null. stdout and stderr go to a shared descriptor, a
 * close-on-exec pipe, files or /dev/null. poll, wait_for, wait and stop share pid_ and status_.
 * Once the child is reaped or lost, pid_ becomes -1 and status_ keeps the shell-style status, so
 * later calls return it without waiting. The destructor and move assignment stop the child and
 * close the pipe.
 */
#include "velmur_testing/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace velmur::testing {
namespace {

namespace fs = std::filesystem;

// A process killed by SIGKILL (9) reads 128 + 9 = 137, and an exit(3) reads 3.
int shell_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// posix_spawn_file_actions_t released on every path out of start().
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  // An empty path sends the stream to /dev/null. Otherwise the child creates or truncates the file
  // with mode 0600 before exec.
  void write_to(int fd, const fs::path& path) {
    if (path.empty()) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
  }
};

}  // namespace

// PATH entries are tried in order. An empty entry yields the bare name, which access resolves
// against the current directory. With no PATH set, /usr/bin and then /bin are searched.
std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::expected<ChildProcess, std::string> ChildProcess::start(const std::vector<std::string>& argv,
                                                             const ChildOptions& options) {
  if (argv.empty()) return std::unexpected(std::string("no program to start: argv is empty"));
  // args and envp point into the strings of argv and options, which outlive the spawn call. Both
  // end in a null pointer, as exec requires.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (options.environment) {
    for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  FileActions file_actions;
  posix_spawn_file_actions_addopen(&file_actions.actions, 0, "/dev/null", O_RDONLY, 0);
  // Close-on-exec: later children must not hold the write end open, or the reader never sees the end.
  int out[2] = {-1, -1};
  // output_fd takes precedence over the pipe and the files. With it, stderr is duplicated as well
  // and is not redirected again below.
  if (options.output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&file_actions.actions, options.output_fd, 1);
    posix_spawn_file_actions_adddup2(&file_actions.actions, options.output_fd, 2);
  } else if (options.is_stdout_piped) {
    if (::pipe2(out, O_CLOEXEC) != 0) {
      return std::unexpected(fmt::format("cannot start \"{}\": no pipe for its output: {}", argv[0],
                                         std::strerror(errno)));
    }
    posix_spawn_file_actions_adddup2(&file_actions.actions, out[1], 1);
  } else {
    file_actions.write_to(1, options.stdout_path);
  }
  if (options.output_fd < 0) file_actions.write_to(2, options.stderr_path);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &file_actions.actions, nullptr, args.data(),
                                options.environment ? envp.data() : environ);
  // The parent's copy of the write end is closed whether or not the spawn worked. Left open, it
  // would keep read_line from ever reaching the end of output.
  if (out[1] >= 0) ::close(out[1]);
  if (rc != 0) {
    if (out[0] >= 0) ::close(out[0]);
    // posix_spawnp returns its error number rather than setting errno, so rc is what strerror
    // gets.
    return std::unexpected(fmt::format("cannot start \"{}\": {}", argv[0], std::strerror(rc)));
  }
  ChildProcess child;
  child.pid_ = pid;
  child.stdout_fd_ = out[0];
  return child;
}

ChildProcess::~ChildProcess() {
  stop();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

// The source is left with pid -1, no descriptor and no status, so its destructor stops and closes
// nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  // Without this check, a self-move would stop the process and close the descriptor it is about to
  // take over.
  if (this != &other) {
    stop();
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    pid_ = std::exchange(other.pid_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

std::optional<int> ChildProcess::poll() {
  if (pid_ > 0) {
    int status = 0;
    pid_t r;
    // EINTR is retried. A result of 0 means the child still runs, so status_ stays empty.
    while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == pid_) {
      status_ = shell_status(status);
      pid_ = -1;
    } else if (r < 0) {
      pid_ = -1;  // not our child any more (reaped elsewhere): nothing left to wait for
    }
  }
  return status_;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  // Polled: a timed wait for one child has no portable blocking call.
  const auto end = std::chrono::steady_clock::now() + limit;
  // The loop ends when poll yields a status or when pid_ drops to -1 with no status. It sleeps 5
  // ms between polls, so the limit can be overrun by about that much.
  while (!poll() && pid_ > 0) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

int ChildProcess::wait() {
  if (pid_ > 0) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid_) status_ = shell_status(status);
    // pid_ is cleared even when waitpid failed. In that case status_ stays empty and wait returns
    // -1.
    pid_ = -1;
  }
  return status_.value_or(-1);
}

std::optional<int> ChildProcess::stop(std::chrono::milliseconds grace) {
  // A child that has already ended is only reaped by poll and gets no signal.
  if (pid_ > 0 && !poll()) {
    ::kill(pid_, SIGTERM);
    // SIGKILL cannot be caught or ignored, so the blocking wait after it returns.
    if (!wait_for(grace)) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  return status_;
}

std::optional<std::string> ChildProcess::read_line() {
  if (stdout_fd_ < 0) return std::nullopt;
  std::string line;
  char c;
  while (true) {
    // One byte per read takes nothing past the newline out of the pipe, since there is no buffer
    // to keep the surplus for the next call.
    const ssize_t n = ::read(stdout_fd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // At end of output or on an error, a last line without a newline is still returned. An empty
    // remainder yields nothing.
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// The child is started and waited for with no limit. When it is released, its destructor finds
// pid_ at -1 and only closes a pipe if there is one.
std::expected<int, std::string> run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  auto child = ChildProcess::start(argv, options);
  if (!child) return std::unexpected(std::move(child.error()));
  return child->wait();
}

}  // namespace velmur::testing
