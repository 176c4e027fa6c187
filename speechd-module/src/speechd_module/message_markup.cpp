#include "speechd_module/message_markup.hpp"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace speechd_module {

namespace {

void escapeInto(std::string_view text, std::string& out, bool isAttribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (isAttribute) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

// Locale-independent: the module must never write "1,5".
std::string number(double v) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 4);
  return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// Re-serialises the document event by event, cutting it at each mark.
class Splitter {
 public:
  explicit Splitter(std::string_view prosody) : prosody_(prosody) {}

  void start(const char* name, const char** attributes) {
    if (lower(name) == "mark") {
      ++markDepth_;
      if (markDepth_ > 1) return;
      for (int i = 0; attributes[i]; i += 2) {
        if (std::string_view(attributes[i]) == "name") {
          cut(attributes[i + 1]);
          return;
        }
      }
      return;  // a mark without a name marks nothing
    }
    std::string tag = "<";
    tag += name;
    for (int i = 0; attributes[i]; i += 2) {
      tag += ' ';
      tag += attributes[i];
      tag += "=\"";
      escapeInto(attributes[i + 1], tag, true);
      tag += '"';
    }
    tag += '>';
    current_ += tag;
    open_.push_back({name, std::move(tag)});
    if (open_.size() == 1 && !prosody_.empty()) {
      std::string wrapper = "<prosody " + std::string(prosody_) + ">";
      current_ += wrapper;
      open_.push_back({"prosody", std::move(wrapper)});
    }
  }

  void end(const char* name) {
    if (lower(name) == "mark") {
      --markDepth_;
      return;
    }
    if (open_.size() == 2 && !prosody_.empty()) {
      current_ += "</prosody>";
      open_.pop_back();
    }
    current_ += "</";
    current_ += name;
    current_ += '>';
    if (!open_.empty()) open_.pop_back();
  }

  void text(std::string_view s) {
    if (inCdata_) return;  // the provider speaks no CDATA either
    if (s.find_first_not_of(" \t\r\n") != std::string_view::npos) hasText_ = true;
    escapeInto(s, current_, false);
  }
  void cdata(bool inside) { inCdata_ = inside; }

  std::vector<MarkupSegment> finish() {
    segments_.push_back({std::move(current_), hasText_, std::nullopt});
    return std::move(segments_);
  }

 private:
  struct Open {
    std::string name;
    std::string tag;
  };

  void cut(std::string mark) {
    std::string closing;
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) closing += "</" + it->name + ">";
    segments_.push_back({current_ + closing, hasText_, std::move(mark)});
    current_.clear();
    for (const auto& o : open_) current_ += o.tag;
    hasText_ = false;
  }

  std::string_view prosody_;
  std::vector<Open> open_;
  std::string current_;
  bool hasText_ = false;
  bool inCdata_ = false;
  int markDepth_ = 0;
  std::vector<MarkupSegment> segments_;
};

}  // namespace

std::string prosodyAttributes(const VoiceSettings& settings) {
  const auto clamp = [](int v) { return std::clamp(v, -100, 100); };
  const int rate = clamp(settings.rate), pitch = clamp(settings.pitch), volume = clamp(settings.volume);
  std::string out;
  const auto add = [&](std::string_view name, const std::string& value) {
    if (!out.empty()) out += ' ';
    out += name;
    out += "=\"" + value + "\"";
  };
  if (rate != 0) add("rate", number(std::pow(rate > 0 ? 3.0 : 2.0, rate / 100.0)));
  if (pitch != 0) add("pitch", number(12.0 * pitch / 100.0) + "st");
  if (volume != 100) add("volume", number((volume + 100) / 2.0));
  return out;
}

std::vector<MarkupSegment> splitMarkup(std::string_view markup, std::string_view prosody) {
  const auto asIs = [&] { return std::vector<MarkupSegment>{{std::string(markup), true, std::nullopt}}; };
  if (prosody.empty() && lower(markup).find("mark") == std::string::npos) return asIs();

  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (!parser) return asIs();
  Splitter splitter(prosody);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetUserData(parser, &splitter);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        static_cast<Splitter*>(data)->start(name, attributes);
      },
      [](void* data, const XML_Char* name) { static_cast<Splitter*>(data)->end(name); });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* s, int length) {
    static_cast<Splitter*>(data)->text(std::string_view(s, std::size_t(length)));
  });
  XML_SetCdataSectionHandler(
      parser, [](void* data) { static_cast<Splitter*>(data)->cdata(true); },
      [](void* data) { static_cast<Splitter*>(data)->cdata(false); });
  const bool isParsed =
      markup.size() <= std::size_t(INT32_MAX) &&
      XML_Parse(parser, markup.data(), int(markup.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!isParsed) return asIs();
  return splitter.finish();
}

}  // namespace speechd_module
