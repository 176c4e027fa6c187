/*
 * Reads a bundle's Info.plist with expat, keeping only the string values of the top-level
 * dictionary. PlistReader tracks open elements on a stack and pairs each key with the string
 * element after it; parse_plist_strings runs it over one buffer, and Bundle::open feeds it the
 * file when it is a regular file of at most 1 MiB.
 */
#include "bundle/bundle.hpp"

#include <expat.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace bundle {
namespace {

constexpr std::size_t kInfoBytesMax = 1 << 20;

struct PlistReader {
  std::vector<std::string> stack;  // open element names
  std::string text;
  // Set by a closing key, cleared when its string is stored or another value type begins, so a key
  // never pairs with a later, unrelated string.
  std::optional<std::string> pending_key;
  std::map<std::string, std::string, std::less<>> strings;
  bool has_top_dict = false;

  // The top-level dictionary sits at depth 2: <plist><dict>.
  bool in_top_dict() const { return stack.size() == 2 && stack[0] == "plist" && stack[1] == "dict"; }

  static void start(void* data, const XML_Char* name, const XML_Char**) {
    auto* r = static_cast<PlistReader*>(data);
    if (r->stack.size() == 1 && r->stack[0] == "plist" && std::string_view(name) == "dict") r->has_top_dict = true;
    if (r->in_top_dict() && std::string_view(name) != "key" && std::string_view(name) != "string") {
      r->pending_key.reset();  // a value of another type
    }
    r->stack.emplace_back(name);
    r->text.clear();
  }
  static void end(void* data, const XML_Char* name) {
    auto* r = static_cast<PlistReader*>(data);
    // Popped first, so in_top_dict() then describes the parent: only a key or string directly
    // inside the top dictionary counts, and pairs inside a nested dictionary are ignored.
    r->stack.pop_back();
    if (r->in_top_dict()) {
      std::string_view n(name);
      if (n == "key") {
        r->pending_key = r->text;
      } else if (n == "string" && r->pending_key) {
        // A repeated key keeps its last value.
        r->strings[*r->pending_key] = r->text;
        r->pending_key.reset();
      }
    }
    r->text.clear();
  }
  static void chars(void* data, const XML_Char* s, int len) {
    // Expat may deliver one text run in several calls, hence the append.
    static_cast<PlistReader*>(data)->text.append(s, static_cast<std::size_t>(len));
  }
};

}  // namespace

std::optional<std::map<std::string, std::string, std::less<>>> parse_plist_strings(std::string_view xml) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) return std::nullopt;
  PlistReader reader;
  XML_SetUserData(parser, &reader);
  XML_SetElementHandler(parser, &PlistReader::start, &PlistReader::end);
  XML_SetCharacterDataHandler(parser, &PlistReader::chars);
  bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  // A well-formed document without a dict directly under a plist root, such as a bare dict, still
  // yields nothing.
  if (!ok || !reader.has_top_dict) return std::nullopt;
  return std::move(reader.strings);
}

std::optional<Bundle> Bundle::open(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return std::nullopt;
  Bundle b;
  b.path_ = path;
  auto info = path / "Contents" / "Info.plist";
  // A size error sets ec and skips the file; a parse failure leaves the dictionary empty.
  if (std::filesystem::is_regular_file(info, ec) && std::filesystem::file_size(info, ec) <= kInfoBytesMax && !ec) {
    std::ifstream in(info, std::ios::binary);
    std::string xml((std::istreambuf_iterator<char>(in)), {});
    if (auto strings = parse_plist_strings(xml)) b.strings_ = std::move(*strings);
  }
  return b;
}

std::optional<std::string> Bundle::info_string(std::string_view key) const {
  auto it = strings_.find(key);
  if (it == strings_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::filesystem::path> Bundle::executable() const {
  auto name = info_string("CFBundleExecutable");
  if (!name || name->empty() || name->find('/') != std::string::npos) return std::nullopt;
  return path_ / "Contents" / "MacOS" / *name;
}

}  // namespace bundle
