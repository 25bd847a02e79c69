// The start token of a process or thread: its start time (clock ticks since boot, field 22 of
// /proc/<id>/stat) folded to 32 bits, never 0. Header-only, so that the log service, a library
// of its own, reads it by the same rule as the kernel-object layer.
#ifndef IPCBLOCKS_SRC_PLATFORM_POSIX_START_TOKEN_H_
#define IPCBLOCKS_SRC_PLATFORM_POSIX_START_TOKEN_H_

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace ipcb {
namespace os {
namespace posix {

// 0 when /proc/<id>/stat cannot be read or parsed. *zombie (when not null): the process has
// ended but was not reaped yet. A thread id works as well: Linux lists threads at the top level.
inline uint32_t StartTokenOf(uint32_t id, bool* zombie) {
  if (zombie) *zombie = false;
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%u/stat", id);
  int const fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so parse after the last ')'.
  char const* p = std::strrchr(buf, ')');
  if (p == nullptr || p[1] != ' ') return 0;
  p += 2;
  if (zombie) *zombie = *p == 'Z' || *p == 'X' || *p == 'x';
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

}  // namespace posix
}  // namespace os
}  // namespace ipcb

#endif  // IPCBLOCKS_SRC_PLATFORM_POSIX_START_TOKEN_H_
