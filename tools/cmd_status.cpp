// ipcblocks status: get, set and watch a status block by name.
//
// Every copy of the status data is made under the block's semaphore, as the block's own
// readers and writers do. set writes the whole status and sets the new-status event; get only
// looks (it leaves the event alone, so the block's readers still see the status as new);
// watch is a reader: it waits on the new-status event and resets it after each read.
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli.h"
#include "ipcblocks/ipcblocks.h"
#include "json_text.h"
#include "layout.h"
#include "locks.h"
#include "proc/process.h"
#include "regions.h"
#include "status_region.h"

namespace ipcb {
namespace tool {
namespace {

char const kHelp[] =
    "usage: ipcblocks status get NAME [--hex] [--layout L] [--json] [--timeout MS] [--wait MS]\n"
    "       ipcblocks status set NAME HEX [--timeout MS]\n"
    "       ipcblocks status watch NAME [--hex] [--layout L] [--count N] [--seconds S]\n"
    "                                   [--timeout MS] [--no-time] [--wait MS]\n"
    "       ipcblocks status unlock NAME [--timeout MS]\n"
    "\n"
    "get    the header (type, size, attached objects, lock name), the lock (free, or held by\n"
    "       which process, alive or ended) and the status data (not read while it is held)\n"
    "set    writes the whole status: HEX, then zero bytes up to the status's size\n"
    "watch  prints each new status as it is written, one line each after its UTC time (none\n"
    "       with --no-time), until the block goes away (no attached object is left, or no\n"
    "       other process holds it), N statuses were printed, S seconds passed or it is\n"
    "       interrupted (Ctrl+C, SIGTERM: it closes what it holds first); it reads as the\n"
    "       block's readers do and so resets the new-status event\n"
    "unlock releases the lock of a holder that has ended (finishing its write); refuses when\n"
    "       the lock is free or its holder is alive or not recorded\n"
    "The block's lock is waited for at most MS milliseconds (default 1000). get and watch\n"
    "with --wait MS first wait that long for a block that is not there yet to appear.\n"
    "--layout L decodes the status into fields, e.g. state:u32,progress:f32,note:char[24]\n"
    "(see ipcblocks fifo --help); its size must be the status size.\n";

// The --layout of the command, checked against the block's status size; null without one.
std::unique_ptr<Layout> StatusLayout(Args const& a, std::string const& name, uint32_t size) {
  auto it = a.values.find("--layout");
  if (it == a.values.end()) return nullptr;
  auto layout = std::make_unique<Layout>(ParseLayout(it->second));
  CheckLayoutSize(*layout, size, Subject("status", name), "its status is");
  return layout;
}

std::string Show(std::vector<unsigned char> const& data, Layout const* layout, bool hex) {
  return layout ? LayoutText(*layout, data.data()) : Bytes(data.data(), data.size(), hex);
}

uint32_t Timeout(Args const& a) {
  return static_cast<uint32_t>(a.Number("--timeout", kDefaultTimeoutMs, 0xFFFFFFFFull));
}

// With --wait, waits up to that long for the block's region to appear, looking every few ms (a
// block appears once; its creator holds the lock until it is complete). What is then missing
// is reported as without --wait.
void WaitToAppear(Args const& a, std::string const& name) {
  uint64_t const wait_ms = a.Number("--wait", 0, 0xFFFFFFFFull);
  if (wait_ms == 0) return;
  std::string const mapping = BlockObjectName(name, Block::kStatus, Part::kMapping);
  uint64_t const until = proc::MonotonicMicros() + wait_ms * 1000;
  for (;;) {
    Owned m(os::OpenMappingObject(mapping.c_str(), os::kFileMapRead));
    if (m || proc::MonotonicMicros() >= until || StopRequested()) return;
    proc::SleepMs(5);
  }
}

int Get(Args const& a, Context const& ctx) {
  std::string const& name = a.positional[1];
  WaitToAppear(a, name);
  StatusRegion block(name, false);
  LockLook const lock = block.Lock();
  // A lock that is held is not waited for: the header is shown, the data is not.
  bool const held = lock.state != os::LockState::kFree;
  Snapshot s{block.Header(), {}};
  std::unique_ptr<Layout> const layout = StatusLayout(a, name, s.header.status_size);
  if (!held) s = block.Read(Timeout(a));
  std::string const lock_name(s.header.sem_name);
  if (a.Has("--json")) {
    nlohmann::json j = {{"name", name},
                        {"type", s.header.struct_type},
                        {"type_hex", TypeTag(s.header.struct_type)},
                        {"size", s.header.status_size},
                        {"attached", s.header.instance_count},
                        {"lock_name", lock_name},
                        {"lock", LockJson(lock)},
                        {"data", nullptr}};
    if (!held) j["data"] = Hex(s.data.data(), s.data.size());
    if (!held && layout) j["fields"] = LayoutJson(*layout, s.data.data());
    std::fprintf(ctx.out, "%s\n", JsonText(j).c_str());
    return 0;
  }
  std::fprintf(
      ctx.out,
      "status \"%s\"\n"
      "  type       %s (%u)\n"
      "  size       %u bytes\n"
      "  attached   %u\n"
      "  lock name  %s\n"
      "  lock       %s\n"
      "  data       %s\n",
      name.c_str(), TypeTag(s.header.struct_type).c_str(), s.header.struct_type,
      s.header.status_size, s.header.instance_count,
      Text(reinterpret_cast<unsigned char const*>(lock_name.data()), lock_name.size()).c_str(),
      LockText(lock).c_str(),
      held ? "(not read while the lock is held)"
           : Show(s.data, layout.get(), a.Has("--hex")).c_str());
  return 0;
}

int Unlock(Args const& a, Context const& ctx) {
  std::string const& name = a.positional[1];
  std::fprintf(ctx.out, "%s: %s\n", Subject("status", name).c_str(),
               UnlockDead(Block::kStatus, name, Timeout(a)).c_str());
  return 0;
}

int Set(Args const& a, Context const& ctx) {
  std::string const& name = a.positional[1];
  if (a.positional.size() != 3) throw UsageError("set needs NAME and one HEX argument");
  std::vector<unsigned char> data;
  if (!ParseHex(a.positional[2], &data)) {
    throw UsageError("not hex digits in pairs: \"" + a.positional[2] + "\"");
  }
  {
    // The tool's own checks first, for their messages: the objects exist, the data fits.
    StatusRegion block(name, false);
    uint32_t const size = block.Header().status_size;
    if (data.size() > size) {
      throw ToolError(Subject("status", name) + ": the status is " + std::to_string(size) +
                      " bytes, " + std::to_string(data.size()) + " given");
    }
  }
  // Through the C interface, as one more attached party: the write takes the block's own
  // crash-safe path and the code is this call's.
  ipcb_status* status = nullptr;
  uint32_t rc = ipcb_status_open(name.c_str(), Timeout(a), &status);
  if (rc != IPCB_OK) throw ToolError(FaceError(rc, "status", name));
  rc = ipcb_status_set(status, data.data(), static_cast<uint32_t>(data.size()));
  ipcb_status_close(status);
  if (rc == IPCB_STATUS_ERR_DATA_TOO_BIG) {
    throw ToolError(Subject("status", name) + ": the status is smaller than the " +
                    std::to_string(data.size()) + " bytes given");
  }
  if (rc == IPCB_STATUS_ERR_TIMEOUT) {
    throw ToolError(Subject("status", name) + ": its lock stayed busy for " +
                    std::to_string(Timeout(a)) + " ms");
  }
  if (rc != IPCB_OK) throw ToolError(FaceError(rc, "status", name));
  std::fprintf(ctx.out, "status \"%s\" set (%zu bytes)\n", name.c_str(), data.size());
  return 0;
}

int Watch(Args const& a, Context const& ctx) {
  std::string const& name = a.positional[1];
  uint64_t const count = a.Number("--count", 0, 0xFFFFFFFFull);
  uint64_t const seconds = a.Number("--seconds", 0, 1000000);
  uint32_t const timeout = Timeout(a);
  bool const hex = a.Has("--hex");
  std::string const stamp_gap = "  ";
  auto const stamp = [&] { return a.Has("--no-time") ? std::string() : Timestamp() + stamp_gap; };
  std::string const sem_name = BlockObjectName(name, Block::kStatus, Part::kLock);
  // Ended by a signal, the watcher still closes its handles: were it the last holder of a block
  // whose users have all gone, dying with them would leave the objects as orphans.
  CatchStopSignals();
  WaitToAppear(a, name);
  Owned event = OpenEvent("status", name, BlockObjectName(name, Block::kStatus, Part::kEvent));
  StatusRegion block(name, false);
  std::unique_ptr<Layout> const layout = StatusLayout(a, name, block.Header().status_size);

  uint64_t const start = proc::MonotonicMicros();
  uint64_t printed = 0;
  bool have_last = false;
  Snapshot last{};
  while ((count == 0 || printed < count) && !StopRequested()) {
    uint64_t const now = proc::MonotonicMicros();
    if (seconds && now - start >= seconds * 1000000) break;
    uint32_t const r = os::WaitForObject(event.get(), 200);
    if (r == os::kWaitTimeout) {
      // The watcher's own handles keep the objects alive, so their names never vanish while it
      // runs: the block has gone when no object is attached any more, or (where the platform
      // lists holders) when no other process holds its lock, as after its last user crashed.
      if (block.Header().instance_count == 0 || HeldByOthers(sem_name) == 0) {
        std::fprintf(ctx.out, "%sstatus \"%s\" is gone\n", stamp().c_str(), name.c_str());
        return 0;
      }
      continue;
    }
    if (r != os::kWaitObject0) {
      throw ToolError(Subject("status", name) +
                      ": waiting for its new-status event failed: " + OsErrorText(os::LastError()));
    }
    Snapshot s = block.Read(timeout);
    os::ResetEventObject(event.get());
    // A detaching object also sets the event; say so instead of printing the same status again.
    if (have_last && s.data == last.data && s.header.instance_count != last.header.instance_count) {
      std::fprintf(ctx.out, "%s(%u attached)\n", stamp().c_str(), s.header.instance_count);
    } else {
      std::fprintf(ctx.out, "%s%s\n", stamp().c_str(), Show(s.data, layout.get(), hex).c_str());
      ++printed;
    }
    std::fflush(ctx.out);
    last = std::move(s);
    have_last = true;
  }
  return 0;
}

}  // namespace

int CmdStatus(std::vector<std::string> const& args, Context const& ctx) {
  Args const a = ParseArgs(args, {"--help", "--json", "--hex", "--no-time"},
                           {"--timeout", "--count", "--seconds", "--layout", "--wait"});
  if (a.Has("--help")) {
    std::fputs(kHelp, ctx.out);
    return 0;
  }
  CheckSubcommand(a, "status", {"get", "set", "watch", "unlock"});
  std::string const& sub = a.positional[0];
  if (sub == "set") return Set(a, ctx);
  if (a.positional.size() != 2) throw UsageError("too many arguments");
  if (sub == "get") return Get(a, ctx);
  if (sub == "watch") return Watch(a, ctx);
  if (sub == "unlock") return Unlock(a, ctx);
  throw UsageError("unknown subcommand \"" + sub + "\"");
}

}  // namespace tool
}  // namespace ipcb
