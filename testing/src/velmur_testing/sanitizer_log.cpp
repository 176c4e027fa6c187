/*
 * Builds the TSAN_OPTIONS value that sends a child's ThreadSanitizer reports into a folder, and
 * later collects the files found there; the two meet only through the "tsan" prefix, which the
 * reader matches as "tsan.".
 */
#include "velmur_testing/sanitizer_log.hpp"

#include <fstream>
#include <iterator>

namespace velmur::testing {

namespace fs = std::filesystem;

std::string tsan_options_logging_to(const fs::path& folder, std::string_view current) {
  // The last of a repeated option counts: a log_path of the caller's yields.
  std::string options(current);
  if (!options.empty()) options += ' ';
  return options + "log_path=" + (folder / "tsan").string();
}

std::vector<SanitizerReport> tsan_reports(const fs::path& folder) {
  std::vector<SanitizerReport> reports;
  // Passing ec turns a missing or unreadable folder into an empty iteration instead of an
  // exception, so the result is then empty.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!entry.path().filename().string().starts_with("tsan.")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    reports.push_back({entry.path(), std::string(std::istreambuf_iterator<char>(in), {})});
  }
  return reports;
}

}  // namespace velmur::testing
