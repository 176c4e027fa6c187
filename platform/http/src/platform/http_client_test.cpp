/*
 * Tests get against a local HTTPS server that uses certificates generated for the suite, reached
 * as files.test through connect_to. The cases cover redirect limits and the redirect callback, the
 * body cap on whole and resumed transfers, refused bodies, cancellation, an unknown certificate
 * authority and plain http. Each test is skipped when the certificate tools are missing.
 */
#include "platform/http_client.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velmur_testing/https_server.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace platform::http {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using velmur::testing::HttpsServer;
using velmur::testing::TestCertificates;

// Keeps what it is given; begin's answer is the test's choice.
struct Recorder : Body {
  bool accept = true;
  // Every status passed to begin, so a test can check that only the final answer reached the body.
  std::vector<long> begun;
  std::string body;
  bool begin(long status) override {
    begun.push_back(status);
    return accept;
  }
  bool write(std::string_view bytes) override {
    body.append(bytes);
    return true;
  }
};

class HttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made once for the suite and valid both for the loopback address and for the name files.test.
    if (velmur::testing::https_tools_available()) certs_ = TestCertificates::make({"IP:127.0.0.1", "DNS:files.test"});
  }
  static void TearDownTestSuite() { certs_.reset(); }
  void SetUp() override {
    if (!certs_) GTEST_SKIP() << "python3 or openssl is missing";
    // Ten known bytes, so range and cap arithmetic can be checked exactly.
    dir_.write("www/file", "0123456789");
  }
  std::unique_ptr<HttpsServer> serve(const std::vector<std::string>& options = {}) {
    // The server logs each request it receives to requests.log, which requests() reads.
    return std::make_unique<HttpsServer>(dir_ / "www", *certs_, dir_ / "requests.log", options);
  }
  Policy policy(const HttpsServer& server) {
    Policy p;
    p.ca_file = certs_->ca_file();
    // Routes files.test:443 to this server's port, so files.test URLs connect to it and the
    // certificate name still matches.
    p.connect_to = {"files.test:443:127.0.0.1:" + std::to_string(server.port())};
    p.connect_timeout_seconds = 10;
    p.stall_timeout_seconds = 10;
    return p;
  }
  // Deletes the log after reading it, so the next call sees only new requests.
  std::vector<std::string> requests() {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "requests.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(dir_ / "requests.log");
    return lines;
  }

  static inline std::optional<TestCertificates> certs_;
  velmur::testing::TempDir dir_{"http-client"};
};

TEST_F(HttpClient, FollowsRedirectsOnlyWithinThePolicy) {
  // The chain is /a to /b to /file. A limit of 1 follows /a once, so /b's 302 is final and points
  // at /file. The callback refusing /b means the very first hop is not taken.
  auto server = serve({"--redirect", "/a=https://files.test/b", "--redirect", "/b=https://files.test/file"});
  struct Case {
    std::string name;
    int redirects_max;
    bool refuse_b;
    long status;
    std::string url;
    std::optional<std::string> redirect;
    std::string body;
  } cases[] = {
      {"two allowed", 2, false, 200, "https://files.test/file", std::nullopt, "0123456789"},
      {"limit reached", 1, false, 302, "https://files.test/b", "https://files.test/file", ""},
      {"none", 0, false, 302, "https://files.test/a", "https://files.test/b", ""},
      {"refused by the callback", 5, true, 302, "https://files.test/a", "https://files.test/b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p = policy(*server);
    p.redirects_max = c.redirects_max;
    if (c.refuse_b) p.redirect_allowed = [](const std::string& url) { return !url.ends_with("/b"); };
    Recorder body;
    auto got = get(p, Request{.url = "https://files.test/a"}, body);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->url, c.url);
    EXPECT_EQ(got->redirect, c.redirect);
    EXPECT_EQ(body.body, c.body);
    // Only the final answer reaches the body.
    EXPECT_THAT(body.begun, ElementsAre(c.status));
  }
}

TEST_F(HttpClient, CapsTheBodyCountingTheResumedPart) {
  auto server = serve();
  struct Case {
    std::string name;
    std::int64_t resume_from, cap;
    bool too_large;
    std::string body;
  } cases[] = {
      {"whole, exactly at the cap", 0, 10, false, "0123456789"},
      {"whole, one past the cap", 0, 9, true, ""},
      {"resumed, exactly at the cap", 4, 10, false, "456789"},
      {"resumed, one past the cap", 4, 9, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder body;
    auto got = get(policy(*server), Request{.url = server->url("/file"), .resume_from = c.resume_from,
                                            .body_bytes_max = c.cap}, body);
    if (c.too_large) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, Error::Kind::too_large);
      EXPECT_EQ(body.body, "") << "nothing past the cap is written";
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->status, c.resume_from > 0 ? 206 : 200);
      EXPECT_EQ(body.body, c.body);
    }
  }
  // Whole requests carry no range, while resumed ones ask for bytes from 4 on.
  EXPECT_THAT(requests(), ElementsAre("/file -", "/file -", "/file bytes=4-", "/file bytes=4-"));
}

TEST_F(HttpClient, RefusedBodiesCancellationAndUntrustedServers) {
  auto server = serve({"--status", "/gone=404"});
  Recorder refusing;
  refusing.accept = false;  // an error page is not read, and not an error
  // begin answers false, so get succeeds with the 404 status and an empty body.
  auto gone = get(policy(*server), Request{.url = server->url("/gone")}, refusing);
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(refusing.body, "");

  Recorder body;
  // Cancellation is seen at the first progress poll, before the body can finish.
  auto cancelled = get(policy(*server), Request{.url = server->url("/file"), .cancelled = [] { return true; }}, body);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, Error::Kind::cancelled);

  Policy system_authorities = policy(*server);
  system_authorities.ca_file.reset();  // they do not know the test's authority
  auto untrusted = get(system_authorities, Request{.url = server->url("/file")}, body);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, Error::Kind::transfer);
  EXPECT_FALSE(untrusted.error().message.empty());

  std::string plain = server->url("/file");
  // Replaces the five characters of "https" with "http"; the protocol restriction rejects this as
  // a transfer error.
  plain.replace(0, 5, "http");
  auto refused = get(policy(*server), Request{.url = plain}, body);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::transfer);
}

}  // namespace
}  // namespace platform::http
