#pragma once
// Every network request of the updater (platform/http). Each redirect is
// followed only when the policy admits its address (redirectAllowed),
// otherwise the transfer ends with the redirect response itself, which the
// response check then refuses. Nothing is cached or stored.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/abandoned.hpp"
#include "update_core/update_failure.hpp"
#include "update_core/update_policy.hpp"

namespace update_core {

struct UpdateSessionOptions {
  // A PEM file of certificate authorities to trust instead of the system's.
  std::optional<std::filesystem::path> caFile;
  // libcurl CONNECT_TO entries ("host:443:127.0.0.1:8443"): tests reach the
  // release hosts on a loopback server without changing any address.
  std::vector<std::string> connectTo;
  double requestTimeoutSeconds = 30;   // no byte for this long ends a transfer
  double resourceTimeoutSeconds = 600;  // the longest any transfer may take
};

class UpdateSession {
 public:
  explicit UpdateSession(UpdateSessionOptions options = {});
  ~UpdateSession();
  UpdateSession(const UpdateSession&) = delete;
  UpdateSession& operator=(const UpdateSession&) = delete;

  struct DataResult {
    UpdateResponse response;
    std::string body;
  };
  // GET into memory. A body longer than bodyBytesMax fails with tooLargeMessage
  // as soon as the byte past the limit arrives.
  [[nodiscard]] Result<DataResult> get(const std::string& url, const std::vector<std::string>& headers,
                                       double timeoutSeconds, std::size_t bodyBytesMax,
                                       const std::string& tooLargeMessage);

  // GET into a new private temporary file, which the result names: in the
  // temporary folder, "Velmur-download-<pid>-<16 hex digits>", claimed for as
  // long as the result lives (the caller removes it), so that the download
  // files updaters killed meanwhile left, which every download removes first,
  // are told from the ones still in use. More than maximumBytes written or
  // announced cancels the transfer (the file is then removed and the error is
  // the cancellation).
  struct DownloadResult {
    UpdateResponse response;
    std::filesystem::path file;
    base::ClaimedFile claim;
  };
  [[nodiscard]] Result<DownloadResult> download(const std::string& url, std::int64_t maximumBytes);

  // Ends every running transfer of this session with the cancellation error.
  void cancelAll() { cancelled_.store(true); }

  static constexpr std::string_view kCancelledMessage = "The update transfer was cancelled.";

 private:
  struct Transfer;
  Result<UpdateResponse> perform(const std::string& url, Transfer& transfer, const std::vector<std::string>& headers,
                                 double timeoutSeconds, std::int64_t bodyBytesMax);
  UpdateSessionOptions options_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace update_core
