/*
 * Compiles patterns with PCRE2 and turns their matches into the alternating gap and match regions
 * that the splitters consume. A Regex shares its compiled Code through a shared_ptr and uses the
 * JIT matcher when JIT compilation succeeds, otherwise the interpreter. Each thread reuses its own
 * match-data block, so concurrent find calls never share scratch. find_literal builds the same
 * region shape for a plain string needle.
 */
#include "tokenizers/detail/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "tokenizers/detail/json.hpp"

namespace tokenizers::detail {

// Frees the compiled pattern when the last Regex sharing it is destroyed; find reads jit to choose
// the matcher.
struct Regex::Code {
  pcre2_code* code = nullptr;
  bool jit = false;
  ~Code() { pcre2_code_free(code); }
};

namespace {

// One match-data block per thread, shared by every pattern: group 0 is all we read.
pcre2_match_data* thread_match_data() {
  struct Holder {
    // One ovector pair is enough, because only the bounds of group 0 are read.
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder holder;
  return holder.data;
}

}  // namespace

Regex::Regex(std::string_view pattern) : pattern_(pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto code = std::make_shared<Code>();
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &error, &offset, nullptr);
  // A compile failure is reported through fail with the pattern, the error offset and PCRE2's own
  // message.
  if (!code->code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    fail(fmt::format("regular expression \"{}\" does not compile at offset {}: {}", pattern, offset,
                     reinterpret_cast<const char*>(buffer)));
  }
  // A failed JIT compile is not an error: jit stays false and find uses pcre2_match instead.
  code->jit = pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE) == 0;
  code_ = std::move(code);
}

Regions Regex::find(std::string_view text) const {
  Regions out;
  // Empty text yields one empty gap rather than no regions, as char_regions does, so callers
  // always get at least one region.
  if (text.empty()) {
    out.push_back({0, 0, false});
    return out;
  }
  pcre2_match_data* md = thread_match_data();
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t search_from = 0;
  std::size_t prev = 0;
  std::optional<std::size_t> last_match_end;
  // The <= bound lets a pattern that can match empty be tried once at the end of the text.
  while (search_from <= text.size()) {
    int rc = code_->jit ? pcre2_jit_match(code_->code, subject, text.size(), search_from, 0, md, nullptr)
                        : pcre2_match(code_->code, subject, text.size(), search_from,
                                      PCRE2_NO_UTF_CHECK, md, nullptr);
    if (rc < 0) break;  // no match (or a resource limit: treat the rest as unmatched)
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    std::size_t s = ov[0], e = ov[1];
    if (e < s) break;  // \K tricks; not used by tokenizer patterns
    // Example: a* on "ba" records the empty match {0,0}. It then skips the repeat empty match at
    // 0, records gap {0,1} and match {1,2}, and stops at the end.
    if (s == e && last_match_end && *last_match_end == search_from) {
      // No empty match right after the previous one: step one char further.
      if (search_from >= text.size()) break;
      std::size_t n = base::utf8::valid_length(text, search_from);
      // When valid_length yields 0, the search steps one byte, so the loop always advances.
      search_from += n ? n : 1;
      continue;
    }
    if (prev != s) out.push_back({prev, s, false});
    out.push_back({s, e, true});
    prev = e;
    search_from = e;
    last_match_end = e;
  }
  // The trailing gap is added only when the last match ends before the end of the text.
  if (prev != text.size()) out.push_back({prev, text.size(), false});
  return out;
}

// Matches do not overlap: after a hit the search resumes past the needle, so "aaa" with needle
// "aa" gives one match and then the gap "a". An empty needle finds nothing, so the whole text is
// one gap.
Regions find_literal(std::string_view text, std::string_view needle) {
  Regions out;
  if (text.empty()) {
    out.push_back({0, 0, false});
    return out;
  }
  std::size_t prev = 0;
  if (!needle.empty()) {
    std::size_t pos = 0;
    while ((pos = text.find(needle, pos)) != std::string_view::npos) {
      if (prev != pos) out.push_back({prev, pos, false});
      out.push_back({pos, pos + needle.size(), true});
      pos += needle.size();
      prev = pos;
    }
  }
  if (prev != text.size()) out.push_back({prev, text.size(), false});
  return out;
}

}  // namespace tokenizers::detail
