/*
 * Helpers for testing named kernel objects through the `os` layer, within one process and across
 * several. Objects are created or opened by kind, and child processes receive kinds and object
 * names as text and open the objects themselves. RunLockedCounters ties the parts together: it
 * creates a lock, a counter mapping, a ready semaphore and a go flag, starts children in the
 * locked_counter role, and reads the counter once they have exited. The creating side must keep
 * its handles open until the children have opened theirs.
 */
#include "platform/conformance.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace ipcb {
namespace test {

char const* KindName(Kind kind) {
  switch (kind) {
    case Kind::kMutex:
      return "mutex";
    case Kind::kSemaphore:
      return "semaphore";
    case Kind::kEvent:
      return "event";
    case Kind::kMapping:
      return "mapping";
  }
  return "?";
}

// Inverse of KindName over kAllKinds. An unknown name aborts, which in a child process ends the
// child rather than testing the wrong kind.
Kind KindFromName(std::string const& name) {
  for (Kind k : kAllKinds) {
    if (name == KindName(k)) return k;
  }
  std::abort();
}

os::Handle CreateOf(Kind kind, char const* name) {
  switch (kind) {
    case Kind::kMutex:
      return os::CreateMutexObject(name, false);
    case Kind::kSemaphore:
      return os::CreateSemaphoreObject(name, 0, 10);
    case Kind::kEvent:
      return os::CreateEventObject(name, true, false);
    case Kind::kMapping:
      return os::CreateMappingObject(name, 4096);
  }
  return nullptr;
}

os::Handle OpenOf(Kind kind, char const* name) {
  switch (kind) {
    case Kind::kMutex:
      return os::OpenMutexObject(name);
    case Kind::kSemaphore:
      return os::OpenSemaphoreObject(name);
    case Kind::kEvent:
      return os::OpenEventObject(name);
    case Kind::kMapping:
      return os::OpenMappingObject(name, os::kFileMapAllAccess);
  }
  return nullptr;
}

// The old handle is closed and `o` is emptied, so one owner is left to close the moved handle.
// Without the self test, a self-move would close the handle and lose it.
ScopedHandle& ScopedHandle::operator=(ScopedHandle&& o) noexcept {
  if (this != &o) {
    reset(o.h_);
    o.h_ = nullptr;
  }
  return *this;
}

// `h` must not be the handle already held: it would be closed and then kept.
void ScopedHandle::reset(os::Handle h) {
  if (h_) os::CloseObject(h_);
  h_ = h;
}

// Asks for a release of 0 units just to get the previous count; -1 means the release was refused.
int32_t SemaphoreCount(os::Handle semaphore) {
  int32_t prev = -1;
  if (!os::ReleaseSemaphoreObject(semaphore, 0, &prev)) return -1;
  return prev;
}

// A mutex belongs to a thread and its owner can take it again, so only another thread can show
// whether it is held. If the wait gets the mutex, abandoned or not, the thread gives it back
// before it ends, or it would leave the mutex abandoned.
uint32_t TryFromOtherThread(os::Handle mutex) {
  uint32_t result = 0;
  std::thread([&] {
    result = os::WaitForObject(mutex, 0);
    if (result == os::kWaitObject0 || result == os::kWaitAbandoned) os::ReleaseMutexObject(mutex);
  }).join();
  return result;
}

std::string NameOfLength(size_t length, char tag) {
  std::string name = UniqueName("len");
  name += '_';
  while (name.size() < length) name += tag;
  // Cuts the name when the unique prefix is already longer than `length`; such a name may no
  // longer be unique.
  name.resize(length);
  return name;
}

// `h_` is created from `name_`, so `name_` has to be declared before it in the class.
Flag::Flag(std::string name)
    : name_(std::move(name)), h_(os::CreateEventObject(name_.c_str(), true, false)) {}

bool Flag::Wait(uint32_t timeout_ms) {
  return h_ && os::WaitForObject(h_.get(), timeout_ms) == os::kWaitObject0;
}

void Flag::Raise() { os::SetEventObject(h_.get()); }

// Opens the event but never creates it, so the result is false when no event of that name exists.
bool RaiseFlag(std::string const& name) {
  os::Handle h = os::OpenEventObject(name.c_str());
  if (!h) return false;
  bool const ok = os::SetEventObject(h);
  os::CloseObject(h);
  return ok;
}

bool AwaitFlag(std::string const& name, uint32_t timeout_ms) {
  os::Handle h = os::OpenEventObject(name.c_str());
  if (!h) return false;
  bool const ok = os::WaitForObject(h, timeout_ms) == os::kWaitObject0;
  os::CloseObject(h);
  return ok;
}

namespace {

// Says which implementation the suite runs against, so a log shows what was checked.
class ReportLayer : public ::testing::Environment {
 public:
  void SetUp() override {
    std::printf("kernel-object layer under test: %s\n",
                proc::IsWindows() ? "Win32 (forwarding build)" : "Linux emulation");
  }
};

::testing::Environment* const g_report_layer = ::testing::AddGlobalTestEnvironment(new ReportLayer);

}  // namespace

// Opens <kind> <name> in a child process: exit code 0 when found, else the last error (the
// codes of interest all fit in an exit status).
IPCB_CHILD_ROLE(probe) {
  if (args.size() != 2) return 100;
  os::Handle h = OpenOf(KindFromName(args[0]), args[1].c_str());
  if (!h) {
    uint32_t const e = os::LastError();
    // Errors 1 to 99 pass through unchanged, 206 becomes 106 and anything else 101, which keeps
    // them apart from 100, the code for wrong arguments.
    return e > 0 && e < 100 ? static_cast<int>(e) : (e == 206 ? 106 : 101);
  }
  os::CloseObject(h);
  return 0;
}

// args: lock kind (mutex or semaphore), lock name, mapping name, rounds, ready, go. Adds `rounds`
// to the 32-bit counter at the start of the mapping, one read-modify-write at a time under the
// lock, with a pause inside to give a broken lock every chance to let two writers in.
IPCB_CHILD_ROLE(locked_counter) {
  if (args.size() != 6) return 100;
  // args[4], args[5]: a ready semaphore and a go event, so that all children contend at once.
  os::Handle ready = os::OpenSemaphoreObject(args[4].c_str());
  // The parent waits for one unit from each child before it raises go.
  if (!ready || !os::ReleaseSemaphoreObject(ready, 1, nullptr)) return 105;
  if (!AwaitFlag(args[5])) return 106;
  bool const is_mutex = args[0] == "mutex";
  os::Handle lock =
      is_mutex ? os::OpenMutexObject(args[1].c_str()) : os::OpenSemaphoreObject(args[1].c_str());
  os::Handle m = os::OpenMappingObject(args[2].c_str(), os::kFileMapWrite);
  if (!lock || !m) return 101;
  auto* v = static_cast<unsigned char*>(os::MapView(m, os::kFileMapWrite));
  if (!v) return 102;
  int const rounds = std::atoi(args[3].c_str());
  for (int i = 0; i < rounds; ++i) {
    // An abandoned mutex also ends here with 103, so a child that died holding the lock is not
    // passed over.
    if (os::WaitForObject(lock, 60000) != os::kWaitObject0) return 103;
    uint32_t n = 0;
    std::memcpy(&n, v, sizeof n);
    // Yields between the read and the write in rounds 0, 16, 32 and so on; a second writer let in
    // here would make one of the two increments vanish.
    if (i % 16 == 0) std::this_thread::yield();
    ++n;
    std::memcpy(v, &n, sizeof n);
    bool const released =
        is_mutex ? os::ReleaseMutexObject(lock) : os::ReleaseSemaphoreObject(lock, 1, nullptr);
    if (!released) return 104;
  }
  os::UnmapView(v);
  os::CloseObject(m);
  os::CloseObject(lock);
  return 0;
}

// Returns the final counter, which is processes * rounds when no update was lost: 4 processes with
// 1000 rounds give 4000. A failed setup returns 0.
uint32_t RunLockedCounters(Kind lock_kind, int processes, int rounds) {
  std::string const lock_name = UniqueName("lock");
  std::string const map_name = UniqueName("counter");
  // A semaphore with count 1 and maximum 1 admits one holder at a time, like the mutex.
  ScopedHandle lock(lock_kind == Kind::kMutex ? os::CreateMutexObject(lock_name.c_str(), false)
                                              : os::CreateSemaphoreObject(lock_name.c_str(), 1, 1));
  ScopedHandle m(os::CreateMappingObject(map_name.c_str(), 4096));
  if (!lock || !m) return 0;
  std::string const ready_name = UniqueName("ready");
  ScopedHandle ready(os::CreateSemaphoreObject(ready_name.c_str(), 0, 100));
  Flag go(UniqueName("go"));
  if (!ready) return 0;
  std::vector<proc::Child> children;
  for (int i = 0; i < processes; ++i) {
    children.push_back(SpawnRole(
        "locked_counter",
        {KindName(lock_kind), lock_name, map_name, std::to_string(rounds), ready_name, go.name()}));
  }
  // Takes one unit per child, so go is normally raised only when all are waiting or about to wait.
  // A timeout is recorded as a test failure, but the run goes on.
  for (int i = 0; i < processes; ++i) {
    EXPECT_EQ(os::kWaitObject0, os::WaitForObject(ready.get(), 60000));
  }
  go.Raise();
  for (auto& c : children) EXPECT_EQ(0, WaitExit(c, 300000));
  // The children have been waited for by now, so the counter is read without the lock.
  ScopedView v(os::MapView(m.get(), os::kFileMapRead));
  if (!v) return 0;
  uint32_t n = 0;
  std::memcpy(&n, v.get(), sizeof n);
  return n;
}

}  // namespace test
}  // namespace ipcb
