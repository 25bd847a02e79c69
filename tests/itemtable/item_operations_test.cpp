// CXSharedMemObject item operations: positions, values, duplicates, sizes 0, ResetAll, the
// codes they record, and what a failure leaves alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipcblocks/itemtable.h"
#include "itemtable/table_support.h"
#include "proc/process.h"
#include "support/child.h"

namespace {

using ipcb::test::NameBuf;
using ipcb::test::RawRegion;
using ipcb::test::UniqueName;
using T = CXSharedMemObject;

// A table of `max` items of `size` bytes, with a raw view of its region.
class ItemTable : public ::testing::Test {
 protected:
  // Creates the table before opening the raw view, because the view finds the region by name. The
  // geometry is fixed here, so a test calls this before any other helper. A time-out of 0 makes
  // operations give up at once when another thread holds the lock.
  void Make(unsigned long max, unsigned long size, unsigned long timeout = 2000) {
    name_ = UniqueName("items");
    NameBuf n(name_);
    unsigned long rc = 0;
    table_ = std::make_unique<T>(n.get(), timeout, 0x77, max, size, &rc);
    ASSERT_EQ(T::SMO_ERR_OK, rc);
    raw_ = std::make_unique<RawRegion>(name_);
    ASSERT_TRUE(raw_->ok());
  }
  // An item of the table's size filled with `fill`.
  std::vector<unsigned char> Item(unsigned char fill) const {
    // The length comes from the table itself, so this needs a table made by Make; for an item size
    // of 0 the vector is empty.
    return std::vector<unsigned char>(table_->GetItemSize(), fill);
  }
  // Returns the slot AddItem reports. The position starts at 0xDEAD, so a call that never writes
  // it gives callers a value that matches no slot. The check is an EXPECT because gtest's fatal
  // assertions need a function returning void.
  unsigned long Add(unsigned char fill) {
    std::vector<unsigned char> v = Item(fill);
    unsigned long pos = 0xDEAD;
    EXPECT_EQ(1UL, table_->AddItem(v.data(), &pos));
    return pos;
  }
  // Reads the code alone, with no text buffer. Successful calls do not clear it, so check it
  // straight after the call that failed.
  unsigned long Last() const { return table_->GetLastError(nullptr, 0); }

  std::string name_;
  std::unique_ptr<T> table_;
  // Declared last and therefore destroyed first: the raw view goes away before the table.
  std::unique_ptr<RawRegion> raw_;
};

TEST_F(ItemTable, AddTakesTheLowestFreeSlotUntilFull) {
  Make(3, 4);
  EXPECT_EQ(0UL, Add(1));
  EXPECT_EQ(1UL, Add(2));
  EXPECT_EQ(2UL, Add(3));
  std::vector<unsigned char> v = Item(4);
  unsigned long pos = 0xDEAD;
  // Taken while the table is full, so the comparison after the refused AddItem covers the header
  // and slot map as well as the items.
  std::vector<unsigned char> const before = raw_->Snapshot();
  EXPECT_EQ(0UL, table_->AddItem(v.data(), &pos));
  EXPECT_EQ(T::SMO_ERR_FULL, Last());
  EXPECT_STREQ("CXSharedMemObject: The shared memory is full", table_->GetLastErrorString());
  EXPECT_EQ(0xDEADUL, pos);
  EXPECT_EQ(before, raw_->Snapshot());
  EXPECT_EQ(3UL, table_->GetNumberOfItems());
  // Freeing the middle slot of three makes 1 the only free position, and the next Add must reuse
  // it.
  ASSERT_EQ(1UL, table_->RemoveItem(1UL));
  EXPECT_EQ(1UL, Add(5));
  std::vector<unsigned char> back(4);
  ASSERT_EQ(1UL, table_->GetItem(1, back.data()));
  EXPECT_EQ(Item(5), back);
}

// Failures by position: (operation, position) -> code, region and buffer untouched.
struct PositionCase {
  char const* label;
  int op;  // 0 RemoveItem, 1 SetItem, 2 GetItem
  unsigned long position;
  // The code GetLastError must give after the call; the call itself must return 0.
  unsigned long expected;
};

class PositionFailures : public ItemTable, public ::testing::WithParamInterface<PositionCase> {};

// The three adds and one removal leave the slot map at 1, 0, 1, 0. Position 1 is then free with
// old bytes in it, position 3 was never used, and 4 is the first one out of range.
TEST_P(PositionFailures, RecordOneCodeAndChangeNothing) {
  PositionCase const& c = GetParam();
  Make(4, 6);
  Add(0xA0);                                // 0
  Add(0xA1);                                // 1
  Add(0xA2);                                // 2
  ASSERT_EQ(1UL, table_->RemoveItem(1UL));  // 1 free, its bytes still there
  std::vector<unsigned char> const before = raw_->Snapshot();
  // 0x55 matches none of the stored fills, so a stray copy in either direction shows up in the
  // region or in this buffer.
  std::vector<unsigned char> buf = Item(0x55);
  // 2 is neither the success nor the failure value, so a case whose op matches no branch fails the
  // check below instead of passing unnoticed.
  unsigned long r = 2;
  switch (c.op) {
    case 0:
      r = table_->RemoveItem(c.position);
      break;
    case 1:
      r = table_->SetItem(buf.data(), c.position);
      break;
    case 2:
      r = table_->GetItem(c.position, buf.data());
      break;
  }
  EXPECT_EQ(0UL, r);
  EXPECT_EQ(c.expected, Last());
  EXPECT_EQ(before, raw_->Snapshot());
  EXPECT_EQ(Item(0x55), buf);
}

// A position inside the table whose slot is free gives kNoItem; a position at or past the number
// of slots gives kRange.
constexpr unsigned long kNoItem = T::SMO_ERR_NO_ITEM;
constexpr unsigned long kRange = T::SMO_ERR_OUT_OF_RANGE;

// The far positions would catch a bounds check made on a wrapped offset: with items of 6 bytes,
// 0x80000000 * 6 is 0x300000000, whose low 32 bits are 0, the offset of the first item.
INSTANTIATE_TEST_SUITE_P(Cases, PositionFailures,
                         ::testing::Values(PositionCase{"remove_at_max", 0, 4, kRange},
                                           PositionCase{"remove_far", 0, 0xFFFFFFFFUL, kRange},
                                           PositionCase{"remove_free", 0, 1, kNoItem},
                                           PositionCase{"remove_never_used", 0, 3, kNoItem},
                                           PositionCase{"set_at_max", 1, 4, kRange},
                                           PositionCase{"set_far", 1, 0x80000000UL, kRange},
                                           PositionCase{"set_free", 1, 1, kNoItem},
                                           PositionCase{"get_at_max", 2, 4, kRange},
                                           PositionCase{"get_far", 2, 0xFFFFFFFFUL, kRange},
                                           PositionCase{"get_free", 2, 1, kNoItem}),
                         [](::testing::TestParamInfo<PositionCase> const& p) {
                           // The label becomes part of the test's name, so it must be unique and
                           // use only letters, digits and underscores.
                           return std::string(p.param.label);
                         });

TEST_F(ItemTable, ByPositionChangesOnlyThatSlot) {
  Make(3, 5);
  Add(1);
  Add(2);
  Add(3);
  std::vector<unsigned char> v = Item(9);
  // The UL suffix selects the overload that takes a position; a void* argument selects the one
  // that searches by value. A plain 0 would convert equally well to both and be ambiguous.
  ASSERT_EQ(1UL, table_->SetItem(v.data(), 1UL));
  EXPECT_EQ(3UL, table_->GetNumberOfItems());
  EXPECT_EQ(0, std::memcmp(raw_->Item(1), v.data(), 5));
  // Both neighbours of slot 1 are compared, so a copy that starts too early or runs past 5 bytes
  // is seen.
  EXPECT_EQ(Item(1), std::vector<unsigned char>(raw_->Item(0), raw_->Item(0) + 5));
  EXPECT_EQ(Item(3), std::vector<unsigned char>(raw_->Item(2), raw_->Item(2) + 5));
  ASSERT_EQ(1UL, table_->RemoveItem(2UL));
  unsigned char const slots[3] = {1, 1, 0};
  EXPECT_EQ(0, std::memcmp(slots, raw_->Slots(), 3));
  EXPECT_EQ(2u, raw_->Count());
  // Removing marks the slot free; the bytes stay until the next AddItem overwrites them.
  EXPECT_EQ(Item(3), std::vector<unsigned char>(raw_->Item(2), raw_->Item(2) + 5));
}

TEST_F(ItemTable, DuplicatesByValueTakeTheLowestUsedSlot) {
  Make(4, 3);
  Add(7);  // 0
  Add(8);  // 1
  Add(7);  // 2
  std::vector<unsigned char> seven = Item(7), nine = Item(9), back(3);
  // The slots hold 7, 8, 7. Only the first match is replaced, giving 9, 8, 7; the call further
  // down that swaps the two values restores slot 0.
  ASSERT_EQ(1UL, table_->SetItem(nine.data(), static_cast<void*>(seven.data())));
  ASSERT_EQ(1UL, table_->GetItem(0, back.data()));
  EXPECT_EQ(nine, back);
  ASSERT_EQ(1UL, table_->GetItem(2, back.data()));
  EXPECT_EQ(seven, back);
  ASSERT_EQ(1UL, table_->SetItem(seven.data(), static_cast<void*>(nine.data())));  // back

  // Each removal by value frees one slot: the first call clears slot 0, the second finds the
  // remaining 7 in slot 2. The 8 in slot 1 stays throughout.
  ASSERT_EQ(1UL, table_->RemoveItem(static_cast<void*>(seven.data())));
  unsigned char const after1[4] = {0, 1, 1, 0};
  EXPECT_EQ(0, std::memcmp(after1, raw_->Slots(), 4));
  ASSERT_EQ(1UL, table_->RemoveItem(static_cast<void*>(seven.data())));
  unsigned char const after2[4] = {0, 1, 0, 0};
  EXPECT_EQ(0, std::memcmp(after2, raw_->Slots(), 4));
  // The freed slots still hold 7s: a by-value scan must skip free slots.
  std::vector<unsigned char> const before = raw_->Snapshot();
  EXPECT_EQ(0UL, table_->RemoveItem(static_cast<void*>(seven.data())));
  EXPECT_EQ(T::SMO_ERR_NO_ITEM, Last());
  EXPECT_EQ(0UL, table_->SetItem(nine.data(), static_cast<void*>(seven.data())));
  EXPECT_EQ(T::SMO_ERR_NO_ITEM, Last());
  EXPECT_EQ(before, raw_->Snapshot());
  EXPECT_EQ(1UL, table_->GetNumberOfItems());
}

TEST_F(ItemTable, ValuesDifferingInTheLastByteAreDistinct) {
  Make(3, 64);
  std::vector<unsigned char> a = Item(1), b = Item(1);
  // Index 63 is the last byte of the 64-byte item. A comparison that stopped one byte short would
  // match the first item and leave the slot map at 0, 1, 0 instead of 1, 0, 0.
  b[63] = 2;
  ASSERT_EQ(1UL, table_->AddItem(a.data(), nullptr));
  ASSERT_EQ(1UL, table_->AddItem(b.data(), nullptr));
  ASSERT_EQ(1UL, table_->RemoveItem(static_cast<void*>(b.data())));
  unsigned char const slots[3] = {1, 0, 0};
  EXPECT_EQ(0, std::memcmp(slots, raw_->Slots(), 3));
}

TEST_F(ItemTable, ItemSizeZero) {
  Make(3, 0);
  // Gives the calls a valid pointer even though an item of size 0 has no bytes to copy.
  unsigned char dummy = 0x42;
  unsigned long pos = 9;
  ASSERT_EQ(1UL, table_->AddItem(&dummy, &pos));
  EXPECT_EQ(0UL, pos);
  ASSERT_EQ(1UL, table_->AddItem(&dummy, &pos));
  EXPECT_EQ(1UL, pos);
  // Leaves slot 1 as the only used one, so the by-value calls below must pass over slot 0 and act
  // on slot 1.
  ASSERT_EQ(1UL, table_->RemoveItem(0UL));
  unsigned char other = 0x99;
  // Every used slot matches an empty value: the lowest is taken.
  EXPECT_EQ(1UL, table_->SetItem(&other, static_cast<void*>(&dummy)));
  EXPECT_EQ(1UL, table_->GetItem(1, &other));
  // GetItem succeeds but copies nothing, so the 0x99 survives.
  EXPECT_EQ(0x99, other);
  EXPECT_EQ(1UL, table_->RemoveItem(static_cast<void*>(&other)));
  EXPECT_EQ(0UL, table_->GetNumberOfItems());
  EXPECT_EQ(0UL, table_->RemoveItem(static_cast<void*>(&other)));
  EXPECT_EQ(T::SMO_ERR_NO_ITEM, Last());
  // Items without bytes still occupy slots: three adds fill the table and the fourth is refused.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(1UL, table_->AddItem(&dummy, nullptr));
  EXPECT_EQ(0UL, table_->AddItem(&dummy, nullptr));
  EXPECT_EQ(T::SMO_ERR_FULL, Last());
}

TEST_F(ItemTable, TableOfZeroSlots) {
  // With no slots, even position 0 is out of range (0 is not below 0), while a search by value
  // scans nothing and ends with kNoItem.
  Make(0, 8);
  std::vector<unsigned char> v = Item(1);
  struct Op {
    char const* label;
    std::function<unsigned long()> call;
    unsigned long code;
  } const ops[] = {
      {"AddItem", [&] { return table_->AddItem(v.data(), nullptr); }, T::SMO_ERR_FULL},
      {"RemoveItem(0)", [&] { return table_->RemoveItem(0UL); }, kRange},
      {"SetItem(0)", [&] { return table_->SetItem(v.data(), 0UL); }, kRange},
      {"GetItem(0)", [&] { return table_->GetItem(0, v.data()); }, kRange},
      {"RemoveItem(value)", [&] { return table_->RemoveItem(static_cast<void*>(v.data())); },
       kNoItem},
      {"SetItem(value)", [&] { return table_->SetItem(v.data(), static_cast<void*>(v.data())); },
       kNoItem},
  };
  for (Op const& op : ops) {
    EXPECT_EQ(0UL, op.call()) << op.label;
    EXPECT_EQ(op.code, Last()) << op.label;
  }
  // Resetting a table with nothing to clear is still a success.
  EXPECT_EQ(1UL, table_->ResetAll());
  EXPECT_EQ(0u, raw_->Count());
}

TEST_F(ItemTable, ResetAllEmptiesTheSlotsButNotTheItems) {
  Make(5, 4);
  // Fills four of the five slots, with slot p holding the value p + 1; this is why slot 2 is
  // expected to hold 3 after the reset.
  for (unsigned char i = 1; i <= 4; ++i) Add(i);
  ASSERT_EQ(1UL, table_->ResetAll());
  EXPECT_EQ(0UL, table_->GetNumberOfItems());
  std::vector<unsigned char> buf = Item(0xEE);
  for (unsigned long p = 0; p < 5; ++p) {
    EXPECT_EQ(0UL, table_->GetItem(p, buf.data())) << p;
    EXPECT_EQ(T::SMO_ERR_NO_ITEM, Last());
  }
  EXPECT_EQ(Item(0xEE), buf);
  EXPECT_EQ(Item(3), std::vector<unsigned char>(raw_->Item(2), raw_->Item(2) + 4));
  // The reset frees slot 0 too, so the next item goes there and not to slot 4, which was never
  // used.
  EXPECT_EQ(0UL, Add(9));
}

TEST_F(ItemTable, SuccessLeavesTheLastFailureInPlace) {
  Make(1, 2);
  Add(1);
  std::vector<unsigned char> v = Item(2);
  EXPECT_EQ(0UL, table_->AddItem(v.data(), nullptr));
  EXPECT_EQ(T::SMO_ERR_FULL, Last());
  // This removal succeeds, yet the code stays SMO_ERR_FULL. A caller must therefore look at the
  // return value first and read the code only after a failure.
  EXPECT_EQ(1UL, table_->RemoveItem(0UL));
  EXPECT_EQ(T::SMO_ERR_FULL, Last());
  EXPECT_EQ(0UL, table_->GetItem(0, v.data()));
  EXPECT_EQ(T::SMO_ERR_NO_ITEM, Last());
  EXPECT_EQ(0UL, table_->GetItem(1, v.data()));
  EXPECT_EQ(T::SMO_ERR_OUT_OF_RANGE, Last());
}

TEST_F(ItemTable, OperationsTimeOutWithoutTouchingTheRegion) {
  // A time-out of 0 keeps the test from waiting on each of the seven operations while the lock is
  // held.
  Make(3, 4, 0);
  Add(1);
  std::vector<unsigned char> const before = raw_->Snapshot();
  std::atomic<bool> held{false}, done{false};
  // The lock has to be held by another thread: the thread that owns it can lock it again, as the
  // grouped operations test relies on, so holding it here would let the operations through.
  std::thread holder([&] {
    unsigned long rc = 0;
    NameBuf n(name_);
    T other(n.get(), 2000, &rc);
    ASSERT_EQ(1UL, other.Lock());
    held = true;
    while (!done) ipcb::proc::SleepMs(1);
    other.Unlock();
  });
  while (!held) ipcb::proc::SleepMs(1);
  // The 5s differ from the stored 1s, so a GetItem that copied despite the time-out would change
  // this buffer, and a SetItem that wrote would change the region.
  std::vector<unsigned char> v = Item(5);
  unsigned long pos = 0xDEAD;
  std::function<unsigned long()> const ops[] = {
      [&] { return table_->AddItem(v.data(), &pos); },
      [&] { return table_->RemoveItem(0UL); },
      [&] { return table_->RemoveItem(static_cast<void*>(v.data())); },
      [&] { return table_->SetItem(v.data(), 0UL); },
      [&] { return table_->SetItem(v.data(), static_cast<void*>(v.data())); },
      [&] { return table_->GetItem(0, v.data()); },
      [&] { return table_->ResetAll(); },
  };
  for (size_t i = 0; i < sizeof ops / sizeof ops[0]; ++i) {
    EXPECT_EQ(0UL, ops[i]()) << "operation " << i;
    EXPECT_EQ(T::SMO_ERR_TIMEOUT, Last()) << "operation " << i;
  }
  // Must be set before the join, since the holder loops until it sees this flag.
  done = true;
  holder.join();
  EXPECT_EQ(0xDEADUL, pos);
  EXPECT_EQ(Item(5), v);
  EXPECT_EQ(before, raw_->Snapshot());
  // The accessors take no lock.
  EXPECT_EQ(1UL, table_->GetNumberOfItems());
}

TEST_F(ItemTable, GroupedOperationsSeeNoChangeInBetween) {
  // Threads increment a counter item through GetItem + SetItem under their own Lock; without
  // the grouping increments would be lost.
  Make(1, sizeof(uint32_t));
  uint32_t zero = 0;
  ASSERT_EQ(1UL, table_->AddItem(&zero, nullptr));
  constexpr int kThreads = 4, kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      unsigned long rc = 0;
      NameBuf n(name_);
      // Each thread attaches its own object to the same table. The long time-out allows for
      // waiting behind three other threads, since a time-out here would fail the test.
      T mine(n.get(), 10000, &rc);
      ASSERT_EQ(T::SMO_ERR_OK, rc);
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(1UL, mine.Lock());
        uint32_t v = 0;
        ASSERT_EQ(1UL, mine.GetItem(0, &v));
        ++v;
        // GetItem and SetItem take the lock again while this thread already owns it. The lock
        // stays held until the matching Unlock, so no other thread can read the old value between
        // the two calls.
        ASSERT_EQ(1UL, mine.SetItem(&v, 0UL));
        ASSERT_NE(0UL, mine.Unlock());
      }
    });
  }
  for (auto& t : threads) t.join();
  uint32_t v = 0;
  ASSERT_EQ(1UL, table_->GetItem(0, &v));
  // 4 threads times 300 rounds must give 1200; a single lost increment leaves the counter lower.
  EXPECT_EQ(static_cast<uint32_t>(kThreads * kRounds), v);
}

}  // namespace

namespace {

// A peer rewrites the header's geometry after this process attached. What a caller reads and
// sizes its buffers by stays the attach-time geometry, and every copy is bounded by it: no
// operation reads or writes a byte beyond a buffer of GetItemSize() bytes (under ASan a buffer
// of exactly that size; elsewhere the guard bytes after it).
struct Rewrite {
  char const* label;
  uint32_t item_size;
  uint32_t max_items;
};

class HeaderRewrittenAfterAttaching : public ItemTable,
                                      public ::testing::WithParamInterface<Rewrite> {};

TEST_P(HeaderRewrittenAfterAttaching, KeepsTheAttachTimeSizes) {
  Make(4, 16);
  NameBuf n(name_);
  unsigned long rc = 0;
  // Attaches before the header is rewritten, so it reads the true geometry of 16 bytes and 4
  // slots. The creator's object is checked beside it because it got its sizes from constructor
  // arguments.
  T opener(n.get(), 2000, &rc);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  // Word 8 holds the item size and word 12 the number of slots; both change under the two attached
  // objects.
  raw_->SetWord(8, GetParam().item_size);
  raw_->SetWord(12, GetParam().max_items);
  for (T* t : {table_.get(), &opener}) {
    EXPECT_EQ(16UL, t->GetItemSize());
    EXPECT_EQ(4UL, t->GetMaxItems());
  }
  constexpr size_t kGuard = 8;
  // All four adds must succeed even when the header now claims 2 slots or none. Slot i receives
  // the fill 0x40 + i, so slot 3 holds 0x43.
  for (unsigned long i = 0; i < 4; ++i) {
    std::vector<unsigned char> item(opener.GetItemSize(), static_cast<unsigned char>(0x40 + i));
    unsigned long pos = 0xDEAD;
    ASSERT_EQ(1UL, opener.AddItem(item.data(), &pos));
    EXPECT_EQ(i, pos);
  }
  std::vector<unsigned char> item(opener.GetItemSize(), 0x50);
  // The fifth item is refused even when the header claims 100000 slots.
  EXPECT_EQ(0UL, opener.AddItem(item.data(), nullptr));
  EXPECT_EQ(T::SMO_ERR_FULL, opener.GetLastError(nullptr, 0));
  for (T* t : {table_.get(), &opener}) {
    std::vector<unsigned char> out(t->GetItemSize() + kGuard, 0xEE);
    // Item bytes follow the slot map, so slot 3 starts 4 + 3 * 16 = 52 bytes after the map's
    // start. The "smaller" header would put it at 2 + 3 * 4 = 14 and return the wrong bytes.
    ASSERT_EQ(1UL, t->GetItem(3, out.data()));
    EXPECT_EQ(std::vector<unsigned char>(16, 0x43),
              std::vector<unsigned char>(out.begin(), out.begin() + 16));
    EXPECT_EQ(std::vector<unsigned char>(kGuard, 0xEE),
              std::vector<unsigned char>(out.begin() + 16, out.end()));
    EXPECT_EQ(0UL, t->GetItem(4, out.data()));
    EXPECT_EQ(T::SMO_ERR_OUT_OF_RANGE, t->GetLastError(nullptr, 0));
    std::vector<unsigned char> exact(t->GetItemSize(), 0x61);
    // Writes slot 2 and leaves slot 3 alone, so the second object still finds 0x43 there on its
    // turn.
    ASSERT_EQ(1UL, t->SetItem(exact.data(), 2UL));
    ASSERT_EQ(1UL, t->GetItem(2, exact.data()));
    EXPECT_EQ(std::vector<unsigned char>(16, 0x61), exact);
  }
  ASSERT_EQ(1UL, opener.ResetAll());
  EXPECT_EQ(0u, raw_->Word(4));
  // Puts the true geometry back before the slot map is read through the raw view, then checks that
  // the reset cleared all four real slots.
  raw_->SetWord(8, 16);
  raw_->SetWord(12, 4);
  for (unsigned long p = 0; p < 4; ++p) EXPECT_EQ(0, raw_->Slots()[p]);
}

// The "larger" case claims 4096 * 100000 = 409,600,000 bytes of items, far beyond the real 64. The
// "zero" case would make copies and scans do nothing if the header were believed.
INSTANTIATE_TEST_SUITE_P(Geometries, HeaderRewrittenAfterAttaching,
                         ::testing::Values(Rewrite{"smaller", 4, 2},
                                           Rewrite{"larger", 4096, 100000}, Rewrite{"zero", 0, 0}),
                         [](::testing::TestParamInfo<Rewrite> const& p) {
                           return std::string(p.param.label);
                         });

}  // namespace
