// ipcblocks hold: keeps named blocks alive while it runs.
//
// A block's kernel objects live while any process holds a handle of one of them; when its only
// user restarts, the block ends with the old process and the new one starts from nothing. hold
// opens every object of each named block (the mapping, the event, the lock) and keeps the
// handles until it is stopped, so the restarted user opens the block as it was left.
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cli.h"
#include "objects.h"
#include "proc/process.h"
#include "regions.h"

namespace ipcb {
namespace tool {
namespace {

char const kHelp[] =
    "usage: ipcblocks hold NAME... [--seconds S]\n"
    "\n"
    "Opens and keeps every object of the named blocks (FIFOs, status blocks, item tables:\n"
    "mapping, event, lock) until Ctrl+C, SIGTERM or SIGHUP, or S seconds, so that a block\n"
    "survives the restart of its only user. It never takes a lock and writes nothing.\n"
    "Limits: a crashed holder ends the hold (on Linux its objects are then orphans, see\n"
    "sweep); a held status block counts no attached object, so its user must open it, not\n"
    "create it, after a restart; while held a block is never deleted, so a user that wants a\n"
    "fresh one must stop the hold first; a block whose files are removed by hand (Linux) is\n"
    "reported and let go within a second. It ends by itself when it holds nothing more.\n";

struct Kind {
  char const* what;
  Block block;
  char const* label;
  bool lock_is_mutex;
  bool has_event;
};
constexpr Kind kKinds[] = {{"fifo", Block::kFifo, "FIFO", false, true},
                           {"status", Block::kStatus, "status block", false, true},
                           {"table", Block::kTable, "item table", true, false}};

struct Held {
  std::string text;            // "FIFO \"x\""
  std::string mapping;         // the mapping's name, looked up again while held
  std::vector<Owned> handles;  // closed when the hold ends
};

// Opens every object of the block `name` of kind `k`; false (nothing held) when the block has
// no mapping. A lock or event that cannot be opened is a damaged block: ToolError.
bool HoldBlock(std::string const& name, Kind const& k, std::vector<Held>* out) {
  std::string const mapping = BlockObjectName(name, k.block, Part::kMapping);
  Owned m(os::OpenMappingObject(mapping.c_str(), os::kFileMapRead));
  if (!m) return false;
  Held h;
  h.text = std::string(k.label) + " \"" + name + "\"";
  h.mapping = mapping;
  h.handles.push_back(std::move(m));
  std::string const lock = BlockObjectName(name, k.block, Part::kLock);
  h.handles.push_back(k.lock_is_mutex ? OpenMutex(k.what, name, lock)
                                      : OpenSemaphore(k.what, name, lock));
  if (k.has_event) {
    h.handles.push_back(OpenEvent(k.what, name, BlockObjectName(name, k.block, Part::kEvent)));
  }
  if (k.block == Block::kFifo) {
    // The room event is made by each opener that lacks it, so a FIFO may be held without one.
    std::string const room = BlockObjectName(name, k.block, Part::kRoomEvent);
    if (os::Handle e = os::OpenEventObject(room.c_str())) h.handles.emplace_back(e);
  }
  out->push_back(std::move(h));
  return true;
}

}  // namespace

int CmdHold(std::vector<std::string> const& args, Context const& ctx) {
  Args const a = ParseArgs(args, {"--help"}, {"--seconds"});
  if (a.Has("--help")) {
    std::fputs(kHelp, ctx.out);
    return 0;
  }
  if (a.positional.empty()) throw UsageError("needs at least one NAME");
  uint64_t const seconds = a.Number("--seconds", 0, 1000000);
  CatchStopSignals();
  std::vector<Held> held;
  for (std::string const& name : a.positional) {
    bool any = false;
    for (Kind const& k : kKinds) any = HoldBlock(name, k, &held) || any;
    if (!any) {
      throw ToolError("no FIFO, status block or item table named \"" + name + "\"" +
                      ExistsHint("", name));
    }
  }
  for (Held const& h : held) std::fprintf(ctx.out, "holding %s\n", h.text.c_str());
  std::fflush(ctx.out);
  uint64_t const start = proc::MonotonicMicros();
  uint64_t next_check = start + 1000000;
  while (!StopRequested() && !held.empty()) {
    uint64_t const now = proc::MonotonicMicros();
    if (seconds && now - start >= seconds * 1000000) break;
    if (now >= next_check) {
      // A held name cannot go away through the library; only removing the Linux layer's files
      // by hand unlinks it. The hold then keeps objects nobody can open, and the name is free
      // for a new block: let that block go rather than pretend to hold it.
      // Opening the name again would only find this process's own handle: the listing reads
      // the namespace itself (Linux; elsewhere there is none, and nothing to check).
      next_check = now + 1000000;
      std::set<std::string> listed;
      bool const listing = os::ListObjects(
          [](os::ObjectInfo const& info, void* names) {
            static_cast<std::set<std::string>*>(names)->insert(
                std::string(info.name, strnlen(info.name, sizeof info.name)));
          },
          &listed);
      for (size_t i = held.size(); listing && i-- > 0;) {
        if (listed.count(held[i].mapping) == 0) {
          std::fprintf(ctx.out, "%s was removed under the hold; no longer holding it\n",
                       held[i].text.c_str());
          std::fflush(ctx.out);
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
    proc::SleepMs(50);
  }
  held.clear();
  std::fprintf(ctx.out, "released\n");
  return 0;
}

}  // namespace tool
}  // namespace ipcb
