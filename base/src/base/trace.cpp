/*
 * Records from events and spans go to two places: an spdlog logger on stderr, for events at or
 * above the stderr level, and every live Capture, which keeps copies to be read back. A registry
 * built once and never freed holds that level, the logger and the captures' shared states under
 * one mutex. detail::min_level is a lock-free summary of the lowest level anyone wants, recomputed
 * under that mutex whenever the level or the set of captures changes. A Span emits its exit record
 * only where it emitted its enter record.
 */
#include "base/trace.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/unicode.hpp"

namespace base::trace {

// Shared between a Capture and the registry's list, so an emit that copied the list can still push
// into it after the Capture is destroyed.
struct Capture::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<Capture::State>> captures;
  Level stderr_level = Level::Warn;
  std::shared_ptr<spdlog::logger> logger;
};

// Unset, or a value parse_level does not know, both give Warn.
Level env_level() noexcept {
  const char* env = std::getenv("VTTS_LOG");
  return env ? parse_level(env, Level::Warn) : Level::Warn;
}

Registry& registry() {
  // Leaked on purpose: events may be emitted while other statics are destroyed.
  static Registry* r = [] {
    auto* reg = new Registry;
    reg->stderr_level = env_level();
    // A plug-in carries its own copy of this registry but shares spdlog's with
    // its host: the second copy takes the logger the first one made.
    reg->logger = spdlog::get("velmur");
    if (!reg->logger) {
      // stderr_color_mt throws where a logger of that name was registered meanwhile; the catch
      // then takes that one.
      try {
        reg->logger = spdlog::stderr_color_mt("velmur");
      } catch (const spdlog::spdlog_ex&) {
        reg->logger = spdlog::get("velmur");
      }
    }
    reg->logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %v");
    // The logger passes everything: the filtering is stderr_level's alone, in emit.
    reg->logger->set_level(spdlog::level::trace);
    return reg;
  }();
  return *r;
}

// Must be called with the registry lock held.
void recompute_min(Registry& r) {
  // With the stderr level at Warn and one capture alive, min becomes 0, so Trace records reach the
  // capture though stderr shows none.
  int min = static_cast<int>(r.stderr_level);
  if (!r.captures.empty()) min = 0;
  detail::min_level.store(min, std::memory_order_relaxed);
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

std::string render(const Record& r) {
  std::string line = r.target;
  line += ": ";
  if (r.kind == Kind::SpanEnter) line += "enter ";
  if (r.kind == Kind::SpanExit) line += "exit ";
  line += r.message;
  for (const auto& f : r.fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  return line;
}

// Initialise the level from the environment before the first check.
const bool initialised = [] {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  recompute_min(r);
  return true;
}();

}  // namespace

namespace detail {
std::atomic<int> min_level{static_cast<int>(Level::Warn)};

void emit(Record record) {
  auto& r = registry();
  // Copied under the registry lock and used after it, so the logger and each capture's mutex are
  // never taken while the registry's is held.
  std::vector<std::shared_ptr<Capture::State>> captures;
  Level stderr_level;
  {
    std::lock_guard lock(r.mutex);
    captures = r.captures;
    stderr_level = r.stderr_level;
  }
  // Span enter and exit records go to captures only, never to stderr.
  if (record.level >= stderr_level && record.kind == Kind::Event) {
    r.logger->log(to_spdlog(record.level), "{}", render(record));
  }
  for (auto& c : captures) {
    std::lock_guard lock(c->mutex);
    c->records.push_back(record);
  }
}
}  // namespace detail

Level parse_level(std::string_view text, Level fallback) noexcept {
  std::string t;
  // Only ASCII capitals are lowered: " WARNING " gives "warning", so Warn; "verbose" gives the
  // fallback.
  for (char ch : unicode::trim(text)) t.push_back(static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch));
  if (t == "trace") return Level::Trace;
  if (t == "debug") return Level::Debug;
  if (t == "info") return Level::Info;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "error") return Level::Error;
  if (t == "off") return Level::Off;
  return fallback;
}

void set_level(Level level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.stderr_level = level;
  recompute_min(r);
}

Span::Span(Level level, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields)
    : level_(level), target_(target), name_(name) {
  // active_ stays false, so the destructor emits no exit without its matching enter, even if the
  // level changes meanwhile.
  if (!enabled(level)) return;
  active_ = true;
  detail::emit(Record{Kind::SpanEnter, level, std::string(target), std::string(name), fields});
}

Span::~Span() {
  if (active_) detail::emit(Record{Kind::SpanExit, level_, std::string(target_), std::string(name_), {}});
}

Capture::Capture() : state_(std::make_shared<State>()) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.captures.push_back(state_);
  recompute_min(r);
}

Capture::~Capture() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Removes by pointer, so only this Capture's state goes; once none is left, min falls back to
  // the stderr level.
  std::erase(r.captures, state_);
  recompute_min(r);
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<Record> Capture::events(std::string_view target) const {
  std::vector<Record> out;
  std::lock_guard lock(state_->mutex);
  for (const auto& rec : state_->records)
    if (rec.kind == Kind::Event && rec.target == target) out.push_back(rec);
  return out;
}

Field debug_field(std::string name, std::string_view value) {
  // fmt's debug format quotes the value and escapes what it holds, so spaces or newlines in it
  // stay visible in the rendered line.
  return Field{std::move(name), fmt::format("{:?}", value)};
}

}  // namespace base::trace
