/*
 * Turns the update feed's JSON into an UpdateManifest and back. decode parses without exceptions,
 * pulls the seven text keys through take_text and then checks size separately. encode writes all
 * eight fields in declaration order. signedPayload rebuilds the seven signed fields, leaving
 * signature out, as sorted compact JSON for checking the signature.
 */
#include "update_core/update_manifest.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace update_core {
namespace {

using nlohmann::json;

// Copies one string value into out. A missing key and a non-string value (a number, null or an
// array) fail with different messages, each naming the key.
Result<void> take_text(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end()) return fail_system(fmt::format("The update feed could not be read: the key \"{}\" is missing.", key));
  if (!it->is_string()) return fail_system(fmt::format("The update feed could not be read: \"{}\" is not a text.", key));
  out = it->get<std::string>();
  return {};
}

}  // namespace

Result<UpdateManifest> UpdateManifest::decode(std::string_view text) {
  // With exceptions turned off, bad JSON gives a discarded value instead of a throw.
  json object = json::parse(text, nullptr, false);
  if (object.is_discarded()) return fail_system("The update feed could not be read: it is not valid JSON.");
  if (!object.is_object()) return fail_system("The update feed could not be read: it is not a JSON object.");
  UpdateManifest m;
  // Each key is paired with the field it fills, so the loop below stops at the first bad key in
  // this order and m is never returned.
  const std::array<std::pair<const char*, std::string*>, 7> texts{{{"version", &m.version},
                                                                    {"fileName", &m.fileName},
                                                                    {"downloadUrl", &m.downloadUrl},
                                                                    {"notes", &m.notes},
                                                                    {"sha256", &m.sha256},
                                                                    {"published", &m.published},
                                                                    {"signature", &m.signature}}};
  for (auto [key, field] : texts) {
    if (auto taken = take_text(object, key, *field); !taken) return std::unexpected(taken.error());
  }
  auto size = object.find("size");
  if (size == object.end()) return fail_system("The update feed could not be read: the key \"size\" is missing.");
  // nlohmann stores a non-negative literal as unsigned, so 42 takes the second branch and -5 the
  // first. 9223372036854775808 is above INT64_MAX and 12.0 is not an integer, so both reach the
  // failure.
  if (size->is_number_integer() && !size->is_number_unsigned()) {
    m.size = size->get<std::int64_t>();
  } else if (size->is_number_unsigned() && size->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    m.size = static_cast<std::int64_t>(size->get<std::uint64_t>());
  } else {
    return fail_system("The update feed could not be read: \"size\" is not a 64-bit integer.");
  }
  return m;
}

std::string UpdateManifest::encode() const {
  // nlohmann's object sorts its keys; the record's own order needs ordered_json.
  nlohmann::ordered_json out;
  out["version"] = version;
  out["fileName"] = fileName;
  out["downloadUrl"] = downloadUrl;
  out["notes"] = notes;
  out["size"] = size;
  out["sha256"] = sha256;
  out["published"] = published;
  out["signature"] = signature;
  return out.dump();
}

// Sorting gives the order downloadUrl, fileName, notes, published, sha256, size, version, whatever
// order the feed used.
Result<std::string> UpdateManifest::signedPayload() const {
  json payload = json::object();  // std::map underneath: keys come out sorted by byte
  payload["version"] = version;
  payload["fileName"] = fileName;
  payload["downloadUrl"] = downloadUrl;
  payload["notes"] = notes;
  payload["size"] = size;
  payload["sha256"] = sha256;
  payload["published"] = published;
  // dump throws a type error when a text is not valid UTF-8; it is caught here and returned as a
  // failure.
  try {
    return payload.dump();  // compact; "/" is never escaped
  } catch (const json::exception& e) {
    return fail_system(fmt::format("The update details could not be serialised: {}", e.what()));
  }
}

}  // namespace update_core
