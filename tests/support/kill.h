// Kill campaigns: a child process is killed at a random point of a busy loop, many times, and
// the survivors' state is checked after each kill.
//
//   ipcb::test::KillCampaign c;
//   c.label = "fifo push";
//   c.start = [&](KillTrial const& t) { return ipcb::test::SpawnBusy("fifo_pusher", {t.name}); };
//   c.check = [&](KillTrial const& t) { ...EXPECT_...; };
//   ipcb::test::RunKillCampaign(c);
//
// A busy role signals the event named by its last argument once it is inside its loop
// (SignalBusy), so the kill lands in the operation under test rather than in start-up.
#ifndef IPCBLOCKS_TESTS_SUPPORT_KILL_H_
#define IPCBLOCKS_TESTS_SUPPORT_KILL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "proc/process.h"

namespace ipcb {
namespace test {

struct KillTrial {
  int index = 0;
  std::string name;  // a fresh unique object name for this trial (blocks may reuse one instead)
  uint32_t pause_us = 0;
};

struct KillCampaign {
  char const* label = "";
  int trials = 100;               // scaled by KillTrials()
  uint32_t max_pause_us = 20000;  // the kill comes after a random pause of 0 .. this
  // Prepares the trial (parent side) and starts the victim; returns it once it is busy.
  std::function<proc::Child(KillTrial const&)> start;
  // Runs after the victim was killed and reaped.
  std::function<void(KillTrial const&)> check;
};

// Spawns `role` with args plus a busy-event name, and returns once the role signalled it (or
// after 30 s, when the child is returned anyway and the check will fail).
proc::Child SpawnBusy(std::string const& role, std::vector<std::string> args);
// For the child: signals the busy event passed as the last argument.
void SignalBusy(std::vector<std::string> const& args);

// `trials` scaled for the build: IPCB_KILL_TRIALS sets it outright; under Wine, where a process
// start costs tens of milliseconds, a tenth (at least 3).
int KillTrials(int trials);

// Windows only: whether a block's lock was left held by nobody recorded, by a holder killed
// inside its wait or its release (the residual window of docs/recovery.md). The record is at
// `record_offset` in the mapping. Always false on Linux, where taking and recording are one
// step. A campaign counts such trials and reports them instead of failing them.
bool LockLeftUnrecorded(std::string const& semaphore, std::string const& mapping,
                        uint64_t record_offset);

// Prints how many trials of a campaign hit that window (nothing when none did).
void ReportWindowHits(char const* label, int hits);

// Runs the campaign; each trial's number and pause go into the failure messages. Stops at the
// first trial with a fatal failure.
void RunKillCampaign(KillCampaign const& campaign);

}  // namespace test
}  // namespace ipcb

#endif  // IPCBLOCKS_TESTS_SUPPORT_KILL_H_
