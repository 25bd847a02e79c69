// CXSharedMemObject across processes: items, instance counts, a table that outlives its creator,
// a process killed while holding the lock, and a multi-process stress test with checksums.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipcblocks/itemtable.h"
#include "ipcblocks/os.h"
#include "itemtable/table_support.h"
#include "proc/process.h"
#include "support/child.h"

namespace {

using ipcb::test::NameBuf;
using ipcb::test::RawRegion;
using ipcb::test::UniqueName;
namespace os = ipcb::os;
namespace proc = ipcb::proc;
using T = CXSharedMemObject;

unsigned long Num(std::string const& s) { return std::strtoul(s.c_str(), nullptr, 0); }

bool SetNamedEvent(std::string const& name) {
  os::Handle h = os::OpenEventObject(name.c_str());
  if (!h) return false;
  bool const ok = os::SetEventObject(h);
  os::CloseObject(h);
  return ok;
}

bool WaitNamedEvent(std::string const& name, uint32_t timeout_ms) {
  os::Handle h = os::OpenEventObject(name.c_str());
  if (!h) return false;
  bool const ok = os::WaitForObject(h, timeout_ms) == os::kWaitObject0;
  os::CloseObject(h);
  return ok;
}

// An event owned by the test, manual-reset, that children open by name.
class Event {
 public:
  explicit Event(std::string name) : name_(std::move(name)) {
    h_ = os::CreateEventObject(name_.c_str(), true, false);
  }
  ~Event() { os::CloseObject(h_); }
  std::string const& name() const { return name_; }
  bool Wait(uint32_t ms) { return os::WaitForObject(h_, ms) == os::kWaitObject0; }
  void Set() { os::SetEventObject(h_); }

 private:
  std::string name_;
  os::Handle h_;
};

// ---- Items with checksums, as the stress test writes them ----

struct Rec {
  uint32_t owner;
  uint32_t seq;
  uint32_t salt;
  uint32_t check;
};
static_assert(sizeof(Rec) == 16, "16-byte items");

uint32_t Check(uint32_t owner, uint32_t seq, uint32_t salt) {
  return (owner * 0x9E3779B1u) ^ (seq * 0x85EBCA77u) ^ (salt * 0xC2B2AE3Du) ^ 0x5A5A5A5Au;
}
Rec MakeRec(uint32_t owner, uint32_t seq, uint32_t salt) {
  return Rec{owner, seq, salt, Check(owner, seq, salt)};
}
bool Intact(Rec const& r) { return r.check == Check(r.owner, r.seq, r.salt); }

// Under the caller's lock: every used slot holds an intact item and the count matches.
bool TableConsistent(T& t, std::string* why) {
  unsigned long used = 0;
  for (unsigned long p = 0; p < t.GetMaxItems(); ++p) {
    Rec r;
    if (t.GetItem(p, &r) != 1) continue;
    ++used;
    if (!Intact(r)) {
      *why = "damaged item at " + std::to_string(p);
      return false;
    }
  }
  if (used != t.GetNumberOfItems()) {
    *why = "count " + std::to_string(t.GetNumberOfItems()) + " but " + std::to_string(used) +
           " used slots";
    return false;
  }
  return true;
}

// ---- Child roles ----

// Runs a role's `body` on the table `name`, opened with `timeout_ms`; exit 101 when the open
// fails.
template <typename Body>
int WithOpenedTable(std::string const& name, unsigned long timeout_ms, Body body) {
  NameBuf n(name);
  unsigned long rc = 0;
  T t(n.get(), timeout_ms, &rc);
  if (rc != T::SMO_ERR_OK) return 101;
  return body(t);
}

// args: table name, expected type, size, max, fill byte. Exit code: the position, or 100+.
IPCB_CHILD_ROLE(add_item) {
  return WithOpenedTable(args[0], 5000, [&](T& t) {
    if (t.GetItemType() != Num(args[1]) || t.GetItemSize() != Num(args[2]) ||
        t.GetMaxItems() != Num(args[3]))
      return 102;
    std::vector<unsigned char> item(t.GetItemSize(), static_cast<unsigned char>(Num(args[4])));
    unsigned long pos = 0;
    if (t.AddItem(item.data(), &pos) != 1) return 103;
    return static_cast<int>(pos);
  });
}

// args: table name, ready event, go event. Stays attached until told to go.
IPCB_CHILD_ROLE(stay_attached) {
  return WithOpenedTable(args[0], 5000, [&](T&) {
    if (!SetNamedEvent(args[1])) return 102;
    if (!WaitNamedEvent(args[2], 30000)) return 103;
    return 0;
  });
}

// args: table name, ready event, go event. Creates a table with one item, waits, leaves.
IPCB_CHILD_ROLE(create_and_leave) {
  NameBuf n(args[0]);
  unsigned long rc = 0;
  T t(n.get(), 5000, 0xC0DE, 8, sizeof(Rec), &rc);
  if (rc != T::SMO_ERR_OK) return 101;
  Rec r = MakeRec(7, 1, 2);
  unsigned long pos = 9;
  if (t.AddItem(&r, &pos) != 1 || pos != 0) return 102;
  r = MakeRec(7, 2, 3);
  if (t.AddItem(&r, &pos) != 1 || pos != 1) return 103;
  if (!SetNamedEvent(args[1])) return 104;
  if (!WaitNamedEvent(args[2], 30000)) return 105;
  return 0;
}

// args: table name, ready event. Takes the lock, starts a grouped operation, leaves the slot map
// as a death in the middle of AddItem and RemoveItem would, and waits to be killed.
IPCB_CHILD_ROLE(die_holding_lock) {
  return WithOpenedTable(args[0], 5000, [&](T& t) {
    if (t.Lock() != 1) return 102;
    Rec r = MakeRec(9, 9, 9);
    if (t.AddItem(&r, nullptr) != 1) return 103;  // slot 2, counted
    RawRegion raw(args[0]);
    if (!raw.ok()) return 104;
    std::memcpy(raw.Item(3), &r, sizeof r);
    raw.Slots()[3] = 1;  // AddItem cut short after the slot byte, before the count
    raw.Slots()[5] = 3;  // a byte no operation writes
    if (!SetNamedEvent(args[1])) return 105;
    for (;;) proc::SleepMs(1000);
  });
}

// args: table name, owner id, duration in ms, seed. Adds, changes and removes its own items at
// random; at every quiet point (its own Lock) checks the whole table. Exit code 0, or the step
// that found a fault.
IPCB_CHILD_ROLE(stress) {
  NameBuf n(args[0]);
  uint32_t const owner = static_cast<uint32_t>(Num(args[1]));
  uint64_t const end = proc::MonotonicMicros() + uint64_t{Num(args[2])} * 1000;
  uint32_t rng = static_cast<uint32_t>(Num(args[3])) | 1u;
  auto next = [&rng] {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng;
  };
  unsigned long rc = 0;
  T t(n.get(), 10000, &rc);
  if (rc != T::SMO_ERR_OK) return 101;
  std::map<unsigned long, Rec> mine;  // position -> what this process last wrote there
  uint32_t seq = 0;
  unsigned long ops = 0, full = 0;
  while (proc::MonotonicMicros() < end) {
    uint32_t const choice = next() % 100;
    ++seq;
    if (choice < 40 || mine.empty()) {
      Rec r = MakeRec(owner, seq, next());
      unsigned long pos = 0;
      if (t.AddItem(&r, &pos) == 1) {
        if (mine.count(pos)) return 110;  // a slot this process still owns was handed out
        mine[pos] = r;
      } else if (t.GetLastError(nullptr, 0) == T::SMO_ERR_FULL) {
        ++full;
      } else {
        return 111;
      }
    } else if (choice < 70) {
      // Grouped read-check-replace of one of its own items.
      auto it = mine.begin();
      std::advance(it, next() % mine.size());
      if (t.Lock() != 1) return 120;
      Rec r;
      if (t.GetItem(it->first, &r) != 1) return 121;
      if (std::memcmp(&r, &it->second, sizeof r) != 0) return 122;
      Rec nr = MakeRec(owner, seq, next());
      if (t.SetItem(&nr, it->first) != 1) return 123;
      if (t.Unlock() == 0) return 124;
      it->second = nr;
    } else if (choice < 85) {
      auto it = mine.begin();
      std::advance(it, next() % mine.size());
      if (t.RemoveItem(it->first) != 1) return 130;
      mine.erase(it);
    } else {
      // By value: the value is unique (owner and seq), so exactly its own slot goes.
      auto it = mine.begin();
      std::advance(it, next() % mine.size());
      Rec v = it->second;
      if (t.RemoveItem(static_cast<void*>(&v)) != 1) return 140;
      Rec probe;
      if (t.GetItem(it->first, &probe) == 1 && std::memcmp(&probe, &v, sizeof v) == 0) return 141;
      mine.erase(it);
    }
    if (++ops % 25 == 0) {
      if (t.Lock() != 1) return 150;
      std::string why;
      if (!TableConsistent(t, &why)) {
        std::fprintf(stderr, "stress %u: %s\n", owner, why.c_str());
        return 151;
      }
      for (auto const& kv : mine) {
        Rec r;
        if (t.GetItem(kv.first, &r) != 1 || std::memcmp(&r, &kv.second, sizeof r) != 0) return 152;
      }
      t.Unlock();
    }
  }
  std::fprintf(stderr, "stress %u: %lu operations, %lu full\n", owner, ops, full);
  return 0;
}

// ---- Tests ----

TEST(ItemTableProcesses, ItemAddedInOneProcessIsReadInAnother) {
  std::string const name = UniqueName("xproc");
  NameBuf n(name);
  unsigned long rc = 0;
  T t(n.get(), 5000, 0x4242, 5, 13, &rc);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  unsigned char first[13];
  std::memset(first, 1, sizeof first);
  ASSERT_EQ(1UL, t.AddItem(first, nullptr));
  EXPECT_EQ(1, ipcb::test::RunRole("add_item", {name, "0x4242", "13", "5", "0xAB"}));
  unsigned char back[13] = {};
  ASSERT_EQ(1UL, t.GetItem(1, back));
  for (unsigned char b : back) EXPECT_EQ(0xAB, b);
  EXPECT_EQ(2UL, t.GetNumberOfItems());
  RawRegion raw(name);
  EXPECT_EQ(1u, raw.Instances());  // the child detached
}

TEST(ItemTableProcesses, InstancesOfACreatorAndTwoOpeners) {
  std::string const name = UniqueName("xcount");
  NameBuf n(name);
  unsigned long rc = 0;
  T t(n.get(), 5000, 1, 2, 3, &rc);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  Event ready1(name + "_r1"), ready2(name + "_r2"), go1(name + "_g1"), go2(name + "_g2");
  auto c1 = ipcb::test::SpawnRole("stay_attached", {name, ready1.name(), go1.name()});
  auto c2 = ipcb::test::SpawnRole("stay_attached", {name, ready2.name(), go2.name()});
  ASSERT_TRUE(ready1.Wait(30000));
  ASSERT_TRUE(ready2.Wait(30000));
  RawRegion raw(name);
  EXPECT_EQ(3u, raw.Instances());
  go1.Set();
  EXPECT_EQ(0, ipcb::test::WaitExit(c1));
  EXPECT_EQ(2u, raw.Instances());
  go2.Set();
  EXPECT_EQ(0, ipcb::test::WaitExit(c2));
  EXPECT_EQ(1u, raw.Instances());
}

TEST(ItemTableProcesses, TableOutlivesItsCreator) {
  std::string const name = UniqueName("xoutlive");
  Event ready(name + "_ready"), go(name + "_go");
  auto child = ipcb::test::SpawnRole("create_and_leave", {name, ready.name(), go.name()});
  ASSERT_TRUE(ready.Wait(30000));
  NameBuf n(name);
  unsigned long rc = 0;
  T t(n.get(), 5000, &rc);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  go.Set();
  ASSERT_EQ(0, ipcb::test::WaitExit(child));
  EXPECT_EQ(0xC0DEUL, t.GetItemType());
  EXPECT_EQ(2UL, t.GetNumberOfItems());
  Rec r;
  ASSERT_EQ(1UL, t.GetItem(1, &r));
  Rec const expected = MakeRec(7, 2, 3);
  EXPECT_EQ(0, std::memcmp(&expected, &r, sizeof r));
  RawRegion raw(name);
  EXPECT_EQ(1u, raw.Instances());
  // Still usable, and creating under the name is still refused.
  ASSERT_EQ(1UL, t.RemoveItem(0UL));
  T again(n.get(), 5000, 1, 1, 1, &rc);
  EXPECT_EQ(T::SMO_ERR_ALREADY_EXISTS, rc);
}

TEST(ItemTableProcesses, ProcessKilledHoldingTheLockLeavesARepairableTable) {
  std::string const name = UniqueName("xkill");
  NameBuf n(name);
  unsigned long rc = 0;
  T t(n.get(), 10000, 3, 8, sizeof(Rec), &rc);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  Rec a = MakeRec(1, 1, 1), b = MakeRec(1, 2, 2);
  ASSERT_EQ(1UL, t.AddItem(&a, nullptr));  // 0
  ASSERT_EQ(1UL, t.AddItem(&b, nullptr));  // 1
  T quick(n.get(), 0, &rc);
  ASSERT_EQ(T::SMO_ERR_OK, rc);

  Event ready(name + "_ready");
  auto child = ipcb::test::SpawnRole("die_holding_lock", {name, ready.name()});
  ASSERT_TRUE(ready.Wait(30000));
  // Held by another process: a time-out of 0 fails at once.
  EXPECT_EQ(0UL, quick.Lock());
  EXPECT_EQ(T::SMO_ERR_TIMEOUT, quick.GetLastError(nullptr, 0));
  EXPECT_EQ(0UL, quick.Unlock());
  ASSERT_TRUE(child.Kill());

  ASSERT_EQ(1UL, t.Lock());
  RawRegion raw(name);
  unsigned char const slots[8] = {1, 1, 1, 1, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(slots, raw.Slots(), 8));
  EXPECT_EQ(4u, raw.Count());
  std::string why;
  EXPECT_TRUE(TableConsistent(t, &why)) << why;
  EXPECT_NE(0UL, t.Unlock());

  // The next Lock is an ordinary one; opening works; the table keeps working.
  EXPECT_EQ(1UL, quick.Lock());
  EXPECT_NE(0UL, quick.Unlock());
  T late(n.get(), 5000, &rc);
  EXPECT_EQ(T::SMO_ERR_OK, rc);
  unsigned long pos = 99;
  ASSERT_EQ(1UL, late.AddItem(&a, &pos));
  EXPECT_EQ(4UL, pos);
  ASSERT_EQ(1UL, late.RemoveItem(3UL));
  EXPECT_EQ(4UL, late.GetNumberOfItems());
  ASSERT_EQ(1UL, t.Lock());
  EXPECT_TRUE(TableConsistent(t, &why)) << why;
  t.Unlock();
}

TEST(ItemTableProcesses, WaiterBlockedWhenTheHolderIsKilledGetsARepairedTable) {
  std::string const name = UniqueName("xkillwait");
  NameBuf n(name);
  unsigned long rc = 0;
  T t(n.get(), 30000, 3, 6, sizeof(Rec), &rc);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  Rec a = MakeRec(1, 1, 1);
  ASSERT_EQ(1UL, t.AddItem(&a, nullptr));
  ASSERT_EQ(1UL, t.AddItem(&a, nullptr));
  Event ready(name + "_ready");
  auto child = ipcb::test::SpawnRole("die_holding_lock", {name, ready.name()});
  ASSERT_TRUE(ready.Wait(30000));
  std::thread killer([&child] {
    proc::SleepMs(100);
    child.Kill();
  });
  EXPECT_EQ(1UL, t.Lock());  // blocks until the holder dies
  killer.join();
  RawRegion raw(name);
  EXPECT_EQ(4u, raw.Count());
  EXPECT_EQ(4u, raw.UsedSlots());
  EXPECT_EQ(0, raw.Slots()[5]);
  EXPECT_NE(0UL, t.Unlock());
}

TEST(ItemTableProcesses, StressKeepsCountAndItemsIntact) {
  std::string const name = UniqueName("xstress");
  NameBuf n(name);
  unsigned long rc = 0;
  T t(n.get(), 10000, 0x5757, 48, sizeof(Rec), &rc);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  constexpr int kChildren = 4;
  std::vector<proc::Child> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(ipcb::test::SpawnRole(
        "stress", {name, std::to_string(i + 1), "3000", std::to_string(0x1234567 * (i + 3))}));
  }
  for (auto& c : children) EXPECT_EQ(0, ipcb::test::WaitExit(c, 120000));
  ASSERT_EQ(1UL, t.Lock());
  std::string why;
  EXPECT_TRUE(TableConsistent(t, &why)) << why;
  RawRegion raw(name);
  EXPECT_EQ(raw.UsedSlots(), raw.Count());
  for (uint32_t i = 0; i < 48; ++i) EXPECT_LE(raw.Slots()[i], 1) << i;
  EXPECT_EQ(1u, raw.Instances());
  t.Unlock();
}

}  // namespace
