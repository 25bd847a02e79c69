// Test and benchmark support for local servers (Linux): finding a server program and a free
// TCP port on 127.0.0.1, and whether something listens there. Nothing reaches another address.
#ifndef IPCBLOCKS_TESTS_SUPPORT_LOOPBACK_H_
#define IPCBLOCKS_TESTS_SUPPORT_LOOPBACK_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "proc/process.h"

namespace ipcb {
namespace test {

// A program of the PATH, or of the sbin folders that a user's PATH may lack; "" if none.
inline std::string FindProgram(char const* name) {
  std::stringstream dirs(proc::GetEnv("PATH") + ":/usr/sbin:/usr/local/sbin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string const exe = dir + "/" + name;
    if (::access(exe.c_str(), X_OK) == 0) return exe;
  }
  return "";
}

// A TCP port of 127.0.0.1 that was free a moment ago (the kernel's pick); 0 when none.
inline uint16_t FreePort() {
  int const s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

// Whether a server accepts connections on 127.0.0.1:port.
inline bool CanConnect(uint16_t port) {
  int const s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool const ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace test
}  // namespace ipcb

#endif  // IPCBLOCKS_TESTS_SUPPORT_LOOPBACK_H_
