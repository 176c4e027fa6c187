#include "velmur_testing/https_server.hpp"

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "velmur_testing/temp_dir.hpp"

extern char** environ;

namespace velmur::testing {
namespace {

namespace fs = std::filesystem;

// The system interpreter when there is one: version-manager shims add seconds.
const char* python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Runs a program (searched in PATH) with its output discarded; true when it exits 0.
bool run_quietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool https_tools_available() {
  return run_quietly({python(), "-c", "import ssl"}) && run_quietly({"openssl", "version"});
}

TestCertificates::TestCertificates(std::unique_ptr<TempDir> dir) : dir_(std::move(dir)) {}
TestCertificates::TestCertificates(TestCertificates&&) noexcept = default;
TestCertificates& TestCertificates::operator=(TestCertificates&&) noexcept = default;
TestCertificates::~TestCertificates() = default;

fs::path TestCertificates::ca_file() const { return *dir_ / "ca.pem"; }
fs::path TestCertificates::server_certificate() const { return *dir_ / "server.pem"; }
fs::path TestCertificates::server_key() const { return *dir_ / "server.key"; }

std::optional<TestCertificates> TestCertificates::make(const std::vector<std::string>& names,
                                                       std::string_view ca_name) {
  if (names.empty()) return std::nullopt;
  auto dir = std::make_unique<TempDir>("velmur-test-ca");
  const std::string first = names.front().substr(names.front().find(':') + 1);
  std::string alt_names;
  for (const auto& n : names) alt_names += (alt_names.empty() ? "" : ",") + n;
  dir->write("ext", fmt::format("subjectAltName={}\n", alt_names));
  const auto p = [&](const char* name) { return (*dir / name).string(); };
  const bool made =
      run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-days", "1", "-subj", fmt::format("/CN={}", ca_name), "-addext",
                   "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign", "-keyout",
                   p("ca.key"), "-out", p("ca.pem")}) &&
      run_quietly({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-subj", fmt::format("/CN={}", first), "-keyout", p("server.key"), "-out", p("server.csr")}) &&
      run_quietly({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                   "-set_serial", "1", "-days", "1", "-extfile", p("ext"), "-out", p("server.pem")});
  if (!made) return std::nullopt;
  return TestCertificates(std::move(dir));
}

HttpsServer::HttpsServer(const fs::path& root, const TestCertificates& certificates, const fs::path& log,
                         const std::vector<std::string>& options) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args = {python(), VELMUR_TESTING_DIR "/https_server.py",
                                   "--root", root.string(),
                                   "--cert", certificates.server_certificate().string(),
                                   "--key", certificates.server_key().string(),
                                   "--log", log.string()};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start python3");
  }
  pid_ = pid;
  // The first line is the port, written once the server listens.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the test server did not start");
  }
}

HttpsServer::~HttpsServer() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string HttpsServer::url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

}  // namespace velmur::testing
