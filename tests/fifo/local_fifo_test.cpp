// The in-process FIFO: construction rules, its error paths, and its lock under real threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "fifo/fifo_probe.h"
#include "platform/fault.h"
#include "support/child.h"

namespace {

using fifotest::LocalProbe;
using fifotest::ThrownBy;
namespace os = ipcb::os;
namespace fault = ipcb::os::fault;
using F = CCircularFifo;

// Push and Pop report differently on a ring without room: Push of one element is refused as an
// invalid parameter, while Pop finds the ring empty and returns a count of 0.
TEST(LocalFifo, DefaultConstructedHasCapacityZero) {
  LocalProbe fifo;
  EXPECT_EQ(0UL, fifo.GetSizeOfElement());
  char text[64];
  EXPECT_EQ(F::FIFO_ERR_OK, fifo.GetLastError(text, sizeof text));
  EXPECT_STREQ("No error registered.", text);
  // Starts at a value no empty ring could report, so the 0 checked below must have been written by
  // GetNbElements.
  unsigned long n = 9;
  EXPECT_EQ(1UL, fifo.GetNbElements(&n));
  EXPECT_EQ(0UL, n);
  char data[8] = {0};
  EXPECT_EQ(0UL, fifo.Push(data, 1));
  EXPECT_EQ(F::FIFO_ERR_INVALID_PARAM, fifo.Code());
  EXPECT_EQ(0UL, fifo.Pop(data, 1, &n));
  EXPECT_EQ(F::FIFO_ERR_EMPTY, fifo.Code());
  EXPECT_EQ(0UL, n);
  LocalProbe several[3];  // constructible without arguments, so in arrays
  EXPECT_EQ(0UL, several[2].GetSizeOfElement());
}

struct SizeCase {
  char const* label;
  unsigned long capacity;
  unsigned long size;
  unsigned long thrown;  // 0: constructed
};

TEST(LocalFifo, ConstructorRefusesRingsItCannotServe) {
  // An element size of 0 is accepted only together with a capacity of 0. In the overflow case,
  // 0x10000 * 0x10000 is 2^32, which would wrap to 0 in 32 bits and look like an empty ring.
  std::vector<SizeCase> cases = {
      {"zero_zero", 0, 0, 0},
      {"zero_capacity", 0, 16, 0},
      {"elements_of_zero_bytes", 5, 0, F::FIFO_ERR_INVALID_SIZE},
      {"product_beyond_32_bits", 0x10000, 0x10000, F::FIFO_ERR_INVALID_SIZE},
      {"one_of_each", 1, 1, 0},
  };
  // Where unsigned long has 32 bits, the cast below would turn 2^32 into 0 and the two cases would
  // test something else, so they are added only for wider types.
  if (sizeof(unsigned long) > 4) {
    unsigned long const big = static_cast<unsigned long>(uint64_t{1} << 32);
    cases.push_back({"capacity_beyond_32_bits", big, 1, F::FIFO_ERR_INVALID_SIZE});
    cases.push_back({"size_beyond_32_bits", 1, big, F::FIFO_ERR_INVALID_SIZE});
  }
  for (SizeCase const& c : cases) {
    SCOPED_TRACE(c.label);
    // The size check inside the lambda runs only if the constructor returns; a throwing case goes
    // straight to the comparison of codes.
    unsigned long const thrown = ThrownBy([&] {
      LocalProbe fifo(c.capacity, c.size);
      EXPECT_EQ(c.size, fifo.GetSizeOfElement());
    });
    EXPECT_EQ(c.thrown, thrown);
  }
}

TEST(LocalFifo, EventFailuresThrowAndReleaseWhatWasTaken) {
  // The first event is the lock, the second the data event, the third the room event.
  for (uint32_t skip : {0u, 1u, 2u}) {
    SCOPED_TRACE(skip);
    // skip is the number of event creations let through first: 0 fails the lock, 2 lets lock and
    // data event succeed and fails the room event.
    fault::Arm(fault::Call::kCreateEvent, os::kErrorNotEnoughMemory, skip, 1);
    unsigned long const thrown = ThrownBy([] { LocalProbe fifo(4, 4); });
    // Disarmed before the check, so a fault that was not used up cannot reach the next round.
    fault::Clear();
    EXPECT_EQ(F::FIFO_ERR_CREATE_EVENT, thrown);
  }
  LocalProbe fine(4, 4);  // nothing stays armed
  EXPECT_EQ(F::FIFO_ERR_OK, fine.Code());
}

TEST(LocalFifo, FailedLockWaitLeavesCodeAndRing) {
  LocalProbe fifo(4, 4);
  uint32_t v[2] = {1, 2};
  ASSERT_EQ(1UL, fifo.Push(v, 2));
  // Armed only after the Push, whose own lock wait would otherwise use up the single fault meant
  // for Pop.
  fault::Arm(fault::Call::kWait, os::kErrorInvalidHandle, 0, 1);
  unsigned long n = 5;
  EXPECT_EQ(0UL, fifo.Pop(v, 2, &n));
  fault::Clear();
  // The 5 set above is gone: Pop clears the count even when it never gets the lock.
  EXPECT_EQ(0UL, n);
  EXPECT_EQ(F::FIFO_ERR_OK, fifo.Code());  // the local lock stores no code
  // The two elements pushed earlier are still counted, so the failed Pop consumed nothing.
  EXPECT_EQ(1UL, fifo.GetNbElements(&n));
  EXPECT_EQ(2UL, n);
}

// ---- real threads ----------------------------------------------------------------------------

TEST(LocalFifoThreads, PushWhileAnotherThreadHoldsTheLockParksThenWritesInOrder) {
  LocalProbe fifo(16, sizeof(uint32_t));
  // Handshake between the threads: 1 means the holder has the lock, 2 tells it to let go. This
  // keeps the lock held for the whole first Push.
  std::atomic<int> phase{0};
  std::thread holder([&] {
    ASSERT_EQ(1UL, fifo.Lock());
    phase = 1;
    ASSERT_TRUE(ipcb::test::WaitUntil([&] { return phase.load() == 2; }));
    fifo.Unlock();
  });
  ASSERT_TRUE(ipcb::test::WaitUntil([&] { return phase.load() == 1; }));
  uint32_t first[3] = {1, 2, 3};
  // Push reports success although the header still counts no elements, since the batch waits
  // outside the ring until a later call can take the lock.
  EXPECT_EQ(1UL, fifo.Push(first, 3));  // returns at once: parked
  EXPECT_EQ(0u, fifo.Header().dwNbElements);
  EXPECT_EQ(0u, fifo.last_lock);
  phase = 2;
  // Once the holder has ended the lock is free, so the second Push can write the parked 1, 2, 3
  // ahead of its own 4, 5.
  holder.join();
  uint32_t second[2] = {4, 5};
  EXPECT_EQ(1UL, fifo.Push(second, 2));
  uint32_t out[8] = {0};
  unsigned long n = 0;
  EXPECT_EQ(1UL, fifo.Pop(out, 8, &n));
  ASSERT_EQ(5UL, n);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(i + 1, out[i]);
}

TEST(LocalFifoThreads, PopWaitsWhilePushRunsAndThenSeesItsElements) {
  LocalProbe fifo(8, sizeof(uint32_t));
  std::atomic<bool> pop_done{false};
  std::thread popper;
  unsigned long popped = 0, result = 0;
  uint32_t out[8] = {0};
  bool first = true;
  fifo.on_unlock = [&] {
    // Inside Push, the batch written and the lock still held: start a Pop and see it wait.
    if (!first) return;
    // Cleared before the thread starts, because a later unlock may run this hook again, and
    // assigning to popper while it is still joinable would end the process.
    first = false;
    popper = std::thread([&] {
      result = fifo.Pop(out, 8, &popped);
      pop_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(pop_done.load()) << "Pop did not wait for the lock";
  };
  uint32_t v[3] = {7, 8, 9};
  EXPECT_EQ(1UL, fifo.Push(v, 3));
  // result, popped and out are plain variables written by the other thread, so they may be read
  // only after this join. pop_done is atomic because the hook reads it earlier.
  popper.join();
  EXPECT_EQ(1UL, result);
  ASSERT_EQ(3UL, popped);
  EXPECT_EQ(7u, out[0]);
  EXPECT_EQ(9u, out[2]);
}

TEST(LocalFifoThreads, PushTryLockNeverReachesAnotherThreadsPop) {
  // While a Push asks for the lock, a Pop on another thread must still wait for it, never fail
  // with "lock not obtained" (result 0, code untouched).
  LocalProbe fifo(64, sizeof(uint32_t));
  std::atomic<bool> stop{false};
  std::atomic<long> spurious{0}, pops{0};
  std::thread reader([&] {
    uint32_t out[64];
    while (!stop.load()) {
      // Pop on an empty ring also returns 0 but sets a code. Resetting it each round leaves 0 with
      // FIFO_ERR_OK as the mark of a lock not obtained.
      fifo.SetCode(F::FIFO_ERR_OK);
      unsigned long n = 0;
      unsigned long const r = fifo.Pop(out, 64, &n);
      if (r == 0 && fifo.Code() == F::FIFO_ERR_OK) ++spurious;
      ++pops;
    }
  });
  uint32_t v[4] = {1, 2, 3, 4};
  auto const start = std::chrono::steady_clock::now();
  auto const until = start + std::chrono::milliseconds(500);
  auto const limit = start + std::chrono::seconds(10);
  // Runs for at least 500 ms, then on until the reader has made 1000 pops, but starts no round
  // after 10 s. With 400 pops at 500 ms it continues; with 1000 pops at 200 ms it still runs to
  // 500 ms.
  for (auto now = start; now < limit && (now < until || pops.load() < 1000);
       now = std::chrono::steady_clock::now()) {
    fifo.Push(v, 4);
    std::this_thread::yield();  // let the reader in now and then
  }
  stop = true;
  reader.join();
  // Without a single Pop, a spurious count of 0 would prove nothing.
  EXPECT_GT(pops.load(), 0);
  EXPECT_EQ(0, spurious.load());
}

// ---- PushWait: the lossless write ---------------------------------------------------------

TEST(LocalFifoPushWait, RefusesWhatCanNeverFitAndTimesOutOnAFullRing) {
  LocalProbe fifo(4, 4);
  uint32_t v[5] = {1, 2, 3, 4, 5};
  struct Case {
    void const* elements;
    // The three refusals are a null pointer, a count of 0, and 5 elements for a ring of 4, which
    // no amount of waiting could fit.
    unsigned long n;
  } const refused[] = {{nullptr, 1}, {v, 0}, {v, 5}};
  for (Case const& c : refused) {
    SCOPED_TRACE(c.n);
    fifo.SetCode(F::FIFO_ERR_OK);
    EXPECT_EQ(0UL, fifo.PushWait(c.elements, c.n, 0));
    EXPECT_EQ(F::FIFO_ERR_INVALID_PARAM, fifo.Code());
  }
  ASSERT_EQ(1UL, fifo.PushWait(v, 3, 0));
  // The timed-out call must write nothing, not even the one element that would fit; otherwise the
  // next call would find no room and the Pop below would not return exactly 1 to 4.
  EXPECT_EQ(0UL, fifo.PushWait(v + 3, 2, 20));  // one slot free, two wanted
  EXPECT_EQ(F::FIFO_ERR_TIMEOUT, fifo.Code());
  ASSERT_EQ(1UL, fifo.PushWait(v + 3, 1, 0));  // exactly the room left
  uint32_t out[4] = {};
  unsigned long n = 0;
  EXPECT_EQ(1UL, fifo.Pop(out, 4, &n)) << "a full ring written by PushWait is no overrun";
  ASSERT_EQ(4UL, n);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(i + 1, out[i]);
  EXPECT_EQ(0UL, fifo.GetLostCount());
}

// A writer far faster than its reader loses nothing: each PushWait sleeps until a Pop makes
// room, and the elements arrive in order.
TEST(LocalFifoPushWait, AWriterWaitingForRoomLosesNothing) {
  LocalProbe fifo(8, 4);
  uint32_t const kCount = 20000;
  std::atomic<int> refused{0};
  std::thread writer([&] {
    uint32_t batch[3];
    for (uint32_t next = 0; next < kCount;) {
      // Batches start at 0, 1, 3, 4, 6 and so on, with sizes 1, 2, 1, 2. At 19999 the formula
      // gives 2, and the minimum cuts it to the 1 element left.
      uint32_t const n = std::min<uint32_t>(1 + next % 3, kCount - next);
      // Each value equals its position in the stream, so the reader can detect a lost, repeated or
      // reordered element by counting.
      for (uint32_t k = 0; k < n; ++k) batch[k] = next + k;
      if (fifo.PushWait(batch, n, 10000) != 1) {
        refused.fetch_add(1);
        return;
      }
      next += n;
    }
  });
  uint32_t expected = 0;
  uint32_t out[8];
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (expected < kCount && std::chrono::steady_clock::now() < give_up) {
    // A wait that ends without data goes back to the loop condition, so the 20 s limit still
    // applies if the writer has given up.
    if (!fifo.WaitForData(1000)) continue;
    unsigned long n = 0;
    // Alternates between draining and trickling: an even position takes one element, an odd one
    // takes up to 8, so the writer is woken by both small and large amounts of room.
    ASSERT_EQ(1UL, fifo.Pop(out, expected % 2 ? 8 : 1, &n)) << std::hex << fifo.Code();
    for (unsigned long k = 0; k < n; ++k) ASSERT_EQ(expected++, out[k]);
  }
  writer.join();
  EXPECT_EQ(0, refused.load());
  // Tells a complete run from one that left the loop at the time limit.
  EXPECT_EQ(kCount, expected);
  EXPECT_EQ(0UL, fifo.GetLostCount());
}

}  // namespace
