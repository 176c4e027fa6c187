#include "velmur_tts/http_session.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "velmur_tts/velmur_error.hpp"

namespace velmur_tts {
namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

Easy makeEasy(const std::string& url, const HttpSessionConfig& config, char* errorBuffer) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Easy easy(curl_easy_init());
  if (!easy) throw TransportError(fmt::format("{}: cannot start a transfer", url));
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Model files are trusted only through their digests, but the manifest that
  // names the digests must come over an authenticated channel.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, config.connectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, config.stallTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "VelmurTTS");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  if (!config.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, config.caFile.c_str());
  errorBuffer[0] = '\0';
  return easy;
}

std::string transferMessage(const std::string& url, CURLcode code, const char* errorBuffer) {
  return fmt::format("{}: {}", url, errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code));
}

struct DataState {
  std::string body;
  std::size_t maxBytes;
  bool tooLong = false;
  std::stop_token stop;
};

std::size_t writeData(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
  auto* s = static_cast<DataState*>(user);
  const std::size_t n = size * nmemb;
  if (s->body.size() + n > s->maxBytes) {
    s->tooLong = true;
    return 0;
  }
  s->body.append(ptr, n);
  return n;
}

int stopCheck(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<DataState*>(user)->stop.stop_requested() ? 1 : 0;
}

struct DownloadState {
  CURL* curl = nullptr;
  std::filesystem::path file;
  std::int64_t offset = 0;  // bytes already in the file before this transfer
  std::int64_t written = 0;
  std::int64_t maxBytes = 0;
  bool decided = false;  // status known, file opened (or body discarded)
  bool success = false;
  bool tooLong = false;
  bool fileFailed = false;
  std::size_t discarded = 0;
  std::unique_ptr<std::FILE, FileCloser> out;
  const std::function<void(std::int64_t)>* onBytes = nullptr;
  std::int64_t reported = -1;
  std::stop_token stop;

  bool decide() {
    decided = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    success = status >= 200 && status <= 299;
    if (!success) return true;
    // Only a partial-content answer continues the file; anything else is the
    // whole resource from its first byte.
    const bool append = status == 206 && offset > 0;
    if (!append) offset = 0;
    out.reset(std::fopen(file.c_str(), append ? "ab" : "wb"));
    if (!out) fileFailed = true;
    return !fileFailed;
  }
};

std::size_t writeFile(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
  auto* s = static_cast<DownloadState*>(user);
  const std::size_t n = size * nmemb;
  if (!s->decided && !s->decide()) return 0;
  if (!s->success) {
    // An error page is not kept; a huge one is cut short.
    s->discarded += n;
    return s->discarded > (1u << 20) ? 0 : n;
  }
  if (s->offset + s->written + static_cast<std::int64_t>(n) > s->maxBytes) {
    s->tooLong = true;
    return 0;
  }
  if (std::fwrite(ptr, 1, n, s->out.get()) != n) {
    s->fileFailed = true;
    return 0;
  }
  s->written += static_cast<std::int64_t>(n);
  return n;
}

int downloadProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<DownloadState*>(user);
  if (s->stop.stop_requested()) return 1;
  const std::int64_t bytes = s->offset + s->written;
  if (s->success && s->onBytes && *s->onBytes && bytes != s->reported) {
    s->reported = bytes;
    (*s->onBytes)(bytes);
  }
  return 0;
}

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
  char errorBuffer[CURL_ERROR_SIZE];
  Easy easy = makeEasy(url, config(), errorBuffer);
  DataState state{.body = {}, .maxBytes = maxBytes, .tooLong = false, .stop = std::move(stop)};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stopCheck);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &state);
  const CURLcode code = curl_easy_perform(c);
  if (code == CURLE_ABORTED_BY_CALLBACK) throw CancellationError();
  if (state.tooLong) {
    throw TransportError(fmt::format("{}: the response is longer than {} bytes", url, maxBytes));
  }
  if (code != CURLE_OK) throw TransportError(transferMessage(url, code, errorBuffer));
  DataResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(state.body);
  return response;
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

    char errorBuffer[CURL_ERROR_SIZE];
    Easy easy = makeEasy(url, config(), errorBuffer);
    CURL* c = easy.get();
    DownloadState state;
    state.curl = c;
    state.file = file;
    state.offset = existing;
    state.maxBytes = maxBytes;
    state.onBytes = &onBytes;
    state.stop = stop;
    const std::string range = fmt::format("{}-", existing);
    if (existing > 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeFile);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, downloadProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &state);
    const CURLcode code = curl_easy_perform(c);

    DownloadResponse response;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    if (code == CURLE_OK && !state.decided) state.decide();  // an empty body
    const bool closeFailed = state.out && std::fclose(state.out.release()) != 0;

    if (code == CURLE_ABORTED_BY_CALLBACK) throw CancellationError();
    if (state.tooLong) {
      std::filesystem::remove(file, ec);
      response.tooLong = true;
      return response;
    }
    if (state.fileFailed || closeFailed) {
      throw TransportError(fmt::format("{}: cannot write {}", url, file.string()));
    }
    if (code != CURLE_OK) throw TransportError(transferMessage(url, code, errorBuffer));
    // The range lies past the end: the leftover is not a prefix of this file.
    if (response.status == 416 && existing > 0 && attempt == 0) {
      std::filesystem::remove(file, ec);
      continue;
    }
    if (state.success && onBytes) onBytes(state.offset + state.written);
    return response;
  }
}

}  // namespace velmur_tts
