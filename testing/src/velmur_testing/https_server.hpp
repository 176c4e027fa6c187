#pragma once
// HTTPS for tests: a certificate authority made at run time with a server
// certificate it signs (no key is ever committed), and a loopback HTTPS file
// server (https_server.py beside this file) that can misbehave on purpose.
// Both need python3 and openssl; https_tools_available() says whether they
// are here, so a test can skip instead of failing.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmur_testing/child_process.hpp"

namespace velmur::testing {

class TempDir;

bool https_tools_available();

class TestCertificates {
 public:
  // A CA named ca_name and a server certificate for names, given as
  // subjectAltName entries ("IP:127.0.0.1", "DNS:example.test"); the first
  // also names the subject. Nothing when openssl fails or is missing.
  static std::optional<TestCertificates> make(const std::vector<std::string>& names,
                                              std::string_view ca_name = "Velmur Test CA");
  TestCertificates(TestCertificates&&) noexcept;
  TestCertificates& operator=(TestCertificates&&) noexcept;
  ~TestCertificates();

  std::filesystem::path ca_file() const;  // PEM, for the client to trust
  std::filesystem::path server_certificate() const;
  std::filesystem::path server_key() const;

 private:
  explicit TestCertificates(std::unique_ptr<TempDir> dir);
  std::unique_ptr<TempDir> dir_;
};

class HttpsServer {
 public:
  // Serves root's files on 127.0.0.1 until destroyed; each request is
  // appended to log as "PATH RANGE". options are the script's (--cut,
  // --status, --no-range, --redirect, --no-length, --fail). Throws
  // std::runtime_error when the server does not start.
  HttpsServer(const std::filesystem::path& root, const TestCertificates& certificates,
              const std::filesystem::path& log, const std::vector<std::string>& options = {});
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const noexcept { return port_; }
  // https://127.0.0.1:<port><path>
  std::string url(std::string_view path = "") const;

 private:
  ChildProcess server_;
  int port_ = 0;
};

}  // namespace velmur::testing
