// Chosen by tools/CMakeLists.txt for non-Windows builds.
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "cli.h"

bool ipcb::tool::IsTerminal(std::FILE* file) { return ::isatty(::fileno(file)) == 1; }

namespace {
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
// Does nothing but a lock-free store, which is allowed inside a signal handler.
extern "C" void OnStopSignal(int) { g_stop.store(true); }
}  // namespace

void ipcb::tool::CatchStopSignals() {
  // Cleared before the handlers are installed, so a signal arriving right afterwards is not lost.
  g_stop.store(false);
  struct sigaction sa = {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
}

bool ipcb::tool::StopRequested() { return g_stop.load(); }

// Sets the same flag as the handler, so StopRequested cannot tell the two apart.
void ipcb::tool::RequestStop() { g_stop.store(true); }
