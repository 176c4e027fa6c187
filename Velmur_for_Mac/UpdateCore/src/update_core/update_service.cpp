/*
 * Runs the updater inside the application. It decides from stored settings when to check, fetches
 * and verifies the feed on a worker thread, and offers a newer version. On acceptance it downloads
 * and stages the package, then hands installation to a detached shell script before asking the UI
 * to terminate. busy_ and status_ are shared between the worker and callers under mutex_, and each
 * change is reported through ui_.stateChanged. Timer callbacks hold only a weak pointer to alive_,
 * and the destructor cancels session requests and joins the worker.
 */
#include "update_core/update_service.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "bundle/bundle.hpp"
#include "defaults/defaults_store.hpp"
#include "platform/file_copy.hpp"
#include "update_core/crypto.hpp"
#include "update_core/update_installation.hpp"
#include "update_core/update_package.hpp"
#include "update_core/url_parts.hpp"

extern char** environ;

namespace update_core {
namespace {

namespace fs = std::filesystem;
using SystemClock = std::chrono::system_clock;

// Keys in the settings store: the check frequency's raw value, the date of the last verified feed,
// and an install result read at startup.
constexpr std::string_view kFrequencyKey = "updateFrequency";
constexpr std::string_view kLastCheckKey = "lastUpdateCheck";
constexpr std::string_view kResultKey = "updateInstallResult";
// Feed bodies over 128 KiB fail with the too-large message passed to session_.get.
constexpr std::size_t kFeedBytesMax = 131072;
constexpr double kFeedTimeoutSeconds = 20;
// Spare room of 512 MiB added to the space install requires.
constexpr std::int64_t kSpareBytes = 536870912;

// An empty folder means the store's default location. If the store fails to open, callers get
// nothing and fall back to defaults.
std::optional<defaults::DefaultsStore> open_defaults(const fs::path& dir) {
  auto store = defaults::DefaultsStore::open(UpdatePolicy::bundleID,
                                             dir.empty() ? defaults::DefaultsStore::default_dir() : dir);
  if (!store) return std::nullopt;
  return std::move(*store);
}

// Space available to unprivileged processes: available blocks times fragment size.
Result<std::uint64_t> statvfs_free_bytes(const fs::path& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) {
    return fail_system(fmt::format("Could not read the volume of \"{}\": {}.", path.string(), std::strerror(errno)));
  }
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Written beside its final name and renamed, so the shell never reads half a script.
Result<void> write_script(const fs::path& path, const std::string& text) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return fail_system(fmt::format("Could not write \"{}\".", tmp.string()));
  }
  // Mode 0700 limits the script to its owner. The message is formatted before the cleanup, so
  // errno still describes the failed call.
  if (::chmod(tmp.c_str(), 0700) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    auto message = fmt::format("Could not write \"{}\": {}.", path.string(), std::strerror(errno));
    remove_quietly(tmp);
    return fail_system(message);
  }
  return {};
}

// Starts the shell in a session of its own and does not wait for it: setsid -f
// forks and returns at once, so only that short-lived helper is reaped here.
Result<void> launch_detached(const std::string& shell, const fs::path& script) {
  // argv points into args, so args must stay alive until posix_spawn returns.
  std::vector<std::string> args{"/usr/bin/setsid", "-f", shell, script.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The shell's standard streams go to /dev/null rather than this process's.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return fail_system(fmt::format("Could not start \"{}\": {}.", shell, std::strerror(err)));
  int status = 0;
  // Retries while waitpid is interrupted by a signal.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Any abnormal or nonzero exit of the setsid helper counts as a failed start.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail_system(fmt::format("Could not start \"{}\".", shell));
  }
  return {};
}

}  // namespace

// The raw values as stored; the trailing return covers a value outside the enum.
std::string_view rawValue(UpdateFrequency frequency) {
  switch (frequency) {
    case UpdateFrequency::never: return "never";
    case UpdateFrequency::hourly: return "hourly";
    case UpdateFrequency::daily: return "daily";
  }
  return "daily";
}

// Inverse of rawValue over kUpdateFrequencies; unknown text gives nothing.
std::optional<UpdateFrequency> updateFrequencyFromRawValue(std::string_view raw) {
  for (auto f : kUpdateFrequencies) {
    if (rawValue(f) == raw) return f;
  }
  return std::nullopt;
}

// Derives paths from /proc/self/exe: for X.app/Contents/MacOS/exe the bundle is X.app, and
// otherwise it is the executable's folder. If the link cannot be read, every field keeps its
// default. runningVersion stays empty when the bundle does not open.
UpdateServiceConfig UpdateServiceConfig::forRunningApplication() {
  UpdateServiceConfig config;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    config.executablePath = exe.string();
    fs::path macos = exe.parent_path();
    if (macos.filename() == "MacOS" && macos.parent_path().filename() == "Contents") {
      config.bundlePath = macos.parent_path().parent_path();
    } else {
      config.bundlePath = macos;
    }
    if (auto b = bundle::Bundle::open(config.bundlePath)) config.runningVersion = b->info_string("CFBundleShortVersionString");
  }
  return config;
}

// A key that does not decode leaves an empty key, so every verify then fails with the signature
// message.
UpdateService::UpdateService(UpdateUi& ui, UpdateServiceConfig config)
    : ui_(ui),
      config_(std::move(config)),
      policy_(UpdatePolicy::fromBase64Key(config_.verificationKey).value_or(UpdatePolicy({}))),
      session_(config_.session),
      alive_(std::make_shared<UpdateService*>(this)) {
  // Unset hooks fall back to statvfs and the system clock.
  if (!config_.freeBytes) config_.freeBytes = statvfs_free_bytes;
  if (!config_.now) config_.now = [] { return SystemClock::now(); };
  // A stored install result becomes the initial status and is removed, so it appears on one launch
  // only.
  if (auto store = open_defaults(config_.defaultsDir)) {
    if (auto result = store->string(kResultKey)) status_ = *result;
    (void)store->remove(kResultKey);
  }
}

// cancelling_ is set before cancelAll, so a check that fails from the cancellation reports
// "cancelled". Resetting alive_ stops timer callbacks from reaching this object, and the worker is
// joined before the members it uses are destroyed.
UpdateService::~UpdateService() {
  cancelling_.store(true);
  session_.cancelAll();
  alive_.reset();
  if (check_thread_.joinable()) check_thread_.join();
}

bool UpdateService::busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

std::string UpdateService::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// A nullopt argument leaves that field unchanged. The UI is notified after the lock is released,
// so the callback can read busy() and status().
void UpdateService::set_state(std::optional<bool> busy, std::optional<std::string> status) {
  {
    std::lock_guard lock(mutex_);
    if (busy) busy_ = *busy;
    if (status) status_ = std::move(*status);
  }
  ui_.stateChanged();
}

// Each call may check, but the hourly timer is scheduled only on the first call.
void UpdateService::start() {
  maybeCheck();
  if (timer_started_) return;
  timer_started_ = true;
  std::weak_ptr<UpdateService*> weak = alive_;
  ui_.scheduleRepeating(std::chrono::seconds(3600), [weak] {
    if (auto service = weak.lock()) (*service)->maybeCheck();
  });
}

// A missing store or key means daily, and so does any value other than "never" or "hourly". A
// check runs when no last date is stored or the interval has passed; with daily and a last check
// 23 hours ago, nothing happens.
void UpdateService::maybeCheck() {
  auto store = open_defaults(config_.defaultsDir);
  std::string frequency = "daily";
  std::optional<SystemClock::time_point> last;
  if (store) {
    frequency = store->string(kFrequencyKey).value_or("daily");
    last = store->date(kLastCheckKey);
  }
  if (frequency == "never") return;
  const auto interval = frequency == "hourly" ? std::chrono::seconds(3600) : std::chrono::seconds(86400);
  if (!last || config_.now() - *last >= interval) check(false);
}

// Setting busy under the lock makes concurrent calls return early. The worker owns the check until
// performCheck clears busy.
void UpdateService::check(bool interactive) {
  {
    std::lock_guard lock(mutex_);
    if (busy_) return;
    busy_ = true;
    status_ = "Checking for updates...";
  }
  ui_.stateChanged();
  // The earlier check has ended (busy was false); its thread only needs joining.
  if (check_thread_.joinable()) check_thread_.join();
  check_thread_ = std::thread([this, interactive] { performCheck(interactive); });
}

void UpdateService::waitForCheck() {
  if (check_thread_.joinable()) check_thread_.join();
}

// The failure text depends on whether the destructor is cancelling, and only interactive checks
// get an alert. busy is cleared on every path.
void UpdateService::performCheck(bool interactive) {
  auto outcome = run_check(interactive);
  if (!outcome) {
    if (cancelling_.load()) {
      set_state(std::nullopt, "Update check cancelled.");
    } else {
      set_state(std::nullopt, "Update check failed: " + outcome.error().localizedDescription());
      if (interactive) ui_.showAlert("Could Not Update Velmur", outcome.error().localizedDescription(), {"OK"});
    }
  }
  set_state(false, std::nullopt);
}

Result<void> UpdateService::run_check(bool interactive) {
  (void)interactive;  // an offer is shown to automatic and interactive checks alike
  // The response and its final address are checked before the body is decoded, and the record is
  // verified before anything it says is used.
  auto feed = session_.get(UpdatePolicy::manifestURL(), {"User-Agent: Velmur for Mac updater"},
                           kFeedTimeoutSeconds, kFeedBytesMax, "The update feed is too large.");
  if (!feed) return std::unexpected(feed.error());
  if (auto ok = validateResponse(feed->response); !ok) return ok;
  auto manifest = UpdateManifest::decode(feed->body);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto ok = policy_.verify(*manifest); !ok) return ok;
  // The last check date is stored only after a verified feed, so a failed check comes due again on
  // the next timer tick.
  if (auto store = open_defaults(config_.defaultsDir)) (void)store->set_date(kLastCheckKey, config_.now());

  // Without a known running version, "0" makes any valid feed version newer.
  const std::string running = config_.runningVersion.value_or("0");
  if (!UpdatePolicy::newer(manifest->version, running)) {
    set_state(std::nullopt, "Velmur for Mac is up to date.");
    return {};
  }
  set_state(std::nullopt, fmt::format("Version {} is available.", manifest->version));
  int answer = ui_.showAlert(
      fmt::format("Velmur {} Is Available", manifest->version),
      manifest->notes +
          "\n\nInstall this signed and notarized update? This settings app will close and reopen. VoiceOver can keep "
          "speaking; restart VoiceOver afterward when convenient.",
      {"Install", "Not Now"});
  // Index 0 is the first button, Install; any other answer ends the check successfully.
  if (answer != 0) return {};
  return install(*manifest);
}

Result<fs::path> UpdateService::stagePackage(const fs::path& staging, const UpdateManifest& manifest,
                                             const fs::path& downloaded, const UpdateTools& tools) {
  // mkdir fails when the path exists, so an existing folder is never reused.
  if (::mkdir(staging.c_str(), 0700) != 0) {
    return fail_system(fmt::format("Could not create \"{}\": {}.", staging.string(), std::strerror(errno)));
  }
  // From here the folder is the one this call made, so a failure removes it;
  // a folder that stood there before is never touched.
  auto staged = [&]() -> Result<fs::path> {
    const fs::path copy = staging / manifest.fileName;
    // Our own copy: std::filesystem's reports a full disk as "Input/output error".
    if (auto copied = platform::file_copy::copy_regular_file(downloaded, copy); !copied) {
      return fail_system(
          fmt::format("Could not copy the update to \"{}\": {}.", copy.string(), copied.error().code.message()));
    }
    // The copy inside the new folder is the file that gets verified, so the bytes extracted are
    // the ones that were checked.
    if (auto ok = UpdatePolicy::verifyPackage(copy, manifest); !ok) return std::unexpected(ok.error());
    return UpdatePackage::extract(copy, staging / "extract", manifest.version, tools);
  }();
  if (!staged) remove_quietly(staging);
  return staged;
}

Result<void> UpdateService::install(const UpdateManifest& manifest) {
  // Requires the running bundle to be named appName, in a folder this user can write, and a known
  // executable path.
  const fs::path bundle = config_.bundlePath;
  const fs::path folder = bundle.parent_path();
  if (bundle.filename() != UpdatePolicy::appName || folder.empty() || ::access(folder.c_str(), W_OK) != 0 ||
      config_.executablePath.empty()) {
    return fail_invalid("Move Velmur to a writable Applications folder before updating it.");
  }
  auto free_bytes = config_.freeBytes(bundle);
  if (!free_bytes) return std::unexpected(free_bytes.error());
  // Expects a verified manifest, which bounds size to 1 GiB. The space needed is four package
  // sizes plus kSpareBytes and must be strictly below the free space: a 100 MiB package needs 912
  // MiB.
  const auto needed = static_cast<std::uint64_t>(4 * manifest.size + kSpareBytes);
  if (!(needed < *free_bytes)) return fail_invalid("There is not enough free space to stage this update safely.");

  set_state(std::nullopt, fmt::format("Downloading version {}...", manifest.version));
  // The signed address must parse, and download receives the signed size.
  if (!split_url(manifest.downloadUrl)) return fail_invalid("The signed download address is invalid.");
  auto download = session_.download(manifest.downloadUrl, manifest.size);
  if (!download) return std::unexpected(download.error());
  // From here on, every exit removes the download's claim.
  if (auto ok = validateResponse(download->response); !ok) {
    download->claim.remove();
    return ok;
  }

  // A fresh UUID name under the temporary folder, which stagePackage then creates.
  const fs::path staging = fs::temp_directory_path() / ("VelmurMacUpdate-" + make_uuid());
  set_state(std::nullopt, "Verifying update...");
  auto app = stagePackage(staging, manifest, download->file, config_.tools);
  if (!app) {
    download->claim.remove();
    return std::unexpected(app.error());
  }

  UpdateInstallation installation(bundle, *app, staging, manifest.version, static_cast<std::int32_t>(::getpid()),
                                  config_.executablePath, true, std::string(UpdatePolicy::bundleID));
  installation.tools = config_.tools;
  // Produces the script text, writes it into the staging folder and launches it detached. Any
  // failure removes both the staging folder and the download.
  auto handed_over = [&]() -> Result<void> {
    auto text = installation.script();
    if (!text) return std::unexpected(text.error());
    const fs::path script = staging / "install-update.zsh";
    if (auto ok = write_script(script, *text); !ok) return ok;
    return launch_detached(config_.tools.zsh, script);
  }();
  if (!handed_over) {
    remove_quietly(staging);
    download->claim.remove();
    return handed_over;
  }
  // On success the staging folder is left in place for the running script, and the UI is asked to
  // terminate.
  ui_.requestTerminate();
  download->claim.remove();
  return {};
}

}  // namespace update_core
