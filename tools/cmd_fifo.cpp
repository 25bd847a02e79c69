// ipcblocks fifo: stat, pop, push and watch on a FIFO's shared region, by name.
//
// pop and push take the FIFO's semaphore and follow the ring's own rules (oldest first, the
// overrun flag reported and cleared by a pop, overwrite-oldest on a push, the data event set by
// a write and reset by the pop that empties the ring), so the tool is one more party of the
// FIFO. stat and watch take no lock: they read a snapshot and never disturb the FIFO's users.
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli.h"
#include "json_text.h"
#include "layout.h"
#include "locks.h"
#include "proc/process.h"
#include "regions.h"

namespace ipcb {
namespace tool {
namespace {

// Gives the command line access to one named FIFO: CmdFifo parses the arguments and hands them to
// one function per subcommand. Unlock leaves the work to UnlockDead; the others map the region and
// read its header through CheckedHeader, which yields a validated local copy. Pop and Push edit
// such a copy while a SemaphoreHold is alive and store it back with WriteFifoWords, so the copy
// they edit must be one read after the lock was taken. Stat and Watch map the region without write
// access and work from copies that may be out of date at once.
char const kHelp[] =
    "usage: ipcblocks fifo stat NAME [--json]\n"
    "       ipcblocks fifo pop NAME [--max N] [--hex] [--layout L] [--json] [--timeout MS]\n"
    "       ipcblocks fifo push NAME HEX... [--timeout MS]\n"
    "       ipcblocks fifo watch NAME [--seconds S] [--interval MS] [--no-time]\n"
    "       ipcblocks fifo unlock NAME [--timeout MS]\n"
    "\n"
    "stat   the header: capacity, element size, count, write index, overrun flag, lost\n"
    "       elements, and the lock: free, or held by which process, alive or ended\n"
    "pop    removes up to N elements (all by default), oldest first, one per line\n"
    "push   writes one element per HEX argument (exactly one element's size each)\n"
    "watch  count and elements per second after the UTC time (none with --no-time),\n"
    "       refreshed in place on a terminal; ends when the FIFO goes away, after S seconds\n"
    "       or when interrupted (Ctrl+C, SIGTERM: it closes what it holds first)\n"
    "unlock releases the lock of a holder that has ended (repairing what it left half-done);\n"
    "       refuses when the lock is free or its holder is alive or not recorded\n"
    "pop and push wait at most MS milliseconds (default 1000) for the FIFO's lock.\n"
    "--layout L decodes each element into fields, e.g. seq:u32,celsius:f32,label:char[16]\n"
    "(u8..u64, i8..i64, f32, f64, char[N], pad[N], little-endian, packed); its size must be\n"
    "the element size.\n";

std::string MappingName(std::string const& name) {
  return BlockObjectName(name, Block::kFifo, Part::kMapping);
}

// Reads the header words once and checks that copy against the size of the view, so callers
// compute with the very values that were checked even if another process changes the region
// meanwhile. Throws ToolError on a bad header; call it again for fresh values.
FifoWords CheckedHeader(std::string const& name, View const& view) {
  FifoWords const h = ReadFifoWords(view.data());
  std::string const why = CheckFifo(h, view.size());
  if (!why.empty()) throw ToolError(Subject("fifo", name) + ": corrupt header: " + why);
  return h;
}

// Looks at the lock without taking it. When the semaphore cannot be opened the result is a default
// LockLook instead of an error, so stat can still print the rest of the header.
LockLook FifoLock(std::string const& name, View const& view, FifoWords const& h) {
  Owned sem(os::OpenSemaphoreObject(BlockObjectName(name, Block::kFifo, Part::kLock).c_str()));
  if (!sem) return LockLook();
  return LookAtLock(sem.get(), FifoLockRecord(view.data(), view.size(), h));
}

int Stat(Args const& a, Context const& ctx) {
  std::string const& name = a.positional[1];
  View view("fifo", name, MappingName(name), false);
  FifoWords const h = CheckedHeader(name, view);
  LockLook const lock = FifoLock(name, view, h);
  int64_t const lost = FifoLostCount(view.data(), view.size(), h);
  if (a.Has("--json")) {
    // The region size is computed in 64 bits because both factors are 32-bit: 65536 elements of
    // 65536 bytes would otherwise wrap to 0 before the header size is added.
    nlohmann::json j = {
        {"name", name},
        {"capacity", h.max_elements},
        {"element_size", h.size_of_element},
        {"count", h.nb_elements},
        {"write_index", h.write_index},
        {"overrun", h.overrun != 0},
        {"lost", nullptr},
        {"lock", LockJson(lock)},
        {"region_bytes", kFifoHeaderSize + uint64_t{h.max_elements} * h.size_of_element}};
    // A negative count means that the region keeps none; the JSON value then stays null, which a
    // reader can tell from a true 0.
    if (lost >= 0) j["lost"] = lost;
    std::fprintf(ctx.out, "%s\n", JsonText(j).c_str());
    return 0;
  }
  std::fprintf(ctx.out,
               "fifo \"%s\"\n"
               "  capacity      %u elements\n"
               "  element size  %u bytes\n"
               "  count         %u\n"
               "  write index   %u\n"
               "  overrun       %s\n"
               "  lost          %s\n"
               "  lock          %s\n",
               name.c_str(), h.max_elements, h.size_of_element, h.nb_elements, h.write_index,
               h.overrun ? "yes (elements were lost; the next pop reports it)" : "no",
               lost >= 0 ? std::to_string(lost).c_str() : "not kept by this region",
               LockText(lock).c_str());
  return 0;
}

int Unlock(Args const& a, Context const& ctx) {
  std::string const& name = a.positional[1];
  uint32_t const timeout =
      static_cast<uint32_t>(a.Number("--timeout", kDefaultTimeoutMs, 0xFFFFFFFFull));
  std::fprintf(ctx.out, "%s: %s\n", Subject("fifo", name).c_str(),
               UnlockDead(Block::kFifo, name, timeout).c_str());
  return 0;
}

// Removes elements in two stages: under the lock they are copied to a local buffer and taken out
// of the ring, and after it they are formatted and printed. A slow terminal or pipe therefore does
// not keep the FIFO's other users waiting.
int Pop(Args const& a, Context const& ctx) {
  std::string const& name = a.positional[1];
  uint64_t const max = a.Number("--max", 0xFFFFFFFFull, 0xFFFFFFFFull);
  uint32_t const timeout =
      static_cast<uint32_t>(a.Number("--timeout", kDefaultTimeoutMs, 0xFFFFFFFFull));
  Owned sem = OpenSemaphore("fifo", name, BlockObjectName(name, Block::kFifo, Part::kLock));
  Owned event = OpenEvent("fifo", name, BlockObjectName(name, Block::kFifo, Part::kEvent));
  View view("fifo", name, MappingName(name), true);
  bool const decode = a.values.count("--layout") != 0;
  Layout layout;
  if (decode) {
    // Checked before anything is removed, so a wrong layout costs no element.
    layout = ParseLayout(a.values.at("--layout"));
    CheckLayoutSize(layout, CheckedHeader(name, view).size_of_element, Subject("fifo", name),
                    "its elements are");
  }

  std::vector<unsigned char> out;
  uint32_t n = 0;
  uint32_t size = 0;
  bool overrun = false;
  {
    SemaphoreHold hold("fifo", name, sem.get(), timeout);
    FifoWords h = CheckedHeader(name, view);
    size = h.size_of_element;
    // The default for --max is the largest 32-bit value, so without the option the count in the
    // ring decides. The minimum never exceeds that 32-bit count, which makes the cast lossless.
    n = static_cast<uint32_t>(std::min<uint64_t>(max, h.nb_elements));
    // As the ring's own Pop: an empty ring keeps its overrun flag for the next delivery; any
    // other pop, even of 0 elements, reports and clears it.
    if (h.nb_elements > 0) {
      uint32_t const cap = h.max_elements;
      // The oldest element lies nb_elements slots behind the write index, going round the ring.
      // With capacity 8, write index 2 and 5 elements queued, (2 + 8 - 5) % 8 gives slot 5. Adding
      // cap first keeps the unsigned difference from going below zero, and the 64-bit sum cannot
      // wrap.
      uint32_t const start =
          static_cast<uint32_t>((uint64_t{h.write_index} + cap - h.nb_elements) % cap);
      // Splits the copy where the ring wraps. Continuing the example, popping all 5 from slot 5
      // takes min(5, 8 - 5) = 3 elements from slots 5 to 7, then the other 2 from slots 0 and 1.
      // Without a wrap the second copy has length 0.
      uint32_t const first = std::min(n, cap - start);
      unsigned char const* area = view.data() + kFifoHeaderSize;
      out.resize(size_t{n} * size);
      CopyBytes(out.data(), area + size_t{start} * size, size_t{first} * size);
      CopyBytes(out.data() + size_t{first} * size, area, size_t{n - first} * size);
      // Only the count shrinks. The write index stays, so the start computed by the next pop moves
      // forward by n on its own.
      h.nb_elements -= n;
      overrun = h.overrun != 0;
      h.overrun = 0;
      WriteFifoWords(view.data(), h);
    }
    // Stands outside the block above so that a pop on an already empty ring resets the event too.
    // It must happen before the lock is released: a push that got in between would set the event,
    // and a late reset would erase the signal for data that is in the ring.
    if (h.nb_elements == 0) os::ResetEventObject(event.get());
  }

  bool const hex = a.Has("--hex");
  if (a.Has("--json")) {
    nlohmann::json elements = nlohmann::json::array();
    for (uint32_t i = 0; i < n; ++i) {
      unsigned char const* e = &out[size_t{i} * size];
      elements.push_back(decode ? LayoutJson(layout, e) : nlohmann::json(Hex(e, size)));
    }
    nlohmann::json j = {{"name", name}, {"elements", elements}, {"overrun", overrun}};
    std::fprintf(ctx.out, "%s\n", JsonText(j).c_str());
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      unsigned char const* e = &out[size_t{i} * size];
      std::fprintf(ctx.out, "%s\n", (decode ? LayoutText(layout, e) : Bytes(e, size, hex)).c_str());
    }
  }
  // The warning goes to the error stream, so the element lines on the output stream stay
  // parseable; with --json the flag is in the object as well.
  if (overrun) {
    std::fprintf(ctx.err, "ipcblocks: %s: overrun: elements were lost before these\n",
                 Subject("fifo", name).c_str());
  }
  return 0;
}

// Writes all the given elements under one hold of the lock, or none: every check that can refuse
// the request comes before the first byte is copied into the ring.
int Push(Args const& a, Context const& ctx) {
  std::string const& name = a.positional[1];
  uint32_t const timeout =
      static_cast<uint32_t>(a.Number("--timeout", kDefaultTimeoutMs, 0xFFFFFFFFull));
  std::vector<std::vector<unsigned char>> elements;
  // Positions 0 and 1 are the subcommand and the FIFO's name, so elements start at 2. They are
  // parsed before any object is opened, and a typing error ends the command without touching the
  // FIFO.
  for (size_t i = 2; i < a.positional.size(); ++i) {
    std::vector<unsigned char> bytes;
    if (!ParseHex(a.positional[i], &bytes)) {
      throw UsageError("not hex digits in pairs: \"" + a.positional[i] + "\"");
    }
    elements.push_back(bytes);
  }
  if (elements.empty()) throw UsageError("push needs at least one HEX element");

  Owned sem = OpenSemaphore("fifo", name, BlockObjectName(name, Block::kFifo, Part::kLock));
  Owned event = OpenEvent("fifo", name, BlockObjectName(name, Block::kFifo, Part::kEvent));
  View view("fifo", name, MappingName(name), true);
  bool lost = false;
  {
    SemaphoreHold hold("fifo", name, sem.get(), timeout);
    FifoWords h = CheckedHeader(name, view);
    uint32_t const cap = h.max_elements;
    uint32_t const size = h.size_of_element;
    // A batch larger than the ring would overwrite its own first elements: with capacity 4, the
    // fifth would land in the slot of the first. Exactly 4 are accepted and replace whatever the
    // ring held.
    if (elements.size() > cap) {
      throw ToolError(Subject("fifo", name) + ": " + std::to_string(elements.size()) +
                      " elements exceed its capacity of " + std::to_string(cap));
    }
    // The sizes are all compared before the copy loop starts, so a wrong third argument does not
    // leave the first two half-pushed.
    for (auto const& e : elements) {
      if (e.size() != size) {
        throw ToolError(Subject("fifo", name) + ": an element is " + std::to_string(size) +
                        " bytes, \"" + Hex(e.data(), e.size()) + "\" is " +
                        std::to_string(e.size()));
      }
    }
    unsigned char* area = view.data() + kFifoHeaderSize;
    uint32_t wi = h.write_index;
    for (auto const& e : elements) {
      CopyBytes(area + size_t{wi} * size, e.data(), size);
      // Steps to the next slot and wraps from cap - 1 to 0. After the loop wi is the slot that the
      // next write will use, which is what the header stores.
      wi = wi + 1 == cap ? 0 : wi + 1;
    }
    os::SetEventObject(event.get());
    // Summed in 64 bits so that a count near the 32-bit limit cannot wrap and look small. With
    // capacity 8, 6 queued and 4 pushed, the sum is 10: the count is held at 8, the overrun flag
    // is set, and the 2 oldest elements are gone. Pop then finds its start at the new write index,
    // which is now the oldest slot.
    uint64_t const count = uint64_t{h.nb_elements} + elements.size();
    h.write_index = wi;
    if (count > cap) {
      h.nb_elements = cap;
      h.overrun = 1;
      lost = true;
    } else {
      h.nb_elements = static_cast<uint32_t>(count);
    }
    // The new index, count and flag are stored after the element bytes and still under the lock,
    // so a pop that takes the lock next finds a header that matches the data.
    WriteFifoWords(view.data(), h);
  }
  std::fprintf(ctx.out, "pushed %zu element%s\n", elements.size(), elements.size() == 1 ? "" : "s");
  if (lost) {
    std::fprintf(ctx.err, "ipcblocks: %s: full, the oldest elements were overwritten\n",
                 Subject("fifo", name).c_str());
  }
  return 0;
}

// Counts writes from the advance of the write index between samples taken every few
// milliseconds; a sample period in which a whole capacity is written is not seen, so the rate
// is a lower bound on a FIFO written faster than its capacity per sample.
int Watch(Args const& a, Context const& ctx) {
  std::string const& name = a.positional[1];
  uint64_t const seconds = a.Number("--seconds", 0, 1000000);
  uint64_t const interval = a.Number("--interval", 500, 60000);
  if (interval == 0) throw UsageError("--interval must be above 0");
  std::string const sem_name = BlockObjectName(name, Block::kFifo, Part::kLock);
  // Ended by a signal, the watcher still unmaps the region: were it the last holder, dying with
  // the mapping open would leave it as an orphan.
  CatchStopSignals();
  View view("fifo", name, MappingName(name), false);
  FifoWords prev = CheckedHeader(name, view);
  bool const stamped = !a.Has("--no-time");

  uint64_t const start = proc::MonotonicMicros();
  // The clock runs in microseconds while --interval is in milliseconds, hence the factor 1000; the
  // default of 500 gives a report every 500000.
  uint64_t next_report = start + interval * 1000;
  uint64_t next_alive_check = start + 1000000;
  uint64_t written = 0, drained = 0;
  size_t last_len = 0;
  while (!StopRequested()) {
    proc::SleepMs(5);
    FifoWords const h = CheckedHeader(name, view);
    // The differences below are only meaningful when both samples share one capacity, so a change
    // of either size ends the watch.
    if (h.max_elements != prev.max_elements || h.size_of_element != prev.size_of_element) {
      throw ToolError(Subject("fifo", name) + ": corrupt header: its sizes changed");
    }
    uint32_t const cap = h.max_elements;
    // Distance the write index moved, taken round the ring: with capacity 8, a move from 6 to 1
    // gives (1 + 8 - 6) % 8 = 3 elements written.
    uint64_t const in = (uint64_t{h.write_index} + cap - prev.write_index) % cap;
    written += in;
    // What came in but did not raise the count must have left: 3 written while the count went from
    // 5 to 4 means 3 - (-1) = 4 out. Elements overwritten in a full ring count as out too. The
    // result is negative when the count rose by more than the index shows, as after a full lap,
    // and is then ignored.
    int64_t const out = static_cast<int64_t>(in) - (int64_t{h.nb_elements} - prev.nb_elements);
    if (out > 0) drained += static_cast<uint64_t>(out);
    prev = h;

    uint64_t const now = proc::MonotonicMicros();
    // The watcher's own mapping stays readable after everyone else has left, so the header cannot
    // show that the FIFO ended. It holds no handle of the semaphore between checks and looks that
    // name up once a second instead. Only "not found" counts as gone; after another error the
    // watch goes on.
    if (now >= next_alive_check) {
      next_alive_check = now + 1000000;
      Owned sem(os::OpenSemaphoreObject(sem_name.c_str()));
      if (!sem && os::LastError() == os::kErrorFileNotFound) {
        std::fprintf(ctx.out, "%sfifo \"%s\" is gone\n", ctx.out_is_terminal ? "\n" : "",
                     name.c_str());
        return 0;
      }
    }
    if (now >= next_report) {
      // Totals are divided by the nominal interval: 40 elements in a 500 ms interval print as
      // 80/s.
      double const span = static_cast<double>(interval) / 1000.0;
      char line[240];
      int const len = std::snprintf(
          line, sizeof line, "%s%scount %u/%u  in %.0f/s  out %.0f/s  write index %u%s",
          stamped ? Timestamp().c_str() : "", stamped ? "  " : "", h.nb_elements, cap,
          static_cast<double>(written) / span, static_cast<double>(drained) / span, h.write_index,
          h.overrun ? "  OVERRUN" : "");
      if (ctx.out_is_terminal) {
        size_t const n = static_cast<size_t>(len > 0 ? len : 0);
        // The carriage return rewrites the same terminal line, and the padding blanks what a
        // longer previous line left behind: after 70 characters, a line of 65 is followed by 5
        // spaces.
        std::fprintf(ctx.out, "\r%s%*s", line, static_cast<int>(last_len > n ? last_len - n : 0),
                     "");
        last_len = n;
      } else {
        std::fprintf(ctx.out, "%s\n", line);
      }
      std::fflush(ctx.out);
      written = drained = 0;
      // Advances from the planned time, not from now, so the few milliseconds by which a report
      // runs late do not add up.
      next_report += interval * 1000;
    }
    // A limit of 0, the default, means no limit.
    if (seconds && now - start >= seconds * 1000000) break;
  }
  if (ctx.out_is_terminal) std::fputc('\n', ctx.out);
  return 0;
}

}  // namespace

int CmdFifo(std::vector<std::string> const& args, Context const& ctx) {
  Args const a = ParseArgs(args, {"--help", "--json", "--hex", "--no-time"},
                           {"--max", "--timeout", "--seconds", "--interval", "--layout"});
  if (a.Has("--help")) {
    std::fputs(kHelp, ctx.out);
    return 0;
  }
  CheckSubcommand(a, "fifo", {"stat", "pop", "push", "watch", "unlock"});
  std::string const& sub = a.positional[0];
  // Push comes before the count check because it takes any number of elements after the name; the
  // other subcommands take exactly one name.
  if (sub == "push") return Push(a, ctx);
  if (a.positional.size() != 2) throw UsageError("too many arguments");
  if (sub == "stat") return Stat(a, ctx);
  if (sub == "pop") return Pop(a, ctx);
  if (sub == "watch") return Watch(a, ctx);
  if (sub == "unlock") return Unlock(a, ctx);
  throw UsageError("unknown subcommand \"" + sub + "\"");
}

}  // namespace tool
}  // namespace ipcb
