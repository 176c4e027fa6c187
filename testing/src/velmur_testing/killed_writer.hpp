#pragma once
// A writer killed in the middle of its write (SIGKILL runs no destructor and
// no handler), for tests of what the next run finds.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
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

// Runs `write` in a forked child that SIGKILLs itself the moment it calls
// the hook it is given for the `step`th time (counting from 0), as a writer
// killed between two of its steps. The error says how the child ended when
// it never reached that step. The caller must run no other thread: a forked
// child would wait for ever on a lock one of them held.
[[nodiscard]] std::expected<void, std::string> kill_at_step(
    std::size_t step, const std::function<void(const std::function<void()>& step_hook)>& write);

// What a user keeps beside a writer's output that looks like its work: a
// folder holding notes.txt and a file, both under names of the writer's
// temporary form but with no claim in them, and a name near that form.
struct LookAlikes {
  std::filesystem::path folder, file, near;

  // Each made new (never over what stands there, nor through a link):
  // throws std::runtime_error naming one that cannot be.
  static LookAlikes plant(const std::filesystem::path& beside, const std::string& folder_name,
                          const std::string& file_name, const std::string& near_name);
  // What of them is no longer as planted (empty when all stayed).
  [[nodiscard]] std::vector<std::string> changed() const;
};

// The forms of output a writer of whole folders takes with -o: a name not
// taken, an empty folder, a link to an empty folder (which it fills).
struct OutputForm {
  const char* what;
  bool is_empty_folder_at_start;
  bool is_link;

  // Makes this form in `top` for an output called `name`: returns what -o
  // names, and the folder it fills (for a link, "disk/<name>" beside it).
  struct Made {
    std::filesystem::path output, folder;
  };
  Made make(const std::filesystem::path& top, const std::string& name) const;
};
inline constexpr OutputForm kOutputForms[] = {
    {"a name not taken", false, false},
    {"an empty folder", true, false},
    {"a link to an empty folder", true, true},
};

}  // namespace velmur::testing
