// Must not compile: a std::string owns heap memory, which means nothing in another process.
#include <string>

#include "ipcblocks/ipcblocks.hpp"

int main() {
  std::error_code ec;
  auto f = ipcb::Fifo<std::string>::open("x", std::chrono::milliseconds(1), ec);
  return f ? 0 : 1;
}
