#include "platform/posix/liveness.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ipcb {
namespace os {
namespace posix {

std::atomic<uint32_t> g_self_pid{0};
std::atomic<uint32_t> g_self_start{0};

uint32_t FetchSelf() {
  uint32_t const pid = static_cast<uint32_t>(::getpid());
  uint32_t start = StartTokenOf(pid, nullptr);
  if (start == 0) start = 1;  // no /proc: liveness then rests on the id alone
  g_self_start.store(start, std::memory_order_relaxed);
  g_self_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

void RefreshSelfAfterFork() {
  g_self_pid.store(0, std::memory_order_relaxed);
  g_self_start.store(0, std::memory_order_relaxed);
  FetchSelf();
}

bool ProcessAlive(uint32_t pid, uint32_t start) {
  if (pid == 0) return true;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  bool zombie = false;
  uint32_t const now = StartTokenOf(pid, &zombie);
  if (now == 0) {
    // Gone between the two looks, or /proc is not readable (hidepid): only the former is proof.
    return !(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
  }
  if (zombie) return false;
  return start == 0 || start == 1 || now == start;
}

}  // namespace posix
}  // namespace os
}  // namespace ipcb
