// The C interface's own promises beyond the classes': handles shared by threads, a code for every
// failure (also where the class records none), and nothing thrown across.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capi/failing_new.h"
#include "ipcblocks/ipcblocks.h"
#include "ipcblocks/os.h"
#include "platform/fault.h"
#include "proc/process.h"
#include "support/child.h"

namespace fault = ipcb::os::fault;

namespace {

struct Elem {
  uint32_t writer;
  uint32_t seq;
};

// Four threads push on one local FIFO handle while a fifth pops. The class lets only one Push
// run at a time per object (they share its backlog, which a busy lock fills); the handle makes
// that hold for its callers. Nothing may be lost, and each writer's elements stay in order.
TEST(CapiThreads, ConcurrentPushesOnOneHandleLoseNothing) {
  constexpr uint32_t kWriters = 4, kEach = 3000;
  ipcb_local_fifo* f = nullptr;
  // Room for everything, so that nothing is ever overwritten; only a race can lose elements.
  ASSERT_EQ(IPCB_OK, ipcb_local_fifo_create(kWriters * kEach + 8, sizeof(Elem), &f));
  std::vector<Elem> got;
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    Elem batch[64];
    uint32_t n = 0;
    while (writing.load()) {
      if (ipcb_local_fifo_wait(f, 10) != IPCB_OK) continue;
      ASSERT_EQ(IPCB_OK, ipcb_local_fifo_pop(f, batch, 64, &n));
      got.insert(got.end(), batch, batch + n);
    }
  });
  std::vector<std::thread> writers;
  for (uint32_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([f, w] {
      for (uint32_t i = 0; i < kEach; ++i) {
        Elem const e{w, i};
        ASSERT_EQ(IPCB_OK, ipcb_local_fifo_push(f, &e, 1));
      }
    });
  }
  for (auto& t : writers) t.join();
  writing.store(false);
  reader.join();
  // With nobody else on the lock, one more push writes whatever is still parked, then itself.
  Elem const last{kWriters, 0};
  ASSERT_EQ(IPCB_OK, ipcb_local_fifo_push(f, &last, 1));
  Elem batch[64];
  uint32_t n = 0;
  do {
    ASSERT_EQ(IPCB_OK, ipcb_local_fifo_pop(f, batch, 64, &n));
    got.insert(got.end(), batch, batch + n);
  } while (n > 0);
  EXPECT_EQ(0u, ipcb_local_fifo_lost_count(f));
  ASSERT_EQ(kWriters * kEach + 1, got.size());
  std::vector<uint32_t> next(kWriters + 1, 0);
  for (Elem const& e : got) {
    ASSERT_LE(e.writer, kWriters);
    ASSERT_EQ(next[e.writer], e.seq) << "writer " << e.writer;
    ++next[e.writer];
  }
  ipcb_local_fifo_close(f);
}

// A wait on a handle holds nothing that a push on the same handle needs: the push lands while
// the wait is under way and ends it.
TEST(CapiThreads, WaitDoesNotHoldUpAPushOnTheSameHandle) {
  std::string const name = ipcb::test::UniqueName("capi_wait");
  ipcb_fifo* f = nullptr;
  ASSERT_EQ(IPCB_OK, ipcb_fifo_open(name.c_str(), 4, sizeof(Elem), 1000, &f));
  std::atomic<uint32_t> result{0xFFFFFFFFu};
  std::thread waiter([&] { result.store(ipcb_fifo_wait(f, 20000)); });
  ipcb::proc::SleepMs(20);
  Elem const e{0, 0};
  EXPECT_EQ(IPCB_OK, ipcb_fifo_push(f, &e, 1));
  waiter.join();
  EXPECT_EQ(IPCB_OK, result.load());
  ipcb_fifo_close(f);
}

// Two threads fail on one status handle in two different ways, many times: each must get its
// own code back, never the other's.
TEST(CapiThreads, EachCallOnASharedStatusHandleGetsItsOwnCode) {
  std::string const name = ipcb::test::UniqueName("capi_codes");
  unsigned char initial[16] = {};
  ipcb_status* s = nullptr;
  ASSERT_EQ(IPCB_OK, ipcb_status_create(name.c_str(), 1, initial, sizeof initial, 1000, &s));
  std::atomic<int> wrong{0};
  std::thread big([&] {
    unsigned char data[17] = {};
    for (int i = 0; i < 20000; ++i) {
      if (ipcb_status_set(s, data, sizeof data) != IPCB_STATUS_ERR_DATA_TOO_BIG) ++wrong;
    }
  });
  std::thread small([&] {
    unsigned char buf[15];
    for (int i = 0; i < 20000; ++i) {
      if (ipcb_status_get(s, buf, sizeof buf) != IPCB_STATUS_ERR_BUFFER_TOO_SMALL) ++wrong;
    }
  });
  big.join();
  small.join();
  EXPECT_EQ(0, wrong.load());
  ipcb_status_close(s);
}

// Failures of the kernel-object layer arrive as codes: the FIFO constructor's thrown code, the
// status block's reported one, and a table lock wait that fails other than by a time-out (which
// the class does not record: the stale code of an earlier failure must not stand in for it).
TEST(CapiFaults, LayerFailuresBecomeCodes) {
#if !defined(IPCBLOCKS_FAULT_INJECTION)
  GTEST_SKIP() << "needs the fault seams";
#else
  std::string const name = ipcb::test::UniqueName("capi_fault");
  ipcb_fifo* f = nullptr;
  fault::Arm(fault::Call::kCreateEvent, ipcb::os::kErrorNotEnoughMemory);
  EXPECT_EQ(IPCB_FIFO_ERR_CREATE_EVENT, ipcb_fifo_open(name.c_str(), 4, 4, 100, &f));
  EXPECT_EQ(nullptr, f);
  fault::Clear();

  ipcb_status* s = nullptr;
  fault::Arm(fault::Call::kCreateEvent, ipcb::os::kErrorNotEnoughMemory);
  EXPECT_EQ(IPCB_STATUS_ERR_CREATE_EVENT, ipcb_status_create(name.c_str(), 1, "x", 1, 100, &s));
  EXPECT_EQ(nullptr, s);
  fault::Clear();

  ipcb_table* t = nullptr;
  ASSERT_EQ(IPCB_OK, ipcb_table_create(name.c_str(), 1, 2, 4, 100, &t));
  char item[4];
  EXPECT_EQ(IPCB_SMO_ERR_NO_ITEM, ipcb_table_get(t, 0, item, sizeof item));  // a stale code
  fault::Arm(fault::Call::kWait, ipcb::os::kErrorInvalidHandle);
  EXPECT_EQ(ipcb::os::kErrorInvalidHandle, ipcb_table_get(t, 0, item, sizeof item));
  fault::Arm(fault::Call::kWait, ipcb::os::kErrorInvalidHandle);
  EXPECT_EQ(ipcb::os::kErrorInvalidHandle, ipcb_table_lock(t));
  fault::Clear();
  EXPECT_EQ(IPCB_OK, ipcb_table_add(t, "abcd", 4, nullptr));
  ipcb_table_close(t);
#endif
}

// An allocation that fails inside a call comes back as the block's memory code, never as an
// exception through the C frames.
TEST(CapiBoundary, AllocationFailureIsTheBlocksMemoryCode) {
  if (ipcb::proc::IsWindows()) GTEST_SKIP() << "a DLL keeps its own operator new";
  std::string const name = ipcb::test::UniqueName("capi_mem");
  struct Case {
    char const* what;
    uint32_t want;
    uint32_t (*call)(char const* name);
  };
  Case const cases[] = {
      {"local fifo", IPCB_FIFO_ERR_MEMORY_ALLOC,
       [](char const*) {
         ipcb_local_fifo* f = nullptr;
         return ipcb_local_fifo_create(4, 4, &f);
       }},
      {"ipc fifo", IPCB_FIFO_ERR_MEMORY_ALLOC,
       [](char const* n) {
         ipcb_fifo* f = nullptr;
         return ipcb_fifo_open(n, 4, 4, 100, &f);
       }},
      {"status", IPCB_STATUS_ERR_MEMORY_ALLOC,
       [](char const* n) {
         ipcb_status* s = nullptr;
         return ipcb_status_create(n, 1, "x", 1, 100, &s);
       }},
      {"table", IPCB_SMO_ERR_MEMORY_ALLOC,
       [](char const* n) {
         ipcb_table* t = nullptr;
         return ipcb_table_create(n, 1, 2, 4, 100, &t);
       }},
  };
  for (Case const& c : cases) {
    ipcb::test::FailNextAllocations(1);
    uint32_t const rc = c.call(name.c_str());
    ipcb::test::FailNextAllocations(0);
    EXPECT_EQ(c.want, rc) << c.what << ": " << ipcb_error_text(rc);
  }
}

}  // namespace
