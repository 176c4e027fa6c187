#include "platform/wav.hpp"

#include <gtest/gtest.h>

#include "velmur_testing/killed_writer.hpp"
#include "velmur_testing/temp_dir.hpp"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Files in `dir` other than `keep`: leftovers such as temporaries.
std::vector<std::string> others(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

uint32_t u32_at(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// The header's sizes agree with the samples, which follow it unchanged.
void expect_wav(const std::string& bytes, const std::vector<float>& samples, uint32_t rate) {
  ASSERT_EQ(bytes.size(), 58 + samples.size() * 4);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(u32_at(bytes, 24), rate);
  EXPECT_EQ(u32_at(bytes, 46), samples.size());     // fact: sample frames
  EXPECT_EQ(bytes.substr(50, 4), "data");
  EXPECT_EQ(u32_at(bytes, 54), samples.size() * 4);
  EXPECT_EQ(std::memcmp(bytes.data() + 58, samples.data(), samples.size() * 4), 0);
}

TEST(WavFileWriter, StreamsChunksAndRenamesIntoPlaceOnCommit) {
  velmur::testing::TempDir dir("wav-test");
  const fs::path target = dir / "speech.wav";
  { std::ofstream(target) << "previous"; }
  auto w = wav::FileWriter::create(target, 24000);
  ASSERT_TRUE(w.has_value()) << w.error().to_string();
  const std::vector<float> a{0.5f, -0.25f, 1.0f}, b{}, c{2.0f, 3.0f};
  for (const auto* chunk : {&a, &b, &c}) ASSERT_TRUE(w->append(*chunk).has_value());
  EXPECT_EQ(slurp(target), "previous");  // untouched until the commit
  ASSERT_TRUE(w->commit().has_value());
  expect_wav(slurp(target), {0.5f, -0.25f, 1.0f, 2.0f, 3.0f}, 24000);
  EXPECT_TRUE(others(dir.path(), "speech.wav").empty());
}

// The sweep of killed runs' temporaries knows them by the name the writer
// gives; the two must not drift apart, and nothing merely like it is taken.
TEST(WavFileWriter, IsTempOfKnowsTheWritersOwnNamesAndNoOther) {
  velmur::testing::TempDir dir("wav-test");
  for (const char* output : {"speech.wav", "a.b.wav", "noext", "-1-2.wav"}) {
    SCOPED_TRACE(output);
    auto w = wav::FileWriter::create(dir / output, 24000);
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
    EXPECT_TRUE(wav::FileWriter::is_temp_of(output, w->temp_path().filename().string()));
    EXPECT_FALSE(wav::FileWriter::is_temp_of("other.wav", w->temp_path().filename().string()));
  }
  for (const char* name : {"speech.wav", ".speech.wav", ".speech.wav.123.tmp", ".speech.wav.123-.tmp",
                           ".speech.wav.123-1f.tmp", ".speech.wav.123-0123456789abcdeg.tmp",
                           ".speech.wav.0-0123456789abcdef.tmp", ".speech.wav.-5-0123456789abcdef.tmp",
                           ".123-0123456789abcdef.tmp", "speech.wav.123-0123456789abcdef.tmp",
                           ".speech.wav.123-0123456789abcdef.tmp~"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(wav::FileWriter::is_temp_of("speech.wav", name));
  }
  EXPECT_TRUE(wav::FileWriter::is_temp_of("speech.wav", ".speech.wav.123-0123456789abcdef.tmp"));
}

// A run into a user's folder removes the temporary a killed run of the same
// output left, and nothing else: not the user's files that look alike, not
// another output's temporaries, not the temporary of a run still writing.
TEST(WavFileWriter, CreateRemovesOnlyTheAbandonedTemporariesOfItsOwnOutput) {
  velmur::testing::TempDir dir("wav-test");
  const fs::path target = dir / "speech.wav";
  auto live = wav::FileWriter::create(target, 24000);
  ASSERT_TRUE(live.has_value()) << live.error().to_string();
  const fs::path killed = dir.write(".speech.wav.99998-0123456789abcdef.tmp", "RIFF");
  ASSERT_TRUE(wav::FileWriter::is_temp_of("speech.wav", killed.filename().string()));
  const std::vector<fs::path> kept = {
      dir.write(".photos.2019-12.tmp/2019/12/a.jpg", "photo"),
      dir.write(".notes.txt.99999-1f.tmp", "notes"),
      dir.write(".speech.wav.99999-1f.tmp", "notes"),
      dir.write(".other.wav.99999-0123456789abcdef.tmp", "another output's"),
  };
  auto second = wav::FileWriter::create(target, 24000);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_FALSE(fs::exists(killed));
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  // Both writers finish: neither lost its temporary to the other.
  const std::vector<float> samples{0.5f};
  ASSERT_TRUE(live->append(samples).has_value());
  ASSERT_TRUE(second->append(samples).has_value());
  EXPECT_TRUE(live->commit().has_value());
  EXPECT_TRUE(second->commit().has_value());
  expect_wav(slurp(target), samples, 24000);
}

// The temporaries of `output` in its folder.
std::vector<std::string> temps_of(const fs::path& output) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(output.parent_path()))
    if (wav::FileWriter::is_temp_of(output, e.path().filename().string())) out.push_back(e.path().filename().string());
  return out;
}

// Kills a writer of `output` in mid-write, as SIGKILL would; it started
// `program` first when one is given.
auto kill_a_writer_of(const fs::path& output, const std::vector<std::string>& program = {}) {
  return velmur::testing::kill_in_mid_write(4096, program, [&] {
    auto w = wav::FileWriter::create(output, 24000);
    if (w) (void)w->append(std::vector<float>(16384, 0.5f));
  });
}

// A program the writer starts while it writes (a player, a converter) must
// not inherit its temporary: it would hold the lock after the writer died,
// and the leftover would never be swept.
TEST(WavFileWriter, AProgramStartedDuringTheWriteKeepsNoHoldOnTheTemporary) {
  velmur::testing::TempDir dir("wav-test");
  const fs::path target = dir / "speech.wav";
  const auto program = kill_a_writer_of(target, {"sleep", "3600"});
  ASSERT_TRUE(program) << program.error();
  ASSERT_EQ(temps_of(target).size(), 1u);
  auto next = wav::FileWriter::create(target, 24000);
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  EXPECT_EQ(temps_of(target), std::vector<std::string>{next->temp_path().filename().string()});
}

// Any name the file system takes is an output, up to its longest: the
// temporary's name then carries a shortened form that the next write of the
// same output still sweeps, and a write of another output does not.
TEST(WavFileWriter, WritesOutputsOfTheLongestNamesAndSweepsTheirLeftovers) {
  velmur::testing::TempDir dir("wav-test");
  const std::string shared(200, 'n');
  for (const std::size_t size : {240u, 255u}) {
    SCOPED_TRACE(size);
    const fs::path output = dir / (shared + std::string(size - 200 - 4, 'a') + ".wav");
    const fs::path other = dir / (shared + std::string(size - 200 - 4, 'b') + ".wav");
    ASSERT_EQ(output.filename().native().size(), size);
    for (const fs::path& p : {output, other}) {
      const auto killed = kill_a_writer_of(p);
      ASSERT_TRUE(killed) << killed.error();
    }
    ASSERT_EQ(temps_of(output).size(), 1u);
    const std::vector<std::string> others_temps = temps_of(other);
    ASSERT_EQ(others_temps.size(), 1u);

    auto w = wav::FileWriter::create(output, 24000);
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
    const std::vector<float> samples{0.25f, -0.5f};
    ASSERT_TRUE(w->append(samples).has_value());
    ASSERT_TRUE(w->commit().has_value());
    expect_wav(slurp(output), samples, 24000);
    EXPECT_TRUE(temps_of(output).empty());
    EXPECT_EQ(temps_of(other), others_temps);
  }
}

TEST(WavFileWriter, FailureOrAbandonLeavesTheTargetAndNoTemporary) {
  velmur::testing::TempDir dir("wav-test");
  const fs::path target = dir / "speech.wav";
  { std::ofstream(target) << "previous"; }
  {
    auto w = wav::FileWriter::create(target, 24000);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->append(std::vector<float>(100, 1.0f)).has_value());
  }  // dropped without commit, as when synthesis fails
  {
    // 10 samples fit the limit; the 11th would pass it.
    auto w = wav::FileWriter::create(target, 24000, 40);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->append(std::vector<float>(8, 1.0f)).has_value());
    auto over = w->append(std::vector<float>(3, 1.0f));
    ASSERT_FALSE(over.has_value());
    EXPECT_NE(over.error().to_string().find("passes the WAV format's size limit (10 samples"), std::string::npos)
        << over.error().to_string();
    EXPECT_FALSE(w->commit().has_value());
  }
  EXPECT_EQ(slurp(target), "previous");
  EXPECT_TRUE(others(dir.path(), "speech.wav").empty());
}

TEST(WavFileWriter, UnwritableOutputsFailAtCreate) {
  velmur::testing::TempDir dir("wav-test");
  fs::create_directories(dir / "folder");
  { std::ofstream(dir / "readonly.wav") << "x"; }
  fs::permissions(dir / "readonly.wav", fs::perms::owner_read);
  struct Case {
    fs::path path;
    const char* want;
  } cases[] = {
      {dir / "folder", "the output is a folder"},
      {dir / "missing" / "speech.wav", "cannot create the output"},
      {dir / "readonly.wav", "ermission denied"},
      {"/dev/null", "not a regular file"},
      // Exists, but its folder takes no new files: "no such file" would be false.
      {"/proc/version", ::geteuid() == 0 ? "its folder /proc takes no new files" : "ermission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    if (c.path.filename() == "readonly.wav" && ::geteuid() == 0) continue;  // root writes anything
    auto w = wav::FileWriter::create(c.path, 24000);
    ASSERT_FALSE(w.has_value());
    EXPECT_NE(w.error().to_string().find(c.want), std::string::npos) << w.error().to_string();
    EXPECT_NE(w.error().to_string().find(c.path.string()), std::string::npos) << w.error().to_string();
  }
}

TEST(WavSpooledWriter, CopiesExactSizesAndReportsAFailedWrite) {
  velmur::testing::TempDir dir("wav-test");
  const std::vector<float> samples{0.1f, 0.2f, 0.3f};
  auto s = wav::SpooledWriter::create(16000);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->append(samples).has_value());
  std::FILE* out = std::fopen((dir / "out.wav").c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(s->copy_to(out).has_value());
  std::fclose(out);
  expect_wav(slurp(dir / "out.wav"), samples, 16000);

  // A full device: the failure is reported, not swallowed.
  std::FILE* full = std::fopen("/dev/full", "wb");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  auto t = wav::SpooledWriter::create(16000);
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(t->append(samples).has_value());
  auto copied = t->copy_to(full);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().to_string(), "write WAV: No space left on device");
  std::fclose(full);
}

}  // namespace
