#include "velmur_testing/another_user.hpp"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "velmur_testing/detail/child_answer.hpp"

namespace velmur::testing {

namespace fs = std::filesystem;

namespace {

// The answer starts with this mark: a child that died before it wrote one
// (a crash) is told apart from one that answered "".
constexpr char kAnswered = 'A';

std::string run_body(const std::function<std::string()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return e.what();
  }
}

void hand_over(const fs::path& own) {
  const auto give = [](const fs::path& p) {
    if (::lchown(p.c_str(), kUnprivilegedId, kUnprivilegedId) != 0)
      throw std::system_error(errno, std::generic_category(), "lchown " + p.string());
  };
  give(own);
  for (const auto& entry : fs::recursive_directory_iterator(own)) give(entry.path());
}

}  // namespace

std::string run_as_a_user(const fs::path& own, const std::function<std::string()>& body) {
  if (::geteuid() != 0) return run_body(body);
  hand_over(own);
  const auto [message, status] = detail::fork_for_answer([&](int out) {
    // The group first: once the user is not root, it may not change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
        ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0)
      detail::answer(out, kAnswered, fmt::format("cannot become user {}: {}", kUnprivilegedId, std::strerror(errno)));
    detail::answer(out, kAnswered, run_body(body));
  });
  if (!message.empty() && message[0] == kAnswered) return message.substr(1);
  throw std::runtime_error(fmt::format("the process running the body as user {} ended with status {} and no answer",
                                       kUnprivilegedId, status));
}

}  // namespace velmur::testing
