// ipcblocks table dump: an item table's header, slot map and used items, read under the
// table's mutex so the slot map and the count agree.
//
// Taking the mutex makes the tool a party of the table: when it is the one that receives a lock
// abandoned by a dead holder, no later Lock of the table's users will hear of it, so the tool
// repairs the bookkeeping exactly as the table's own Lock would (slot-map bytes other than 1
// become 0, the item count is recounted) before it reads.
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli.h"
#include "json_text.h"
#include "layout.h"
#include "regions.h"

namespace ipcb {
namespace tool {
namespace {

char const kHelp[] =
    "usage: ipcblocks table dump NAME [--hex] [--layout L] [--json] [--timeout MS]\n"
    "\n"
    "dump   the header (item type, item size, slots, used items, attached objects), the slot\n"
    "       map (1 used, 0 free) and every used item with its position\n"
    "The table's lock is waited for at most MS milliseconds (default 1000).\n"
    "--layout L decodes each item into fields, e.g. id:u32,load:f32,host:char[16]\n"
    "(see ipcblocks fifo --help); its size must be the item size.\n";

int Dump(Args const& a, Context const& ctx) {
  std::string const& name = a.positional[1];
  // A copy of h.max_items bytes and then items is sized from the header, so the timeout matters
  // only for taking the mutex; a --timeout above 0xFFFFFFFF is outside the range given to Number,
  // which keeps the cast to 32 bits lossless.
  uint32_t const timeout =
      static_cast<uint32_t>(a.Number("--timeout", kDefaultTimeoutMs, 0xFFFFFFFFull));
  Owned mutex = OpenMutex("table", name, BlockObjectName(name, Block::kTable, Part::kLock));
  // Dump may have to write: the repair of an abandoned table stores the slot map and the count
  // through this same view.
  View view("table", name, BlockObjectName(name, Block::kTable, Part::kMapping), true);

  TableWords h;
  std::vector<unsigned char> slots, items;
  bool abandoned = false;
  {
    // Everything that touches the mapping stays inside this block. The code after it works on the
    // private copies h, slots and items, so parsing the layout and printing do not keep the
    // table's users waiting.
    MutexHold hold("table", name, mutex.get(), timeout);
    abandoned = hold.abandoned();
    h = ReadTableWords(view.data());
    // The header comes from shared memory, so it must pass this check before max_items and
    // item_size decide how much is allocated and copied.
    std::string const why = CheckTable(h, view.size());
    if (!why.empty()) throw ToolError(Subject("table", name) + ": corrupt header: " + why);
    slots.resize(h.max_items);
    // Widening before the multiplication matters where size_t has 64 bits: 70000 slots of 70000
    // bytes make 4900000000, which would wrap in 32 bits.
    items.resize(size_t{h.max_items} * h.item_size);
    CopyBytes(slots.data(), view.data() + kTableHeaderSize, slots.size());
    if (abandoned) {
      uint32_t used = 0;
      // Each byte is made 0 or 1 before it is added, so the sum is the number of used slots:
      // 1,0,7,1 becomes 1,0,0,1 and used ends at 2.
      for (unsigned char& b : slots) {
        if (b != 1) b = 0;
        used += b;
      }
      CopyBytes(view.data() + kTableHeaderSize, slots.data(), slots.size());
      // The local header must follow the repair too, or the comparison at the end would report the
      // old count as corruption.
      h.number_of_items = used;
      WriteTableCount(view.data(), used);
    }
    // The items follow the slot map, which takes one byte per slot. With 4 slots of 8 bytes, item
    // 2 starts 4 + 2 * 8 = 20 bytes after the header. Free slots are copied as well, so a slot
    // number can index the copy directly.
    CopyBytes(items.data(), view.data() + kTableHeaderSize + slots.size(), items.size());
  }

  Layout layout;
  bool const decode = a.values.count("--layout") != 0;
  if (decode) {
    layout = ParseLayout(a.values.at("--layout"));
    // LayoutText and LayoutJson get no length, so this match with the item size is what keeps them
    // inside one item.
    CheckLayoutSize(layout, h.item_size, Subject("table", name), "its items are");
  }
  auto const show = [&](unsigned char const* item) {
    return decode ? LayoutText(layout, item) : Bytes(item, h.item_size, a.Has("--hex"));
  };

  std::string map;
  // Bytes 1,0,7 give the map "10?", used 1 and odd 1. After a repair odd is 0 and used equals the
  // count, so a mismatch can only come from a table whose lock was not abandoned.
  uint32_t used = 0, odd = 0;
  for (unsigned char s : slots) {
    map += s == 1 ? '1' : s == 0 ? '0' : '?';
    used += s == 1;
    odd += s > 1;
  }
  if (a.Has("--json")) {
    // Created as an array so that a table without used items prints [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (uint32_t i = 0; i < h.max_items; ++i) {
      if (slots[i] != 1) continue;
      unsigned char const* item = &items[size_t{i} * h.item_size];
      nlohmann::json e = {{"slot", i}, {"data", Hex(item, h.item_size)}};
      if (decode) e["fields"] = LayoutJson(layout, item);
      list.push_back(e);
    }
    nlohmann::json j = {{"name", name},
                        {"item_type", h.item_type},
                        {"item_type_hex", TypeTag(h.item_type)},
                        {"item_size", h.item_size},
                        {"max_items", h.max_items},
                        {"number_of_items", h.number_of_items},
                        {"attached", h.instance_count},
                        {"slot_map", map},
                        {"items", list},
                        {"lock_abandoned", abandoned}};
    std::fprintf(ctx.out, "%s\n", JsonText(j).c_str());
  } else {
    std::fprintf(ctx.out,
                 "table \"%s\"\n"
                 "  item type   %s (%u)\n"
                 "  item size   %u bytes\n"
                 "  slots       %u (%u used)\n"
                 "  attached    %u\n"
                 "  slot map    %s\n",
                 name.c_str(), TypeTag(h.item_type).c_str(), h.item_type, h.item_size, h.max_items,
                 h.number_of_items, h.instance_count, map.c_str());
    for (uint32_t i = 0; i < h.max_items; ++i) {
      // Only a byte of exactly 1 marks an item to show; a slot drawn as '?' is left out. The
      // number printed is the slot's position, so gaps in the numbering are free or odd slots.
      if (slots[i] != 1) continue;
      std::fprintf(ctx.out, "  [%u] %s\n", i, show(&items[size_t{i} * h.item_size]).c_str());
    }
  }
  if (abandoned) {
    // Warnings go to ctx.err, which keeps the JSON on ctx.out parseable. A repaired table still
    // ends with 0.
    std::fprintf(ctx.err,
                 "ipcblocks: %s: its lock was abandoned by a holder that died; the slot map was "
                 "repaired, an item may be half-changed\n",
                 Subject("table", name).c_str());
  }
  // Checked last, so the table is printed in full even when its map and count disagree; the result
  // 1 then tells a script about it.
  if (odd || used != h.number_of_items) {
    std::fprintf(ctx.err,
                 "ipcblocks: %s: corrupt slot map: %u used slots, the header counts %u%s\n",
                 Subject("table", name).c_str(), used, h.number_of_items,
                 odd ? ", and some bytes are neither 0 nor 1" : "");
    return 1;
  }
  return 0;
}

}  // namespace

int CmdTable(std::vector<std::string> const& args, Context const& ctx) {
  Args const a = ParseArgs(args, {"--help", "--json", "--hex"}, {"--timeout", "--layout"});
  // Help is handled before the positional arguments are checked, so --help works without dump or a
  // name. Past the next check positional[1] exists, which Dump relies on.
  if (a.Has("--help")) {
    std::fputs(kHelp, ctx.out);
    return 0;
  }
  if (a.positional.size() != 2 || a.positional[0] != "dump") {
    throw UsageError("usage: ipcblocks table dump NAME (see ipcblocks table --help)");
  }
  return Dump(a, ctx);
}

}  // namespace tool
}  // namespace ipcb
