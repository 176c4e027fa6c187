#pragma once
// A logger for one subsystem and category ("com.tarvo.velmurmac", "models").
// Records go through the project's tracing with the target
// "<subsystem>/<category>", so VTTS_LOG chooses what reaches stderr and tests
// can capture them.
#include <string>
#include <string_view>

namespace platform::log {

class Logger {
 public:
  Logger(std::string_view subsystem, std::string_view category);

  void debug(std::string_view message) const;
  void info(std::string_view message) const;
  // Reaches stderr by default, as error does: something worth a user's look.
  void warning(std::string_view message) const;
  void error(std::string_view message) const;

  const std::string& target() const noexcept { return target_; }

 private:
  std::string target_;
};

}  // namespace platform::log
