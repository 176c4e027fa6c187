#include "update_core/update_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/http_client.hpp"

namespace update_core {
namespace {

namespace http = platform::http;

constexpr int kRedirectsMax = 16;

}  // namespace

// Memory body (get) or file (download) of a 2xx answer. The body of a refused
// answer (an error page, a redirect) is never read, so it never counts
// against a limit.
struct UpdateSession::Transfer : http::Body {
  std::string body;
  int fd = -1;
  std::int64_t maximum = -1;  // download limit; -1 for none
  bool too_large = false;   // a memory body past its limit
  bool over_limit = false;  // a download past its limit

  bool begin(long status) override { return status >= 200 && status <= 299; }

  bool write(std::string_view bytes) override {
    if (fd < 0) {
      body.append(bytes);
      return true;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
    return true;
  }

  bool progress(long status, std::int64_t announced, std::int64_t received) override {
    // An announced total past the limit cancels before the body arrives; an
    // unannounced total (0 here) does not.
    if (status >= 200 && status <= 299 && maximum >= 0 && (announced > maximum || received > maximum)) {
      over_limit = true;
      return false;
    }
    return true;
  }
};

UpdateSession::UpdateSession(UpdateSessionOptions options) : options_(std::move(options)) {}
UpdateSession::~UpdateSession() = default;

Result<UpdateResponse> UpdateSession::perform(const std::string& first_url, Transfer& t,
                                              const std::vector<std::string>& headers, double timeoutSeconds,
                                              std::int64_t bodyBytesMax) {
  // Redirects are followed one by one, each only to an address the policy
  // admits; the time-outs bound a stalled and a whole transfer.
  const long idle = static_cast<long>(std::max(1.0, timeoutSeconds));
  http::Policy policy;
  policy.ca_file = options_.caFile;
  policy.connect_to = options_.connectTo;
  policy.connect_timeout_seconds = idle;
  policy.stall_timeout_seconds = idle;
  policy.total_timeout_seconds = static_cast<long>(options_.resourceTimeoutSeconds);
  policy.redirects_max = kRedirectsMax;
  policy.redirect_allowed = [](const std::string& url) { return redirectAllowed(url); };
  const http::Request request{.url = first_url,
                              .headers = headers,
                              .body_bytes_max = bodyBytesMax,
                              .cancelled = [this] { return cancelled_.load(); }};
  auto got = http::get(policy, request, t);
  if (!got && got.error().kind == http::Error::Kind::too_large) {
    // Stopped at the cap: nothing past it is written.
    if (t.fd < 0) {
      t.too_large = true;
      return std::unexpected(UpdateFailure{});  // the caller names it
    }
    t.over_limit = true;
  }
  if (t.over_limit || cancelled_.load() || (!got && (got.error().kind == http::Error::Kind::cancelled ||
                                                     got.error().kind == http::Error::Kind::aborted))) {
    return fail_system(std::string(kCancelledMessage));
  }
  if (!got) return fail_system(fmt::format("The update server could not be reached: {}.", got.error().message));
  return UpdateResponse{.is_http = true, .status_code = got->status,
                        .url = got->url.empty() ? std::nullopt : std::optional<std::string>(got->url)};
}

Result<UpdateSession::DataResult> UpdateSession::get(const std::string& url, const std::vector<std::string>& headers,
                                                     double timeoutSeconds, std::size_t bodyBytesMax,
                                                     const std::string& tooLargeMessage) {
  Transfer t;
  auto response = perform(url, t, headers, timeoutSeconds, static_cast<std::int64_t>(bodyBytesMax));
  if (t.too_large) return fail_invalid(tooLargeMessage);
  if (!response) return std::unexpected(response.error());
  return DataResult{*response, std::move(t.body)};
}

Result<UpdateSession::DownloadResult> UpdateSession::download(const std::string& url, std::int64_t maximumBytes) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  // "Velmur-download-<pid>-<16 hex digits>".
  const base::NameForm form = base::NameForm::beside(folder / "Velmur-download", "", "-", "");
  base::remove_abandoned_files(folder, form);
  auto claim = base::ClaimedFile::create(folder, form, O_WRONLY, 0600);
  if (!claim)
    return fail_system(fmt::format("Could not create a download file: {}.", std::strerror(claim.error().value())));
  const std::filesystem::path file = claim->path();
  // Written through a descriptor of its own; the claim's keeps the lock.
  const int fd = claim->duplicate().release();
  if (fd < 0) {
    const int err = errno;
    claim->remove();
    return fail_system(fmt::format("Could not create a download file: {}.", std::strerror(err)));
  }
  Transfer t;
  t.fd = fd;
  t.maximum = maximumBytes;
  auto response = perform(url, t, {}, options_.requestTimeoutSeconds, maximumBytes);
  ::close(fd);
  if (!response) {
    claim->remove();
    return std::unexpected(response.error());
  }
  return DownloadResult{*response, file, std::move(*claim)};
}

}  // namespace update_core
