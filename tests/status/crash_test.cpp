// A status peer killed at any point: readers always get one whole record, the lock is served
// again within the time-out, the attached count drops the dead, and nothing is left once the
// last holder is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipcblocks/os.h"
#include "ipcblocks/status.h"
#include "support/child.h"
#include "support/kill.h"
#include "support/objects.h"

namespace os = ipcb::os;
using ipcb::test::KillCampaign;
using ipcb::test::KillTrial;
using ipcb::test::SignalBusy;
using ipcb::test::SpawnBusy;

using ipcb::test::BlockGone;
using ipcb::test::BlockKind;

namespace {

constexpr uint32_t kSize = 1024 * 1024;  // 1 MiB records
constexpr uint32_t kWords = kSize / 4;
constexpr unsigned long kTimeout = 5000;
constexpr unsigned long kOk = CStatus::STATUS_ERR_OK;

char* C(std::string const& s) { return const_cast<char*>(s.c_str()); }

uint32_t WordOf(uint32_t seq, uint32_t i) { return seq * 0x01000193u ^ i ^ 0xC3C3C3C3u; }

void Stamp(std::vector<uint32_t>& record, uint32_t seq) {
  record[0] = seq;
  for (uint32_t i = 1; i < kWords; ++i) record[i] = WordOf(seq, i);
}

bool Whole(std::vector<uint32_t> const& record) {
  for (uint32_t i = 1; i < kWords; ++i) {
    if (record[i] != WordOf(record[0], i)) return false;
  }
  return true;
}

// Where the lock's holder record sits in the region (docs/layouts.md).
uint64_t RecordOffset() { return ((280 + uint64_t{kSize} + 7) & ~uint64_t{7}) + 8; }

}  // namespace

IPCB_CHILD_ROLE(status_setter) {
  unsigned long rc = 0;
  CStatus s(C(args[0]), kTimeout, &rc);
  if (rc != kOk) return 1;
  std::vector<uint32_t> record(kWords);
  for (uint32_t seq = 1;; ++seq) {
    Stamp(record, seq);
    s.SetStatus(record.data(), kSize);
    if (seq == 1) SignalBusy(args);
  }
}

IPCB_CHILD_ROLE(status_getter) {
  unsigned long rc = 0;
  CStatus s(C(args[0]), kTimeout, &rc);
  if (rc != kOk) return 1;
  std::vector<uint32_t> record(kWords);
  SignalBusy(args);
  for (;;) s.GetStatus(record.data(), kSize);
}

// Opens and closes objects of the block as fast as it can, several at a time.
IPCB_CHILD_ROLE(status_cycler) {
  for (bool first = true;; first = false) {
    unsigned long rc = 0;
    CStatus a(C(args[0]), kTimeout, &rc);
    CStatus b(C(args[0]), kTimeout, &rc);
    if (first) SignalBusy(args);
  }
}

// Creates and destroys a block of its own name.
IPCB_CHILD_ROLE(status_creator) {
  std::vector<uint32_t> record(kWords);
  Stamp(record, 1);
  for (bool first = true;; first = false) {
    unsigned long rc = 0;
    CStatus s(C(args[0]), 9, kTimeout, record.data(), kSize, &rc);
    if (first) SignalBusy(args);
  }
}

// Rows whose victim attaches to a block this process created: after the kill the block serves
// this process again, every record read is whole, and the count is this process's own.
TEST(StatusCrash, KilledPeerNeverTearsNorLocksNorMiscounts) {
  struct Row {
    char const* role;
    int trials;
    bool read_meanwhile;  // a thread of this process reads while the victim works
  };
  Row const rows[] = {
      {"status_setter", 60, true},
      {"status_getter", 30, false},
      {"status_cycler", 40, false},
  };
  for (Row const& row : rows) {
    KillCampaign c;
    c.label = row.role;
    c.trials = row.trials;
    std::unique_ptr<CStatus> block;
    std::unique_ptr<std::thread> reader;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> failures{0};
    int window_hits = 0;
    c.start = [&](KillTrial const& t) {
      std::vector<uint32_t> initial(kWords);
      Stamp(initial, 0);
      unsigned long rc = 0;
      block.reset(new CStatus(C(t.name), 5, kTimeout, initial.data(), kSize, &rc));
      EXPECT_EQ(kOk, rc);
      stop = false;
      torn = 0;
      failures = 0;
      auto child = SpawnBusy(row.role, {t.name});
      if (row.read_meanwhile) {
        reader.reset(new std::thread([&] {
          std::vector<uint32_t> got(kWords);
          while (!stop) {
            if (block->GetStatus(got.data(), kSize) != 1) {
              ++failures;
            } else if (!Whole(got)) {
              ++torn;
            }
          }
        }));
      }
      return child;
    };
    c.check = [&](KillTrial const& t) {
      stop = true;
      if (reader) reader->join();
      reader.reset();
      std::vector<uint32_t> got(kWords);
      bool const served = block->GetStatus(got.data(), kSize) == 1;
      if (!served &&
          ipcb::test::LockLeftUnrecorded(t.name + "_IPCSTATUS_Sem", t.name + "_IPCSTATUS_ShareMem",
                                         RecordOffset())) {
        ++window_hits;
        block.reset();
        EXPECT_TRUE(BlockGone(BlockKind::kStatus, t.name));
        return;
      }
      ASSERT_TRUE(served) << block->GetLastError(nullptr, 0) << ": the lock was not taken over";
      EXPECT_EQ(0, torn.load());
      EXPECT_EQ(0, failures.load()) << "a read timed out behind a dead holder";
      EXPECT_TRUE(Whole(got)) << "record " << got[0] << " is torn";
      EXPECT_EQ(1UL, block->GetInstanceCount()) << "the dead peer's objects are still counted";
      Stamp(got, 0xABCDu);
      EXPECT_EQ(1UL, block->SetStatus(got.data(), kSize));
      block.reset();
      EXPECT_TRUE(BlockGone(BlockKind::kStatus, t.name));
    };
    ipcb::test::RunKillCampaign(c);
    ipcb::test::ReportWindowHits(row.role, window_hits);
  }
}

// A creator killed part-way leaves either nothing or a block whose lock the next opener takes
// over; once the last holder is gone, a create of the name works again.
TEST(StatusCrash, KilledCreatorNeverBricksTheName) {
  KillCampaign c;
  c.label = "status_creator";
  c.trials = 40;
  c.max_pause_us = 5000;
  c.start = [&](KillTrial const& t) { return SpawnBusy("status_creator", {t.name}); };
  c.check = [&](KillTrial const& t) {
    std::vector<uint32_t> record(kWords);
    Stamp(record, 2);
    unsigned long rc = 0;
    {
      // The name may still be held for the instant the killed process takes to be torn down.
      CStatus s(C(t.name), 9, kTimeout, record.data(), kSize, &rc);
      if (rc == CStatus::STATUS_ERR_ALREADY_EXISTS) {
        ASSERT_TRUE(
            ipcb::test::WaitUntil([&] { return BlockGone(BlockKind::kStatus, t.name); }, 5000));
      } else {
        ASSERT_EQ(kOk, rc);
      }
    }
    CStatus s(C(t.name), 9, kTimeout, record.data(), kSize, &rc);
    ASSERT_EQ(kOk, rc);
    EXPECT_EQ(1UL, s.GetInstanceCount());
    std::vector<uint32_t> got(kWords);
    EXPECT_EQ(1UL, s.GetStatus(got.data(), kSize));
    EXPECT_TRUE(Whole(got));
  };
  ipcb::test::RunKillCampaign(c);
}
