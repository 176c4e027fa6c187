/*
 * Starts a function in a new process through clone, on an 8 MiB anonymous mapping used as its
 * stack. The lowest page of that mapping is made inaccessible, so an overflow faults instead of
 * writing below it. Under the address sanitizer, clone_process announces the switch to that stack,
 * and enter_cloned_process, called first in the new process, completes it. map_own_identity writes
 * one-to-one id maps for a new user namespace.
 */
#include "velmur_testing/detail/clone_process.hpp"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <fstream>

#include <fmt/format.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace velmur::testing::detail {

namespace {
constexpr std::size_t kStackBytes = 8 << 20;
}

int clone_process(int flags, int (*fn)(void*), void* arg) {
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  ::mprotect(stack, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE);  // overflow faults
  // clone is given the top address because the stack grows down from there.
  char* const stack_top = static_cast<char*>(stack) + kStackBytes;
#if defined(__SANITIZE_ADDRESS__)
  // Without this the address sanitizer refuses to unpoison on throw there and
  // warns of false reports.
  __sanitizer_start_switch_fiber(nullptr, stack, kStackBytes);
#endif
  return ::clone(fn, stack_top, flags | SIGCHLD, arg);
}

void enter_cloned_process() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
}

void map_own_identity(uid_t uid, gid_t gid) {
  // An unprivileged process may write gid_map only after setgroups says deny, so this write comes
  // first.
  std::ofstream("/proc/self/setgroups") << "deny";
  std::ofstream("/proc/self/uid_map") << fmt::format("{} {} 1", uid, uid);
  std::ofstream("/proc/self/gid_map") << fmt::format("{} {} 1", gid, gid);
}

}  // namespace velmur::testing::detail
