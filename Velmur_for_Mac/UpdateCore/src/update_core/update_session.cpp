#include "update_core/update_session.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace update_core {
namespace {

constexpr int kRedirectsMax = 16;

void ensure_curl() {
  static const CURLcode ready = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)ready;
}

}  // namespace

struct UpdateSession::Transfer {
  // Memory body (get) or file (download).
  std::string body;
  std::size_t body_bytes_max = 0;
  int fd = -1;
  std::int64_t written = 0;
  std::int64_t maximum = -1;  // download limit; -1 for none
  bool too_large = false;
  bool over_limit = false;
  bool refused_status = false;  // a non-2xx answer: its body is not read
  CURL* handle = nullptr;
  const std::atomic<bool>* cancelled = nullptr;

  void reset() {
    body.clear();
    written = 0;
    if (fd >= 0) {
      (void)::ftruncate(fd, 0);
      (void)::lseek(fd, 0, SEEK_SET);
    }
  }

  static size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // The status is known before the first byte of the body: the body of a
    // refused answer (an error page, a redirect) never counts against a limit.
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      t->refused_status = true;
      return 0;
    }
    if (t->fd < 0) {
      if (t->body.size() + n > t->body_bytes_max) {
        t->too_large = true;
        return 0;
      }
      t->body.append(data, n);
      return n;
    }
    if (t->maximum >= 0 && t->written + static_cast<std::int64_t>(n) > t->maximum) {
      t->over_limit = true;  // stop at the cap: nothing past it is written
      return 0;
    }
    std::size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(t->fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return 0;
      done += static_cast<std::size_t>(w);
    }
    t->written += static_cast<std::int64_t>(n);
    return n;
  }

  static int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancelled != nullptr && t->cancelled->load()) return 1;
    // An announced total past the limit cancels before the body arrives; an
    // unannounced total (0 here) does not.
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299 && t->maximum >= 0 && (total > t->maximum || now > t->maximum)) {
      t->over_limit = true;
      return 1;
    }
    return 0;
  }
};

UpdateSession::UpdateSession(UpdateSessionOptions options) : options_(std::move(options)) { ensure_curl(); }
UpdateSession::~UpdateSession() = default;

Result<UpdateResponse> UpdateSession::perform(const std::string& first_url, Transfer& t,
                                              const std::vector<std::string>& headers, double timeoutSeconds) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail_system("The update request could not be created.");
  curl_slist* header_list = nullptr;
  for (const auto& h : headers) header_list = curl_slist_append(header_list, h.c_str());
  curl_slist* connect_to = nullptr;
  for (const auto& c : options_.connectTo) connect_to = curl_slist_append(connect_to, c.c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> free_headers(header_list, &curl_slist_free_all);
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> free_connect(connect_to, &curl_slist_free_all);

  CURL* c = curl.get();
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list);
  if (connect_to != nullptr) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to);
  if (options_.caFile) curl_easy_setopt(c, CURLOPT_CAINFO, options_.caFile->c_str());
  const long idle = static_cast<long>(std::max(1.0, timeoutSeconds));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, idle);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, idle);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options_.resourceTimeoutSeconds));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  t.cancelled = &cancelled_;
  t.handle = c;

  std::string url = first_url;
  for (int hop = 0;; ++hop) {
    t.reset();
    t.refused_status = false;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_WRITE_ERROR && t.refused_status) rc = CURLE_OK;  // stopped on purpose
    if (t.too_large) return std::unexpected(UpdateFailure{});  // the caller names it
    if (t.over_limit || cancelled_.load() || rc == CURLE_ABORTED_BY_CALLBACK) {
      return fail_system(std::string(kCancelledMessage));
    }
    if (rc != CURLE_OK) {
      return fail_system(fmt::format("The update server could not be reached: {}.",
                                     error[0] != '\0' ? error : curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    UpdateResponse response{.is_http = true, .status_code = status,
                            .url = effective != nullptr ? std::optional<std::string>(effective) : std::nullopt};
    const char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    if (status >= 300 && status <= 399 && next != nullptr && hop < kRedirectsMax &&
        redirectAllowed(std::string(next))) {
      url = next;
      continue;
    }
    return response;
  }
}

Result<UpdateSession::DataResult> UpdateSession::get(const std::string& url, const std::vector<std::string>& headers,
                                                     double timeoutSeconds, std::size_t bodyBytesMax,
                                                     const std::string& tooLargeMessage) {
  Transfer t;
  t.body_bytes_max = bodyBytesMax;
  auto response = perform(url, t, headers, timeoutSeconds);
  if (t.too_large) return fail_invalid(tooLargeMessage);
  if (!response) return std::unexpected(response.error());
  return DataResult{*response, std::move(t.body)};
}

Result<UpdateSession::DownloadResult> UpdateSession::download(const std::string& url, std::int64_t maximumBytes) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "Velmur-download-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail_system(fmt::format("Could not create a download file: {}.", std::strerror(errno)));
  Transfer t;
  t.fd = fd;
  t.maximum = maximumBytes;
  auto response = perform(url, t, {}, options_.requestTimeoutSeconds);
  ::close(fd);
  if (!response) {
    ::unlink(tmpl.c_str());
    return std::unexpected(response.error());
  }
  return DownloadResult{*response, tmpl};
}

}  // namespace update_core
