#include "velmur_app/speechd_socket.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace velmur_app::speechd_socket {
namespace {

// Calls f(fd, inode) for each socket of the process, as /proc lists it: the
// number may mean another file by the time f runs.
template <typename F>
void forEachSocket(F f) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  constexpr std::string_view kSocket = "socket:[";
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    char target[64];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
    if (size <= 0) continue;
    const std::string_view name(target, std::size_t(size));
    if (!name.starts_with(kSocket)) continue;
    f(int(fd), ino_t(std::strtoull(target + kSocket.size(), nullptr, 10)));
  }
  ::closedir(dir);
}

std::optional<ino_t> socketInode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return st.st_ino;
}

// Whether the path a server bound names the socket file at given: compared
// by the file's identity, so that any name of it matches (a linked folder, a
// doubled slash, a path relative to this process's working folder). A bound
// path that is relative (to the server's working folder, not ours) or that no
// longer names a socket is compared as text.
bool sameSocketFile(std::string_view bound, const std::string& given) {
  if (bound.starts_with('/')) {
    struct stat boundFile {}, givenFile {};
    if (::stat(std::string(bound).c_str(), &boundFile) == 0 && ::stat(given.c_str(), &givenFile) == 0 &&
        S_ISSOCK(boundFile.st_mode) && S_ISSOCK(givenFile.st_mode)) {
      return boundFile.st_dev == givenFile.st_dev && boundFile.st_ino == givenFile.st_ino;
    }
  }
  return bound == given;
}

bool connectedTo(int fd, const Peer& peer) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return false;
  if (address.ss_family == AF_UNIX && !peer.unixPath.empty() && size > offsetof(sockaddr_un, sun_path)) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&address);
    const std::size_t room = size - offsetof(sockaddr_un, sun_path);
    return sameSocketFile(std::string_view(un->sun_path, ::strnlen(un->sun_path, room)), peer.unixPath);
  }
  if (address.ss_family == AF_INET && peer.inetPort >= 0) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port) == peer.inetPort;
  }
  if (address.ss_family == AF_INET6 && peer.inetPort >= 0) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port) == peer.inetPort;
  }
  return false;
}

}  // namespace

std::set<ino_t> processSockets() {
  std::set<ino_t> inodes;
  forEachSocket([&](int, ino_t inode) { inodes.insert(inode); });
  return inodes;
}

base::UniqueFd holdNewConnection(int fd, const std::set<ino_t>& before, const Peer& peer) {
  if (fd < 0) return base::UniqueFd(-1);
  base::UniqueFd held(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (held.get() < 0) return held;
  const auto inode = socketInode(held.get());
  if (!inode || before.contains(*inode) || !connectedTo(held.get(), peer)) return base::UniqueFd(-1);
  return held;
}

void shutDownNewConnections(const std::set<ino_t>& before, const Peer& peer) {
  forEachSocket([&](int fd, ino_t inode) {
    if (before.contains(inode)) return;
    // The duplicate is ours: it means the socket listed, or nothing is done.
    const base::UniqueFd held(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (held.get() < 0 || socketInode(held.get()) != inode || !connectedTo(held.get(), peer)) return;
    ::shutdown(held.get(), SHUT_RDWR);
  });
}

bool hasSocketFile(const Peer& peer) {
  struct stat st {};
  return !peer.unixPath.empty() && ::stat(peer.unixPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace velmur_app::speechd_socket
