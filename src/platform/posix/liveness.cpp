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

namespace {

// Reads /proc/<pid>/stat into buf. Returns the length, or -1.
int ReadStat(uint32_t pid, char* buf, size_t size) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  int const fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = ::read(fd, buf, size - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace

uint32_t StartTokenOf(uint32_t pid, bool* zombie) {
  if (zombie) *zombie = false;
  char buf[1024];
  if (ReadStat(pid, buf, sizeof buf) < 0) return 0;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so parse after the last ')'.
  char const* p = std::strrchr(buf, ')');
  if (p == nullptr || p[1] != ' ') return 0;
  p += 2;
  char const state = *p;
  if (zombie) *zombie = state == 'Z' || state == 'X' || state == 'x';
  // state is field 3; starttime is field 22.
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return 0;
    ++p;
  }
  unsigned long long ticks = 0;
  if (std::sscanf(p, "%llu", &ticks) != 1) return 0;
  // Folded to 32 bits; 0 is kept for "unknown".
  uint32_t const token = static_cast<uint32_t>(ticks ^ (ticks >> 32));
  return token != 0 ? token : 1u;
}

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
