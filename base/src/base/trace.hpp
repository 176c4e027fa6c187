#pragma once
// Structured tracing: events and spans with a target ("vtts::tok"), a message
// and named fields. Events go to stderr through spdlog at the level chosen by
// the VTTS_LOG environment variable (trace, debug, info, warn, error, off;
// default warn), and to every live Capture (tests). A disabled level costs one
// atomic load.
#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace base::trace {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

struct Field {
  std::string name;
  std::string value;
};

enum class Kind { Event, SpanEnter, SpanExit };

struct Record {
  Kind kind = Kind::Event;
  Level level = Level::Info;
  std::string target;
  std::string message;  // the event's message, or the span's name
  std::vector<Field> fields;
};

namespace detail {
extern std::atomic<int> min_level;  // lowest level any sink wants
void emit(Record record);
}  // namespace detail

inline bool enabled(Level level) noexcept {
  return static_cast<int>(level) >= detail::min_level.load(std::memory_order_relaxed);
}

// Sets the stderr level (overrides VTTS_LOG).
void set_level(Level level);
Level parse_level(std::string_view text, Level fallback) noexcept;

inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (!enabled(level)) return;
  detail::emit(Record{Kind::Event, level, std::string(target), std::string(message), fields});
}

// A span lasts for the guard's lifetime: an enter record now, an exit record at
// destruction.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name,
       std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  bool active_ = false;
  Level level_ = Level::Info;
  std::string_view target_;
  std::string_view name_;
};

// Collects every record emitted on any thread while it lives (at every level).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Events (not spans) with the given target.
  std::vector<Record> events(std::string_view target) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Field helpers: display and debug (quoted) forms.
template <typename T>
Field field(std::string name, const T& value) {
  return Field{std::move(name), fmt::format("{}", value)};
}
Field debug_field(std::string name, std::string_view value);

}  // namespace base::trace
