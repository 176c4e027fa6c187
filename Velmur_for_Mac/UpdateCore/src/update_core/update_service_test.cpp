/*
 * Tests the update service at two levels. ServiceTest covers scheduling, the one-time installation
 * result and staging failures with an offline configuration whose connection is refused at once.
 * UpdateEndToEnd serves a signed feed and a zipped, code-signed release from a loopback HTTPS
 * server, then follows a check through consent, download, verification, hand-off and the
 * installation script's result. FakeUi stands in for the application and records alerts,
 * terminations and scheduled ticks. Each test runs with its own TMPDIR and XDG_CONFIG_HOME under a
 * temporary folder, so the defaults store and any leftover files can be inspected after the
 * service is done.
 */
#include "update_core/update_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/abandoned.hpp"
#include "codesign/testing/fake_app.hpp"
#include "defaults/defaults_store.hpp"
#include "platform/digest.hpp"
#include "update_core/crypto.hpp"
#include "update_core/testing/signer.hpp"
#include "velmur_testing/https_server.hpp"
#include "velmur_testing/small_tmpfs.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace update_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using codesign::testing::FakeApp;
using codesign::testing::KeyPair;
using codesign::testing::write_file;
using SystemClock = std::chrono::system_clock;

// Answers every alert with answer instead of showing it: 0 accepts the first (default) button, and
// 1 picks the second, which the tests use as "Not Now".
class FakeUi : public UpdateUi {
 public:
  int answer = 0;
  // Guards alerts and terminations, which the service writes from the check's thread; tests read
  // them only after waitForCheck or after the service is gone.
  std::mutex mutex;
  std::vector<std::string> alerts;  // message + "|" + informative
  int terminations = 0;
  // Keeps every scheduled callback so a test can fire the timer by hand, even after the service
  // that scheduled it has been destroyed.
  std::vector<std::function<void()>> ticks;

  int showAlert(const std::string& message, const std::string& informative, const std::vector<std::string>&) override {
    std::lock_guard lock(mutex);
    alerts.push_back(message + "|" + informative);
    return answer;
  }
  void requestTerminate() override {
    std::lock_guard lock(mutex);
    ++terminations;
  }
  void scheduleRepeating(std::chrono::seconds interval, std::function<void()> tick) override {
    // Every timer the service asks for is expected to repeat hourly.
    EXPECT_EQ(interval, 3600s);
    ticks.push_back(std::move(tick));
  }
};

// A private folder per test, used as TMPDIR and XDG_CONFIG_HOME, so staging
// folders, downloads and user defaults can be checked and are never shared.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "tmp");
    // Saves TMPDIR so TearDown can restore it; XDG_CONFIG_HOME is not saved and is simply unset
    // afterwards.
    saved_tmpdir_ = ::getenv("TMPDIR") ? std::optional<std::string>(::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // Opens the defaults domain the policy uses; because XDG_CONFIG_HOME points into the test
  // folder, values written here are the ones the service reads.
  defaults::DefaultsStore store() { return defaults::DefaultsStore::open(UpdatePolicy::bundleID).value(); }

  UpdateServiceConfig offline_config() {
    UpdateServiceConfig c;
    // Connection refused at once: a started check ends quickly with a failure.
    c.session.connectTo = {std::string(UpdatePolicy::releaseHost) + ":443:127.0.0.1:1"};
    // A fixed clock makes due checks and stored check times compare exactly against now_.
    c.now = [this] { return now_; };
    c.runningVersion = "1.0";
    return c;
  }

  velmur::testing::TempDir temp_{"update-service"};
  fs::path root_ = temp_.path();
  std::optional<std::string> saved_tmpdir_;
  // The fixed instant the fake clock returns; the cases place lastUpdateCheck at now_ minus an
  // age.
  SystemClock::time_point now_ = SystemClock::time_point(std::chrono::seconds(1'900'000'000));
};

// A due check shows up as a failure status, because the offline connection cannot succeed; a check
// that is not due leaves the status empty. For example, "daily" with the last check 86399 s ago is
// not due, while 86400 s is. Unknown text counts as daily: 3600 s is not due.
TEST_F(ServiceTest, ChecksWhenTheChosenFrequencySaysOneIsDue) {
  struct Case {
    std::string name;
    std::optional<std::string> frequency;
    std::optional<std::chrono::seconds> last_age;
    bool due;
  } cases[] = {
      {"never checked, daily by default", std::nullopt, std::nullopt, true},
      {"daily, 1 s short", "daily", 86399s, false},
      {"daily, exactly one day", "daily", 86400s, true},
      {"hourly, 1 s short", "hourly", 3599s, false},
      {"hourly, exactly one hour", "hourly", 3600s, true},
      {"unknown text is daily", "weekly", 3600s, false},
      {"unknown text is daily, due", "weekly", 86400s, true},
      {"never", "never", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store keeps its values across iterations, so both keys are cleared before each case sets
    // its own.
    auto s = store();
    (void)s.remove("updateFrequency");
    (void)s.remove("lastUpdateCheck");
    if (c.frequency) {
      ASSERT_TRUE(s.set_string("updateFrequency", *c.frequency));
    }
    if (c.last_age) {
      ASSERT_TRUE(s.set_date("lastUpdateCheck", now_ - *c.last_age));
    }
    FakeUi ui;
    UpdateService service(ui, offline_config());
    service.maybeCheck();
    service.waitForCheck();
    EXPECT_EQ(service.status().starts_with("Update check failed: "), c.due) << service.status();
    EXPECT_FALSE(service.busy());
    // maybeCheck starts a non-interactive check, so its failure reaches only status() and never an
    // alert.
    EXPECT_TRUE(ui.alerts.empty()) << "an automatic check that fails shows no alert";
    // A failed check leaves the last check time as it was.
    EXPECT_EQ(s.date("lastUpdateCheck").has_value(), c.last_age.has_value());
  }
}

// Two calls to start make a single timer. Firing that timer with "never" chosen starts no check,
// so the status stays empty. An interactive check still runs and ends in a failure alert, and the
// second check() while the first is busy adds no second alert.
TEST_F(ServiceTest, StartMakesOneTimerAndCheckNowWorksEvenWithNever) {
  ASSERT_TRUE(store().set_string("updateFrequency", "never"));
  FakeUi ui;
  {
    UpdateService service(ui, offline_config());
    service.start();
    service.start();
    EXPECT_EQ(ui.ticks.size(), 1u);
    // Fires the hourly tick by hand; waitForCheck returns at once when no check was started.
    ui.ticks[0]();
    service.waitForCheck();
    EXPECT_EQ(service.status(), "");

    service.check(true);
    service.check(true);  // ignored while busy
    service.waitForCheck();
    EXPECT_TRUE(service.status().starts_with("Update check failed: "));
    ASSERT_EQ(ui.alerts.size(), 1u);
    EXPECT_TRUE(ui.alerts[0].starts_with("Could Not Update Velmur|"));
  }
  ui.ticks[0]();  // after the service is gone: nothing happens
}

// The constructor reads updateInstallResult into the status and removes it from the store, so only
// the first service built afterwards reports it.
TEST_F(ServiceTest, TheLastInstallationResultIsShownOnce) {
  ASSERT_TRUE(store().set_string("updateInstallResult", "Version 2.0 was installed."));
  FakeUi ui;
  {
    UpdateService first(ui, offline_config());
    EXPECT_EQ(first.status(), "Version 2.0 was installed.");
  }
  EXPECT_FALSE(store().contains("updateInstallResult"));
  UpdateService second(ui, offline_config());
  EXPECT_EQ(second.status(), "");
}

// Staging onto a file system that fills up names the cause (skipped where the
// system allows no unprivileged namespaces).
TEST_F(ServiceTest, StagingOntoAFullDiskSaysNoSpace) {
  // 200000 bytes cannot fit on a 64 KiB file system, so copying into the staging folder must fail
  // for lack of space.
  const fs::path downloaded = temp_.write("download", std::string(200000, 'z'));
  fs::create_directories(root_ / "small");
  UpdateManifest manifest;
  manifest.fileName = "Velmur-for-Mac.zip";
  // Returns no message when the small tmpfs cannot be mounted; the test is then skipped, not
  // failed.
  auto message = velmur::testing::run_on_small_tmpfs(root_ / "small", 64 * 1024, [&] {
    // Default tools are enough here, because the copy fails before anything needs a tool.
    auto staged = UpdateService::stagePackage(root_ / "small/staging", manifest, downloaded, UpdateTools{});
    return staged ? std::string("staged") : staged.error().message;
  });
  if (!message) GTEST_SKIP() << "no unprivileged user and mount namespaces here";
  EXPECT_EQ(*message, fmt::format("Could not copy the update to \"{}\": No space left on device.",
                                  (root_ / "small/staging/Velmur-for-Mac.zip").string()));
}

// A failed staging removes the folder it made, and never one that stood at
// the staging path before.
TEST_F(ServiceTest, FailedStagingRemovesOnlyTheFolderItMade) {
  // The download is 9 bytes and the record says 9, but the content is no zip, so staging fails in
  // both calls below.
  const fs::path downloaded = temp_.write("download", "not a zip");
  UpdateManifest manifest;
  manifest.fileName = "Velmur-for-Mac.zip";
  manifest.size = 9;
  const fs::path made = root_ / "made";
  EXPECT_FALSE(UpdateService::stagePackage(made, manifest, downloaded, UpdateTools{}));
  // The folder that stagePackage created for this attempt is removed again.
  EXPECT_FALSE(fs::exists(made));
  const fs::path existing = root_ / "existing";
  const fs::path mine = temp_.write("existing/mine.txt", "mine");
  // Confirms that the helper wrote the file inside the folder that already stands at the staging
  // path.
  ASSERT_EQ(mine.parent_path(), existing);
  EXPECT_FALSE(UpdateService::stagePackage(existing, manifest, downloaded, UpdateTools{}));
  // The staging path already existed, so stagePackage removes nothing and the user's file
  // survives.
  EXPECT_TRUE(fs::exists(mine));
}

// ---- against a loopback HTTPS server that plays the release hosts ----

using velmur::testing::HttpsServer;
using velmur::testing::TestCertificates;

// Paths on the release and asset hosts; each one is served from root_/www with the leading slash
// dropped.
constexpr std::string_view kFeedPath = "/TarvoDev/velmurMac/releases/latest/download/velmurMac-update.json";
constexpr std::string_view kPackagePath = "/TarvoDev/velmurMac/releases/download/v2.0/Velmur-for-Mac.zip";

class UpdateEndToEnd : public ServiceTest {
 protected:
  // Certificates are made once per suite. Without the tools, certs_ stays empty and every SetUp
  // skips its test.
  static void SetUpTestSuite() {
    // A certificate authority of the test's own; the server certificate names the release hosts.
    if (!velmur::testing::https_tools_available()) return;
    certs_ = TestCertificates::make({fmt::format("DNS:{}", UpdatePolicy::releaseHost),
                                     fmt::format("DNS:{}", UpdatePolicy::assetHost)},
                                    "Velmur Update Test CA");
  }
  static void TearDownTestSuite() { certs_.reset(); }

  // Points the code-signing anchor at code_key_ so that both fake bundles, which are signed with
  // it, verify. The installed 1.0 bundle goes to root_/Applications and the release bundle to
  // root_/release. Each executable writes its version line into the file "relaunched", which later
  // shows which bundle was launched.
  void SetUp() override {
    ServiceTest::SetUp();
    if (!certs_) GTEST_SKIP() << "python3 or openssl could not make the test certificates";
    ::setenv("VELMUR_CODESIGN_ANCHOR_KEY", code_key_.public_base64().c_str(), 1);
    // Installed: version 1.0. Released: version 2.0, sealed and zipped.
    FakeApp installed;
    installed.version = "1.0";
    installed.executable_script = fmt::format("#!/bin/sh\necho 1.0 > '{}'\n", (root_ / "relaunched").string());
    target_ = installed.make(root_ / "Applications", code_key_);
    FakeApp release;
    release.executable_script = fmt::format("#!/bin/sh\necho 2.0 > '{}'\n", (root_ / "relaunched").string());
    release.make(root_ / "release", code_key_);
    package_ = root_ / "www" / std::string(kPackagePath).substr(1);
    fs::create_directories(package_.parent_path());
    // Zips the release bundle with bsdtar into the place where the server serves the package.
    ASSERT_EQ(std::system(fmt::format("cd '{}' && /usr/bin/bsdtar --format zip -cf '{}' 'Velmur for Mac.app'",
                                      (root_ / "release").string(), package_.string()).c_str()), 0);
  }
  void TearDown() override {
    ::unsetenv("VELMUR_CODESIGN_ANCHOR_KEY");
    ServiceTest::TearDown();
  }

  // Returns an empty string after recording a failure when the digest cannot be read.
  std::string package_sha256() {
    auto hex = platform::digest::sha256_file_hex(package_);
    EXPECT_TRUE(hex.has_value()) << package_;
    return hex.value_or("");
  }

 public:  // the refusal table's lambdas prepare the server through these
  // The feed for the package as served, with changes applied before signing.
  void publish_feed(std::function<void(UpdateManifest&)> change = {}, std::string padding = "") {
    // The signed record describes version 2.0 with the package's real size and digest. A change is
    // applied and then re-signed, so the feed still verifies but announces a different size or
    // digest. The padding goes in after the first character to grow the file to an exact size; the
    // at-limit check shows such a feed still reads as the same record.
    auto m = signer_.manifest("2.0", static_cast<std::int64_t>(fs::file_size(package_)), package_sha256());
    if (change) {
      change(m);
      signer_.sign(m);
    }
    std::string text = m.encode();
    text.insert(1, padding);
    write_file(root_ / "www" / std::string(kFeedPath).substr(1), text);
  }
  // Publishes an unpadded feed and returns its size, so callers can compute padding: 131072 -
  // feed_size() spaces make the file exactly 131072 bytes.
  std::size_t feed_size() {
    publish_feed();
    return fs::file_size(root_ / "www" / std::string(kFeedPath).substr(1));
  }
  std::unique_ptr<HttpsServer> serve(std::vector<std::string> extra = {}) {
    // Serves root_/www and logs requests; extra passes options such as --redirect, --fail or
    // --no-length to the server.
    return std::make_unique<HttpsServer>(root_ / "www", *certs_, root_ / "requests.log", extra);
  }
  UpdateServiceConfig config(const HttpsServer& server) {
    UpdateServiceConfig c;
    c.verificationKey = signer_.public_key_base64();
    c.session.caFile = certs_->ca_file();
    // Maps port 443 of both the release and asset hosts to the loopback server, so the names in
    // the test certificate match and the test CA is the one that verifies them.
    for (auto host : {UpdatePolicy::releaseHost, UpdatePolicy::assetHost}) {
      c.session.connectTo.push_back(fmt::format("{}:443:127.0.0.1:{}", host, server.port()));
    }
    c.tools = UpdateTools{.extractor = "/usr/bin/bsdtar",
                          .codesign = VTTS_BINARY_DIR "/platform/codesign/velmur-codesign",
                          .defaults = VTTS_BINARY_DIR "/platform/defaults/velmur-defaults",
                          .zsh = "/bin/zsh"};
    c.bundlePath = target_;
    c.executablePath = (target_ / "Contents" / "MacOS" / "Velmur for Mac").string();
    c.runningVersion = "1.0";
    // Reports 2^40 free bytes, so free space refuses nothing unless a case replaces this function.
    c.freeBytes = [](const fs::path&) -> Result<std::uint64_t> { return std::uint64_t{1} << 40; };
    c.now = [this] { return now_; };
    return c;
  }
  std::string installed_version() {
    return bundle_version(target_);
  }
  // Tells 2.0 from anything else by searching Info.plist for its version string, and reports
  // anything else as 1.0.
  static std::string bundle_version(const fs::path& app) {
    std::ifstream in(app / "Contents" / "Info.plist");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("<string>2.0</string>") != std::string::npos ? "2.0" : "1.0";
  }
  // Nothing of a failed update is left: no staging folder, no download.
  void expect_nothing_left() {
    // Anything in the temporary folder counts as a leftover download or staging folder.
    for (auto& e : fs::directory_iterator(root_ / "tmp")) ADD_FAILURE() << "left behind: " << e.path();
    EXPECT_EQ(installed_version(), "1.0");
  }

  static inline std::optional<TestCertificates> certs_;
  testing::Signer signer_;
  KeyPair code_key_;
  fs::path target_, package_;
};

// When the check returns, the hand-off is done and termination has been requested, while the
// script installs on its own. The test polls for up to 300 × 50 ms until updateInstallResult
// appears in the store.
TEST_F(UpdateEndToEnd, FeedConsentDownloadVerifySwapRelaunchAndResultOnce) {
  publish_feed();
  auto server = serve();
  FakeUi ui;
  {
    UpdateService service(ui, config(*server));
    service.check(true);
    service.waitForCheck();
    EXPECT_EQ(service.status(), "Verifying update...");
    EXPECT_FALSE(service.busy());
  }
  ASSERT_EQ(ui.alerts.size(), 1u);
  EXPECT_TRUE(ui.alerts[0].starts_with("Velmur 2.0 Is Available|Faster voices.\n\nInstall this signed")) << ui.alerts[0];
  EXPECT_EQ(ui.terminations, 1);
  // A check that got as far as offering the update stores now_ as the last check time.
  EXPECT_EQ(store().date("lastUpdateCheck"), std::optional(now_));

  // The script runs on its own: wait for its result.
  for (int i = 0; i < 300 && !store().contains("updateInstallResult"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(installed_version(), "2.0");
  // The relaunched app is detached and its shell creates the file before it
  // writes the line: wait for the whole line, not just the file.
  std::string which;
  for (int i = 0; i < 200; ++i) {
    std::ifstream relaunched(root_ / "relaunched");
    std::string line;
    // Not being at end-of-file means the newline was read, so the whole line has been written.
    if (relaunched && std::getline(relaunched, line) && !relaunched.eof()) {
      which = line;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(which, "2.0");
  // Polls until the script has removed the staging folder.
  for (int i = 0; i < 100 && !fs::is_empty(root_ / "tmp"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << "the script removes the staging folder last";

  // The next service reports the script's result once, and the one after it reports nothing.
  UpdateService next_start(ui, config(*server));
  EXPECT_EQ(next_start.status(),
            "Version 2.0 was installed. Restart VoiceOver when convenient to load the updated voice.");
  UpdateService after_that(ui, config(*server));
  EXPECT_EQ(after_that.status(), "");
}

// An updater killed while it downloads or stages leaves its download file in
// the temporary folder; the next download removes it. Nothing else goes: not
// a download still in use (another updater's, or one this process still
// stages), not the user's look-alikes, a link or another user's file.
TEST_F(UpdateEndToEnd, ADownloadRemovesOnlyTheFilesKilledDownloadsLeft) {
  const fs::path tmp = root_ / "tmp";
  const base::NameForm form{"Velmur-download-", ""};
  // The claim is dropped when the lambda returns, which frees its lock but leaves the file, as a
  // killed updater would. live keeps its lock and therefore stays in use.
  const fs::path killed = [&] {
    auto claim = base::ClaimedFile::create(tmp, form, O_WRONLY, 0600);
    EXPECT_TRUE(claim) << claim.error().message();
    return claim->path();  // the claim goes here: its lock is free, as after a kill
  }();
  auto live = base::ClaimedFile::create(tmp, form, O_WRONLY, 0600);
  ASSERT_TRUE(live);
  const fs::path outside = temp_.write("outside", "keep");
  // A symbolic link with a matching name must neither be followed nor removed; the file it points
  // to stays too.
  const fs::path link = tmp / form.make();
  fs::create_symlink(outside, link);
  // Names the form did not make (mkstemp-style or user-chosen) are kept.
  std::vector<fs::path> kept = {live->path(), link, outside, temp_.write("tmp/Velmur-download-Ab12Cd", "mkstemp's"),
                                temp_.write("tmp/Velmur-download-4242-0123456789abcdef.zip", "user's")};
  // As root, a file with a matching name that another user owns (uid 12345) must be kept.
  if (::geteuid() == 0) {
    kept.push_back(temp_.write("tmp/" + form.make(), "theirs"));
    ASSERT_EQ(::chown(kept.back().c_str(), 12345, 12345), 0);
  }

  auto server = serve();
  UpdateSession session(config(*server).session);
  const std::string url = fmt::format("https://{}{}", UpdatePolicy::releaseHost, kPackagePath);
  const auto size = static_cast<std::int64_t>(fs::file_size(package_));
  // The first download sweeps the temporary folder: the killed file goes, and every kept path
  // still exists. symlink_status checks the link itself, not its target.
  auto first = session.download(url, size);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->file.parent_path(), tmp);
  EXPECT_TRUE(form.matches(first->file.filename().string())) << first->file;
  EXPECT_EQ(platform::digest::sha256_file_hex(first->file), package_sha256());
  EXPECT_FALSE(fs::exists(killed));
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  // A download still being staged is not taken by the next one's sweep.
  auto second = session.download(url, size);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(fs::exists(first->file));
  // The second download gets a name of its own and leaves the first one's file in place.
  EXPECT_NE(second->file, first->file);
}

TEST_F(UpdateEndToEnd, UpToDateNotNowAndFollowedRedirects) {
  // A location under releaseBase() that the policy admits; the latest feed is copied there and the
  // server redirects to it.
  const std::string admitted = UpdatePolicy::releaseBase() + "download/v2.0/velmurMac-update.json";
  publish_feed();
  write_file(root_ / "www/TarvoDev/velmurMac/releases/download/v2.0/velmurMac-update.json",
             [&] { std::ifstream in(root_ / "www" / std::string(kFeedPath).substr(1)); return std::string((std::istreambuf_iterator<char>(in)), {}); }());
  auto server = serve({"--redirect", std::string(kFeedPath) + "=" + admitted});
  FakeUi ui;
  ui.answer = 1;  // "Not Now"
  UpdateService service(ui, config(*server));
  // A non-interactive check that finds a newer version still asks; declining leaves status
  // "Version 2.0 is available." and requests no termination.
  service.check(false);
  service.waitForCheck();
  EXPECT_EQ(service.status(), "Version 2.0 is available.");
  EXPECT_EQ(ui.alerts.size(), 1u) << "an automatic check offers the update too";
  EXPECT_EQ(ui.terminations, 0);

  auto c = config(*server);
  c.runningVersion = "2.0";
  UpdateService current(ui, c);
  current.check(true);
  current.waitForCheck();
  // A running version of 2.0 makes the same feed report up to date, and the check time is still
  // stored.
  EXPECT_EQ(current.status(), "Velmur for Mac is up to date.");
  EXPECT_EQ(store().date("lastUpdateCheck"), std::optional(now_));

  // A feed of exactly 131072 bytes is read whole.
  publish_feed({}, std::string(131072 - feed_size(), ' '));
  ASSERT_EQ(fs::file_size(root_ / "www" / std::string(kFeedPath).substr(1)), 131072u);
  // A fresh server without the redirect serves the padded feed directly.
  auto direct = serve();
  auto d = config(*direct);
  d.runningVersion = "2.0";
  UpdateService at_limit(ui, d);
  at_limit.check(true);
  at_limit.waitForCheck();
  EXPECT_EQ(at_limit.status(), "Velmur for Mac is up to date.");
  expect_nothing_left();
}

// Each case prepares the feed, passes server options and may change the configuration, then names
// the expected message and whether the check time is stored. Failures found in the feed itself
// store no check time. Failures that come after the feed verified, during download, space, digest
// or location checks, do store one.
TEST_F(UpdateEndToEnd, RefusalsLeaveTheInstalledApplicationAndNoFiles) {
  const std::string feed_path(kFeedPath);
  const std::string package_path(kPackagePath);
  struct Case {
    std::string name;
    std::function<void(UpdateEndToEnd&)> prepare;
    std::vector<std::string> server_args;
    std::function<void(UpdateServiceConfig&)> configure;
    std::string message;
    bool check_time_stored;
  };
  std::vector<Case> cases{
      {"feed one byte over 131072",
       [](auto& t) { t.publish_feed({}, std::string(131073 - t.feed_size(), ' ')); }, {}, {},
       "The update feed is too large.", false},
      {"feed redirected outside the policy", [](auto& t) { t.publish_feed(); },
       {"--redirect", feed_path + "=https://evil.example/feed.json"}, {},
       "The update server returned an unexpected response.", false},
      {"feed as the body of an error answer, over the size limit",
       [](auto& t) { t.publish_feed({}, std::string(200000, ' ')); }, {"--fail", feed_path}, {},
       "The update server returned an unexpected response.", false},
      {"package as the body of an error answer, over the signed size",
       [](auto& t) { t.publish_feed([](auto& m) { m.size -= 1; }); }, {"--fail", package_path}, {},
       "The update server returned an unexpected response.", true},
      {"feed signed by another key", [](auto& t) { t.publish_feed(); }, {},
       [](auto& c) { c.verificationKey = std::string(kUpdateSigningKeyBase64); },
       "The update signature is missing or invalid.", false},
      {"download longer than the signed size, announced",
       [](auto& t) { t.publish_feed([](auto& m) { m.size -= 1; }); }, {}, {},
       std::string(UpdateSession::kCancelledMessage), true},
      {"download longer than the signed size, unannounced",
       [](auto& t) { t.publish_feed([](auto& m) { m.size -= 1; }); }, {"--no-length", package_path}, {},
       std::string(UpdateSession::kCancelledMessage), true},
      {"package digest differs",
       [](auto& t) { t.publish_feed([](auto& m) { m.sha256 = std::string(64, '0'); }); }, {}, {},
       "The downloaded update failed its integrity check.", true},
      {"package redirected outside the policy", [](auto& t) { t.publish_feed(); },
       {"--redirect", package_path + "=https://evil.example/x.zip"}, {},
       "The update server returned an unexpected response.", true},
      {"not enough free space", [](auto& t) { t.publish_feed(); }, {},
       [](auto& c) {
         // Reports 536870912 bytes (512 MiB) free, which the service refuses as too little for
         // this package.
         c.freeBytes = [](const fs::path&) -> Result<std::uint64_t> { return std::uint64_t{536870912}; };
       },
       "There is not enough free space to stage this update safely.", true},
      {"location that cannot be replaced", [](auto& t) { t.publish_feed(); }, {},
       [](auto& c) { c.bundlePath = c.bundlePath.parent_path() / "Velmur.app"; },
       "Move Velmur to a writable Applications folder before updating it.", true},
      {"no executable path", [](auto& t) { t.publish_feed(); }, {}, [](auto& c) { c.executablePath.clear(); },
       "Move Velmur to a writable Applications folder before updating it.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)store().remove("lastUpdateCheck");
    // Rewrites the feed before the server starts, so this case's server serves the new file.
    c.prepare(*this);
    auto server = serve(c.server_args);
    FakeUi ui;
    auto cfg = config(*server);
    if (c.configure) c.configure(cfg);
    UpdateService service(ui, cfg);
    service.check(true);
    service.waitForCheck();
    EXPECT_EQ(service.status(), "Update check failed: " + c.message);
    ASSERT_FALSE(ui.alerts.empty());
    // The interactive check shows the same message in its failure alert.
    EXPECT_EQ(ui.alerts.back(), "Could Not Update Velmur|" + c.message);
    EXPECT_EQ(ui.terminations, 0);
    EXPECT_EQ(store().contains("lastUpdateCheck"), c.check_time_stored);
    // Each refusal leaves no download or staging folder, and the installed bundle stays at 1.0.
    expect_nothing_left();
  }
}

}  // namespace
}  // namespace update_core
