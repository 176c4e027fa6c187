#include "defaults/defaults_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/abandoned.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

class DefaultsStoreTest : public ::testing::Test {
 protected:
  velmur::testing::TempDir dir_{"defaults-test"};
  const fs::path& root_ = dir_.path();
};

TEST_F(DefaultsStoreTest, ValuesRoundTripAndWrongTypesReadAsNothing) {
  auto store = defaults::DefaultsStore::open("com.example.app", root_ / "d");
  ASSERT_TRUE(store) << store.error();
  EXPECT_FALSE(store->string("k"));
  ASSERT_TRUE(store->set_string("k", "Version 1.2 was installed."));
  EXPECT_EQ(store->string("k"), "Version 1.2 was installed.");
  EXPECT_FALSE(store->date("k"));

  auto when = defaults::Clock::time_point(std::chrono::seconds(1'800'000'000));
  ASSERT_TRUE(store->set_date("when", when));
  auto read = store->date("when");
  ASSERT_TRUE(read);
  EXPECT_NEAR(std::chrono::duration<double>(*read - when).count(), 0.0, 1e-3);
  EXPECT_FALSE(store->string("when"));

  ASSERT_TRUE(store->remove("k"));
  EXPECT_FALSE(store->contains("k"));
  EXPECT_TRUE(store->contains("when"));

  struct stat st{};
  ASSERT_EQ(::stat(store->file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / "d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DefaultsStoreTest, DomainsThatCouldNameAnotherFileAreRefused) {
  for (std::string_view domain : {"", "../x", "a/b", ".hidden", "a b", "x\n"}) {
    SCOPED_TRACE(domain);
    auto store = defaults::DefaultsStore::open(domain, root_);
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().find("is not valid"), std::string::npos);
  }
}

// The longest domain whose files the folder takes ("<domain>.json.lock", 255
// bytes): its temporary's name is shortened to fit, and the value is written.
TEST_F(DefaultsStoreTest, ADomainAsLongAsItsFilesAllowIsWritten) {
  const std::string domain(255 - std::string_view(".json.lock").size(), 'a');
  auto store = defaults::DefaultsStore::open(domain, root_);
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE(store->set_string("k", "v")) << "the temporary's name must fit";
  EXPECT_EQ(store->string("k"), "v");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{domain + ".json", domain + ".json.lock"}));
}

TEST_F(DefaultsStoreTest, ACorruptFileReadsAsEmptyAndIsReplacedOnWrite) {
  auto store = defaults::DefaultsStore::open("d", root_);
  ASSERT_TRUE(store);
  std::ofstream(store->file()) << "{not json";
  EXPECT_FALSE(store->string("k"));
  ASSERT_TRUE(store->set_string("k", "v"));
  EXPECT_EQ(store->string("k"), "v");
}

// A stored date is seconds as a JSON number; the clock counts int64 nanoseconds
// (about +-292 years around 1970). A date it cannot hold reads as absent. (The
// file cannot hold NaN or an infinity: 1e400 does not parse.)
TEST_F(DefaultsStoreTest, StoredDatesBeyondTheClockReadAsAbsent) {
  auto store = defaults::DefaultsStore::open("d", root_);
  ASSERT_TRUE(store);
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    std::string_view stored;
    std::optional<int64_t> want_ns;
  } cases[] = {
      {"1800000000.5", 1'800'000'000'500'000'000},
      {"1e10", std::nullopt},
      {"-1e10", std::nullopt},
      {"10000000000", std::nullopt},
      {"18446744073709551615", std::nullopt},
      // The largest and smallest that fit, and their next doubles outward.
      {"9223372036.854774", 9'223'372'036'854'774'784},
      {"9223372036.854776", std::nullopt},
      {"-9223372036.854776", kMin},
      {"-9223372036.854778", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    std::ofstream(store->file()) << fmt::format(R"({{"when": {{"date": {}}}}})", c.stored);
    ASSERT_TRUE(store->contains("when"));
    const auto read = store->date("when");
    ASSERT_EQ(read.has_value(), c.want_ns.has_value());
    if (read) {
      EXPECT_EQ(std::chrono::nanoseconds(read->time_since_epoch()).count(), *c.want_ns);
    }
  }
}

// A writer killed between creating its temporary and the rename leaves it in
// the folder; the next write of the same domain removes it. Nothing else
// goes: not a live writer's temporary, not another domain's, not the user's
// look-alikes, a link or another user's file.
TEST_F(DefaultsStoreTest, AWriteRemovesOnlyTemporariesKilledWritersLeft) {
  const fs::path dir = dir_.make_dir("d");
  const base::NameForm form{"com.example.app.json.", ""};
  auto abandoned = [&](const base::NameForm& f) {
    auto claim = base::ClaimedFile::create(dir, f, O_WRONLY, 0600);
    EXPECT_TRUE(claim) << claim.error().message();
    return claim->path();  // the claim goes here: its lock is free, as after a kill
  };
  const fs::path killed = abandoned(form);
  auto live = base::ClaimedFile::create(dir, form, O_WRONLY, 0600);
  ASSERT_TRUE(live);
  const fs::path outside = dir_.write("outside", "keep");
  const fs::path link = dir / form.make();
  fs::create_symlink(outside, link);
  std::vector<fs::path> kept = {live->path(), link, outside, abandoned({"com.example.other.json.", ""}),
                                dir_.write("d/com.example.app.json.Ab12Cd", "mkstemp's"),
                                dir_.write("d/com.example.app.json.4242-0123456789ABCDEF", "user's")};
  if (::geteuid() == 0) {
    kept.push_back(dir_.write("d/" + form.make(), "theirs"));
    ASSERT_EQ(::chown(kept.back().c_str(), 12345, 12345), 0);
  }

  auto store = defaults::DefaultsStore::open("com.example.app", dir);
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE(store->set_string("k", "v"));
  EXPECT_EQ(store->string("k"), "v");
  EXPECT_FALSE(fs::exists(killed));
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  // Its own temporary went into place: only the planted ones of the form are left.
  auto of_form = [&](const fs::path& p) { return form.matches(p.filename().string()); };
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir))
    if (of_form(e.path())) left.push_back(e.path());
  EXPECT_EQ(left.size(), static_cast<std::size_t>(std::ranges::count_if(kept, of_form)));
}

// Writers in several processes, each adding its own keys: none is lost.
TEST_F(DefaultsStoreTest, ConcurrentWritersInSeveralProcessesLoseNoKey) {
  constexpr int kProcesses = 4, kKeys = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto store = defaults::DefaultsStore::open("shared", root_);
      for (int k = 0; k < kKeys && store; ++k) {
        if (!store->set_string(fmt::format("p{}k{}", p, k), "x")) ::_exit(1);
      }
      ::_exit(store ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto store = defaults::DefaultsStore::open("shared", root_);
  ASSERT_TRUE(store);
  for (int p = 0; p < kProcesses; ++p) {
    for (int k = 0; k < kKeys; ++k) EXPECT_TRUE(store->contains(fmt::format("p{}k{}", p, k))) << p << " " << k;
  }
}

}  // namespace
