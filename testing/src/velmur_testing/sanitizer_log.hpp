#pragma once
// A ThreadSanitizer build's reports from a child the test does not read the
// output of (a module a daemon starts, whose messages go to the daemon's log):
// the child writes them to files in a folder of the test's, which the test
// then checks.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmur::testing {

// TSAN_OPTIONS for such a child: `current` (the value the test runs with,
// empty for none) with its reports sent to "<folder>/tsan.<pid>".
std::string tsan_options_logging_to(const std::filesystem::path& folder, std::string_view current);

struct SanitizerReport {
  std::filesystem::path file;
  std::string text;
};

// The reports written there; nothing when the folder holds none (or is missing).
std::vector<SanitizerReport> tsan_reports(const std::filesystem::path& folder);

}  // namespace velmur::testing
