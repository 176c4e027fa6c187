#pragma once
// A file system that fills up, for tests of what a full disk reports.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmur::testing {

// Runs body in a child process that sees a fresh tmpfs of size_bytes mounted
// on the existing folder mount_point. The child has its own user and mount
// namespaces, so no privilege is needed and nothing outside it sees the
// mount. Returns the text body returned (an escaping exception's what());
// nothing where the system allows no unprivileged namespaces (skip then).
// Throws when that process dies without an answer (a crash, a sanitizer's
// report), so the test fails instead of skipping.
std::optional<std::string> run_on_small_tmpfs(const std::filesystem::path& mount_point, std::size_t size_bytes,
                                              const std::function<std::string()>& body);

}  // namespace velmur::testing
