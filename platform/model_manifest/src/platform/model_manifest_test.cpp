/*
 * Tests the manifest code: list_files walks a folder into path, size and SHA-256 entries,
 * encode_manifest writes those entries together with the fields of an extra JSON object, and
 * decode_manifest reads the text back and rejects sizes whose total overflows.
 */
#include "platform/model_manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/digest.hpp"
#include "velmur_testing/temp_dir.hpp"

namespace platform::model_manifest {
namespace {

using ::testing::HasSubstr;

TEST(ModelManifest, ListsEveryFileButItselfInByteOrderAndRoundTrips) {
  velmur::testing::TempDir dir;
  // Four files are written but only three are listed: bundle.json is expected to be left out.
  dir.write("voices/b.safetensors", "bb");
  dir.write("Z.bin", "z");
  dir.write("a.mlpackage/Data/weight.bin", std::string(70000, 'w'));
  dir.write("bundle.json", "{}");
  auto files = list_files(dir.path());
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 3u);
  // Byte order puts "Z.bin" first, because 'Z' sorts before 'a' in ASCII, even though a
  // case-insensitive order would place it last.
  EXPECT_EQ((*files)[0].path, "Z.bin");
  EXPECT_EQ((*files)[1].path, "a.mlpackage/Data/weight.bin");
  EXPECT_EQ((*files)[1].size, 70000);
  EXPECT_EQ((*files)[1].sha256, digest::sha256_hex(std::string(70000, 'w')));
  EXPECT_EQ((*files)[2].path, "voices/b.safetensors");

  // The listing is reused unchanged, so the round trip compares decoded entries against exactly
  // what list_files produced.
  const Manifest manifest{.built = 12, .files = *files};
  // The extra object's fields are written into the manifest, but the round trip checks only built
  // and the files.
  auto text = encode_manifest(manifest, R"({"dims":{"d":8},"eos_threshold":-4.0,"languages":["en"]})");
  ASSERT_TRUE(text) << text.error();
  auto back = decode_manifest(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->built, 12);
  ASSERT_EQ(back->files.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back->files[i].path, manifest.files[i].path);
    EXPECT_EQ(back->files[i].size, manifest.files[i].size);
    EXPECT_EQ(back->files[i].sha256, manifest.files[i].sha256);
  }
}

TEST(ModelManifest, WritesTheExportersLayout) {
  const Manifest manifest{.built = 3, .files = {{"a", 1, "ab"}}};
  // The extra fields follow "files" in the order given, and their number text (0.7) is kept.
  EXPECT_EQ(encode_manifest(manifest, R"({"ctx":400,"temperature":0.7})").value(),
            "{\n"
            "  \"built\": 3,\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"path\": \"a\",\n"
            "      \"size\": 1,\n"
            "      \"sha256\": \"ab\"\n"
            "    }\n"
            "  ],\n"
            "  \"ctx\": 400,\n"
            "  \"temperature\": 0.7\n"
            "}\n");
  // The extra part must be a JSON object.
  EXPECT_FALSE(encode_manifest(manifest, "[]"));
  // An extra field that repeats a key the manifest writes itself, such as "built", is refused.
  EXPECT_FALSE(encode_manifest(manifest, R"({"built":4})"));
}

TEST(ModelManifest, RefusesSizesWhoseTotalOverflows) {
  // Two entries of 2^63-1 bytes: the second pushes the total past 64 bits.
  auto m = decode_manifest(
      R"({"built":1,"files":[{"path":"a","size":9223372036854775807,"sha256":"x"},)"
      R"({"path":"b","size":9223372036854775807,"sha256":"y"}]})");
  ASSERT_FALSE(m);
  // The error names the entry at which the running total failed, which here is the second entry.
  EXPECT_THAT(m.error(), HasSubstr("overflow"));
  EXPECT_THAT(m.error(), HasSubstr("files[1]"));
  // One of them alone is a total that fits.
  EXPECT_TRUE(decode_manifest(R"({"built":1,"files":[{"path":"a","size":9223372036854775807,"sha256":"x"}]})"));
}

}  // namespace
}  // namespace platform::model_manifest
