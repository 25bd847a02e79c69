// ipcblocks: see what is live in the named IPC objects of this user (cli.h).
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "proc/process.h"

int main(int argc, char** argv) {
  ipcb::tool::Context ctx;
  ctx.out_is_terminal = ipcb::tool::IsTerminal(stdout);
  ctx.self = ipcb::proc::SelfPath();
  int const code = ipcb::tool::Main(std::vector<std::string>(argv + 1, argv + argc), ctx);
  std::fflush(stdout);
  return code;
}
