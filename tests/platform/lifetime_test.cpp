// Lifetime of named objects: an object and its name live while any process holds a handle,
// and vanish with the last close, exit or kill; the name can then be created afresh. Also
// creators racing for one name.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/conformance.h"

namespace ipcb {
namespace test {
namespace {

std::string NameFor(std::string const& base, Kind kind) { return base + "_" + KindName(kind); }

// The four objects of a lifetime test, in a recognisable state: the mutex unowned, the
// semaphore at count 3 (max 10), the event signalled, the mapping 10000 bytes starting "old".
bool CreateAll(std::string const& base, std::vector<os::Handle>* handles, void** view) {
  handles->push_back(os::CreateMutexObject(NameFor(base, Kind::kMutex).c_str(), false));
  handles->push_back(os::CreateSemaphoreObject(NameFor(base, Kind::kSemaphore).c_str(), 3, 10));
  handles->push_back(os::CreateEventObject(NameFor(base, Kind::kEvent).c_str(), true, true));
  handles->push_back(os::CreateMappingObject(NameFor(base, Kind::kMapping).c_str(), 10000));
  for (os::Handle h : *handles) {
    if (!h) return false;
  }
  *view = os::MapView(handles->back(), os::kFileMapAllAccess);
  if (!*view) return false;
  std::memcpy(*view, "old", 4);
  return true;
}

// Each name is gone: Open fails with 2 here and in a new child process.
void ExpectAllGone(std::string const& base) {
  for (Kind kind : kAllKinds) {
    std::string const name = NameFor(base, kind);
    os::SetLastError(kSentinel);
    EXPECT_EQ(nullptr, OpenOf(kind, name.c_str())) << KindName(kind);
    EXPECT_EQ(os::kErrorFileNotFound, os::LastError()) << KindName(kind);
    EXPECT_EQ(2, RunRole("probe", {KindName(kind), name})) << KindName(kind);
  }
}

// Creating the names again makes new objects with the new parameters.
void ExpectFreshObjects(std::string const& base) {
  os::SetLastError(kSentinel);
  ScopedHandle m(os::CreateMutexObject(NameFor(base, Kind::kMutex).c_str(), false));
  ASSERT_TRUE(m);
  EXPECT_EQ(0u, os::LastError());
  EXPECT_EQ(os::kWaitObject0, TryFromOtherThread(m.get()));  // unowned, not abandoned

  os::SetLastError(kSentinel);
  ScopedHandle s(os::CreateSemaphoreObject(NameFor(base, Kind::kSemaphore).c_str(), 0, 1));
  ASSERT_TRUE(s);
  EXPECT_EQ(0u, os::LastError());
  EXPECT_EQ(0, SemaphoreCount(s.get()));
  EXPECT_TRUE(os::ReleaseSemaphoreObject(s.get(), 1, nullptr));
  EXPECT_FALSE(os::ReleaseSemaphoreObject(s.get(), 1, nullptr));  // the new maximum is 1

  os::SetLastError(kSentinel);
  ScopedHandle e(os::CreateEventObject(NameFor(base, Kind::kEvent).c_str(), false, false));
  ASSERT_TRUE(e);
  EXPECT_EQ(0u, os::LastError());
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(e.get(), 0));
  EXPECT_TRUE(os::SetEventObject(e.get()));
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(e.get(), 0));
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(e.get(), 0));  // the new one is auto-reset

  os::SetLastError(kSentinel);
  ScopedHandle f(os::CreateMappingObject(NameFor(base, Kind::kMapping).c_str(), 20000));
  ASSERT_TRUE(f);
  EXPECT_EQ(0u, os::LastError());
  ScopedView v(os::MapView(f.get(), os::kFileMapAllAccess));
  ASSERT_TRUE(v);
  EXPECT_EQ(20480u, os::ViewSize(v.get()));
  for (size_t i = 0; i < 20480; ++i) {
    if (v.get()[i] != 0) {
      ADD_FAILURE() << "byte " << i << " of the new mapping is not zero";
      break;
    }
  }
}

// Opens all four objects of `base` and closes them again: exit 0 when all were found and
// in the state CreateAll left them.
IPCB_CHILD_ROLE(open_all) {
  if (args.size() != 1) return 100;
  int failures = 0;
  for (Kind kind : kAllKinds) {
    os::Handle h = OpenOf(kind, NameFor(args[0], kind).c_str());
    if (!h) {
      ++failures;
      continue;
    }
    if (kind == Kind::kSemaphore && SemaphoreCount(h) != 3) ++failures;
    if (kind == Kind::kEvent && os::WaitForObject(h, 0) != os::kWaitObject0) ++failures;
    if (kind == Kind::kMapping) {
      void* v = os::MapView(h, os::kFileMapRead);
      if (!v || std::memcmp(v, "old", 4) != 0) ++failures;
      if (v) os::UnmapView(v);
    }
    os::CloseObject(h);
  }
  return failures;
}

TEST(Lifetime, NameGoesWithTheLastCloseInEveryProcess) {
  std::string const base = UniqueName("close");
  std::vector<os::Handle> handles;
  void* view = nullptr;
  ASSERT_TRUE(CreateAll(base, &handles, &view));
  EXPECT_EQ(0, RunRole("open_all", {base}));
  // A second handle in this process keeps the object alive past the first close.
  ScopedHandle second(os::OpenEventObject(NameFor(base, Kind::kEvent).c_str()));
  ASSERT_TRUE(second);
  EXPECT_TRUE(os::UnmapView(view));
  for (os::Handle h : handles) EXPECT_TRUE(os::CloseObject(h));
  EXPECT_EQ(0, RunRole("probe", {"event", NameFor(base, Kind::kEvent)}));
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(second.get(), 0));  // still the signalled one
  second.reset();
  ExpectAllGone(base);
  ExpectFreshObjects(base);
}

// Owning a mutex does not hold its name either.
TEST(Lifetime, OwnedMutexGoesWithItsLastHandle) {
  std::string const name = UniqueName("ownedclose");
  os::Handle m = os::CreateMutexObject(name.c_str(), true);
  ASSERT_NE(nullptr, m);
  EXPECT_TRUE(os::CloseObject(m));
  EXPECT_EQ(nullptr, os::OpenMutexObject(name.c_str()));
  EXPECT_EQ(os::kErrorFileNotFound, os::LastError());
  EXPECT_EQ(2, RunRole("probe", {"mutex", name}));
  ScopedHandle fresh(os::CreateMutexObject(name.c_str(), false));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(0u, os::LastError());
  EXPECT_EQ(os::kWaitObject0, TryFromOtherThread(fresh.get()));
}

// Creates the four objects and then: "exit" returns without closing anything; "hang" raises
// the flag and waits to be killed; "wait" raises the flag and returns once the go flag rises.
IPCB_CHILD_ROLE(holder) {
  if (args.size() != 3) return 100;
  std::vector<os::Handle> handles;
  void* view = nullptr;
  if (!CreateAll(args[0], &handles, &view)) return 101;
  if (os::LastError() != 0) return 102;
  if (args[2] == "exit") return 0;
  if (!RaiseFlag(args[1] + "_ready")) return 103;
  if (args[2] == "wait") return AwaitFlag(args[1] + "_go") ? 0 : 104;
  proc::SleepMs(120000);
  return 105;
}

TEST(Lifetime, NameGoesWhenTheOnlyHolderProcessExits) {
  std::string const base = UniqueName("exit");
  ASSERT_EQ(0, RunRole("holder", {base, "-", "exit"}));
  ExpectAllGone(base);
  ExpectFreshObjects(base);
}

TEST(Lifetime, NameGoesWhenTheOnlyHolderProcessIsKilled) {
  std::string const base = UniqueName("kill");
  std::string const flags = UniqueName("flag");
  Flag ready(flags + "_ready");
  proc::Child child = SpawnRole("holder", {base, flags, "hang"});
  ASSERT_TRUE(ready.Wait());
  // While the holder runs, every object can be opened here.
  EXPECT_EQ(0, RunRole("open_all", {base}));
  for (Kind kind : kAllKinds) {
    ScopedHandle h(OpenOf(kind, NameFor(base, kind).c_str()));
    EXPECT_TRUE(h) << KindName(kind);
  }
  ASSERT_TRUE(child.Kill());
  ExpectAllGone(base);
  ExpectFreshObjects(base);
}

TEST(Lifetime, ObjectsOutliveTheirCreatorWhileAnotherProcessHoldsThem) {
  std::string const base = UniqueName("outlive");
  std::string const flags = UniqueName("flag");
  Flag ready(flags + "_ready");
  Flag go(flags + "_go");
  proc::Child child = SpawnRole("holder", {base, flags, "wait"});
  ASSERT_TRUE(ready.Wait());
  std::vector<ScopedHandle> held;
  for (Kind kind : kAllKinds) {
    held.emplace_back(OpenOf(kind, NameFor(base, kind).c_str()));
    ASSERT_TRUE(held.back()) << KindName(kind);
  }
  go.Raise();
  ASSERT_EQ(0, WaitExit(child));

  EXPECT_EQ(0, RunRole("open_all", {base}));
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(held[0].get(), 0));  // unowned, not abandoned
  EXPECT_TRUE(os::ReleaseMutexObject(held[0].get()));
  ScopedView v(os::MapView(held[3].get(), os::kFileMapRead));
  ASSERT_TRUE(v);
  EXPECT_STREQ("old", reinterpret_cast<char const*>(v.get()));
  v.reset();
  held.clear();
  ExpectAllGone(base);
}

// Many handles and views of one object: the object lives until the very last one goes.
TEST(Lifetime, ManyHandlesAndViewsCountAsOne) {
  std::string const name = UniqueName("many");
  std::vector<os::Handle> handles;
  std::vector<void*> views;
  handles.push_back(os::CreateMappingObject(name.c_str(), 4096));
  ASSERT_NE(nullptr, handles.back());
  for (int i = 0; i < 300; ++i) {
    handles.push_back(os::OpenMappingObject(name.c_str(), os::kFileMapWrite));
    ASSERT_NE(nullptr, handles.back()) << i;
    if (i % 3 == 0) {
      views.push_back(os::MapView(handles.back(), os::kFileMapWrite));
      ASSERT_NE(nullptr, views.back()) << i;
    }
  }
  static_cast<unsigned char*>(views.front())[9] = 9;
  // Close in an order unrelated to the opening order, checking the name after each batch.
  for (size_t step = 0; step < handles.size(); ++step) {
    size_t const i = (step * 11) % handles.size();  // 11 and 301 are coprime: a permutation
    ASSERT_TRUE(os::CloseObject(handles[i])) << i;
    if (step % 50 == 0 && step + 1 < handles.size()) {
      ScopedHandle probe(os::OpenMappingObject(name.c_str(), os::kFileMapRead));
      ASSERT_TRUE(probe) << "gone after " << step + 1 << " closes";
    }
  }
  ASSERT_EQ(301u, handles.size());
  for (void* v : views) {
    EXPECT_EQ(9, static_cast<unsigned char*>(v)[9]);
    EXPECT_TRUE(os::UnmapView(v));
  }
  os::SetLastError(kSentinel);
  EXPECT_EQ(nullptr, os::OpenMappingObject(name.c_str(), os::kFileMapRead));
  EXPECT_EQ(os::kErrorFileNotFound, os::LastError());
}

// Processes creating and closing one name over and over: while a process holds a handle, the
// name must lead to an object. A last close in one process must never remove the object that
// another process has just created under the same name.
// args: name, rounds, go flag. Exit 0, or the failing step.
IPCB_CHILD_ROLE(churn) {
  if (args.size() != 3) return 100;
  if (!AwaitFlag(args[2])) return 101;
  int const rounds = std::atoi(args[1].c_str());
  for (int i = 0; i < rounds; ++i) {
    os::SetLastError(kSentinel);
    os::Handle h = os::CreateEventObject(args[0].c_str(), true, false);
    if (!h) return 102;
    uint32_t const e = os::LastError();
    if (e != 0 && e != os::kErrorAlreadyExists) return 103;
    os::Handle o = os::OpenEventObject(args[0].c_str());
    if (!o) return 104;
    os::CloseObject(o);
    os::CloseObject(h);
  }
  return 0;
}

TEST(Lifetime, ConcurrentCreateAndCloseNeverLosesAHeldObject) {
  std::string const name = UniqueName("churn");
  Flag go(UniqueName("go"));
  constexpr int kProcesses = 3;
  int const rounds = proc::IsWindows() ? 300 : 3000;
  std::vector<proc::Child> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(SpawnRole("churn", {name, std::to_string(rounds), go.name()}));
  }
  go.Raise();
  for (auto& c : children) EXPECT_EQ(0, WaitExit(c, 300000));
  os::SetLastError(kSentinel);
  EXPECT_EQ(nullptr, os::OpenEventObject(name.c_str()));
  EXPECT_EQ(os::kErrorFileNotFound, os::LastError());
}

// ListObjects and SweepOrphans describe the Linux namespace; Win32 has no listing.
struct Listing {
  std::vector<std::string> want;
  std::vector<os::ObjectInfo> found;
};

void Collect(os::ObjectInfo const& info, void* context) {
  auto* l = static_cast<Listing*>(context);
  for (std::string const& w : l->want) {
    if (w == info.name) l->found.push_back(info);
  }
}

TEST(Lifetime, ListingShowsHoldersAndSweepRemovesOrphans) {
  std::string const name = UniqueName("listed");
  ScopedHandle m(os::CreateMappingObject(name.c_str(), 10000));
  ASSERT_TRUE(m);
  Listing mine;
  mine.want = {name};
  if (proc::IsWindows()) {
    EXPECT_FALSE(os::ListObjects(Collect, &mine));
    EXPECT_EQ(os::kErrorInvalidParameter, os::LastError());
    uint32_t removed = 5;
    EXPECT_FALSE(os::SweepOrphans(&removed));
    EXPECT_EQ(0u, removed);
    return;
  }
  ASSERT_TRUE(os::ListObjects(Collect, &mine));
  ASSERT_EQ(1u, mine.found.size());
  os::ObjectInfo const& info = mine.found[0];
  EXPECT_EQ(os::ObjectKind::kMapping, info.kind);
  EXPECT_EQ(10000u, info.size);
  EXPECT_FALSE(info.orphan);
  EXPECT_EQ(1u, info.holder_count);
  EXPECT_EQ(proc::CurrentProcessId(), info.holders[0]);

  // The only holder is killed: its objects are orphans until something removes them.
  std::string const base = UniqueName("orphan");
  std::string const flags = UniqueName("flag");
  Flag ready(flags + "_ready");
  proc::Child child = SpawnRole("holder", {base, flags, "hang"});
  ASSERT_TRUE(ready.Wait());
  Listing held;
  for (Kind kind : kAllKinds) held.want.push_back(NameFor(base, kind));
  ASSERT_TRUE(os::ListObjects(Collect, &held));
  EXPECT_EQ(4u, held.found.size());
  for (os::ObjectInfo const& i : held.found) {
    EXPECT_FALSE(i.orphan) << i.name;
    EXPECT_EQ(child.pid(), i.holders[0]) << i.name;
  }
  ASSERT_TRUE(child.Kill());
  Listing dead;
  dead.want = held.want;
  ASSERT_TRUE(os::ListObjects(Collect, &dead));
  for (os::ObjectInfo const& i : dead.found) {
    EXPECT_TRUE(i.orphan) << i.name;
    EXPECT_EQ(0u, i.holder_count) << i.name;
  }
  uint32_t removed = 0;
  ASSERT_TRUE(os::SweepOrphans(&removed));
  // Another program's sweep may have taken some of them first, so only an upper bound holds.
  EXPECT_LE(dead.found.size(), removed + 4u);
  Listing after;
  after.want = held.want;
  after.want.push_back(name);
  ASSERT_TRUE(os::ListObjects(Collect, &after));
  ASSERT_EQ(1u, after.found.size());  // only our live mapping is left
  EXPECT_EQ(name, after.found[0].name);
  ExpectAllGone(base);
}

// Threads creating, using and closing objects side by side: handles never get mixed up.
TEST(Lifetime, HandlesOfManyThreadsStayApart) {
  std::string const shared_name = UniqueName("shared");
  ScopedHandle shared(os::CreateSemaphoreObject(shared_name.c_str(), 0, 1000000));
  ASSERT_TRUE(shared);
  constexpr int kThreads = 6;
  constexpr int kRounds = 500;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string const own = UniqueName("own");
      for (int i = 0; i < kRounds; ++i) {
        // An unnamed event of this thread only: its state must be exactly what we made it.
        os::Handle e = os::CreateEventObject(nullptr, false, (i + t) % 2 == 0);
        os::Handle named = os::CreateMappingObject(own.c_str(), 4096);
        os::Handle s = os::OpenSemaphoreObject(shared_name.c_str());
        if (!e || !named || !s) {
          failures.fetch_add(1);
          break;
        }
        uint32_t const want = (i + t) % 2 == 0 ? os::kWaitObject0 : os::kWaitTimeout;
        if (os::WaitForObject(e, 0) != want) failures.fetch_add(1);
        if (!os::ReleaseSemaphoreObject(s, 1, nullptr)) failures.fetch_add(1);
        auto* v = static_cast<unsigned char*>(os::MapView(named, os::kFileMapAllAccess));
        if (!v || v[0] != 0) failures.fetch_add(1);  // a fresh mapping every round
        if (v) {
          v[0] = 1;
          os::UnmapView(v);
        }
        if (!os::CloseObject(s) || !os::CloseObject(named) || !os::CloseObject(e)) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(kThreads * kRounds, SemaphoreCount(shared.get()));
}

// args: base, ready flag. Creates and drops a semaphore and a mapping under fixed names as fast
// as it can, until killed.
IPCB_CHILD_ROLE(create_loop) {
  if (args.size() != 2) return 100;
  std::string const sem = args[0] + "_s";
  std::string const map = args[0] + "_m";
  bool raised = false;
  for (;;) {
    os::Handle s = os::CreateSemaphoreObject(sem.c_str(), 1, 5);
    os::Handle m = os::CreateMappingObject(map.c_str(), 8192);
    if (!s || !m) return 101;
    void* v = os::MapView(m, os::kFileMapWrite);
    if (!v) return 102;
    static_cast<unsigned char*>(v)[8191] = 1;
    if (!raised) raised = RaiseFlag(args[1]);
    os::UnmapView(v);
    os::CloseObject(m);
    os::CloseObject(s);
  }
}

// A creator killed at any moment, even in the middle of making an object, leaves either
// nothing or a complete object: the next creator gets a fresh one with its own parameters.
TEST(Lifetime, CreatorKilledAtAnyMomentLeavesNothingBehind) {
  int const rounds = proc::IsWindows() ? 5 : 30;
  for (int round = 0; round < rounds; ++round) {
    std::string const base = UniqueName("killmid");
    Flag ready(UniqueName("ready"));
    proc::Child child = SpawnRole("create_loop", {base, ready.name()});
    ASSERT_TRUE(ready.Wait());
    proc::SleepMs(static_cast<uint32_t>(round % 7));
    ASSERT_TRUE(child.Kill());

    os::SetLastError(kSentinel);
    ScopedHandle s(os::CreateSemaphoreObject((base + "_s").c_str(), 0, 2));
    ASSERT_TRUE(s) << "round " << round << " error " << os::LastError();
    EXPECT_EQ(0u, os::LastError()) << "round " << round;
    EXPECT_EQ(0, SemaphoreCount(s.get())) << "round " << round;
    EXPECT_TRUE(os::ReleaseSemaphoreObject(s.get(), 2, nullptr)) << "round " << round;
    EXPECT_FALSE(os::ReleaseSemaphoreObject(s.get(), 1, nullptr)) << "round " << round;

    os::SetLastError(kSentinel);
    ScopedHandle m(os::CreateMappingObject((base + "_m").c_str(), 20000));
    ASSERT_TRUE(m) << "round " << round << " error " << os::LastError();
    EXPECT_EQ(0u, os::LastError()) << "round " << round;
    ScopedView v(os::MapView(m.get(), os::kFileMapAllAccess));
    ASSERT_TRUE(v) << "round " << round;
    EXPECT_EQ(20480u, os::ViewSize(v.get())) << "round " << round;
    EXPECT_EQ(0, v.get()[8191]) << "round " << round;
  }
}

// Racing creators: every process creates the same four names at once. Exactly one of them
// makes each object (last error 0), the others get it with 183, and all share one object.
// args: base, go flag, created semaphore, index. Exit code: bit k set when kind k was new; 64
// and up for failures.
IPCB_CHILD_ROLE(racer) {
  if (args.size() != 4) return 100;
  std::string const& base = args[0];
  os::Handle go = os::OpenEventObject(args[1].c_str());
  os::Handle created = os::OpenSemaphoreObject(args[2].c_str());
  if (!go || !created) return 101;
  if (!os::ReleaseSemaphoreObject(created, 1, nullptr)) return 102;  // "I am ready"
  if (os::WaitForObject(go, 60000) != os::kWaitObject0) return 103;
  int bits = 0;
  std::vector<os::Handle> mine;
  int k = 0;
  for (Kind kind : kAllKinds) {
    os::SetLastError(kSentinel);
    os::Handle h =
        kind == Kind::kSemaphore ? os::CreateSemaphoreObject(NameFor(base, kind).c_str(), 0, 1000)
        : kind == Kind::kMapping ? os::CreateMappingObject(NameFor(base, kind).c_str(), 65536)
                                 : CreateOf(kind, NameFor(base, kind).c_str());
    if (!h) return 104;
    uint32_t const e = os::LastError();
    if (e == 0)
      bits |= 1 << k;
    else if (e != os::kErrorAlreadyExists)
      return 105;
    mine.push_back(h);
    ++k;
  }
  // Leave a trace in the shared objects, so the parent can tell that they are one object each.
  if (!os::ReleaseSemaphoreObject(mine[1], 1, nullptr)) return 106;
  auto* v = static_cast<unsigned char*>(os::MapView(mine[3], os::kFileMapAllAccess));
  if (!v) return 107;
  v[std::atoi(args[3].c_str())] = 1;
  os::UnmapView(v);
  if (!os::ReleaseSemaphoreObject(created, 1, nullptr)) return 108;  // "I have created"
  // Hold on until the parent has checked, so no object vanishes between two creators.
  os::Handle done = os::OpenEventObject((args[1] + "_done").c_str());
  if (!done || os::WaitForObject(done, 60000) != os::kWaitObject0) return 110;
  return bits;
}

TEST(Lifetime, RacingCreatorsAgreeOnOneObjectPerName) {
  constexpr int kRacers = 6;
  for (int round = 0; round < 3; ++round) {
    std::string const base = UniqueName("race");
    std::string const go_name = UniqueName("go");
    std::string const created_name = UniqueName("created");
    ScopedHandle go(os::CreateEventObject(go_name.c_str(), true, false));
    ScopedHandle done(os::CreateEventObject((go_name + "_done").c_str(), true, false));
    ScopedHandle created(os::CreateSemaphoreObject(created_name.c_str(), 0, 1000));
    ASSERT_TRUE(go && done && created);
    std::vector<proc::Child> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.push_back(SpawnRole("racer", {base, go_name, created_name, std::to_string(i)}));
    }
    for (int i = 0; i < kRacers; ++i) {
      ASSERT_EQ(os::kWaitObject0, os::WaitForObject(created.get(), 60000));
    }
    ASSERT_TRUE(os::SetEventObject(go.get()));
    for (int i = 0; i < kRacers; ++i) {
      ASSERT_EQ(os::kWaitObject0, os::WaitForObject(created.get(), 60000)) << "round " << round;
    }
    ScopedHandle s(os::OpenSemaphoreObject(NameFor(base, Kind::kSemaphore).c_str()));
    ScopedHandle f(os::OpenMappingObject(NameFor(base, Kind::kMapping).c_str(), os::kFileMapRead));
    ASSERT_TRUE(s && f);
    EXPECT_EQ(kRacers, SemaphoreCount(s.get()));
    ScopedView v(os::MapView(f.get(), os::kFileMapRead));
    ASSERT_TRUE(v);
    for (int i = 0; i < kRacers; ++i) EXPECT_EQ(1, v.get()[i]) << "racer " << i;
    ASSERT_TRUE(os::SetEventObject(done.get()));

    int creators[4] = {0, 0, 0, 0};
    for (auto& r : racers) {
      int const code = WaitExit(r);
      ASSERT_LT(code, 16) << "racer failed with " << code;
      ASSERT_GE(code, 0);
      for (int k = 0; k < 4; ++k) creators[k] += (code >> k) & 1;
    }
    for (int k = 0; k < 4; ++k) EXPECT_EQ(1, creators[k]) << KindName(kAllKinds[k]);
  }
}

// The same race between threads of one process.
TEST(Lifetime, RacingThreadsAgreeOnOneObjectPerName) {
  constexpr int kThreads = 8;
  for (Kind kind : kAllKinds) {
    for (int round = 0; round < 20; ++round) {
      std::string const name = UniqueName("trace");
      std::atomic<int> ready{0};
      std::atomic<int> fresh{0};
      std::atomic<int> failed{0};
      std::vector<os::Handle> handles(kThreads, nullptr);
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          ready.fetch_add(1);
          while (ready.load() < kThreads) {
          }
          os::SetLastError(kSentinel);
          handles[i] = CreateOf(kind, name.c_str());
          uint32_t const e = os::LastError();
          if (!handles[i])
            failed.fetch_add(1);
          else if (e == 0)
            fresh.fetch_add(1);
          else if (e != os::kErrorAlreadyExists)
            failed.fetch_add(1);
        });
      }
      for (auto& t : threads) t.join();
      EXPECT_EQ(0, failed.load()) << KindName(kind);
      EXPECT_EQ(1, fresh.load()) << KindName(kind);
      for (os::Handle h : handles) {
        if (h) os::CloseObject(h);
      }
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace ipcb
