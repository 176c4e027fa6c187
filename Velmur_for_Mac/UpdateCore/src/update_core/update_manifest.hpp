#pragma once
// The signed feed record that describes the newest release.
#include <cstdint>
#include <string>
#include <string_view>

#include "update_core/update_failure.hpp"

namespace update_core {

struct UpdateManifest {
  std::string version;      // dotted decimal, 1 to 4 groups of 1 to 9 digits
  std::string fileName;     // "Velmur-for-Mac.zip"
  std::string downloadUrl;  // the package of exactly this version on the release host
  std::string notes;        // shown before installing; at most 32768 UTF-8 bytes
  std::int64_t size = 0;    // exact package size, 1 to 1073741824
  std::string sha256;       // 64 hex digits, either case
  std::string published;    // signed, never read
  std::string signature;    // base64 of the Ed25519 signature over signedPayload()

  // One JSON object holding all eight keys, texts as strings and size as an
  // integer; other keys are ignored.
  [[nodiscard]] static Result<UpdateManifest> decode(std::string_view json);
  // The eight keys in declaration order.
  std::string encode() const;

  // What the signature covers: the seven other fields as compact JSON with
  // sorted keys and "/" unescaped, rebuilt from the decoded values, so the feed
  // may order, space and escape its own JSON in any equivalent way. Texts are
  // written as UTF-8; '"', '\' and control characters are escaped (\b \f \n \r
  // \t, others \u00xx); the feed signer must write the same bytes.
  [[nodiscard]] Result<std::string> signedPayload() const;

  bool operator==(const UpdateManifest&) const = default;
};

}  // namespace update_core
