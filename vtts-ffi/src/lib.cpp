// The exported C functions: argument conversion, the engine's calls, error
// texts kept for vtts_last_error. No locks; one per-thread error slot for
// vtts_new, everything else lives in the handle.
#include "lib.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/utf8.hpp"
#include "coreml.hpp"
#include "vtts.h"

#define VTTS_EXPORT __attribute__((visibility("default")))

// Each handle owns its engine and the two lists built once by vtts_new. The pointers that
// vtts_voices and vtts_languages return point into these strings, so they stay valid until
// vtts_free.
struct VttsHandle {
  vtts_ffi::coreml::Engine engine;
  std::string voice_list;
  std::string language_list;
  // This stays empty until a call on this handle fails. A later successful call leaves it
  // unchanged, so vtts_last_error can show an older message.
  std::optional<std::string> last_error;
};

namespace vtts_ffi {

std::string nul_separated(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    out += name;
    out.push_back('\0');
  }
  // The closing NUL follows each name's own NUL. For {"en", "fr"} the string is "en\0fr\0\0",
  // seven bytes, and c_str() adds one more.
  out.push_back('\0');
  return out;
}

std::string c_string(std::string_view message) {
  std::string out(message);
  // A C reader stops at the first NUL, so "bad\0thing" would read as "bad". Spaces keep the whole
  // message visible.
  for (char& c : out)
    if (c == '\0') c = ' ';
  return out;  // c_str() adds the one terminating NUL
}

std::string quoted(std::string_view name) {
  std::string out = "\"";
  // This walks code points, not bytes, so a multibyte character is kept or escaped as one unit.
  for (const auto ch : base::utf8::chars(name)) {
    const char32_t c = ch.c;
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      // These six get short escapes, and `continue` skips the category check for them.
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    switch (u_charType(static_cast<UChar32>(c))) {
      case U_CONTROL_CHAR:
      case U_FORMAT_CHAR:
      case U_LINE_SEPARATOR:
      case U_PARAGRAPH_SEPARATOR:
      case U_SURROGATE:
      case U_PRIVATE_USE_CHAR:
      case U_UNASSIGNED:
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        break;
      case U_SPACE_SEPARATOR:
        // Space separators other than U+0020, such as U+00A0, are escaped. Only the plain space
        // falls through and is copied.
        if (c != U' ') {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
          break;
        }
        [[fallthrough]];
      default:
        base::utf8::append(out, c);
    }
  }
  out += '"';
  return out;
}

std::string from_c(const char* text) { return base::utf8::to_valid(text); }

namespace {

// The message of the last failed vtts_new on this thread.
thread_local std::optional<std::string> LAST_ERROR;

// The caller must pass a non-null handle; every exported function checks for null before it gets
// here.
void fail(VttsHandle* handle, std::string_view message) { handle->last_error = c_string(message); }

// Nothing may unwind into a C caller: an exception becomes the call's message.
template <typename F>
bool guarded(VttsHandle* handle, F&& body) noexcept {
  // The function is noexcept, so an escaping exception would terminate. The inner try blocks also
  // swallow a failure while the message is being stored. Every caught exception makes the result
  // false.
  try {
    return body();
  } catch (const std::exception& e) {
    try {
      fail(handle, e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      fail(handle, "unexpected failure");
    } catch (...) {
    }
  }
  return false;
}

}  // namespace
}  // namespace vtts_ffi

using vtts_ffi::fail;
using vtts_ffi::from_c;

extern "C" {

// No handle exists yet, so every failure goes to this thread's LAST_ERROR and the result is
// nullptr. The caller owns a returned handle until vtts_free.
VTTS_EXPORT VttsHandle* vtts_new(const char* model_dir, uint32_t compute_unit, const char* language) {
  try {
    if (model_dir == nullptr || language == nullptr) {
      // model_dir is tested first, so when both arguments are NULL the message names model_dir.
      vtts_ffi::LAST_ERROR = vtts_ffi::c_string(model_dir == nullptr ? "model_dir is NULL" : "language is NULL");
      return nullptr;
    }
    auto engine = vtts_ffi::coreml::Engine::open(from_c(model_dir), compute_unit, from_c(language));
    if (!engine) {
      vtts_ffi::LAST_ERROR = vtts_ffi::c_string(engine.error());
      return nullptr;
    }
    std::string voices = vtts_ffi::nul_separated(engine->voice_names());
    std::string languages = vtts_ffi::nul_separated(engine->language_codes());
    return new VttsHandle{std::move(*engine), std::move(voices), std::move(languages), std::nullopt};
  } catch (const std::exception& e) {
    try {
      vtts_ffi::LAST_ERROR = vtts_ffi::c_string(e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return nullptr;
}

// Deleting nullptr does nothing, so vtts_free(NULL) has no effect.
VTTS_EXPORT void vtts_free(VttsHandle* handle) { delete handle; }

VTTS_EXPORT const char* vtts_voices(VttsHandle* handle) {
  return handle == nullptr ? nullptr : handle->voice_list.c_str();
}

VTTS_EXPORT const char* vtts_languages(VttsHandle* handle) {
  return handle == nullptr ? nullptr : handle->language_list.c_str();
}

VTTS_EXPORT bool vtts_set_voice(VttsHandle* handle, const char* name) {
  // A NULL handle has no slot to hold a message, so the call returns false and leaves every
  // message as it was.
  if (handle == nullptr) return false;
  return vtts_ffi::guarded(handle, [&] {
    if (name == nullptr) {
      fail(handle, "the voice name is NULL");
      return false;
    }
    const std::string text = from_c(name);
    const auto& names = handle->engine.voice_names();
    // The match is exact on bytes after UTF-8 repair. "Alice" and "../voices/alice" are refused
    // here before the engine sees them.
    if (std::find(names.begin(), names.end(), text) == names.end()) {
      fail(handle, fmt::format("no voice named {}", vtts_ffi::quoted(text)));
      return false;
    }
    auto done = handle->engine.set_voice(text);
    if (!done) fail(handle, done.error());
    return done.has_value();
  });
}

VTTS_EXPORT bool vtts_set_language(VttsHandle* handle, const char* code) {
  if (handle == nullptr) return false;
  return vtts_ffi::guarded(handle, [&] {
    if (code == nullptr) {
      fail(handle, "the language code is NULL");
      return false;
    }
    auto done = handle->engine.set_language(from_c(code));
    if (!done) fail(handle, done.error());
    return done.has_value();
  });
}

VTTS_EXPORT bool vtts_speak(VttsHandle* handle, const char* text, VttsAudioCallback callback, void* user,
                            VttsStats* out) {
  if (handle == nullptr) return false;
  return vtts_ffi::guarded(handle, [&] {
    if (text == nullptr || callback == nullptr) {
      fail(handle, text == nullptr ? "the text is NULL" : "the audio callback is NULL");
      return false;
    }
    // The lambda captures callback and user by reference, so it is only usable during this call.
    auto stats = handle->engine.speak(
        from_c(text), [&](std::span<const float> block) {
          // Never a null pointer, also for an empty block.
          static const float none = 0.0f;
          // The callback's answer is passed back to the engine unchanged.
          return callback(block.empty() ? &none : block.data(), block.size(), user);
        });
    if (!stats) {
      fail(handle, stats.error());
      return false;
    }
    // `out` is optional and is written only on success, so a refused call leaves it untouched.
    if (out != nullptr) {
      out->frames = stats->frames;
      out->samples = stats->samples;
      out->first_audio_ms = stats->first_audio_ms;
      out->total_ms = stats->total_ms;
    }
    return true;
  });
}

VTTS_EXPORT const char* vtts_last_error(VttsHandle* handle) {
  // A NULL handle reads this thread's vtts_new slot. The returned pointer stays valid until that
  // slot is next overwritten or the handle is freed.
  const std::optional<std::string>& slot = handle == nullptr ? vtts_ffi::LAST_ERROR : handle->last_error;
  return slot ? slot->c_str() : nullptr;
}

}  // extern "C"
