#include "velmur_app/broken_pipes.hpp"

#include <signal.h>

#include <csignal>
#include <mutex>

namespace velmur_app {
namespace {

// Read by the handler on the thread the signal came to. Initial-exec: a
// thread's variable then sits in its static TLS block, which the handler
// reads without the allocation a first access to a dynamic one may make.
[[gnu::tls_model("initial-exec")]] thread_local volatile std::sig_atomic_t tBrokenPipesFailHere = 0;

// Async-signal-safe: sigaction and raise only.
void onBrokenPipe(int) {
  if (tBrokenPipesFailHere != 0) return;
  // What the default does: SIGPIPE, blocked while the handler runs, waits on
  // this thread and ends the process as the handler returns (status 141 in a
  // shell). A worker's write to a server that went meanwhile ends it too: the
  // process is ending anyway.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  ::sigaction(SIGPIPE, &byDefault, nullptr);
  ::raise(SIGPIPE);
}

}  // namespace

void protectFromBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction handled {};
    handled.sa_handler = onBrokenPipe;
    sigemptyset(&handled.sa_mask);
    handled.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &handled, nullptr);
  });
}

void brokenPipesFailOnThisThread() { tBrokenPipesFailHere = 1; }

}  // namespace velmur_app
