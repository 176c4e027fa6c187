#pragma once
// The text a forked child sends back to the test that forked it, through a
// pipe, before it ends.
#include <sys/types.h>

#include <functional>
#include <string>

namespace velmur::testing::detail {

// In the child: writes `mark` and `text` to `fd`, then ends the child.
[[noreturn]] void answer(int fd, char mark, const std::string& text);

// A process's end as a shell reports it: the exit code, or 128 + the signal's number.
int shell_status(int status);

struct ChildAnswer {
  std::string message;  // the mark and text, empty when the child sent nothing
  int status = 0;       // as shell_status gives it
};

// In the parent: reads `fd` to its end, closes it, and reaps `child`.
ChildAnswer read_answer(int fd, pid_t child);

// Forks a child that runs `in_child` with the writing end of a pipe (it ends
// the child, through answer() or _exit), then reads its answer and reaps it.
// Throws std::system_error when no pipe or process can be made.
ChildAnswer fork_for_answer(const std::function<void(int fd)>& in_child);

}  // namespace velmur::testing::detail
