// CXSharedMemObject: a writer process killed at a random instruction, many times over.
//
// One harness, one row per kind of change. A child process (this program with --child=churn)
// changes large items in a loop, each item carrying a checksum; the test kills it after a random
// delay and then, as the survivor, checks what the next Lock serves: the lock itself (within
// the table's time-out), every used item whole, the count equal to the used slots, and the
// journal settled. Once the last holder is gone no kernel object of the table is left.
//
// IPCB_KILL_TRIALS=N runs N kills per row instead of the default.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipcblocks/itemtable.h"
#include "ipcblocks/os.h"
#include "itemtable/table_support.h"
#include "proc/process.h"
#include "support/child.h"
#include "support/kill.h"

namespace {

using ipcb::test::MappingExists;
using ipcb::test::MappingName;
using ipcb::test::MutexExists;
using ipcb::test::MutexName;
using ipcb::test::NameBuf;
using ipcb::test::RawRegion;
using ipcb::test::UniqueName;
namespace os = ipcb::os;
namespace proc = ipcb::proc;
using T = CXSharedMemObject;

constexpr uint32_t kSlots = 8;
constexpr uint32_t kItemWords = 32 * 1024;  // 128 KiB items: a copy takes long enough to be hit
constexpr uint32_t kItemSize = kItemWords * 4;
constexpr uint32_t kVariants = 3;
constexpr unsigned long kLockTimeoutMs = 10000;

// ---- Items ----
//
// Word 0: a sequence number unique to the write; word 1: the body variant; words 2 .. n-2: the
// variant's body; word n-1: the sum of Mix(i, word i) over the others. Every word enters the sum
// on its own, so a writer restamps words 0 and n-1 of a prepared body without touching the
// rest, while any mix of two different items fails the check.

uint32_t Mix(uint32_t i, uint32_t w) {
  uint32_t h = w * 0x9E3779B1u + i * 0x85EBCA77u + 0x165667B1u;
  h ^= h >> 15;
  h *= 0xC2B2AE3Du;
  h ^= h >> 13;
  return h;
}

uint32_t WordAt(unsigned char const* item, uint32_t i) {
  uint32_t w;
  std::memcpy(&w, item + 4 * size_t{i}, 4);
  return w;
}

void SetWordAt(unsigned char* item, uint32_t i, uint32_t w) {
  std::memcpy(item + 4 * size_t{i}, &w, 4);
}

bool Intact(unsigned char const* item) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i + 1 < kItemWords; ++i) sum += Mix(i, WordAt(item, i));
  return sum == WordAt(item, kItemWords - 1) && WordAt(item, 1) < kVariants;
}

// A body variant with its checksum over words 1 .. n-2, ready to be stamped.
class Variant {
 public:
  explicit Variant(uint32_t id) : bytes_(kItemSize) {
    uint32_t x = 0x2545F491u * (id + 1);
    SetWordAt(bytes_.data(), 1, id);
    for (uint32_t i = 2; i + 1 < kItemWords; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      SetWordAt(bytes_.data(), i, x);
    }
    for (uint32_t i = 1; i + 1 < kItemWords; ++i) body_sum_ += Mix(i, WordAt(bytes_.data(), i));
  }
  // The item of this variant with sequence number `seq`, in place.
  unsigned char* Stamp(uint32_t seq) {
    SetWordAt(bytes_.data(), 0, seq);
    SetWordAt(bytes_.data(), kItemWords - 1, body_sum_ + Mix(0, seq));
    return bytes_.data();
  }

 private:
  std::vector<unsigned char> bytes_;
  uint32_t body_sum_ = 0;
};

// ---- The rows ----

enum class Churn {
  kSetByPosition,   // table full; SetItem(item, position)
  kSetByValue,      // table full; SetItem(new, old)
  kAddRemove,       // AddItem and RemoveItem(position) at random
  kAddRemoveValue,  // AddItem and RemoveItem(value) at random
  kFillReset,       // AddItem until full, then ResetAll
};

struct KillRow {
  char const* label;
  Churn churn;
  bool prefill;  // the test fills every slot before the first child
};

KillRow const kRows[] = {
    {"set_item", Churn::kSetByPosition, true},
    {"set_item_by_value", Churn::kSetByValue, true},
    {"add_and_remove_item", Churn::kAddRemove, false},
    {"add_and_remove_item_by_value", Churn::kAddRemoveValue, false},
    {"add_item_and_reset_all", Churn::kFillReset, false},
};

// ---- The child ----

// What the child knows of a used slot: the variant and sequence number of its item.
struct Held {
  bool used = false;
  uint32_t variant = 0;
  uint32_t seq = 0;
};

KillRow const* RowNamed(std::string const& label) {
  for (KillRow const& r : kRows)
    if (label == r.label) return &r;
  return nullptr;
}

// args: table name, row label, seed, ready event. Learns the table, changes it without end,
// sets the event once after its first change; only a kill ends it. Exit code 100+ on a fault.
IPCB_CHILD_ROLE(churn) {
  NameBuf n(args[0]);
  KillRow const* const row = RowNamed(args[1]);
  if (row == nullptr) return 100;
  Churn const churn = row->churn;
  uint32_t rng = static_cast<uint32_t>(std::strtoul(args[2].c_str(), nullptr, 0)) | 1u;
  auto next = [&rng] {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng;
  };
  unsigned long rc = 0;
  T t(n.get(), kLockTimeoutMs, &rc);
  if (rc != T::SMO_ERR_OK) return 101;
  std::vector<std::unique_ptr<Variant>> variants;
  for (uint32_t v = 0; v < kVariants; ++v) variants.push_back(std::make_unique<Variant>(v));
  Held held[kSlots];
  std::vector<unsigned char> probe(kItemSize);
  for (uint32_t p = 0; p < kSlots; ++p) {
    if (t.GetItem(p, probe.data()) != 1) continue;
    if (!Intact(probe.data())) return 102;
    held[p] = Held{true, WordAt(probe.data(), 1), WordAt(probe.data(), 0)};
  }
  uint32_t seq = next() & 0xFFFF0000u;
  os::Handle ready = os::OpenEventObject(args[3].c_str());
  if (!ready) return 103;
  auto other_variant = [&](uint32_t v) { return (v + 1 + next() % (kVariants - 1)) % kVariants; };
  for (unsigned long round = 0;; ++round) {
    ++seq;
    uint32_t used = 0;
    for (Held const& h : held) used += h.used;
    uint32_t const p = next() % kSlots;
    switch (churn) {
      case Churn::kSetByPosition: {
        if (!held[p].used) return 110;
        uint32_t const v = other_variant(held[p].variant);
        if (t.SetItem(variants[v]->Stamp(seq), static_cast<unsigned long>(p)) != 1) return 111;
        held[p] = Held{true, v, seq};
        break;
      }
      case Churn::kSetByValue: {
        if (!held[p].used) return 120;
        uint32_t const v = other_variant(held[p].variant);
        unsigned char* const old_item = variants[held[p].variant]->Stamp(held[p].seq);
        if (t.SetItem(variants[v]->Stamp(seq), static_cast<void*>(old_item)) != 1) return 121;
        held[p] = Held{true, v, seq};
        break;
      }
      case Churn::kAddRemove:
      case Churn::kAddRemoveValue: {
        bool const add = used == 0 || (used < kSlots && next() % 2 == 0);
        if (add) {
          uint32_t const v = next() % kVariants;
          unsigned long pos = kSlots;
          if (t.AddItem(variants[v]->Stamp(seq), &pos) != 1 || pos >= kSlots || held[pos].used)
            return 130;
          held[pos] = Held{true, v, seq};
        } else {
          uint32_t q = p;
          while (!held[q].used) q = (q + 1) % kSlots;
          unsigned long const ok =
              churn == Churn::kAddRemove
                  ? t.RemoveItem(static_cast<unsigned long>(q))
                  : t.RemoveItem(static_cast<void*>(variants[held[q].variant]->Stamp(held[q].seq)));
          if (ok != 1) return 131;
          held[q] = Held{};
        }
        break;
      }
      case Churn::kFillReset: {
        if (used == kSlots) {
          if (t.ResetAll() != 1) return 140;
          for (Held& h : held) h = Held{};
        } else {
          uint32_t const v = next() % kVariants;
          unsigned long pos = kSlots;
          if (t.AddItem(variants[v]->Stamp(seq), &pos) != 1 || pos >= kSlots) return 141;
          held[pos] = Held{true, v, seq};
        }
        break;
      }
    }
    if (round == 0) os::SetEventObject(ready);
  }
}

// ---- The campaign ----

class KillWriter : public ::testing::TestWithParam<KillRow> {};

TEST_P(KillWriter, SurvivorGetsWholeItemsAndAConsistentTable) {
  KillRow const& row = GetParam();
  std::string const name = UniqueName("kill");
  NameBuf n(name);
  unsigned long rc = 0;
  auto t = std::make_unique<T>(n.get(), kLockTimeoutMs, 0x4B, kSlots, kItemSize, &rc);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  if (row.prefill) {
    for (uint32_t p = 0; p < kSlots; ++p) {
      Variant v(p % kVariants);
      ASSERT_EQ(1UL, t->AddItem(v.Stamp(p), nullptr));
    }
  }
  auto raw_view = std::make_unique<RawRegion>(name);
  RawRegion& raw = *raw_view;
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(SharedMemJournal::kMagic, raw.JournalWord(offsetof(SharedMemJournal, dwMagic)));
  uint32_t rng = 0x9E3779B9u ^ (proc::CurrentProcessId() << 8) ^ row.label[0];
  auto next = [&rng] {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng;
  };
  std::vector<unsigned char> item(t->GetItemSize());
  ipcb::test::KillCampaign c;
  c.label = row.label;
  c.trials = 40;
  c.max_pause_us = 5000;
  c.start = [&](ipcb::test::KillTrial const&) {
    return ipcb::test::SpawnBusy("churn", {name, row.label, std::to_string(next())});
  };
  c.check = [&](ipcb::test::KillTrial const&) {
    ASSERT_EQ(1UL, t->Lock()) << "not served within " << kLockTimeoutMs << " ms";
    EXPECT_EQ(SharedMemJournal::kIdle, raw.JournalWord(offsetof(SharedMemJournal, dwState)));
    uint32_t used = 0;
    for (uint32_t p = 0; p < kSlots; ++p) {
      unsigned char const b = raw.Slots()[p];
      ASSERT_LE(b, 1) << "slot " << p;
      used += b;
      if (b == 0) continue;
      ASSERT_EQ(1UL, t->GetItem(p, item.data()));
      EXPECT_TRUE(Intact(item.data())) << "torn item at slot " << p;
    }
    EXPECT_EQ(used, raw.Count());
    EXPECT_EQ(used, t->GetNumberOfItems());
    if (row.prefill) {
      EXPECT_EQ(kSlots, used);
    }
    if (row.churn == Churn::kFillReset) {
      // AddItem fills from slot 0 and ResetAll frees all at once: the used slots are a prefix.
      for (uint32_t p = 0; p < used; ++p) EXPECT_EQ(1, raw.Slots()[p]) << "slot " << p;
    }
    EXPECT_NE(0UL, t->Unlock());
  };
  ipcb::test::RunKillCampaign(c);
  unsigned const trials = static_cast<unsigned>(ipcb::test::KillTrials(c.trials));
  std::printf("[ kill     ] %s: %u kills, %u changes undone or finished from the journal\n",
              row.label, trials, raw.JournalWord(offsetof(SharedMemJournal, dwRepairs)));
  raw_view.reset();
  t.reset();
  EXPECT_FALSE(MutexExists(MutexName(name)));
  EXPECT_FALSE(MappingExists(MappingName(name)));
}

INSTANTIATE_TEST_SUITE_P(Changes, KillWriter, ::testing::ValuesIn(kRows),
                         [](::testing::TestParamInfo<KillRow> const& p) {
                           return std::string(p.param.label);
                         });

}  // namespace
