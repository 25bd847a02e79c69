/*
 * Main picks a command by its first word, hands it the remaining arguments and turns what it
 * throws into one error line and an exit status. The other functions are helpers for the commands.
 * A command first sorts its arguments with ParseArgs; CheckSubcommand and Args::Number then work
 * on that result. All three report bad input by throwing UsageError, which unwinds to Main, so a
 * command needs no error path of its own for it.
 */
#include "cli.h"

#include <cctype>
#include <chrono>
#include <ctime>
#include <exception>

namespace ipcb {
namespace tool {
namespace {

// demo-worker is dispatched by Main but not listed here, because CmdDemo starts it itself.
char const kUsage[] =
    "usage: ipcblocks COMMAND [ARGS]\n"
    "\n"
    "Looks into the named IPC objects of this user: FIFOs, item tables, status blocks.\n"
    "\n"
    "commands:\n"
    "  ls [--json]                       list live objects, grouped by the name they were given\n"
    "  fifo stat|pop|push|watch NAME     look into, drain, fill or watch a FIFO\n"
    "  status get|set|watch NAME         read, write or follow a status block\n"
    "  table dump NAME                   print an item table's header, slot map and items\n"
    "  fifo|status unlock NAME           release the lock of a holder that has ended\n"
    "  hold NAME...                      keep blocks alive while it runs (until Ctrl+C)\n"
    "  sweep                             remove objects whose holders all died (Linux)\n"
    "  bridge fifo|status NAME --to|--from mqtt://HOST:PORT/TOPIC\n"
    "                                    carry a block over an MQTT broker (Linux builds)\n"
    "  demo                              a producer and a consumer process through a FIFO\n"
    "\n"
    "Every command takes --help. Exit status: 0 done, 1 failed, 2 wrong usage.\n";

}  // namespace

// The fallback is returned as it is, without being held against max.
uint64_t Args::Number(std::string const& option, uint64_t fallback, uint64_t max) const {
  auto it = values.find(option);
  if (it == values.end()) return fallback;
  std::string const& s = it->second;
  uint64_t v = 0;
  // Nineteen digits are at most 9999999999999999999, which is below 2^64, so the loop cannot
  // overflow. Leading zeros count towards the limit.
  if (s.empty() || s.size() > 19) throw UsageError(option + ": not a number: \"" + s + "\"");
  for (char c : s) {
    if (c < '0' || c > '9') throw UsageError(option + ": not a number: \"" + s + "\"");
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) throw UsageError(option + ": " + s + " is above " + std::to_string(max));
  return v;
}

// Both sets hold names with their dashes, such as "--seconds". When an option is repeated, its
// last value wins.
Args ParseArgs(std::vector<std::string> const& args, std::set<std::string> const& flags,
               std::set<std::string> const& valued) {
  Args out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string const& a = args[i];
    // A lone "-" or a single-dash word such as "-5" is a positional.
    if (a.size() < 2 || a.compare(0, 2, "--") != 0) {
      out.positional.push_back(a);
      continue;
    }
    size_t const eq = a.find('=');
    // Without '=', eq is npos and the key is the whole argument.
    std::string const key = a.substr(0, eq);
    if (valued.count(key)) {
      if (eq != std::string::npos) {
        out.values[key] = a.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        // The next argument is taken even if it starts with "--", and the increment keeps the loop
        // from reading it again.
        out.values[key] = args[++i];
      } else {
        throw UsageError(key + " needs a value");
      }
    } else if (flags.count(a)) {
      out.flags.insert(a);
    } else {
      // Flags are matched by the whole argument, so "--json=1" ends here even where "--json" is a
      // flag.
      throw UsageError("unknown option " + a);
    }
  }
  return out;
}

void CheckSubcommand(Args const& a, std::string const& command,
                     std::vector<std::string> const& subs) {
  std::string list;
  for (std::string const& s : subs) list += (list.empty() ? "" : ", ") + s;
  if (a.positional.empty()) {
    throw UsageError("needs a subcommand: " + list + " (see ipcblocks " + command + " --help)");
  }
  std::string const& sub = a.positional[0];
  bool known = false;
  for (std::string const& s : subs) known = known || s == sub;
  if (!known) throw UsageError("unknown subcommand \"" + sub + "\" (one of " + list + ")");
  // After this the caller may read positional[1]; further positionals are not checked here.
  if (a.positional.size() < 2) throw UsageError(sub + " needs a NAME");
}

std::string TypeTag(uint32_t tag) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", tag);
  return text;
}

std::string Hex(unsigned char const* bytes, size_t n) {
  static char const kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 15];
  }
  return s;
}

// Only zeros at the end are dropped: 41 00 42 00 00 gives A\x00B.
std::string Text(unsigned char const* bytes, size_t n) {
  while (n > 0 && bytes[n - 1] == 0) --n;
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    unsigned char const c = bytes[i];
    // Doubling the backslash keeps a literal one distinct from the start of an escape.
    if (c == '\\') {
      s += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      s += static_cast<char>(c);
    } else {
      static char const kDigits[] = "0123456789abcdef";
      s += "\\x";
      s += kDigits[c >> 4];
      s += kDigits[c & 15];
    }
  }
  return s;
}

std::string Bytes(unsigned char const* bytes, size_t n, bool hex) {
  return hex ? Hex(bytes, n) : Text(bytes, n);
}

// high holds the first digit of a pair, or -1 between pairs. Separators are skipped even inside a
// pair, so "0 a" is one byte. Empty text succeeds with no bytes; after a failure, *bytes keeps
// those decoded so far.
bool ParseHex(std::string const& text, std::vector<unsigned char>* bytes) {
  bytes->clear();
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '_') continue;
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return false;
    if (high < 0) {
      high = v;
    } else {
      // For "1b", high is 1 and v is 11, giving 16 + 11 = 27.
      bytes->push_back(static_cast<unsigned char>(high << 4 | v));
      high = -1;
    }
  }
  // A digit still waiting for its partner means an odd count, which is refused.
  return high < 0;
}

std::string Timestamp() {
  using std::chrono::system_clock;
  auto const now = system_clock::now().time_since_epoch();
  auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // Seconds and milliseconds come from one clock reading, so they cannot disagree: 1500 ms gives
  // second 1 and .500.
  std::time_t const secs = static_cast<std::time_t>(ms / 1000);
  std::tm const* utc = std::gmtime(&secs);  // the tool's one thread is its only caller
  char text[40];
  // The null test must come first, since the snprintf arguments read through utc.
  if (utc == nullptr ||
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc->tm_year + 1900,
                    utc->tm_mon + 1, utc->tm_mday, utc->tm_hour, utc->tm_min, utc->tm_sec,
                    static_cast<int>(ms % 1000)) <= 0) {
    return "?";
  }
  return text;
}

int Main(std::vector<std::string> const& args, Context const& ctx) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    // Help that was asked for is normal output with status 0; a missing command is wrong usage.
    std::fputs(kUsage, args.empty() ? ctx.err : ctx.out);
    return args.empty() ? 2 : 0;
  }
  std::string const command = args[0];
  std::vector<std::string> const rest(args.begin() + 1, args.end());
  try {
    if (command == "fifo") return CmdFifo(rest, ctx);
    if (command == "status") return CmdStatus(rest, ctx);
    if (command == "table") return CmdTable(rest, ctx);
    if (command == "ls") return CmdLs(rest, ctx);
    if (command == "sweep") return CmdSweep(rest, ctx);
    if (command == "demo") return CmdDemo(rest, ctx);
    if (command == "hold") return CmdHold(rest, ctx);
    if (command == "bridge") return CmdBridge(rest, ctx);
    if (command == "demo-worker") return CmdDemoWorker(rest, ctx);
    throw UsageError("unknown command \"" + command + "\" (try ipcblocks --help)");
  } catch (UsageError const& e) {
    // UsageError derives from ToolError, so this handler must stay ahead of the next one, or wrong
    // usage would exit with 1.
    std::fprintf(ctx.err, "ipcblocks %s: %s\n", command.c_str(), e.what());
    return 2;
  } catch (ToolError const& e) {
    std::fprintf(ctx.err, "ipcblocks: %s\n", e.what());
    return 1;
  } catch (std::exception const& e) {
    // An unsigned long code matches none of these handlers, so a command has to convert it to a
    // ToolError first, as CmdDemoWorker does.
    std::fprintf(ctx.err, "ipcblocks: %s: %s\n", command.c_str(), e.what());
    return 1;
  }
}

}  // namespace tool
}  // namespace ipcb
