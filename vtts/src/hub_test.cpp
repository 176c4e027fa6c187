/*
 * Tests HubSource on three kinds of text: text without the scheme parses to nothing, well-formed
 * references give their fields and print back exactly, and malformed ones fail with
 * InvalidArgument and one fixed message. A last test pins download's Unsupported error. Each loop
 * uses SCOPED_TRACE so that a failure names its input.
 */
#include "hub.hpp"

#include <gtest/gtest.h>

namespace vtts::hub {
namespace {

TEST(HubSource, TextsWithoutTheSchemeAreNoReference) {
  for (std::string_view text : {"", "hf:/", "hf:", "/models/x", "owner/name", "HF://owner/name", "Hf://owner/name"}) {
    SCOPED_TRACE(std::string(text));
    auto parsed = HubSource::parse(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    EXPECT_FALSE(parsed->has_value());
  }
}

TEST(HubSource, ParsesAndPrintsBack) {
  const struct {
    std::string_view text, repo;
    std::optional<std::string> revision;
  } cases[] = {
      {"hf://owner/name", "owner/name", std::nullopt},
      {"hf://owner/name@main", "owner/name", "main"},
      {"hf://owner/name@a@b", "owner/name", "a@b"},
      {"hf://owner/name@refs/pr/1", "owner/name", "refs/pr/1"},
  };
  // "a@b" shows only the first "@" splits, and "refs/pr/1" shows slashes after it do not count,
  // since the repository is cut off at "@" before the slash check.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto parsed = HubSource::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    ASSERT_TRUE(parsed->has_value());
    const HubSource& s = **parsed;
    EXPECT_EQ(s.repo(), c.repo);
    EXPECT_EQ(s.revision(), c.revision);
    EXPECT_EQ(s.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", s), c.text);
    // The revision never appears in the url.
    EXPECT_EQ(s.url(), "https://huggingface.co/" + std::string(c.repo));
  }
}

TEST(HubSource, MalformedReferencesAreInvalidArguments) {
  for (std::string_view text :
       {"hf://", "hf://owner", "hf://owner/", "hf:///name", "hf://a/b/c", "hf://owner/name@", "hf://@main",
        "hf://a/@x"}) {
    SCOPED_TRACE(std::string(text));
    auto parsed = HubSource::parse(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), Error::Kind::InvalidArgument);
    EXPECT_EQ(parsed.error().to_string(),
              fmt::format("`{}` is not a Hugging Face model; expected hf://owner/name or hf://owner/name@revision",
                          text));
  }
}

TEST(HubDownload, AlwaysUnsupported) {
  auto source = HubSource::parse("hf://owner/name@v2");
  ASSERT_TRUE(source.has_value() && source->has_value());
  auto r = download(**source);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Unsupported);
  EXPECT_EQ(r.error().to_string(), "cannot download hf://owner/name@v2: vtts was built without the `hub` feature");
}

}  // namespace
}  // namespace vtts::hub
