#include "loader/voice_list.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "detail/json_reader.hpp"
#include "detail/path_text.hpp"

namespace vtts::loader {

namespace {

using detail::FieldNeed;
using detail::JsonField;
using detail::JsonReader;
using detail::JsonStatus;

constexpr std::string_view entry_record = "struct Entry";
constexpr JsonField entry_fields[] = {
    {"name", FieldNeed::Required},
    {"filename", FieldNeed::Required},
};

struct Entry {
  std::string name;
  std::string filename;
};

std::string& field_of(Entry& e, std::size_t i) { return i == 0 ? e.name : e.filename; }

// One line's record. The array form takes exactly the two fields: a third
// element is refused where it starts, like any text after a complete value.
JsonStatus read_entry(JsonReader& r, Entry& e) {
  if (r.peek_char() != '[') {
    return r.read_record(entry_record, entry_fields, [&](std::size_t i) { return r.read_string(field_of(e, i)); });
  }
  std::size_t n = 0;
  auto st = r.read_array(entry_record, [&]() -> JsonStatus {
    if (n == std::size(entry_fields)) return std::unexpected(r.error_at(r.position(), "trailing characters"));
    return r.read_string(field_of(e, n++));
  });
  if (!st) return st;
  if (n < std::size(entry_fields)) {
    return std::unexpected(r.error_at(r.position() - 1, fmt::format("invalid length {}, expected {} with {} elements", n,
                                                                    entry_record, std::size(entry_fields))));
  }
  return {};
}

bool is_blank(std::string_view line) { return base::unicode::trim(line).empty(); }

std::expected<std::string, tensor::IoError> read_utf8(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return std::unexpected(tensor::IoError::from_errno(errno));
  std::string data;
  char buffer[1 << 16];
  while (true) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    data.append(buffer, n);
    if (n < sizeof buffer) {
      if (std::ferror(file.get())) return std::unexpected(tensor::IoError::from_errno(errno ? errno : EIO));
      break;
    }
  }
  if (!base::utf8::is_valid(data)) {
    return std::unexpected(tensor::IoError(tensor::IoCategory::InvalidData, "stream did not contain valid UTF-8"));
  }
  return data;
}

}  // namespace

Result<std::vector<VoiceEntry>> parse_voice_catalog(std::string_view text, const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  std::vector<VoiceEntry> out;
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (is_blank(line)) continue;

    auto entry = detail::parse_json_text<Entry>(line, read_entry);
    if (!entry) {
      return std::unexpected(Error::invalid_data(
          fmt::format("{}:{}: {}", detail::path_display(path), line_no, entry.error().to_string())));
    }
    if (!is_path_inside(entry->filename)) {
      return std::unexpected(Error::invalid_data(
          fmt::format("{}:{}: voice '{}' names the file '{}', which is not a path inside the catalog",
                      detail::path_display(path), line_no, entry->name, entry->filename)));
    }
    out.push_back(VoiceEntry{std::move(entry->name), folder / entry->filename});
  }
  return out;
}

Result<std::vector<VoiceEntry>> read_voice_catalog(const std::filesystem::path& path) {
  std::expected<std::string, tensor::IoError> text;
  try {
    text = read_utf8(path);
  } catch (const std::bad_alloc&) {
    text = std::unexpected(tensor::IoError(tensor::IoCategory::OutOfMemory, "out of memory"));
  }
  if (!text) return std::unexpected(Error::from_io(std::move(text.error())));
  return parse_voice_catalog(*text, path);
}

}  // namespace vtts::loader
