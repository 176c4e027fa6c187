#include "hub.hpp"

namespace vtts::hub {

namespace {

constexpr std::string_view base_url = "https://huggingface.co";

Error malformed(std::string_view text) {
  return Error::invalid_argument(fmt::format(
      "`{}` is not a Hugging Face model; expected {}owner/name or {}owner/name@revision", text, scheme, scheme));
}

}  // namespace

Result<std::optional<HubSource>> HubSource::parse(std::string_view text) {
  // Text without the exact-case scheme succeeds with an empty optional, so only text that starts
  // with the scheme can ever fail.
  if (!text.starts_with(scheme)) return std::optional<HubSource>{};
  const std::string_view rest = text.substr(scheme.size());
  const std::size_t at = rest.find('@');
  // With no "@", at is npos and the whole rest is the repository.
  const std::string_view repo = rest.substr(0, at);
  const std::size_t slash = repo.find('/');
  // Refuses no slash, a leading or trailing slash, and a second slash; for example "a/b/c" has its
  // second slash at index 3.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == repo.size() ||
      repo.find('/', slash + 1) != std::string_view::npos) {
    return std::unexpected(malformed(text));
  }
  std::optional<std::string> revision;
  if (at != std::string_view::npos) {
    // A trailing "@" would leave an empty revision, which revision() promises never to hold.
    if (at + 1 == rest.size()) return std::unexpected(malformed(text));
    revision.emplace(rest.substr(at + 1));
  }
  return std::optional<HubSource>{HubSource(std::string(repo), std::move(revision))};
}

std::string HubSource::url() const { return fmt::format("{}/{}", base_url, repo_); }

std::string HubSource::to_string() const {
  return revision_ ? fmt::format("{}{}@{}", scheme, repo_, *revision_) : fmt::format("{}{}", scheme, repo_);
}

Result<void> download(const HubSource& source) {
  return std::unexpected(Error::unsupported(
      fmt::format("cannot download {}: vtts was built without the `hub` feature", source.to_string())));
}

}  // namespace vtts::hub
