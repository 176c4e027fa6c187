/*
 * Tests the voice folder helpers: table cases for the two path checks, and real files in a
 * temporary folder for listing a folder and a checkpoint. Expected entries give paths relative to
 * that folder, joined to it before comparing.
 */
#include "loader/voice_folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "velmur_testing/temp_dir.hpp"

namespace vtts::loader {
namespace {

using velmur::testing::TempDir;
namespace fs = std::filesystem;

// Keeps only the names, so order can be checked without building paths.
std::vector<std::string> names_of(const std::vector<VoiceEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(IsPathInside, AcceptsOnlyRelativePathsThatStayInside) {
  // Each case pairs a text with its answer; "..." and ".hidden" pass because only parts exactly
  // "." or ".." are refused, and the views built with an explicit length carry a NUL that a
  // literal would end at.
  const struct {
    std::string_view text;
    bool want;
  } cases[] = {
      {"voices/a.safetensors", true},
      {"a", true},
      {"...", true},
      {".hidden", true},
      {"a/b/c", true},
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"./a", false},
      {"a/.", false},
      {"..", false},
      {"a/../b", false},
      {"c:a", false},
      {"a\\b", false},
      {"\\", false},
      {std::string_view("a\0/../../etc", 12), false},
      {std::string_view("a\0", 2), false},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, since every case shares one EXPECT.
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(is_path_inside(c.text), c.want);
  }
}

TEST(VoiceFileName, RecognisesCheckpointVoicePaths) {
  using Want = std::optional<std::pair<std::string_view, std::string_view>>;
  // "voices/a.SAFETENSORS" shows the suffix test is case-sensitive, and "/voices/a.safetensors"
  // fails because its folder part is empty.
  const struct {
    std::string_view text;
    Want want;
  } cases[] = {
      {"embeddings/x.safetensors", Want{{"embeddings", "x"}}},
      {"voices/a.b.safetensors", Want{{"voices", "a.b"}}},
      {"voices/.safetensors", std::nullopt},
      {"voices/a/b.safetensors", std::nullopt},
      {"other/a.safetensors", std::nullopt},
      {"voices/a.SAFETENSORS", std::nullopt},
      {"voices", std::nullopt},
      {"voices/", std::nullopt},
      {"/voices/a.safetensors", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(voice_file_name(c.text), c.want);
  }
}

TEST(VoicesIn, ListsSafetensorsStemsInByteOrder) {
  TempDir dir;
  // Only Zoe, alice, .alice and a.b qualify here; the other five fail the extension, the
  // all-extension rule or the UTF-8 check.
  for (std::string_view f : {"Zoe.safetensors", "alice.safetensors", "notes.txt", "bob.SAFETENSORS", ".safetensors",
                             ".alice.safetensors", "a.b.safetensors", "\xff\xfe.safetensors", "c.safetensors.bak"}) {
    dir.write(fs::path("voices") / f, "x");
  }
  // A folder named like a voice file is listed, because the kind of entry is not checked.
  fs::create_directory(dir / "voices/x.safetensors");
  fs::create_symlink(dir / "nowhere", dir / "voices/link.safetensors");  // a dangling link is still listed

  const auto entries = voices_in(dir / "voices");
  // Byte order: "." (0x2E) sorts before "Z" (0x5A), which sorts before every lower-case letter.
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{".alice", "Zoe", "a.b", "alice", "link", "x"}));
  // Stops the test if the count is off, so entries[1] below is never read past the end.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[1].path, dir / "voices" / "Zoe.safetensors");
}

TEST(VoicesIn, FolderThatCannotBeListedIsEmpty) {
  TempDir dir;
  dir.write("file.safetensors", "x");
  EXPECT_TRUE(voices_in(dir / "missing").empty());
  EXPECT_TRUE(voices_in(dir / "file.safetensors").empty());
  // A missing folder, a regular file and an empty path each fail to open, so each gives an empty
  // list.
  EXPECT_TRUE(voices_in("").empty());
}

TEST(CheckpointVoices, FoldersThenDefaultFirstNameWins) {
  const struct {
    std::string_view label;
    std::vector<std::string_view> files;
    std::vector<std::string_view> dirs;
    // Files and folders are made under a fresh root for each case, and these paths are joined to
    // that root before comparing.
    std::vector<VoiceEntry> want;  // paths relative to the root
  } cases[] = {
      {"default only", {"default-voice.safetensors"}, {}, {{"default", "default-voice.safetensors"}}},
      {"voices hide embeddings",
       {"embeddings/bob.safetensors", "embeddings/alice.safetensors", "voices/alice.safetensors",
        "default-voice.safetensors"},
       {},
       {{"alice", "voices/alice.safetensors"},
        {"bob", "embeddings/bob.safetensors"},
        {"default", "default-voice.safetensors"}}},
      {"folder voice hides the default file",
       {"embeddings/default.safetensors", "default-voice.safetensors"},
       {},
       {{"default", "embeddings/default.safetensors"}}},
      {"embeddings after voices, each sorted",
       {"voices/b.safetensors", "embeddings/a.safetensors", "voices/c.safetensors"},
       {},
       {{"b", "voices/b.safetensors"}, {"c", "voices/c.safetensors"}, {"a", "embeddings/a.safetensors"}}},
      {"a default folder is no voice", {}, {"default-voice.safetensors"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    TempDir dir;
    for (auto f : c.files) dir.write(f, "x");
    for (auto d : c.dirs) fs::create_directories(dir / d);
    std::vector<VoiceEntry> want;
    for (const auto& e : c.want) want.push_back({e.name, dir / e.path});
    // Compares names, paths and order at once through VoiceEntry's defaulted ==.
    EXPECT_EQ(checkpoint_voices(dir.path()), want);
  }
}

// The default file is a link: it counts while its target exists and is gone once the target is
// removed, since is_regular_file follows it.
TEST(CheckpointVoices, DefaultVoiceLinkIsFollowed) {
  TempDir dir;
  dir.write("elsewhere.bin", "x");
  fs::create_symlink(dir / "elsewhere.bin", dir / "default-voice.safetensors");
  EXPECT_EQ(names_of(checkpoint_voices(dir.path())), (std::vector<std::string>{"default"}));
  fs::remove(dir / "elsewhere.bin");
  EXPECT_TRUE(checkpoint_voices(dir.path()).empty());
}

}  // namespace
}  // namespace vtts::loader
