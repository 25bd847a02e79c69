// 32-bit and 64-bit processes sharing every block. The other side is the peer program of the
// other bitness's build (IPCBLOCKS_BITNESS_PEER, set by `make test-bitness`); a holder of this
// program's bitness that must be killed is the peer built next to this program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bitness/exchange.h"
#include "ipcblocks/itemtable.h"
#include "ipcblocks/os.h"
#include "logservice/log_lines.h"
#include "support/child.h"
#include "support/objects.h"
#include "support/scratch_dir.h"

namespace {

using bitness::kBits;
constexpr uint32_t kOtherBits = 64 + 32 - kBits;
constexpr uint32_t kPeerWaitMs = 60000;

std::string OtherPeer() { return ipcb::proc::GetEnv("IPCBLOCKS_BITNESS_PEER"); }

// The peer of this build, beside this program.
std::string OwnPeer() {
  std::string self = ipcb::proc::SelfPath();
  size_t const slash = self.find_last_of("/\\");
  return self.substr(0, slash + 1) +
         (ipcb::proc::IsWindows() ? "bitness_peer.exe" : "bitness_peer");
}

ipcb::proc::Child Start(std::string const& program, std::vector<std::string> const& args) {
  return ipcb::proc::Spawn(program, args);
}

// What a peer's exit code means, for the failure message.
std::string Explain(int code) {
  if (code == bitness::kExitMutexRefused) {
    return "the peer's table mutex was refused across bitness: the two builds disagree on the "
           "mutex's layout (shared_layout.h, layout version)";
  }
  if (code == -1) return "the peer did not end in time and was killed";
  if (code == -2) return "the peer could not be started";
  return "exit code " + std::to_string(code) + " (its reason is on stderr above)";
}

class Bitness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(OtherPeer().empty())
        << "IPCBLOCKS_BITNESS_PEER must name the other bitness's bitness_peer (make test-bitness)";
  }
};

TEST_F(Bitness, ThePeerIsOfTheOtherBitnessAndUsesTheSameNamespace) {
  ipcb::proc::Child peer = Start(OtherPeer(), {"bits"});
  ASSERT_EQ(static_cast<int>(kOtherBits), ipcb::test::WaitExit(peer, kPeerWaitMs))
      << OtherPeer() << " is not a " << kOtherBits << "-bit peer";
  // Linux: the directory from IPCBLOCKS_SHM_ROOT (or /dev/shm), the layout version and the uid.
  peer = Start(OtherPeer(), {"namespace", bitness::NamespacePath()});
  EXPECT_EQ(0, ipcb::test::WaitExit(peer, kPeerWaitMs));
}

// ---- One exchange per (block, creating side) ----

enum class Block { kFifo, kStatus, kTable, kNames, kLog, kPubSub };
struct Case {
  Block block;
  bool test_creates;
};

char const* BlockName(Block b) {
  switch (b) {
    case Block::kFifo:
      return "fifo";
    case Block::kStatus:
      return "status";
    case Block::kTable:
      return "table";
    case Block::kNames:
      return "names";
    case Block::kLog:
      return "log";
    case Block::kPubSub:
      return "pubsub";
  }
  return "?";
}

void PrintTo(Case const& c, std::ostream* os) {
  *os << BlockName(c.block) << (c.test_creates ? ", made here" : ", made by the peer");
}

std::string RunOwnSide(Block block, bool creator, std::string const& name) {
  switch (block) {
    case Block::kFifo:
      return creator ? bitness::FifoCreator(name) : bitness::FifoOpener(name);
    case Block::kStatus:
      return creator ? bitness::StatusCreator(name) : bitness::StatusOpener(name);
    case Block::kTable:
      return creator ? bitness::TableCreator(name) : bitness::TableOpener(name);
    case Block::kNames:
      return creator ? bitness::NamesCreator(name) : bitness::NamesOpener(name);
    case Block::kLog:
      return bitness::LogWriter(name, "test" + std::to_string(kBits), creator);
    case Block::kPubSub:
      return creator ? bitness::PubSubCreator(name) : bitness::PubSubOpener(name);
  }
  return "?";
}

// Every file of the log `path`, oldest first: its entries must be whole, each side's complete
// and in its order, and the rotation count in the lock file must match the rotated files.
void CheckLog(std::string const& path) {
  std::vector<std::string> files;
  for (int i = static_cast<int>(bitness::kLogKeep); i >= 1; --i) {
    std::string const rotated = path + "." + std::to_string(i);
    if (std::ifstream(rotated)) files.push_back(rotated);
  }
  size_t const rotated = files.size();
  files.push_back(path);
  std::map<std::string, int> next;  // app -> the entry it must write next
  for (std::string const& file : files) {
    bool ends = false;
    for (std::string const& line : ipcb::test::SplitLines(ipcb::test::ReadAll(file), &ends)) {
      ipcb::test::Entry e;
      ASSERT_EQ(std::string::npos, line.find('\t')) << "a cut entry in " << file << ": " << line;
      ASSERT_TRUE(ipcb::test::Parse(line, &e)) << file << ": " << line;
      int& n = next[e.app];
      EXPECT_EQ("entry " + std::to_string(n) + " of " + e.app, e.text) << file;
      ++n;
    }
    EXPECT_TRUE(ends) << file << " ends inside an entry";
  }
  std::map<std::string, int> const want = {
      {"test" + std::to_string(kBits), bitness::kLogEntries},
      {"peer" + std::to_string(kOtherBits), bitness::kLogEntries}};
  EXPECT_EQ(want, next);
  EXPECT_GE(rotated, 2u) << "the entries should have filled several files";
  unsigned char lock[16] = {};
  std::ifstream(path + ".lock", std::ios::binary).read(reinterpret_cast<char*>(lock), 16);
  uint64_t rotations = 0;
  for (int i = 7; i >= 0; --i) rotations = rotations << 8 | lock[i];
  EXPECT_EQ(rotated, rotations) << "rotations counted in " << path << ".lock";
  EXPECT_EQ(0, lock[8]) << "the lock file says a writer did not finish";
  for (std::string const& file : files) std::remove(file.c_str());
  std::remove((path + ".lock").c_str());
}

class Exchange : public Bitness, public ::testing::WithParamInterface<Case> {};

TEST_P(Exchange, BothSidesSeeTheOthersRecords) {
  Case const c = GetParam();
  std::string const name = ipcb::test::UniqueName(BlockName(c.block));
  std::vector<std::string> args = {
      std::string(BlockName(c.block)) + (c.test_creates ? "-open" : "-create"), name};
  ipcb::test::ScratchDir const dir("bitness");
  std::string const path = dir.File(name + ".log");  // the peer writes to it too
  if (c.block == Block::kLog) args = {args[0], path, "peer" + std::to_string(kOtherBits)};
  ipcb::proc::Child peer = Start(OtherPeer(), args);
  ASSERT_TRUE(peer.valid()) << "cannot start " << OtherPeer();
  std::string const mine =
      RunOwnSide(c.block, c.test_creates, c.block == Block::kLog ? path : name);
  int const code = ipcb::test::WaitExit(peer, kPeerWaitMs);
  EXPECT_EQ("", mine) << "this " << kBits << "-bit side";
  EXPECT_EQ(0, code) << "the " << kOtherBits << "-bit peer: " << Explain(code);
  if (c.block == Block::kLog && code == 0 && mine.empty()) CheckLog(path);
}

std::string CaseName(::testing::TestParamInfo<Case> const& info) {
  return std::string(BlockName(info.param.block)) +
         (info.param.test_creates ? "_MadeHere" : "_MadeByPeer");
}

INSTANTIATE_TEST_SUITE_P(Blocks, Exchange,
                         ::testing::Values(Case{Block::kFifo, true}, Case{Block::kFifo, false},
                                           Case{Block::kStatus, true}, Case{Block::kStatus, false},
                                           Case{Block::kTable, true}, Case{Block::kTable, false},
                                           Case{Block::kNames, true}, Case{Block::kNames, false},
                                           Case{Block::kLog, true}, Case{Block::kLog, false},
                                           Case{Block::kPubSub, true}, Case{Block::kPubSub, false}),
                         CaseName);

// ---- A holder killed while it owns the table's mutex ----
// The table is made here with three items; the holder arms the journal as an AddItem of slot 5
// cut short, the waiter blocks on the mutex, the holder is killed: the waiter gets the
// abandoned result and finds the half-made AddItem undone.

struct Abandon {
  bool holder_is_other;  // else the holder is this bitness (own peer) and the waiter the other
};

void PrintTo(Abandon const& a, std::ostream* os) {
  *os << (a.holder_is_other ? "holder of the other bitness" : "holder of this bitness");
}

class Abandonment : public Bitness, public ::testing::WithParamInterface<Abandon> {};

// Waits until the event `name` is set, or the process ends first (its exit code is returned).
int WaitSetOrExit(ipcb::proc::Child& child, std::string const& name) {
  int code = 0;
  bool const set = ipcb::test::WaitUntil(
      [&] {
        if (child.Wait(0, &code)) return true;
        ipcb::os::Handle h = ipcb::os::OpenEventObject(name.c_str());
        bool const is_set = h != nullptr && ipcb::os::WaitForObject(h, 0) == ipcb::os::kWaitObject0;
        if (h != nullptr) ipcb::os::CloseObject(h);
        if (is_set) code = 0;
        return is_set;
      },
      bitness::kExchangeWaitMs);
  return set ? code : -1;
}

TEST_P(Abandonment, TheWaiterOfTheOtherBitnessGetsTheDeadHoldersMutex) {
  bool const holder_is_other = GetParam().holder_is_other;
  std::string const name = ipcb::test::UniqueName("abandon");
  unsigned long result = 0;
  CXSharedMemObject table(const_cast<char*>(name.c_str()), bitness::kExchangeWaitMs, 0x7AB1u,
                          bitness::kTableSlots, sizeof(bitness::TableItem), &result);
  ASSERT_EQ(CXSharedMemObject::SMO_ERR_OK, result);
  for (uint32_t key = 1; key <= 3; ++key) {
    bitness::TableItem item{key, kBits, key};
    unsigned long position = 0;
    ASSERT_TRUE(table.AddItem(&item, &position));
  }

  ipcb::proc::Child holder =
      Start(holder_is_other ? OtherPeer() : OwnPeer(), {"table-hold", name, "5"});
  ASSERT_TRUE(holder.valid());
  int const held = WaitSetOrExit(holder, name + "_held");
  if (held != 0) holder.Kill();
  ASSERT_EQ(0, held) << "the " << (holder_is_other ? kOtherBits : kBits)
                     << "-bit holder did not take the lock: " << Explain(held);

  std::string mine;
  std::thread waiter_thread;
  ipcb::proc::Child waiter;
  if (holder_is_other) {
    waiter_thread = std::thread([&] { mine = bitness::TableWaiter(name, 5, 3); });
  } else {
    waiter = Start(OtherPeer(), {"table-wait", name, "5", "3"});
  }
  // The waiter is blocked on the mutex (or about to be) when the holder dies.
  int const waiting = holder_is_other ? 0 : WaitSetOrExit(waiter, name + "_waiting");
  if (holder_is_other) {
    EXPECT_TRUE(ipcb::test::WaitUntil([&] {
      ipcb::os::Handle h = ipcb::os::OpenEventObject((name + "_waiting").c_str());
      if (h != nullptr) ipcb::os::CloseObject(h);
      return h != nullptr;
    }));
  }
  ipcb::proc::SleepMs(50);
  ASSERT_TRUE(holder.Kill());
  // The killed holder's event goes with it (Linux: its orphaned file is removed by this look).
  EXPECT_FALSE(ipcb::test::ObjectExists(name + "_held"));
  if (holder_is_other) {
    waiter_thread.join();
    EXPECT_EQ("", mine) << "this " << kBits << "-bit waiter";
  } else {
    int const code = ipcb::test::WaitExit(waiter, kPeerWaitMs);
    EXPECT_EQ(0, waiting) << Explain(waiting);
    EXPECT_EQ(0, code) << "the " << kOtherBits << "-bit waiter: " << Explain(code);
  }
  // The repaired table, as this side sees it under the lock (the count is read without it).
  ASSERT_TRUE(table.Lock());
  EXPECT_EQ(3u, table.GetNumberOfItems());
  bitness::TableItem item{};
  EXPECT_FALSE(table.GetItem(5, &item));
  table.Unlock();
}

std::string AbandonName(::testing::TestParamInfo<Abandon> const& info) {
  return info.param.holder_is_other ? "OtherBitnessHolder" : "OwnBitnessHolder";
}

INSTANTIATE_TEST_SUITE_P(Holders, Abandonment, ::testing::Values(Abandon{true}, Abandon{false}),
                         AbandonName);

}  // namespace
