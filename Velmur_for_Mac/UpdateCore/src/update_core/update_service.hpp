#pragma once
// The settings application's self-updater front: decides when to look for a
// new version, fetches and verifies the signed feed, offers a newer version and,
// with the user's consent, downloads, stages and verifies it and hands over to
// the installation script before the application quits. It also shows the
// outcome of the previous installation once.
//
// Qt-free: alerts, quitting and the hourly timer go through UpdateUi, which the
// settings application implements. A check runs on a thread of its own that
// the service owns and joins; busy() and status() may be read from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "update_core/update_failure.hpp"
#include "update_core/update_manifest.hpp"
#include "update_core/update_policy.hpp"
#include "update_core/update_session.hpp"
#include "update_core/update_tools.hpp"

namespace update_core {

enum class UpdateFrequency { never, hourly, daily };
inline constexpr UpdateFrequency kUpdateFrequencies[] = {UpdateFrequency::never, UpdateFrequency::hourly,
                                                         UpdateFrequency::daily};
std::string_view rawValue(UpdateFrequency frequency);
std::optional<UpdateFrequency> updateFrequencyFromRawValue(std::string_view raw);

// What the service needs of the application.
class UpdateUi {
 public:
  virtual ~UpdateUi() = default;
  // A modal alert; the index of the chosen button (0 is the first, default
  // one). Called on the check's thread; the application shows it on its own.
  virtual int showAlert(const std::string& message, const std::string& informative,
                        const std::vector<std::string>& buttons) = 0;
  // Asks the application to quit (the installation script takes over).
  virtual void requestTerminate() = 0;
  // Calls tick every interval, the first time one interval from now, for as
  // long as the application runs.
  virtual void scheduleRepeating(std::chrono::seconds interval, std::function<void()> tick) = 0;
  // busy() or status() changed; may be called on the check's thread.
  virtual void stateChanged() {}
};

struct UpdateServiceConfig {
  std::string verificationKey = std::string(kUpdateSigningKeyBase64);
  UpdateSessionOptions session;
  UpdateTools tools = UpdateTools::installed();
  std::filesystem::path bundlePath;  // the running application bundle
  std::string executablePath;        // its executable, as /proc/<pid>/exe names it; empty when unknown
  std::optional<std::string> runningVersion;  // the bundle's short version text
  std::filesystem::path defaultsDir;  // the user-defaults folder; empty for the standard one
  // Free bytes of the volume that holds a path (statvfs unless replaced).
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> freeBytes;
  std::function<std::chrono::system_clock::time_point()> now;

  // The running application: /proc/self/exe inside ".../X.app/Contents/MacOS/",
  // its Info.plist's version.
  static UpdateServiceConfig forRunningApplication();
};

class UpdateService {
 public:
  // Reads and removes the installation result left by the last update.
  UpdateService(UpdateUi& ui, UpdateServiceConfig config);
  // Cancels a running check and waits for it.
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  bool busy() const;
  std::string status() const;

  // A check when one is due, then the hourly timer (made once).
  void start();
  // Starts an automatic check when the chosen frequency says one is due.
  void maybeCheck();
  // Starts a check unless one is running; returns at once.
  void check(bool interactive);
  // Waits until the current check (if any) has ended.
  void waitForCheck();

  // The body of a check; blocks. Never fails: the outcome is in status().
  void performCheck(bool interactive);
  // Download, staging, verification and hand-off of a verified record; blocks.
  [[nodiscard]] Result<void> install(const UpdateManifest& manifest);
  // Creates the staging folder, copies and verifies the package, extracts and
  // verifies the application; returns its path. On failure the folder goes,
  // unless it was there before (then nothing is staged and nothing removed).
  [[nodiscard]] static Result<std::filesystem::path> stagePackage(const std::filesystem::path& staging,
                                                                  const UpdateManifest& manifest,
                                                                  const std::filesystem::path& downloaded,
                                                                  const UpdateTools& tools);

 private:
  void set_state(std::optional<bool> busy, std::optional<std::string> status);
  Result<void> run_check(bool interactive);

  UpdateUi& ui_;
  UpdateServiceConfig config_;
  UpdatePolicy policy_;
  UpdateSession session_;
  mutable std::mutex mutex_;
  bool busy_ = false;
  std::string status_;
  bool timer_started_ = false;
  std::atomic<bool> cancelling_{false};
  std::thread check_thread_;
  std::shared_ptr<UpdateService*> alive_;  // the timer holds it weakly
};

}  // namespace update_core
