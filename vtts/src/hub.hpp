#pragma once
// Model hub references: "hf://owner/name" or "hf://owner/name@revision".
// This build has no hub access: references are recognised and printed back,
// and anything that would fetch one fails with `Unsupported`.
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "error.hpp"

namespace vtts::hub {

inline constexpr std::string_view scheme = "hf://";

class HubSource {
 public:
  // Nothing when `text` does not begin with "hf://" (exact case); a source for
  // a well-formed reference; else `InvalidArgument`.
  [[nodiscard]] static Result<std::optional<HubSource>> parse(std::string_view text);

  // "owner/name", without the scheme.
  const std::string& repo() const noexcept { return repo_; }
  // The text after the first "@"; never empty when present.
  const std::optional<std::string>& revision() const noexcept { return revision_; }

  // The repository's web page; the revision is not part of it.
  std::string url() const;
  // "hf://owner/name" or "hf://owner/name@revision": the text parsed.
  std::string to_string() const;

  friend bool operator==(const HubSource&, const HubSource&) = default;

 private:
  HubSource(std::string repo, std::optional<std::string> revision)
      : repo_(std::move(repo)), revision_(std::move(revision)) {}
  std::string repo_;
  std::optional<std::string> revision_;
};

// Fetching from the hub: always `Unsupported` "cannot download hf://...: ...",
// the one error every would-be fetch returns in this build.
[[nodiscard]] Result<void> download(const HubSource& source);

}  // namespace vtts::hub

template <>
struct fmt::formatter<vtts::hub::HubSource> : fmt::formatter<std::string_view> {
  auto format(const vtts::hub::HubSource& source, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(source.to_string(), ctx);
  }
};
