// Linked with ipcblocks::ipcblocks alone (or pkg-config ipcblocks): the log service comes with it.
#include <cstdio>
#include <string>

#include "ipcblocks/logservice.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string path = argv[1];
  std::string app = "install-check";
  uint32_t const log = LogCreate(&path[0], &app[0], 0, 0, 0);
  if (log == 0) return 1;
  uint32_t const wrote = Log(log, "INFO", "written through ipcblocks::ipcblocks");
  LogDestroy(log);
  std::remove(path.c_str());
  return wrote != 0 ? 0 : 1;
}
