/*
 * Unpacks a release archive and checks the application inside it. extract validates the archive
 * layout with ZipInventory, makes a new 0700 folder and runs the extractor tool into it. It then
 * requires exactly one entry, named as the app, and passes it to verifyApp. verifyApp compares
 * bundle names, identifiers and version, refuses any symbolic link, then runs codesign for the
 * seal and, when asked, for the stapled ticket. Every tool goes through run, which sends the
 * tool's output to a CommandLog, polls for exit and turns a non-zero status into an invalid
 * failure carrying the log's tail.
 */
#include "update_core/update_package.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "bundle/bundle.hpp"
#include "update_core/crypto.hpp"
#include "update_core/update_policy.hpp"
#include "update_core/zip_inventory.hpp"

// Passed to posix_spawn so each tool inherits this process's environment unchanged.
extern char** environ;

namespace update_core::UpdatePackage {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr auto kGrace = std::chrono::seconds(2);
constexpr off_t kLogTailBytes = 8192;
// Limits for one extractor run and for each codesign run. When a tool has to be stopped, kGrace is
// added on top.
constexpr double kExtractSeconds = 60;
constexpr double kVerifySeconds = 30;

// Reads errno while formatting, so callers must build the message before another call, such as
// close, can change it.
std::string errno_message(std::string_view what, const fs::path& path) {
  return fmt::format("Could not {} \"{}\": {}.", what, path.string(), std::strerror(errno));
}

// The log lives in a folder of its own (0700) made for this run, and is
// created exclusively, so no other user can plant or read it.
class CommandLog {
 public:
  // mkdtemp fills in the XXXXXX in place and makes the folder 0700. O_EXCL and O_NOFOLLOW refuse
  // an existing file or a link. O_CLOEXEC keeps the descriptor out of children, except where run
  // copies it onto their output.
  Result<void> create() {
    std::string tmpl = (fs::temp_directory_path() / "Velmur-command-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return fail_system(errno_message("create a folder in", fs::temp_directory_path()));
    folder_ = tmpl;
    path_ = folder_ / ("Velmur-command-" + make_uuid() + ".log");
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail_system(errno_message("create", path_));
    return {};
  }
  // Runs on every return from run, so the folder and its log never outlast the call; errors during
  // removal are ignored.
  ~CommandLog() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  int fd() const noexcept { return fd_; }

  // The last 8192 bytes, trimmed; "Verification failed." when not UTF-8.
  Result<std::string> tail() const {
    // Opened again by path because the writing descriptor is write-only.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail_system(errno_message("open", path_));
    off_t end = ::lseek(fd, 0, SEEK_END);
    // For a 10003-byte log, start is 1811, and the 8192 bytes read end with the last byte written.
    off_t start = end > kLogTailBytes ? end - kLogTailBytes : 0;
    if (end < 0 || ::lseek(fd, start, SEEK_SET) < 0) {
      auto e = errno_message("seek in", path_);
      ::close(fd);
      return fail_system(e);
    }
    std::string bytes;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // An interrupted read is retried rather than reported.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        auto e = errno_message("read", path_);
        ::close(fd);
        return fail_system(e);
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!base::utf8::is_valid(bytes)) return std::string("Verification failed.");
    return std::string(base::unicode::trim(bytes));
  }

 private:
  fs::path folder_;
  fs::path path_;
  int fd_ = -1;
};

// With WNOHANG, waitpid returns 0 while the child is still running. A reaped child fills in
// status, and any error other than EINTR also counts as exited, so callers stop polling.
bool exited(pid_t pid, int& status) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return r < 0;  // ECHILD: nothing left to wait for
  }
}

// Exit is checked before the deadline, so a child that has already finished counts as exited even
// after the deadline has passed.
bool poll_until(pid_t pid, int& status, Clock::time_point deadline) {
  while (!exited(pid, status)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

}  // namespace

Result<void> run(const std::string& executable, const std::vector<std::string>& arguments, double timeoutSeconds) {
  CommandLog log;
  // The log is made before the spawn, so a failure here means no tool is started.
  if (auto made = log.create(); !made) return made;

  std::vector<char*> argv;
  // argv[0] is the executable path. The strings outlive the spawn, and const_cast only matches
  // posix_spawn's signature.
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The tool reads nothing, and both of its output streams go to the same log; descriptors copied
  // by dup2 do not carry O_CLOEXEC.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log.fd(), 1);
  posix_spawn_file_actions_adddup2(&actions, log.fd(), 2);
  pid_t pid = -1;
  // posix_spawn takes the path as given, with no PATH search, and reports failure through its
  // return value rather than errno.
  int err = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return fail_system(fmt::format("Could not start \"{}\": {}.", executable, std::strerror(err)));

  int status = 0;
  // A fractional limit works: 0.2 becomes 200 milliseconds.
  auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
  // On timeout the child is asked to stop, given kGrace, then killed and reaped with a blocking
  // wait so no zombie remains. The log is not read, and the result is invalid whatever the child
  // did.
  if (!poll_until(pid, status, Clock::now() + limit)) {
    ::kill(pid, SIGTERM);
    if (!poll_until(pid, status, Clock::now() + kGrace)) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    return fail_invalid("The update verification tool did not respond in time.");
  }
  // A death by signal is not a zero exit, so it falls through to the log tail like any failing
  // status.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  auto tail = log.tail();
  if (!tail) return std::unexpected(tail.error());
  // A silent tool gives an empty message.
  return fail_invalid(*tail);
}

Result<void> verifyApp(const fs::path& app, std::string_view expectedVersion, bool requireNotarization,
                       const UpdateTools& tools) {
  // Every identity mismatch gets this same message.
  const auto wrong = [] { return fail_invalid("The update has the wrong application, speech provider or version."); };
  if (app.filename() != UpdatePolicy::appName) return wrong();
  auto app_bundle = bundle::Bundle::open(app);
  if (!app_bundle || app_bundle->identifier() != UpdatePolicy::bundleID) return wrong();
  // Versions compare as exact text, so 2.0 and 2.0.1 differ.
  if (app_bundle->info_string("CFBundleShortVersionString") != expectedVersion) return wrong();
  auto provider = bundle::Bundle::open(app / "Contents" / "PlugIns" / UpdatePolicy::providerName);
  if (!provider || provider->identifier() != UpdatePolicy::providerID) return wrong();

  std::error_code ec;
  // The iterator does not enter linked directories, and symlink_status looks at each entry itself,
  // so a link anywhere is found before any tool runs. Failing to start the walk is invalid;
  // failing partway through is a system failure.
  fs::recursive_directory_iterator it(app, ec), end;
  if (ec) return fail_invalid("The update could not be inspected.");
  for (; it != end; it.increment(ec)) {
    if (ec) return fail_system(fmt::format("Could not read \"{}\": {}.", app.string(), ec.message()));
    auto st = it->symlink_status(ec);
    if (ec) return fail_system(fmt::format("Could not read \"{}\": {}.", it->path().string(), ec.message()));
    if (fs::is_symlink(st)) return fail_invalid("The update contains an unexpected symbolic link.");
  }

  // The requirement text is passed with a leading '='. A refusal comes back as the tool's output
  // tail.
  if (auto ok = run(tools.codesign,
                    {"--verify", "--deep", "--strict", "--test-requirement", "=" + signing_requirement(), app.string()},
                    kVerifySeconds);
      !ok) {
    return ok;
  }
  // Ticket validation is a separate codesign run, made only when notarization is required.
  if (requireNotarization) {
    if (auto ok = run(tools.codesign, {"--validate-ticket", app.string()}, kVerifySeconds); !ok) return ok;
  }
  return {};
}

Result<fs::path> extract(const fs::path& archive, const fs::path& destination, std::string_view expectedVersion,
                         const UpdateTools& tools) {
  // The archive is checked before the destination is made, so a rejected archive leaves nothing on
  // disk.
  if (auto ok = ZipInventory::validate(archive); !ok) return std::unexpected(ok.error());
  // mkdir fails when destination already exists, which gives a system failure.
  if (::mkdir(destination.c_str(), 0700) != 0) return fail_system(errno_message("create", destination));
  // The destination is the fifth argument passed to the tool.
  if (auto ok = run(tools.extractor, {"-x", "-f", archive.string(), "-C", destination.string()}, kExtractSeconds); !ok) {
    return std::unexpected(ok.error());
  }
  std::vector<fs::path> entries;
  std::error_code ec;
  // The loop stops at the first listing error, which is reported just below.
  for (fs::directory_iterator it(destination, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return fail_system(fmt::format("Could not list \"{}\": {}.", destination.string(), ec.message()));
  // A hidden file beside the app makes two entries and is refused.
  if (entries.size() != 1 || entries[0].filename() != UpdatePolicy::appName) {
    return fail_invalid("The update contains unexpected files or folders.");
  }
  // Extraction always requires the stapled ticket.
  if (auto ok = verifyApp(entries[0], expectedVersion, true, tools); !ok) return std::unexpected(ok.error());
  return entries[0];
}

}  // namespace update_core::UpdatePackage
