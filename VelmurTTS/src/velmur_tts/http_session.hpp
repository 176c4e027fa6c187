#pragma once
// HTTPS transfers for the model store over the shared client (platform/http):
// HTTPS only, up to 5 redirects, bounded sizes, time-outs for connecting and
// for a stalled transfer, resumable downloads by range request, progress
// through the transfer callback, stop tokens.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

namespace velmur_tts {

struct HttpSessionConfig {
  // A PEM file of the certificate authorities to trust instead of the system's.
  std::filesystem::path caFile;
  long connectTimeoutSeconds = 30;
  // A transfer that moves no byte for this long fails.
  long stallTimeoutSeconds = 60;
};

class HttpSession {
 public:
  // The process's session (the model store uses it).
  static HttpSession& shared();

  void configure(HttpSessionConfig config);
  HttpSessionConfig config() const;

  struct DataResponse {
    long status = 0;
    std::string body;
  };
  // Fetches a whole resource into memory; more than maxBytes is a TransportError.
  DataResponse data(const std::string& url, std::size_t maxBytes, std::stop_token stop = {});

  struct DownloadResponse {
    long status = 0;
    bool tooLong = false;  // the body would have passed maxBytes; the file is removed
  };
  // Downloads into file. A file left by an interrupted transfer is continued
  // with a range request; a server that ignores the range starts it afresh.
  // On a non-2xx status the body is not written. onBytes gets the file's size
  // so far. Throws TransportError (the partial file stays for a later resume)
  // and CancellationError.
  DownloadResponse download(const std::string& url, const std::filesystem::path& file,
                            std::int64_t maxBytes,
                            const std::function<void(std::int64_t)>& onBytes,
                            std::stop_token stop = {});

 private:
  mutable std::mutex mutex_;
  HttpSessionConfig config_;
};

}  // namespace velmur_tts
