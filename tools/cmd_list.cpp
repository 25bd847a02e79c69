// ipcblocks ls and sweep: the kernel-object namespace of this user, as the layer lists it.
//
// ls groups the objects by the name their creator gave: the suffixes the blocks add are
// stripped, so "Q_IPCFIFO_Sem", "Q_IPCFIFO_ShareMem" and "Q_IPCFIFO_EvData" show as one FIFO
// "Q". A block whose parts are not all there is shown with what is missing. Names longer than
// the blocks keep whole (about 240 characters) are cut differently per part and show as
// several groups.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "cli.h"
#include "ipcblocks/ipcblocks.h"
#include "json_text.h"
#include "locks.h"
#include "proc/process.h"
#include "regions.h"

namespace ipcb {
namespace tool {
namespace {

// Both commands work on the named objects that the os layer reports. For ls, the whole listing is
// gathered first, each object's name is split into caller name, block and part, and the pieces are
// collected into groups. Each group then yields one JSON object and one text row, and the command
// prints either the JSON array or the table. Sizes and holders come from the listing, while header
// details come from reopening the group's mapping, so the two can differ by a moment. Sweeping is
// a single call to the layer. When the layer refuses either request, control ends in one shared
// function that throws.
char const kLsHelp[] =
    "usage: ipcblocks ls [--json]\n"
    "\n"
    "Lists the live named objects of this user, grouped by the name the caller gave: FIFOs,\n"
    "item tables, status blocks and bare kernel objects, with their sizes and the ids of the\n"
    "processes that hold them. Not available on Windows, which offers no listing.\n";

char const kSweepHelp[] =
    "usage: ipcblocks sweep\n"
    "\n"
    "Removes the objects whose holders all died (they are listed as orphans by ls).\n"
    "Not available on Windows, where the kernel removes them itself.\n";

// The switch has no default; a value outside the four kinds drops out of it and reads "unknown".
char const* KindName(os::ObjectKind kind) {
  switch (kind) {
    case os::ObjectKind::kMutex:
      return "mutex";
    case os::ObjectKind::kSemaphore:
      return "semaphore";
    case os::ObjectKind::kEvent:
      return "event";
    case os::ObjectKind::kMapping:
      return "mapping";
  }
  return "unknown";
}

struct Member {
  os::ObjectInfo info;
  Part part;
};

// Objects that share a caller name and a block. A group is created only when an object is about to
// be added, so members is never empty, and CmdLs relies on that when it reads the first one. With
// Block::kNone the parts carry no meaning and are not looked at.
struct Group {
  std::string name;
  Block block = Block::kNone;
  std::vector<Member> members;
};

// Callback for os::ListObjects; context must be the vector that was passed with it. It stores a
// copy, so the result does not depend on info after the callback returns.
void Collect(os::ObjectInfo const& info, void* context) {
  static_cast<std::vector<os::ObjectInfo>*>(context)->push_back(info);
}

[[noreturn]] void NotAvailable(char const* what) {
  // Windows has no listing of named objects; the layer answers "invalid parameter", which says
  // nothing to the user.
  if (proc::IsWindows()) {
    // The caller's wording also selects the advice: it must match the text CmdSweep passes
    // exactly, or a sweep would get the advice meant for ls.
    bool const sweeping = std::strcmp(what, "sweeping orphans") == 0;
    throw ToolError(std::string(what) +
                    " is not available on this platform: Windows offers no listing of named "
                    "objects; " +
                    (sweeping ? "Windows ends an object with its last handle, so it leaves no "
                                "orphans"
                              : "name a block instead (ipcblocks fifo stat NAME, status get "
                                "NAME, table dump NAME)"));
  }
  // Read before the calls below, which could replace the last error.
  uint32_t const code = os::LastError();
  // The namespace directory could not be set up: say which path and why, not "unavailable".
  char problem[1024];
  if (ipcb_namespace_problem(problem, sizeof problem) > 0) {
    std::string text = OsErrorText(code);
    // The problem text is added only if the error text does not already contain it, so the user
    // does not read it twice.
    if (text.find(problem) == std::string::npos) text += "; " + std::string(problem);
    throw ToolError(std::string(what) + " failed: " + text);
  }
  throw ToolError(std::string(what) + " is not available on this platform: " + OsErrorText(code));
}

std::vector<uint32_t> Holders(os::ObjectInfo const& info) {
  // At most 32 ids are copied, whatever the count says: with 40 holders the list has 32 ids, while
  // holder_count in the JSON still says 40.
  uint32_t const n = std::min<uint32_t>(info.holder_count, 32);
  return std::vector<uint32_t>(info.holders, info.holders + n);
}

// Names the absent required parts in a fixed order; a FIFO with only its mapping gives "lock,
// event". Tables need no event, and optional parts such as reader events are not asked for.
std::string Missing(Group const& g) {
  std::set<Part> have;
  for (Member const& m : g.members) have.insert(m.part);
  std::string missing;
  auto need = [&](Part p, char const* label) {
    if (!have.count(p)) missing += std::string(missing.empty() ? "" : ", ") + label;
  };
  need(Part::kLock, "lock");
  need(Part::kMapping, "mapping");
  if (g.block != Block::kTable) need(Part::kEvent, "event");
  return missing;
}

// What the block's header says, read from a read-only view; a corrupt header is reported,
// never trusted.
nlohmann::json Details(Group const& g, std::string* line) {
  // Stays an empty object, with *line untouched, for a bare kernel object or a block without a
  // mapping.
  nlohmann::json d = nlohmann::json::object();
  bool has_mapping = false;
  for (Member const& m : g.members) has_mapping |= m.part == Part::kMapping;
  if (g.block == Block::kNone || !has_mapping) return d;
  try {
    // The block may end between the listing and this open. A ToolError from here on is caught
    // below and marks just this group, so the other groups are still listed.
    View view(BlockName(g.block), g.name, BlockObjectName(g.name, g.block, Part::kMapping), false);
    std::string why;
    // Filled in each branch exactly when why stays empty, and read only in that case.
    char buf[160];
    if (g.block == Block::kFifo) {
      // The check and the printed numbers use the same copy, so a writer changing the region
      // meanwhile cannot slip an unchecked value in between.
      FifoWords const h = ReadFifoWords(view.data());
      why = CheckFifo(h, view.size());
      if (why.empty()) {
        d = {{"capacity", h.max_elements},
             {"element_size", h.size_of_element},
             {"count", h.nb_elements},
             {"overrun", h.overrun != 0}};
        std::snprintf(buf, sizeof buf, "%u x %u B, %u queued%s", h.max_elements, h.size_of_element,
                      h.nb_elements, h.overrun ? ", overrun" : "");
      }
    } else if (g.block == Block::kTable) {
      TableWords const h = ReadTableWords(view.data());
      why = CheckTable(h, view.size());
      if (why.empty()) {
        d = {{"max_items", h.max_items},
             {"item_size", h.item_size},
             {"number_of_items", h.number_of_items},
             {"attached", h.instance_count}};
        std::snprintf(buf, sizeof buf, "%u x %u B items, %u used, %u attached", h.max_items,
                      h.item_size, h.number_of_items, h.instance_count);
      }
    } else {
      StatusWords const h = ReadStatusWords(view.data());
      why = CheckStatus(h, view.size());
      if (why.empty()) {
        d = {{"size", h.status_size},
             {"type", h.struct_type},
             {"type_hex", TypeTag(h.struct_type)},
             {"attached", h.instance_count}};
        // This count comes from the listing, not from the header: one for each reader event
        // grouped under this status block.
        size_t readers = 0;
        for (Member const& m : g.members) readers += m.part == Part::kReaderEvent ? 1 : 0;
        d["readers"] = readers;
        std::snprintf(buf, sizeof buf, "%u B status, type 0x%08x, %u attached, %zu waiting readers",
                      h.status_size, h.struct_type, h.instance_count, readers);
      }
    }
    if (!why.empty()) {
      d = {{"error", "corrupt header: " + why}};
      *line = "corrupt header: " + why;
    } else {
      *line = buf;
      // The semaphore locks show their holder; the table's mutex is repaired by the layer.
      if (g.block != Block::kTable) {
        Owned sem(os::OpenSemaphoreObject(BlockObjectName(g.name, g.block, Part::kLock).c_str()));
        if (sem) {
          os::LockRecord const* record =
              g.block == Block::kFifo
                  ? FifoLockRecord(view.data(), view.size(), ReadFifoWords(view.data()))
                  : StatusLockRecord(view.data(), view.size(), ReadStatusWords(view.data()));
          LockLook const lock = LookAtLock(sem.get(), record);
          d["lock"] = LockJson(lock);
          // The text mentions the lock only when it is not free; the JSON carries it either way.
          if (lock.state != os::LockState::kFree) *line += ", lock " + LockText(lock);
        }
      }
    }
  } catch (ToolError const& e) {
    // Replaces all that was gathered so far, so a failure while looking at the lock also drops the
    // sizes. The message goes to the JSON; the table says only "unreadable".
    d = {{"error", e.what()}};
    *line = "unreadable";
  }
  return d;
}

}  // namespace

int CmdLs(std::vector<std::string> const& args, Context const& ctx) {
  Args const a = ParseArgs(args, {"--help", "--json"}, {});
  if (a.Has("--help")) {
    std::fputs(kLsHelp, ctx.out);
    return 0;
  }
  if (!a.positional.empty()) throw UsageError("takes no arguments");
  std::vector<os::ObjectInfo> objects;
  if (!os::ListObjects(&Collect, &objects)) NotAvailable("listing objects");

  std::map<std::pair<std::string, int>, Group> groups;
  for (os::ObjectInfo const& info : objects) {
    // The length is bounded by the array, so a name that fills it without a terminator is still
    // read correctly.
    std::string const full(info.name, strnlen(info.name, sizeof info.name));
    std::string caller;
    Block block;
    Part part;
    SplitName(full, &caller, &block, &part);
    // Tried only once the ordinary suffixes have not matched; it files a reader's event under the
    // status block it belongs to.
    if (block == Block::kNone && SplitReaderEvent(full, &caller)) {
      block = Block::kStatus;
      part = Part::kReaderEvent;
    }
    if (block == Block::kNone) caller = full;
    // The block is part of the key, so a FIFO "Q" and a table "Q" stay two rows. The map's order
    // also sorts the output by name.
    Group& g = groups[{caller, static_cast<int>(block)}];
    g.name = caller;
    g.block = block;
    g.members.push_back(Member{info, part});
  }

  nlohmann::json out = nlohmann::json::array();
  struct Row {
    std::string name, kind, bytes, holders, details;
  };
  std::vector<Row> rows;
  for (auto& entry : groups) {
    Group const& g = entry.second;
    std::set<uint32_t> holders;
    // Starts true and is and-ed over the members: one object that is not an orphan keeps the whole
    // group from being called one.
    bool orphan = true;
    uint64_t bytes = 0;
    nlohmann::json members = nlohmann::json::array();
    for (Member const& m : g.members) {
      std::vector<uint32_t> const h = Holders(m.info);
      holders.insert(h.begin(), h.end());
      orphan = orphan && m.info.orphan;
      // Only a mapping sets the size; a group without one keeps 0, shown as "-" in the table.
      if (m.info.kind == os::ObjectKind::kMapping) bytes = m.info.size;
      members.push_back(
          {{"name", std::string(m.info.name, strnlen(m.info.name, sizeof m.info.name))},
           {"kind", KindName(m.info.kind)},
           {"size", m.info.size},
           {"holders", h},
           {"holder_count", m.info.holder_count},
           {"orphan", m.info.orphan}});
    }
    std::string kind =
        g.block == Block::kNone ? KindName(g.members.front().info.kind) : BlockName(g.block);
    std::string line;
    // Must run before the missing parts are put in front of line, giving for example "incomplete,
    // no event; 8 x 16 B, 3 queued".
    nlohmann::json details = Details(g, &line);
    std::string missing = g.block == Block::kNone ? "" : Missing(g);
    if (!missing.empty()) line = "incomplete, no " + missing + (line.empty() ? "" : "; " + line);
    nlohmann::json j = {
        {"name", g.name},    {"kind", kind},
        {"bytes", bytes},    {"holders", std::vector<uint32_t>(holders.begin(), holders.end())},
        {"orphan", orphan},  {"objects", members},
        {"details", details}};
    if (!missing.empty()) j["missing"] = missing;
    out.push_back(j);

    std::string held;
    for (uint32_t pid : holders) held += (held.empty() ? "" : ",") + std::to_string(pid);
    if (orphan) held = "none (orphan)";
    rows.push_back(Row{NameText(g.name), kind, bytes ? std::to_string(bytes) : "-", held, line});
  }

  // Decided before the empty case, so --json prints an array even when there are no objects.
  if (a.Has("--json")) {
    std::fprintf(ctx.out, "%s\n", JsonText(out).c_str());
    return 0;
  }
  if (rows.empty()) {
    std::fprintf(ctx.out, "no objects\n");
    return 0;
  }
  // The starting widths are the lengths of the headings NAME, KIND, BYTES and HOLDERS. Details
  // comes last and needs no width.
  size_t w[4] = {4, 4, 5, 7};
  for (Row const& r : rows) {
    w[0] = std::max(w[0], r.name.size());
    w[1] = std::max(w[1], r.kind.size());
    w[2] = std::max(w[2], r.bytes.size());
    w[3] = std::max(w[3], r.holders.size());
  }
  auto print = [&](Row const& r) {
    std::fprintf(ctx.out, "%-*s  %-*s  %*s  %-*s  %s\n", static_cast<int>(w[0]), r.name.c_str(),
                 static_cast<int>(w[1]), r.kind.c_str(), static_cast<int>(w[2]), r.bytes.c_str(),
                 static_cast<int>(w[3]), r.holders.c_str(), r.details.c_str());
  };
  print(Row{"NAME", "KIND", "BYTES", "HOLDERS", "DETAILS"});
  for (Row const& r : rows) print(r);
  return 0;
}

int CmdSweep(std::vector<std::string> const& args, Context const& ctx) {
  Args const a = ParseArgs(args, {"--help"}, {});
  if (a.Has("--help")) {
    std::fputs(kSweepHelp, ctx.out);
    return 0;
  }
  if (!a.positional.empty()) throw UsageError("takes no arguments");
  uint32_t removed = 0;
  // NotAvailable does not return, so the count is printed only after a successful sweep. Finding
  // nothing to remove is a success too: "removed 0 orphaned objects".
  if (!os::SweepOrphans(&removed)) NotAvailable("sweeping orphans");
  std::fprintf(ctx.out, "removed %u orphaned object%s\n", removed, removed == 1 ? "" : "s");
  return 0;
}

}  // namespace tool
}  // namespace ipcb
