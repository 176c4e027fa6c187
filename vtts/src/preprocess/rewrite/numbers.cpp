// Not yet written: the pass takes no word.
#include "preprocess/rewrite/numbers.hpp"

namespace vtts::preprocess::rewrite::numbers {

std::optional<std::string> numbers(std::string_view, Lang) { return std::nullopt; }
std::optional<MultiHit> digit_run(Words, Lang) { return std::nullopt; }
std::optional<MultiHit> ending_in(std::optional<std::string_view>, Words, Lang) { return std::nullopt; }
std::optional<std::pair<std::string, std::string>> number_words(std::string_view, Lang) { return std::nullopt; }
std::string spell(std::string_view text, Lang) { return std::string(text); }

}  // namespace vtts::preprocess::rewrite::numbers
