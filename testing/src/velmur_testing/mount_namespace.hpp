#pragma once
// A child process with a mount table of its own, for tests of what code does
// with mounts (a bind mount, a full file system) that no test may make here.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmur::testing {

// Runs body in a child process with its own user and mount namespaces: it may
// mount (bind mounts, tmpfs) wherever the user may write, and nothing outside
// it sees those mounts. The user keeps their own id inside, so files stay
// theirs. Returns the text body returned (an escaping exception's what());
// nothing where the system allows no unprivileged namespaces, or where
// `prepare` (run first, inside) says the mounts it needs cannot be made: skip
// then. Throws when that process dies without an answer (a crash, a
// sanitizer's report), so the test fails instead of skipping.
std::optional<std::string> run_in_mount_namespace(const std::function<std::string()>& body,
                                                  const std::function<bool()>& prepare = {});

namespace detail {
// The same; `where` says in the error where the body ran ("on a small tmpfs").
std::optional<std::string> run_in_mount_namespace(const std::function<std::string()>& body,
                                                  const std::function<bool()>& prepare, std::string_view where);
}  // namespace detail

}  // namespace velmur::testing
