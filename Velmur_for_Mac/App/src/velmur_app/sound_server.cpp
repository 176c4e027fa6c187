/*
 * Checks for a sound server by connecting a PulseAudio client that will not spawn one. It drives a
 * private mainloop step by step until the context is ready, fails, or the deadline passes. The
 * outcome becomes a message, or nullopt on success. Every path frees the context and the loop.
 */
#include "velmur_app/sound_server.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace velmur_app {

std::optional<std::string> soundServerProblem(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // The deadline is taken before setup, so creating the client also counts against limit.
  const auto deadline = Clock::now() + limit;
  pa_mainloop* loop = pa_mainloop_new();
  if (loop == nullptr) return "PulseAudio's client could not start";
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Velmur for Mac");
  std::optional<std::string> problem;
  if (context == nullptr) {
    problem = "PulseAudio's client could not start";
  } else if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    problem = pa_strerror(pa_context_errno(context));
  } else {
    // One loop of our own, polled with the time that is left: a server that
    // takes the connection and never answers cannot hold us.
    for (;;) {
      const auto state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        problem = pa_strerror(pa_context_errno(context));
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        // For a limit of 2000 ms, {:g} prints 2, giving "within 2 s".
        problem = fmt::format("the sound server did not answer within {:g} s", double(limit.count()) / 1000.0);
        break;
      }
      // pa_mainloop_prepare takes an int of microseconds, so a longer wait is clamped to INT_MAX.
      const auto wait_us = int(std::min<std::int64_t>(left.count(), std::numeric_limits<int>::max()));
      if (pa_mainloop_prepare(loop, wait_us) < 0 || pa_mainloop_poll(loop) < 0 ||
          pa_mainloop_dispatch(loop) < 0) {
        problem = "PulseAudio's client loop failed";
        break;
      }
    }
    pa_context_disconnect(context);
  }
  if (context != nullptr) pa_context_unref(context);
  pa_mainloop_free(loop);
  return problem;
}

}  // namespace velmur_app
