#pragma once
// HTTPS GET requests (libcurl), the one client every caller uses. Only https
// addresses are fetched, nothing is cached or stored; each caller states its
// policy as data and receives the body through a Body of its own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

struct Policy {
  // A PEM file of certificate authorities to trust instead of the system's.
  std::optional<std::filesystem::path> ca_file;
  // libcurl CONNECT_TO entries ("host:443:127.0.0.1:8443"): tests reach a
  // named host on a loopback server without changing any address.
  std::vector<std::string> connect_to;
  long connect_timeout_seconds = 30;
  long stall_timeout_seconds = 60;  // no byte for this long ends a transfer
  long total_timeout_seconds = 0;   // the longest a transfer may take; 0 for no limit
  // Redirects are followed by the client, never by the library: at most
  // redirects_max, each only when redirect_allowed (if set) admits its
  // address. A redirect not followed is the final answer; one followed is
  // still fetched over https only.
  int redirects_max = 0;
  std::function<bool(const std::string& url)> redirect_allowed;
  std::string user_agent;  // empty: no User-Agent header
};

struct Request {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // Above 0: asks for the bytes from this offset on (a range request).
  std::int64_t resume_from = 0;
  // The most bytes the accepted body may reach, counting resume_from when the
  // answer is partial (206); -1 for no limit. Past it the transfer stops at
  // once with Error::Kind::too_large and nothing past the cap is written.
  std::int64_t body_bytes_max = -1;
  // Polled while the transfer runs; true ends it with Error::Kind::cancelled.
  std::function<bool()> cancelled;
};

// Receives the final answer's body (a followed redirect's body is skipped).
class Body {
 public:
  virtual ~Body() = default;
  // The answer's status, before its first byte (for an empty body, after the
  // transfer). False leaves the body unread: the transfer ends without error.
  virtual bool begin(long status) = 0;
  // False ends the transfer with Error::Kind::body.
  virtual bool write(std::string_view bytes) = 0;
  // As the transfer moves; announced is the length the server announced (0
  // when unknown). False ends the transfer with Error::Kind::aborted.
  virtual bool progress(long status, std::int64_t announced, std::int64_t received) {
    (void)status;
    (void)announced;
    (void)received;
    return true;
  }
};

struct Response {
  long status = 0;
  std::string url;                      // the final address, after any redirect
  std::optional<std::string> redirect;  // a redirect's target that was not followed
};

struct Error {
  enum class Kind {
    transfer,   // below HTTP: name lookup, connection, TLS, time-out
    too_large,  // body_bytes_max passed
    cancelled,  // Request::cancelled answered true
    aborted,    // Body::progress answered false
    body,       // Body::write answered false
  };
  Kind kind = Kind::transfer;
  std::string message;  // libcurl's description of what ended the transfer
};

[[nodiscard]] std::expected<Response, Error> get(const Policy& policy, const Request& request, Body& body);

}  // namespace platform::http
