/*
 * Reads a voice list, JSON-lines text, into VoiceEntry values. Each line is parsed alone by
 * read_entry into an Entry, its filename is checked with is_path_inside, and it is then joined to
 * the list's folder. The first fault stops the whole list and names its line.
 */
#include "loader/voice_list.hpp"

#include <string>

#include <fmt/format.h>

#include "detail/json_lines.hpp"
#include "detail/read_text.hpp"
#include "detail/json_reader.hpp"

namespace vtts::loader {

namespace {

using detail::FieldNeed;
using detail::JsonField;
using detail::JsonReader;
using detail::JsonStatus;

// Used as the type name in messages, as in "expected struct Entry with 2 elements".
constexpr std::string_view entry_record = "struct Entry";
constexpr JsonField entry_fields[] = {
    {"name", FieldNeed::Required},
    {"filename", FieldNeed::Required},
};

struct Entry {
  std::string name;
  std::string filename;
};

// The index follows entry_fields: 0 is name and any other is filename.
std::string& field_of(Entry& e, std::size_t i) { return i == 0 ? e.name : e.filename; }

// One line's record. The array form takes exactly the two fields: a third
// element is refused where it starts, like any text after a complete value.
JsonStatus read_entry(JsonReader& r, Entry& e) {
  if (r.peek_char() != '[') {
    // Any value other than an array, such as an object, a number, null or a string, goes to the
    // record reader.
    return r.read_record(entry_record, entry_fields, [&](std::size_t i) { return r.read_string(field_of(e, i)); });
  }
  // Counts the array elements read so far.
  std::size_t n = 0;
  auto st = r.read_array(entry_record, [&]() -> JsonStatus {
    // A third element is refused before it is read, at the column where it starts.
    if (n == std::size(entry_fields)) return std::unexpected(r.error_at(r.position(), "trailing characters"));
    return r.read_string(field_of(e, n++));
  });
  if (!st) return st;
  if (n < std::size(entry_fields)) {
    // position() - 1 puts the fault on the closing bracket: column 5 for ["a"] and column 2 for
    // [].
    return std::unexpected(r.error_at(r.position() - 1, fmt::format("invalid length {}, expected {} with {} elements", n,
                                                                    entry_record, std::size(entry_fields))));
  }
  return {};
}

}  // namespace

Result<std::vector<VoiceEntry>> parse_voice_catalog(std::string_view text, const std::filesystem::path& path) {
  // For a list with no folder, such as "voices.jsonl" or an empty path, this is empty, and the
  // joined path is the filename as written.
  const std::filesystem::path folder = path.parent_path();
  std::vector<VoiceEntry> out;
  auto ok = detail::for_each_json_line(text, [&](std::string_view line, std::size_t number) -> Result<void> {
    auto entry = detail::parse_json_text<Entry>(line, read_entry);
    if (!entry) return std::unexpected(detail::json_line_fault(path, number, entry.error().to_string()));
    // Checked before the entry is kept, so a bad filename on any line fails the whole list.
    if (!is_path_inside(entry->filename)) {
      return std::unexpected(detail::json_line_fault(
          path, number,
          fmt::format("voice '{}' names the file '{}', which is not a path inside the catalog", entry->name,
                      entry->filename)));
    }
    out.push_back(VoiceEntry{std::move(entry->name), folder / entry->filename});
    return {};
  });
  // On a fault the entries from earlier lines are dropped along with out.
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

Result<std::vector<VoiceEntry>> read_voice_catalog(const std::filesystem::path& path) {
  auto text = detail::read_utf8_file(path);
  // A failed read passes on only the I/O error, without the list's path or a line number.
  if (!text) return std::unexpected(Error::from_io(std::move(text.error())));
  return parse_voice_catalog(*text, path);
}

}  // namespace vtts::loader
