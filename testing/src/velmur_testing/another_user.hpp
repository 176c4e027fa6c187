#pragma once
// Code run as a user other than root, for tests of what permissions refuse:
// root passes every permission check, and the tests run as root in CI.
#include <filesystem>
#include <functional>
#include <string>

namespace velmur::testing {

// The user and group a root test process becomes (nobody and nogroup on Debian).
inline constexpr unsigned kUnprivilegedId = 65534;

// Runs body as a user other than root, and returns the text it returned (an
// escaping exception's what()). Not root: in this process. Root: `own`, with
// everything in it, is handed to kUnprivilegedId, and body runs in a forked
// child that gives up root for it (no supplementary groups); `own`'s folders
// up to "/" must let others through. Throws when that child dies without an
// answer (a crash, a sanitizer's report), so the test fails. The child has
// one thread: body must not use what another thread of this process serves.
std::string run_as_a_user(const std::filesystem::path& own, const std::function<std::string()>& body);

}  // namespace velmur::testing
