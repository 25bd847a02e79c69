// The ipcblocks command-line tool: dispatch, argument parsing and the shared output helpers.
//
// The whole tool runs through Main(), so that the tests can run any command in a child process
// with its output sent to files, exactly as the installed program runs it.
//
// Exit status: 0 success, 1 failure (one line on the error stream naming the object and the
// platform's code, or the reason a region is corrupt), 2 wrong usage.
#ifndef IPCBLOCKS_TOOLS_CLI_H_
#define IPCBLOCKS_TOOLS_CLI_H_

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "objects.h"

namespace ipcb {
namespace tool {

struct Context {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool out_is_terminal = false;  // live views refresh in place only on a terminal
  std::string self;              // the ipcblocks program, started again for the demo's workers
};

int Main(std::vector<std::string> const& args, Context const& ctx);

// Whether `file` is a terminal (terminal_posix.cpp / terminal_win32.cpp).
bool IsTerminal(std::FILE* file);
// From here on SIGINT, SIGTERM and SIGHUP (Windows: the console's Ctrl+C, Ctrl+Break and close)
// only raise StopRequested(), so that a long-running command returns through its destructors
// and closes every handle it holds: a process that dies holding the last handle of an object
// leaves an orphan in the Linux namespace (see `ipcblocks sweep`).
// CatchStopSignals clears an earlier request; RequestStop raises it as a signal would.
void CatchStopSignals();
bool StopRequested();
void RequestStop();

// The wall-clock time as "2026-12-22T17:25:10.124Z" (UTC, milliseconds), for watch lines.
std::string Timestamp();

class UsageError : public ToolError {
 public:
  explicit UsageError(std::string const& what) : ToolError(what) {}
};

// Options anywhere among the arguments: flags ("--json") and valued options ("--max 3" or
// "--max=3"). Anything else starting with "--" is a usage error; the rest are positionals.
struct Args {
  std::vector<std::string> positional;
  std::set<std::string> flags;
  std::map<std::string, std::string> values;

  bool Has(std::string const& flag) const { return flags.count(flag) != 0; }
  // The option's value as a decimal number up to `max`, or `fallback` when absent.
  uint64_t Number(std::string const& option, uint64_t fallback, uint64_t max) const;
};
Args ParseArgs(std::vector<std::string> const& args, std::set<std::string> const& flags,
               std::set<std::string> const& valued);
// Throws the UsageError that fits when positional[0] is not one of `subs` or no NAME follows it:
// "needs a subcommand: stat, pop", "unknown subcommand \"x\"", "watch needs a NAME".
void CheckSubcommand(Args const& a, std::string const& command,
                     std::vector<std::string> const& subs);

// A block's type tag as "0x0000004d".
std::string TypeTag(uint32_t tag);

// Bytes as "0a 1b ff" (hex) or as text with C escapes, trailing zero bytes dropped.
std::string Hex(unsigned char const* bytes, size_t n);
std::string Text(unsigned char const* bytes, size_t n);
std::string Bytes(unsigned char const* bytes, size_t n, bool hex);
// "0a1b", "0a 1b" or "0x0a,0x1b"-free hex: digits in pairs, spaces ignored. False if malformed.
bool ParseHex(std::string const& text, std::vector<unsigned char>* bytes);

// The commands; args start after the command word.
int CmdFifo(std::vector<std::string> const& args, Context const& ctx);
int CmdStatus(std::vector<std::string> const& args, Context const& ctx);
int CmdTable(std::vector<std::string> const& args, Context const& ctx);
int CmdLs(std::vector<std::string> const& args, Context const& ctx);
int CmdSweep(std::vector<std::string> const& args, Context const& ctx);
int CmdDemo(std::vector<std::string> const& args, Context const& ctx);
int CmdHold(std::vector<std::string> const& args, Context const& ctx);
// A FIFO or status block over MQTT (tools/bridge/); a build without libmosquitto says so.
int CmdBridge(std::vector<std::string> const& args, Context const& ctx);
int CmdDemoWorker(std::vector<std::string> const& args, Context const& ctx);

// Default lock time-out of the commands that take a block's lock (--timeout MS).
constexpr uint32_t kDefaultTimeoutMs = 1000;

}  // namespace tool
}  // namespace ipcb

#endif  // IPCBLOCKS_TOOLS_CLI_H_
