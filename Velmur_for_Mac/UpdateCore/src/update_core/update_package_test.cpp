/*
 * Tests UpdatePackage against sealed fake applications, the system bsdtar and the built
 * velmur-codesign. The fixture gives each test its own TMPDIR and release key, zips apps the way a
 * release is packed and writes scripts that replace tools. TearDown checks that run left no
 * command log behind. The tests cover extraction, a table of verifyApp refusals, how run reports a
 * failing tool's output, and how it stops tools that outlive their time limit.
 */
#include "update_core/update_package.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codesign/testing/fake_app.hpp"
#include "velmur_testing/child_process.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace update_core {
namespace {

namespace fs = std::filesystem;
using codesign::testing::FakeApp;
using codesign::testing::KeyPair;
using codesign::testing::write_file;

// The one message verifyApp gives for any mismatch of name, identifier, provider or version.
constexpr std::string_view kWrongApp = "The update has the wrong application, speech provider or version.";

// Each test gets its own temporary folder as TMPDIR (so the command logs it
// leaves, if any, can be counted) and its own release key for velmur-codesign.
class UpdatePackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "tmp");
    // The previous TMPDIR is kept so TearDown can restore or unset it.
    old_tmpdir_ = ::getenv("TMPDIR") ? std::optional<std::string>(::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ::setenv("VELMUR_CODESIGN_ANCHOR_KEY", key_.public_base64().c_str(), 1);
    // The extractor is the system bsdtar, while codesign and defaults come from the build tree.
    // Tests copy tools_ to swap out a single tool.
    tools_ = UpdateTools{.extractor = "/usr/bin/bsdtar",
                         .codesign = VTTS_BINARY_DIR "/platform/codesign/velmur-codesign",
                         .defaults = VTTS_BINARY_DIR "/platform/defaults/velmur-defaults",
                         .zsh = "/bin/zsh"};
  }
  void TearDown() override {
    // Every run must remove its log folder, so any entry left in tmp fails the test.
    EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << "a command log was left behind";
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    ::unsetenv("VELMUR_CODESIGN_ANCHOR_KEY");
  }

  // Zips <folder>/Velmur for Mac.app the way a release would be packed.
  fs::path zip(const fs::path& folder) {
    auto archive = root_ / "Velmur-for-Mac.zip";
    fs::remove(archive);
    // Paths are single-quoted for the shell, and the app folder is the archive's only top-level
    // entry.
    std::string cmd = fmt::format("cd '{}' && /usr/bin/bsdtar --format zip -cf '{}' 'Velmur for Mac.app'",
                                  folder.string(), archive.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return archive;
  }
  fs::path script(std::string_view name, std::string_view body) {
    auto p = root_ / name;
    // Mode 0755 and the shebang let posix_spawn run the script directly.
    write_file(p, fmt::format("#!/bin/sh\n{}\n", body), 0755);
    return p;
  }

  // Members are initialised in declaration order, so temp_ must come before root_, which reads its
  // path.
  velmur::testing::TempDir temp_{"update-package"};
  fs::path root_ = temp_.path();
  KeyPair key_;
  UpdateTools tools_;
  std::optional<std::string> old_tmpdir_;
};

// On success the result is the app path inside the new folder, which is owner-only and holds the
// extracted provider extension.
TEST_F(UpdatePackageTest, ExtractsAndVerifiesAReleaseArchive) {
  FakeApp{}.make(root_ / "src", key_);
  auto app = UpdatePackage::extract(zip(root_ / "src"), root_ / "extract", "2.0", tools_);
  ASSERT_TRUE(app) << app.error().message;
  EXPECT_EQ(*app, root_ / "extract" / "Velmur for Mac.app");
  EXPECT_EQ((fs::status(root_ / "extract").permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(*app / "Contents/PlugIns/Velmur Speech Provider.appex/Contents/Info.plist"));
}

TEST_F(UpdatePackageTest, ExtractRefusals) {
  FakeApp{}.make(root_ / "src", key_);
  auto archive = zip(root_ / "src");

  fs::create_directories(root_ / "exists");
  // An existing destination fails at mkdir, a system failure rather than an invalid update.
  auto exists = UpdatePackage::extract(archive, root_ / "exists", "2.0", tools_);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().kind, UpdateFailure::Kind::system);

  auto tools = tools_;
  // The wrapper extracts normally, then creates .hidden in $5, which is the destination in
  // extract's argument list.
  tools.extractor = script("extract-and-hide", "/usr/bin/bsdtar \"$@\" && : > \"$5/.hidden\"").string();
  auto hidden = UpdatePackage::extract(archive, root_ / "x1", "2.0", tools);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message, "The update contains unexpected files or folders.");

  // The structure check runs before anything is unpacked.
  std::ofstream(root_ / "bad.zip") << "not a zip archive at all";
  // A text file fails ZipInventory before mkdir runs, which is why x2 must not exist afterwards.
  auto bad = UpdatePackage::extract(root_ / "bad.zip", root_ / "x2", "2.0", tools_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "The update archive has an unsafe or unexpected layout.");
  EXPECT_FALSE(fs::exists(root_ / "x2"));

  // The archive passes with 2.0 in the first test, so expecting 2.1 fails the version check.
  auto other_version = UpdatePackage::extract(archive, root_ / "x3", "2.1", tools_);
  ASSERT_FALSE(other_version);
  EXPECT_EQ(other_version.error().message, kWrongApp);
}

TEST_F(UpdatePackageTest, VerifyAppRefusals) {
  // Each case shapes the FakeApp spec before it is built, may tamper with the result, and gives an
  // expected message prefix; an empty prefix means success.
  struct Case {
    std::string name;
    std::function<void(FakeApp&)> make;
    std::function<void(const fs::path&)> tamper;
    std::string message;  // a prefix of the expected message
    bool notarised = true;
  };
  auto none = [](const fs::path&) {};
  KeyPair other;
  // A '/' prefix matches failures whose message, the codesign output tail, starts with a slash.
  // "not stapled" fails only when the ticket is asked for.
  std::vector<Case> cases{
      {"good", [](auto&) {}, none, ""},
      {"good, not stapled, no ticket asked", [](auto& a) { a.staple = false; }, none, "", false},
      {"not stapled", [](auto& a) { a.staple = false; }, none, "/", true},
      {"other version", [](auto& a) { a.version = "2.0.1"; }, none, std::string(kWrongApp)},
      {"other identifier", [](auto& a) { a.identifier = "com.other"; }, none, std::string(kWrongApp)},
      {"no provider", [](auto& a) { a.with_provider = false; }, none, std::string(kWrongApp)},
      {"other provider", [](auto& a) { a.provider_identifier = "com.other.provider"; }, none, std::string(kWrongApp)},
      {"no version", [](auto& a) { a.version = ""; }, none, std::string(kWrongApp)},
      {"deep symbolic link",
       [](auto&) {},
       [](const fs::path& app) {
         // The link points upward from deep inside Resources, so the walk must reach nested
         // folders to find it.
         fs::create_directories(app / "Contents/Resources/a/b/c");
         fs::create_symlink("../../..", app / "Contents/Resources/a/b/c/up");
       },
       "The update contains an unexpected symbolic link."},
      {"tampered file", [](auto&) {}, [](const fs::path& app) { write_file(app / "Contents/Resources/voices.json", "{\"x\":1}"); },
       "/"},
      {"unsealed", [](auto& a) { a.seal = false; }, none, "/"},
      {"other team", [](auto& a) { a.team = "OTHERTEAM"; }, none, "/"},
  };
  // Each case starts from an empty root_/app, builds a fresh app with the release key and tampers
  // with it after building.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "app");
    FakeApp spec;
    c.make(spec);
    auto app = spec.make(root_ / "app", key_);
    c.tamper(app);
    auto r = UpdatePackage::verifyApp(app, "2.0", c.notarised, tools_);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      // Every refusal, whether from the identity checks, the walk or a tool, is of the invalid
      // kind.
      EXPECT_EQ(r.error().kind, UpdateFailure::Kind::invalid);
      EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    }
  }
  // A bundle sealed by another key is refused by the seal check.
  fs::remove_all(root_ / "app");
  // The same app sealed with another key passes the identity checks and is refused by codesign.
  auto foreign = FakeApp{}.make(root_ / "app", other);
  auto r = UpdatePackage::verifyApp(foreign, "2.0", true, tools_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("not signed by the release key"), std::string::npos) << r.error().message;

  // Symbolic links are refused before any tool runs.
  auto tools = tools_;
  // If any tool ran, this missing path would give a system "Could not start" failure, so the link
  // message proves the walk comes first.
  tools.codesign = (root_ / "no-such-tool").string();
  fs::create_symlink("Info.plist", foreign / "Contents" / "link");
  EXPECT_EQ(UpdatePackage::verifyApp(foreign, "2.0", true, tools).error().message,
            "The update contains an unexpected symbolic link.");
  // root_/app does not have the app's name, so the name check refuses it before anything else.
  EXPECT_EQ(UpdatePackage::verifyApp(root_ / "app", "2.0", true, tools).error().message, kWrongApp) << "wrong name";
}

// A tool's failure message is its output tail. It is empty for a silent tool, trimmed, kept when
// the tool dies by signal, replaced when not UTF-8, and cut to 8192 bytes: 10000 a's plus END
// leave 8189 a's and END.
TEST_F(UpdatePackageTest, RunReportsTheToolsOutputTail) {
  struct Case {
    std::string name, body, message;
  } cases[] = {
      {"status 1, silent", "exit 1", ""},
      {"trimmed output", "printf '\\n  it failed here \\n\\n'; exit 2", "it failed here"},
      {"killed by a signal", "echo dying; kill -9 $$", "dying"},
      {"not UTF-8", "printf 'bad \\377 byte'; exit 1", "Verification failed."},
      {"only the last 8192 bytes", "head -c 10000 /dev/zero | tr '\\0' a; printf 'END'; exit 1",
       std::string(8189, 'a') + "END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the same script path with its own body.
    auto r = UpdatePackage::run(script("tool", c.body).string(), {}, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateFailure::Kind::invalid);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_TRUE(UpdatePackage::run("/bin/true", {}, 10));
  // Arguments reach the tool exactly as given, with no shell quoting, so a space and a single
  // quote both survive.
  EXPECT_TRUE(UpdatePackage::run(script("args", "[ \"$1\" = 'a b' ] && [ \"$2\" = \"c'd\" ]").string(), {"a b", "c'd"}, 10));
  // A path that cannot be spawned is a system failure, not an invalid update.
  auto missing = UpdatePackage::run((root_ / "missing").string(), {}, 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, UpdateFailure::Kind::system);
}

// The late tools start with SIGTERM blocked, as the test's thread holds it
// while the runner spawns them, and unblock it only once their own handling is
// set: a SIGTERM that comes sooner (a loaded machine slow to start the tool)
// waits for that handling instead of ending the tool by default (a tool that
// ignores it is killed after the grace period however slowly it starts; the
// polite one has until then to start). They are perl, not sh: dash and zsh
// clear the signal mask they start with.
class SigtermHeld {
 public:
  // Blocks SIGTERM on the calling thread. Children spawned meanwhile inherit that mask, and the
  // destructor restores the previous one.
  SigtermHeld() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &old_);
  }
  ~SigtermHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SigtermHeld(const SigtermHeld&) = delete;
  SigtermHeld& operator=(const SigtermHeld&) = delete;

 private:
  sigset_t old_;
};

TEST_F(UpdatePackageTest, RunStopsALateToolAndKillsOneThatIgnoresTermination) {
  using Clock = std::chrono::steady_clock;
  // The late tools need perl, so the test is skipped without it.
  if (!velmur::testing::find_program("perl")) GTEST_SKIP() << "perl is not installed";
  // The handler is installed before SIGTERM is unblocked, then the tool sleeps forever, so only a
  // signal ends it.
  const auto late_tool = [&](std::string_view name, std::string_view on_term) {
    auto p = root_ / name;
    write_file(p,
               fmt::format("#!/usr/bin/env perl\nuse POSIX;\n$SIG{{TERM}} = {};\n"
                           "sigprocmask(SIG_UNBLOCK, POSIX::SigSet->new(SIGTERM));\n"
                           "sleep 1 while 1;\n",
                           on_term),
               0755);
    return p;
  };
  // The mask is held only while this call runs, with a 0.2-second limit.
  const auto run_late = [](const fs::path& tool, const std::vector<std::string>& arguments) {
    SigtermHeld held;
    return UpdatePackage::run(tool.string(), arguments, 0.2);
  };
  // A tool that ends on SIGTERM says so: it was asked politely, not killed
  // (no upper bound on the time, which a loaded machine would break).
  const auto marker = root_ / "terminated";
  // The handler writes "term" to the file named by its first argument and exits 0; run still
  // reports a timeout.
  auto polite = late_tool("polite", "sub { open(my $f, '>', $ARGV[0]) or die; print $f \"term\\n\"; exit 0 }");
  auto politely = run_late(polite, {marker.string()});
  ASSERT_FALSE(politely);
  EXPECT_EQ(politely.error().message, "The update verification tool did not respond in time.");
  std::ifstream said(marker);
  std::string word;
  said >> word;
  EXPECT_EQ(word, "term") << "the late tool was not sent SIGTERM before being stopped";

  // IGNORE makes SIGTERM do nothing, so only the SIGKILL after the grace period ends this tool.
  auto stubborn = late_tool("stubborn", "'IGNORE'");
  const auto start = Clock::now();
  auto killed = run_late(stubborn, {});
  auto killed_s = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message, "The update verification tool did not respond in time.");
  // Only a lower bound is checked: 0.2 seconds plus the 2-second grace.
  EXPECT_GE(killed_s, 2.0) << "killed only after the grace period";
}

}  // namespace
}  // namespace update_core
