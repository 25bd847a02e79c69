// The exchanges of the mixed-bitness tests: one function per block and side, run either by the
// test program or by the peer program of the other bitness, which meet through a block's name.
//
// Each exchange has a creator and an opener. The creator makes the block, fills it with records
// that carry its pointer width and waits for the opener's answer; the opener attaches, checks
// every record and writes its answer. So one run moves data both ways, and the table of cases
// swaps which side creates. Every wait is bounded (kExchangeWaitMs); a side that does not see
// what it expects returns a text saying what it saw instead ("" = all as expected).
#ifndef IPCBLOCKS_TESTS_BITNESS_EXCHANGE_H_
#define IPCBLOCKS_TESTS_BITNESS_EXCHANGE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace bitness {

constexpr uint32_t kExchangeWaitMs = 20000;
// The pointer width of this program: what each record says about its writer.
constexpr uint32_t kBits = static_cast<uint32_t>(sizeof(void*) * 8);

// Payloads. Fields whose alignment differs between the ABIs (uint64_t and double are 4-aligned
// in i386 Linux structs, 8-aligned elsewhere) sit where both put them, and the asserts say so.
struct Sample {  // FIFO element
  uint32_t seq;
  uint32_t bits;
  uint64_t stamp;
  double value;
};
static_assert(sizeof(Sample) == 24 && offsetof(Sample, stamp) == 8 && offsetof(Sample, value) == 16,
              "Sample must be the same bytes in 32-bit and 64-bit processes");

struct StatusRecord {
  uint32_t generation;
  uint32_t bits;
  uint64_t stamp;
  char text[20];
  uint32_t checksum;
};
static_assert(sizeof(StatusRecord) == 40 && offsetof(StatusRecord, checksum) == 36,
              "StatusRecord must be the same bytes in 32-bit and 64-bit processes");

struct TableItem {  // 12 bytes in a 7-slot table: the item area starts at 31, unaligned
  uint32_t key;
  uint32_t bits;
  uint32_t value;
};
static_assert(sizeof(TableItem) == 12, "TableItem must be the same bytes in 32-bit and 64-bit");
constexpr uint32_t kTableSlots = 7;

// Exit code of a peer whose side found the table's mutex refused because a process of the other
// ABI made it (the Linux layer's mutex is an ABI-sized pthread_mutex_t; it checks the creator's
// ABI on open and fails with ERROR_ACCESS_DENIED).
constexpr int kExitMutexRefused = 3;
// Prefix of the text of such a failure.
constexpr char kMutexRefused[] = "table mutex refused across bitness";

// `name` is the block's name, `path` (log only) the log file. Each returns "" on success.
std::string FifoCreator(std::string const& name);
std::string FifoOpener(std::string const& name);
std::string StatusCreator(std::string const& name);
std::string StatusOpener(std::string const& name);
std::string TableCreator(std::string const& name);
std::string TableOpener(std::string const& name);
// Publish/subscribe: the creator makes "_down" (lossless, 4 slots) and "_up" (default mode),
// subscribes to "_up", waits for the opener's subscription to "_down" and publishes
// kPubSubElements samples into it, so the lossless publisher waits on the other ABI's record;
// the opener takes them (half in place), then publishes its answer into "_up" as a second
// publisher.
std::string PubSubCreator(std::string const& name);
std::string PubSubOpener(std::string const& name);
// The log file `path`: the creator makes it with its first entry; the opener waits until the
// file holds something, then both write kLogEntries entries "entry <i> of <app>" at the same
// time, through rotations. The check of the files is the test's.
constexpr int kLogEntries = 150;
constexpr unsigned long kLogMaxSize = 4096;  // several rotations, counted in the lock file
constexpr long kLogKeep = 50;
std::string LogWriter(std::string const& path, std::string const& app, bool creator);

// Names: the creator makes one event per name of NameCases(name) and waits until the opener
// has opened all of them and set the last one (an extra event).
std::string NamesCreator(std::string const& name);
std::string NamesOpener(std::string const& name);

// Abandonment of the table's mutex. The holder attaches to the table `name` (which exists),
// takes its lock, arms the undo journal by hand as an AddItem cut short in slot `slot` (slot
// byte and count already changed), sets the event name + "_held" and sleeps until killed.
std::string TableHolder(std::string const& name, uint32_t slot);
// The waiter opens the table's mutex, sets name + "_waiting", waits for the mutex (the holder
// is killed meanwhile) and expects the abandoned result; then, owning it, attaches to the table
// and expects the journal undone: `count` items, `slot` free, one repair counted.
std::string TableWaiter(std::string const& name, uint32_t slot, uint32_t count);

// Waits up to timeout_ms for the event `name` to exist and be set. "" or what went wrong.
std::string WaitForEventSet(std::string const& name, uint32_t timeout_ms);

// The namespace directory of this process ("" on Windows, which has none).
std::string NamespacePath();

}  // namespace bitness

#endif  // IPCBLOCKS_TESTS_BITNESS_EXCHANGE_H_
