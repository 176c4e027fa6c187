/*
 * Checks that a Capture records events and spans from every thread and at every level, that it
 * stops collecting once destroyed, and that level names parse leniently.
 */
#include "base/trace.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace trace = base::trace;

TEST(Trace, CaptureSeesEventsAndSpansFromAnyThread) {
  trace::Capture capture;
  {
    trace::Span span(trace::Level::Info, "vtts::transformer", "attn");
    trace::event(trace::Level::Info, "vtts::tok", "loading Hugging Face tokenizer",
                 {trace::debug_field("path", "a \"b\".json")});
  }
  // A Debug event on another thread still lands in the capture, because captures record every
  // level whatever the stderr setting is.
  std::thread([] { trace::event(trace::Level::Debug, "vtts::x", "from a worker", {trace::field("n", 3)}); }).join();

  auto tok = capture.events("vtts::tok");
  ASSERT_EQ(tok.size(), 1u);
  EXPECT_EQ(tok[0].message, "loading Hugging Face tokenizer");
  ASSERT_EQ(tok[0].fields.size(), 1u);
  EXPECT_EQ(tok[0].fields[0].name, "path");
  EXPECT_EQ(tok[0].fields[0].value, R"("a \"b\".json")");

  auto all = capture.records();
  // There are four records in emission order: span enter, the tok event, span exit as the inner
  // scope closes, and then the worker's event.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].kind, trace::Kind::SpanEnter);
  EXPECT_EQ(all[0].message, "attn");
  EXPECT_EQ(all[2].kind, trace::Kind::SpanExit);
  EXPECT_EQ(all[3].fields[0].value, "3");
}

TEST(Trace, NothingIsRecordedAfterCaptureEnds) {
  std::vector<trace::Record> seen;
  {
    trace::Capture capture;
    trace::event(trace::Level::Info, "t", "one");
    seen = capture.records();
  }
  trace::Capture later;
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(later.records().empty());
}

TEST(Trace, ParsesLevels) {
  // Surrounding spaces and letter case are ignored, "warning" is accepted for Warn, and unknown
  // text yields the fallback.
  EXPECT_EQ(trace::parse_level(" INFO ", trace::Level::Off), trace::Level::Info);
  EXPECT_EQ(trace::parse_level("warning", trace::Level::Off), trace::Level::Warn);
  EXPECT_EQ(trace::parse_level("loud", trace::Level::Error), trace::Level::Error);
}

}  // namespace
