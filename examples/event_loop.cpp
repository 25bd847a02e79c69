// One thread, one epoll set: a FIFO's data, a status block's new status and Ctrl-C (Linux).
//
//   example_event_loop NAME
//
// Creates the FIFO "NAME" (32-bit elements) and the status block "NAME" (one 32-bit status),
// prints "ready", then sleeps in epoll_wait without a time-out until something arrives:
//   - the FIFO's data event, through a descriptor from ipcb::os::OpenEventDescriptor: prints
//     "fifo: <value>" for every element (Pop resets the event once the ring is empty);
//   - the status block's new-status event, the same way: prints "status: <value>" (GetStatus
//     resets the event);
//   - SIGINT or SIGTERM, through a signalfd: prints "stopped" and exits with 0.
// Any process can feed it with CIPCCircularFifo(NAME, ...).Push and CStatus(NAME, ...).SetStatus.
// The descriptors only tell that an event is signalled; the loop takes what is there with the
// blocks' own calls, so a wake-up that finds nothing (another reader was first) is harmless.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "ipcblocks/fifo.h"
#include "ipcblocks/os.h"
#include "ipcblocks/status.h"

namespace {

unsigned long const kTimeoutMs = 1000;
unsigned long const kCapacity = 64;

// Registers `fd` for readability under `tag`.
bool Watch(int epoll, int fd, uint32_t tag) {
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u32 = tag;
  return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) == 0;
}

enum Tag : uint32_t { kData = 1, kStatus = 2, kSignal = 3 };

void DrainFifo(CIPCCircularFifo& fifo) {
  uint32_t values[16];
  for (;;) {
    unsigned long got = 0;
    unsigned long const ok = fifo.Pop(values, 16, &got);
    if (!ok && fifo.GetLastError(nullptr, 0) == CCircularFifo::FIFO_ERR_OVERRUN) {
      std::printf("fifo: overrun, elements were lost\n");
    }
    for (unsigned long i = 0; i < got; ++i) std::printf("fifo: %u\n", values[i]);
    if (got < 16) break;  // the ring is empty now (or the lock was busy: the event stays set)
  }
}

int Run(char* name) {
  // Blocked before any thread starts, so that only the signalfd receives them.
  sigset_t stop;
  ::sigemptyset(&stop);
  ::sigaddset(&stop, SIGINT);
  ::sigaddset(&stop, SIGTERM);
  if (::pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) return 1;
  int const signals = ::signalfd(-1, &stop, SFD_CLOEXEC);

  uint32_t initial = 0;
  unsigned long rc = 0;
  CStatus status(name, 1, kTimeoutMs, &initial, sizeof initial, &rc);
  if (rc != CStatus::STATUS_ERR_OK) {
    std::fprintf(stderr, "cannot create the status block \"%s\" (%lu)\n", name, rc);
    return 1;
  }
  status.GetStatus(&initial, sizeof initial);  // the creation signalled the event: not news
  try {
    CIPCCircularFifo fifo(kCapacity, sizeof(uint32_t), name, kTimeoutMs);
    int const data_fd = ipcb::os::OpenEventDescriptor(fifo.DataEvent());
    int const status_fd = ipcb::os::OpenEventDescriptor(status.NewStatusEvent());
    int const epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (signals < 0 || data_fd < 0 || status_fd < 0 || epoll < 0 || !Watch(epoll, data_fd, kData) ||
        !Watch(epoll, status_fd, kStatus) || !Watch(epoll, signals, kSignal)) {
      std::fprintf(stderr, "cannot set up the loop (error %u, errno %d)\n", ipcb::os::LastError(),
                   errno);
      return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    bool running = true;
    while (running) {
      epoll_event ready[3];
      int const n = ::epoll_wait(epoll, ready, 3, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      for (int i = 0; i < n; ++i) {
        switch (ready[i].data.u32) {
          case kData:
            DrainFifo(fifo);
            break;
          case kStatus: {
            uint32_t value = 0;
            if (status.GetStatus(&value, sizeof value)) std::printf("status: %u\n", value);
            break;
          }
          case kSignal: {
            signalfd_siginfo info;
            if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
              running = false;
            }
            break;
          }
        }
      }
      std::fflush(stdout);
    }
    ::close(epoll);
    ipcb::os::CloseEventDescriptor(data_fd);
    ipcb::os::CloseEventDescriptor(status_fd);
  } catch (unsigned long code) {
    std::fprintf(stderr, "cannot create the FIFO \"%s\" (%lu)\n", name, code);
    return 1;
  }
  ::close(signals);
  std::printf("stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s NAME\n", argv[0]);
    return 2;
  }
  return Run(argv[1]);
}
