#pragma once
// Table tests of a single-word rewrite pass: each row a language, a word and
// the expected replacement (nothing when the pass must not take the word).
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "preprocess/settings.hpp"

namespace vtts::testing {

struct PassCase {
  preprocess::Lang lang;
  std::string_view word;
  std::optional<std::string_view> want;  // nothing: the pass does not take the word
};

template <class Pass>
void check_pass(Pass pass, std::span<const PassCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.word << " (" << c.lang.code() << ")");
    std::optional<std::string> got = pass(c.word, c.lang);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got) << *got;
    }
  }
}

}  // namespace vtts::testing
