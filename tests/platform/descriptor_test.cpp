// Event descriptors (Linux): readiness follows the event's state in both directions for manual-
// and auto-reset events, across processes, in epoll sets, after the event handle was closed,
// across fork; nothing is taken from the event, and nothing is left behind.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ipcblocks/fifo.h"
#include "ipcblocks/os.h"
#include "ipcblocks/status.h"
#include "proc/process.h"
#include "support/child.h"

namespace {

namespace os = ipcb::os;
namespace proc = ipcb::proc;
using ipcb::test::SpawnRole;
using ipcb::test::UniqueName;
using ipcb::test::WaitExit;
using ipcb::test::WaitUntil;

constexpr int kLongMs = 20000;

// Whether poll reports `fd` readable within ms milliseconds.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r == 1 && (p.revents & POLLIN) != 0;
}

// The readiness turns off (the helper may need a moment to see the change).
bool BecomesUnreadable(int fd) {
  return WaitUntil([&] { return !Readable(fd, 0); }, kLongMs);
}

size_t Entries(char const* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// args: event name, delay in ms. Opens the event, waits, sets it.
IPCB_CHILD_ROLE(set_event_later) {
  os::Handle ev = os::OpenEventObject(args.at(0).c_str());
  if (ev == nullptr) return 2;
  proc::SleepMs(static_cast<uint32_t>(std::strtoul(args.at(1).c_str(), nullptr, 10)));
  bool const set = os::SetEventObject(ev);
  os::CloseObject(ev);
  return set ? 0 : 3;
}

// args: event name. Takes the (auto-reset) event once.
IPCB_CHILD_ROLE(take_event) {
  os::Handle ev = os::OpenEventObject(args.at(0).c_str());
  if (ev == nullptr) return 2;
  uint32_t const r = os::WaitForObject(ev, 20000);
  os::CloseObject(ev);
  return r == os::kWaitObject0 ? 0 : 3;
}

// args: FIFO name, status name. Pushes one element and writes one status.
IPCB_CHILD_ROLE(push_and_set_status) {
  std::string fifo_name = args.at(0), status_name = args.at(1);
  unsigned long rc = 0;
  CStatus status(&status_name[0], 5000, &rc);
  if (rc != CStatus::STATUS_ERR_OK) return 2;
  try {
    CIPCCircularFifo fifo(&fifo_name[0], 5000);
    uint32_t v = 7;
    if (fifo.Push(&v, 1) != 1) return 3;
  } catch (unsigned long) {
    return 4;
  }
  uint32_t s = 9;
  return status.SetStatus(&s, sizeof s) == 1 ? 0 : 5;
}

// ---- readiness follows the state --------------------------------------------------------------

// Both kinds: readable once set, still takeable after the poll (the descriptor takes nothing),
// unreadable again once reset or taken, by this process or another.
TEST(EventDescriptor, ReadinessFollowsSignalAndReset) {
  struct Row {
    char const* label;
    bool manual;
    bool taker_is_child;
  };
  Row const rows[] = {
      {"manual, reset here", true, false},
      {"auto, taken here", false, false},
      {"auto, taken by another process", false, true},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.label);
    std::string const name = UniqueName("fdstate");
    os::Handle ev = os::CreateEventObject(name.c_str(), row.manual, false);
    ASSERT_NE(nullptr, ev);
    int const fd = os::OpenEventDescriptor(ev);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(Readable(fd, 0));
    ASSERT_TRUE(os::SetEventObject(ev));
    EXPECT_TRUE(Readable(fd, kLongMs));
    EXPECT_TRUE(Readable(fd, 0));  // polling takes nothing
    if (row.manual) {
      EXPECT_EQ(os::kWaitObject0, os::WaitForObject(ev, 0));
      EXPECT_TRUE(Readable(fd, 0));
      ASSERT_TRUE(os::ResetEventObject(ev));
    } else if (row.taker_is_child) {
      EXPECT_EQ(0, ipcb::test::RunRole("take_event", {name}));
    } else {
      EXPECT_EQ(os::kWaitObject0, os::WaitForObject(ev, 0));
    }
    // A change made in this process shows at once: a poll loop never spins on a stale state.
    if (!row.taker_is_child) {
      EXPECT_FALSE(Readable(fd, 0));
    }
    EXPECT_TRUE(BecomesUnreadable(fd));
    EXPECT_EQ(os::kWaitTimeout, os::WaitForObject(ev, 0));
    // And again: the helper follows every change, not only the first.
    ASSERT_TRUE(os::SetEventObject(ev));
    EXPECT_TRUE(Readable(fd, kLongMs));
    EXPECT_EQ(os::kWaitObject0, os::WaitForObject(ev, 0));
    if (row.manual) os::ResetEventObject(ev);
    EXPECT_TRUE(BecomesUnreadable(fd));
    EXPECT_TRUE(os::CloseEventDescriptor(fd));
    os::CloseObject(ev);
  }
}

TEST(EventDescriptor, ASignalledEventIsReadableAtOnce) {
  for (bool manual : {true, false}) {
    os::Handle ev = os::CreateEventObject(nullptr, manual, true);
    int const fd = os::OpenEventDescriptor(ev);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Readable(fd, kLongMs)) << "manual " << manual;
    EXPECT_TRUE(os::CloseEventDescriptor(fd));
    EXPECT_EQ(os::kWaitObject0, os::WaitForObject(ev, 0)) << "manual " << manual;
    os::CloseObject(ev);
  }
}

// Readable when the open returns, not once the helper has run: a poll with no time-out right
// after the open already sees it, every time, and nothing was taken from the event.
TEST(EventDescriptor, ASignalledEventIsReadableWhenTheOpenReturns) {
  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual-reset" : "auto-reset");
    int not_readable = 0, taken = 0;
    for (int i = 0; i < 100; ++i) {
      os::Handle ev = os::CreateEventObject(nullptr, manual, false);
      ASSERT_NE(nullptr, ev);
      ASSERT_TRUE(os::SetEventObject(ev));
      int const fd = os::OpenEventDescriptor(ev);
      ASSERT_GE(fd, 0);
      if (!Readable(fd, 0)) ++not_readable;
      if (os::WaitForObject(ev, 0) != os::kWaitObject0) ++taken;
      EXPECT_TRUE(os::CloseEventDescriptor(fd));
      os::CloseObject(ev);
    }
    EXPECT_EQ(0, not_readable) << "of 100 opens, not readable when the open returned";
    EXPECT_EQ(0, taken) << "of 100 opens, the event was gone";
  }
}

TEST(EventDescriptor, ASetEventFromAnotherProcessWakesAPoll) {
  std::string const name = UniqueName("fdproc");
  os::Handle ev = os::CreateEventObject(name.c_str(), false, false);
  int const fd = os::OpenEventDescriptor(ev);
  ASSERT_GE(fd, 0);
  auto child = SpawnRole("set_event_later", {name, "100"});
  EXPECT_TRUE(Readable(fd, kLongMs));
  EXPECT_EQ(0, WaitExit(child));
  EXPECT_EQ(os::kWaitObject0, os::WaitForObject(ev, 0));
  EXPECT_TRUE(os::CloseEventDescriptor(fd));
  os::CloseObject(ev);
}

// The blocks' own events, set by another process, in one epoll set: two descriptors on two
// events, and a second descriptor on one of them.
TEST(EventDescriptor, EpollSeesTheBlocksEventsFromAnotherProcess) {
  std::string fifo_name = UniqueName("fdfifo"), status_name = UniqueName("fdstatus");
  CIPCCircularFifo fifo(4, sizeof(uint32_t), &fifo_name[0], 5000);
  uint32_t v = 0;
  unsigned long rc = 0;
  CStatus status(&status_name[0], 1, 5000, &v, sizeof v, &rc);
  ASSERT_EQ(static_cast<unsigned long>(CStatus::STATUS_ERR_OK), rc);
  ASSERT_EQ(1UL, status.GetStatus(&v, sizeof v));  // reset: created signalled

  int const data_fd = os::OpenEventDescriptor(fifo.DataEvent());
  int const status_fd = os::OpenEventDescriptor(status.NewStatusEvent());
  int const second_fd = os::OpenEventDescriptor(status.NewStatusEvent());
  ASSERT_GE(data_fd, 0);
  ASSERT_GE(status_fd, 0);
  ASSERT_GE(second_fd, 0);
  int const ep = ::epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(ep, 0);
  for (int fd : {data_fd, status_fd, second_fd}) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ASSERT_EQ(0, ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e));
  }
  epoll_event got[4];
  EXPECT_EQ(0, ::epoll_wait(ep, got, 4, 0));

  ASSERT_EQ(0, ipcb::test::RunRole("push_and_set_status", {fifo_name, status_name}));
  bool seen_data = false, seen_status = false, seen_second = false;
  uint64_t const end = proc::MonotonicMicros() + kLongMs * 1000ull;
  while (!(seen_data && seen_status && seen_second) && proc::MonotonicMicros() < end) {
    int const n = ::epoll_wait(ep, got, 4, 1000);
    for (int i = 0; i < n; ++i) {
      seen_data |= got[i].data.fd == data_fd;
      seen_status |= got[i].data.fd == status_fd;
      seen_second |= got[i].data.fd == second_fd;
    }
  }
  EXPECT_TRUE(seen_data);
  EXPECT_TRUE(seen_status);
  EXPECT_TRUE(seen_second);

  // Draining the FIFO turns only its descriptor off.
  uint32_t out = 0;
  EXPECT_EQ(1UL, fifo.Pop(&out, 1));
  EXPECT_EQ(7u, out);
  EXPECT_TRUE(BecomesUnreadable(data_fd));
  EXPECT_TRUE(Readable(status_fd, 0));
  EXPECT_TRUE(Readable(second_fd, 0));
  ::close(ep);
  for (int fd : {data_fd, status_fd, second_fd}) EXPECT_TRUE(os::CloseEventDescriptor(fd));
}

// ---- lifetime ---------------------------------------------------------------------------------

// Closing the event handle while a thread polls the descriptor keeps the object: another
// process can still open it by name and its SetEvent still wakes the poll. The object goes once
// the descriptor is closed too.
TEST(EventDescriptor, TheDescriptorKeepsTheEventAlive) {
  std::string const name = UniqueName("fdalive");
  os::Handle ev = os::CreateEventObject(name.c_str(), true, false);
  int const fd = os::OpenEventDescriptor(ev);
  ASSERT_GE(fd, 0);
  bool woke = false;
  std::thread poller([&] { woke = Readable(fd, kLongMs); });
  ASSERT_TRUE(os::CloseObject(ev));
  auto child = SpawnRole("set_event_later", {name, "50"});
  poller.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(0, WaitExit(child));
  EXPECT_TRUE(os::CloseEventDescriptor(fd));
  EXPECT_EQ(nullptr, os::OpenEventObject(name.c_str()));
  EXPECT_EQ(os::kErrorFileNotFound, os::LastError());
}

// CloseEventDescriptor while another thread sits in epoll_wait on the descriptor returns (its
// helper stops whatever the poller does), and the closed descriptor never fires: a later
// SetEvent leaves the poller asleep until it is woken some other way.
TEST(EventDescriptor, CloseWhileAnotherThreadPolls) {
  os::Handle ev = os::CreateEventObject(nullptr, true, false);
  int const fd = os::OpenEventDescriptor(ev);
  ASSERT_GE(fd, 0);
  int const wake = ::eventfd(0, EFD_CLOEXEC);
  int const ep = ::epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(wake, 0);
  ASSERT_GE(ep, 0);
  for (int f : {fd, wake}) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = f;
    ASSERT_EQ(0, ::epoll_ctl(ep, EPOLL_CTL_ADD, f, &e));
  }
  std::atomic<bool> polling{false};
  bool saw_descriptor = false, saw_wake = false;
  std::thread poller([&] {
    polling.store(true);
    uint64_t const end = proc::MonotonicMicros() + kLongMs * 1000ull;
    while (!saw_wake && proc::MonotonicMicros() < end) {
      epoll_event got[2];
      int const n = ::epoll_wait(ep, got, 2, 1000);
      for (int i = 0; i < n; ++i) {
        saw_descriptor |= got[i].data.fd == fd;
        saw_wake |= got[i].data.fd == wake;
      }
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return polling.load(); }));
  proc::SleepMs(20);
  EXPECT_TRUE(os::CloseEventDescriptor(fd));
  ASSERT_TRUE(os::SetEventObject(ev));
  proc::SleepMs(50);
  uint64_t const one = 1;
  ASSERT_EQ(static_cast<ssize_t>(sizeof one), ::write(wake, &one, sizeof one));
  poller.join();
  EXPECT_TRUE(saw_wake);
  EXPECT_FALSE(saw_descriptor);
  ::close(ep);
  ::close(wake);
  os::CloseObject(ev);
}

// Every descriptor and helper thread is gone after the close, including those closed while
// their event was signalled and those sharing one event. Counted at once after the closes:
// CloseEventDescriptor returns only once the kernel released the helper (a joined thread can
// still be listed for a moment), so many rounds find no thread left over.
TEST(EventDescriptor, CloseLeavesNoDescriptorOrThread) {
  os::Handle shared = os::CreateEventObject(nullptr, true, false);
  os::Handle signalled = os::CreateEventObject(nullptr, false, true);
  size_t const fds = Entries("/proc/self/fd");
  size_t const threads = Entries("/proc/self/task");
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::vector<int> open;
    for (int i = 0; i < 8; ++i) {
      int const fd = os::OpenEventDescriptor(i % 2 ? shared : signalled);
      ASSERT_GE(fd, 0);
      open.push_back(fd);
    }
    EXPECT_GT(Entries("/proc/self/task"), threads);
    os::SetEventObject(shared);
    for (int fd : open) EXPECT_TRUE(Readable(fd, kLongMs));
    os::ResetEventObject(shared);
    // Each close takes its helper with it before it returns: counted right after each one.
    for (size_t i = 0; i < open.size(); ++i) {
      EXPECT_TRUE(os::CloseEventDescriptor(open[i]));
      EXPECT_EQ(threads + (open.size() - 1 - i), Entries("/proc/self/task")) << "close " << i;
    }
    EXPECT_EQ(fds, Entries("/proc/self/fd"));
    EXPECT_EQ(threads, Entries("/proc/self/task"));
  }
  os::CloseObject(shared);
  os::CloseObject(signalled);
}

TEST(EventDescriptor, ErrorsNameTheBadArgument) {
  os::Handle ev = os::CreateEventObject(nullptr, true, false);
  os::Handle sem = os::CreateSemaphoreObject(nullptr, 0, 1);
  os::Handle closed = os::CreateEventObject(nullptr, true, false);
  os::CloseObject(closed);
  for (os::Handle bad : {static_cast<os::Handle>(nullptr), sem, closed}) {
    os::SetLastError(0);
    EXPECT_EQ(-1, os::OpenEventDescriptor(bad));
    EXPECT_EQ(os::kErrorInvalidHandle, os::LastError());
  }
  int const fd = os::OpenEventDescriptor(ev);
  ASSERT_GE(fd, 0);
  int const plain = ::dup(fd);  // a descriptor the layer did not make
  os::SetLastError(0);
  EXPECT_FALSE(os::CloseEventDescriptor(plain));
  EXPECT_EQ(os::kErrorInvalidHandle, os::LastError());
  EXPECT_EQ(0, ::close(plain));  // left open by the refused call
  EXPECT_TRUE(os::CloseEventDescriptor(fd));
  os::SetLastError(0);
  EXPECT_FALSE(os::CloseEventDescriptor(fd));
  EXPECT_EQ(os::kErrorInvalidHandle, os::LastError());
  os::CloseObject(sem);
  os::CloseObject(ev);
}

// A fork child has no helper and no handles of its own: closing its inherited number only
// closes its copy (once), the parent's descriptor goes on following the event, and the
// parent's event handle is no handle in the child. (The child starts no thread: a thread
// started after a fork of a threaded process is more than ThreadSanitizer supports.)
TEST(EventDescriptor, AForkChildClosesOnlyItsCopy) {
  std::string const name = UniqueName("fdfork");
  os::Handle ev = os::CreateEventObject(name.c_str(), true, false);
  int const fd = os::OpenEventDescriptor(ev);
  ASSERT_GE(fd, 0);
  int const code = proc::RunInForkedChild(
      [&] {
        if (!os::CloseEventDescriptor(fd)) return 10;
        if (os::CloseEventDescriptor(fd)) return 11;
        if (::fcntl(fd, F_GETFD) != -1) return 12;  // the copy is closed
        if (os::OpenEventDescriptor(ev) != -1 || os::LastError() != os::kErrorInvalidHandle) {
          return 13;
        }
        os::Handle mine = os::OpenEventObject(name.c_str());
        if (mine == nullptr) return 14;
        os::SetEventObject(mine);  // seen by the parent's helper
        os::CloseObject(mine);
        return 0;
      },
      30000);
  EXPECT_EQ(0, code);
  EXPECT_TRUE(Readable(fd, kLongMs));
  ASSERT_TRUE(os::ResetEventObject(ev));
  EXPECT_FALSE(Readable(fd, 0));
  EXPECT_TRUE(os::CloseEventDescriptor(fd));
  os::CloseObject(ev);
}

}  // namespace
