// The ipcblocks tool against live objects made here: each command runs in a child process (the
// tool's Main with its output sent to files), against well-formed, corrupt and missing regions.
// The objects are made with the kernel-object layer directly, word by word, so a region can be
// broken on purpose; the blocks' own classes are checked against the same reader elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "ipcblocks/fifo.h"
#include "ipcblocks/ipcblocks.h"
#include "ipcblocks/itemtable.h"
#include "ipcblocks/os.h"
#include "ipcblocks/status.h"
#include "platform/namespace_report.h"
#include "proc/process.h"
#include "regions.h"
#include "support/child.h"
#include "support/private_root.h"

namespace ipcb {
namespace {

using tool::FifoWords;

// The installed tool is looked for beside this test program. Both separators are searched so that
// one expression serves Windows and Linux paths; with no separator at all, find_last_of gives
// npos, npos + 1 is 0, and the bare file name is returned.
std::string ToolPath() {
  std::string self = proc::SelfPath();
  size_t const slash = self.find_last_of("/\\");
  return self.substr(0, slash + 1) + IPCB_TOOL_FILE;
}

// Binary mode keeps the bytes as the tool wrote them, so line ends and raw bytes can be compared
// exactly. A file that does not exist yet gives an empty string, just as an empty file does, which
// lets a test poll the output of a running command with it.
std::string Slurp(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What one run of the tool left behind: the value from test::WaitExit and the whole content of its
// two output files. Tests expect 0 for success, 1 for a command that failed on its object and 2
// for wrong usage.
struct Result {
  int code;
  std::string out, err;
};

// Runs `ipcblocks args...` in a child process; the child is this program in the "cli" role.
Result Tool(std::vector<std::string> const& args, uint32_t timeout_ms = 60000) {
  // One unique base name per call keeps two runs from sharing output files, including runs of
  // tests that execute at the same time.
  std::string const base = test::UniqueName("out");
  // The "cli" role takes its first two arguments as the output files and passes the rest on.
  // {"fifo", "stat", n} therefore reaches the child as {base.out, base.err, "fifo", "stat", n}.
  std::vector<std::string> all = {base + ".out", base + ".err"};
  all.insert(all.end(), args.begin(), args.end());
  proc::Child child = test::SpawnRole("cli", all);
  // The exit is awaited before the files are read, because the child's stdio buffers are certain
  // to be in the files only after its fclose calls.
  Result r{test::WaitExit(child, timeout_ms), "", ""};
  r.out = Slurp(base + ".out");
  r.err = Slurp(base + ".err");
  std::remove((base + ".out").c_str());
  std::remove((base + ".err").c_str());
  return r;
}

// The child side of Tool() and of the watchers that tests start themselves. It returns
// tool::Main's code as the process's exit code; 98 stands for output files that could not be
// opened and lies apart from the 0, 1 and 2 that the tests expect of the tool. The self path is
// set to the tool's own file, since the program running here is the test binary.
IPCB_CHILD_ROLE(cli) {
  std::FILE* out = std::fopen(args[0].c_str(), "wb");
  std::FILE* err = std::fopen(args[1].c_str(), "wb");
  if (!out || !err) return 98;
  tool::Context ctx;
  ctx.out = out;
  ctx.err = err;
  ctx.self = ToolPath();
  // The first two arguments are the output files and were consumed above, so the tool sees its
  // command line from the third one on. A caller must pass at least those two.
  int const code = tool::Main(std::vector<std::string>(args.begin() + 2, args.end()), ctx);
  std::fclose(out);
  std::fclose(err);
  return code;
}

// Counts newline characters, so text after the last newline does not count. An expected value of 1
// for an error output thus means one message that is also terminated; "a\nb" gives 1 and "" gives
// 0.
int Lines(std::string const& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// Raw kernel objects of one block, made and held by the test.
struct RawBlock {
  // Handles opened through Add, owned by this object until its destructor closes them. While they
  // are open the kernel objects exist, which is what lets a child process find them by name.
  std::vector<os::Handle> handles;
  unsigned char* view = nullptr;

  RawBlock() = default;
  RawBlock(RawBlock const&) = delete;
  RawBlock& operator=(RawBlock const&) = delete;
  // The view goes before the handles, so the mapping is no longer in use here when its handle is
  // closed. Destroying the block is also how a test makes it disappear under a running watcher.
  // Copying is deleted because a copy would unmap the view and close the handles a second time.
  ~RawBlock() {
    if (view) os::UnmapView(view);
    for (os::Handle h : handles) os::CloseObject(h);
  }
  // Takes ownership of the handle and returns it, so that a creation can be registered and kept in
  // one expression. The check is an EXPECT because a fatal gtest assertion can only be used in a
  // function returning void.
  os::Handle Add(os::Handle h) {
    EXPECT_NE(nullptr, h);
    handles.push_back(h);
    return h;
  }
  // Creates the named region and maps it whole for reading and writing. The mapping handle goes
  // into the owned list, while the view is kept apart because it is released by a different call.
  void Map(std::string const& name, uint32_t size) {
    os::Handle m = Add(os::CreateMappingObject(name.c_str(), size));
    view = static_cast<unsigned char*>(os::MapView(m, os::kFileMapAllAccess));
    ASSERT_NE(nullptr, view);
  }
};

// Stores a word as four bytes, lowest first, without needing an aligned address. 77 is 0x4d and
// becomes 4d 00 00 00. The tests use it to build headers and also to damage a single field of one.
void PutWord(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A FIFO block built by hand: a 20-byte header of five words, then capacity times element size
// bytes of slots. The words are, in the order of the FifoWords initialisers, write index,
// capacity, element count, element size and overrun flag. The suffixes must match those the tool
// appends to the caller's name, or it would report the block as missing.
struct Fifo : RawBlock {
  std::string name;
  os::Handle sem = nullptr, event = nullptr;

  Fifo(uint32_t cap, uint32_t size, char const* tag = "fifo") : name(test::UniqueName(tag)) {
    // The semaphore has a count of 1 with a maximum of 1, so it works as a lock that starts free.
    // A release without a matching take fails, which the busy-lock test uses to show that the
    // count is right.
    sem = Add(os::CreateSemaphoreObject((name + "_IPCFIFO_Sem").c_str(), 1, 1));
    // The event is manual-reset and starts unsignalled, as fits an empty ring: it has to stay set
    // for as long as elements remain, whoever waits on it in between.
    event = Add(os::CreateEventObject((name + "_IPCFIFO_EvData").c_str(), true, false));
    Map(name + "_IPCFIFO_ShareMem", cap * size + 20);
    tool::WriteFifoWords(view, FifoWords{0, cap, 0, size, 0});
  }
  FifoWords Words() const { return tool::ReadFifoWords(view); }
  void Set(FifoWords const& w) { tool::WriteFifoWords(view, w); }
  // The element size is read from the header at the time of the call, so slots must be filled
  // while the header still holds the true size. In a ring of 16-byte elements, slot 1 begins at
  // byte 20 + 16 = 36.
  unsigned char* Slot(uint32_t i) { return view + 20 + i * Words().size_of_element; }
  // A wait of 0 ms only asks for the state. As the event is manual-reset, asking does not consume
  // the signal, so a test can check it repeatedly.
  bool Signalled() const { return os::WaitForObject(event, 0) == os::kWaitObject0; }
};

// A status block built by hand: a 280-byte header followed by the status data. The words are the
// type at 0, the attached count at 4, the data size at 8 and two item words at 12 and 16 that must
// be 1; the name of the lock takes the 260 bytes from 20 up to 280.
struct Status : RawBlock {
  std::string name;
  os::Handle sem = nullptr, event = nullptr;

  Status(uint32_t size, uint32_t type) : name(test::UniqueName("status")) {
    std::string const sem_name = name + "_IPCSTATUS_Sem";
    sem = Add(os::CreateSemaphoreObject(sem_name.c_str(), 1, 1));
    // Unlike the FIFO's event this one starts signalled, which stands for a status that no reader
    // has taken yet. Tests that want to see a write raise the signal have to reset it first.
    event = Add(os::CreateEventObject((name + "_IPCSTATUS_EvData").c_str(), true, true));
    Map(name + "_IPCSTATUS_ShareMem", size + 280);
    PutWord(view, type);
    PutWord(view + 4, 1);
    PutWord(view + 8, size);
    PutWord(view + 12, 1);
    PutWord(view + 16, 1);
    // The terminator is not copied: a newly created mapping is filled with zeros, so the byte
    // after the name already ends it.
    std::memcpy(view + 20, sem_name.c_str(), sem_name.size());
  }
  unsigned char* Data() { return view + 280; }
  bool Signalled() const { return os::WaitForObject(event, 0) == os::kWaitObject0; }
};

// An item table built by hand: a 24-byte header, one byte per slot that is 1 when the slot is
// used, then the items themselves. For 5 slots of 4 bytes that is (4 + 1) * 5 + 24 = 49 bytes,
// with the slot map at 24 to 28 and the first item at 29. Its lock is a mutex and it has no event,
// so it consists of two objects, not three.
struct Table : RawBlock {
  std::string name;
  os::Handle mutex = nullptr;

  Table(uint32_t max, uint32_t size) : name(test::UniqueName("table")) {
    mutex = Add(os::CreateMutexObject((name + "_SMO_Lock").c_str(), false));
    Map(name + "_SMO_ShareMem", (size + 1) * max + 24);
    PutWord(view, 42);
    PutWord(view + 8, size);
    PutWord(view + 12, max);
    PutWord(view + 16, 1);
  }
  // Marks a slot used, fills it and raises the item count. With 5 slots of 4 bytes, slot 3 starts
  // at 24 + 5 + 3 * 4 = 41. The item must not be longer than the item size and the slot must be
  // free, since the count goes up on each call. A shorter item keeps the zeros behind it; one of
  // full length has no terminator.
  void Use(uint32_t slot, char const* item) {
    uint32_t const max = tool::ReadTableWords(view).max_items;
    uint32_t const size = tool::ReadTableWords(view).item_size;
    view[24 + slot] = 1;
    std::memcpy(view + 24 + max + slot * size, item, std::strlen(item));
    PutWord(view + 4, tool::ReadTableWords(view).number_of_items + 1);
  }
};

// --- fifo -------------------------------------------------------------------------------------

TEST(ToolFifo, StatPrintsTheHeaderAndJsonParsesBack) {
  Fifo f(8, 16);
  // Only the header is written here. The slots stay zero, since stat is checked for the header's
  // values and not for any element.
  f.Set(FifoWords{5, 8, 3, 16, 1});
  Result r = Tool({"fifo", "stat", f.name});
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("capacity      8 elements"));
  EXPECT_NE(std::string::npos, r.out.find("element size  16 bytes"));
  EXPECT_NE(std::string::npos, r.out.find("count         3"));
  EXPECT_NE(std::string::npos, r.out.find("write index   5"));
  EXPECT_NE(std::string::npos, r.out.find("overrun       yes"));

  r = Tool({"fifo", "stat", f.name, "--json"});
  ASSERT_EQ(0, r.code) << r.err;
  nlohmann::json const j = nlohmann::json::parse(r.out);
  EXPECT_EQ(f.name, j["name"]);
  EXPECT_EQ(8, j["capacity"]);
  EXPECT_EQ(16, j["element_size"]);
  EXPECT_EQ(3, j["count"]);
  EXPECT_EQ(5, j["write_index"]);
  EXPECT_EQ(true, j["overrun"]);
  // The region's size follows from the header: 8 elements of 16 bytes plus the 20 header bytes are
  // 148.
  EXPECT_EQ(148, j["region_bytes"]);
}

TEST(ToolFifo, PushThenPopFollowTheRingAndItsDataEvent) {
  Fifo f(4, 2);
  // Each argument is one element, and spaces inside an argument are ignored: "0c 0d" is the same
  // kind of two-byte element as "0a0b". Three elements in a ring of four leave both the count and
  // the write index at 3.
  Result r = Tool({"fifo", "push", f.name, "0a0b", "0c 0d", "6869"});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ("pushed 3 elements\n", r.out);
  EXPECT_TRUE(f.Signalled());
  FifoWords w = f.Words();
  EXPECT_EQ(3u, w.nb_elements);
  EXPECT_EQ(3u, w.write_index);
  EXPECT_EQ(0, std::memcmp(f.Slot(1), "\x0c\x0d", 2));

  r = Tool({"fifo", "pop", f.name, "--max", "2", "--hex"});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ("0a 0b\n0c 0d\n", r.out);
  EXPECT_EQ(1u, f.Words().nb_elements);
  EXPECT_TRUE(f.Signalled()) << "the ring still holds an element";

  // Without --max the pop takes everything that is left, here the third element. JSON carries it
  // as hex, although 68 69 would print as "hi".
  r = Tool({"fifo", "pop", f.name, "--json"});
  ASSERT_EQ(0, r.code) << r.err;
  nlohmann::json const j = nlohmann::json::parse(r.out);
  ASSERT_EQ(1u, j["elements"].size());
  EXPECT_EQ("68 69", j["elements"][0]);
  EXPECT_EQ(false, j["overrun"]);
  EXPECT_EQ(0u, f.Words().nb_elements);
  EXPECT_FALSE(f.Signalled()) << "the pop that empties the ring resets the event";

  // Popping an empty ring is not a failure: it exits with 0 and prints nothing, so a script can
  // drain a FIFO without a special case.
  r = Tool({"fifo", "pop", f.name});
  EXPECT_EQ(0, r.code);
  EXPECT_EQ("", r.out);
}

TEST(ToolFifo, PopReadsAcrossTheWrapAndReportsThenClearsTheOverrun) {
  Fifo f(4, 1);
  std::memcpy(f.Slot(0), "DABC", 4);  // oldest at slot 2 once the write index is 1
  f.Set(FifoWords{1, 4, 3, 1, 1});
  Result r = Tool({"fifo", "pop", f.name});
  ASSERT_EQ(0, r.code) << r.err;
  // The oldest slot is (write index + capacity - count) mod capacity, here (1 + 4 - 3) mod 4 = 2.
  // The pop reads slots 2, 3 and 0, which hold B, C and D; the A in slot 1 lies outside the count
  // and must not appear.
  EXPECT_EQ("B\nC\nD\n", r.out);
  EXPECT_NE(std::string::npos, r.err.find("overrun"));
  EXPECT_EQ(0u, f.Words().overrun);
  EXPECT_EQ(0u, f.Words().nb_elements);

  // Empty: the flag waits for the next delivery. With data, even a pop of none reports it.
  f.Set(FifoWords{1, 4, 0, 1, 1});
  r = Tool({"fifo", "pop", f.name});
  EXPECT_EQ("", r.err);
  EXPECT_EQ(1u, f.Words().overrun);
  f.Set(FifoWords{1, 4, 1, 1, 1});
  r = Tool({"fifo", "pop", f.name, "--max", "0"});
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("overrun"));
  EXPECT_EQ(0u, f.Words().overrun);
  EXPECT_EQ(1u, f.Words().nb_elements);
}

TEST(ToolFifo, PushIntoAFullRingOverwritesTheOldestAndRaisesTheOverrun) {
  Fifo f(2, 1);
  // 41 and 42 are the letters A and B and fill both slots. The next push puts C over A, so the
  // count stays at 2, the overrun flag goes up and the pop at the end gives B and C.
  ASSERT_EQ(0, Tool({"fifo", "push", f.name, "41", "42"}).code);
  Result r = Tool({"fifo", "push", f.name, "43"});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("overwritten"));
  FifoWords const w = f.Words();
  EXPECT_EQ(2u, w.nb_elements);
  EXPECT_EQ(1u, w.overrun);
  r = Tool({"fifo", "pop", f.name});
  EXPECT_EQ("B\nC\n", r.out);
}

// The tool pushes through the library: what it overwrites is counted as lost, as C, C++ and
// Python read it, and `fifo stat` shows it.
TEST(ToolFifo, APushIntoAFullRingCountsTheOverwrittenElementsAsLost) {
  std::string const name = test::UniqueName("lostpush");
  ipcb_fifo* f = nullptr;
  // The block is made by the library and not by the raw Fifo struct, because the number of lost
  // elements is read back through the library's own handle. It holds 2 elements of 1 byte, so the
  // second push of two overwrites both earlier ones.
  ASSERT_EQ(IPCB_OK, ipcb_fifo_open(name.c_str(), 2, 1, 1000, &f));
  ASSERT_EQ(0, Tool({"fifo", "push", name, "41", "42"}).code);
  Result r = Tool({"fifo", "push", name, "43", "44"});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("the 2 oldest elements were overwritten")) << r.err;
  EXPECT_EQ(2u, ipcb_fifo_lost_count(f));
  r = Tool({"fifo", "stat", name, "--json"});
  EXPECT_NE(std::string::npos, r.out.find("\"lost\": 2")) << r.out;
  unsigned char out[2];
  uint32_t got = 0, lost = 0;
  // The overrun result comes along with the data and does not replace it: both elements are
  // delivered and the 2 lost ones are reported in the same call. A caller that took this code for
  // a failure would drop valid elements.
  EXPECT_EQ(IPCB_FIFO_ERR_OVERRUN, ipcb_fifo_pop_lost(f, out, 2, &got, &lost));
  EXPECT_EQ(2u, got);
  EXPECT_EQ(2u, lost);
  ipcb_fifo_close(f);
}

TEST(ToolFifo, PushRefusesElementsOfTheWrongSizeOrTooMany) {
  Fifo f(2, 2);
  // The first element has the right size and only the second is wrong, yet the count at the end of
  // the test is 0. A push is thus checked as a whole before any element is written.
  Result r = Tool({"fifo", "push", f.name, "0102", "03"});
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.err.find("an element is 2 bytes"));
  r = Tool({"fifo", "push", f.name, "0102", "0304", "0506"});
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.err.find("exceed its capacity of 2"));
  // Text that is no hex is a usage error and gives 2, whereas the two refusals above depend on the
  // FIFO's element size and capacity and give 1.
  r = Tool({"fifo", "push", f.name, "zz"});
  EXPECT_EQ(2, r.code);
  EXPECT_EQ(0u, f.Words().nb_elements);
  EXPECT_FALSE(f.Signalled());
}

TEST(ToolFifo, CorruptHeadersAreReportedNeverTrusted) {
  // One broken header and a part of the message expected for it. The second row matters for the
  // arithmetic: 0x10000 * 0x10000 is 2 to the power of 32, which is 0 in 32 bits, so a size
  // computed that way would be a mere 20 bytes and would seem to fit.
  struct Case {
    char const* label;
    FifoWords words;
    char const* reason;
  } const cases[] = {
      {"capacity past the region", {0, 0x100000, 0, 16, 0}, "needs"},
      {"product past 32 bits", {0, 0x10000, 0, 0x10000, 0}, "needs"},
      {"element size 0", {0, 8, 0, 0, 0}, "empty ring"},
      {"capacity 0", {0, 0, 0, 16, 0}, "empty ring"},
      {"write index at capacity", {8, 8, 1, 16, 0}, "write index 8"},
      {"count above capacity", {0, 8, 9, 16, 0}, "element count 9"},
      {"overrun flag not 0/1", {0, 8, 1, 16, 7}, "overrun flag 7"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.label);
    // A new block for each case, always really 8 elements of 16 bytes. Only the header lies about
    // it, so whatever is refused is refused because of the words just set.
    Fifo f(8, 16);
    f.Set(c.words);
    for (char const* sub : {"stat", "pop"}) {
      Result r = Tool({"fifo", sub, f.name});
      EXPECT_EQ(1, r.code) << sub;
      EXPECT_EQ(1, Lines(r.err)) << r.err;
      EXPECT_NE(std::string::npos, r.err.find("corrupt header")) << r.err;
      EXPECT_NE(std::string::npos, r.err.find(c.reason)) << r.err;
      EXPECT_NE(std::string::npos, r.err.find(f.name)) << r.err;
    }
    Result r = Tool({"fifo", "push", f.name, "00"});
    EXPECT_EQ(1, r.code);
    FifoWords const after = f.Words();
    EXPECT_EQ(0, std::memcmp(&after, &c.words, sizeof after)) << "a refused region is not written";
  }
}

TEST(ToolFifo, ABusyLockTimesOutAndChangesNothing) {
  Fifo f(4, 1);
  ASSERT_EQ(0, Tool({"fifo", "push", f.name, "41"}).code);
  // The test takes the lock itself, so the child finds it busy for as long as this process likes.
  // Up to the release below, neither command may get at the ring.
  ASSERT_EQ(os::kWaitObject0, os::WaitForObject(f.sem, 0));
  Result r = Tool({"fifo", "pop", f.name, "--timeout", "50"});
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.err.find("lock stayed busy for 50 ms")) << r.err;
  // This also covers the --option=value spelling, and a timeout of 0, with which a busy lock fails
  // the command as well.
  r = Tool({"fifo", "push", f.name, "42", "--timeout=0"});
  EXPECT_EQ(1, r.code);
  EXPECT_TRUE(os::ReleaseSemaphoreObject(f.sem, 1, nullptr));
  EXPECT_EQ(1u, f.Words().nb_elements);
  // The tool gave back no count it did not take: the semaphore is at 1 again, not above.
  EXPECT_FALSE(os::ReleaseSemaphoreObject(f.sem, 1, nullptr));
}

TEST(ToolFifo, WatchShowsCountAndRateAndEndsWhenTheFifoGoesAway) {
  // Held by pointer so that the test can end the block's life while a watcher is looking at it, at
  // the reset further down.
  auto f = std::make_unique<Fifo>(64, 4);
  f->Set(FifoWords{10, 64, 10, 4, 0});
  Result r = Tool({"fifo", "watch", f->name, "--seconds", "1", "--interval", "200"});
  ASSERT_EQ(0, r.code) << r.err;
  // One second at 200 ms allows about five lines; three are enough here, so that a slow machine
  // does not fail the test.
  EXPECT_GE(Lines(r.out), 3);
  EXPECT_NE(std::string::npos, r.out.find("count 10/64  in 0/s  out 0/s  write index 10")) << r.out;

  // Writes while it watches: 4 elements every 10 ms, drained as fast, are seen as a rate.
  std::string const busy = f->name + ".busy";
  proc::Child counting = test::SpawnRole("cli", {busy + ".out", busy + ".err", "fifo", "watch",
                                                 f->name, "--seconds", "2", "--interval", "500"});
  int code = -1;
  // A limit of one minute on the writing loop, in case the watcher does not end by itself. The
  // exit code then stays -1 and the check after the loop fails.
  uint64_t const limit = proc::MonotonicMicros() + 60000000;
  for (uint32_t wi = 10; !counting.Wait(0, &code) && proc::MonotonicMicros() < limit;
       wi = (wi + 4) % 64) {
    // Moving the write index by 4 while the count stays at 10 looks like four elements pushed and
    // four popped. The index goes 10, 14, up to 62, then (62 + 4) mod 64 = 2. Sixteen writes go
    // once round the ring, so within one 500 ms interval the index can pass its starting point
    // more than once.
    f->Set(FifoWords{(wi + 4) % 64, 64, 10, 4, 0});
    proc::SleepMs(10);
  }
  EXPECT_EQ(0, code);
  std::string const rates = Slurp(busy + ".out");
  EXPECT_NE(std::string::npos, rates.find("count 10/64  in ")) << rates;
  EXPECT_EQ(std::string::npos, rates.find("in 0/s")) << rates;
  EXPECT_EQ(std::string::npos, rates.find("out 0/s")) << rates;
  std::remove((busy + ".out").c_str());
  std::remove((busy + ".err").c_str());

  std::string const name = f->name;
  proc::Child watcher = test::SpawnRole(
      "cli", {name + ".w.out", name + ".w.err", "fifo", "watch", name, "--interval", "100"});
  // Gives the watcher time to attach before the block goes. A watcher that came too late would
  // find no such FIFO and exit with 1, not report that it is gone.
  proc::SleepMs(500);
  f.reset();
  EXPECT_EQ(0, test::WaitExit(watcher, 30000));
  std::string const out = Slurp(name + ".w.out");
  EXPECT_NE(std::string::npos, out.find("is gone")) << out;
  std::remove((name + ".w.out").c_str());
  std::remove((name + ".w.err").c_str());
}

// --- status -----------------------------------------------------------------------------------

TEST(ToolStatus, GetShowsTheHeaderAndDataWithoutTakingTheNewStatusSignal) {
  Status s(8, 77);
  // Seven letters in an eight-byte status leave one zero at the end. The text form stops at that
  // zero, while the JSON form further down shows all eight bytes.
  std::memcpy(s.Data(), "running", 7);
  Result r = Tool({"status", "get", s.name});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("type       0x0000004d (77)\n"));
  EXPECT_NE(std::string::npos, r.out.find("size       8 bytes"));
  EXPECT_NE(std::string::npos, r.out.find("lock name  " + s.name + "_IPCSTATUS_Sem"));
  EXPECT_NE(std::string::npos, r.out.find("data       running\n"));
  // A look at the status must leave the signal for the block's real reader, which would otherwise
  // miss the new status. The attached count of 1 checked below shows likewise that the tool did
  // not leave itself counted as a user.
  EXPECT_TRUE(s.Signalled());

  r = Tool({"status", "get", s.name, "--json"});
  ASSERT_EQ(0, r.code) << r.err;
  nlohmann::json const j = nlohmann::json::parse(r.out);
  EXPECT_EQ("72 75 6e 6e 69 6e 67 00", j["data"]);
  EXPECT_EQ(1, j["attached"]);
}

// `get --wait` waits for a block that is made after the tool started; without it, or when the
// block does not come in time, the tool says it is not there.
TEST(ToolStatus, GetWaitsForABlockToAppear) {
  std::string const name = test::UniqueName("later");
  // Nothing has made the block yet, so the 30 ms run out and the answer is the same as without
  // --wait.
  Result r = Tool({"status", "get", name, "--wait", "30"});
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.err.find("no such status block")) << r.err;
  std::atomic<bool> done{false};
  std::thread maker([&] {
    // The delay makes it likely that the tool is already waiting when the block appears. The
    // result does not depend on it: a block that is there sooner is simply found at once.
    proc::SleepMs(100);
    ipcb_status* s = nullptr;
    unsigned char const first[2] = {0x41, 0x42};
    ASSERT_EQ(IPCB_OK, ipcb_status_create(name.c_str(), 3, first, 2, 1000, &s));
    test::WaitUntil([&] { return done.load(); });  // kept until the tool has looked
    ipcb_status_close(s);
  });
  r = Tool({"status", "get", name, "--wait", "5000", "--json"});
  // Set before the join, because the maker keeps the block open until it sees this flag; joining
  // first would hold both sides up until WaitUntil gives up.
  done = true;
  maker.join();
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("\"data\": \"41 42\"")) << r.out;
}

TEST(ToolStatus, SetWritesTheWholeStatusAndSignalsIt) {
  Status s(4, 1);
  // The block starts signalled, so without this reset the check after the command would pass even
  // if set had not raised the event.
  os::ResetEventObject(s.event);
  Result r = Tool({"status", "set", s.name, "01020304"});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ(0, std::memcmp(s.Data(), "\x01\x02\x03\x04", 4));
  EXPECT_TRUE(s.Signalled());

  r = Tool({"status", "set", s.name, "0a0b"});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ(0, std::memcmp(s.Data(), "\x0a\x0b\0\0", 4)) << "a short record is zero-filled";

  // Reset again so that the refused write below can be seen not to signal. Five bytes do not fit
  // into four, and the two-byte record written before must still be in place.
  os::ResetEventObject(s.event);
  r = Tool({"status", "set", s.name, "0102030405"});
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.err.find("the status is 4 bytes, 5 given")) << r.err;
  EXPECT_FALSE(s.Signalled());
  EXPECT_EQ(0, std::memcmp(s.Data(), "\x0a\x0b\0\0", 4));
}

TEST(ToolStatus, WatchPrintsEachNewStatusAsItIsWritten) {
  Status s(4, 1);
  std::memcpy(s.Data(), "one", 3);
  std::string const out_file = s.name + ".w.out";
  // With --count 2 the watcher ends by itself after the status already there and the one written
  // below.
  proc::Child watcher = test::SpawnRole(
      "cli", {out_file, s.name + ".w.err", "status", "watch", s.name, "--count", "2"});
  // The watcher is a reader: it resets the event once it has read the status.
  ASSERT_TRUE(test::WaitUntil([&] { return !s.Signalled(); }, 30000));
  // Writes as a user of the block would: take the lock, change the data, release the lock, then
  // signal. Signalling before the data is complete could make the watcher print the old text or a
  // mix of both.
  ASSERT_EQ(os::kWaitObject0, os::WaitForObject(s.sem, 1000));
  std::memcpy(s.Data(), "two", 3);
  os::ReleaseSemaphoreObject(s.sem, 1, nullptr);
  os::SetEventObject(s.event);
  EXPECT_EQ(0, test::WaitExit(watcher, 30000));
  // Each line: the UTC time of the read, two spaces, the status.
  std::string const lines = Slurp(out_file);
  // regex_match has to match the whole output, so an additional line, a repeated status or a
  // missing final newline fails the test too. Only the digits of the two times are left open.
  EXPECT_TRUE(std::regex_match(
      lines, std::regex("(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z  one\n)"
                        "(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z  two\n)")))
      << lines;
  std::remove(out_file.c_str());
  std::remove((s.name + ".w.err").c_str());
}

TEST(ToolStatus, CorruptHeadersAreReported) {
  // One header word, given by its byte offset, and the value that breaks it. In the second row
  // 0xFFFFFFF0 + 280 is 264 in 32 bits, less than the real region of 284 bytes, so the sum has to
  // be made in a wider type to be refused.
  struct Case {
    char const* label;
    size_t offset;
    uint32_t value;
    char const* reason;
  } const cases[] = {
      {"size past the region", 8, 0x100000, "needs"},
      {"size past 32 bits", 8, 0xFFFFFFF0u, "needs"},
      {"item words not 1", 12, 3, "are not 1"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.label);
    Status s(4, 1);
    PutWord(s.view + c.offset, c.value);
    Result r = Tool({"status", "get", s.name});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find(c.reason)) << r.err;
    EXPECT_EQ(1, Lines(r.err));
  }
  Status s(4, 1);
  // Fills the whole name field, bytes 20 to 279, so that no zero is left in it. A reader that
  // looked for the end of the name would run on into the status data.
  std::memset(s.view + 20, 'x', 260);
  Result r = Tool({"status", "get", s.name});
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.err.find("not zero-terminated")) << r.err;
}

// --- table ------------------------------------------------------------------------------------

TEST(ToolTable, DumpShowsHeaderSlotMapAndUsedItems) {
  Table t(5, 4);
  t.Use(0, "ab");
  t.Use(3, "wxyz");
  Result r = Tool({"table", "dump", t.name});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("item type   0x0000002a (42)\n"));
  EXPECT_NE(std::string::npos, r.out.find("slots       5 (2 used)"));
  // One digit per slot in slot order: slots 0 and 3 are used, the other three are free. The items
  // below carry their slot numbers, because a free slot gets no line.
  EXPECT_NE(std::string::npos, r.out.find("slot map    10010"));
  EXPECT_NE(std::string::npos, r.out.find("  [0] ab\n  [3] wxyz\n"));

  r = Tool({"table", "dump", t.name, "--json"});
  ASSERT_EQ(0, r.code) << r.err;
  nlohmann::json const j = nlohmann::json::parse(r.out);
  ASSERT_EQ(2u, j["items"].size());
  EXPECT_EQ(3, j["items"][1]["slot"]);
  EXPECT_EQ("77 78 79 7a", j["items"][1]["data"]);
  EXPECT_EQ(false, j["lock_abandoned"]);
}

TEST(ToolTable, CorruptRegionsAreReported) {
  {
    Table t(5, 4);
    // With 4-byte items this header claims 5 * 0x40000000 + 24 bytes for a region made with 49.
    // The header is refused before anything is printed, hence the empty output checked below.
    PutWord(t.view + 12, 0x40000000);  // slots that would run far past the region
    Result r = Tool({"table", "dump", t.name});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("corrupt header")) << r.err;
    EXPECT_EQ("", r.out);
  }
  {
    Table t(5, 4);
    t.Use(1, "ab");
    t.view[24 + 2] = 7;  // neither free nor used
    Result r = Tool({"table", "dump", t.name});
    EXPECT_EQ(1, r.code);
    // Here the header is sound and only one slot byte is not, so the map is still printed, with a
    // question mark for that slot, and the command fails afterwards. That leaves the user able to
    // see where the damage is.
    EXPECT_NE(std::string::npos, r.out.find("slot map    01?00"));
    EXPECT_NE(std::string::npos, r.err.find("corrupt slot map")) << r.err;
  }
}

// Ends the process while it owns the mutex, which makes the system mark the mutex as abandoned for
// the next one to take it. The exit code 1 tells a mutex that could not be taken from that
// intended end.
IPCB_CHILD_ROLE(take_mutex_and_die) {
  os::Handle m = os::OpenMutexObject(args[0].c_str());
  if (!m || os::WaitForObject(m, 5000) != os::kWaitObject0) return 1;
  proc::ExitNow(0);
}

TEST(ToolTable, DumpRepairsALockAbandonedByADeadHolderAsTheTableWould) {
  Table t(3, 2);
  t.Use(0, "ok");
  t.view[24 + 1] = 9;  // what a holder killed in the middle of an operation may leave
  // The header now counts two items although only slot 0 is properly used. The repair has to clear
  // the 9 in slot 1 and bring the count down to 1, both of which are checked in the region itself
  // further down.
  PutWord(t.view + 4, 2);
  ASSERT_EQ(0, test::RunRole("take_mutex_and_die", {t.name + "_SMO_Lock"}));
  Result r = Tool({"table", "dump", t.name});
  // An abandoned lock that could be repaired is a success: the notice goes to the error output,
  // but the exit code stays 0.
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("abandoned")) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("slot map    100\n  [0] ok\n")) << r.out;
  EXPECT_EQ(0, t.view[24 + 1]);
  EXPECT_EQ(1u, tool::ReadTableWords(t.view).number_of_items);
  // The tool gave the lock back: it is free for others.
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(t.mutex, 0));
  os::ReleaseMutexObject(t.mutex);
}

// --- names, errors and usage --------------------------------------------------------------------

TEST(ToolErrors, AMissingNameIsOneLineNamingTheObjectAndTheCode) {
  std::string const name = test::UniqueName("missing");
  // Commands that need an existing block, each with complete arguments, so that the missing object
  // is the only thing left to complain about. Even the push and set forms must not create one.
  std::vector<std::vector<std::string>> const commands = {
      {"fifo", "stat", name},    {"fifo", "pop", name},   {"fifo", "push", name, "00"},
      {"fifo", "watch", name},   {"status", "get", name}, {"status", "set", name, "00"},
      {"status", "watch", name}, {"table", "dump", name},
  };
  for (auto const& c : commands) {
    SCOPED_TRACE(c[0] + " " + c[1]);
    Result r = Tool(c);
    EXPECT_EQ(1, r.code);
    EXPECT_EQ(1, Lines(r.err)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("\"" + name)) << r.err;
    // The words every face uses for the commonest mistake.
    char const* noun = c[0] == "fifo" ? "FIFO" : c[0] == "status" ? "status block" : "item table";
    EXPECT_NE(std::string::npos, r.err.find(c[0] + " \"" + name + "\": no such " + noun)) << r.err;
    EXPECT_EQ("", r.out);
  }
  // Looking left nothing behind: no object of any of the derived names was created.
  for (char const* suffix : {"_IPCFIFO_Sem", "_IPCSTATUS_Sem"}) {
    EXPECT_EQ(nullptr, os::OpenSemaphoreObject((name + suffix).c_str()));
  }
  // These checks open and do not create. A create call would itself leave the object behind and
  // would return a handle whether or not the tool had made one.
  EXPECT_EQ(nullptr, os::OpenMutexObject((name + "_SMO_Lock").c_str()));
}

TEST(ToolErrors, EveryCommandHasHelpAndWrongUsageExitsWithTwo) {
  for (char const* command : {"fifo", "status", "table", "ls", "sweep", "demo"}) {
    SCOPED_TRACE(command);
    Result r = Tool({command, "--help"});
    EXPECT_EQ(0, r.code);
    // Position 0 and not merely present: the help must start with the usage line, and it goes to
    // the normal output because it was asked for.
    EXPECT_EQ(0u, r.out.find("usage: ipcblocks ")) << r.out;
    r = Tool({command, "--no-such-option"});
    EXPECT_EQ(2, r.code);
    EXPECT_EQ(1, Lines(r.err)) << r.err;
  }
  EXPECT_EQ(2, Tool({"frobnicate"}).code);
  EXPECT_EQ(2, Tool({}).code);
  // The value of --max is rejected with 2 although no FIFO named x was made here, so the command
  // line is checked before the block is looked up.
  EXPECT_EQ(2, Tool({"fifo", "pop", "x", "--max", "lots"}).code);
}

TEST(ToolErrors, TheTopLevelHelpListsEveryCommand) {
  Result const r = Tool({"--help"});
  EXPECT_EQ(0, r.code);
  for (char const* word : {"ls", "fifo", "status", "table", "hold", "sweep", "bridge", "demo"}) {
    // The newline and two spaces in front tie the word to the start of a help entry; a command
    // that is merely mentioned in a sentence would not count.
    EXPECT_NE(std::string::npos, r.out.find(std::string("\n  ") + word)) << word;
  }
  EXPECT_NE(std::string::npos, r.out.find(" unlock NAME")) << r.out;
}

// A name is printed as `ls` prints it: a control character can neither break the one line of
// the message nor drive the terminal, and a quote cannot end the quoted name early.
TEST(ToolErrors, NamesInMessagesAreEscapedAsLsPrintsThem) {
  std::string const base = test::UniqueName("esc");
  for (char const* sub : {"stat", "pop"}) {
    SCOPED_TRACE(sub);
    Result r = Tool({"fifo", sub, base + "\n\x1b[31m\"q"});
    EXPECT_EQ(1, r.code);
    EXPECT_EQ(1, Lines(r.err)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("fifo \"" + base + "\\n\\x1b[31m\\\"q\"")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find('\x1b')) << r.err;
  }
}

// The other tests run tool::Main inside this test program. Here the built executable itself is
// started, so that its own entry point is shown to pass the codes 0, 1 and 2 on to the system.
TEST(ToolErrors, TheInstalledProgramExitsWithTheSameStatuses) {
  std::string const name = test::UniqueName("missing");
  struct Case {
    std::vector<std::string> args;
    int code;
  } const cases[] = {{{"--help"}, 0}, {{"fifo", "stat", name}, 1}, {{"fifo"}, 2}};
  for (Case const& c : cases) {
    proc::Child child = proc::Spawn(ToolPath(), c.args);
    ASSERT_TRUE(child.valid()) << ToolPath();
    EXPECT_EQ(c.code, test::WaitExit(child)) << c.args[0];
  }
}

// --- the blocks' own objects ------------------------------------------------------------------

TEST(ToolOnBlocks, ReadsAndFeedsWhatTheLibrarysClassesMake) {
  std::string const fname = test::UniqueName("cls_fifo");
  CIPCCircularFifo fifo(4, 3, const_cast<char*>(fname.c_str()), 1000);
  ASSERT_EQ(1u, fifo.Push(const_cast<char*>("abcdefghi"), 3));
  Result r = Tool({"fifo", "stat", fname, "--json"});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ(3, nlohmann::json::parse(r.out)["count"]);
  r = Tool({"fifo", "pop", fname, "--max", "1"});
  EXPECT_EQ("abc\n", r.out);
  // 78797a is "xyz". The tool has popped "abc" before, so the class reads "def" and "ghi" of its
  // own push and then the tool's element, in that order.
  ASSERT_EQ(0, Tool({"fifo", "push", fname, "78797a"}).code);
  char out[12] = {};
  unsigned long got = 0;
  EXPECT_EQ(1u, fifo.Pop(out, 4, &got));
  EXPECT_EQ(3u, got);
  EXPECT_EQ(std::string("defghixyz"), std::string(out, 9));

  std::string const sname = test::UniqueName("cls_status");
  unsigned long rc = 0;
  char initial[6] = "idle";
  CStatus status(const_cast<char*>(sname.c_str()), 9, 1000, initial, sizeof initial, &rc);
  ASSERT_EQ(static_cast<unsigned long>(CStatus::STATUS_ERR_OK), rc);
  r = Tool({"status", "get", sname});
  EXPECT_NE(std::string::npos, r.out.find("data       idle\n")) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("type       0x00000009 (9)\n")) << r.out;
  // Six bytes with a zero in the middle: "busy", 00, ff. The comparison covers all six, so it
  // would notice a write that stopped at the zero as text does.
  ASSERT_EQ(0, Tool({"status", "set", sname, "6275737900ff"}).code);
  char now[6] = {};
  EXPECT_EQ(1u, status.GetStatus(now, sizeof now));
  EXPECT_EQ(0, std::memcmp(now, "busy\0\xff", 6));

  std::string const tname = test::UniqueName("cls_table");
  CXSharedMemObject table(const_cast<char*>(tname.c_str()), 1000, 3, 4, 2, &rc);
  ASSERT_EQ(CXSharedMemObject::SMO_ERR_OK, rc);
  unsigned long pos = 0;
  table.AddItem(const_cast<char*>("p0"), &pos);
  table.AddItem(const_cast<char*>("p1"), &pos);
  // Removing slot 0 does not move the other item up. The dump must show p1 still at slot 1, since
  // a position given out by AddItem stays the item's address.
  table.RemoveItem(0ul);
  r = Tool({"table", "dump", tname});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("slot map    0100\n  [1] p1\n")) << r.out;
}

// args: block ("fifo" or "status"), name, busy event. Attaches, takes the block's lock as the
// block itself does, says so and waits to be killed.
IPCB_CHILD_ROLE(hold_block_lock) {
  // The objects are opened one by one and not through the classes, so this process is not counted
  // as a user of the block. The names must follow the suffixes of the block's kind.
  std::string const& name = args[1];
  bool const fifo = args[0] == "fifo";
  std::string const sem_name = name + (fifo ? "_IPCFIFO_Sem" : "_IPCSTATUS_Sem");
  std::string const map_name = name + (fifo ? "_IPCFIFO_ShareMem" : "_IPCSTATUS_ShareMem");
  os::Handle sem = os::OpenSemaphoreObject(sem_name.c_str());
  os::Handle map = os::OpenMappingObject(map_name.c_str(), os::kFileMapWrite);
  auto* view = static_cast<unsigned char*>(map ? os::MapView(map, os::kFileMapAllAccess) : nullptr);
  if (!sem || !view) return 1;
  // The record sits in the trailer: 8 bytes into it (docs/layouts.md).
  uint64_t const data_end = fifo ? 20 + 4 * 3 : 280 + 6;
  // The end of the data is rounded up to a multiple of 8 before the offset is added. For the FIFO
  // 20 + 4 * 3 = 32 stays 32 and the record is at 40; for the status 280 + 6 = 286 becomes 288 and
  // the record is at 296. These sizes are those of the blocks made in the test below and must be
  // changed together with them.
  auto* record = reinterpret_cast<os::LockRecord*>(view + ((data_end + 7) & ~uint64_t{7}) + 8);
  // The wait is given the record along with the semaphore, so that the lock can be traced to this
  // process. A plain wait on the semaphore would take the lock but leave no process number for the
  // tool to show.
  if (os::WaitForLock(sem, record, 5000) != os::kWaitObject0) return 2;
  os::Handle busy = os::OpenEventObject(args[2].c_str());
  // Signalled only now that the lock is held; the test goes on to inspect the lock as soon as it
  // sees this event.
  os::SetEventObject(busy);
  for (;;) proc::SleepMs(1000);
}

// A lock held by a live process is shown and never released by the tool; once that process has
// been killed, it is shown as such and `unlock` releases it, after which the block serves again.
TEST(ToolOnBlocks, LocksShowTheirHolderAndOnlyADeadOnesLockIsReleased) {
  std::string const fname = test::UniqueName("lk_fifo");
  CIPCCircularFifo fifo(4, 3, const_cast<char*>(fname.c_str()), 1000);
  std::string const sname = test::UniqueName("lk_status");
  unsigned long rc = 0;
  char initial[6] = "idle";
  CStatus status(const_cast<char*>(sname.c_str()), 9, 1000, initial, sizeof initial, &rc);
  ASSERT_EQ(static_cast<unsigned long>(CStatus::STATUS_ERR_OK), rc);
  struct Row {
    char const* block;
    std::string name;
    char const* look;  // the command that shows the lock
  } const rows[] = {{"fifo", fname, "stat"}, {"status", sname, "get"}};
  for (Row const& row : rows) {
    SCOPED_TRACE(row.block);
    Result r = Tool({row.block, row.look, row.name, "--json"});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ("free", nlohmann::json::parse(r.out)["lock"]["state"]);
    // A free lock cannot be unlocked: the command fails, as a release without a holder would raise
    // the semaphore's count for nothing.
    r = Tool({row.block, "unlock", row.name});
    EXPECT_NE(0, r.code);
    EXPECT_NE(std::string::npos, r.err.find("the lock is free")) << r.err;

    std::string const busy = test::UniqueName("busy");
    os::Handle busy_ev = os::CreateEventObject(busy.c_str(), true, false);
    proc::Child holder = test::SpawnRole("hold_block_lock", {row.block, row.name, busy});
    // Waits until the child has the lock. Looking sooner could still find it free and would make
    // the checks below depend on timing.
    ASSERT_EQ(os::kWaitObject0, os::WaitForObject(busy_ev, 30000));
    r = Tool({row.block, row.look, row.name, "--json"});
    ASSERT_EQ(0, r.code) << r.err;
    nlohmann::json const held = nlohmann::json::parse(r.out)["lock"];
    EXPECT_EQ("held", held["state"]);
    EXPECT_EQ(holder.pid(), held["holder_pid"]);
    r = Tool({row.block, "unlock", row.name});
    EXPECT_NE(0, r.code);
    EXPECT_NE(std::string::npos, r.err.find("which is alive; refusing")) << r.err;

    // The kill gives the holder no chance to release, so the semaphore stays taken while the
    // process named in the record is gone. That is the one state of the three tried here in which
    // unlock may act.
    holder.Kill();
    r = Tool({row.block, row.look, row.name});
    EXPECT_NE(std::string::npos, r.out.find("which has ended")) << r.out;
    r = Tool({row.block, "unlock", row.name});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos,
              r.out.find("released the lock of ended process " + std::to_string(holder.pid())))
        << r.out;
    r = Tool({row.block, row.look, row.name, "--json"});
    EXPECT_EQ("free", nlohmann::json::parse(r.out)["lock"]["state"]);
    os::CloseObject(busy_ev);
  }
  unsigned long n = 0;
  // Each call goes through the library again after the tool has released the lock and must
  // succeed. The instance count is still 1, because the killed child had opened the raw objects
  // and was never counted.
  EXPECT_EQ(1u, fifo.GetNbElements(&n));
  EXPECT_EQ(1u, status.GetInstanceCount());
}

// --- demo -------------------------------------------------------------------------------------

TEST(ToolDemo, RunsBothWorkersAccountsForEveryElementAndCleansUp) {
  Result r = Tool({"demo", "--elements", "20000"}, 120000);
  ASSERT_EQ(0, r.code) << r.out << r.err;
  // Line breaks become spaces so that a sentence is found wherever the summary was wrapped. The
  // result is a local copy, so changing it in place harms nothing.
  for (char& c : r.out) c = c == '\n' ? ' ' : c;  // the summary is wrapped
  EXPECT_NE(std::string::npos, r.out.find("pushed 20,000 elements")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Received plus lost is exactly the number sent"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("0 elements were damaged")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Every object is gone now.")) << r.out;
  EXPECT_EQ("", r.err);
}

TEST(ToolDemo, ATimedRunEndsOnTimeAndBalancesToo) {
  Result r = Tool({"demo", "--seconds", "1"}, 120000);
  ASSERT_EQ(0, r.code) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("for 1 s")) << r.out;
  for (char& c : r.out) c = c == '\n' ? ' ' : c;
  // A timed run has no fixed number of elements to compare with, so the check is that the run's
  // own balance of received and lost against sent comes out even.
  EXPECT_NE(std::string::npos, r.out.find("Received plus lost is exactly the number sent"))
      << r.out;
}

// --- ls and sweep -------------------------------------------------------------------------------

bool ListingAvailable() {
  // The callback ignores the objects it is given; only the return value counts, which says whether
  // this platform can list its objects at all.
  return os::ListObjects([](os::ObjectInfo const&, void*) {}, nullptr);
}

TEST(ToolList, LsGroupsObjectsByTheCallersName) {
  Fifo f(8, 16);
  f.Set(FifoWords{3, 8, 3, 16, 0});
  Status s(12, 5);
  Table t(4, 2);
  std::string const bare = test::UniqueName("bare");
  os::Handle ev = os::CreateEventObject(bare.c_str(), true, false);
  ASSERT_NE(nullptr, ev);

  Result r = Tool({"ls", "--json"});
  // On a platform without listing, ls and sweep must fail with a clear message and not print an
  // empty list, which would look like a system with no objects. The raw blocks clean up after
  // themselves, but the bare event has to be closed before returning.
  if (!ListingAvailable()) {
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("not available on this platform")) << r.err;
    EXPECT_EQ(1, Tool({"sweep"}).code);
    os::CloseObject(ev);
    return;
  }
  ASSERT_EQ(0, r.code) << r.err;
  nlohmann::json const groups = nlohmann::json::parse(r.out);
  // Returns the group as a copy, or a null value when no group has that name, which the callers
  // assert on before they look inside. Groups of other processes may be in the listing too, so the
  // search goes by this test's unique names.
  auto find = [&](std::string const& name) {
    for (auto const& g : groups) {
      if (g["name"] == name) return g;
    }
    return nlohmann::json();
  };
  uint32_t const me = proc::CurrentProcessId();
  nlohmann::json g = find(f.name);
  ASSERT_FALSE(g.is_null()) << r.out;
  EXPECT_EQ("fifo", g["kind"]);
  EXPECT_EQ(3u, g["objects"].size());
  EXPECT_EQ(148, g["bytes"]);
  EXPECT_EQ(8, g["details"]["capacity"]);
  EXPECT_EQ(3, g["details"]["count"]);
  // The FIFO's objects are held open by this very process, so its number must be among the
  // holders, and the group is no orphan.
  EXPECT_NE(g["holders"].end(), std::find(g["holders"].begin(), g["holders"].end(), me));
  EXPECT_EQ(false, g["orphan"]);

  g = find(s.name);
  ASSERT_FALSE(g.is_null());
  EXPECT_EQ("status", g["kind"]);
  EXPECT_EQ(12, g["details"]["size"]);
  g = find(t.name);
  ASSERT_FALSE(g.is_null());
  EXPECT_EQ("table", g["kind"]);
  EXPECT_EQ(2u, g["objects"].size());
  // The key exists only for a block that is incomplete. A table has no event, and its two objects,
  // mutex and mapping, already make it whole.
  EXPECT_FALSE(g.contains("missing"));
  g = find(bare);
  ASSERT_FALSE(g.is_null());
  EXPECT_EQ("event", g["kind"]);

  // A block with parts missing says which.
  std::string const partial = test::UniqueName("partial");
  // A semaphore alone, named as a FIFO's lock would be. The suffix is enough to make it a fifo
  // group, which then has to name the two objects it lacks.
  os::Handle sem = os::CreateSemaphoreObject((partial + "_IPCFIFO_Sem").c_str(), 1, 1);
  r = Tool({"ls", "--json"});
  ASSERT_EQ(0, r.code);
  g = nlohmann::json();
  for (auto const& group : nlohmann::json::parse(r.out)) {
    if (group["name"] == partial) g = group;
  }
  ASSERT_FALSE(g.is_null()) << r.out;
  EXPECT_EQ("fifo", g["kind"]);
  EXPECT_EQ("mapping, event", g["missing"]);
  os::CloseObject(sem);

  // A corrupt header shows in the listing instead of breaking it.
  f.Set(FifoWords{3, 0x100000, 3, 16, 0});
  r = Tool({"ls"});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("corrupt header")) << r.out;
  os::CloseObject(ev);

  // Names are bytes, not UTF-8: such a name still lists as JSON, its bad byte as U+FFFD.
  std::string const raw = test::UniqueName("raw") + "\xFF";
  os::Handle odd = os::CreateEventObject(raw.c_str(), true, false);
  ASSERT_NE(nullptr, odd);
  r = Tool({"ls", "--json"});
  ASSERT_EQ(0, r.code) << r.err;
  // The expected name: everything up to the last byte, then EF BF BD, the UTF-8 form of U+FFFD, in
  // place of the lone FF.
  std::string const shown = raw.substr(0, raw.size() - 1) + "\xEF\xBF\xBD";
  bool listed = false;
  for (auto const& group : nlohmann::json::parse(r.out)) listed = listed || group["name"] == shown;
  EXPECT_TRUE(listed) << r.out;
  os::CloseObject(odd);
}

// Names are arbitrary bytes: the plain listing escapes what would break its line or reach the
// terminal as a control sequence, so every object is still one line of its own.
TEST(ToolList, LsEscapesControlAndInvalidBytesInNames) {
  if (!ListingAvailable()) GTEST_SKIP() << "no listing on this platform";
  // Part of every name below, so that this test's lines can be picked out of a listing that may
  // also show other programs' objects.
  std::string const u = test::UniqueName("esc");
  // A name as created and the form the listing must give it. The literals around 31m are split
  // because a hex escape takes in all hex digits that follow, so \x9b31 would be read as one
  // character. The invalid bytes include an overlong form (C0 AF) and an encoded surrogate (ED A0
  // 80), neither of which UTF-8 permits.
  struct Row {
    std::string name, shown;
  } const rows[] = {
      {u + "a\nb", u + "a\\nb"},
      {u + "\x1b[2J\x1b]0;t\x07", u + "\\x1b[2J\\x1b]0;t\\x07"},
      {u + "\ttab\rcr\x7f", u + "\\ttab\\rcr\\x7f"},
      {u + "c1\xc2\x9b"
           "31m",
       u + "c1\\xc2\\x9b"
           "31m"},  // CSI as a C1 control
      {u + "bad\xff\xc0\xaf\xed\xa0\x80", u + "bad\\xff\\xc0\\xaf\\xed\\xa0\\x80"},  // not UTF-8
      {u + "caf\xc3\xa9 \xe2\x82\xac", u + "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 stays as it is
      {"Global\\" + u + "g", "Global\\\\" + u + "g"},
  };
  std::vector<os::Handle> held;
  for (Row const& row : rows) {
    held.push_back(os::CreateEventObject(row.name.c_str(), true, false));
    ASSERT_NE(nullptr, held.back()) << row.shown;
  }
  Result const r = Tool({"ls"});
  // Closed before the first assertion on the result, since a failing ASSERT leaves the function at
  // once and the events would stay open.
  for (os::Handle h : held) os::CloseObject(h);
  ASSERT_EQ(0, r.code) << r.err;
  std::vector<std::string> mine;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(u) != std::string::npos) mine.push_back(line);
    // Checked on all lines of the listing and not just on those of this test. The loop variable is
    // an unsigned char, because as a signed one the bytes from 0x80 up would be negative and fail
    // the comparison with 0x20.
    for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "raw byte in: " << line;
  }
  ASSERT_EQ(sizeof rows / sizeof rows[0], mine.size()) << r.out;
  for (Row const& row : rows) {
    int found = 0;
    for (std::string const& line : mine) {
      // The two spaces are the gap before the next column. Comparing them along with the name
      // rules out a longer name that merely begins the same way.
      if (line.compare(0, row.shown.size() + 2, row.shown + "  ") == 0) {
        ++found;
        EXPECT_NE(std::string::npos, line.find("  event  ")) << line;
      }
    }
    EXPECT_EQ(1, found) << row.shown << "\n" << r.out;
  }
}

// When the layer cannot set up the user's namespace directory, a failing command says where and
// why instead of only "access denied" or "path not found".
TEST(ToolErrors, AnUnusableNamespaceIsReportedWithItsPathAndReason) {
  if (!ListingAvailable()) GTEST_SKIP() << "no namespace directory on this platform";
  char dir[4096];
  ASSERT_TRUE(os::NamespaceDirectory(dir, sizeof dir));  // this process keeps its own
  // The last part of this process's namespace directory. The children are expected to use the same
  // name below whatever root they are given, so the paths in their messages can be built from it.
  std::string const base = std::string(dir).substr(std::string(dir).find_last_of('/') + 1);
  // The variable is changed for the whole process so that child processes inherit it, and it has
  // to be put back at the end or later tests would start their children in a root that cannot be
  // used.
  std::string const saved = proc::GetEnv("IPCBLOCKS_SHM_ROOT");
  // The tool's children take the root from the environment; both roots below lie in this
  // program's own (support/private_root.h), never in the working directory.
  std::string const missing = test::PrivateRoot() + "/" + test::UniqueName("noroot");
  ASSERT_TRUE(proc::SetEnv("IPCBLOCKS_SHM_ROOT", missing.c_str()));
  Result r = Tool({"fifo", "stat", "x"});
  EXPECT_EQ(1, r.code);
  EXPECT_EQ(1, Lines(r.err)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("(error 3); namespace directory " + missing + "/" + base +
                                          ": its root cannot be opened"))
      << r.err;
  // The name taken by a file of our own: no other user can have made it, so no other name is
  // tried (that would split our processes), and the listing fails too.
  std::string const broken = test::PrivateRoot() + "/" + test::UniqueName("broken");
  ASSERT_TRUE(std::filesystem::create_directory(broken));
  // An ordinary file now stands where the namespace directory should be. The root itself is fine,
  // so the error is a different one (5 and not 3) and its reason is that the name is not a
  // directory.
  std::ofstream(broken + "/" + base).put('x');
  ASSERT_TRUE(proc::SetEnv("IPCBLOCKS_SHM_ROOT", broken.c_str()));
  for (auto const& args :
       {std::vector<std::string>{"status", "get", "x"}, std::vector<std::string>{"ls"}}) {
    r = Tool(args);
    EXPECT_EQ(1, r.code) << args[0];
    EXPECT_NE(std::string::npos, r.err.find("(error 5); namespace directory " + broken + "/" +
                                            base + ": not a directory"))
        << r.err;
  }
  std::filesystem::remove_all(broken);
  ASSERT_TRUE(proc::SetEnv("IPCBLOCKS_SHM_ROOT", saved.empty() ? nullptr : saved.c_str()));
}

IPCB_CHILD_ROLE(leave_orphan) {
  // Two objects; the process is killed with them open.
  os::CreateSemaphoreObject(args[0].c_str(), 0, 1);
  os::CreateMappingObject((args[0] + "_m").c_str(), 64);
  // The sleep outlasts the test's kill in the normal case and still ends the process after a
  // minute if that kill does not come.
  proc::SleepMs(60000);
  return 0;
}

TEST(ToolList, SweepRemovesWhatDeadProcessesLeft) {
  if (!ListingAvailable()) GTEST_SKIP() << "no listing on this platform";
  std::string const name = test::UniqueName("orphan");
  proc::Child child = test::SpawnRole("leave_orphan", {name});
  // Waits until the child's semaphore can be opened from here. Each look closes its own handle
  // again; a handle kept in this process would give the object a living holder, and sweep would
  // have no orphan to remove.
  ASSERT_TRUE(test::WaitUntil([&] {
    os::Handle h = os::OpenSemaphoreObject(name.c_str());
    if (h) os::CloseObject(h);
    return h != nullptr;
  }));
  child.Kill();
  Result r = Tool({"sweep"});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ(0u, r.out.find("removed ")) << r.out;
  r = Tool({"ls", "--json"});
  ASSERT_EQ(0, r.code);
  // The second object's name begins with the same text, so this one search shows that the
  // semaphore and the mapping are both gone.
  EXPECT_EQ(std::string::npos, r.out.find(name)) << r.out;
}

// --- watchers end cleanly ------------------------------------------------------------------------

// The tool as the "cli" role runs it, interrupted by SIGTERM after args[0] milliseconds.
IPCB_CHILD_ROLE(cli_interrupted) {
  std::FILE* out = std::fopen(args[1].c_str(), "wb");
  std::FILE* err = std::fopen(args[2].c_str(), "wb");
  if (!out || !err) return 98;
  uint32_t const after_ms = static_cast<uint32_t>(std::stoul(args[0]));
  // The signal is raised on a second thread because the first one is busy inside tool::Main until
  // the watch ends. The handler applies to the whole process, so it does not matter which thread
  // receives the signal.
  std::thread interrupter([after_ms] {
    proc::SleepMs(after_ms);
    std::raise(SIGTERM);
  });
  tool::Context ctx;
  ctx.out = out;
  ctx.err = err;
  int const code = tool::Main(std::vector<std::string>(args.begin() + 3, args.end()), ctx);
  // Joined before the role returns: destroying a thread that is still joinable would terminate the
  // program and hide the tool's own exit code.
  interrupter.join();
  std::fclose(out);
  std::fclose(err);
  return code;
}

TEST(ToolWatch, StatusWatchEndsWhenTheLastUserDetaches) {
  std::string const name = test::UniqueName("watchgone");
  unsigned long rc = 0;
  auto status = std::make_unique<CStatus>(name.c_str(), 5, 1000, "abcd", 4, &rc);
  ASSERT_EQ(static_cast<unsigned long>(CStatus::STATUS_ERR_OK), rc);
  // Started without --count or a time limit, so the watch can end here only because the block goes
  // away.
  proc::Child watcher =
      test::SpawnRole("cli", {name + ".out", name + ".err", "status", "watch", name});
  // The watcher has read the creation's status once the event is reset.
  ASSERT_TRUE(test::WaitUntil(
      [&] { return os::WaitForObject(status->NewStatusEvent(), 0) == os::kWaitTimeout; }, 30000));
  // Detaches the only counted user. The watcher still has handles open at this moment, but it must
  // not keep the block in being; it reports the end and exits with 0.
  status.reset();
  EXPECT_EQ(0, test::WaitExit(watcher, 30000));
  std::string const out = Slurp(name + ".out");
  EXPECT_NE(std::string::npos, out.find("abcd\n")) << out;
  EXPECT_NE(std::string::npos, out.find("status \"" + name + "\" is gone")) << out;
  std::remove((name + ".out").c_str());
  std::remove((name + ".err").c_str());
  // The watcher closed what it held: nothing of the block is left.
  for (char const* suffix : {"_IPCSTATUS_Sem", "_IPCSTATUS_ShareMem", "_IPCSTATUS_EvData"}) {
    // A suffix alone does not tell the kind of object, so each name is tried as all three kinds.
    // Any handle that opens means something was left over.
    EXPECT_FALSE(os::OpenSemaphoreObject((name + suffix).c_str()) ||
                 os::OpenEventObject((name + suffix).c_str()) ||
                 os::OpenMappingObject((name + suffix).c_str(), os::kFileMapRead))
        << suffix;
  }
}

TEST(ToolWatch, AnInterruptedWatcherClosesWhatItHolds) {
  if (proc::IsWindows()) GTEST_SKIP() << "SIGTERM is a Linux signal; Windows sends console events";
  struct Case {
    char const* kind;
    char const* suffixes[3];
  } const cases[] = {
      {"status", {"_IPCSTATUS_Sem", "_IPCSTATUS_ShareMem", "_IPCSTATUS_EvData"}},
      {"fifo", {"_IPCFIFO_Sem", "_IPCFIFO_ShareMem", "_IPCFIFO_EvData"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string const name = test::UniqueName("watchint");
    unsigned long rc = 0;
    // Just one of the two pointers is filled in each round, by the kind under test. Resetting both
    // later does nothing for the empty one.
    std::unique_ptr<CStatus> status;
    std::unique_ptr<CIPCCircularFifo> fifo;
    if (std::string(c.kind) == "status") {
      status = std::make_unique<CStatus>(name.c_str(), 5, 1000, "abcd", 4, &rc);
      ASSERT_EQ(static_cast<unsigned long>(CStatus::STATUS_ERR_OK), rc);
    } else {
      fifo = std::make_unique<CIPCCircularFifo>(8, 4, name.c_str(), 1000);
    }
    // The first argument is the delay in milliseconds before the signal, long enough for the
    // watcher to start and attach first. The role then takes the two output files and after them
    // the tool's own command line.
    proc::Child watcher = test::SpawnRole(
        "cli_interrupted", {"700", name + ".out", name + ".err", c.kind, "watch", name});
    EXPECT_EQ(0, test::WaitExit(watcher, 30000)) << "the signal ends the watch, not the process";
    // The block's only user goes after the watcher has ended. An object that can still be opened
    // afterwards must therefore have been left by the watcher.
    status.reset();
    fifo.reset();
    // Had the watcher died holding its handles, its objects would outlive the block as orphans.
    for (char const* suffix : c.suffixes) {
      os::Handle h = os::OpenSemaphoreObject((name + suffix).c_str());
      if (!h) h = os::OpenEventObject((name + suffix).c_str());
      if (!h) h = os::OpenMappingObject((name + suffix).c_str(), os::kFileMapRead);
      EXPECT_EQ(nullptr, h) << name + suffix;
      if (h) os::CloseObject(h);
    }
    std::remove((name + ".out").c_str());
    std::remove((name + ".err").c_str());
  }
}

// --- layouts -------------------------------------------------------------------------------------

TEST(ToolLayout, FieldsAreDecodedInTextAndJson) {
  // seq u32 = 7, temp f32 = -2.5, flags i16 = -2, pad 2, label "ok".
  unsigned char rec[16] = {7, 0, 0, 0, 0, 0, 0x20, 0xc0, 0xfe, 0xff, 0, 0, 'o', 'k', 0, 0};
  // The fields take 4 + 4 + 2 + 2 + 4 = 16 bytes, the size of the record. Values are stored lowest
  // byte first: 00 00 20 c0 is 0xC0200000, which is -2.5 as a float, and fe ff is -2 as a 16-bit
  // number. The padding is skipped and shows up nowhere in the text.
  std::string const layout = "seq:u32,temp:f32,flags:i16,pad[2],label:char[4]";
  std::string const text = "seq=7 temp=-2.5 flags=-2 label=\"ok\"";

  Status s(16, 1);
  std::memcpy(s.Data(), rec, sizeof rec);
  Result r = Tool({"status", "get", s.name, "--layout", layout});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("data       " + text + "\n")) << r.out;
  r = Tool({"status", "get", s.name, "--layout", layout, "--json"});
  ASSERT_EQ(0, r.code) << r.err;
  nlohmann::json const j = nlohmann::json::parse(r.out);
  EXPECT_EQ(7, j["fields"]["seq"]);
  EXPECT_EQ(-2.5, j["fields"]["temp"]);
  EXPECT_EQ(-2, j["fields"]["flags"]);
  EXPECT_EQ("ok", j["fields"]["label"]);
  EXPECT_EQ("0x00000001", j["type_hex"]);

  Fifo f(4, 16);
  std::memcpy(f.Slot(0), rec, sizeof rec);
  std::memcpy(f.Slot(1), rec, sizeof rec);
  f.Slot(1)[0] = 8;
  f.Set(FifoWords{2, 4, 2, 16, 0});
  // A field without a name is called f and its position, counted from 0, so the second is f1 and
  // the third f2. Read as an integer, the float's bytes 0xC0200000 are 3223322624, and the former
  // padding now appears as the 0 in f2.
  r = Tool({"fifo", "pop", f.name, "--layout", "seq:u32,u32,i16[2],x:char[4]"});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ("seq=7 f1=3223322624 f2=[-2,0] x=\"ok\"\nseq=8 f1=3223322624 f2=[-2,0] x=\"ok\"\n",
            r.out);

  Table t(3, 16);
  t.Use(1, "abcd");
  r = Tool({"table", "dump", t.name, "--layout", "u8[4],pad[12]", "--json"});
  ASSERT_EQ(0, r.code) << r.err;
  nlohmann::json const tj = nlohmann::json::parse(r.out);
  // The only used slot is 1, but it is the first entry of the list, as free slots are left out.
  // Its four letters come back as the numbers 97 to 100.
  EXPECT_EQ(nlohmann::json::parse("[97,98,99,100]"), tj["items"][0]["fields"]["f0"]) << r.out;
}

TEST(ToolLayout, AWrongLayoutIsRefusedBeforeAnythingIsRead) {
  Fifo f(4, 8);
  f.Set(FifoWords{1, 4, 1, 8, 0});
  // A code of 2 means that the layout cannot be understood at all, a code of 1 that it is well
  // formed but does not fit elements of 8 bytes. u32,f64 counts as 4 + 8 = 12 bytes, so no
  // alignment gap is added between fields; one that is wanted has to be written as pad.
  struct Case {
    char const* layout;
    int code;
    char const* says;
  } const cases[] = {
      {"u32", 1, "--layout u32 is 4 bytes, its elements are 8 bytes"},
      {"u32,f64", 1, "is 12 bytes"},
      {"u24,u8", 2, "unknown type \"u24\""},
      {"char", 2, "char needs a size"},
      {"u8[0],u32", 2, "bad count"},
      {"a:u32,:u32", 2, "empty field name"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.layout);
    Result r = Tool({"fifo", "pop", f.name, "--layout", c.layout});
    EXPECT_EQ(c.code, r.code);
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    EXPECT_EQ(1u, f.Words().nb_elements) << "nothing was popped";
  }
}

// --- what exists instead
// ---------------------------------------------------------------------------
// ---------------------------------------------------------------------------

TEST(ToolErrors, AMissingBlockNamesWhatExistsUnderTheName) {
  // A status block exists and no FIFO does, so the derived FIFO names find nothing and the message
  // has to come from looking for the other kinds under the same name.
  Status s(4, 1);
  // Another kind under the same name.
  Result r = Tool({"fifo", "stat", s.name});
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.err.find("no such FIFO; a status block \"" + s.name + "\" exists"))
      << r.err;
  EXPECT_EQ(1, Lines(r.err));
  // Another case: only where the namespace can be listed.
  std::string upper = s.name;
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r = Tool({"status", "get", upper});
  EXPECT_EQ(1, r.code);
  if (!proc::IsWindows()) {
    EXPECT_NE(std::string::npos, r.err.find("did you mean \"" + s.name + "\" (a status block)?"))
        << r.err;
  }
}

TEST(ToolErrors, UsageErrorsSayWhatIsMissing) {
  struct Case {
    std::vector<std::string> args;
    char const* says;
  } const cases[] = {
      {{"fifo", "watch"}, "ipcblocks fifo: watch needs a NAME"},
      {{"status", "get"}, "ipcblocks status: get needs a NAME"},
      {{"fifo"}, "needs a subcommand: stat, pop, push, watch, unlock"},
      {{"fifo", "wach", "x"},
       "unknown subcommand \"wach\" (one of stat, pop, push, watch, unlock)"},
      {{"status", "x"}, "unknown subcommand \"x\""},
      {{"hold"}, "needs at least one NAME"},
      {{"fifo", "pop", "x", "--layout"}, "--layout needs a value"},
  };
  for (Case const& c : cases) {
    // Some cases have one argument only, so the second is read just when it exists.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    Result r = Tool(c.args);
    EXPECT_EQ(2, r.code);
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    EXPECT_EQ(1, Lines(r.err)) << r.err;
  }
}

// --- hold
// ------------------------------------------------------------------------------------------
// ------------------------------------------------------------------------------------------

IPCB_CHILD_ROLE(table_user) {
  unsigned long rc = 0;
  // Creates the table: item type 0x51, 4 slots of 8 bytes. The role's exit codes 10, 11 and 12
  // tell the test which step failed: creating, adding or waiting.
  CXSharedMemObject t(args.at(0).c_str(), 1000, 0x51, 4, 8, &rc);
  if (rc != CXSharedMemObject::SMO_ERR_OK) return 10;
  unsigned long pos = 0;
  // "survives" is exactly 8 characters and fills the item without a terminator, so the test below
  // compares it by length and not as a string.
  if (!t.AddItem("survives", &pos)) return 11;
  // With a second argument: stays until that file exists.
  if (args.size() > 1 && !test::WaitUntil([&] { return std::ifstream(args[1]).good(); }, 30000)) {
    return 12;
  }
  return 0;
}

TEST(ToolHold, ATableSurvivesTheRestartOfItsOnlyUser) {
  std::string const name = test::UniqueName("held");
  ASSERT_EQ(0, test::RunRole("table_user", {name}));
  // Without a holder the table ended with its user.
  unsigned long rc = 0;
  { CXSharedMemObject gone(name.c_str(), 1000, &rc); }
  ASSERT_EQ(CXSharedMemObject::SMO_ERR_DONT_EXIST, rc);
  // The table has ended by now, and hold must refuse the name and not create a block to hold.
  Result r = Tool({"hold", name});
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.err.find("no FIFO, status block or item table named")) << r.err;

  // The second user stays attached until this file appears, so the test decides when the table
  // loses its user.
  std::string const go_file = name + ".go";
  proc::Child user = test::SpawnRole("table_user", {name, go_file});
  // Waits until the user's table can be opened. Each probe is destroyed before the next look, so
  // no probe is left to keep the table alive in the hold's place.
  ASSERT_TRUE(test::WaitUntil([&] {
    unsigned long open_rc = 0;
    CXSharedMemObject probe(name.c_str(), 1000, &open_rc);
    return open_rc == CXSharedMemObject::SMO_ERR_OK;
  }));
  // The hold runs on a thread of this process, stopped as a signal would stop it.
  std::string const out_file = name + ".hold.out";
  std::FILE* out = std::fopen(out_file.c_str(), "wb");
  ASSERT_NE(nullptr, out);
  // Written by the holder thread and read only after the join, which is what orders the two
  // accesses.
  int hold_code = -1;
  // A thread and not a child process, so that tool::RequestStop below reaches it. Both outputs go
  // to one file, which the test reads while the hold is still running.
  std::thread holder([&] {
    tool::Context ctx;
    ctx.out = out;
    ctx.err = out;
    hold_code = tool::Main({"hold", name}, ctx);
  });
  EXPECT_TRUE(
      test::WaitUntil([&] { return Slurp(out_file).find("holding") != std::string::npos; }, 30000));
  EXPECT_NE(std::string::npos, Slurp(out_file).find("holding item table \"" + name + "\""));
  // The user is let go only after the hold has said that it holds the table. In the other order
  // the table could end before anyone else had it open.
  std::ofstream(go_file).put('1');
  EXPECT_EQ(0, test::WaitExit(user));
  std::remove(go_file.c_str());

  // Its only user is gone; the table and its item are still there.
  {
    CXSharedMemObject reopened(name.c_str(), 1000, &rc);
    EXPECT_EQ(CXSharedMemObject::SMO_ERR_OK, rc);
    char item[8] = {};
    EXPECT_EQ(1u, reopened.GetItem(0, item));
    EXPECT_EQ(0, std::memcmp(item, "survives", 8));
    EXPECT_EQ(0x51u, reopened.GetItemType());
  }

  // Stop, join, close, in that order: the hold still writes its closing message to this stream
  // while it ends, so the file may be closed only when the thread is done. Closing also flushes
  // the text that is searched next.
  tool::RequestStop();
  holder.join();
  std::fclose(out);
  EXPECT_EQ(0, hold_code);
  EXPECT_NE(std::string::npos, Slurp(out_file).find("released"));
  std::remove(out_file.c_str());
  // Released: the table ends with its last handle.
  { CXSharedMemObject after(name.c_str(), 1000, &rc); }
  EXPECT_EQ(CXSharedMemObject::SMO_ERR_DONT_EXIST, rc);
}

}  // namespace
}  // namespace ipcb
