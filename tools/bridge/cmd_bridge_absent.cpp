// ipcblocks bridge in a build without libmosquitto (the Windows tool, or IPCBLOCKS_BRIDGE=OFF).
#include <cstdio>

#include "cli.h"

namespace ipcb {
namespace tool {

int CmdBridge(std::vector<std::string> const&, Context const& ctx) {
  std::fputs(
      "ipcblocks bridge: this build has no MQTT bridge (it is built on Linux with libmosquitto; "
      "see docs/bridge.md)\n",
      ctx.err);
  return 1;
}

}  // namespace tool
}  // namespace ipcb
