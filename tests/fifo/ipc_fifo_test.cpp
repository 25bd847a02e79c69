// The cross-process FIFO: names, create-or-open, the lock across processes, its error paths,
// a hostile header, and a stress run of writer and reader processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fifo/fifo_probe.h"
#include "platform/fault.h"
#include "proc/process.h"
#include "support/child.h"
#include "support/objects.h"

using ipcb::test::BlockGone;
using ipcb::test::BlockKind;

namespace {

using fifotest::IpcProbe;
using fifotest::ThrownBy;
namespace os = ipcb::os;
namespace fault = ipcb::os::fault;
namespace proc = ipcb::proc;
using ipcb::test::SpawnRole;
using ipcb::test::UniqueName;
using ipcb::test::WaitExit;
using F = CCircularFifo;

char* C(std::string& s) { return &s[0]; }
std::string Sem(std::string const& n) { return n + "_IPCFIFO_Sem"; }
std::string Map(std::string const& n) { return n + "_IPCFIFO_ShareMem"; }
std::string Ev(std::string const& n) { return n + "_IPCFIFO_EvData"; }

// True when no kernel object of the FIFO `name` is left.

unsigned long Thrown(std::string name, unsigned long capacity, unsigned long size,
                     unsigned long timeout = 2000) {
  return ThrownBy([&] { CIPCCircularFifo f(capacity, size, C(name), timeout); });
}

void Fill(unsigned char* element, size_t size, unsigned char value) {
  std::memset(element, value, size);
}

// ---- child roles -----------------------------------------------------------------------------

// Opens with the two-argument constructor and pops the three 16-byte elements the parent wrote.
IPCB_CHILD_ROLE(fifo_opener) {
  std::string name = args.at(0);
  try {
    CIPCCircularFifo fifo(C(name), 5000);
    if (fifo.GetSizeOfElement() != 16) return 10;
    unsigned char out[8 * 16];
    unsigned long n = 0;
    if (fifo.Pop(out, 8, &n) != 1) return 11;
    if (n != 3) return 12;
    for (int i = 0; i < 3; ++i)
      for (int b = 0; b < 16; ++b)
        if (out[i * 16 + b] != i + 1) return 13;
    os::Handle ev = os::OpenEventObject(Ev(name).c_str());
    bool const still_set = os::WaitForObject(ev, 0) == os::kWaitObject0;
    os::CloseObject(ev);
    return still_set ? 14 : 0;
  } catch (unsigned long) {
    return 15;
  }
}

// A third process: sees the data event through the layer alone.
IPCB_CHILD_ROLE(fifo_event_seen) {
  os::Handle ev = os::OpenEventObject(Ev(args.at(0)).c_str());
  if (!ev) return 20;
  uint32_t const r = os::WaitForObject(ev, 0);
  os::CloseObject(ev);
  return r == os::kWaitObject0 ? 0 : 21;
}

// Creates, writes two elements, says so, waits to be let go, then exits with its object.
IPCB_CHILD_ROLE(fifo_creator) {
  std::string name = args.at(0);
  os::Handle ready = os::OpenEventObject(args.at(1).c_str());
  os::Handle go = os::OpenEventObject(args.at(2).c_str());
  if (!ready || !go) return 30;
  try {
    CIPCCircularFifo fifo(8, 16, C(name), 5000);
    unsigned char e[2 * 16];
    Fill(e, 16, 0xA1);
    Fill(e + 16, 16, 0xA2);
    if (fifo.Push(e, 2) != 1) return 31;
    os::SetEventObject(ready);
    if (os::WaitForObject(go, 30000) != os::kWaitObject0) return 32;
  } catch (unsigned long) {
    return 33;
  }
  os::CloseObject(ready);
  os::CloseObject(go);
  return 0;
}

// Takes the FIFO's lock through the layer and holds it until told to let go.
IPCB_CHILD_ROLE(fifo_hold_lock) {
  os::Handle sem = os::OpenSemaphoreObject(Sem(args.at(0)).c_str());
  os::Handle held = os::OpenEventObject(args.at(1).c_str());
  os::Handle release = os::OpenEventObject(args.at(2).c_str());
  if (!sem || !held || !release) return 40;
  if (os::WaitForObject(sem, 10000) != os::kWaitObject0) return 41;
  os::SetEventObject(held);
  uint32_t const r = os::WaitForObject(release, 30000);
  os::ReleaseSemaphoreObject(sem, 1, nullptr);
  return r == os::kWaitObject0 ? 0 : 42;
}

// Takes the lock as the FIFO does (so it is recorded) and waits to be killed.
IPCB_CHILD_ROLE(fifo_lock_and_hang) {
  std::string name = args.at(0);
  IpcProbe fifo(C(name), 10000);
  if (fifo.Lock() != 1) return 43;
  os::Handle held = os::OpenEventObject(args.at(1).c_str());
  os::SetEventObject(held);
  for (;;) ipcb::proc::SleepMs(1000);
}

IPCB_CHILD_ROLE(fifo_open_expect_throw) {
  std::string name = args.at(0);
  unsigned long const expected = std::strtoul(args.at(1).c_str(), nullptr, 10);
  try {
    CIPCCircularFifo fifo(C(name), 2000);
    return 50;
  } catch (unsigned long code) {
    return code == expected ? 0 : 51;
  }
}

IPCB_CHILD_ROLE(fifo_delayed_push) {
  std::string name = args.at(0);
  try {
    CIPCCircularFifo fifo(C(name), 5000);
    proc::SleepMs(100);
    uint32_t v = 42;
    return fifo.Push(&v, 1) == 1 ? 0 : 60;
  } catch (unsigned long) {
    return 61;
  }
}

// ---- create, open, names ---------------------------------------------------------------------

TEST(IpcFifo, CreateInOneProcessOpenInAnotherSeeTheEventFromAThird) {
  std::string name = UniqueName("q");
  CIPCCircularFifo a(8, 16, C(name), 5000);
  unsigned char e[3 * 16];
  for (int i = 0; i < 3; ++i) Fill(e + i * 16, 16, static_cast<unsigned char>(i + 1));
  ASSERT_EQ(1UL, a.Push(e, 3));
  EXPECT_EQ(0, ipcb::test::RunRole("fifo_event_seen", {name}));
  EXPECT_EQ(0, ipcb::test::RunRole("fifo_opener", {name}));
  unsigned long n = 9;
  EXPECT_EQ(1UL, a.GetNbElements(&n));
  EXPECT_EQ(0UL, n);
}

TEST(IpcFifo, OthersGoOnAfterTheCreatorExits) {
  std::string name = UniqueName("orphan");
  std::string ready = UniqueName("ready"), go = UniqueName("go");
  os::Handle ready_ev = os::CreateEventObject(ready.c_str(), true, false);
  os::Handle go_ev = os::CreateEventObject(go.c_str(), true, false);
  auto child = SpawnRole("fifo_creator", {name, ready, go});
  ASSERT_EQ(os::kWaitObject0, os::WaitForObject(ready_ev, 30000));
  {
    CIPCCircularFifo b(C(name), 5000);
    CIPCCircularFifo c(100, 16, C(name), 5000);  // an opener keeps the creator's capacity
    EXPECT_EQ(16UL, c.GetSizeOfElement());
    // Another element size would copy 16 bytes into or out of 4-byte elements.
    EXPECT_EQ(F::FIFO_ERR_INVALID_SIZE,
              ThrownBy([&] { CIPCCircularFifo d(100, 4, C(name), 5000); }));
    os::SetEventObject(go_ev);
    EXPECT_EQ(0, WaitExit(child));
    unsigned char out[8 * 16];
    unsigned long n = 0;
    EXPECT_EQ(1UL, b.Pop(out, 1, &n));
    EXPECT_EQ(0xA1, out[0]);
    unsigned char e[16];
    Fill(e, 16, 0xB1);
    EXPECT_EQ(1UL, c.Push(e, 1));
    EXPECT_EQ(1UL, b.Pop(out, 8, &n));
    ASSERT_EQ(2UL, n);
    EXPECT_EQ(0xA2, out[0]);
    EXPECT_EQ(0xB1, out[16]);
  }
  EXPECT_TRUE(BlockGone(BlockKind::kFifo, name));
  os::CloseObject(ready_ev);
  os::CloseObject(go_ev);
}

TEST(IpcFifo, TimeoutZeroAgainstALockHeldByAnotherProcess) {
  std::string name = UniqueName("held");
  std::string held = UniqueName("held_ev"), release = UniqueName("release_ev");
  os::Handle held_ev = os::CreateEventObject(held.c_str(), true, false);
  os::Handle release_ev = os::CreateEventObject(release.c_str(), true, false);
  IpcProbe fifo(8, sizeof(uint32_t), C(name), 0);
  auto child = SpawnRole("fifo_hold_lock", {name, held, release});
  ASSERT_EQ(os::kWaitObject0, os::WaitForObject(held_ev, 30000));

  uint32_t out[8] = {0};
  unsigned long n = 9;
  EXPECT_EQ(0UL, fifo.Pop(out, 8, &n));
  EXPECT_EQ(F::FIFO_ERR_TIMEOUT, fifo.Code());
  EXPECT_EQ(0UL, n);
  EXPECT_EQ(0UL, fifo.GetNbElements(&n));
  EXPECT_EQ(0UL, fifo.Reset());
  uint32_t v[2] = {1, 2};
  EXPECT_EQ(1UL, fifo.Push(v, 2));  // parked in this object
  EXPECT_EQ(F::FIFO_ERR_TIMEOUT, fifo.Code());
  EXPECT_EQ(0u, fifo.Header().dwNbElements);

  os::SetEventObject(release_ev);
  EXPECT_EQ(0, WaitExit(child));
  uint32_t w = 3;
  EXPECT_EQ(1UL, fifo.Push(&w, 1));
  EXPECT_EQ(1UL, fifo.Pop(out, 8, &n));
  ASSERT_EQ(3UL, n);
  EXPECT_EQ(1u, out[0]);
  EXPECT_EQ(3u, out[2]);
  os::CloseObject(held_ev);
  os::CloseObject(release_ev);
}

TEST(IpcFifo, WaitForDataSeesAPushFromAnotherProcess) {
  std::string name = UniqueName("wait");
  CIPCCircularFifo fifo(4, sizeof(uint32_t), C(name), 5000);
  auto child = SpawnRole("fifo_delayed_push", {name});
  EXPECT_EQ(1UL, fifo.WaitForData(30000));
  uint32_t v = 0;
  EXPECT_EQ(1UL, fifo.Pop(&v, 1));
  EXPECT_EQ(42u, v);
  EXPECT_EQ(0, WaitExit(child));
}

// The handle DataEvent hands out is the object's own: a wait on it sees another process's Push,
// does not take the event (manual reset), and the Pop that empties the ring resets it.
TEST(IpcFifo, DataEventHandleSeesAPushFromAnotherProcess) {
  std::string name = UniqueName("dataev");
  CIPCCircularFifo fifo(4, sizeof(uint32_t), C(name), 5000);
  os::Handle const ev = fifo.DataEvent();
  ASSERT_NE(nullptr, ev);
  EXPECT_EQ(ev, fifo.DataEvent());
  CIPCCircularFifo copy(fifo);
  EXPECT_EQ(ev, copy.DataEvent());  // copies share the handle
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(ev, 0));
  auto child = SpawnRole("fifo_delayed_push", {name});
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(ev, 30000));
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(ev, 0));
  uint32_t v = 0;
  EXPECT_EQ(1UL, fifo.Pop(&v, 1));
  EXPECT_EQ(42u, v);
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(ev, 0));
  EXPECT_EQ(0, WaitExit(child));
}

TEST(IpcFifo, SizesAreRefusedWhenTheyCannotMakeARing) {
  struct Case {
    char const* label;
    unsigned long capacity, size;
  } const cases[] = {
      {"capacity_zero", 0, 16},
      {"size_zero", 8, 0},
      {"product_beyond_32_bits", 0x10000, 0x10000},
      {"sum_with_header_beyond_32_bits", 1, 0xFFFFFFF0UL},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.label);
    std::string name = UniqueName("size");
    EXPECT_EQ(F::FIFO_ERR_INVALID_SIZE, Thrown(name, c.capacity, c.size));
    EXPECT_TRUE(BlockGone(BlockKind::kFifo, name)) << "a refused creator left objects behind";
    EXPECT_EQ(0UL, Thrown(name, 2, 2));  // the name is free again
  }
  EXPECT_STREQ("", CCircularFifo::GetErrorString(F::FIFO_ERR_INVALID_SIZE));
  std::string unused = UniqueName("unused");
  EXPECT_EQ(F::FIFO_ERR_INVALID_SIZE, ThrownBy([&] { CIPCCircularFifo f(C(unused), 100); }));
}

TEST(IpcFifo, DefaultNameIsMyFifo) {
  EXPECT_STREQ("MyFifo", CIPCCircularFifo::M_SZ_DEFAULT_NAME);
  EXPECT_EQ(F::FIFO_ERR_INVALID_SIZE, ThrownBy([] { CIPCCircularFifo none; }));
  CIPCCircularFifo creator(4, 8, CIPCCircularFifo::M_SZ_DEFAULT_NAME, 1000);
  CIPCCircularFifo opener;
  EXPECT_EQ(8UL, opener.GetSizeOfElement());
  os::Handle sem = os::OpenSemaphoreObject("MyFifo_IPCFIFO_Sem");
  EXPECT_NE(nullptr, sem);
  if (sem) os::CloseObject(sem);
}

TEST(IpcFifo, LongNamesAreCutPerSuffix) {
  std::string base = UniqueName("long");
  base.resize(250, 'x');
  std::string other = base.substr(0, 246) + "yyyy";  // agrees in 246 characters
  CIPCCircularFifo a(4, sizeof(uint32_t), C(base), 1000);
  std::vector<os::Handle> found = {
      os::OpenSemaphoreObject((base.substr(0, 246) + "_IPCFIFO_Sem").c_str()),
      os::OpenEventObject((base.substr(0, 243) + "_IPCFIFO_EvData").c_str()),
      os::OpenMappingObject((base.substr(0, 241) + "_IPCFIFO_ShareMem").c_str(),
                            os::kFileMapWrite)};
  for (os::Handle h : found) {
    EXPECT_NE(nullptr, h);
    if (h) os::CloseObject(h);
  }
  CIPCCircularFifo b(C(other), 1000);  // the same FIFO
  uint32_t v = 77, out = 0;
  ASSERT_EQ(1UL, a.Push(&v, 1));
  EXPECT_EQ(1UL, b.Pop(&out, 1));
  EXPECT_EQ(77u, out);
}

// Names that agree in the 241 characters of the mapping's name but not in the 246 of the lock's
// have two locks and one region: a second create would rewrite the first FIFO's header.
TEST(IpcFifo, CreateRefusesARegionThatBelongsToAnotherLock) {
  std::string base = UniqueName("clash");
  base.resize(250, 'x');
  std::string other = base.substr(0, 243) + "zzzzzzz";  // same region name, another lock
  CIPCCircularFifo a(4, sizeof(uint32_t), C(base), 1000);
  uint32_t v = 41, out = 0;
  ASSERT_EQ(1UL, a.Push(&v, 1));
  EXPECT_EQ(F::FIFO_ERR_MEMORY_ALLOC,
            ThrownBy([&] { CIPCCircularFifo b(8, sizeof(uint32_t), C(other), 1000); }));
  unsigned long n = 0;
  EXPECT_EQ(1UL, a.Pop(&out, 1, &n));
  EXPECT_EQ(41u, out) << "the first FIFO's element was wiped";
}

// A lock without a region is what an open that failed or a creator that died leaves; a
// constructor given sizes makes the FIFO under it, one without sizes finds no FIFO.
TEST(IpcFifo, ALeftoverLockWithoutARegionIsNoFifo) {
  std::string name = UniqueName("leftover");
  os::Handle sem = os::CreateSemaphoreObject(Sem(name).c_str(), 1, 1);
  ASSERT_NE(nullptr, sem);
  EXPECT_EQ(F::FIFO_ERR_INVALID_SIZE, ThrownBy([&] { CIPCCircularFifo f(C(name), 1000); }));
  {
    CIPCCircularFifo creator(4, sizeof(uint32_t), C(name), 1000);
    CIPCCircularFifo opener(C(name), 1000);
    uint32_t v = 9, out = 0;
    ASSERT_EQ(1UL, creator.Push(&v, 1));
    EXPECT_EQ(1UL, opener.Pop(&out, 1));
    EXPECT_EQ(9u, out);
  }
  os::CloseObject(sem);
  EXPECT_TRUE(BlockGone(BlockKind::kFifo, name));
}

// A creator racing openers that fail (no FIFO yet) never fails itself.
TEST(IpcFifo, CreatorSucceedsWhileOpenersOfTheNameFail) {
  for (int round = 0; round < 20; ++round) {
    std::string name = UniqueName("race");
    std::atomic<bool> go{false};
    std::thread opener([&] {
      while (!go) {
      }
      for (int i = 0; i < 50; ++i) ThrownBy([&] { CIPCCircularFifo f(C(name), 1000); });
    });
    go = true;
    unsigned long const thrown =
        ThrownBy([&] { CIPCCircularFifo creator(4, sizeof(uint32_t), C(name), 1000); });
    opener.join();
    EXPECT_EQ(0UL, thrown) << "round " << round;
  }
}

// A holder killed with the lock held never makes a peer's destructor wait without limit, even
// with an infinite time-out: the destructor takes the lock over like any waiter.
TEST(IpcFifo, DestructorTakesOverTheLockOfAKilledHolder) {
  std::string name = UniqueName("dtor");
  std::string held = UniqueName("held");
  os::Handle held_ev = os::CreateEventObject(held.c_str(), true, false);
  {
    CIPCCircularFifo fifo(4, sizeof(uint32_t), C(name), os::kInfinite);
    auto child = SpawnRole("fifo_lock_and_hang", {name, held});
    ASSERT_EQ(os::kWaitObject0, os::WaitForObject(held_ev, 30000));
    child.Kill();
  }
  EXPECT_TRUE(BlockGone(BlockKind::kFifo, name));
  os::CloseObject(held_ev);
}

TEST(IpcFifo, LastCopyReleasesTheKernelObjects) {
  std::string name = UniqueName("copy");
  {
    std::vector<CIPCCircularFifo> copies;
    copies.emplace_back(4, 4, C(name), 1000);
    copies.push_back(copies[0]);
    CIPCCircularFifo assigned(C(name), 1000);
    assigned = copies[1];
    copies.erase(copies.begin());
    EXPECT_FALSE(BlockGone(BlockKind::kFifo, name));
    copies.clear();
    EXPECT_FALSE(BlockGone(BlockKind::kFifo, name));
    uint32_t v = 1;
    EXPECT_EQ(1UL, assigned.Push(&v, 1));
  }
  EXPECT_TRUE(BlockGone(BlockKind::kFifo, name));
}

// ---- the opener and a creator that is still initialising ------------------------------------

TEST(IpcFifo, OpenerWaitsForAnInitialisingCreator) {
  std::string name = UniqueName("init");
  // Play a creator between its semaphore call and its release.
  os::Handle sem = os::CreateSemaphoreObject(Sem(name).c_str(), 0, 1);
  ASSERT_NE(nullptr, sem);

  auto const t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(F::FIFO_ERR_TIMEOUT, ThrownBy([&] { CIPCCircularFifo f(C(name), 50); }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));

  std::atomic<bool> opened{false};
  unsigned long size = 0;
  std::thread opener([&] {
    try {
      CIPCCircularFifo f(C(name), os::kInfinite);
      size = f.GetSizeOfElement();
    } catch (unsigned long) {
    }
    opened = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(opened.load());
  os::Handle ev = os::CreateEventObject(Ev(name).c_str(), true, false);
  os::Handle map = os::CreateMappingObject(Map(name).c_str(), 20 + 4 * 8);
  auto* h = static_cast<FifoHeader*>(os::MapView(map, os::kFileMapAllAccess));
  ASSERT_NE(nullptr, h);
  h->dwMaxElements = 4;
  h->dwSizeOfElement = 8;
  ASSERT_TRUE(os::ReleaseSemaphoreObject(sem, 1, nullptr));
  opener.join();
  EXPECT_TRUE(opened.load());
  EXPECT_EQ(8UL, size);
  os::UnmapView(h);
  os::CloseObject(map);
  os::CloseObject(ev);
  os::CloseObject(sem);
}

// ---- a hostile header ------------------------------------------------------------------------

TEST(IpcFifo, AHeaderThatDoesNotFitTheRegionIsRefused) {
  std::string name = UniqueName("liar");
  IpcProbe fifo(4, 16, C(name), 1000);
  FifoHeader& h = fifo.Header();
  uint32_t const code = static_cast<uint32_t>(F::FIFO_ERR_INVALID_SIZE);
  h.dwMaxElements = 1000000;  // the area would pass the end of the region
  EXPECT_EQ(0, ipcb::test::RunRole("fifo_open_expect_throw", {name, std::to_string(code)}));
  h.dwMaxElements = 0xFFFFFFFFu;  // overflows with the element size
  EXPECT_EQ(0, ipcb::test::RunRole("fifo_open_expect_throw", {name, std::to_string(code)}));
  h.dwMaxElements = 4;
  h.dwSizeOfElement = 0;  // a ring nobody can write
  EXPECT_EQ(0, ipcb::test::RunRole("fifo_open_expect_throw", {name, std::to_string(code)}));
  h.dwSizeOfElement = 16;

  // The object that already has the ring keeps its own geometry and checks the changing words.
  unsigned char e[4 * 16] = {0};
  ASSERT_EQ(1UL, fifo.Push(e, 2));
  h.dwMaxElements = 1000000;
  h.dwSizeOfElement = 4096;
  EXPECT_EQ(16UL, fifo.GetSizeOfElement());
  h.dwNbElements = 1000;  // more than the ring holds
  unsigned char out[5 * 16];
  std::memset(out, 0x5A, sizeof out);
  unsigned long n = 9;
  EXPECT_EQ(0UL, fifo.Pop(out, 5, &n));
  EXPECT_EQ(F::FIFO_ERR_ILLEGAL_POINTER, fifo.Code());
  EXPECT_EQ(0UL, n);
  EXPECT_EQ(0x5A, out[0]);
  h.dwNbElements = 2;
  h.dwWriteIndex = 77;  // outside the ring
  EXPECT_EQ(0UL, fifo.Push(e, 1));
  EXPECT_EQ(F::FIFO_ERR_ILLEGAL_POINTER, fifo.Code());
  EXPECT_EQ(0UL, fifo.Pop(out, 5, &n));
  h.dwWriteIndex = 2;
  EXPECT_EQ(1UL, fifo.Pop(out, 5, &n));
  EXPECT_EQ(2UL, n);
}

// ---- error paths through the fault seam -----------------------------------------------------

struct FaultCase {
  char const* label;
  fault::Call call;
  bool with_creator;  // an object exists already, so this one opens
  unsigned long thrown;
};

TEST(IpcFifoFaults, ConstructorFailuresThrowAndReleaseEverything) {
  FaultCase const cases[] = {
      {"create_semaphore", fault::Call::kCreateSemaphore, false, F::FIFO_ERR_CREATE_SEMAPHORE},
      {"create_event", fault::Call::kCreateEvent, false, F::FIFO_ERR_CREATE_EVENT},
      {"create_mapping", fault::Call::kCreateMapping, false, F::FIFO_ERR_MEMORY_ALLOC},
      {"map_view_creating", fault::Call::kMapView, false, F::FIFO_ERR_MEMORY_ALLOC},
      {"open_event", fault::Call::kOpenEvent, true, F::FIFO_ERR_OPEN_EVENT},
      {"open_mapping", fault::Call::kOpenMapping, true, F::FIFO_ERR_MEMORY_ALLOC},
      {"map_view_opening", fault::Call::kMapView, true, F::FIFO_ERR_MEMORY_ALLOC},
      {"lock_wait_opening", fault::Call::kWait, true, F::FIFO_ERR_CREATE_SEMAPHORE},
  };
  for (FaultCase const& c : cases) {
    SCOPED_TRACE(c.label);
    std::string name = UniqueName("fault");
    {
      std::vector<IpcProbe> creator;
      if (c.with_creator) creator.emplace_back(4, 4, C(name), 0);
      fault::Arm(c.call, os::kErrorNotEnoughMemory, 0, 1);
      unsigned long const thrown = ThrownBy([&] { CIPCCircularFifo f(4, 4, C(name), 1000); });
      fault::Clear();
      EXPECT_EQ(c.thrown, thrown);
      if (c.with_creator) {
        // The failed opener gave the lock back: a 0 ms wait gets it.
        unsigned long n = 9;
        EXPECT_EQ(1UL, creator[0].GetNbElements(&n));
        EXPECT_EQ(0UL, n);
      } else {
        EXPECT_TRUE(BlockGone(BlockKind::kFifo, name));
      }
    }
    EXPECT_TRUE(BlockGone(BlockKind::kFifo, name));
    EXPECT_EQ(0UL, Thrown(name, 2, 2));
  }
}

TEST(IpcFifoFaults, LockWaitAndReleaseFailuresStoreThePlatformNumber) {
  std::string name = UniqueName("lockfail");
  IpcProbe fifo(4, sizeof(uint32_t), C(name), 1000);
  uint32_t v[2] = {1, 2};
  fault::Arm(fault::Call::kWait, os::kErrorInvalidHandle, 0, 1);
  unsigned long n = 9;
  EXPECT_EQ(0UL, fifo.Pop(v, 2, &n));
  fault::Clear();
  char text[16];
  std::memset(text, 'Z', sizeof text);
  EXPECT_EQ(os::kErrorInvalidHandle, fifo.GetLastError(text, sizeof text));
  EXPECT_EQ('Z', text[0]);

  fault::Arm(fault::Call::kReleaseSemaphore, os::kErrorTooManyPosts, 0, 1);
  EXPECT_EQ(0UL, fifo.Push(v, 2));  // written, but the release failed
  fault::Clear();
  EXPECT_EQ(os::kErrorTooManyPosts, fifo.Code());
  EXPECT_EQ(2u, fifo.Header().dwNbElements);
  ASSERT_EQ(1UL, fifo.Unlock());  // the lock is still taken: give it back
  EXPECT_EQ(1UL, fifo.Pop(v, 2, &n));
  EXPECT_EQ(2UL, n);
}

// ---- stress: writer and reader processes ----------------------------------------------------

constexpr uint32_t kWriters = 3;
constexpr uint32_t kReaders = 2;
constexpr uint32_t kMaxSeq = 1u << 22;
constexpr uint32_t kCapacity = 64;

struct Element {
  uint32_t writer;
  uint32_t seq;
  uint8_t payload[20];
  uint32_t check;
};
static_assert(sizeof(Element) == 32, "element layout");

uint32_t Checksum(Element const& e) {
  uint32_t h = 2166136261u;
  auto const* p = reinterpret_cast<unsigned char const*>(&e);
  for (size_t i = 0; i < offsetof(Element, check); ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

struct Results {
  uint32_t sent[kWriters];
  uint32_t overruns;
  uint32_t torn;
  uint32_t out_of_order;
  uint32_t writers_done;
  uint8_t delivered[kWriters][kMaxSeq];
  uint8_t dropped[kWriters][kMaxSeq];  // refused with a code the writer saw
};

Results* MapResults(std::string const& name, os::Handle* mapping) {
  *mapping = os::OpenMappingObject(name.c_str(), os::kFileMapWrite);
  return *mapping ? static_cast<Results*>(os::MapView(*mapping, os::kFileMapAllAccess)) : nullptr;
}

// The stress roles run with a 2 ms lock time-out so that busy pushes park. Opening waits for the
// same lock, and on a loaded machine the other roles may hold it longer than that: retry the
// open on a time-out (the operations, not the open, are what the short time-out is for).
std::unique_ptr<IpcProbe> OpenBusy(std::string& name) {
  uint64_t const end = proc::MonotonicMicros() + 30000000;
  for (;;) {
    try {
      return std::make_unique<IpcProbe>(C(name), 2);
    } catch (unsigned long code) {
      if (code != F::FIFO_ERR_TIMEOUT || proc::MonotonicMicros() > end) throw;
    }
  }
}

IPCB_CHILD_ROLE(fifo_stress_writer) {
  std::string name = args.at(0);
  os::Handle mapping = nullptr;
  Results* r = MapResults(args.at(1), &mapping);
  uint32_t const id = static_cast<uint32_t>(std::atoi(args.at(2).c_str()));
  uint32_t const ms = static_cast<uint32_t>(std::atoi(args.at(3).c_str()));
  if (!r) return 70;
  try {
    std::unique_ptr<IpcProbe> const opened = OpenBusy(name);  // short time-out: busy pushes park
    IpcProbe& fifo = *opened;
    std::vector<uint32_t> pending;  // sequence numbers parked in the backlog
    pending.reserve(kCapacity * 2);
    uint32_t seq = 0;
    Element batch[8];
    auto settle = [&](unsigned long n, uint32_t first) {
      // What happened to the pending and the new elements, from what Push saw.
      bool const overflow = pending.size() + n > kCapacity;
      if (fifo.last_lock == 0) {
        if (overflow)
          pending.clear();  // discarded, overrun raised
        else
          for (uint32_t k = 0; k < n; ++k) pending.push_back(first + k);
        return;
      }
      if (!pending.empty() && !overflow && pending.size() + n >= kCapacity) {
        for (uint32_t s : pending) r->dropped[id][s] = 1;
        for (uint32_t k = 0; k < n; ++k) r->dropped[id][first + k] = 1;
      }
      pending.clear();
    };
    uint64_t const end = proc::MonotonicMicros() + uint64_t{ms} * 1000;
    while (proc::MonotonicMicros() < end && seq + 8 < kMaxSeq) {
      uint32_t const n = 1 + seq % 8;
      for (uint32_t k = 0; k < n; ++k) {
        Element& e = batch[k];
        e.writer = id;
        e.seq = seq + k;
        for (uint32_t b = 0; b < sizeof e.payload; ++b)
          e.payload[b] = static_cast<uint8_t>(e.seq * 7 + b);
        e.check = Checksum(e);
      }
      fifo.Push(batch, n);
      settle(n, seq);
      seq += n;
    }
    for (int tries = 0; !pending.empty() && tries < 10000; ++tries) {
      fifo.Push(batch, 0);
      settle(0, seq);
    }
    if (!pending.empty()) return 71;
    r->sent[id] = seq;
  } catch (unsigned long) {
    return 72;
  }
  __atomic_add_fetch(&r->writers_done, 1u, __ATOMIC_SEQ_CST);
  os::UnmapView(r);
  os::CloseObject(mapping);
  return 0;
}

IPCB_CHILD_ROLE(fifo_stress_reader) {
  std::string name = args.at(0);
  os::Handle mapping = nullptr;
  Results* r = MapResults(args.at(1), &mapping);
  if (!r) return 80;
  try {
    std::unique_ptr<IpcProbe> const opened = OpenBusy(name);
    IpcProbe& fifo = *opened;
    uint32_t last[kWriters];
    bool seen[kWriters] = {false, false, false};
    Element out[16];
    for (;;) {
      bool const writers_done = __atomic_load_n(&r->writers_done, __ATOMIC_SEQ_CST) == kWriters;
      fifo.WaitForData(5);
      unsigned long n = 0;
      unsigned long const res = fifo.Pop(out, 16, &n);
      if (res == 0 && fifo.Code() == F::FIFO_ERR_OVERRUN)
        __atomic_add_fetch(&r->overruns, 1u, __ATOMIC_SEQ_CST);
      for (unsigned long i = 0; i < n; ++i) {
        Element const& e = out[i];
        if (e.check != Checksum(e) || e.writer >= kWriters || e.seq >= kMaxSeq) {
          __atomic_add_fetch(&r->torn, 1u, __ATOMIC_SEQ_CST);
          continue;
        }
        if (seen[e.writer] && e.seq <= last[e.writer])
          __atomic_add_fetch(&r->out_of_order, 1u, __ATOMIC_SEQ_CST);
        seen[e.writer] = true;
        last[e.writer] = e.seq;
        __atomic_add_fetch(&r->delivered[e.writer][e.seq], 1, __ATOMIC_SEQ_CST);
      }
      if (writers_done && res == 0 && fifo.Code() == F::FIFO_ERR_EMPTY) break;
    }
  } catch (unsigned long) {
    return 81;
  }
  os::UnmapView(r);
  os::CloseObject(mapping);
  return 0;
}

TEST(IpcFifoStress, EveryElementArrivesIntactOnceOrItsLossIsReported) {
  std::string name = UniqueName("stress");
  std::string results = UniqueName("results");
  CIPCCircularFifo fifo(kCapacity, sizeof(Element), C(name), 5000);
  os::Handle mapping = os::CreateMappingObject(results.c_str(), sizeof(Results));
  ASSERT_NE(nullptr, mapping);
  auto* r = static_cast<Results*>(os::MapView(mapping, os::kFileMapAllAccess));
  ASSERT_NE(nullptr, r);

  std::vector<proc::Child> children;
  for (uint32_t i = 0; i < kReaders; ++i)
    children.push_back(SpawnRole("fifo_stress_reader", {name, results, std::to_string(i)}));
  for (uint32_t w = 0; w < kWriters; ++w)
    children.push_back(SpawnRole("fifo_stress_writer", {name, results, std::to_string(w), "2500"}));
  for (auto& c : children) EXPECT_EQ(0, WaitExit(c, 120000));

  uint64_t delivered = 0, dropped = 0, lost = 0, twice = 0, sent = 0;
  for (uint32_t w = 0; w < kWriters; ++w) {
    sent += r->sent[w];
    for (uint32_t s = 0; s < kMaxSeq; ++s) {
      uint8_t const d = r->delivered[w][s];
      if (s >= r->sent[w]) {
        EXPECT_EQ(0, d) << "never sent";
        continue;
      }
      if (d > 1) ++twice;
      if (r->dropped[w][s]) {
        ++dropped;
        EXPECT_EQ(0, d) << "refused yet delivered";
      } else if (d == 0) {
        ++lost;
      }
      delivered += d;
    }
  }
  std::printf("stress: sent %llu delivered %llu refused %llu lost %llu overrun reports %u\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(delivered),
              static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(lost),
              r->overruns);
  EXPECT_GT(delivered, 0u);
  EXPECT_EQ(0u, twice);
  EXPECT_EQ(0u, r->torn);
  EXPECT_EQ(0u, r->out_of_order);
  if (lost > 0) {
    EXPECT_GT(r->overruns, 0u) << "elements lost without an overrun report";
  }
  os::UnmapView(r);
  os::CloseObject(mapping);
}

// ---- PushWait across processes --------------------------------------------------------------

// args: name, count. Writes 0 .. count - 1 with PushWait, in batches of 1 to 5.
IPCB_CHILD_ROLE(fifo_push_wait_writer) {
  std::string name = args.at(0);
  uint32_t const count = static_cast<uint32_t>(std::atoi(args.at(1).c_str()));
  try {
    CIPCCircularFifo fifo(C(name), 5000);
    uint32_t batch[5];
    for (uint32_t next = 0; next < count;) {
      uint32_t const n = std::min<uint32_t>(1 + next % 5, count - next);
      for (uint32_t k = 0; k < n; ++k) batch[k] = next + k;
      if (fifo.PushWait(batch, n, 10000) != 1) return 90;
      next += n;
    }
  } catch (unsigned long) {
    return 91;
  }
  return 0;
}

// The writer process outruns the reader by far and loses nothing: it sleeps on the room event
// until the reader's Pops make room.
TEST(IpcFifoPushWait, AWriterProcessWaitingForRoomLosesNothing) {
  std::string name = UniqueName("pushwait");
  CIPCCircularFifo reader(16, 4, C(name), 5000);
  uint32_t const kCount = 20000;
  auto child = SpawnRole("fifo_push_wait_writer", {name, std::to_string(kCount)});
  uint32_t expected = 0;
  uint32_t out[16];
  int idle = 0;
  while (expected < kCount && idle < 20) {
    if (!reader.WaitForData(1000)) {
      ++idle;
      continue;
    }
    unsigned long n = 0;
    ASSERT_EQ(1UL, reader.Pop(out, expected % 2 ? 16 : 3, &n))
        << std::hex << reader.GetLastError(nullptr, 0);
    for (unsigned long k = 0; k < n; ++k) ASSERT_EQ(expected++, out[k]);
  }
  EXPECT_EQ(0, WaitExit(child));
  EXPECT_EQ(kCount, expected);
  EXPECT_EQ(0UL, reader.GetLostCount());
}

}  // namespace
