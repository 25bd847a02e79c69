#include "cli.h"

namespace ipcb {
namespace tool {

int CmdDemo(std::vector<std::string> const&, Context const&) {
  throw ToolError("demo: not built yet");
}
int CmdDemoWorker(std::vector<std::string> const&, Context const&) {
  throw ToolError("demo: not built yet");
}

}  // namespace tool
}  // namespace ipcb
