#include "update_core/update_installation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "defaults/defaults_store.hpp"
#include "update_core/crypto.hpp"
#include "velmur_testing/child_process.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace update_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kDomain = "com.tarvo.velmurmac";
constexpr std::string_view kNotClosed = "The settings app did not close. The update was not installed.";
constexpr std::string_view kLocked = "Another Velmur update is already running.";
constexpr const char* kLockFile = ".VelmurMac-update.lock";
constexpr std::string_view kKept = "The update failed. The previous app was kept. Please try again.";
constexpr std::string_view kNotRestored =
    "The update failed and could not restore the previous app. Please reinstall Velmur manually.";

UpdateTools fake_tools(const fs::path& codesign) {
  return UpdateTools{.extractor = "/usr/bin/bsdtar",
                     .codesign = codesign.string(),
                     .defaults = VTTS_BINARY_DIR "/platform/defaults/velmur-defaults",
                     .zsh = "/bin/zsh"};
}

TEST(UpdateInstallation, ScriptTextLineByLine) {
  UpdateInstallation inst("/Apps/Velmur for Mac.app", "/tmp/VelmurMacUpdate-1/extract/Velmur for Mac.app",
                          "/tmp/VelmurMacUpdate-1", "1.2.3", 4242, "/Apps/Velmur for Mac.app/Contents/MacOS/Velmur",
                          true, "com.tarvo.velmurmac", fs::path("/home/u/logs/Last's.log"));
  inst.tools = {.extractor = "/usr/bin/bsdtar", .codesign = "/opt/v/velmur-codesign", .defaults = "/opt/v/velmur-defaults", .zsh = "/bin/zsh"};
  auto text = inst.script();
  ASSERT_TRUE(text) << text.error().message;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*text, m, std::regex("VelmurMac-new-([0-9A-F-]{36})")));
  std::string got = std::regex_replace(*text, std::regex(m[1].str()), "UUID");
  // testdata/install_script.golden: the expected text, written by hand from
  // the step list, with the UUID shown as "UUID".
  std::ifstream golden(VTTS_SOURCE_DIR "/Velmur_for_Mac/UpdateCore/src/update_core/testdata/install_script.golden");
  const std::string want(std::istreambuf_iterator<char>(golden), {});
  EXPECT_EQ(got, want);

  inst.relaunch = false;
  auto quiet = inst.script().value();
  EXPECT_EQ(quiet.find("setsid"), std::string::npos);
  EXPECT_NE(quiet.find("\n  :\n  exit 1\n}"), std::string::npos);
  EXPECT_NE(quiet.find("\n:\n/bin/rm -rf \"$staging\""), std::string::npos);
}

TEST(UpdateInstallation, PathChecks) {
  struct Case {
    std::string name, target, staged, staging, version;
    std::int32_t pid;
    bool ok;
  } cases[] = {
      {"good", "/A/Velmur for Mac.app", "/t/VelmurMacUpdate-x/e/Velmur for Mac.app", "/t/VelmurMacUpdate-x", "1.2", 2, true},
      {"four groups", "/A/Velmur for Mac.app", "/t/VelmurMacUpdate-x/Velmur for Mac.app", "/t/VelmurMacUpdate-x", "1.22.333.4444", 99, true},
      {"target name", "/A/Other.app", "/t/VelmurMacUpdate-x/Velmur for Mac.app", "/t/VelmurMacUpdate-x", "1.2", 99, false},
      {"staged name", "/A/Velmur for Mac.app", "/t/VelmurMacUpdate-x/Other.app", "/t/VelmurMacUpdate-x", "1.2", 99, false},
      {"staging name", "/A/Velmur for Mac.app", "/t/Update-x/Velmur for Mac.app", "/t/Update-x", "1.2", 99, false},
      {"staged outside", "/A/Velmur for Mac.app", "/t/Velmur for Mac.app", "/t/VelmurMacUpdate-x", "1.2", 99, false},
      {"sibling folder", "/A/Velmur for Mac.app", "/t/VelmurMacUpdate-x2/Velmur for Mac.app", "/t/VelmurMacUpdate-x", "1.2", 99, false},
      {"escapes with ..", "/A/Velmur for Mac.app", "/t/VelmurMacUpdate-x/../Velmur for Mac.app", "/t/VelmurMacUpdate-x", "1.2", 99, false},
      {"pid 1", "/A/Velmur for Mac.app", "/t/VelmurMacUpdate-x/Velmur for Mac.app", "/t/VelmurMacUpdate-x", "1.2", 1, false},
      {"pid 0", "/A/Velmur for Mac.app", "/t/VelmurMacUpdate-x/Velmur for Mac.app", "/t/VelmurMacUpdate-x", "1.2", 0, false},
      {"letter in version", "/A/Velmur for Mac.app", "/t/VelmurMacUpdate-x/Velmur for Mac.app", "/t/VelmurMacUpdate-x", "1.2b", 99, false},
      {"five groups", "/A/Velmur for Mac.app", "/t/VelmurMacUpdate-x/Velmur for Mac.app", "/t/VelmurMacUpdate-x", "1.2.3.4.5", 99, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateInstallation inst(c.target, c.staged, c.staging, c.version, c.pid, "/x", true, "d");
    auto r = inst.script();
    if (c.ok) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "The update installation paths are invalid.");
    }
  }
  // What the script acts on is the standardised path that was checked.
  UpdateInstallation inst("/A/x/../Velmur for Mac.app/", "/t/VelmurMacUpdate-x/./e//Velmur for Mac.app",
                          "/t/VelmurMacUpdate-x", "1.2", 99, "/x", true, "d");
  auto text = inst.script().value();
  EXPECT_NE(text.find("\ntarget='/A/Velmur for Mac.app'\n"), std::string::npos);
  EXPECT_NE(text.find("\nstaged='/t/VelmurMacUpdate-x/e/Velmur for Mac.app'\n"), std::string::npos);
  EXPECT_NE(text.find("\nlock='/A/.VelmurMac-update.lock'\n"), std::string::npos);
}

TEST(UpdateInstallation, QuotingKeepsOneShellWord) {
  for (std::string_view value : {"plain", "it's", "''", "a b\"$x`y`\\"}) {
    SCOPED_TRACE(value);
    std::string script = "printf %s " + shell_quote(value);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::execl("/bin/zsh", "zsh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(out, value);
  }
}

// The generated script run by zsh against a fake installed application, a fake
// old process and a fake signature tool.
class InstallScript : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(root_.c_str(), 0755);
    apps_ = root_ / "Applications";
    staging_ = root_ / ("VelmurMacUpdate-" + make_uuid());
    staged_ = staging_ / "extract" / "Velmur for Mac.app";
    target_ = apps_ / "Velmur for Mac.app";
    make_bundle(target_, "old");
    make_bundle(staged_, "new");
    ::chmod(staging_.c_str(), 0700);
    // The signature check fails for a bundle holding Contents/BAD; for one
    // holding Contents/BAD_IN_PLACE once it sits at the target, after making the
    // application folder read-only so that the restore cannot move anything.
    // The copy of a bundle holding Contents/HOLD says so on descriptor 5 and
    // waits for descriptor 6 to close: its installer stops there, lock held.
    codesign_ = root_ / "fake-codesign";
    write(codesign_,
          "#!/bin/sh\n"
          "for b; do :; done\n"
          "[ -e \"$b/Contents/BAD\" ] && exit 1\n"
          "case \"$b\" in */'Velmur for Mac.app') [ -e \"$b/Contents/BAD_IN_PLACE\" ] && { chmod 555 \"$(dirname \"$b\")\"; exit 1; };; esac\n"
          "case \"$b\" in */.VelmurMac-new-*) [ -e \"$b/Contents/HOLD\" ] && { echo held >&5; read -r line <&6; };; esac\n"
          "exit 0\n",
          0755);
  }
  void TearDown() override {
    if (old_pid_ > 0) {
      ::kill(old_pid_, SIGKILL);
      ::waitpid(old_pid_, nullptr, 0);
    }
    ::chmod(apps_.c_str(), 0755);  // so that the folder can be removed
  }

  static void write(const fs::path& p, std::string_view text, mode_t mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
  }
  // A bundle whose executable is named like the fake old process ("sleep") and,
  // when started, records which bundle was launched.
  void make_bundle(const fs::path& bundle, std::string_view tag) {
    write(bundle / "Contents" / "Info.plist", tag);
    write(bundle / "Contents" / "MacOS" / "sleep",
          fmt::format("#!/bin/sh\necho {} > '{}'\n", tag, (root_ / "launched").string()), 0755);
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void start_old_process() {
    old_pid_ = ::fork();
    if (old_pid_ == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    char buf[4096];
    for (int i = 0; i < 200; ++i) {  // wait until the child runs sleep, not the test
      ssize_t n = ::readlink(fmt::format("/proc/{}/exe", old_pid_).c_str(), buf, sizeof buf);
      if (n > 0 && std::string(buf, static_cast<std::size_t>(n)).ends_with("sleep")) {
        old_exe_ = std::string(buf, static_cast<std::size_t>(n));
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the fake old process did not start";
  }
  void stop_old_process() {
    ::kill(old_pid_, SIGKILL);
    ::waitpid(old_pid_, nullptr, 0);
    old_pid_ = -1;
  }

  UpdateInstallation installation() {
    UpdateInstallation inst(target_, staged_, staging_, "2.0", old_pid_ > 0 ? old_pid_ : 99999999, old_exe_, true,
                            std::string(kDomain), root_ / "diag" / "LastUpdate.log");
    inst.tools = fake_tools(codesign_);
    return inst;
  }
  // Another update of the same application, staged in a folder of its own
  // with a new bundle tagged `tag`.
  UpdateInstallation another_installation(std::string_view tag) {
    const fs::path staging = root_ / ("VelmurMacUpdate-" + make_uuid());
    const fs::path staged = staging / "extract" / "Velmur for Mac.app";
    make_bundle(staged, tag);
    ::chmod(staging.c_str(), 0700);
    UpdateInstallation inst(target_, staged, staging, "2.0", 99999999, old_exe_, true, std::string(kDomain),
                            root_ / "diag" / "LastUpdate.log");
    inst.tools = fake_tools(codesign_);
    return inst;
  }

  // Writes the script where the application would (`staging`, the fixture's
  // when empty) and runs it to the end.
  int run(std::string text, bool as_nobody = false, fs::path staging = {}) {
    fs::path script = (staging.empty() ? staging_ : staging) / "install-update.zsh";
    write(script, text, 0700);
    if (as_nobody) {
      for (auto& entry : fs::recursive_directory_iterator(root_)) (void)::lchown(entry.path().c_str(), 65534, 65534);
      (void)::chown(root_.c_str(), 65534, 65534);
    }
    std::string config = "XDG_CONFIG_HOME=" + (root_ / "config").string();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::putenv(config.data());
      if (as_nobody && ::getuid() == 0) {
        ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/zsh",
                script.c_str(), static_cast<char*>(nullptr));
      } else {
        ::execl("/bin/zsh", "zsh", script.c_str(), static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::optional<std::string> result() {
    auto store = defaults::DefaultsStore::open(kDomain, root_ / "config" / "velmur" / "defaults");
    return store ? store->string("updateInstallResult") : std::nullopt;
  }
  // The relaunched app is detached: its shell creates the file before it
  // writes the line, so wait for a whole line, not just the file.
  std::string launched() {
    std::string text;
    for (int i = 0; i < 200; ++i) {
      if (fs::exists(root_ / "launched")) {
        text = read(root_ / "launched");
        if (text.ends_with('\n')) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return text;
  }
  std::vector<std::string> app_folder() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(apps_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  velmur::testing::TempDir temp_{"install-script"};
  fs::path root_ = temp_.path();
  fs::path apps_, staging_, staged_, target_, codesign_;
  pid_t old_pid_ = -1;
  std::string old_exe_ = "/usr/bin/sleep";
};

TEST_F(InstallScript, WaitsForTheOldProcessThenSwapsAndRelaunches) {
  start_old_process();
  auto text = installation().script().value();
  std::thread stopper([&] {
    std::this_thread::sleep_for(500ms);
    stop_old_process();
  });
  int status = run(text);
  stopper.join();
  EXPECT_EQ(status, 0) << read(root_ / "diag" / "LastUpdate.log");
  EXPECT_EQ(read(target_ / "Contents" / "Info.plist"), "new");
  EXPECT_EQ(app_folder(), (std::vector<std::string>{kLockFile, "Velmur for Mac.app"}));  // no backup or copy left
  EXPECT_FALSE(fs::exists(staging_));
  EXPECT_EQ(result(), "Version 2.0 was installed. Restart VoiceOver when convenient to load the updated voice.");
  EXPECT_EQ(launched(), "new\n");
  EXPECT_FALSE(fs::exists(root_ / "diag" / "LastUpdate.log"));
}

TEST_F(InstallScript, OldProcessThatDoesNotQuitChangesNothing) {
  start_old_process();
  auto text = installation().script().value();
  text = std::regex_replace(text, std::regex(R"(\{1\.\.300\})"), "{1..3}");  // 0.6 s instead of 60
  EXPECT_EQ(run(text), 1);
  EXPECT_EQ(result(), kNotClosed);
  EXPECT_EQ(read(target_ / "Contents" / "Info.plist"), "old");
  EXPECT_EQ(app_folder(), std::vector<std::string>{"Velmur for Mac.app"});
  EXPECT_FALSE(fs::exists(staging_));
  EXPECT_TRUE(fs::exists(root_ / "diag" / "LastUpdate.log"));
}

// An installer holding the lock keeps a second one out, also from another pid
// namespace (a container sharing the application folder), where its process
// id means nothing here. Once it is killed its lock is free. The lock folder
// earlier installers kept is not the lock, and is left alone.
TEST_F(InstallScript, AnInstallerInAnotherPidNamespaceKeepsASecondOutUntilItDies) {
  const auto unshare = velmur::testing::find_program("unshare");
  if (!unshare || velmur::testing::run_child({unshare->string(), "-Urpf", "--mount-proc", "true"}).value_or(1) != 0)
    GTEST_SKIP() << "no unprivileged user, pid and mount namespaces here";
  const fs::path earlier_lock = apps_ / ".VelmurMac-update-lock";
  write(earlier_lock / "owner", "1 1\n");
  UpdateInstallation holder = another_installation("held");
  write(holder.staged / "Contents" / "HOLD", "");
  const fs::path script = holder.stagingRoot / "install-update.zsh";
  write(script, holder.script().value(), 0700);
  // The holder's news arrive on one pipe; it waits on the other. Both and the
  // process go at the end, whatever happened.
  struct Holder {
    pid_t pid = -1;
    int news[2] = {-1, -1}, hold[2] = {-1, -1};
    void kill() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    ~Holder() {
      kill();
      for (int fd : {news[0], news[1], hold[0], hold[1]})
        if (fd >= 0) ::close(fd);
    }
  } h;
  ASSERT_EQ(::pipe2(h.news, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(h.hold, O_CLOEXEC), 0);
  std::string config = "XDG_CONFIG_HOME=" + (root_ / "config").string();
  // --kill-child: killing unshare kills the namespace's first process, the
  // script, and with it every process of the namespace.
  h.pid = ::fork();
  ASSERT_GE(h.pid, 0);
  if (h.pid == 0) {
    // Out of the way first: the pipes' own descriptors may be 5 or 6.
    const int say = ::fcntl(h.news[1], F_DUPFD, 10), wait = ::fcntl(h.hold[0], F_DUPFD, 10);
    ::dup2(say, 5);
    ::dup2(wait, 6);
    ::close(say);
    ::close(wait);
    ::putenv(config.data());
    ::execl(unshare->c_str(), "unshare", "-Urpf", "--mount-proc", "--kill-child", "/bin/zsh", script.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(h.news[1]);
  ::close(h.hold[0]);
  h.news[1] = h.hold[0] = -1;
  // Until every process of the holder's namespace is gone, someone holds
  // the write end: reading to the end waits for that.
  auto read_news = [&] {
    std::string text;
    char buf[64];
    for (ssize_t n; (n = ::read(h.news[0], buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<std::size_t>(n));
      if (text.ends_with('\n')) break;
    }
    return text;
  };
  ASSERT_EQ(read_news(), "held\n") << read(holder.stagingRoot / "install.log");

  UpdateInstallation second = another_installation("second");
  EXPECT_EQ(run(second.script().value(), false, second.stagingRoot), 1);
  EXPECT_EQ(result(), kLocked);
  EXPECT_EQ(read(target_ / "Contents" / "Info.plist"), "old");
  EXPECT_FALSE(fs::exists(second.stagingRoot));

  h.kill();
  EXPECT_EQ(read_news(), "");
  EXPECT_EQ(run(installation().script().value()), 0) << read(root_ / "diag" / "LastUpdate.log");
  EXPECT_EQ(result(), "Version 2.0 was installed. Restart VoiceOver when convenient to load the updated voice.");
  EXPECT_EQ(read(target_ / "Contents" / "Info.plist"), "new");
  EXPECT_EQ(read(earlier_lock / "owner"), "1 1\n");
}

TEST_F(InstallScript, FailedCheckOfTheCopyKeepsThePreviousApp) {
  write(staged_ / "Contents" / "BAD", "");
  EXPECT_EQ(run(installation().script().value()), 1);
  EXPECT_EQ(result(), kKept);
  EXPECT_EQ(read(target_ / "Contents" / "Info.plist"), "old");
  EXPECT_EQ(app_folder(), (std::vector<std::string>{kLockFile, "Velmur for Mac.app"}));
  EXPECT_FALSE(fs::exists(staging_));
  EXPECT_EQ(launched(), "old\n");
  EXPECT_TRUE(fs::exists(root_ / "diag" / "LastUpdate.log"));
}

TEST_F(InstallScript, FailedCheckInPlaceRestoresThePreviousApp) {
  write(staged_ / "Contents" / "BAD_IN_PLACE", "");
  // Without the fake tool's read-only trick the restore succeeds.
  auto text = installation().script().value();
  ::chmod(codesign_.c_str(), 0755);
  std::string tool = read(codesign_);
  write(codesign_, std::regex_replace(tool, std::regex("chmod 555 [^;]*; "), ""), 0755);
  EXPECT_EQ(run(text), 1);
  EXPECT_EQ(result(), kKept);
  EXPECT_EQ(read(target_ / "Contents" / "Info.plist"), "old");
  EXPECT_EQ(app_folder(), (std::vector<std::string>{kLockFile, "Velmur for Mac.app"}));
  EXPECT_FALSE(fs::exists(staging_));
  EXPECT_EQ(launched(), "old\n");
}

TEST_F(InstallScript, RestoreThatCannotMoveTheBackupSaysSoAndKeepsTheStagingFolder) {
  write(staged_ / "Contents" / "BAD_IN_PLACE", "");
  // Root ignores folder permissions: run the script as an unprivileged user then.
  EXPECT_EQ(run(installation().script().value(), /*as_nobody=*/true), 1);
  EXPECT_EQ(result(), kNotRestored);
  EXPECT_TRUE(fs::exists(staged_));
  EXPECT_TRUE(fs::exists(staging_ / "install.log"));
}

}  // namespace
}  // namespace update_core
