/*
 * Kills child processes at random moments and lets the caller check what they leave behind. For
 * each trial RunKillCampaign calls start, waits a random pause, kills the victim and calls check.
 * A start built on SpawnBusy returns once the child has called SignalBusy, so the pause counts
 * from inside the role's work. LockLeftUnrecorded and ReportWindowHits let a check tell one known
 * Windows outcome from a real failure.
 */
#include "support/kill.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "ipcblocks/os.h"
#include "support/child.h"

namespace ipcb {
namespace test {

proc::Child SpawnBusy(std::string const& role, std::vector<std::string> args) {
  std::string const busy = UniqueName("busy");
  // Created before the child starts, because SignalBusy only opens the event and silently does
  // nothing when it is absent.
  os::Handle ev = os::CreateEventObject(busy.c_str(), true, false);
  // Must stay the last argument: SignalBusy takes the name from args.back().
  args.push_back(busy);
  proc::Child child = SpawnRole(role, args);  // tries a failed start again
  if (ev && child.valid()) {
    // Bounded, and cut short when the child ends before it got busy.
    int code = 0;
    // 3000 waits of 10 ms give the 30 s limit.
    for (int i = 0; i < 3000; ++i) {
      if (os::WaitForObject(ev, 10) == os::kWaitObject0 || child.Wait(0, &code)) break;
    }
  }
  if (ev) os::CloseObject(ev);
  return child;
}

void SignalBusy(std::vector<std::string> const& args) {
  if (args.empty()) return;
  os::Handle ev = os::OpenEventObject(args.back().c_str());
  if (ev) {
    os::SetEventObject(ev);
    os::CloseObject(ev);
  }
}

bool LockLeftUnrecorded(std::string const& semaphore, std::string const& mapping,
                        uint64_t record_offset) {
  if (!proc::IsWindows()) return false;
  os::Handle sem = os::OpenSemaphoreObject(semaphore.c_str());
  os::Handle map = os::OpenMappingObject(mapping.c_str(), os::kFileMapWrite);
  void* view = map ? os::MapView(map, os::kFileMapAllAccess) : nullptr;
  bool unrecorded = false;
  // The whole record must fit in the view before it is read. A failed open or a mapping too small
  // gives false, the same answer as a lock in any other state.
  if (sem && view && record_offset + sizeof(os::LockRecord) <= os::ViewSize(view)) {
    auto const* record = reinterpret_cast<os::LockRecord const*>(
        static_cast<unsigned char const*>(view) + record_offset);
    uint32_t pid = 0;
    unrecorded = os::QueryLock(sem, record, &pid) == os::LockState::kHeldUnknown;
  }
  if (view) os::UnmapView(view);
  if (map) os::CloseObject(map);
  if (sem) os::CloseObject(sem);
  return unrecorded;
}

void ReportWindowHits(char const* label, int hits) {
  if (hits == 0) return;
  std::printf("%s: %d trial(s) killed the holder inside its wait or release (Windows window)\n",
              label, hits);
}

int KillTrials(int trials) {
  std::string const forced = proc::GetEnv("IPCB_KILL_TRIALS");
  if (!forced.empty()) return std::atoi(forced.c_str());
  // 100 trials become 10; 20 become 3, since 20 / 10 = 2 is under the minimum.
  if (proc::IsWindows()) return trials / 10 > 3 ? trials / 10 : 3;
  return trials;
}

void RunKillCampaign(KillCampaign const& c) {
  std::random_device device;
  uint32_t const seed = device();
  std::mt19937 random(seed);
  std::uniform_int_distribution<uint32_t> pause(0, c.max_pause_us);
  int const trials = KillTrials(c.trials);
  for (int i = 0; i < trials; ++i) {
    KillTrial t;
    t.index = i;
    t.name = UniqueName("kill");
    t.pause_us = pause(random);
    SCOPED_TRACE(::testing::Message() << c.label << ": trial " << i << " of " << trials
                                      << ", kill after " << t.pause_us << " us, seed " << seed);
    proc::Child victim = c.start(t);
    ASSERT_TRUE(victim.valid());
    uint64_t const until = proc::MonotonicMicros() + t.pause_us;
    while (proc::MonotonicMicros() < until) {
      uint64_t const left = until - proc::MonotonicMicros();
      // Sleeps 1 ms while at least 2 ms remain, then passes 0 to check the clock more finely: 5000
      // us left sleeps, 1500 us left does not.
      proc::SleepMs(left >= 2000 ? 1 : 0);
    }
    victim.Kill();
    c.check(t);
    // A failed ASSERT inside check returns only from check, so the loop has to look for it here.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace test
}  // namespace ipcb
