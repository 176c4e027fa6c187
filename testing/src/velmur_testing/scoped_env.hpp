#pragma once
// Sets one environment variable while the value lives and then puts back what
// was there before (or unsets it), so a test that points TMPDIR or an XDG
// folder at its own temporary folder leaves the next test the environment it
// found. The environment is process-wide: use it only where no other thread
// reads the variable at the same time.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace velmur::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ScopedEnv(std::string name, const char* value) : ScopedEnv(std::move(name), std::string(value)) {}
  ScopedEnv(std::string name, const std::filesystem::path& value) : ScopedEnv(std::move(name), value.string()) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace velmur::testing
