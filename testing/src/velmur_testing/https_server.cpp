/*
 * Builds a throwaway certificate authority and a server certificate with the openssl command line,
 * in a temporary folder that TestCertificates owns, so its paths stay valid only while it lives.
 * It also starts a Python HTTPS file server as a child process, which reports its port on its
 * first output line. HttpsServer reads only the certificate and key paths at start and keeps the
 * child and the port.
 */
#include "velmur_testing/https_server.hpp"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "velmur_testing/temp_dir.hpp"

namespace velmur::testing {
namespace {

namespace fs = std::filesystem;

// The system interpreter when there is one: version-manager shims add seconds.
const char* python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Runs a program (searched in PATH) with its output discarded; true when it exits 0.
bool run_quietly(const std::vector<std::string>& args) { return run_child(args).value_or(-1) == 0; }

}  // namespace

// Both checks run real processes: a python3 that cannot import ssl, or no openssl in PATH, gives
// false.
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
  // Three steps, each run only when the one before exits 0: a self-signed CA certificate and key,
  // then a server key and signing request, then the CA signing that request with the
  // subjectAltName extension.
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
  std::vector<std::string> args = {python(), VELMUR_TESTING_DIR "/https_server.py",
                                   "--root", root.string(),
                                   "--cert", certificates.server_certificate().string(),
                                   "--key", certificates.server_key().string(),
                                   "--log", log.string()};
  args.insert(args.end(), options.begin(), options.end());
  auto server = ChildProcess::start(args, {.is_stdout_piped = true});
  if (!server) throw std::runtime_error(server.error());
  // The first line is the port, written once the server listens.
  port_ = std::atoi(server->read_line().value_or("").c_str());
  // A missing line reads as "", and atoi gives 0 for it or for any text not starting with digits,
  // so a server that exits or prints something else is caught here.
  if (port_ <= 0) throw std::runtime_error("the test server did not start");
  server_ = std::move(*server);
}

HttpsServer::~HttpsServer() = default;

std::string HttpsServer::url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

}  // namespace velmur::testing
