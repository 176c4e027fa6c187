/*
 * Simulates writers that die in the middle of their work, each in a forked child.
 * kill_in_mid_write lowers the child's file size limit, so the first write past it raises SIGXFSZ.
 * Its handler may start a program with fork and exec, then reports one fixed-size Report through a
 * pipe and exits at once; the parent reads that report and reaps the child. kill_at_step has the
 * child SIGKILL itself at a counted hook. LookAlikes plants a user's files beside an output and
 * later checks them, and OutputForm builds each shape of output target.
 */
#include "velmur_testing/killed_writer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "velmur_testing/child_process.hpp"

extern char** environ;

namespace velmur::testing {
namespace {

// What the forked child tells the test: a mark, then the program's pid.
constexpr char kKilled = 'K';
constexpr char kNoProgram = 'P';
constexpr char kNeverPassed = 'N';

struct Report {
  char mark;
  pid_t pid;
};

// Read by the signal handler, set before the write starts.
const char* g_program = nullptr;
char* const* g_argv = nullptr;
int g_report_fd = -1;

// The whole struct goes in one write, small enough for a pipe to deliver in one piece; write is
// async-signal-safe, which the handler needs.
void report(char mark, pid_t pid) {
  const Report r{mark, pid};
  (void)!::write(g_report_fd, &r, sizeof r);
}

// SIGXFSZ: the write passed the limit. Only async-signal-safe calls here.
extern "C" void start_program_and_die(int) {
  pid_t pid = -1;
  if (g_program) {
    // The exec closes `started`'s write end (close-on-exec): its end of file
    // says the program runs, with exactly the descriptors an exec keeps.
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) {
      report(kNoProgram, -1);
      ::_exit(0);
    }
    pid = ::fork();
    if (pid == 0) {
      ::execve(g_program, g_argv, environ);
      // Reached only when execve fails: one byte down the pipe makes the read below return 1
      // instead of end of file.
      const char failed = 1;
      (void)!::write(started[1], &failed, 1);
      ::_exit(127);
    }
    ::close(started[1]);
    char failed = 0;
    ssize_t n;
    // Blocks until the exec closes the write end (read returns 0) or the failure byte arrives
    // (read returns 1), retrying on EINTR.
    while ((n = ::read(started[0], &failed, 1)) < 0 && errno == EINTR) {
    }
    // A failed fork is caught here too: with pid < 0 no process holds the write end, so the read
    // returned 0 at once.
    if (pid < 0 || n != 0) {
      report(kNoProgram, -1);
      ::_exit(0);
    }
  }
  report(kKilled, pid);
  ::_exit(0);
}

}  // namespace

// Leaves the moved-from value at -1, so only one destructor kills the program.
OrphanedProgram::OrphanedProgram(OrphanedProgram&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

OrphanedProgram::~OrphanedProgram() {
  // Its parent is gone: init reaps it.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

std::expected<OrphanedProgram, std::string> kill_in_mid_write(std::size_t limit_bytes,
                                                              const std::vector<std::string>& program,
                                                              const std::function<void()>& write) {
  std::string path;
  if (!program.empty()) {
    // The program is looked up before the fork, so a missing one is reported here, and the handler
    // gets a full path, since execve searches no PATH.
    const auto found = find_program(program[0]);
    if (!found) return std::unexpected(fmt::format("no program \"{}\" in PATH", program[0]));
    path = found->string();
  }
  int up[2];
  if (::pipe2(up, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child == 0) {
    ::close(up[0]);
    std::vector<char*> argv;
    for (const auto& a : program) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    g_program = program.empty() ? nullptr : path.c_str();
    g_argv = argv.data();
    g_report_fd = up[1];
    struct sigaction action {};
    action.sa_handler = start_program_and_die;
    ::sigaction(SIGXFSZ, &action, nullptr);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit changes. A write that straddles the limit is cut short at it, and the
    // next write raises SIGXFSZ, which the handler catches instead of the default action.
    limit.rlim_cur = limit_bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    write();
    report(kNeverPassed, -1);
    ::_exit(0);
  }
  ::close(up[1]);
  Report r{0, -1};
  ssize_t n;
  // Blocks until the child reports or ends. Once it is gone, no write end remains: up[1] is closed
  // here and is close-on-exec for the program.
  while ((n = ::read(up[0], &r, sizeof r)) < 0 && errno == EINTR) {
  }
  ::close(up[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof r)) return std::unexpected(std::string("the writer died without a word"));
  if (r.mark == kNoProgram) return std::unexpected(fmt::format("\"{}\" did not start", path));
  if (r.mark == kNeverPassed)
    return std::unexpected(fmt::format("the write ended without passing the {} bytes limit", limit_bytes));
  return OrphanedProgram(r.pid);
}

std::expected<void, std::string> kill_at_step(std::size_t step,
                                              const std::function<void(const std::function<void()>&)>& write) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    std::size_t at = 0;
    // One counter serves every call of the hook. With step 2, the first two calls pass and the
    // third kills the process before returning.
    write([&] {
      if (at++ == step) ::kill(::getpid(), SIGKILL);
    });
    ::_exit(3);  // never reached the step
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(fmt::format("waitpid: {}", std::strerror(errno)));
  }
  // Only death by SIGKILL counts; an exit, such as the 3 above, or another signal is reported with
  // its raw status.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return {};
  return std::unexpected(fmt::format("the writer never reached step {} (status {})", step, status));
}

namespace {

// A new file holding bytes; never one that stood there, nor through a link.
void create_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_CREAT with O_EXCL fails on any name already there, a link included.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (::close(fd) != 0 || !written) throw std::runtime_error(fmt::format("{}: cannot be written", path.string()));
}

}  // namespace

LookAlikes LookAlikes::plant(const std::filesystem::path& beside, const std::string& folder_name,
                             const std::string& file_name, const std::string& near_name) {
  LookAlikes planted{beside / folder_name, beside / file_name, beside / near_name};
  if (!std::filesystem::create_directory(planted.folder))
    throw std::runtime_error(planted.folder.string() + " already stands there");
  create_new_file(planted.folder / "notes.txt", "mine");
  create_new_file(planted.file, "mine too");
  create_new_file(planted.near, "and mine");
  return planted;
}

std::vector<std::string> LookAlikes::changed() const {
  std::vector<std::string> changed;
  const auto expect = [&](const std::filesystem::path& path, std::string_view bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in || std::string(std::istreambuf_iterator<char>(in), {}) != bytes) changed.push_back(path.string());
  };
  expect(folder / "notes.txt", "mine");
  std::error_code ec;
  std::size_t entries = 0;
  // Counts with error codes instead of exceptions, so a folder removed or replaced by a file is
  // reported as changed rather than throwing.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++entries;
  if (ec || entries != 1) changed.push_back(folder.string());
  expect(file, "mine too");
  expect(near, "and mine");
  return changed;
}

OutputForm::Made OutputForm::make(const std::filesystem::path& top, const std::string& name) const {
  // For a link, -o names top/link and the files land in top/disk/name. With top "/t" and name
  // "out", output is /t/link and folder /t/disk/out; otherwise both are /t/out.
  Made made{is_link ? top / "link" : top / name, is_link ? top / "disk" / name : top / name};
  std::filesystem::create_directories(made.folder.parent_path());
  if (is_empty_folder_at_start) std::filesystem::create_directories(made.folder);
  if (is_link) std::filesystem::create_directory_symlink(made.folder, made.output);
  return made;
}

}  // namespace velmur::testing
