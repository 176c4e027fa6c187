#pragma once
// A program a test starts and owns: argv[0] is searched in PATH, stdin reads
// /dev/null, stdout and stderr go to /dev/null or to files the test reads
// later. The process is stopped (SIGTERM, then SIGKILL) and reaped when the
// value goes, so a failing test leaves no server behind.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmur::testing {

// The program's path in PATH, when it is there and executable.
std::optional<std::filesystem::path> find_program(const std::string& name);

struct ChildOptions {
  // NAME=value entries; nothing: this process's environment.
  std::optional<std::vector<std::string>> environment;
  // Created or truncated; empty: /dev/null.
  std::filesystem::path stdout_path;
  std::filesystem::path stderr_path;
  // stdout goes to a pipe read with read_line(); stdout_path is then unused.
  bool is_stdout_piped = false;
  // A descriptor of this process that stdout and stderr both go to, as
  // `2>&1` into it; the three above are then unused.
  int output_fd = -1;
};

class ChildProcess {
 public:
  // The error names the program and why it could not start (not found, not executable).
  [[nodiscard]] static std::expected<ChildProcess, std::string> start(const std::vector<std::string>& argv,
                                                                      const ChildOptions& options = {});
  ChildProcess() = default;  // no process
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // Exit statuses read as a shell's: the exit code, or 128 + the signal's number.
  // The status once the process has ended; nothing while it runs.
  std::optional<int> poll();
  // Waits at most limit for the process to end by itself.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  int wait();
  // SIGTERM, then SIGKILL when it is still running after grace; its status
  // (nothing when there never was a process).
  std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // The next line of piped stdout without its newline; nothing at the end of output.
  std::optional<std::string> read_line();

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::optional<int> status_;
};

// Runs argv to its end with no time limit; its exit status.
[[nodiscard]] std::expected<int, std::string> run_child(const std::vector<std::string>& argv,
                                                        const ChildOptions& options = {});

}  // namespace velmur::testing
