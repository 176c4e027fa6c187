#pragma once
// Web addresses: an optional http:// or https:// scheme, a host whose last
// label is a top-level domain, and an optional path of labels and slashes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "preprocess/rewrite/rewrite.hpp"

namespace vtts::preprocess::rewrite::urls {

// "https://www.example.com/path." reads "H-T-T-P-S colon slash slash W-W-W dot
// example dot com slash path." in English; nothing when the word is not an
// address followed only by suffix characters.
std::optional<std::string> urls(std::string_view word, Lang lang);

// Appends the spoken pieces of one piece of an address: hyphens and slashes
// become `lang`'s words, each ASCII digit a part of its own, and the segments
// between them go through spell_short ("web2day" gives web, 2, day).
void speak(std::string_view piece, Lang lang, std::vector<std::string>& parts);

}  // namespace vtts::preprocess::rewrite::urls
