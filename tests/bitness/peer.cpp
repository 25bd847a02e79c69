// The peer program of the mixed-bitness tests: built by every tree, started by the test program
// of the other bitness (IPCBLOCKS_BITNESS_PEER names it) and by its own tree's test program as a
// process that can be killed. No GoogleTest: it also builds where none is packaged (-m32 Linux).
//
//   bitness_peer bits                     exits with its pointer width (32 or 64)
//   bitness_peer namespace DIR            0 when its namespace directory is DIR
//   bitness_peer BLOCK-create|open NAME   BLOCK: fifo, status, table, names, pubsub
//   bitness_peer log-create|open PATH APP
//   bitness_peer table-hold NAME SLOT     killed by the test while it holds the lock
//   bitness_peer table-wait NAME SLOT COUNT
//
// Exit code 0: as expected; 1: not (the reason on stderr); 2: bad arguments;
// kExitMutexRefused: the table's mutex was refused because the other ABI made it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bitness/exchange.h"

namespace {

std::string Run(std::vector<std::string> const& a) {
  using namespace bitness;
  std::string const& role = a[0];
  if (a.size() == 2 && role == "namespace") {
    std::string const mine = NamespacePath();
    return mine == a[1] ? "" : "namespace directory '" + mine + "', the test's is '" + a[1] + "'";
  }
  if (a.size() == 2) {
    if (role == "fifo-create") return FifoCreator(a[1]);
    if (role == "fifo-open") return FifoOpener(a[1]);
    if (role == "status-create") return StatusCreator(a[1]);
    if (role == "status-open") return StatusOpener(a[1]);
    if (role == "table-create") return TableCreator(a[1]);
    if (role == "table-open") return TableOpener(a[1]);
    if (role == "names-create") return NamesCreator(a[1]);
    if (role == "names-open") return NamesOpener(a[1]);
    if (role == "pubsub-create") return PubSubCreator(a[1]);
    if (role == "pubsub-open") return PubSubOpener(a[1]);
  }
  if (a.size() == 3 && (role == "log-create" || role == "log-open")) {
    return LogWriter(a[1], a[2], role == "log-create");
  }
  if (a.size() == 3 && role == "table-hold") {
    return TableHolder(a[1], static_cast<uint32_t>(std::strtoul(a[2].c_str(), nullptr, 10)));
  }
  if (a.size() == 4 && role == "table-wait") {
    return TableWaiter(a[1], static_cast<uint32_t>(std::strtoul(a[2].c_str(), nullptr, 10)),
                       static_cast<uint32_t>(std::strtoul(a[3].c_str(), nullptr, 10)));
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> const args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "bits") return static_cast<int>(bitness::kBits);
  std::string const bad = args.empty() ? "?" : Run(args);
  if (bad.empty()) return 0;
  if (bad == "?") {
    std::fprintf(stderr, "bitness_peer: unknown role or arguments (see peer.cpp)\n");
    return 2;
  }
  std::fprintf(stderr, "bitness_peer (%u-bit) %s: %s\n", bitness::kBits, args[0].c_str(),
               bad.c_str());
  return bad.compare(0, std::strlen(bitness::kMutexRefused), bitness::kMutexRefused) == 0
             ? bitness::kExitMutexRefused
             : 1;
}
