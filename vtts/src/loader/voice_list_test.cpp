/*
 * Tests voice lists through real files in a temporary folder. It covers good lists and the entries
 * they give, the exact wording of each field-level fault, and syntax faults checked by prefix and
 * position only. It also covers file names that would leave the list's folder and files that
 * cannot be read.
 */
#include "loader/voice_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmur_testing/temp_dir.hpp"

namespace vtts::loader {
namespace {

using velmur::testing::TempDir;

TEST(ReadVoiceCatalog, ReadsEntriesInLineOrder) {
  // Each want path is relative to the list's folder; lines holding only tabs, CR or a no-break
  // space count as blank and give no entry.
  const struct {
    std::string_view label;
    std::string_view text;
    std::vector<VoiceEntry> want;  // paths relative to the list's folder
  } cases[] = {
      {"empty", "", {}},
      {"blank lines only", "\n  \n\t\r\n\xc2\xa0\xe3\x80\x80\n", {}},
      {"object, LF",
       "{\"name\": \"alice\", \"filename\": \"voices/alice.safetensors\"}\n",
       {{"alice", "voices/alice.safetensors"}}},
      {"CRLF and no final line feed",
       "{\"name\":\"a\",\"filename\":\"a.safetensors\"}\r\n{\"name\":\"b\",\"filename\":\"b.safetensors\"}",
       {{"a", "a.safetensors"}, {"b", "b.safetensors"}}},
      {"members in any order, others skipped",
       R"({"filename": "x/y.safetensors", "name": "Zoë", "voice_id": {"nested": [1, null]}})",
       {{"Zoë", "x/y.safetensors"}}},
      {"array form", R"(  ["bob", "bob.safetensors"]  )", {{"bob", "bob.safetensors"}}},
      {"escapes decoded", R"({"name": "a\"b\u00e9", "filename": "a\u002fb"})", {{"a\"bé", "a/b"}}},
      {"repeated names stay",
       "[\"v\", \"one\"]\n\n[\"v\", \"two\"]\n",
       {{"v", "one"}, {"v", "two"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    TempDir dir;
    // The list sits in a sub-folder, so the results show paths are joined to the list's own folder
    // rather than the temporary root.
    const auto list = dir.write("sub/list.jsonl", c.text);
    auto got = read_voice_catalog(list);
    // ASSERT ends the case on failure and prints the message, so *got is never read from an error.
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    std::vector<VoiceEntry> want;
    for (const auto& e : c.want) want.push_back({e.name, dir / "sub" / e.path});
    EXPECT_EQ(*got, want);
  }
}

// parent_path of "voices.jsonl" and of "" is empty, and joining an empty path gives the filename
// itself, so the paths stay as written.
TEST(ReadVoiceCatalog, FolderlessListNamesFilesRelativeToTheWorkingDirectory) {
  for (std::string_view list : {"voices.jsonl", ""}) {
    auto got = parse_voice_catalog(R"(["a", "voices/a.safetensors"])", list);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, (std::vector<VoiceEntry>{{"a", "voices/a.safetensors"}}));
  }
}

TEST(ReadVoiceCatalog, FaultsNameTheLine) {
  const struct {
    std::string_view label;
    std::string_view text;
    std::string_view want;  // after "{list}:"
  } cases[] = {
      {"missing name is reported first", "\n\n{}\n", "3: missing field `name` at line 1 column 2"},
      {"missing filename", R"({"name": "a"})", "1: missing field `filename` at line 1 column 13"},
      {"duplicate field", R"({"name": "a", "name": "b", "filename": "f"})",
       "1: duplicate field `name` at line 1 column 20"},
      {"member names are exact", R"({"Name": "a", "filename": "f"})", "1: missing field `name` at line 1 column 30"},
      {"short array", R"(["a"])", "1: invalid length 1, expected struct Entry with 2 elements at line 1 column 5"},
      {"empty array", "[]", "1: invalid length 0, expected struct Entry with 2 elements at line 1 column 2"},
      {"long array", R"(["a", "b", "c"])", "1: trailing characters at line 1 column 12"},
      {"number", "5", "1: invalid type: integer `5`, expected struct Entry at line 1 column 1"},
      {"null", "null", "1: invalid type: null, expected struct Entry at line 1 column 4"},
      {"string", R"("a")", "1: invalid type: string \"a\", expected struct Entry at line 1 column 3"},
      {"field of the wrong type", R"({"name": 1, "filename": "f"})",
       "1: invalid type: integer `1`, expected a string at line 1 column 10"},
      {"trailing remark", "{\"name\":\"a\",\"filename\":\"f\"} # me",
       "1: trailing characters at line 1 column 29"},
      {"no-break-space line counted", "[\"a\",\"f\"]\n\xc2\xa0\xc2\xa0\n[\"b\"]\n",
       "3: invalid length 1, expected struct Entry with 2 elements at line 1 column 5"},
      {"a lone CR is JSON white space", "[\"a\",\"f\"]\r\r\n[\"b\"]\r\n",
       "2: invalid length 1, expected struct Entry with 2 elements at line 1 column 5"},
  };
  TempDir dir;
  const auto list = dir / "list.jsonl";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    dir.write("list.jsonl", c.text);
    auto got = read_voice_catalog(list);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), Error::Kind::InvalidData);
    // The whole message is fixed: the list's path, the line number, then the reader's text.
    EXPECT_EQ(got.error().to_string(), list.string() + ":" + std::string(c.want));
  }
}

TEST(ReadVoiceCatalog, SyntaxFaultsNameTheLine) {
  // The reader's own wording for these is free; the prefix and position suffix are not.
  const struct {
    std::string_view text;
    std::string_view prefix;
  } cases[] = {
      {"\xef\xbb\xbf[\"a\", \"f\"]", ":1: "},
      {"# comment", ":1: "},
      {"[\"a\",\"f\"]\n// comment", ":2: "},
      {"{\"name\" \"a\"}", ":1: "},
      {"[\"a\", \"f\"", ":1: "},
  };
  TempDir dir;
  const auto list = dir / "list.jsonl";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    dir.write("list.jsonl", c.text);
    auto got = read_voice_catalog(list);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), Error::Kind::InvalidData);
    const std::string message = got.error().to_string();
    EXPECT_TRUE(message.starts_with(list.string() + std::string(c.prefix))) << message;
    EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
  }
}

TEST(ReadVoiceCatalog, FileNamesMustStayInsideTheList) {
  TempDir dir;
  const auto list = dir / "list.jsonl";
  for (std::string_view filename : {"", "/etc/passwd", "./a", "../a", "a/../../b", "a//b", "a/", "c:a", "a\\\\b",
                                    "a\\u0000b"}) {
    SCOPED_TRACE(std::string(filename));
    dir.write("list.jsonl", "[\"ok\", \"ok.safetensors\"]\n[\"v\", \"" + std::string(filename) + "\"]\n");
    auto got = read_voice_catalog(list);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), Error::Kind::InvalidData);
    const std::string message = got.error().to_string();
    EXPECT_TRUE(message.starts_with(list.string() + ":2: voice 'v' names the file '")) << message;
    EXPECT_TRUE(message.ends_with("', which is not a path inside the catalog")) << message;
  }
}

// Three reads that fail: a missing file, bytes that are not UTF-8, and a folder; each must come
// back as the Io kind.
TEST(ReadVoiceCatalog, UnreadableFileIsTheIoErrorAlone) {
  TempDir dir;
  const struct {
    std::string_view label;
    std::filesystem::path path;
    tensor::IoCategory category;
  } cases[] = {
      {"missing", dir / "missing.jsonl", tensor::IoCategory::NotFound},
      {"not UTF-8", dir.write("bad.jsonl", "[\"a\", \"f\"]\n[\"\xff\", \"g\"]\n"), tensor::IoCategory::InvalidData},
      {"a folder", dir.path(), tensor::IoCategory::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    auto got = read_voice_catalog(c.path);
    ASSERT_FALSE(got.has_value());
    ASSERT_EQ(got.error().kind(), Error::Kind::Io);
    // A folder's category is not checked, only that reading it fails as Io.
    if (c.category != tensor::IoCategory::Other) {
      EXPECT_EQ(got.error().get<Error::Io>()->error.category(), c.category);
    }
    // The list's path must not appear anywhere in the message.
    EXPECT_EQ(got.error().to_string().find(c.path.string()), std::string::npos) << got.error().to_string();
  }
}

}  // namespace
}  // namespace vtts::loader
