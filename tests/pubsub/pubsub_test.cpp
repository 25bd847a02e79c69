// The publish/subscribe block within one process: errors, order, exact losses, the lossless
// wait, zero-copy paths, per-subscriber wake-ups and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipcblocks/os.h"
#include "ipcblocks/pubsub.h"
#include "ipcblocks/status.h"
#include "platform/fault.h"
#include "proc/process.h"
#include "pubsub/pubsub_util.h"
#include "support/child.h"

namespace os = ipcb::os;
namespace proc = ipcb::proc;
using ipcb::test::NothingLeft;
using ipcb::test::SeqOf;
using ipcb::test::Stamp;
using ipcb::test::UniqueName;
using ipcb::test::Whole;
namespace fault = ipcb::os::fault;

namespace {

constexpr unsigned long kOk = CPubSubBase::PUBSUB_ERR_OK;
constexpr unsigned long kLossless = CPubSubBase::PUBSUB_LOSSLESS;

// Owns one contiguous buffer of n stamped elements whose sequence numbers run upward from `first`.
// Element i starts at byte i * size, so a test can publish part of it by offsetting the data
// pointer: with 16-byte elements, element 4 starts at byte 64.
struct Elements {
  Elements(uint32_t element_size, uint64_t first, uint32_t n)
      : size(element_size), bytes(uint64_t{element_size} * n) {
    // The index is widened to 64 bits before the multiplication, like the buffer size above, so a
    // large element size times a count cannot wrap in 32 bits.
    for (uint32_t i = 0; i < n; ++i) Stamp(&bytes[uint64_t{i} * size], size, first + i);
  }
  uint32_t size;
  std::vector<unsigned char> bytes;
};

// Takes everything there is; checks each element is whole and follows the previous one (the
// losses reported before it counted in).
struct Taken {
  uint64_t got = 0, lost = 0;
  // Once false it stays false. Drain keeps on reading after a bad element so that the totals still
  // cover everything taken.
  bool ok = true;
};
// `next` is both input and output: the caller passes the sequence number it expects first and gets
// back the one after the last element taken. It can therefore be handed to a second Drain on the
// same subscriber to check that nothing is skipped or repeated between the two.
Taken Drain(CSubscriber& sub, uint32_t size, uint64_t* next) {
  Taken t;
  std::vector<unsigned char> buf(uint64_t{size} * 64);
  for (;;) {
    // Reset on each pass, because n == 0 is what ends the loop. A Take that fails without setting
    // it ends the loop too, instead of counting the previous batch again.
    unsigned long n = 0;
    uint64_t lost = 0;
    // An empty ring is not an error for Take: it returns 1 with a count of 0. EXPECT is used
    // because the ASSERT macros return without a value, which does not compile in a function that
    // returns Taken.
    EXPECT_EQ(1u, sub.Take(buf.data(), 64, &n, &lost));
    *next += lost;
    t.lost += lost;
    for (unsigned long i = 0; i < n; ++i) {
      unsigned char const* e = &buf[uint64_t{i} * size];
      if (!Whole(e, size) || SeqOf(e) != *next) t.ok = false;
      ++*next;
    }
    t.got += n;
    if (n == 0) return t;
  }
}

TEST(PubSubErrors, ConstructorsReportTheirCode) {
  std::string const name = UniqueName("err");
  unsigned long rc = 0;
  // Each row spoils one argument and leaves the rest acceptable, so the code can be traced to that
  // argument. In the region row, capacity and size are 2^20 each, which makes 2^40 bytes of
  // elements, far beyond a 32-bit region size.
  struct Row {
    char const* label;
    char const* name;
    unsigned long capacity, size, flags, want;
  } const rows[] = {
      {"null name", nullptr, 8, 8, 0, CPubSubBase::PUBSUB_ERR_INVALID_PARAM},
      {"capacity 0", name.c_str(), 0, 8, 0, CPubSubBase::PUBSUB_ERR_INVALID_PARAM},
      {"capacity too big", name.c_str(), CPubSubBase::kMaxCapacity + 1, 8, 0,
       CPubSubBase::PUBSUB_ERR_INVALID_PARAM},
      {"size 0", name.c_str(), 8, 0, 0, CPubSubBase::PUBSUB_ERR_INVALID_PARAM},
      {"region beyond 32 bits", name.c_str(), 1u << 20, 1u << 20, 0,
       CPubSubBase::PUBSUB_ERR_INVALID_PARAM},
      {"unknown flag", name.c_str(), 8, 8, 2, CPubSubBase::PUBSUB_ERR_INVALID_PARAM},
  };
  for (Row const& r : rows) {
    // A refused constructor still yields an object. It must stay callable, reporting capacity 0
    // and refusing Publish, since callers learn of the failure only through rc.
    CPublisher p(r.name, r.capacity, r.size, r.flags, 100, &rc);
    EXPECT_EQ(r.want, rc) << r.label;
    EXPECT_EQ(0u, p.GetCapacity()) << r.label;
    EXPECT_EQ(0u, p.Publish("x", 1, nullptr)) << r.label;
  }

  // This uses the same name as most rows above, so its success also shows that the refused
  // constructors left no block behind under that name.
  CPublisher pub(name.c_str(), 8, 16, 0, 100, &rc);
  ASSERT_EQ(kOk, rc);
  CPublisher twice(name.c_str(), 8, 16, 0, 100, &rc);
  EXPECT_EQ(CPubSubBase::PUBSUB_ERR_ALREADY_EXISTS, rc);
  CSubscriber wrong(name.c_str(), 15, 100, &rc);
  EXPECT_EQ(CPubSubBase::PUBSUB_ERR_WRONG_SIZE, rc);
  CPublisher wrong_pub(name.c_str(), 17, 100, &rc);
  EXPECT_EQ(CPubSubBase::PUBSUB_ERR_WRONG_SIZE, rc);
  // An element size of 0 accepts whatever size the block has; the real size is then read back from
  // the block.
  CSubscriber any(name.c_str(), 0, 100, &rc);
  EXPECT_EQ(kOk, rc);
  EXPECT_EQ(16u, any.GetElementSize());
  CSubscriber missing(UniqueName("none").c_str(), 16, 100, &rc);
  EXPECT_EQ(CPubSubBase::PUBSUB_ERR_DONT_EXIST, rc);
  CPublisher missing_pub(UniqueName("none").c_str(), 16, 100, &rc);
  EXPECT_EQ(CPubSubBase::PUBSUB_ERR_DONT_EXIST, rc);
  CSubscriber null_name(nullptr, 16, 100, &rc);
  EXPECT_EQ(CPubSubBase::PUBSUB_ERR_INVALID_PARAM, rc);
}

TEST(PubSubErrors, NamesOfOtherKinds) {
  unsigned long rc = 0;
  // A status block of the name: its objects are not ours, so nothing is found.
  std::string const status_name = UniqueName("st");
  int initial = 0;
  CStatus status(status_name.c_str(), 1, 100, &initial, sizeof initial, &rc);
  ASSERT_EQ(CStatus::STATUS_ERR_OK, rc);
  CSubscriber on_status(status_name.c_str(), 4, 100, &rc);
  EXPECT_EQ(CPubSubBase::PUBSUB_ERR_DONT_EXIST, rc);

  // Our derived names held by objects of another kind.
  std::string const taken = UniqueName("kind");
  // A mutex takes the name where the block expects its shared memory, and an event the name where
  // it expects its lock. Opening such a name reports NOT_PUBSUB, while creating on it reports
  // ALREADY_EXISTS, because the name is in use whatever the kind of object.
  os::Handle mutex = os::CreateMutexObject((taken + "_IPCPUB_ShareMem").c_str(), false);
  os::Handle lock_event = os::CreateEventObject((taken + "_IPCPUB_Lock").c_str(), true, false);
  ASSERT_NE(nullptr, mutex);
  ASSERT_NE(nullptr, lock_event);
  CSubscriber sub(taken.c_str(), 4, 100, &rc);
  EXPECT_EQ(CPubSubBase::PUBSUB_ERR_NOT_PUBSUB, rc);
  CPublisher pub(taken.c_str(), 8, 4, 0, 100, &rc);
  EXPECT_EQ(CPubSubBase::PUBSUB_ERR_ALREADY_EXISTS, rc);
  CPublisher opener(taken.c_str(), 4, 100, &rc);
  EXPECT_EQ(CPubSubBase::PUBSUB_ERR_NOT_PUBSUB, rc);
  os::CloseObject(mutex);
  os::CloseObject(lock_event);

  // A region of our name that was never made a block (no magic word): refused after the wait.
  std::string const raw = UniqueName("raw");
  os::Handle region = os::CreateMappingObject((raw + "_IPCPUB_ShareMem").c_str(), 65536);
  ASSERT_NE(nullptr, region);
  // The time-out is kept to 20 ms because the constructor uses it up waiting for a creator to
  // finish setting up the region, which never happens here.
  CSubscriber on_raw(raw.c_str(), 4, 20, &rc);
  EXPECT_EQ(CPubSubBase::PUBSUB_ERR_NOT_PUBSUB, rc);
  os::CloseObject(region);
}

// The steps depend on each other: Commit is tried before any Loan, then one Loan stays open while
// Publish and a second Loan are refused, and the error left by those refusals is what the text
// checks further down read.
TEST(PubSubErrors, OperationsAndTexts) {
  std::string const name = UniqueName("ops");
  unsigned long rc = 0;
  CPublisher pub(name.c_str(), 4, 8, 0, 100, &rc);
  ASSERT_EQ(kOk, rc);
  CSubscriber sub(name.c_str(), 8, 100, &rc);
  ASSERT_EQ(kOk, rc);
  unsigned long got = 0;
  EXPECT_EQ(0u, sub.Take(nullptr, 1, &got, nullptr));
  EXPECT_EQ(CPubSubBase::PUBSUB_ERR_INVALID_PARAM, sub.LastErrorCode());
  EXPECT_EQ(0u, sub.Take(&got, 1, nullptr, nullptr));
  void const* in_place = nullptr;
  // Reading in place needs the lossless mode. A default-mode publisher does not wait for
  // subscribers, so nothing would keep it from overwriting a slot that is being read.
  EXPECT_EQ(0u, sub.ReadInPlace(&in_place));
  EXPECT_EQ(CPubSubBase::PUBSUB_ERR_WRONG_MODE, sub.LastErrorCode());
  EXPECT_EQ(0u, pub.Commit());
  EXPECT_EQ(CPubSubBase::PUBSUB_ERR_NO_LOAN, pub.LastErrorCode());
  EXPECT_EQ(0u, pub.Publish(nullptr, 1, nullptr));
  void* slot = nullptr;
  ASSERT_EQ(1u, pub.Loan(&slot));
  EXPECT_EQ(0u, pub.Publish("12345678", 1, nullptr));
  EXPECT_EQ(CPubSubBase::PUBSUB_ERR_LOAN_PENDING, pub.LastErrorCode());
  EXPECT_EQ(0u, pub.Loan(&slot));
  EXPECT_EQ(1u, pub.Commit());
  EXPECT_EQ(1u, sub.WaitForData(0));

  char text[64];
  // The Commit above succeeded, yet the code of the earlier refusal is still reported: a
  // successful call does not clear the last error.
  EXPECT_EQ(CPubSubBase::PUBSUB_ERR_LOAN_PENDING, pub.GetLastError(text, sizeof text));
  EXPECT_STREQ("A loaned slot is not committed yet.", text);
  // A short buffer cuts the text but still ends it with a null: 3 bytes hold 'A', a space and the
  // terminator. The returned code is not affected by the cut.
  EXPECT_EQ(CPubSubBase::PUBSUB_ERR_LOAN_PENDING, pub.GetLastError(text, 3));
  EXPECT_STREQ("A ", text);
  // Relies on the codes being consecutive from PUBSUB_ERR_OK to PUBSUB_ERR_EMPTY. A code added
  // outside that range would escape this loop, and one next to either end would break the null
  // checks below.
  for (unsigned long c = CPubSubBase::PUBSUB_ERR_OK; c <= CPubSubBase::PUBSUB_ERR_EMPTY; ++c) {
    ASSERT_NE(nullptr, CPubSubBase::CodeText(c)) << c;
    EXPECT_GT(std::strlen(CPubSubBase::CodeText(c)), 0u) << c;
  }
  EXPECT_EQ(nullptr, CPubSubBase::CodeText(CPubSubBase::PUBSUB_ERR_OK - 1));
  EXPECT_EQ(nullptr, CPubSubBase::CodeText(CPubSubBase::PUBSUB_ERR_EMPTY + 1));
}

TEST(PubSubErrors, SubscriberRecordsRunOutAndComeBack) {
  std::string const name = UniqueName("many");
  unsigned long rc = 0;
  CPublisher pub(name.c_str(), 4, 8, 0, 100, &rc);
  ASSERT_EQ(kOk, rc);
  std::vector<std::unique_ptr<CSubscriber>> subs;
  // The subscribers are held by pointer so that a single one can be destroyed later while the
  // others keep their records.
  for (uint32_t i = 0; i < CPubSubBase::kMaxSubscribers; ++i) {
    subs.emplace_back(new CSubscriber(name.c_str(), 8, 100, &rc));
    ASSERT_EQ(kOk, rc) << i;
  }
  EXPECT_EQ(CPubSubBase::kMaxSubscribers, pub.GetSubscriberCount());
  CSubscriber extra(name.c_str(), 8, 100, &rc);
  EXPECT_EQ(CPubSubBase::PUBSUB_ERR_TOO_MANY, rc);
  // Frees a record in the middle rather than the last one, so the next subscriber has to find a
  // gap. The index needs kMaxSubscribers to be above 17. `extra` is still alive but was refused,
  // so it occupies no record.
  subs.erase(subs.begin() + 17);
  CSubscriber again(name.c_str(), 8, 100, &rc);
  EXPECT_EQ(kOk, rc);
}

// Elements of sizes that are and are not a multiple of the copy word, in both modes.
struct ShapeRow {
  char const* label;
  uint32_t capacity, size;
  unsigned long flags;
};
class PubSubShapes : public ::testing::TestWithParam<ShapeRow> {};

TEST_P(PubSubShapes, LateSubscriberGetsWhatFollowsInOrder) {
  ShapeRow const r = GetParam();
  std::string const name = UniqueName("order");
  unsigned long rc = 0;
  CPublisher pub(name.c_str(), r.capacity, r.size, r.flags, 1000, &rc);
  ASSERT_EQ(kOk, rc);
  // Three elements fit even the smallest capacity among the rows, which is 3. They are published
  // before anyone subscribes, so the subscriber must start at position 3 and never see them.
  Elements const before(r.size, 0, 3);
  ASSERT_EQ(1u, pub.Publish(before.bytes.data(), 3, nullptr));
  CSubscriber sub(name.c_str(), r.size, 1000, &rc);
  ASSERT_EQ(kOk, rc);
  EXPECT_EQ(3u, sub.GetPosition());
  EXPECT_EQ(0u, sub.WaitForData(0));
  // One less than the capacity, so the batch fits without loss or waiting, yet 3 + n is capacity +
  // 2 and the ring wraps in each row. With capacity 3, n is 2: elements 3 and 4 are delivered and
  // GetPublished() ends at 5.
  uint32_t const n = r.capacity - 1;
  Elements const after(r.size, 3, n);
  unsigned long done = 0;
  ASSERT_EQ(1u, pub.Publish(after.bytes.data(), n, &done));
  EXPECT_EQ(n, done);
  EXPECT_EQ(1u, sub.WaitForData(0));
  uint64_t next = 3;
  Taken const t = Drain(sub, r.size, &next);
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(n, t.got);
  EXPECT_EQ(0u, t.lost);
  EXPECT_EQ(3u + n, pub.GetPublished());
}

TEST_P(PubSubShapes, LoanedElementIsDeliveredOnlyOnCommit) {
  ShapeRow const r = GetParam();
  std::string const name = UniqueName("loan");
  unsigned long rc = 0;
  CPublisher pub(name.c_str(), r.capacity, r.size, r.flags, 1000, &rc);
  ASSERT_EQ(kOk, rc);
  CSubscriber sub(name.c_str(), r.size, 1000, &rc);
  ASSERT_EQ(kOk, rc);
  void* slot = nullptr;
  ASSERT_EQ(1u, pub.Loan(&slot));
  // The element is complete in shared memory at this point, and the wait below must still find
  // nothing: it is Commit that makes it count as published, not the writing of its bytes.
  Stamp(static_cast<unsigned char*>(slot), r.size, 0);
  EXPECT_EQ(0u, sub.WaitForData(0));
  ASSERT_EQ(1u, pub.Commit());
  uint64_t next = 0;
  Taken const t = Drain(sub, r.size, &next);
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(1u, t.got);
}

INSTANTIATE_TEST_SUITE_P(Rows, PubSubShapes,
                         ::testing::Values(ShapeRow{"pow2 16 B", 8, 16, 0},
                                           ShapeRow{"odd 13 B", 7, 13, 0},
                                           ShapeRow{"lossless 13 B", 5, 13, kLossless},
                                           ShapeRow{"lossless 4 KiB", 4, 4096, kLossless},
                                           ShapeRow{"4 KiB + 3", 3, 4099, 0}),
                         [](auto const& row) {
                           std::string s = row.param.label;
                           // Test names in googletest may hold only letters, digits and
                           // underscores, so other characters are replaced: "4 KiB + 3" becomes
                           // "4_KiB___3". The cast matters because isalnum is undefined for
                           // negative char values.
                           for (char& c : s) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return s;
                         });

TEST(PubSubDefault, SlowSubscriberIsToldTheExactLoss) {
  std::string const name = UniqueName("lost");
  unsigned long rc = 0;
  CPublisher pub(name.c_str(), 8, 24, 0, 1000, &rc);
  ASSERT_EQ(kOk, rc);
  CSubscriber sub(name.c_str(), 24, 1000, &rc);
  ASSERT_EQ(kOk, rc);
  Elements const e(24, 0, 20);
  // A batch may be larger than the ring in the default mode. Of 20 elements in a ring of 8,
  // numbers 0 to 11 are overwritten, so the drain reports 12 lost and takes 12 to 19.
  ASSERT_EQ(1u, pub.Publish(e.bytes.data(), 20, nullptr));
  uint64_t next = 0;
  Taken const t = Drain(sub, 24, &next);
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(12u, t.lost);
  EXPECT_EQ(8u, t.got);
  EXPECT_EQ(12u, sub.GetLostTotal());
  // A publisher never waits in this mode, even with the subscriber a ring behind.
  Elements const more(24, 20, 16);
  EXPECT_EQ(1u, pub.Publish(more.bytes.data(), 16, nullptr));
  // `next` carries on from 20. The 16 new elements bring the head to 36 and the ring keeps 28 to
  // 35, so 8 more are lost and 8 taken. Take reports only the losses since the previous call,
  // whereas GetLostTotal adds them up.
  Taken const t2 = Drain(sub, 24, &next);
  EXPECT_EQ(8u, t2.lost);
  EXPECT_EQ(8u, t2.got);
  EXPECT_TRUE(t2.ok);
}

TEST(PubSubLossless, PublishWaitsForTheSlowestThenTimesOut) {
  std::string const name = UniqueName("full");
  unsigned long rc = 0;
  CPublisher pub(name.c_str(), 4, 16, kLossless, 30, &rc);
  ASSERT_EQ(kOk, rc);
  EXPECT_TRUE(pub.IsLossless());
  CSubscriber fast(name.c_str(), 16, 1000, &rc);
  ASSERT_EQ(kOk, rc);
  CSubscriber slow(name.c_str(), 16, 1000, &rc);
  ASSERT_EQ(kOk, rc);
  Elements const e(16, 0, 6);
  unsigned long done = 0;
  // A batch that times out is not undone: four elements fill the ring, the publisher waits 30 ms
  // for room, then returns 0 with done == 4. A caller that wants the rest delivered has to go on
  // from element `done`, as the calls below do.
  EXPECT_EQ(0u, pub.Publish(e.bytes.data(), 6, &done));
  EXPECT_EQ(CPubSubBase::PUBSUB_ERR_TIMEOUT, pub.LastErrorCode());
  EXPECT_EQ(4u, done);
  uint64_t next_fast = 0;
  EXPECT_EQ(4u, Drain(fast, 16, &next_fast).got);
  EXPECT_EQ(0u, pub.Publish(e.bytes.data() + 4 * 16, 2, &done));  // slow still holds the ring
  EXPECT_EQ(0u, done);

  // In place: the element stays put while held; its release makes one slot of room.
  void const* at = nullptr;
  ASSERT_EQ(1u, slow.ReadInPlace(&at));
  EXPECT_EQ(0u, SeqOf(static_cast<unsigned char const*>(at)));
  EXPECT_EQ(0u, slow.ReadInPlace(&at));
  EXPECT_EQ(CPubSubBase::PUBSUB_ERR_LOAN_PENDING, slow.LastErrorCode());
  // Reading in place does not free the slot. Until Release, the held element 0 still counts as
  // unread and the ring stays full.
  EXPECT_EQ(0u, pub.Publish(e.bytes.data() + 4 * 16, 1, &done));
  ASSERT_EQ(1u, slow.Release());
  EXPECT_EQ(1u, pub.Publish(e.bytes.data() + 4 * 16, 1, &done));
  // Starts at 1 because Release consumed element 0. Elements 1 to 3 and the newly published 4
  // remain, which gives the four taken. The unread element 4 of `fast` does not matter here, as
  // the ring has room for it.
  uint64_t next_slow = 1;
  Taken const t = Drain(slow, 16, &next_slow);
  EXPECT_EQ(4u, t.got);
  EXPECT_EQ(0u, t.lost);
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(0u, slow.ReadInPlace(&at));
  EXPECT_EQ(CPubSubBase::PUBSUB_ERR_EMPTY, slow.LastErrorCode());
}

TEST(PubSubLossless, SubscriberThatLeavesStopsCountingAtOnce) {
  std::string const name = UniqueName("leave");
  unsigned long rc = 0;
  CPublisher pub(name.c_str(), 2, 16, kLossless, 20000, &rc);
  ASSERT_EQ(kOk, rc);
  // Held by pointer so that another thread can destroy it while the publisher is waiting; the
  // destructor is what gives up the record.
  auto stuck = std::make_unique<CSubscriber>(name.c_str(), 16, 1000, &rc);
  ASSERT_EQ(kOk, rc);
  Elements const e(16, 0, 3);
  ASSERT_EQ(1u, pub.Publish(e.bytes.data(), 2, nullptr));
  std::thread leaver([&] {
    proc::SleepMs(50);
    stuck.reset();
  });
  // The ring of 2 is full, so this third element, at byte 32, needs the subscriber to go. A
  // time-out would return 0, so the result 1 shows that the departure made the room and not the
  // end of the 20 s limit.
  EXPECT_EQ(1u, pub.Publish(e.bytes.data() + 32, 1, nullptr));
  leaver.join();
}

TEST(PubSubWaiting, EachSubscriberHasItsOwnWakeUp) {
  std::string const name = UniqueName("wake");
  unsigned long rc = 0;
  CPublisher pub(name.c_str(), 16, 16, 0, 1000, &rc);
  ASSERT_EQ(kOk, rc);
  CSubscriber a(name.c_str(), 16, 1000, &rc);
  ASSERT_EQ(kOk, rc);
  CSubscriber b(name.c_str(), 16, 1000, &rc);
  ASSERT_EQ(kOk, rc);
  os::Handle ea = a.DataEvent();
  os::Handle eb = b.DataEvent();
  ASSERT_NE(nullptr, ea);
  ASSERT_NE(ea, eb);
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(ea, 0));
  Elements const e(16, 0, 2);
  ASSERT_EQ(1u, pub.Publish(e.bytes.data(), 1, nullptr));
  os::Handle both[] = {ea, eb};
  // Waits for both events at once. Waiting does not consume the signal: the later checks find the
  // event of b still set although this call has already returned for it.
  EXPECT_EQ(os::kWaitObject0, os::WaitForObjects(both, 2, true, 1000));
  uint64_t next_a = 0;
  // Drain goes on until Take finds nothing, and that is what clears the event. Stopping with
  // elements left would not test the re-arming checked next.
  EXPECT_EQ(1u, Drain(a, 16, &next_a).got);
  // a drained and re-armed; b's signal is untouched by what a did.
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(ea, 0));
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(eb, 0));
  // In wait-for-any mode the result is kWaitObject0 plus the index of the signalled handle; index
  // 1 shows that b is ready and a is not.
  EXPECT_EQ(os::kWaitObject0 + 1, os::WaitForObjects(both, 2, false, 0));
  ASSERT_EQ(1u, pub.Publish(e.bytes.data() + 16, 1, nullptr));
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(ea, 1000));
  uint64_t next_b = 0;
  EXPECT_EQ(2u, Drain(b, 16, &next_b).got);

  // A sleeping WaitForData is woken by a publish from another thread.
  std::thread later([&] {
    proc::SleepMs(30);
    // Sends element 0 again, so its stamp no longer matches its position. That is harmless here
    // because only wake-ups are checked from now on and nothing is drained.
    pub.Publish(e.bytes.data(), 1, nullptr);
  });
  EXPECT_EQ(1u, b.WaitForData(10000));
  later.join();
  EXPECT_EQ(1u, a.WaitForData(0));
  // Attaches after the last publish, so it starts at the head with nothing to read, although a and
  // b still have unread elements. Its wait must run into the time-out.
  CSubscriber c(name.c_str(), 16, 1000, &rc);
  EXPECT_EQ(0u, c.WaitForData(20));
  EXPECT_EQ(CPubSubBase::PUBSUB_ERR_TIMEOUT, c.LastErrorCode());
}

// Threads: one publisher, four subscribers, each receiving every element or an exact loss.
class PubSubThreads : public ::testing::TestWithParam<unsigned long> {};

TEST_P(PubSubThreads, EverySubscriberAccountsForEveryElement) {
  unsigned long const flags = GetParam();
  // Both totals are multiples of the batch of 16, so the publishing loop sends exactly kTotal
  // elements and the readers' counts can be compared with it.
  uint32_t const kTotal = proc::IsWindows() ? 20000 : 200000;
  uint32_t const kSize = 40;
  std::string const name = UniqueName("thr");
  unsigned long rc = 0;
  CPublisher pub(name.c_str(), 256, kSize, flags, 10000, &rc);
  ASSERT_EQ(kOk, rc);
  struct Result {
    uint64_t got = 0, lost = 0;
    bool ok = true;
  } results[4];
  // All four attach before the first element is published, so each starts at position 0 and can
  // account for the whole run.
  std::vector<std::unique_ptr<CSubscriber>> subs;
  for (int i = 0; i < 4; ++i) {
    subs.emplace_back(new CSubscriber(name.c_str(), kSize, 1000, &rc));
    ASSERT_EQ(kOk, rc);
  }
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      // Each thread uses its own subscriber and its own entry of `results`, and the main thread
      // reads the entries only after joining, so they need no lock.
      CSubscriber& s = *subs[i];
      uint64_t next = 0;
      std::vector<unsigned char> buf(kSize * 32);
      // `next` advances by losses as well as by elements taken, so a reader that has been overrun
      // still reaches kTotal and stops.
      while (next < kTotal) {
        if (s.WaitForData(10000) == 0) {
          results[i].ok = false;
          return;
        }
        unsigned long n = 0;
        uint64_t lost = 0;
        s.Take(buf.data(), i == 3 ? 1 : 32, &n, &lost);  // one reader takes one at a time
        next += lost;
        results[i].lost += lost;
        for (unsigned long k = 0; k < n; ++k, ++next) {
          unsigned char const* e = &buf[k * kSize];
          if (!Whole(e, kSize) || SeqOf(e) != next) results[i].ok = false;
        }
        results[i].got += n;
      }
    });
  }
  std::vector<unsigned char> batch(kSize * 16);
  for (uint64_t seq = 0; seq < kTotal; seq += 16) {
    for (uint32_t k = 0; k < 16; ++k) Stamp(&batch[k * kSize], kSize, seq + k);
    ASSERT_EQ(1u, pub.Publish(batch.data(), 16, nullptr));
  }
  for (auto& t : readers) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(results[i].ok) << i;
    EXPECT_EQ(kTotal, results[i].got + results[i].lost) << i;
    if (flags & kLossless) {
      EXPECT_EQ(0u, results[i].lost) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PubSubThreads, ::testing::Values(0ul, kLossless),
                         [](auto const& row) {
                           return std::string(row.param ? "Lossless" : "Default");
                         });

}  // namespace

namespace {

// Two publishers at once: every subscriber sees each one's elements in its order, and a batch
// is never interleaved with the other's.
TEST(PubSubPublishers, ConcurrentPublishersKeepTheirOrderAndBatches) {
  uint32_t const kBatches = proc::IsWindows() ? 500 : 5000;
  uint32_t const kBatch = 8, kSize = 24;
  std::string const name = UniqueName("two");
  unsigned long rc = 0;
  CPublisher first(name.c_str(), 64, kSize, kLossless, 10000, &rc);
  ASSERT_EQ(kOk, rc);
  CPublisher second(name.c_str(), kSize, 10000, &rc);
  ASSERT_EQ(kOk, rc);
  CSubscriber sub(name.c_str(), kSize, 1000, &rc);
  ASSERT_EQ(kOk, rc);
  // Puts the publisher's id in the high 32 bits of the stamp and its own running count in the low
  // 32. Element 5 of batch 3 from publisher 2 carries (2 << 32) | 29. The count stays far below
  // 2^32, at most 40000, so it cannot spill into the id.
  auto publish = [&](CPublisher& pub, uint64_t id) {
    std::vector<unsigned char> batch(kSize * kBatch);
    for (uint64_t b = 0; b < kBatches; ++b) {
      for (uint32_t k = 0; k < kBatch; ++k) {
        Stamp(&batch[k * kSize], kSize, (id << 32) | (b * kBatch + k));
      }
      if (pub.Publish(batch.data(), kBatch, nullptr) == 0) return;
    }
  };
  std::thread a([&] { publish(first, 1); });
  std::thread b([&] { publish(second, 2); });
  // Indexed by publisher id, which is 1 or 2; entry 0 is unused.
  uint64_t next[3] = {0, 0, 0};
  uint64_t total = 0;
  bool ok = true;
  // Lives outside the reading loop because a Take may end in the middle of a batch, and the rest
  // of that batch must still come first in the next one.
  uint64_t in_batch_of = 0;  // the publisher whose batch is being read, 0 between batches
  std::vector<unsigned char> buf(kSize * 16);
  while (total < 2ull * kBatches * kBatch && ok) {
    if (sub.WaitForData(10000) == 0) break;
    unsigned long n = 0;
    uint64_t lost = 0;
    sub.Take(buf.data(), 16, &n, &lost);
    ok = ok && lost == 0;
    for (unsigned long i = 0; i < n; ++i) {
      unsigned char const* e = &buf[i * kSize];
      uint64_t const id = SeqOf(e) >> 32, count = SeqOf(e) & 0xFFFFFFFFu;
      // The id is checked before it is used as an index: the short-circuit keeps a damaged stamp
      // from reading beyond `next`.
      if (!Whole(e, kSize) || (id != 1 && id != 2) || count != next[id]) {
        ok = false;
        break;
      }
      if (in_batch_of != 0 && in_batch_of != id) ok = false;
      ++next[id];
      // A batch ends when its publisher's count reaches a multiple of 8. After its 8th element
      // either publisher may follow; after its 3rd, an element from the other one clears `ok`.
      in_batch_of = next[id] % kBatch == 0 ? 0 : id;
    }
    total += n;
  }
  // If the loop above stopped early, the publishers may be waiting for this subscriber. Their 10 s
  // time-out then makes Publish return 0 and ends the threads, so the joins do not hang.
  a.join();
  b.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(uint64_t{kBatches} * kBatch, next[1]);
  EXPECT_EQ(uint64_t{kBatches} * kBatch, next[2]);
}

}  // namespace

namespace {

// A platform call made to fail: the constructor reports the code and holds nothing, and the
// block (when there is one) goes on serving others.
struct FaultRow {
  char const* label;
  fault::Call call;
  unsigned long expected;  // 0: the injected system number itself
};

class PubSubFaults : public ::testing::Test {
 protected:
  // Disarms the fault even when a failed ASSERT leaves a test early; otherwise it could hit the
  // platform calls of the next test.
  void TearDown() override { fault::Clear(); }
};

TEST_F(PubSubFaults, CreateFailuresLeaveNothing) {
  FaultRow const rows[] = {
      {"lock", fault::Call::kCreateSemaphore, 0},
      {"room event", fault::Call::kCreateEvent, CPubSubBase::PUBSUB_ERR_CREATE_EVENT},
      {"mapping", fault::Call::kCreateMapping, CPubSubBase::PUBSUB_ERR_MEMORY_ALLOC},
      {"view", fault::Call::kMapView, CPubSubBase::PUBSUB_ERR_MEMORY_ALLOC},
      {"first release", fault::Call::kReleaseSemaphore, 0},
  };
  for (FaultRow const& r : rows) {
    SCOPED_TRACE(r.label);
    std::string const name = UniqueName("cfail");
    unsigned long rc = 0;
    fault::Arm(r.call, os::kErrorNotEnoughMemory);
    {
      CPublisher p(name.c_str(), 8, 16, kLossless, 100, &rc);
      // Disarmed straight after the constructor, so the fault hits construction alone and the
      // destructor, the leftover check and the retry run on working calls.
      fault::Clear();
      EXPECT_EQ(r.expected == 0 ? os::kErrorNotEnoughMemory : r.expected, rc);
      EXPECT_EQ(0u, p.Publish("0123456789abcdef", 1, nullptr));
    }
    // Checked after the inner scope has destroyed the failed publisher but before the retry, which
    // would create the same names again.
    EXPECT_TRUE(NothingLeft(name));
    CPublisher retry(name.c_str(), 8, 16, kLossless, 100, &rc);
    EXPECT_EQ(kOk, rc);
  }
}

TEST_F(PubSubFaults, AttachFailuresHoldNothingAndFreeTheRecord) {
  std::string const name = UniqueName("afail");
  unsigned long rc = 0;
  CPublisher pub(name.c_str(), 4, 16, kLossless, 100, &rc);
  ASSERT_EQ(kOk, rc);
  FaultRow const rows[] = {
      {"mapping", fault::Call::kOpenMapping, CPubSubBase::PUBSUB_ERR_OPEN_SHM},
      {"view", fault::Call::kMapView, CPubSubBase::PUBSUB_ERR_OPEN_SHM},
      {"room event", fault::Call::kOpenEvent, CPubSubBase::PUBSUB_ERR_OPEN_EVENT},
      {"own event", fault::Call::kCreateEvent, CPubSubBase::PUBSUB_ERR_CREATE_EVENT},
  };
  Elements const e(16, 0, 8);
  for (FaultRow const& r : rows) {
    SCOPED_TRACE(r.label);
    fault::Arm(r.call, os::kErrorNotEnoughMemory);
    CSubscriber sub(name.c_str(), 16, 100, &rc);
    fault::Clear();
    EXPECT_EQ(r.expected, rc);
    // The failed subscriber is still in scope during these checks, so its record must have been
    // given back by the constructor itself and not by the destructor.
    EXPECT_EQ(nullptr, sub.DataEvent());
    // No record stays taken: a lossless publisher is not held back by the failed subscriber.
    EXPECT_EQ(0u, pub.GetSubscriberCount());
    // Eight elements are twice the ring. If a dead record still counted, four would fit and the
    // publisher would time out after 100 ms; with no subscriber counted, all eight go through at
    // once.
    EXPECT_EQ(1u, pub.Publish(e.bytes.data(), 8, nullptr));
  }
  // A failure to open the lock has no code of its own: the constructor passes on the system error
  // number, as the rows with expected 0 do in the create test.
  fault::Arm(fault::Call::kOpenSemaphore, os::kErrorNotEnoughMemory);
  CPublisher second(name.c_str(), 16, 100, &rc);
  fault::Clear();
  EXPECT_EQ(os::kErrorNotEnoughMemory, rc);
}

}  // namespace
