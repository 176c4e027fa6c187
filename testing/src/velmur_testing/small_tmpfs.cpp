/*
 * Runs a body behind a size-limited tmpfs by handing a mount step and the body to the shared
 * mount-namespace runner.
 */
#include "velmur_testing/small_tmpfs.hpp"

#include <sys/mount.h>

#include <fmt/format.h>

#include "velmur_testing/mount_namespace.hpp"

namespace velmur::testing {

std::optional<std::string> run_on_small_tmpfs(const std::filesystem::path& mount_point, std::size_t size_bytes,
                                              const std::function<std::string()>& body) {
  const std::function<bool()> mount_tmpfs = [&] {
    const std::string options = fmt::format("size={}", size_bytes);
    // For example, 65536 yields "size=65536", a cap in bytes; a failed mount is reported as false,
    // not thrown.
    return ::mount("none", mount_point.c_str(), "tmpfs", 0, options.c_str()) == 0;
  };
  return detail::run_in_mount_namespace(body, mount_tmpfs, "on a small tmpfs");
}

}  // namespace velmur::testing
