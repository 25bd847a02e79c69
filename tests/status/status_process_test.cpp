// The status block across processes: children re-run this program with a role. Handshakes use
// plain named events, so a child's progress never depends on the block under test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipcblocks/os.h"
#include "ipcblocks/status.h"
#include "proc/process.h"
#include "status/status_test_util.h"
#include "support/child.h"

namespace {

using ipcb::test::Name;
using ipcb::test::RawLock;
namespace os = ipcb::os;

constexpr unsigned long kOk = CStatus::STATUS_ERR_OK;
constexpr unsigned long kLong = 20000;

// A manual-reset event for handshakes, created by the parent and opened by the children.
class Signal {
 public:
  explicit Signal(std::string const& name, bool create = true)
      : h_(create ? os::CreateEventObject(name.c_str(), true, false)
                  : os::OpenEventObject(name.c_str())) {}
  Signal(Signal const&) = delete;
  Signal& operator=(Signal const&) = delete;
  ~Signal() {
    if (h_ != nullptr) os::CloseObject(h_);
  }
  bool valid() const { return h_ != nullptr; }
  void Set() { os::SetEventObject(h_); }
  bool Wait(uint32_t ms = 30000) { return os::WaitForObject(h_, ms) == os::kWaitObject0; }

 private:
  os::Handle h_;
};

unsigned long Arg(std::vector<std::string> const& args, size_t i) {
  return std::strtoul(args.at(i).c_str(), nullptr, 10);
}

// Runs a role's `body` on the block its first argument names; exit 2 when that cannot be opened.
template <typename Body>
int WithOpenedBlock(std::vector<std::string> const& args, Body body) {
  Name n(args.at(0));
  unsigned long rc = 0;
  CStatus s(n.c(), kLong, &rc);
  if (rc != kOk) return 2;
  return body(s);
}

// ---- roles ----------------------------------------------------------------------------------

// args: block name, "held" signal, "release" signal. Holds the status lock between the two.
IPCB_CHILD_ROLE(hold_lock) {
  RawLock lock(Name(args.at(0)).Sem());
  Signal held(args.at(1), false);
  Signal release(args.at(2), false);
  if (!lock.valid() || !held.valid() || !release.valid() || !lock.Take()) return 2;
  held.Set();
  bool const released = release.Wait(60000);
  lock.Give();
  return released ? 0 : 3;
}

// args: block name, "read" signal, "exit" signal. Reads once, tells, and stays attached until
// told to go.
IPCB_CHILD_ROLE(read_then_wait) {
  Name n(args.at(0));
  Signal read(args.at(1), false);
  Signal go(args.at(2), false);
  unsigned long rc = 0;
  CStatus s(n.c(), kLong, &rc);
  if (rc != kOk || !read.valid() || !go.valid()) return 2;
  uint32_t v = 0;
  if (s.GetStatus(&v, sizeof v) != 1) return 3;
  read.Set();
  return go.Wait(60000) ? 0 : 4;
}

// args: block name, value. Writes one 32-bit status and detaches.
IPCB_CHILD_ROLE(write_once) {
  return WithOpenedBlock(args, [&](CStatus& s) {
    uint32_t v = static_cast<uint32_t>(Arg(args, 1));
    return s.SetStatus(&v, sizeof v) == 1 ? 0 : 3;
  });
}

// args: block name, last value. Writes 1..last, a 32-bit counter.
IPCB_CHILD_ROLE(count_writer) {
  return WithOpenedBlock(args, [&](CStatus& s) {
    uint32_t const last = static_cast<uint32_t>(Arg(args, 1));
    for (uint32_t i = 1; i <= last; ++i) {
      if (s.SetStatus(&i, sizeof i) != 1) return 3;
      if (i % 16 == 0) ipcb::proc::SleepMs(1);
    }
    return 0;
  });
}

// args: block name, last value. Waits for each new status until it reads the last one; the
// values it reads never go back.
IPCB_CHILD_ROLE(waiting_reader) {
  return WithOpenedBlock(args, [&](CStatus& s) {
    uint32_t const last = static_cast<uint32_t>(Arg(args, 1));
    uint32_t prev = 0;
    for (;;) {
      if (s.WaitForNewStatus(30000) != 1) return 3;
      uint32_t v = 0;
      if (s.GetStatus(&v, sizeof v) != 1) return 4;
      if (v < prev) return 5;
      prev = v;
      if (v == last) return 0;
    }
  });
}

// args: block name, last sequence number, record size in words. Publishes records whose every
// word is the sequence number.
IPCB_CHILD_ROLE(uniform_writer) {
  return WithOpenedBlock(args, [&](CStatus& s) {
    uint32_t const last = static_cast<uint32_t>(Arg(args, 1));
    std::vector<uint32_t> rec(Arg(args, 2));
    for (uint32_t seq = 1; seq <= last; ++seq) {
      std::fill(rec.begin(), rec.end(), seq);
      if (s.SetStatus(rec.data(), static_cast<unsigned long>(rec.size() * 4)) != 1) return 3;
    }
    return 0;
  });
}

// args: block name, last sequence number, record size in words. Reads as fast as it can until
// it sees the last record; exit 10 when any record it read was mixed.
IPCB_CHILD_ROLE(uniform_reader) {
  return WithOpenedBlock(args, [&](CStatus& s) {
    uint32_t const last = static_cast<uint32_t>(Arg(args, 1));
    std::vector<uint32_t> rec(Arg(args, 2));
    uint64_t const end = ipcb::proc::MonotonicMicros() + 120u * 1000000u;
    uint32_t prev = 0;
    while (ipcb::proc::MonotonicMicros() < end) {
      if (s.GetStatus(rec.data(), static_cast<unsigned long>(rec.size() * 4)) != 1) return 3;
      for (uint32_t w : rec) {
        if (w != rec[0]) return 10;
      }
      if (rec[0] < prev) return 11;
      prev = rec[0];
      if (prev == last) return 0;
    }
    return 4;
  });
}

// ---- tests ----------------------------------------------------------------------------------

// While another process holds the status lock, every operation waits out its time-out, fails
// with 806 and changes nothing; an open made then reports 806 and is not counted.
// args: block name, last value, "ready", "finished" and "leave" signals, and "waiting", or the
// name of a signal to wait for after the first read (then it works 3 ms after every read). Waits
// and reads until it reads `last`, then says so and stays attached until told to leave (a detach
// sets the shared event, which would end the others' waits). Each value read must be above the one
// before. Exit 5 when a wait timed out before `last` (a write hidden by another reader), 6 for a
// value that did not increase, 7 for a wait that returned with nothing new.
IPCB_CHILD_ROLE(every_write_reader) {
  return WithOpenedBlock(args, [&](CStatus& s) {
    uint32_t const last = static_cast<uint32_t>(Arg(args, 1));
    Signal ready(args.at(2), false);
    Signal finished(args.at(3), false);
    Signal leave(args.at(4), false);
    bool const busy = args.at(5) != "waiting";
    if (!ready.valid() || !finished.valid() || !leave.valid()) return 4;
    uint32_t v = 0, generation = 0;
    if (s.GetStatus(&v, sizeof v, &generation) != 1) return 3;
    ready.Set();
    if (busy) {
      // Busy until the others have read everything and reset the shared event many times.
      Signal resume(args.at(5), false);
      if (!resume.valid() || !resume.Wait(60000)) return 4;
    }
    uint32_t previous = v;
    while (previous != last) {
      if (s.WaitForNewStatus(5000) != 1) return 5;
      uint32_t g = 0;
      if (s.GetStatus(&v, sizeof v, &g) != 1) return 3;
      if (g == generation) return 7;
      if (v <= previous) return 6;
      previous = v;
      generation = g;
      if (busy) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    finished.Set();
    return leave.Wait(60000) ? 0 : 4;
  });
}

TEST(StatusProcesses, LockHeldByAnotherProcessTimesOut) {
  Name n = Name::Unique("pheld");
  std::vector<unsigned char> init(64, 0x3C);
  unsigned long rc = 0;
  constexpr unsigned long kTimeout = 100;
  CStatus s(n.c(), 1, kTimeout, init.data(), 64, &rc);
  ASSERT_EQ(kOk, rc);
  ASSERT_EQ(1UL, s.GetStatus(init.data(), 64));
  Signal held(n.str() + "_held");
  Signal release(n.str() + "_release");
  auto child =
      ipcb::test::SpawnRole("hold_lock", {n.str(), n.str() + "_held", n.str() + "_release"});
  ASSERT_TRUE(held.Wait());

  std::vector<unsigned char> other(64, 0x77);
  std::vector<unsigned char> buf(64, 0x11);
  struct Op {
    char const* label;
    unsigned long (*run)(CStatus&, std::vector<unsigned char>&, std::vector<unsigned char>&);
  };
  Op const ops[] = {
      {"SetStatus", [](CStatus& st, std::vector<unsigned char>& o,
                       std::vector<unsigned char>&) { return st.SetStatus(o.data(), 64); }},
      {"GetStatus", [](CStatus& st, std::vector<unsigned char>&,
                       std::vector<unsigned char>& b) { return st.GetStatus(b.data(), 64); }},
      {"GetInstanceCount", [](CStatus& st, std::vector<unsigned char>&,
                              std::vector<unsigned char>&) { return st.GetInstanceCount(); }},
  };
  for (Op const& op : ops) {
    SCOPED_TRACE(op.label);
    uint64_t const start = ipcb::proc::MonotonicMicros();
    EXPECT_EQ(0UL, op.run(s, other, buf));
    EXPECT_GE(ipcb::proc::MonotonicMicros() - start, kTimeout * 1000);
    EXPECT_EQ(CStatus::STATUS_ERR_TIMEOUT, s.GetLastError(nullptr, 0));
  }
  EXPECT_EQ(std::vector<unsigned char>(64, 0x11), buf);
  EXPECT_FALSE(ipcb::test::EventSignalled(n.Event()));
  {
    CStatus late(n.c(), kTimeout, &rc);
    EXPECT_EQ(CStatus::STATUS_ERR_TIMEOUT, rc);
    release.Set();
    EXPECT_EQ(0, ipcb::test::WaitExit(child));
  }
  EXPECT_EQ(1UL, s.GetInstanceCount());
  std::vector<unsigned char> got(64, 0);
  ASSERT_EQ(1UL, s.GetStatus(got.data(), 64));
  EXPECT_EQ(init, got);
}

// A read in another process resets the shared event for everybody (and hides nothing from this
// reader); that process's detach sets it again; a write in another process sets it and is seen
// here.
TEST(StatusProcesses, EventFollowsReadsWritesAndDetachesOfOtherProcesses) {
  Name n = Name::Unique("pevent");
  uint32_t v = 5;
  unsigned long rc = 0;
  CStatus s(n.c(), 1, kLong, &v, sizeof v, &rc);
  ASSERT_EQ(kOk, rc);
  auto signalled = [&] { return os::WaitForObject(s.NewStatusEvent(), 0) == os::kWaitObject0; };
  ASSERT_TRUE(signalled());  // signalled at creation

  Signal read(n.str() + "_read");
  Signal go(n.str() + "_go");
  auto reader =
      ipcb::test::SpawnRole("read_then_wait", {n.str(), n.str() + "_read", n.str() + "_go"});
  ASSERT_TRUE(read.Wait());
  EXPECT_FALSE(signalled());
  EXPECT_EQ(1UL, s.WaitForNewStatus(0))
      << "the other process's read hid the status from this reader";
  EXPECT_EQ(2UL, s.GetInstanceCount());
  go.Set();
  ASSERT_EQ(0, ipcb::test::WaitExit(reader));
  EXPECT_TRUE(signalled());
  EXPECT_EQ(1UL, s.GetInstanceCount());

  ASSERT_EQ(1UL, s.GetStatus(&v, sizeof v));
  ASSERT_EQ(0UL, s.WaitForNewStatus(0));
  ASSERT_FALSE(signalled());
  ASSERT_EQ(0, ipcb::test::RunRole("write_once", {n.str(), "1234"}));
  EXPECT_EQ(1UL, s.WaitForNewStatus(0));
  EXPECT_TRUE(signalled());
  ASSERT_EQ(1UL, s.GetStatus(&v, sizeof v));
  EXPECT_EQ(1234u, v);
}

// NewStatusEvent is the object's own handle of the event: a wait on it sees another process's
// SetStatus and does not take it (manual reset); the read resets it. An object that is not
// attached has none.
TEST(StatusProcesses, NewStatusEventHandleSeesAWriteFromAnotherProcess) {
  Name n = Name::Unique("pevhandle");
  uint32_t v = 5;
  unsigned long rc = 0;
  CStatus s(n.c(), 1, kLong, &v, sizeof v, &rc);
  ASSERT_EQ(kOk, rc);
  os::Handle const ev = s.NewStatusEvent();
  ASSERT_NE(nullptr, ev);
  CStatus copy(s);
  EXPECT_EQ(ev, copy.NewStatusEvent());
  ASSERT_EQ(1UL, s.GetStatus(&v, sizeof v));
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(ev, 0));
  auto writer = ipcb::test::SpawnRole("write_once", {n.str(), "77"});
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(ev, 30000));
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(ev, 0));
  EXPECT_EQ(0, ipcb::test::WaitExit(writer));
  ASSERT_EQ(1UL, s.GetStatus(&v, sizeof v));
  EXPECT_EQ(77u, v);
  EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(ev, 0));

  Name missing = Name::Unique("pevnone");
  CStatus none(missing.c(), kLong, &rc);
  EXPECT_EQ(static_cast<unsigned long>(CStatus::STATUS_ERR_DONT_EXIST), rc);
  EXPECT_EQ(nullptr, none.NewStatusEvent());
}

// A writer process and a reader process that waits for each new status.
TEST(StatusProcesses, ReaderProcessWaitsForAWriterProcess) {
  Name n = Name::Unique("pwait");
  uint32_t v = 0;
  unsigned long rc = 0;
  CStatus s(n.c(), 1, kLong, &v, sizeof v, &rc);
  ASSERT_EQ(kOk, rc);
  auto reader = ipcb::test::SpawnRole("waiting_reader", {n.str(), "500"});
  ASSERT_TRUE(ipcb::test::WaitUntil([&] { return s.GetInstanceCount() == 2; }, 30000));
  auto writer = ipcb::test::SpawnRole("count_writer", {n.str(), "500"});
  EXPECT_EQ(0, ipcb::test::WaitExit(writer));
  EXPECT_EQ(0, ipcb::test::WaitExit(reader));
  ASSERT_EQ(1UL, s.GetStatus(&v, sizeof v));
  EXPECT_EQ(500u, v);
  EXPECT_EQ(1UL, s.GetInstanceCount());
}

// One writer process publishes uniform records while readers in two other processes check that
// each record they read is whole.
TEST(StatusProcesses, ReadersInOtherProcessesNeverSeeATornRecord) {
  Name n = Name::Unique("ptorn");
  constexpr unsigned long kWords = 16384;  // 64 KiB: far more than one copy step
  std::string const last = "1500";
  std::string const words = std::to_string(kWords);
  std::vector<uint32_t> rec(kWords, 0);
  unsigned long rc = 0;
  CStatus s(n.c(), 1, kLong, rec.data(), kWords * 4, &rc);
  ASSERT_EQ(kOk, rc);
  auto r1 = ipcb::test::SpawnRole("uniform_reader", {n.str(), last, words});
  auto r2 = ipcb::test::SpawnRole("uniform_reader", {n.str(), last, words});
  ASSERT_TRUE(ipcb::test::WaitUntil([&] { return s.GetInstanceCount() == 3; }, 30000));
  auto w = ipcb::test::SpawnRole("uniform_writer", {n.str(), last, words});
  EXPECT_EQ(0, ipcb::test::WaitExit(w, 180000));
  EXPECT_EQ(0, ipcb::test::WaitExit(r1, 180000));
  EXPECT_EQ(0, ipcb::test::WaitExit(r2, 180000));
  EXPECT_EQ(1UL, s.GetInstanceCount());
}

// Three readers in three processes and a writer of 1,000 records at about 1 kHz. Two readers wait
// all along; the third is busy until they have read the last record (resetting the shared event
// a thousand times), then reads on with pauses. Every reader is woken for every write it has not
// read yet, sees its records in increasing order and reads the last one, whatever the others
// read meanwhile.
TEST(StatusProcesses, EveryReaderProcessIsToldOfEveryWrite) {
  Name n = Name::Unique("preaders");
  uint32_t v = 0;
  unsigned long rc = 0;
  CStatus w(n.c(), 1, kLong, &v, sizeof v, &rc);
  ASSERT_EQ(kOk, rc);
  constexpr uint32_t kWrites = 1000;
  Signal leave(n.str() + "_leave");
  std::string const resume_name = n.str() + "_resume";
  std::vector<ipcb::proc::Child> readers;
  std::vector<std::unique_ptr<Signal>> ready, finished;
  Signal resume(resume_name);
  for (std::string const& mode : {std::string("waiting"), std::string("waiting"), resume_name}) {
    std::string const k = std::to_string(readers.size());
    ready.push_back(std::make_unique<Signal>(n.str() + "_ready" + k));
    finished.push_back(std::make_unique<Signal>(n.str() + "_finished" + k));
    readers.push_back(ipcb::test::SpawnRole(
        "every_write_reader", {n.str(), std::to_string(kWrites), n.str() + "_ready" + k,
                               n.str() + "_finished" + k, n.str() + "_leave", mode}));
  }
  for (auto& r : ready) ASSERT_TRUE(r->Wait());
  for (uint32_t i = 1; i <= kWrites; ++i) {
    v = i;
    ASSERT_EQ(1UL, w.SetStatus(&v, sizeof v));
    std::this_thread::sleep_for(std::chrono::microseconds(1000));
  }
  for (size_t i = 0; i < finished.size(); ++i) {
    // The busy reader goes on only once the other two have read the last record.
    if (i == 2) resume.Set();
    EXPECT_TRUE(finished[i]->Wait(10000)) << "reader " << i << " never read the last record";
  }
  leave.Set();
  for (auto& r : readers) EXPECT_EQ(0, ipcb::test::WaitExit(r));
}
}  // namespace
