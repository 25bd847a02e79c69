// Wake-up latency between processes: the time from a publish in this process (SetEvent, Push,
// SetStatus) to the waiter running in another, next to a bare futex wake and a process-shared
// sem_t wake measured in the same run. Prints one table.
//
// Each kind has a waiter process of its own, started once (this program again, with --waiter).
// The publisher stamps CLOCK_MONOTONIC into shared memory, publishes, and the waiter records
// clock - stamp right after its wait returns (before it takes the data or re-arms).
//   1 Hz, 100 Hz   the waiter is blocked: it has slept for a whole period, long past any spin;
//                  the kinds take turns within each period so that no two wake-ups overlap
//   10 kHz         one kind at a time, a publish every 100 us (past the 50 us spin windows)
//   spin           the publish follows 20 us after the waiter re-armed: it is still spinning
//                  (the futex, sem_t and event waiters never spin, so theirs are blocked wakes)
// Default run: a few seconds. IPCB_WAKEUP_SCALE=N runs N times as many samples per row.
#include <linux/futex.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ipcblocks/fifo.h"
#include "ipcblocks/os.h"
#include "ipcblocks/status.h"
#include "proc/process.h"

namespace {

namespace os = ipcb::os;

enum Kind : uint32_t { kFutex, kSem, kEvent, kEventFd, kFifo, kStatus, kKinds };
char const* const kKindNames[kKinds] = {"futex (bare)", "sem_t (pshared)",  "event (auto)",
                                        "event via fd", "fifo WaitForData", "status WaitForNew"};

constexpr uint32_t kMaxSamples = 1u << 16;

uint64_t NowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void SpinUntil(uint64_t t) {
  // Sleep through all but the last half millisecond, then spin for precision.
  for (;;) {
    uint64_t const now = NowNs();
    if (now >= t) return;
    if (t - now > 1000000) {
      uint64_t const sleep = t - now - 500000;
      timespec d{static_cast<time_t>(sleep / 1000000000u), static_cast<long>(sleep % 1000000000u)};
      ::nanosleep(&d, nullptr);
    }
  }
}

struct alignas(64) Slot {
  std::atomic<uint64_t> stamp;  // publish time, ns
  std::atomic<uint32_t> seq;    // index of the sample being published
  std::atomic<uint32_t> acks;   // samples the waiter has recorded and re-armed for
  std::atomic<uint32_t> futex;  // the bare futex word: 1 = published
  std::atomic<uint32_t> stop;
  std::atomic<uint32_t> ready;
  sem_t sem;
  uint64_t lat[kMaxSamples];  // ns; 0 = not seen
};

struct Shared {
  Slot slots[kKinds];
};

long Futex(std::atomic<uint32_t>* w, int op, uint32_t v) {
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), op, v, nullptr, nullptr, 0);
}

std::string Base() {
  static std::string const b = "ipcbwake_" + std::to_string(ipcb::proc::CurrentProcessId());
  return b;
}

Shared* MapShared(std::string const& name, bool create, os::Handle* h) {
  *h = create ? os::CreateMappingObject(name.c_str(), sizeof(Shared))
              : os::OpenMappingObject(name.c_str(), os::kFileMapWrite);
  if (*h == nullptr) return nullptr;
  return static_cast<Shared*>(os::MapView(*h, os::kFileMapAllAccess));
}

// ---- waiter -------------------------------------------------------------------------------

void Record(Slot& s) {
  uint64_t const t1 = NowNs();
  uint64_t const t0 = s.stamp.load(std::memory_order_acquire);
  uint32_t const i = s.seq.load(std::memory_order_acquire);
  if (i < kMaxSamples) s.lat[i] = t1 > t0 ? t1 - t0 : 1;
}

int Waiter(Kind kind, std::string const& base) {
  os::Handle map_handle = nullptr;
  Shared* sh = MapShared(base + "_map", false, &map_handle);
  if (sh == nullptr) return 2;
  Slot& s = sh->slots[kind];
  std::string name = base + "_" + std::to_string(kind);
  os::Handle ev = nullptr;
  int fd = -1;
  std::optional<CIPCCircularFifo> fifo;
  std::optional<CStatus> status;
  unsigned long rc = 0;
  if (kind == kEvent || kind == kEventFd) {
    ev = os::OpenEventObject(name.c_str());
    if (ev == nullptr) return 3;
    if (kind == kEventFd && (fd = os::OpenEventDescriptor(ev)) < 0) return 4;
  } else if (kind == kFifo) {
    fifo.emplace(&name[0], os::kInfinite);
  } else if (kind == kStatus) {
    status.emplace(&name[0], os::kInfinite, &rc);
    if (rc != CStatus::STATUS_ERR_OK) return 5;
    uint32_t v = 0;
    status->GetStatus(&v, sizeof v);
  }
  s.ready.store(1);
  for (;;) {
    switch (kind) {
      case kFutex:
        while (s.futex.load(std::memory_order_acquire) == 0) Futex(&s.futex, FUTEX_WAIT, 0);
        Record(s);
        s.futex.store(0);
        break;
      case kSem:
        while (::sem_wait(&s.sem) != 0 && errno == EINTR) {
        }
        Record(s);
        break;
      case kEvent:
        os::WaitForObject(ev, os::kInfinite);
        Record(s);
        break;
      case kEventFd: {
        for (;;) {
          pollfd p{fd, POLLIN, 0};
          ::poll(&p, 1, -1);
          if (os::WaitForObject(ev, 0) == os::kWaitObject0) break;
        }
        Record(s);
        break;
      }
      case kFifo: {
        fifo->WaitForData(os::kInfinite);
        Record(s);
        uint32_t v[8];
        unsigned long got = 0;
        fifo->Pop(v, 8, &got);
        break;
      }
      case kStatus: {
        status->WaitForNewStatus(os::kInfinite);
        Record(s);
        uint32_t v = 0;
        status->GetStatus(&v, sizeof v);
        break;
      }
      case kKinds:
        break;
    }
    if (s.stop.load()) break;
    s.acks.fetch_add(1, std::memory_order_release);
  }
  if (fd >= 0) os::CloseEventDescriptor(fd);
  if (ev) os::CloseObject(ev);
  return 0;
}

// ---- publisher ----------------------------------------------------------------------------

struct Publisher {
  Shared* sh = nullptr;
  os::Handle ev[kKinds] = {};
  std::optional<CIPCCircularFifo> fifo;
  std::optional<CStatus> status;

  void Publish(Kind k, uint32_t seq) {
    Slot& s = sh->slots[k];
    s.seq.store(seq, std::memory_order_relaxed);
    s.stamp.store(NowNs(), std::memory_order_release);
    switch (k) {
      case kFutex:
        s.futex.store(1, std::memory_order_release);
        Futex(&s.futex, FUTEX_WAKE, 1);
        break;
      case kSem:
        ::sem_post(&s.sem);
        break;
      case kEvent:
      case kEventFd:
        os::SetEventObject(ev[k]);
        break;
      case kFifo: {
        uint32_t v = seq;
        fifo->Push(&v, 1);
        break;
      }
      case kStatus: {
        uint32_t v = seq;
        status->SetStatus(&v, sizeof v);
        break;
      }
      case kKinds:
        break;
    }
  }

  // Waits (bounded) for the waiter of `k` to have handled `n` wake-ups in all.
  bool WaitAcks(Kind k, uint32_t n) {
    uint64_t const end = NowNs() + 2000000000ull;
    while (sh->slots[k].acks.load(std::memory_order_acquire) < n) {
      if (NowNs() > end) return false;
    }
    return true;
  }
};

struct Stats {
  size_t n = 0, lost = 0;
  double p50 = 0, p99 = 0, p999 = 0, max = 0;
};

Stats Collect(Slot& s, uint32_t samples) {
  std::vector<uint64_t> v;
  Stats st;
  for (uint32_t i = 0; i < samples; ++i) {
    if (s.lat[i] == 0) {
      ++st.lost;
    } else {
      v.push_back(s.lat[i]);
    }
    s.lat[i] = 0;
  }
  std::sort(v.begin(), v.end());
  st.n = v.size();
  if (v.empty()) return st;
  auto at = [&](double q) {
    size_t const i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    return static_cast<double>(v[i]) / 1000.0;
  };
  st.p50 = at(0.5);
  st.p99 = at(0.99);
  st.p999 = at(0.999);
  st.max = static_cast<double>(v.back()) / 1000.0;
  return st;
}

struct Row {
  char const* label;
  uint64_t period_ns;  // 0: publish 20 us after the waiter re-armed
  bool interleave;     // the kinds take turns within each period
  uint32_t samples;
};

int Main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  unsigned long scale = 1;
  if (char const* e = std::getenv("IPCB_WAKEUP_SCALE"))
    scale = std::max(1ul, std::strtoul(e, nullptr, 10));
  std::string const base = Base();
  os::Handle map_handle = nullptr;
  Publisher pub;
  pub.sh = MapShared(base + "_map", true, &map_handle);
  if (pub.sh == nullptr) {
    std::fprintf(stderr, "bench_wakeup: no shared memory\n");
    return 1;
  }
  for (auto& s : pub.sh->slots) ::sem_init(&s.sem, 1, 0);
  for (Kind k : {kEvent, kEventFd}) {
    pub.ev[k] = os::CreateEventObject((base + "_" + std::to_string(k)).c_str(), false, false);
  }
  std::string fifo_name = base + "_" + std::to_string(kFifo);
  std::string status_name = base + "_" + std::to_string(kStatus);
  pub.fifo.emplace(64, sizeof(uint32_t), &fifo_name[0], os::kInfinite);
  uint32_t zero = 0;
  unsigned long rc = 0;
  pub.status.emplace(&status_name[0], 1, os::kInfinite, &zero, sizeof zero, &rc);

  std::vector<ipcb::proc::Child> waiters;
  for (uint32_t k = 0; k < kKinds; ++k) {
    waiters.push_back(
        ipcb::proc::Spawn(ipcb::proc::SelfPath(), {"--waiter", std::to_string(k), base}));
  }
  uint64_t const ready_by = NowNs() + 10000000000ull;
  for (auto& s : pub.sh->slots) {
    while (s.ready.load() == 0 && NowNs() < ready_by) ipcb::proc::SleepMs(1);
  }
  ipcb::proc::SleepMs(100);  // let every waiter block

  auto const n = [&](uint32_t base_count) {
    return static_cast<uint32_t>(std::min<unsigned long>(kMaxSamples - 1, base_count * scale));
  };
  Row const rows[] = {
      {"1 Hz (blocked)", 1000000000ull, true, n(3)},
      {"100 Hz (blocked)", 10000000ull, true, n(200)},
      {"10 kHz", 100000ull, false, n(3000)},
      {"spin (re-armed 20 us before)", 0, false, n(3000)},
  };
  std::printf("wake-up latency, publish in one process to the waiter running in another (us)\n");
  std::printf("%-30s %-18s %7s %6s %8s %8s %8s %9s\n", "rate", "kind", "n", "lost", "p50", "p99",
              "p99.9", "max");
  double blocked[2][kKinds][2] = {};  // [row][kind][p50, p99]
  double spin_p50[kKinds] = {};
  uint32_t seq[kKinds] = {};
  int row_index = 0;
  for (Row const& row : rows) {
    if (row.interleave) {
      uint64_t const start = NowNs() + 1000000;
      for (uint32_t i = 0; i < row.samples; ++i) {
        for (uint32_t k = 0; k < kKinds; ++k) {
          SpinUntil(start + i * row.period_ns + k * (row.period_ns / kKinds));
          pub.Publish(static_cast<Kind>(k), i);
          ++seq[k];
        }
      }
    } else {
      for (uint32_t k = 0; k < kKinds; ++k) {
        Kind const kind = static_cast<Kind>(k);
        uint64_t next = NowNs() + 1000000;
        for (uint32_t i = 0; i < row.samples; ++i) {
          if (row.period_ns == 0) {
            // The waiter has handled the previous publish and gone back to its wait.
            uint32_t const acked = pub.sh->slots[k].acks.load(std::memory_order_acquire);
            SpinUntil(NowNs() + 20000);
            pub.Publish(kind, i);
            ++seq[k];
            pub.WaitAcks(kind, acked + 1);
            continue;
          } else {
            SpinUntil(next);
            next += row.period_ns;
          }
          pub.Publish(kind, i);
          ++seq[k];
        }
      }
    }
    ipcb::proc::SleepMs(20);  // the last wake-ups land (publishes that overlapped count as lost)
    for (uint32_t k = 0; k < kKinds; ++k) {
      Stats const st = Collect(pub.sh->slots[k], row.samples);
      std::printf("%-30s %-18s %7zu %6zu %8.2f %8.2f %8.2f %9.2f\n", row.label, kKindNames[k], st.n,
                  st.lost, st.p50, st.p99, st.p999, st.max);
      if (row_index < 2) {
        blocked[row_index][k][0] = st.p50;
        blocked[row_index][k][1] = st.p99;
      }
      if (row.period_ns == 0) spin_p50[k] = st.p50;
    }
    ++row_index;
    ipcb::proc::SleepMs(50);
  }
  std::printf("\ntargets\n");
  std::printf("  spinning: status / fifo wake at p50 = %.2f (target <= 1.5)\n",
              spin_p50[kFifo] > 0 ? spin_p50[kStatus] / spin_p50[kFifo] : 0.0);
  for (int r = 0; r < 2; ++r) {
    for (Kind k : {kEvent, kFifo, kStatus}) {
      std::printf("  %s: %s / bare futex: p50 %.2f, p99 %.2f (target <= 1.2)\n", rows[r].label,
                  kKindNames[k], blocked[r][k][0] / std::max(blocked[r][kFutex][0], 1e-9),
                  blocked[r][k][1] / std::max(blocked[r][kFutex][1], 1e-9));
    }
  }

  for (uint32_t k = 0; k < kKinds; ++k) pub.sh->slots[k].stop.store(1);
  for (uint32_t k = 0; k < kKinds; ++k) pub.Publish(static_cast<Kind>(k), kMaxSamples - 1);
  for (auto& w : waiters) {
    int code = 0;
    if (!w.Wait(10000, &code)) w.Kill();
  }
  for (Kind k : {kEvent, kEventFd}) os::CloseObject(pub.ev[k]);
  pub.fifo.reset();
  pub.status.reset();
  os::UnmapView(pub.sh);
  os::CloseObject(map_handle);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--waiter") == 0) {
    return Waiter(static_cast<Kind>(std::strtoul(argv[2], nullptr, 10)), argv[3]);
  }
  return Main();
}
