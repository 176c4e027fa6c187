#pragma once
// A folder's content as a value, for tests that compare what a writer left
// (a fresh output against one written after a kill, what stays beside it).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace velmur::testing {

// A file's bytes ("" when it cannot be read).
std::string read_bytes(const std::filesystem::path& file);

// Each entry below `folder` by relative path: a file with its bytes (passed
// through `normalise(path, bytes)` when given, for content a writer draws
// afresh each time), a link with its target (never followed), a folder as
// "folder". Empty when `folder` is no folder.
using Normalise = std::function<std::string(const std::string& path, std::string bytes)>;
std::map<std::string, std::string> tree_of(const std::filesystem::path& folder, const Normalise& normalise = {});

// The paths at which two trees differ (their contents are too large to print).
std::vector<std::string> differences(const std::map<std::string, std::string>& a,
                                     const std::map<std::string, std::string>& b);

// The names in `folder`, not recursing.
std::set<std::string> names_in(const std::filesystem::path& folder);

// How many threads the program runs (a sanitizer's own not counted): a test
// that forks needs it to be one.
std::size_t threads_of_this_process();

}  // namespace velmur::testing
