/*
 * Checks containerFolder against the environment: each case sets or unsets XDG_DATA_HOME and HOME
 * through ScopedEnv, which restores the earlier values when it leaves scope.
 */
#include "platform/app_group.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace platform::app_group {
namespace {

// Sets or unsets variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied, because setenv may replace the storage that getenv's pointer refers to.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value means the variable is unset for the test.
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppGroup, ContainerFolderFollowsTheDataHome) {
  // A relative or empty XDG_DATA_HOME is passed over in favour of HOME; an unset or empty HOME
  // then leaves no data home at all.
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> want;
  } cases[] = {
      {"/data", "/home/u", "/data/G.group"},
      {nullptr, "/home/u", "/home/u/.local/share/G.group"},
      {"relative/dir", "/home/u", "/home/u/.local/share/G.group"},
      {"", "/home/u", "/home/u/.local/share/G.group"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    const auto got = containerFolder("G.group");
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->string(), *c.want);
    }
  }
}

TEST(AppGroup, RefusesIdentifiersThatAreNotOneName) {
  ScopedEnv xdg("XDG_DATA_HOME", "/data");
  // The last view is built with length 3 so its NUL is kept; XDG_DATA_HOME is absolute, so only
  // the identifier can cause the refusal.
  for (std::string_view id : {std::string_view(""), std::string_view("."), std::string_view(".."),
                              std::string_view("a/b"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(containerFolder(id).has_value());
  }
}

}  // namespace
}  // namespace platform::app_group
