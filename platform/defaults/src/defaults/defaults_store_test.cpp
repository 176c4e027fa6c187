#include "defaults/defaults_store.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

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
