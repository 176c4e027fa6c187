#include "velmur_tts/http_session.hpp"

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "platform/http_client.hpp"
#include "velmur_tts/velmur_error.hpp"

namespace velmur_tts {
namespace {

namespace http = platform::http;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The model store's policy: HTTPS only (model files are trusted through their
// digests, but the manifest that names the digests must come over an
// authenticated channel), up to 5 redirects to any https address.
http::Policy policyOf(const HttpSessionConfig& config) {
  http::Policy policy;
  if (!config.caFile.empty()) policy.ca_file = config.caFile;
  policy.connect_timeout_seconds = config.connectTimeoutSeconds;
  policy.stall_timeout_seconds = config.stallTimeoutSeconds;
  policy.redirects_max = 5;
  policy.user_agent = "VelmurTTS";
  return policy;
}

// An answer that is still a redirect once the limit is reached is a transport
// failure, as when the library followed them.
[[noreturn]] void throwTransport(const std::string& url, const http::Error& error) {
  throw TransportError(fmt::format("{}: {}", url, error.message));
}

void checkRedirect(const std::string& url, const http::Response& response) {
  if (response.redirect) throw TransportError(fmt::format("{}: more than 5 redirects", url));
}

// The whole body in memory, whatever the status.
struct DataBody : http::Body {
  std::string body;
  bool begin(long) override { return true; }
  bool write(std::string_view bytes) override {
    body.append(bytes);
    return true;
  }
};

struct FileBody : http::Body {
  std::filesystem::path file;
  std::int64_t offset = 0;  // bytes already in the file before this transfer
  std::int64_t written = 0;
  bool success = false;
  bool fileFailed = false;
  std::unique_ptr<std::FILE, FileCloser> out;
  const std::function<void(std::int64_t)>* onBytes = nullptr;
  std::int64_t reported = -1;

  bool begin(long status) override {
    success = status >= 200 && status <= 299;
    // An error page is not read: its status is the answer, and its length
    // never counts against the file's size.
    if (!success) return false;
    // Only a partial-content answer continues the file; anything else is the
    // whole resource from its first byte.
    const bool append = status == 206 && offset > 0;
    if (!append) offset = 0;
    out.reset(std::fopen(file.c_str(), append ? "ab" : "wb"));
    if (!out) fileFailed = true;
    return !fileFailed;
  }

  bool write(std::string_view bytes) override {
    if (std::fwrite(bytes.data(), 1, bytes.size(), out.get()) != bytes.size()) {
      fileFailed = true;
      return false;
    }
    written += static_cast<std::int64_t>(bytes.size());
    return true;
  }

  bool progress(long, std::int64_t, std::int64_t) override {
    const std::int64_t bytes = offset + written;
    if (success && onBytes && *onBytes && bytes != reported) {
      reported = bytes;
      (*onBytes)(bytes);
    }
    return true;
  }
};

}  // namespace

HttpSession& HttpSession::shared() {
  static HttpSession session;
  return session;
}

void HttpSession::configure(HttpSessionConfig config) {
  std::lock_guard lock(mutex_);
  config_ = std::move(config);
}

HttpSessionConfig HttpSession::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

HttpSession::DataResponse HttpSession::data(const std::string& url, std::size_t maxBytes,
                                            std::stop_token stop) {
  DataBody body;
  const http::Request request{.url = url,
                              .body_bytes_max = static_cast<std::int64_t>(maxBytes),
                              .cancelled = [&stop] { return stop.stop_requested(); }};
  auto got = http::get(policyOf(config()), request, body);
  if (!got) {
    if (got.error().kind == http::Error::Kind::cancelled) throw CancellationError();
    if (got.error().kind == http::Error::Kind::too_large) {
      throw TransportError(fmt::format("{}: the response is longer than {} bytes", url, maxBytes));
    }
    throwTransport(url, got.error());
  }
  checkRedirect(url, *got);
  return DataResponse{.status = got->status, .body = std::move(body.body)};
}

HttpSession::DownloadResponse HttpSession::download(
    const std::string& url, const std::filesystem::path& file, std::int64_t maxBytes,
    const std::function<void(std::int64_t)>& onBytes, std::stop_token stop) {
  for (int attempt = 0;; ++attempt) {
    std::error_code ec;
    std::int64_t existing = 0;
    if (std::filesystem::is_regular_file(file, ec)) {
      existing = static_cast<std::int64_t>(std::filesystem::file_size(file, ec));
      if (ec) existing = 0;
    }
    // A leftover as long as the whole file cannot be continued: start afresh.
    if (existing >= maxBytes || attempt > 0) existing = 0;

    FileBody body;
    body.file = file;
    body.offset = existing;
    body.onBytes = &onBytes;
    const http::Request request{.url = url,
                                .resume_from = existing,
                                .body_bytes_max = maxBytes,
                                .cancelled = [&stop] { return stop.stop_requested(); }};
    auto got = http::get(policyOf(config()), request, body);
    const bool closeFailed = body.out && std::fclose(body.out.release()) != 0;

    if (!got && got.error().kind == http::Error::Kind::cancelled) throw CancellationError();
    if (!got && got.error().kind == http::Error::Kind::too_large) {
      std::filesystem::remove(file, ec);
      return DownloadResponse{.status = 0, .tooLong = true};
    }
    if (body.fileFailed || closeFailed) {
      throw TransportError(fmt::format("{}: cannot write {}", url, file.string()));
    }
    if (!got) throwTransport(url, got.error());
    checkRedirect(url, *got);
    DownloadResponse response{.status = got->status, .tooLong = false};
    // The range lies past the end: the leftover is not a prefix of this file.
    if (response.status == 416 && existing > 0 && attempt == 0) {
      std::filesystem::remove(file, ec);
      continue;
    }
    if (body.success && onBytes) onBytes(body.offset + body.written);
    return response;
  }
}

}  // namespace velmur_tts
