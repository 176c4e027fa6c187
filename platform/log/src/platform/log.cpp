/*
 * Sends each message to base::trace::event with the matching level, under one target fixed at
 * construction as "subsystem/category". warning maps to Level::Warn.
 */
#include "platform/log.hpp"

#include "base/trace.hpp"

namespace platform::log {

Logger::Logger(std::string_view subsystem, std::string_view category)
    : target_(std::string(subsystem) + "/" + std::string(category)) {}

void Logger::debug(std::string_view message) const {
  base::trace::event(base::trace::Level::Debug, target_, message);
}
void Logger::info(std::string_view message) const {
  base::trace::event(base::trace::Level::Info, target_, message);
}
void Logger::warning(std::string_view message) const {
  base::trace::event(base::trace::Level::Warn, target_, message);
}
void Logger::error(std::string_view message) const {
  base::trace::event(base::trace::Level::Error, target_, message);
}

}  // namespace platform::log
