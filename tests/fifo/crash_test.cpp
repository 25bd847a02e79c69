// A FIFO peer killed at any point: the survivors are served again within their time-out, never
// get a torn element, and every committed element is either delivered or counted as lost.
//
// Elements are 64 KiB, every word derived from the element's sequence number, so a torn element
// shows; the writer publishes how many elements its returned Pushes committed in a small
// mapping of its own, which outlives it because the parent holds it too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ipcblocks/fifo.h"
#include "ipcblocks/os.h"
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

using F = CCircularFifo;
constexpr uint32_t kCapacity = 256;
constexpr uint32_t kElement = 64 * 1024;  // a 16 MiB ring
constexpr uint32_t kBatch = 32;           // 2 MiB per Push and per Pop
constexpr uint32_t kWords = kElement / 4;
constexpr unsigned long kTimeout = 5000;
// Sequence numbers from here on belong to a victim that writes too.
constexpr uint32_t kForeign = 0x800000;

char* C(std::string const& s) { return const_cast<char*>(s.c_str()); }

uint32_t WordOf(uint32_t seq, uint32_t i) { return seq ^ (i * 0x9E3779B9u) ^ 0x5A5A5A5Au; }

void Stamp(unsigned char* element, uint32_t seq) {
  uint32_t* w = reinterpret_cast<uint32_t*>(element);
  for (uint32_t i = 0; i < kWords; ++i) w[i] = WordOf(seq, i);
}

// The element's sequence number, or -1 when any word disagrees with it (torn).
int64_t SeqOf(unsigned char const* element) {
  uint32_t const* w = reinterpret_cast<uint32_t const*>(element);
  uint32_t const seq = w[0] ^ 0x5A5A5A5Au;
  for (uint32_t i = 1; i < kWords; ++i) {
    if (w[i] != WordOf(seq, i)) return -1;
  }
  return seq;
}

// A one-word mapping: how many elements the writer's returned Pushes committed.
struct Counter {
  explicit Counter(std::string const& name)
      : mapping(os::CreateMappingObject((name + "_committed").c_str(), 4)),
        word(static_cast<uint32_t*>(os::MapView(mapping, os::kFileMapAllAccess))) {}
  ~Counter() {
    if (word) os::UnmapView(word);
    if (mapping) os::CloseObject(mapping);
  }
  uint32_t Get() const { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
  void Set(uint32_t v) { __atomic_store_n(word, v, __ATOMIC_RELEASE); }
  os::Handle mapping;
  uint32_t* word;
};

// Where the lock's holder record sits in the region (docs/layouts.md).
uint64_t RecordOffset() { return ((20 + uint64_t{kCapacity} * kElement + 7) & ~uint64_t{7}) + 8; }

bool LeftUnrecorded(std::string const& name) {
  return ipcb::test::LockLeftUnrecorded(name + "_IPCFIFO_Sem", name + "_IPCFIFO_ShareMem",
                                        RecordOffset());
}

// What a reader saw: every delivered sequence number must be intact and rising.
struct Seen {
  uint64_t delivered = 0;
  uint64_t below = 0;  // delivered with a sequence number below a limit set afterwards
  std::vector<uint32_t> seqs;
  int torn = 0;
  int foreign = 0;  // intact elements of the victim's own writes
  int out_of_order = 0;
  int timeouts = 0;
  int overruns = 0;
  int64_t last = -1;

  void Take(unsigned char const* buffer, unsigned long n) {
    for (unsigned long i = 0; i < n; ++i) {
      int64_t const seq = SeqOf(buffer + static_cast<size_t>(i) * kElement);
      if (seq < 0) {
        ++torn;
        continue;
      }
      if (seq >= kForeign) {
        ++foreign;
        continue;
      }
      if (seq <= last) ++out_of_order;
      last = seq;
      seqs.push_back(static_cast<uint32_t>(seq));
      ++delivered;
    }
  }
  // One Pop; false when the ring was empty.
  bool PopOnce(CIPCCircularFifo& f, std::vector<unsigned char>& buffer) {
    unsigned long n = 0;
    unsigned long const r = f.Pop(buffer.data(), kBatch, &n);
    unsigned long const code = f.GetLastError(nullptr, 0);
    Take(buffer.data(), n);
    if (r == 0 && code == F::FIFO_ERR_TIMEOUT) ++timeouts;
    if (r == 0 && code == F::FIFO_ERR_OVERRUN) ++overruns;
    return n > 0 || (r == 0 && code != F::FIFO_ERR_EMPTY);
  }
  // Bounded: a ring that keeps timing out must fail the check, not hang it.
  void Drain(CIPCCircularFifo& f, std::vector<unsigned char>& buffer) {
    for (int i = 0; i < 64 && PopOnce(f, buffer); ++i) {
    }
  }
};

}  // namespace

IPCB_CHILD_ROLE(fifo_pusher) {
  CIPCCircularFifo f(C(args[0]), kTimeout);
  Counter committed(args[0]);
  std::vector<unsigned char> batch(static_cast<size_t>(kBatch) * kElement);
  uint32_t seq = 0;
  for (bool first = true;; first = false) {
    for (uint32_t i = 0; i < kBatch; ++i) Stamp(&batch[static_cast<size_t>(i) * kElement], seq + i);
    f.Push(batch.data(), kBatch);
    seq += kBatch;
    committed.Set(seq);
    if (first) SignalBusy(args);
  }
}

IPCB_CHILD_ROLE(fifo_popper) {
  CIPCCircularFifo f(C(args[0]), kTimeout);
  std::vector<unsigned char> buffer(static_cast<size_t>(kBatch) * kElement);
  SignalBusy(args);
  for (;;) {
    unsigned long n = 0;
    if (f.WaitForData(100)) f.Pop(buffer.data(), kBatch, &n);
  }
}

IPCB_CHILD_ROLE(fifo_resetter) {
  CIPCCircularFifo f(C(args[0]), kTimeout);
  std::vector<unsigned char> batch(static_cast<size_t>(kBatch) * kElement);
  for (uint32_t i = 0; i < kBatch; ++i)
    Stamp(&batch[static_cast<size_t>(i) * kElement], kForeign + i);
  SignalBusy(args);
  for (;;) {
    f.Push(batch.data(), kBatch);
    f.Reset();
  }
}

IPCB_CHILD_ROLE(fifo_cycler) {
  std::vector<unsigned char> one(kElement);
  Stamp(one.data(), 7);
  for (bool first = true;; first = false) {
    try {
      CIPCCircularFifo f(kCapacity, kElement, C(args[0]), kTimeout);
      f.Push(one.data(), 1);
    } catch (unsigned long) {
    }
    if (first) SignalBusy(args);
  }
}

// The reader's Pops run while the writer is killed: it may be the one that takes the lock over.
TEST(FifoCrash, KilledWriterLosesOnlyWhatIsReportedAndTearsNothing) {
  KillCampaign c;
  c.label = "push";
  c.trials = 60;
  c.max_pause_us = 30000;
  std::unique_ptr<CIPCCircularFifo> fifo;
  std::unique_ptr<Counter> committed;
  std::unique_ptr<std::thread> reader;
  std::atomic<bool> stop{false};
  Seen seen;
  std::vector<unsigned char> buffer(static_cast<size_t>(kBatch) * kElement);
  c.start = [&](KillTrial const& t) {
    fifo.reset(new CIPCCircularFifo(kCapacity, kElement, C(t.name), kTimeout));
    committed.reset(new Counter(t.name));
    seen = Seen();
    stop = false;
    auto child = SpawnBusy("fifo_pusher", {t.name});
    reader.reset(new std::thread([&] {
      while (!stop) {
        if (!seen.PopOnce(*fifo, buffer)) fifo->WaitForData(5);
      }
    }));
    return child;
  };
  int window_hits = 0;
  c.check = [&](KillTrial const& t) {
    stop = true;
    reader->join();
    unsigned long count = 0;
    if (fifo->GetNbElements(&count) != 1 && LeftUnrecorded(t.name)) {
      ++window_hits;
      fifo.reset();
      committed.reset();
      EXPECT_TRUE(BlockGone(BlockKind::kFifo, t.name));
      return;
    }
    seen.Drain(*fifo, buffer);
    uint32_t const made = committed->Get();
    uint64_t below = 0;
    for (uint32_t s : seen.seqs) below += s < made ? 1 : 0;
    EXPECT_EQ(0, seen.torn);
    EXPECT_EQ(0, seen.out_of_order);
    EXPECT_EQ(0, seen.timeouts);
    // Each committed element arrived or was counted lost; the dead Push's own may have arrived.
    EXPECT_EQ(uint64_t{made}, below + fifo->GetLostCount());
    EXPECT_LE(seen.delivered - below, uint64_t{kBatch});
    if (fifo->GetLostCount() > 0) {
      EXPECT_GT(seen.overruns, 0);
    }
    // Served again: a Push and a Pop of this process.
    std::vector<unsigned char> one(kElement);
    Stamp(one.data(), 0xFFFFFFu);
    EXPECT_EQ(1UL, fifo->Push(one.data(), 1));
    unsigned long n = 0;
    fifo->Pop(buffer.data(), kBatch, &n);
    EXPECT_EQ(1UL, n);
    EXPECT_EQ(0xFFFFFF, SeqOf(buffer.data()));
    fifo.reset();
    committed.reset();
    EXPECT_TRUE(BlockGone(BlockKind::kFifo, t.name));
  };
  ipcb::test::RunKillCampaign(c);
  ipcb::test::ReportWindowHits("push", window_hits);
}

TEST(FifoCrash, KilledReaderOrResetterLeavesAServedRing) {
  struct Row {
    char const* role;
    int trials;
  };
  Row const rows[] = {{"fifo_popper", 40}, {"fifo_resetter", 40}};
  for (Row const& row : rows) {
    KillCampaign c;
    c.label = row.role;
    c.trials = row.trials;
    std::unique_ptr<CIPCCircularFifo> fifo;
    std::unique_ptr<std::thread> writer;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> pushed{0};
    int window_hits = 0;
    std::vector<unsigned char> buffer(static_cast<size_t>(kBatch) * kElement);
    c.start = [&](KillTrial const& t) {
      fifo.reset(new CIPCCircularFifo(kCapacity, kElement, C(t.name), kTimeout));
      stop = false;
      pushed = 0;
      auto child = SpawnBusy(row.role, {t.name});
      writer.reset(new std::thread([&] {
        // A second object: its Pushes wait for the lock like any peer's.
        CIPCCircularFifo w(C(t.name), kTimeout);
        std::vector<unsigned char> batch(static_cast<size_t>(kBatch) * kElement);
        while (!stop) {
          uint32_t const seq = pushed;
          for (uint32_t i = 0; i < kBatch; ++i)
            Stamp(&batch[static_cast<size_t>(i) * kElement], seq + i);
          w.Push(batch.data(), kBatch);
          pushed = seq + kBatch;
          ipcb::proc::SleepMs(1);
        }
      }));
      return child;
    };
    c.check = [&](KillTrial const& t) {
      stop = true;
      writer->join();
      unsigned long count = 0;
      bool const served = fifo->GetNbElements(&count) == 1;
      if (!served && LeftUnrecorded(t.name)) {
        ++window_hits;
        fifo.reset();
        EXPECT_TRUE(BlockGone(BlockKind::kFifo, t.name));
        return;
      }
      EXPECT_TRUE(served) << "the lock was not taken over";
      EXPECT_LE(count, kCapacity);
      Seen seen;
      seen.Drain(*fifo, buffer);
      EXPECT_EQ(0, seen.torn);
      EXPECT_EQ(0, seen.out_of_order);
      EXPECT_EQ(0, seen.timeouts);
      EXPECT_LE(seen.delivered, uint64_t{pushed});
      fifo.reset();
      EXPECT_TRUE(BlockGone(BlockKind::kFifo, t.name));
    };
    ipcb::test::RunKillCampaign(c);
    ipcb::test::ReportWindowHits(row.role, window_hits);
  }
}

// Creators and destroyers killed half-way: a later constructor always gets a working FIFO, and
// nothing is left once the last holder is gone.
TEST(FifoCrash, KilledCreatorOrDestroyerNeverBricksTheName) {
  KillCampaign c;
  c.label = "create/destroy";
  c.trials = 60;
  c.max_pause_us = 5000;
  std::string name;
  c.start = [&](KillTrial const& t) {
    name = t.name;
    return SpawnBusy("fifo_cycler", {t.name});
  };
  c.check = [&](KillTrial const&) {
    unsigned long thrown = 0;
    // Windows: a creator killed between making its lock and writing the holder record leaves a
    // lock held by nobody recorded; the peers' handles close after their time-out, and a new
    // attempt starts afresh (docs/recovery.md).
    int const attempts = ipcb::proc::IsWindows() ? 3 : 1;
    for (int a = 0; a < attempts; ++a) {
      try {
        CIPCCircularFifo f(kCapacity, kElement, C(name), 2000);
        std::vector<unsigned char> one(kElement);
        Stamp(one.data(), 3);
        EXPECT_EQ(1UL, f.Push(one.data(), 1));
        unsigned long n = 0;
        std::vector<unsigned char> out(static_cast<size_t>(kBatch) * kElement);
        f.Pop(out.data(), kBatch, &n);
        EXPECT_GE(n, 1UL);
        for (unsigned long i = 0; i < n; ++i) EXPECT_GE(SeqOf(&out[i * kElement]), 0);
        thrown = 0;
        break;
      } catch (unsigned long code) {
        thrown = code;
      }
    }
    EXPECT_EQ(0UL, thrown);
    EXPECT_TRUE(BlockGone(BlockKind::kFifo, name));
  };
  ipcb::test::RunKillCampaign(c);
}
