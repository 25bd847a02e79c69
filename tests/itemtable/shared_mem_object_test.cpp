// CXSharedMemObject: names, layout, creating, opening, closing, copies, the lock and the codes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipcblocks/itemtable.h"
#include "itemtable/table_support.h"
#include "platform/fault.h"
#include "proc/process.h"
#include "support/child.h"

namespace {

using ipcb::test::MappingExists;
using ipcb::test::MappingName;
using ipcb::test::MutexExists;
using ipcb::test::MutexName;
using ipcb::test::NameBuf;
using ipcb::test::RawRegion;
using ipcb::test::UniqueName;
namespace os = ipcb::os;
namespace fault = ipcb::os::fault;
using T = CXSharedMemObject;

// The returned pointer is non-null even when creating failed: the outcome is only in `*rc`, and
// the failed object can still be called. The parameters come as max then size, with time-out and
// type last, while the constructor wants time-out, type, max, size, so swapped arguments would
// compile unnoticed.
std::unique_ptr<T> Create(std::string const& name, unsigned long max, unsigned long size,
                          unsigned long* rc, unsigned long timeout = 2000,
                          unsigned long type = 0x1234) {
  NameBuf n(name);
  return std::make_unique<T>(n.get(), timeout, type, max, size, rc);
}

// The constructor without type and sizes attaches to an existing table and learns them from it.
// Opening takes the table's lock once, so `timeout` already matters here: with 0 and the lock held
// elsewhere, `*rc` is SMO_ERR_TIMEOUT.
std::unique_ptr<T> Open(std::string const& name, unsigned long* rc, unsigned long timeout = 2000) {
  NameBuf n(name);
  return std::make_unique<T>(n.get(), timeout, rc);
}

// Runs `body` on another thread and waits for it.
template <typename F>
void OnOtherThread(F body) {
  // A mutex belongs to a thread and its owner may take it again, so whether others are held off
  // can only be seen from a second thread. A body that returns without Unlock leaves the mutex
  // abandoned. The join makes locals written by the body readable afterwards; an ASSERT inside the
  // body ends only the body.
  std::thread t(body);
  t.join();
}

// Whether another thread can take the named mutex at once (nobody owns it).
bool MutexFree(std::string const& full_name) {
  // Stays false when the mutex does not exist as well as when somebody owns it, so a true result
  // also proves that the name is there.
  bool free = false;
  OnOtherThread([&] {
    os::Handle h = os::OpenMutexObject(full_name.c_str());
    if (!h) return;
    uint32_t const w = os::WaitForObject(h, 0);
    // An abandoned wait hands over ownership just as a normal one does, so both results need the
    // release below. It also uses up the notice of abandonment: calling this on an abandoned mutex
    // would take that notice away from the table's next Lock.
    free = w == os::kWaitObject0 || w == os::kWaitAbandoned;
    if (free) os::ReleaseMutexObject(h);
    os::CloseObject(h);
  });
  return free;
}

// A thread that holds a table's lock through its own object until released.
class LockHolder {
 public:
  // Returns only after the thread has tried to lock, so a test can rely on the lock being held
  // from the next statement on, provided `locked()` is true.
  explicit LockHolder(std::string const& name) {
    // Started in the body and not in an initializer: `thread_` is declared before the atomics, so
    // a thread started while it was being initialised could touch flags that are not yet
    // constructed.
    thread_ = std::thread([this, name] {
      unsigned long rc = 0;
      // The thread opens an object of its own, so while a holder lives the table's instance count
      // is one higher. Tests that count instances have to include it.
      auto t = Open(name, &rc);
      locked_ = rc == T::SMO_ERR_OK && t->Lock() == 1;
      // Set whether or not the lock was got, otherwise a failed open would leave the constructor
      // waiting without end. It comes after `locked_`, so the constructor's caller reads the final
      // result.
      held_ = true;
      while (!release_) ipcb::proc::SleepMs(1);
      if (locked_) t->Unlock();
    });
    while (!held_) ipcb::proc::SleepMs(1);
  }
  // After the join the lock has been given up and the thread's own object destroyed, so both the
  // mutex and the instance count are back to what they were before the holder.
  ~LockHolder() {
    release_ = true;
    thread_.join();
  }
  bool locked() const { return locked_; }

 private:
  std::thread thread_;
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  std::atomic<bool> locked_{false};
};

// Base of the table tests. A fault still armed when an ASSERT leaves a test early is cleared in
// TearDown, so it cannot hit the platform calls of the next test.
class SharedMemObject : public ::testing::Test {
 protected:
  void TearDown() override { fault::Clear(); }
};

TEST_F(SharedMemObject, CreateAndOpenAttachToOneTable) {
  std::string const name = UniqueName("attach");
  unsigned long rc = 0;
  auto creator = Create(name, 7, 12, &rc, 2000, 0xABCD);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  char text[80];
  EXPECT_EQ(T::SMO_ERR_OK, creator->GetLastError(text, sizeof text));
  EXPECT_STREQ("CXSharedMemObject: No error", text);
  auto opener = Open(name, &rc);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  EXPECT_EQ(T::SMO_ERR_OK, opener->GetLastError(nullptr, 0));
  for (T* t : {creator.get(), opener.get()}) {
    EXPECT_EQ(0xABCDUL, t->GetItemType());
    EXPECT_EQ(12UL, t->GetItemSize());
    EXPECT_EQ(7UL, t->GetMaxItems());
    EXPECT_EQ(0UL, t->GetNumberOfItems());
  }
  char item[12] = "hello world";
  // Starts outside the 7 slots, so if AddItem did not report the position, the GetItem below would
  // fail instead of reading slot 0 by luck.
  unsigned long pos = 99;
  ASSERT_EQ(1UL, creator->AddItem(item, &pos));
  char back[12] = {};
  ASSERT_EQ(1UL, opener->GetItem(pos, back));
  EXPECT_EQ(0, std::memcmp(item, back, sizeof item));
}

// Without a result code GetMaxItems tells the cases apart: 2 for an attached object, 0 for one
// whose table is missing.
TEST_F(SharedMemObject, NullResultPointerIsAllowed) {
  std::string const name = UniqueName("nullrc");
  NameBuf n(name);
  T creator(n.get(), 100, 1, 2, 3, nullptr);
  T opener(n.get(), 100, nullptr);
  EXPECT_EQ(2UL, opener.GetMaxItems());
  NameBuf missing(UniqueName("nullrc_missing"));
  T failed(missing.get(), 100, nullptr);
  EXPECT_EQ(0UL, failed.GetMaxItems());
}

// Pins the byte layout shared between processes: 24 bytes of header, one byte per slot, then the
// items packed without padding. Here that is 24 + 10 + 10 * 8 = 114 bytes, and item p starts at 34
// + 8 * p. A change that breaks this test also breaks sharing with programs built against the old
// layout.
TEST_F(SharedMemObject, RegionLayoutOfTenItemsOfEightBytes) {
  std::string const name = UniqueName("layout");
  unsigned long rc = 0;
  auto t = Create(name, 10, 8, &rc, 2000, 0x01020304);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  RawRegion raw(name);
  ASSERT_TRUE(raw.ok());
  EXPECT_GE(raw.size(), 114u);
  // In order: type, number of used slots, item size, number of slots, attached instances (the
  // creator is the 1) and a word that is zero in a new table.
  uint32_t const header[6] = {0x01020304, 0, 8, 10, 1, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(header[i], raw.Word(4 * i)) << "word " << i;
  for (int i = 24; i < 34; ++i) EXPECT_EQ(0, raw.bytes()[i]) << "slot byte " << i;

  unsigned char items[4][8];
  for (int i = 0; i < 4; ++i) {
    // Gives each item its own range, 0x10 to 0x17 for item 0 and 0x40 to 0x47 for item 3, so a
    // copy that lands in the wrong slot or is shifted by a byte cannot compare equal.
    for (int j = 0; j < 8; ++j) items[i][j] = static_cast<unsigned char>(0x10 * (i + 1) + j);
    unsigned long pos = 0;
    ASSERT_EQ(1UL, t->AddItem(items[i], &pos));
    ASSERT_EQ(static_cast<unsigned long>(i), pos);
  }
  EXPECT_EQ(4u, raw.Word(4));
  unsigned char const slots[10] = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(slots, raw.bytes() + 24, 10));
  EXPECT_EQ(0, std::memcmp(items[0], raw.bytes() + 34, 8));
  EXPECT_EQ(0, std::memcmp(items[3], raw.bytes() + 58, 8));  // slot 3 at byte 58
  // The last slot ends at byte 113.
  unsigned char last[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  for (int i = 4; i < 10; ++i) ASSERT_EQ(1UL, t->AddItem(last, nullptr));
  EXPECT_EQ(0, std::memcmp(last, raw.bytes() + 106, 8));

  // The journal: at 120 (114 rounded up to 8), 32 bytes of words, then 8 bytes of saved item.
  EXPECT_GE(raw.size(), 160u);
  EXPECT_EQ(120u, raw.JournalAt());
  // The record of the last AddItem remains after the journal goes idle: it filled slot 9 when the
  // count was 9 and the slot byte 0. An idle state is what makes these leftovers harmless, so they
  // need not be wiped.
  uint32_t const journal[8] = {SharedMemJournal::kMagic, 8, SharedMemJournal::kIdle, 9, 9, 0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(journal[i], raw.Word(120 + 4 * i)) << "journal word " << i;
  // The array above takes the magic from the header itself; only this literal notices when the
  // constant changes and peers stop recognising each other's journal.
  EXPECT_EQ(0x4A4F4D53u, raw.Word(120));  // "SMOJ"
  // A SetItem leaves the slot, the old count and slot byte and the old item behind, disarmed.
  unsigned char fresh[8] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  ASSERT_EQ(1UL, t->SetItem(fresh, 3UL));
  // The table is full by now, so the old count is 10 and the old byte of slot 3 is 1. SetItem
  // changes neither, but records both like the other operations do.
  uint32_t const after_set[6] = {SharedMemJournal::kMagic, 8, SharedMemJournal::kIdle, 3, 10, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(after_set[i], raw.Word(120 + 4 * i)) << "word " << i;
  // 152 is 120 + 32, the start of the saved item. It must hold the old content of slot 3, because
  // that is what an undo would copy back.
  EXPECT_EQ(0, std::memcmp(items[3], raw.bytes() + 152, 8));
  EXPECT_EQ(0, std::memcmp(fresh, raw.bytes() + 58, 8));
}

// What a writer killed inside a change leaves, written by hand the way the documented protocol
// leaves it (journal armed, change half made), by a thread that then ends holding the lock. The
// next Lock must put the table back as it was before the change (ResetAll: as after it).
struct CutShort {
  // Becomes the test's name suffix, so only letters, digits and underscores are allowed here.
  char const* label;
  // Written to the journal's state word. kIdle means disarmed; any other value used here makes the
  // next owner act on the record.
  uint32_t op;
  // May lie beyond the table's 4 slots on purpose, so code that uses it as an index has to check
  // it first.
  uint32_t slot;
  // Applies the half-made change to the raw region (slots 0 and 1 used, items 'A' and 'B').
  void (*half_done)(RawRegion& raw);
  // The slot map expected once Lock has returned, compared byte for byte over all 4 slots.
  unsigned char slots_after[4];
  uint32_t count_after;
  // Expected value of dwRepairs: 1 where an armed journal had to be settled, 0 where only the
  // count was rebuilt from the slot map.
  uint32_t repairs_after;
};

class JournalRepair : public SharedMemObject, public ::testing::WithParamInterface<CutShort> {};

// A second thread takes the lock through `other`, writes the record and the half-made change, and
// ends. `other` itself lives on in the test, so the mutex is abandoned by its owner's death and
// not closed. The Lock through `t` then has to settle the journal before it returns, and
// everything below is checked under that lock.
TEST_P(JournalRepair, UndoesTheChangeThatWasCutShort) {
  CutShort const& c = GetParam();
  std::string const name = UniqueName("journal");
  unsigned long rc = 0;
  auto t = Create(name, 4, 64, &rc);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  std::vector<unsigned char> const a(64, 'A'), b(64, 'B');
  ASSERT_EQ(1UL, t->AddItem(const_cast<unsigned char*>(a.data()), nullptr));
  ASSERT_EQ(1UL, t->AddItem(const_cast<unsigned char*>(b.data()), nullptr));
  auto other = Open(name, &rc);
  OnOtherThread([&] {
    ASSERT_EQ(1UL, other->Lock());
    RawRegion raw(name);
    raw.SetJournalWord(offsetof(SharedMemJournal, dwSlot), c.slot);
    raw.SetJournalWord(offsetof(SharedMemJournal, dwOldCount), raw.Count());
    // The out-of-range row has slot 1000; reading its byte from the map would leave the slot map,
    // so 0 is recorded instead.
    raw.SetJournalWord(offsetof(SharedMemJournal, dwOldSlotByte),
                       c.slot < 4 ? raw.Slots()[c.slot] : 0);
    // Only the replacement of an item needs saved bytes, since it overwrites content in use. The
    // add row writes to the free slot 2, and the remove and reset rows touch slot bytes only.
    if (c.op == SharedMemJournal::kSetItem && c.slot < 4)
      std::memcpy(raw.SavedItem(), raw.Item(c.slot), 64);
    // Armed last, after the slot, the old values and the saved item: a death before this write
    // leaves an idle journal and an unchanged table, while a death after it finds a complete
    // record. Arming earlier would let a repairer copy back data that was never saved.
    raw.SetJournalWord(offsetof(SharedMemJournal, dwState), c.op);
    c.half_done(raw);
  });
  ASSERT_EQ(1UL, t->Lock());
  RawRegion raw(name);
  EXPECT_EQ(0, std::memcmp(c.slots_after, raw.Slots(), 4));
  EXPECT_EQ(c.count_after, raw.Count());
  EXPECT_EQ(SharedMemJournal::kIdle, raw.JournalWord(offsetof(SharedMemJournal, dwState)));
  EXPECT_EQ(c.repairs_after, raw.JournalWord(offsetof(SharedMemJournal, dwRepairs)));
  std::vector<unsigned char> got(64);
  for (unsigned long p = 0; p < 2; ++p) {
    // Freed slots hold no item to compare: after reset_all_half_cleared both are skipped, as that
    // change is completed and not undone.
    if (raw.Slots()[p] != 1) continue;
    ASSERT_EQ(1UL, t->GetItem(p, got.data()));
    // For set_item_half_copied this is the real proof: 40 of the 64 bytes in slot 1 had become 'N'
    // and all 64 must be 'B' again.
    EXPECT_EQ(p == 0 ? a : b, got) << "slot " << p;
  }
  EXPECT_NE(0UL, t->Unlock());
  // Settled once: the table goes on as usual.
  EXPECT_EQ(1UL, t->AddItem(const_cast<unsigned char*>(a.data()), nullptr));
  // Shows that the map and the count agree after the repair. In the idle_journal row the add takes
  // the last free slot: 3 + 1 = 4.
  EXPECT_EQ(c.count_after + 1, t->GetNumberOfItems());
}

// Each row sets what the dead writer had done by then. The undo rows all end at slots 0 and 1 used
// and count 2; the reset row is carried forward to an empty table, because the old map is not in
// the record. The idle row has slot 2 marked with no armed journal, so the mark is kept and the
// count follows it to 3.
INSTANTIATE_TEST_SUITE_P(
    Changes, JournalRepair,
    ::testing::Values(
        CutShort{"set_item_half_copied",
                 SharedMemJournal::kSetItem,
                 1,
                 [](RawRegion& raw) { std::memset(raw.Item(1), 'N', 40); },
                 {1, 1, 0, 0},
                 2,
                 1},
        CutShort{"add_item_slot_marked",
                 SharedMemJournal::kAddItem,
                 2,
                 [](RawRegion& raw) {
                   // The whole change is made and only the disarming is missing. The record still
                   // says count 2 and slot byte 0, so the add is taken back although nothing of it
                   // is torn.
                   std::memset(raw.Item(2), 'N', 64);
                   // The word at byte 4 of the header is the number of used slots.
                   raw.SetWord(4, 3);
                   raw.Slots()[2] = 1;
                 },
                 {1, 1, 0, 0},
                 2,
                 1},
        CutShort{"remove_item_count_not_lowered",
                 SharedMemJournal::kRemoveItem,
                 0,
                 [](RawRegion& raw) { raw.Slots()[0] = 0; },
                 {1, 1, 0, 0},
                 2,
                 1},
        CutShort{"reset_all_half_cleared",
                 SharedMemJournal::kResetAll,
                 0,
                 [](RawRegion& raw) { raw.Slots()[0] = 0; },
                 {0, 0, 0, 0},
                 0,
                 1},
        // A slot the table does not have: nothing is written for it, the bookkeeping holds.
        CutShort{"slot_out_of_range",
                 SharedMemJournal::kSetItem,
                 1000,
                 [](RawRegion&) {},
                 {1, 1, 0, 0},
                 2,
                 1},
        // Disarmed: an ordinary abandonment, nothing is undone.
        CutShort{"idle_journal",
                 SharedMemJournal::kIdle,
                 1,
                 [](RawRegion& raw) { raw.Slots()[2] = 1; },
                 {1, 1, 1, 0},
                 3,
                 0}),
    [](::testing::TestParamInfo<CutShort> const& p) { return std::string(p.param.label); });

// The repairer may die too, half-way through its own undo: the journal stays armed until the
// old state is back, so the next owner undoes it again from the same record.
TEST_F(SharedMemObject, RepairCutShortIsRepairedAgain) {
  // Two deaths in a row. The first leaves an armed SetItem with slot 0 fully overwritten, which
  // opening `third` repairs; the second thread re-creates the state of a repairer that died
  // half-way. The GetItem through `t` must then find 'A' in all 32 bytes.
  std::string const name = UniqueName("journal2");
  unsigned long rc = 0;
  auto t = Create(name, 2, 32, &rc);
  std::vector<unsigned char> const a(32, 'A');
  ASSERT_EQ(1UL, t->AddItem(const_cast<unsigned char*>(a.data()), nullptr));
  auto other = Open(name, &rc);
  OnOtherThread([&] {
    ASSERT_EQ(1UL, other->Lock());
    RawRegion raw(name);
    std::memcpy(raw.SavedItem(), raw.Item(0), 32);
    // The AddItem above left old count 0 and old byte 0 in the record. Both must become 1 before
    // arming, or the undo would free slot 0 and empty the table. The slot word is already 0 and
    // needs no write.
    raw.SetJournalWord(offsetof(SharedMemJournal, dwOldCount), 1);
    raw.SetJournalWord(offsetof(SharedMemJournal, dwOldSlotByte), 1);
    raw.SetJournalWord(offsetof(SharedMemJournal, dwState), SharedMemJournal::kSetItem);
    std::memset(raw.Item(0), 'N', 32);
  });
  auto third = Open(name, &rc);  // 0: the slot; repaired while opening
  OnOtherThread([&] {
    // As a repairer killed after copying half of the saved item back.
    RawRegion raw(name);
    ASSERT_EQ(1UL, third->Lock());
    // Only the state is written again. The slot, the old values and the saved item are still in
    // the journal from the first time, since settling it disarms the record without clearing it.
    raw.SetJournalWord(offsetof(SharedMemJournal, dwState), SharedMemJournal::kSetItem);
    std::memset(raw.Item(0), 'N', 16);
  });
  std::vector<unsigned char> got(32);
  // No explicit Lock: GetItem takes the lock itself, so the repair has to happen before it copies
  // the item out.
  ASSERT_EQ(1UL, t->GetItem(0, got.data()));
  EXPECT_EQ(a, got);
  RawRegion raw(name);
  // One repair while opening `third`, one in the GetItem above.
  EXPECT_EQ(2u, raw.JournalWord(offsetof(SharedMemJournal, dwRepairs)));
}

// The notice of abandonment went to a party that does not know the journal (here, as the
// ipcblocks tool does, a raw wait on the mutex that only looks). The journal stays armed, and
// the next ordinary Lock settles it before anything is read through the table.
TEST_F(SharedMemObject, JournalLeftArmedByAPartyWithoutItIsSettledByTheNextLock) {
  std::string const name = UniqueName("journal3");
  unsigned long rc = 0;
  auto t = Create(name, 2, 48, &rc);
  std::vector<unsigned char> const a(48, 'A');
  ASSERT_EQ(1UL, t->AddItem(const_cast<unsigned char*>(a.data()), nullptr));
  auto other = Open(name, &rc);
  OnOtherThread([&] {
    ASSERT_EQ(1UL, other->Lock());
    RawRegion raw(name);
    std::memcpy(raw.SavedItem(), raw.Item(0), 48);
    raw.SetJournalWord(offsetof(SharedMemJournal, dwOldCount), 1);
    raw.SetJournalWord(offsetof(SharedMemJournal, dwOldSlotByte), 1);
    raw.SetJournalWord(offsetof(SharedMemJournal, dwState), SharedMemJournal::kSetItem);
    std::memset(raw.Item(0), 'N', 20);
  });
  OnOtherThread([&] {
    os::Handle h = os::OpenMutexObject(MutexName(name).c_str());
    ASSERT_TRUE(h);
    // This wait receives the abandonment and the release makes the mutex ordinary again, so the
    // next Lock sees a normal wait result. The table must therefore look at the journal's state on
    // taking the lock and not rely on the abandoned result alone.
    EXPECT_EQ(os::kWaitAbandoned, os::WaitForObject(h, 2000));
    EXPECT_TRUE(os::ReleaseMutexObject(h));
    os::CloseObject(h);
  });
  std::vector<unsigned char> got(48);
  ASSERT_EQ(1UL, t->GetItem(0, got.data()));
  EXPECT_EQ(a, got);
  RawRegion raw(name);
  EXPECT_EQ(SharedMemJournal::kIdle, raw.JournalWord(offsetof(SharedMemJournal, dwState)));
  // Settled once: a second count here would mean the journal was left armed after the undo.
  EXPECT_EQ(1u, raw.JournalWord(offsetof(SharedMemJournal, dwRepairs)));
}

// A table made by a peer that does not know the journal: a region exactly the table's size, no
// magic word after it. Every party works with it, writes nothing past the table, and repairs
// only the bookkeeping.
TEST_F(SharedMemObject, TableWithoutAJournalWorksAndGetsTheBookkeepingRepair) {
  std::string const name = UniqueName("nojournal");
  // The test plays the peer that made the table and keeps both handles open, so the named objects
  // exist before any CXSharedMemObject attaches and after the last one has gone.
  os::Handle mutex = os::CreateMutexObject(MutexName(name).c_str(), false);
  // 24 bytes of header and 3 slots of 17 bytes each, one slot byte and a 16-byte item: 75 bytes
  // with no room reserved for a journal.
  os::Handle mapping = os::CreateMappingObject(MappingName(name).c_str(), 24 + 3 * 17);
  ASSERT_TRUE(mutex && mapping);
  {
    RawRegion raw(name);
    ASSERT_TRUE(raw.ok());
    // Type 5, no items, item size 16, 3 slots, and an instance count of 1 that stands for the
    // peer, as a creator would have written it.
    uint32_t const header[6] = {5, 0, 16, 3, 1, 0};
    std::memcpy(raw.bytes(), header, sizeof header);
    unsigned long rc = 0;
    auto t = Open(name, &rc);
    ASSERT_EQ(T::SMO_ERR_OK, rc);
    std::vector<unsigned char> v(16, 'x');
    ASSERT_EQ(1UL, t->AddItem(v.data(), nullptr));
    ASSERT_EQ(1UL, t->AddItem(v.data(), nullptr));
    v[0] = 'y';
    // SetItem, RemoveItem and ResetAll run here besides AddItem, because each of these would write
    // to a journal if the table had one.
    ASSERT_EQ(1UL, t->SetItem(v.data(), 1UL));
    ASSERT_EQ(1UL, t->RemoveItem(0UL));
    ASSERT_EQ(1UL, t->ResetAll());
    ASSERT_EQ(1UL, t->AddItem(v.data(), nullptr));
    // The page's tail after the table stays as the mapping made it.
    size_t const end = 24 + 3 * 17;
    // A journal written by mistake would start at 80, 75 rounded up to 8, and would show up in
    // these zero bytes.
    for (size_t i = end; i < raw.size(); ++i) ASSERT_EQ(0, raw.bytes()[i]) << "byte " << i;
    auto other = Open(name, &rc);
    OnOtherThread([&] {
      ASSERT_EQ(1UL, other->Lock());
      raw.Slots()[2] = 1;  // an AddItem cut short before the count
    });
    ASSERT_EQ(1UL, t->Lock());
    // Counted from the slot map: slot 0 from the AddItem after ResetAll, and slot 2 from the
    // interrupted one. Without a journal the half-made add cannot be undone, so it is counted.
    EXPECT_EQ(2u, raw.Count());
    t->Unlock();
    for (size_t i = end; i < raw.size(); ++i) ASSERT_EQ(0, raw.bytes()[i]) << "byte " << i;
  }
  os::CloseObject(mapping);
  os::CloseObject(mutex);
}

// GetMaxItems gives 0 for an unattached object too, so the result code, the item size of 16 and
// the instance count of 2 are what prove that the opener is really attached.
TEST_F(SharedMemObject, TableOfZeroItemsIsValid) {
  std::string const name = UniqueName("zero");
  unsigned long rc = 0;
  auto t = Create(name, 0, 16, &rc);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  auto o = Open(name, &rc);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  EXPECT_EQ(0UL, o->GetMaxItems());
  EXPECT_EQ(16UL, o->GetItemSize());
  RawRegion raw(name);
  EXPECT_EQ(2u, raw.Instances());
}

TEST_F(SharedMemObject, LongNamesAreCutPerSuffix) {
  std::string name = UniqueName("long");
  while (name.size() < 300) name += static_cast<char>('a' + name.size() % 26);
  unsigned long rc = 0;
  auto t = Create(name, 1, 1, &rc);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  // Each suffix is kept whole and the name in front is shortened to fit 258 characters: 249 + 9
  // for the mutex, 245 + 13 for the mapping. Names that agree in their first 245 characters but
  // differ in the next 4 therefore get two mutexes and one mapping.
  std::string const mutex_name = name.substr(0, 249) + "_SMO_Lock";
  std::string const mapping_name = name.substr(0, 245) + "_SMO_ShareMem";
  EXPECT_EQ(258u, mutex_name.size());
  EXPECT_EQ(258u, mapping_name.size());
  EXPECT_TRUE(MutexExists(mutex_name));
  EXPECT_TRUE(MappingExists(mapping_name));
  // The whole name opens it too: it is cut the same way.
  auto o = Open(name, &rc);
  EXPECT_EQ(T::SMO_ERR_OK, rc);
}

// Both names are 249 characters and differ only in the last 4, so the mutex names differ while the
// mapping names are the same. The second creator gets a new mutex and only then runs into the
// first table's mapping; it has to back out without writing a byte there.
TEST_F(SharedMemObject, LongNameSharingAMappingNameLeavesTheOtherTableAlone) {
  std::string base = UniqueName("share");
  while (base.size() < 245) base += 'x';
  std::string const first = base + "AAAA";
  std::string const second = base + "BBBB";
  unsigned long rc = 0;
  auto a = Create(first, 4, 8, &rc, 2000, 7);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  char item[8] = "itemone";
  ASSERT_EQ(1UL, a->AddItem(item, nullptr));
  RawRegion raw(base.substr(0, 245) + "_SMO_ShareMem", true);
  ASSERT_TRUE(raw.ok());
  std::vector<unsigned char> const before = raw.Snapshot();

  auto b = Create(second, 100, 1, &rc, 2000, 9);
  EXPECT_EQ(T::SMO_ERR_ALREADY_EXISTS, rc);
  EXPECT_EQ(CXErrorManager::NO_ERROR_CODE, b->GetLastError(nullptr, 0));
  // The snapshot includes the header, so this also proves that the instance count was not raised
  // and the type was not overwritten.
  EXPECT_EQ(before, raw.Snapshot());
  // It gave up the mutex it had made: the second name is free again, the first still works.
  EXPECT_FALSE(MutexExists(MutexName(second)));
  EXPECT_EQ(0UL, b->GetMaxItems());
  EXPECT_EQ(1UL, a->GetNumberOfItems());
  EXPECT_EQ(1UL, a->AddItem(item, nullptr));
  b.reset();
  EXPECT_EQ(1u, raw.Instances());
}

TEST_F(SharedMemObject, CreatingUnderALiveNameLeavesTheTableUntouched) {
  std::string const name = UniqueName("exists");
  unsigned long rc = 0;
  auto a = Create(name, 3, 4, &rc);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  char item[4] = {1, 2, 3, 4};
  ASSERT_EQ(1UL, a->AddItem(item, nullptr));
  RawRegion raw(name);
  std::vector<unsigned char> const before = raw.Snapshot();
  auto b = Create(name, 50, 50, &rc, 2000, 99);
  EXPECT_EQ(T::SMO_ERR_ALREADY_EXISTS, rc);
  // A failed creation reports through the result pointer only; the object's own error state
  // remains that of the base class, with the base class's text.
  EXPECT_EQ(CXErrorManager::NO_ERROR_CODE, b->GetLastError(nullptr, 0));
  EXPECT_STREQ("CXErrorManager: no error", b->GetLastErrorString());
  EXPECT_EQ(before, raw.Snapshot());
  // The failed creator owns nothing and cannot take the table's lock either.
  EXPECT_TRUE(MutexFree(MutexName(name)));
  EXPECT_EQ(0UL, b->Lock());
  EXPECT_TRUE(MutexFree(MutexName(name)));
  b.reset();
  // Compared again after the destructor: an object that never attached must not lower the instance
  // count of the table it was refused.
  EXPECT_EQ(before, raw.Snapshot());
}

struct SizeCase {
  char const* label;
  unsigned long max_items;
  unsigned long item_size;
};

class RegionTooLarge : public SharedMemObject, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(RegionTooLarge, IsRefusedAndNothingIsCreated) {
  std::string const name = UniqueName("big");
  unsigned long rc = 0;
  auto t = Create(name, GetParam().max_items, GetParam().item_size, &rc);
  EXPECT_EQ(T::SMO_ERR_INVALID_PARAM, rc);
  EXPECT_EQ(CXErrorManager::NO_ERROR_CODE, t->GetLastError(nullptr, 0));
  EXPECT_FALSE(MutexExists(MutexName(name)));
  EXPECT_FALSE(MappingExists(MappingName(name)));
  unsigned long o = 0;
  // `o` is far smaller than the requested item, which is fine only because an unattached object
  // returns before it reads the item or writes the position.
  EXPECT_EQ(0UL, t->AddItem(&o, &o));
}

// Each wraps in 32-bit arithmetic to a small region that would be overrun.
INSTANTIATE_TEST_SUITE_P(
    Sizes, RegionTooLarge,
    ::testing::Values(SizeCase{"size_max", 1, 0xFFFFFFFFUL},    // (2^32) * 1 + 24
                      SizeCase{"product", 0x10000, 0xFFFF},     // exactly 2^32 + 24
                      SizeCase{"header_sum", 0xFFFFFFF0UL, 0},  // 2^32 - 16 + 24
                      SizeCase{"slots_max", 0xFFFFFFFFUL, 1}),  // 2 * (2^32 - 1) + 24
    [](::testing::TestParamInfo<SizeCase> const& p) { return std::string(p.param.label); });

// Failures of the platform calls while creating, and what the failed object holds.
struct CreateFault {
  char const* label;
  fault::Call call;
  unsigned long expected;
};

class CreateFaults : public SharedMemObject, public ::testing::WithParamInterface<CreateFault> {};

// A failed creator gives back at once whatever it had made on the way (the new mutex, its
// ownership, the mapping): while it still lives, the name is free and nothing lingers.
TEST_P(CreateFaults, ReportTheCodeAndGiveBackEverything) {
  CreateFault const& c = GetParam();
  std::string const name = UniqueName("cfault");
  // Armed just for the one creation and cleared right after it, so the existence checks and the
  // later Open and Create run on working platform calls.
  fault::Arm(c.call, os::kErrorNotEnoughMemory);
  unsigned long rc = 0;
  auto t = Create(name, 4, 4, &rc);
  fault::Clear();
  EXPECT_EQ(c.expected, rc);
  EXPECT_EQ(CXErrorManager::NO_ERROR_CODE, t->GetLastError(nullptr, 0));
  EXPECT_FALSE(MutexExists(MutexName(name)));
  EXPECT_FALSE(MappingExists(MappingName(name)));
  EXPECT_EQ(0UL, t->Lock());
  EXPECT_EQ(0UL, t->GetMaxItems());
  unsigned long rc2 = 0;
  // `t` is still alive here. A handle it had kept would keep the name in existence, and this open
  // would not report a missing table.
  auto opener = Open(name, &rc2);
  EXPECT_EQ(T::SMO_ERR_DONT_EXIST, rc2);
  auto fresh = Create(name, 4, 4, &rc2);
  EXPECT_EQ(T::SMO_ERR_OK, rc2);
  // The creation that succeeded must also have given up the mutex it held while writing the
  // header.
  EXPECT_TRUE(MutexFree(MutexName(name)));
  // Destroying the failed object while the new table of the same name lives must not detach from
  // or close anything of that table. The AddItem afterwards uses `rc2` merely as a source of 4
  // bytes.
  t.reset();
  EXPECT_EQ(1UL, fresh->AddItem(&rc2, nullptr));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CreateFaults,
    ::testing::Values(CreateFault{"create_mutex", fault::Call::kCreateMutex, T::SMO_ERR_CREATE_SHM},
                      CreateFault{"create_mapping", fault::Call::kCreateMapping,
                                  T::SMO_ERR_MEMORY_ALLOC},
                      CreateFault{"map_view", fault::Call::kMapView, T::SMO_ERR_MEMORY_ALLOC}),
    [](::testing::TestParamInfo<CreateFault> const& p) { return std::string(p.param.label); });

TEST_F(SharedMemObject, CreatorThatLosesTheRaceForTheMutexReportsAlreadyExists) {
  // The open finds nothing, then the create finds the mutex another party made meanwhile.
  std::string const name = UniqueName("race");
  unsigned long rc = 0;
  auto a = Create(name, 2, 2, &rc);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  RawRegion raw(name);
  std::vector<unsigned char> const before = raw.Snapshot();
  // Makes the creator's first look for the mutex miss the one `a` owns, so it goes on to create it
  // and learns only from that call that the name is taken.
  fault::Arm(fault::Call::kOpenMutex, os::kErrorFileNotFound);
  auto b = Create(name, 2, 2, &rc);
  fault::Clear();
  EXPECT_EQ(T::SMO_ERR_ALREADY_EXISTS, rc);
  EXPECT_EQ(before, raw.Snapshot());
  EXPECT_TRUE(MutexFree(MutexName(name)));
}

// Failures while opening. `lock_held` makes another thread hold the lock during the open.
struct OpenCase {
  char const* label;
  fault::Call call;  // kCount: no fault
  bool lock_held;
  // Goes to the result pointer, `last_error` is what the object itself keeps. They differ when the
  // open fails before it waits for the lock: then the object records nothing.
  unsigned long expected;
  unsigned long last_error;
};

class OpenFailures : public SharedMemObject, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenFailures, ReportTheCodeAndLeaveTheCountAlone) {
  OpenCase const& c = GetParam();
  std::string const name = UniqueName("ofault");
  unsigned long rc = 0;
  auto creator = Create(name, 4, 4, &rc);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  RawRegion raw(name);
  std::unique_ptr<LockHolder> holder;
  if (c.lock_held) {
    holder = std::make_unique<LockHolder>(name);
    ASSERT_TRUE(holder->locked());
  }
  if (c.call != fault::Call::kCount) fault::Arm(c.call, os::kErrorAccessDenied);
  // Time-out 0, so the row with the held lock fails at once instead of waiting for a holder that
  // this thread releases only later.
  auto t = Open(name, &rc, 0);
  fault::Clear();
  EXPECT_EQ(c.expected, rc);
  EXPECT_EQ(c.last_error, t->GetLastError(nullptr, 0));
  // The holder attached an object of its own, so 2 is the undisturbed value in that row; the
  // failed open must not have added to it.
  EXPECT_EQ(c.lock_held ? 2u : 1u, raw.Instances());
  // The lock is given up first, so the failures below come from the object being unattached and
  // not from a busy lock.
  holder.reset();
  EXPECT_EQ(0UL, t->GetNumberOfItems());
  char item[4] = {};
  EXPECT_EQ(0UL, t->AddItem(item, nullptr));
  EXPECT_EQ(T::SMO_ERR_DONT_EXIST, t->GetLastError(nullptr, 0));
  t.reset();
  // The failed object's destructor must leave the count at the creator's 1.
  EXPECT_EQ(1u, raw.Instances());
  EXPECT_EQ(0u, raw.Count());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailures,
    ::testing::Values(OpenCase{"open_mapping", fault::Call::kOpenMapping, false,
                               T::SMO_ERR_OPEN_SHM, CXErrorManager::NO_ERROR_CODE},
                      OpenCase{"map_view", fault::Call::kMapView, false, T::SMO_ERR_OPEN_SHM,
                               CXErrorManager::NO_ERROR_CODE},
                      OpenCase{"wait_failed", fault::Call::kWait, false, T::SMO_ERR_OPEN_SHM,
                               T::SMO_ERR_OPEN_SHM},
                      OpenCase{"lock_timeout", fault::Call::kCount, true, T::SMO_ERR_TIMEOUT,
                               T::SMO_ERR_TIMEOUT}),
    [](::testing::TestParamInfo<OpenCase> const& p) { return std::string(p.param.label); });

TEST_F(SharedMemObject, OpeningAMissingNameReportsDontExist) {
  std::string const name = UniqueName("missing");
  unsigned long rc = 0;
  auto t = Open(name, &rc);
  EXPECT_EQ(T::SMO_ERR_DONT_EXIST, rc);
  EXPECT_EQ(CXErrorManager::NO_ERROR_CODE, t->GetLastError(nullptr, 0));
  // Once every object of a table is gone, so is the table.
  auto c = Create(name, 1, 1, &rc);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  auto o = Open(name, &rc);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  // The kernel drops a named object with its last handle, so no explicit delete is needed; the
  // order in which creator and opener go does not matter.
  c.reset();
  o.reset();
  auto late = Open(name, &rc);
  EXPECT_EQ(T::SMO_ERR_DONT_EXIST, rc);
}

// The header is writable by every process; an opener must not trust it beyond the mapping.
struct HostileCase {
  char const* label;
  uint32_t max_items;
  uint32_t item_size;
  unsigned long expected;
};

class HostileHeader : public SharedMemObject, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileHeader, IsRefusedUnlessTheLayoutFitsTheMapping) {
  HostileCase const& c = GetParam();
  std::string const name = UniqueName("hostile");
  os::Handle mutex = os::CreateMutexObject(MutexName(name).c_str(), false);
  os::Handle mapping = os::CreateMappingObject(MappingName(name).c_str(), 100);
  ASSERT_TRUE(mutex && mapping);
  {
    RawRegion raw(name);
    ASSERT_TRUE(raw.ok());
    uint32_t const header[6] = {5, 0, c.item_size, c.max_items, 1, 0};
    std::memcpy(raw.bytes(), header, sizeof header);
    unsigned long rc = 0;
    auto t = Open(name, &rc);
    EXPECT_EQ(c.expected, rc);
    if (rc == T::SMO_ERR_OK) {
      EXPECT_EQ(2u, raw.Instances());
    } else {
      // Unlike a mapping that cannot be opened, a refused header is recorded in the object as well
      // as in the result code.
      EXPECT_EQ(T::SMO_ERR_OPEN_SHM, t->GetLastError(nullptr, 0));
      // The check must come before attaching: raising the count first would leave a trace in a
      // table that was refused.
      EXPECT_EQ(1u, raw.Instances());
      EXPECT_EQ(0UL, t->GetMaxItems());
      char item[64] = {};
      EXPECT_EQ(0UL, t->AddItem(item, nullptr));
      EXPECT_EQ(0UL, t->GetItem(0, item));
    }
  }
  os::CloseObject(mapping);
  os::CloseObject(mutex);
}

// A slot takes 1 + item size bytes. In 32 bits item_too_large gives 2 * 2^31 + 24, which wraps to
// 24, and slot_map_only gives 2^32 - 1 + 24, which wraps to 23; both would seem to fit. The sum
// therefore has to be done in a wider type. too_many_slots does not wrap but needs 17000024 bytes.
INSTANTIATE_TEST_SUITE_P(
    Headers, HostileHeader,
    ::testing::Values(HostileCase{"fits_exactly", 4, 18, T::SMO_ERR_OK},  // 4 * 19 + 24 = 100
                      HostileCase{"too_many_slots", 1000000, 16, T::SMO_ERR_OPEN_SHM},
                      HostileCase{"item_too_large", 2, 0x7FFFFFFF, T::SMO_ERR_OPEN_SHM},
                      HostileCase{"wraps_to_zero", 0x10000, 0xFFFF,
                                  T::SMO_ERR_OPEN_SHM},  // 2^32 + 24
                      HostileCase{"slot_map_only", 0xFFFFFFFF, 0, T::SMO_ERR_OPEN_SHM}),
    [](::testing::TestParamInfo<HostileCase> const& p) { return std::string(p.param.label); });

TEST_F(SharedMemObject, InstanceCountFollowsAttachAndDetach) {
  std::string const name = UniqueName("count");
  unsigned long rc = 0;
  auto creator = Create(name, 2, 2, &rc);
  auto o1 = Open(name, &rc);
  auto o2 = Open(name, &rc);
  RawRegion raw(name);
  EXPECT_EQ(3u, raw.Instances());
  o1.reset();
  EXPECT_EQ(2u, raw.Instances());
  // The table outlives its creator.
  creator.reset();
  EXPECT_EQ(1u, raw.Instances());
  EXPECT_EQ(2UL, o2->GetMaxItems());
  char item[2] = {'o', 'k'};
  EXPECT_EQ(1UL, o2->AddItem(item, nullptr));
}

// Detaching needs the lock to lower the count, and `quick` cannot get it with time-out 0. The
// destructor then skips the count but still closes its handles, so the count can stay too high but
// the kernel objects do not leak.
TEST_F(SharedMemObject, DestructorWithoutTheLockStillClosesEverything) {
  std::string const name = UniqueName("dtor");
  unsigned long rc = 0;
  auto creator = Create(name, 2, 2, &rc);
  auto quick = Open(name, &rc, 0);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  {
    RawRegion raw(name);
    {
      LockHolder holder(name);
      EXPECT_EQ(3u, raw.Instances());
      quick.reset();  // cannot take the lock: the count stays, the handles go
      EXPECT_EQ(3u, raw.Instances());
    }
    // Creator plus the never-lowered entry of `quick`; the holder's own object has left.
    EXPECT_EQ(2u, raw.Instances());
  }
  // The raw view was closed with the block above, so the creator has the last handles. The names
  // must vanish although the count in the region had not reached 0: lifetime follows handles, not
  // that count.
  creator.reset();
  EXPECT_FALSE(MutexExists(MutexName(name)));
  EXPECT_FALSE(MappingExists(MappingName(name)));
}

TEST_F(SharedMemObject, CopiesShareAndTheLastOneDetachesOnce) {
  std::string const name = UniqueName("copy");
  unsigned long rc = 0;
  auto creator = Create(name, 4, 4, &rc);
  RawRegion raw(name);
  auto opener = Open(name, &rc);
  ASSERT_EQ(2u, raw.Instances());
  {
    // Copies share the opener's single hold on the table, so the region counts the group as one
    // instance. The hold survives the opener and is given up when the last copy goes; `copy3`
    // coming and going in between changes nothing.
    T copy(*opener);
    T copy2(copy);
    EXPECT_EQ(T::SMO_ERR_OK, copy2.GetLastError(nullptr, 0));
    opener.reset();
    EXPECT_EQ(2u, raw.Instances());
    char item[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(1UL, copy.AddItem(item, nullptr));
    EXPECT_EQ(1UL, copy2.GetNumberOfItems());
    { T copy3(copy2); }
    EXPECT_EQ(2u, raw.Instances());
    EXPECT_EQ(1UL, copy.RemoveItem(0UL));
  }
  EXPECT_EQ(1u, raw.Instances());
  EXPECT_EQ(0UL, creator->GetNumberOfItems());
}

TEST_F(SharedMemObject, AssignmentGivesUpTheOldTableAndSharesTheNew) {
  std::string const name_a = UniqueName("assign_a");
  std::string const name_b = UniqueName("assign_b");
  unsigned long rc = 0;
  auto a = Create(name_a, 1, 1, &rc);
  auto b = Create(name_b, 2, 2, &rc);
  RawRegion raw_a(name_a);
  auto a2 = Open(name_a, &rc);
  EXPECT_EQ(2u, raw_a.Instances());
  *a2 = *a2;  // self-assignment keeps everything
  EXPECT_EQ(2u, raw_a.Instances());
  *a2 = *b;  // a2 detaches from A and shares b's hold of B
  // The opener was the only one sharing its hold of A, so the assignment detaches it there at
  // once. B keeps the count of 1 even after `b` is gone, because `a2` shares that hold and does
  // not attach anew.
  EXPECT_EQ(1u, raw_a.Instances());
  EXPECT_EQ(2UL, a2->GetMaxItems());
  b.reset();
  {
    RawRegion raw_b(name_b);
    EXPECT_EQ(1u, raw_b.Instances());
  }
  a2.reset();
  // `a2` was the last user of B, so its destruction has to close the shared handles.
  EXPECT_FALSE(MutexExists(MutexName(name_b)));
  // Assigning an unattached object makes the target unattached.
  unsigned long rc2 = 0;
  auto failed = Open(UniqueName("assign_missing"), &rc2);
  auto a3 = Open(name_a, &rc);
  *a3 = *failed;
  EXPECT_EQ(1u, raw_a.Instances());
  EXPECT_EQ(0UL, a3->GetMaxItems());
}

TEST_F(SharedMemObject, CopiesMayBeDestroyedOnDifferentThreads) {
  std::string const name = UniqueName("copythreads");
  unsigned long rc = 0;
  auto creator = Create(name, 8, 4, &rc);
  RawRegion raw(name);
  // Repeated to give a race in the shared reference count a chance to show: two copies that both
  // believed they were last would detach twice, and a lost decrement would leave the count at 2.
  for (int round = 0; round < 20; ++round) {
    auto opener = Open(name, &rc);
    ASSERT_EQ(T::SMO_ERR_OK, rc);
    std::vector<std::unique_ptr<T>> copies;
    for (int i = 0; i < 4; ++i) copies.push_back(std::make_unique<T>(*opener));
    // Dropped before the threads start, so the final detach is left to whichever thread comes
    // last.
    opener.reset();
    std::vector<std::thread> threads;
    for (auto& c : copies) threads.emplace_back([&c] { c.reset(); });
    for (auto& t : threads) t.join();
    ASSERT_EQ(1u, raw.Instances());
  }
}

TEST_F(SharedMemObject, RecursiveLockHoldsOthersOffUntilFullyUnlocked) {
  std::string const name = UniqueName("recursive");
  unsigned long rc = 0;
  auto t = Create(name, 2, 2, &rc);
  auto other = Open(name, &rc, 0);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  // Lock (and Unlock at once) through `other` on another thread; returns Lock's result.
  auto tryLockElsewhere = [&] {
    // Neither result of Lock, so a body that never got as far as calling it cannot pass for
    // success or failure.
    unsigned long got = 2;
    OnOtherThread([&] {
      got = other->Lock();
      if (got) other->Unlock();
    });
    return got;
  };
  ASSERT_EQ(1UL, t->Lock());
  ASSERT_EQ(1UL, t->Lock());
  EXPECT_EQ(0UL, tryLockElsewhere());
  EXPECT_EQ(T::SMO_ERR_TIMEOUT, other->GetLastError(nullptr, 0));
  EXPECT_NE(0UL, t->Unlock());
  // One Unlock for two Locks is not enough: ownership is counted, and others get in only after the
  // second.
  EXPECT_EQ(0UL, tryLockElsewhere());
  EXPECT_NE(0UL, t->Unlock());
  EXPECT_EQ(1UL, tryLockElsewhere());
  EXPECT_EQ(0UL, t->Unlock());  // nothing left to give up
}

TEST_F(SharedMemObject, LockWithTimeoutZeroAgainstAnotherThread) {
  std::string const name = UniqueName("timeout0");
  unsigned long rc = 0;
  auto creator = Create(name, 2, 2, &rc);
  auto quick = Open(name, &rc, 0);
  ASSERT_EQ(T::SMO_ERR_OK, rc);
  {
    LockHolder holder(name);
    ASSERT_TRUE(holder.locked());
    EXPECT_EQ(0UL, quick->Lock());
    char text[100];
    EXPECT_EQ(T::SMO_ERR_TIMEOUT, quick->GetLastError(text, sizeof text));
    EXPECT_STREQ("CXSharedMemObject: Timeout occurs before the shared memory could be freed", text);
    // Unlock by a thread that does not hold the lock changes nothing.
    EXPECT_EQ(0UL, quick->Unlock());
    // The creator belongs to the same table, but ownership lies with the thread: no object can
    // give up from here what the holder's thread took.
    EXPECT_EQ(0UL, creator->Unlock());
    EXPECT_EQ(0UL, quick->Lock());
  }
  EXPECT_EQ(1UL, quick->Lock());
  EXPECT_NE(0UL, quick->Unlock());
}

TEST_F(SharedMemObject, TimedLockDoesNotReturnEarly) {
  std::string const name = UniqueName("timed");
  unsigned long rc = 0;
  auto creator = Create(name, 2, 2, &rc);
  auto waiter = Open(name, &rc, 60);
  LockHolder holder(name);
  uint64_t const start = ipcb::proc::MonotonicMicros();
  EXPECT_EQ(0UL, waiter->Lock());
  // The time-out is 60 ms; the limit of 55000 microseconds leaves 5 ms for the coarseness of the
  // system timer.
  EXPECT_GE(ipcb::proc::MonotonicMicros() - start, 55000u);
  EXPECT_EQ(T::SMO_ERR_TIMEOUT, waiter->GetLastError(nullptr, 0));
}

TEST_F(SharedMemObject, FailedWaitRecordsNothingAndHoldsNothing) {
  std::string const name = UniqueName("waitfail");
  unsigned long rc = 0;
  auto t = Create(name, 2, 2, &rc);
  char item[2] = {1, 2};
  ASSERT_EQ(1UL, t->AddItem(item, nullptr));
  fault::Arm(fault::Call::kWait, os::kErrorInvalidHandle);
  EXPECT_EQ(0UL, t->Lock());
  // Armed anew for RemoveItem, which waits for the lock on its own and must leave the item in
  // place when that wait fails.
  fault::Arm(fault::Call::kWait, os::kErrorInvalidHandle);
  EXPECT_EQ(0UL, t->RemoveItem(0UL));
  fault::Clear();
  // Differs from a time-out, which is recorded as SMO_ERR_TIMEOUT: after a failed wait the object
  // still shows the result of the last call that recorded one.
  EXPECT_EQ(T::SMO_ERR_OK, t->GetLastError(nullptr, 0));
  EXPECT_EQ(1UL, t->GetNumberOfItems());
  EXPECT_TRUE(MutexFree(MutexName(name)));
}

TEST_F(SharedMemObject, LockAbandonedByAThreadIsRepaired) {
  std::string const name = UniqueName("abandon");
  unsigned long rc = 0;
  auto t = Create(name, 6, 4, &rc);
  char item[4] = {'a', 'b', 'c', 'd'};
  ASSERT_EQ(1UL, t->AddItem(item, nullptr));
  ASSERT_EQ(1UL, t->AddItem(item, nullptr));
  auto other = Open(name, &rc);
  OnOtherThread([&] {
    ASSERT_EQ(1UL, other->Lock());
    RawRegion raw(name);
    raw.Slots()[4] = 1;  // an AddItem cut short before the count was raised
    raw.Slots()[5] = 9;  // a byte no operation writes
    raw.Slots()[0] = 0;  // a RemoveItem cut short before the count was lowered
    // The thread ends holding the lock.
  });
  EXPECT_EQ(1UL, t->Lock());
  RawRegion raw(name);
  EXPECT_EQ(2u, raw.Count());
  // The journal is idle, so the slot bytes themselves decide: 1 means used, and the 9 is cleared
  // to 0. One slot lost and one gained leave the count at 2, so it is this comparison that shows
  // the repair happened.
  unsigned char const slots[6] = {0, 1, 0, 0, 1, 0};
  EXPECT_EQ(0, std::memcmp(slots, raw.Slots(), 6));
  EXPECT_EQ(2UL, t->GetNumberOfItems());
  EXPECT_NE(0UL, t->Unlock());
  // Reported once: the next Lock is an ordinary one, from any thread.
  EXPECT_TRUE(MutexFree(MutexName(name)));
  EXPECT_EQ(1UL, t->AddItem(item, nullptr));
  EXPECT_EQ(3UL, t->GetNumberOfItems());
}

TEST_F(SharedMemObject, OpeningThroughAnAbandonedLockRepairsAndAttaches) {
  std::string const name = UniqueName("abandon_open");
  unsigned long rc = 0;
  auto t = Create(name, 3, 1, &rc);
  auto other = Open(name, &rc);
  OnOtherThread([&] {
    ASSERT_EQ(1UL, other->Lock());
    RawRegion raw(name);
    raw.Slots()[2] = 1;
  });
  // The open waits for the lock like any other call, so it is the one to receive the abandonment.
  // It has to rebuild the count and still report success.
  auto late = Open(name, &rc);
  EXPECT_EQ(T::SMO_ERR_OK, rc);
  EXPECT_EQ(1UL, late->GetNumberOfItems());
  RawRegion raw(name);
  // `t`, `other` and `late`: the death of the thread does not detach `other`, whose object lives
  // on in this test and leaves in the ordinary way below.
  EXPECT_EQ(3u, raw.Instances());
  other.reset();
  EXPECT_EQ(2u, raw.Instances());
}

TEST_F(SharedMemObject, UnattachedObjectTouchesNothing) {
  std::string const name = UniqueName("unattached");
  unsigned long rc = 0;
  auto t = Open(name, &rc);
  ASSERT_EQ(T::SMO_ERR_DONT_EXIST, rc);
  char item[8] = {};
  unsigned long pos = 77;
  // All calls run, in the order written, while the array is being filled; the results are compared
  // afterwards, so one wrong result does not hide the others.
  struct Op {
    char const* label;
    unsigned long result;
  } const ops[] = {
      {"AddItem", t->AddItem(item, &pos)},
      {"RemoveItem(pos)", t->RemoveItem(0UL)},
      {"RemoveItem(value)", t->RemoveItem(static_cast<void*>(item))},
      {"SetItem(pos)", t->SetItem(item, 0UL)},
      {"SetItem(value)", t->SetItem(item, static_cast<void*>(item))},
      {"GetItem", t->GetItem(0, item)},
      {"ResetAll", t->ResetAll()},
      {"GetMaxItems", t->GetMaxItems()},
      {"GetNumberOfItems", t->GetNumberOfItems()},
      {"GetItemType", t->GetItemType()},
      {"GetItemSize", t->GetItemSize()},
      {"Lock", t->Lock()},
      {"Unlock", t->Unlock()},
  };
  for (Op const& op : ops) EXPECT_EQ(0UL, op.result) << op.label;
  EXPECT_EQ(77UL, pos);
  EXPECT_EQ(T::SMO_ERR_DONT_EXIST, t->GetLastError(nullptr, 0));
}

struct TextCase {
  char const* label;
  unsigned long code;
  char const* text;
};

class ErrorStrings : public ::testing::TestWithParam<TextCase> {};

// The text depends on the code passed in alone, so an object that failed to open is enough and no
// table has to be made.
TEST_P(ErrorStrings, GiveTheFamilyTextsAndUnknownOutsideIt) {
  unsigned long rc = 0;
  auto t = Open(UniqueName("texts"), &rc);
  EXPECT_STREQ(GetParam().text, t->GetErrorString(GetParam().code));
}

// The texts are compared character for character, so a reworded message fails here. below and
// above are the codes next to the two ends of the family, 0x60002580 and 0x6000258B, and catch a
// range check that is off by one.
INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorStrings,
    ::testing::Values(
        TextCase{"ok", 0x60002580UL, "CXSharedMemObject: No error"},
        TextCase{"invalid_param", 0x60002581UL, "CXSharedMemObject: Invalid parameter"},
        TextCase{"memory_alloc", 0x60002582UL, "CXSharedMemObject: Memory allocation error"},
        TextCase{"open_shm", 0x60002583UL, "CXSharedMemObject: Could not open shared memory"},
        TextCase{"create_shm", 0x60002584UL, "CXSharedMemObject: Could not create shared memory"},
        TextCase{"timeout", 0x60002585UL,
                 "CXSharedMemObject: Timeout occurs before the shared memory could be freed"},
        TextCase{"out_of_range", 0x60002586UL, "CXSharedMemObject: The position if out-of-range"},
        TextCase{"no_item", 0x60002587UL,
                 "CXSharedMemObject: Could not find the item or no item found for the specified "
                 "position"},
        TextCase{"already_exists", 0x60002588UL,
                 "CXSharedMemObject: The shared memory already exists"},
        TextCase{"create_file", 0x60002589UL,
                 "CXSharedMemObject: Could not create shared memory backup file"},
        TextCase{"dont_exist", 0x6000258AUL,
                 "CXSharedMemObject: The shared memory does not exists"},
        TextCase{"full", 0x6000258BUL, "CXSharedMemObject: The shared memory is full"},
        TextCase{"below", 0x6000257FUL, "Unknown error"},
        TextCase{"above", 0x6000258CUL, "Unknown error"}, TextCase{"zero", 0UL, "Unknown error"}),
    [](::testing::TestParamInfo<TextCase> const& p) { return std::string(p.param.label); });

TEST(SharedMemObjectCodes, ConstantsFollowTheBase) {
  unsigned long const codes[] = {
      T::SMO_ERR_OK,           T::SMO_ERR_INVALID_PARAM, T::SMO_ERR_MEMORY_ALLOC,
      T::SMO_ERR_OPEN_SHM,     T::SMO_ERR_CREATE_SHM,    T::SMO_ERR_TIMEOUT,
      T::SMO_ERR_OUT_OF_RANGE, T::SMO_ERR_NO_ITEM,       T::SMO_ERR_ALREADY_EXISTS,
      T::SMO_ERR_CREATE_FILE,  T::SMO_ERR_DONT_EXIST,    T::SMO_ERR_FULL};
  // The twelve codes are consecutive from the base, so the last one, SMO_ERR_FULL, is 0x6000258B.
  // Callers may have stored these numbers: a new code belongs at the end, since one inserted in
  // between would shift the rest.
  for (unsigned long i = 0; i < 12; ++i) EXPECT_EQ(0x60002580UL + i, codes[i]);
}

}  // namespace
