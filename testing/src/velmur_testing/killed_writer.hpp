#pragma once
// A writer killed in the middle of its write (SIGKILL runs no destructor and
// no handler), for tests of what the next run finds.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace velmur::testing {

// A program the killed writer started; killed when the value goes.
class OrphanedProgram {
 public:
  explicit OrphanedProgram(pid_t pid) : pid_(pid) {}
  OrphanedProgram(OrphanedProgram&& other) noexcept;
  OrphanedProgram& operator=(OrphanedProgram&&) = delete;
  OrphanedProgram(const OrphanedProgram&) = delete;
  ~OrphanedProgram();

  pid_t pid() const noexcept { return pid_; }

 private:
  pid_t pid_;  // -1: none
};

// Runs `write` in a forked child whose files may grow to `limit_bytes` only.
// Its first write past that ends the child on the spot, in the middle of the
// write, as SIGKILL would; before that it starts `program` (argv; nothing when
// empty) with a real exec, so the program inherits every descriptor the child
// holds without close-on-exec. Returns once the child is gone and the program
// runs. The error says what went wrong (the program did not start, or `write`
// ended without passing the limit).
[[nodiscard]] std::expected<OrphanedProgram, std::string> kill_in_mid_write(std::size_t limit_bytes,
                                                                           const std::vector<std::string>& program,
                                                                           const std::function<void()>& write);

}  // namespace velmur::testing
