#pragma once
// A process as a container (or another machine sharing a folder) shows it:
// process 1 of a pid namespace of its own, whose ids mean nothing here.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace velmur::testing {

// A body run in a child process with its own user and pid namespaces (so no
// privilege is needed; the user keeps their own id inside, so files stay
// theirs). The body and the test take turns: the body pauses with news, the
// test reads it, acts, and resumes the body.
class PidNamespaceChild {
 public:
  // Tells the test `news` and waits until the test resumes the body (or is gone).
  using Pause = std::function<void(const std::string& news)>;

  // None where the system allows no unprivileged namespaces (skip then).
  static std::optional<PidNamespaceChild> start(std::function<std::string(const Pause&)> body);

  PidNamespaceChild(PidNamespaceChild&& other) noexcept;
  PidNamespaceChild& operator=(PidNamespaceChild&&) = delete;
  PidNamespaceChild(const PidNamespaceChild&) = delete;
  // A body still paused is let go (its pause returns) and the process reaped.
  ~PidNamespaceChild();

  // Waits for the body's next pause and returns its news; throws when the
  // body ended instead.
  std::string next_pause();
  // Lets the paused body go on.
  void resume();
  // Resumes the body and waits for it to end: its result (an escaping
  // exception's what()); throws when the process died without one.
  std::string finish();

 private:
  PidNamespaceChild(pid_t pid, int from_child, int to_child) : pid_(pid), from_child_(from_child), to_child_(to_child) {}
  // The next message's mark and text; mark 0 when the process ended without one.
  std::pair<char, std::string> receive();
  void reap() noexcept;

  pid_t pid_ = -1;
  int from_child_ = -1;
  int to_child_ = -1;
  char peeked_mark_ = 0;  // read by start() to tell a system without namespaces
};

}  // namespace velmur::testing
