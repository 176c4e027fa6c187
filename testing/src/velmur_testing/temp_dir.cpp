/*
 * Makes uniquely named folders with mkdtemp, under /tmp instead of the temporary folder when a
 * caller's sockets would not fit, and removes each folder with its contents on destruction.
 */
#include "velmur_testing/temp_dir.hpp"

#include <stdlib.h>
#include <sys/un.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

namespace velmur::testing {

namespace {

std::filesystem::path make_temp_dir(const std::filesystem::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so on success pattern holds the new folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot make a temporary folder " + pattern);
  }
  return pattern;
}

}  // namespace

// With Linux's 108-byte sun_path the limit is 107.
static_assert(kSocketPathBytesMax == sizeof(sockaddr_un::sun_path) - 1);

TempDir::TempDir(std::string_view prefix) : path_(make_temp_dir(std::filesystem::temp_directory_path(), prefix)) {}

TempDir::TempDir(std::string_view prefix, SocketRoom room) {
  std::filesystem::path parent = std::filesystem::temp_directory_path();
  // The folder's name is as long as its pattern.
  if ((parent / (std::string(prefix) + "-XXXXXX")).string().size() + room.bytes > kSocketPathBytesMax) {
    parent = "/tmp";
  }
  path_ = make_temp_dir(parent, prefix);
}

TempDir::~TempDir() {
  // Errors are swallowed so the destructor never throws; whatever cannot be removed stays.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative, std::string_view bytes) const {
  const std::filesystem::path p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check lets a failed flush show in the stream's state too.
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + p.string());
  return p;
}

std::filesystem::path TempDir::make_dir(const std::filesystem::path& relative) const {
  const std::filesystem::path p = path_ / relative;
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace velmur::testing
