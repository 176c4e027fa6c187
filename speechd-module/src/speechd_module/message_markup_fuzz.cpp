// Server message markup on arbitrary bytes. The first byte picks the voice
// settings (neutral or not); the rest is the message. Checks what the module
// relies on: a message is cut once per named mark, each piece but the last
// carries its mark; a message that is no document is spoken as its text, in
// one piece; and unless the message is a document whose root is a mark, every
// piece is a well-formed document of its own.
#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "speechd_module/message_markup.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Outline {
  bool isWellFormed = false;
  std::string root;  // the root element's name, lower case
};

Outline outline(std::string_view text) {
  Outline out;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (!parser) std::abort();
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetUserData(parser, &out);
  XML_SetStartElementHandler(parser, [](void* data, const XML_Char* name, const XML_Char**) {
    auto* o = static_cast<Outline*>(data);
    if (!o->root.empty()) return;
    for (const char* c = name; *c; ++c) o->root += char(*c >= 'A' && *c <= 'Z' ? *c + 32 : *c);
  });
  out.isWellFormed = XML_Parse(parser, text.data(), int(text.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t head = data[0];
  const std::string_view markup(reinterpret_cast<const char*>(data + 1), size - 1);
  const speechd_module::VoiceSettings settings =
      (head & 1) ? speechd_module::VoiceSettings{int(head) - 128, int(head % 41) * 5 - 100, int(head % 21) * 10 - 100}
                 : speechd_module::VoiceSettings{};
  const std::string prosody = speechd_module::prosodyAttributes(settings);

  const auto split = speechd_module::splitMarkup(markup, prosody);
  const auto& pieces = split.segments;
  check(!pieces.empty() && !pieces.back().mark);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) check(pieces[i].mark.has_value());

  const Outline in = outline(markup);
  check(in.isWellFormed == split.parseError.empty());
  if (!in.isWellFormed) check(pieces.size() == 1);
  if (pieces.size() == 1 && pieces[0].markup == markup) return 0;  // passed on as it is
  if (in.root == "mark") return 0;
  for (const auto& piece : pieces) check(outline(piece.markup).isWellFormed);
  return 0;
}
