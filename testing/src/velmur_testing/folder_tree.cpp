#include "velmur_testing/folder_tree.hpp"

#include <fstream>
#include <system_error>

namespace velmur::testing {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& file) {
  // In blocks into room taken once: the kill tests read a 40 MB model tree
  // per kill point, which a character at a time made their largest cost.
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  std::string bytes;
  if (!ec) bytes.reserve(size);
  char block[1 << 16];
  while (in.read(block, sizeof block) || in.gcount() > 0) bytes.append(block, static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::map<std::string, std::string> tree_of(const fs::path& folder, const Normalise& normalise) {
  std::map<std::string, std::string> tree;
  if (!fs::is_directory(fs::symlink_status(folder))) return tree;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string at = fs::relative(e.path(), folder).generic_string();
    if (e.is_symlink()) {
      tree[at] = "link to " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      std::string bytes = read_bytes(e.path());
      tree[at] = normalise ? normalise(at, std::move(bytes)) : std::move(bytes);
    } else {
      tree[at] = "folder";
    }
  }
  return tree;
}

std::vector<std::string> differences(const std::map<std::string, std::string>& a,
                                     const std::map<std::string, std::string>& b) {
  std::vector<std::string> paths;
  for (const auto& [path, content] : a)
    if (!b.contains(path) || b.at(path) != content) paths.push_back(path);
  for (const auto& [path, content] : b)
    if (!a.contains(path)) paths.push_back(path);
  return paths;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
  return names;
}

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer starts a thread of its own with the program's first
  // one and keeps it: once there is more than one, one of them is its own.
  if (n > 1) --n;
#endif
  return n;
}

}  // namespace velmur::testing
