// Status block costs: a write and a read of the whole status against their floor (the same two
// copies, each under an uncontended semaphore), and the time from SetStatus in one process to
// the return of WaitForNewStatus in another (ping-pong between two blocks; a thread peer runs
// the same exchange inside one process).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ipcblocks/os.h"
#include "ipcblocks/status.h"
#include "logservice/ratio_report.h"
#include "proc/process.h"

namespace {

namespace os = ipcb::os;

constexpr uint32_t kStop = 0xFFFFFFFFu;

std::string BenchName(char const* tag) {
  static std::atomic<unsigned> n{0};
  char buf[96];
  std::snprintf(buf, sizeof buf, "ipcbb_%u_%u_%s", ipcb::proc::CurrentProcessId(), n.fetch_add(1),
                tag);
  return buf;
}

void SetGetStatus(benchmark::State& state) {
  size_t const size = static_cast<size_t>(state.range(0));
  std::string name = BenchName("setget");
  std::vector<unsigned char> in(size, 0x5A);
  std::vector<unsigned char> out(size);
  unsigned long rc = 0;
  CStatus s(&name[0], 1, os::kInfinite, in.data(), static_cast<unsigned long>(size), &rc);
  if (rc != CStatus::STATUS_ERR_OK) {
    state.SkipWithError("create failed");
    return;
  }
  for (auto _ : state) {
    s.SetStatus(in.data(), static_cast<unsigned long>(size));
    s.GetStatus(out.data(), static_cast<unsigned long>(size));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 *
                          static_cast<int64_t>(size));
}
BENCHMARK(SetGetStatus)->Arg(64)->Arg(4096)->Arg(1 << 20);

// The floor: the two copies of a write and a read, each under the same kind of uncontended
// kernel semaphore; no event and no header. The middle buffer sits 280 bytes into a page, as the
// status data does in its mapping (copies between buffers at the same page offset run far slower
// on some processors, which would flatter the block).
void FloorMemcpyUnderSemaphore(benchmark::State& state) {
  size_t const size = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> in(size, 0x5A);
  std::vector<unsigned char> page(size + 280 + 4096);
  uintptr_t const base = reinterpret_cast<uintptr_t>(page.data());
  unsigned char* shared = page.data() + ((4096 - base % 4096) % 4096) + 280;
  std::vector<unsigned char> out(size);
  os::Handle sem = os::CreateSemaphoreObject(nullptr, 1, 1);
  for (auto _ : state) {
    os::WaitForObject(sem, os::kInfinite);
    std::memcpy(shared, in.data(), size);
    os::ReleaseSemaphoreObject(sem, 1, nullptr);
    os::WaitForObject(sem, os::kInfinite);
    std::memcpy(out.data(), shared, size);
    os::ReleaseSemaphoreObject(sem, 1, nullptr);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  os::CloseObject(sem);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 *
                          static_cast<int64_t>(size));
}
BENCHMARK(FloorMemcpyUnderSemaphore)->Arg(64)->Arg(4096)->Arg(1 << 20);

// The echo side of the ping-pong: waits for a new value on `ping`, reads it and writes it back
// to `pong`, until it reads kStop.
int Echo(char* ping_name, char* pong_name) {
  unsigned long rc = 0;
  CStatus ping(ping_name, os::kInfinite, &rc);
  if (rc != CStatus::STATUS_ERR_OK) return 2;
  CStatus pong(pong_name, os::kInfinite, &rc);
  if (rc != CStatus::STATUS_ERR_OK) return 2;
  for (;;) {
    uint32_t v = 0;
    if (ping.WaitForNewStatus(os::kInfinite) != 1 || ping.GetStatus(&v, sizeof v) != 1) return 3;
    if (pong.SetStatus(&v, sizeof v) != 1) return 3;
    if (v == kStop) return 0;
  }
}

// One iteration is a round trip: SetStatus here, wake and read there, SetStatus there, wake
// and read here. Half of it is the one-way latency.
void RoundTrip(benchmark::State& state, bool processes) {
  std::string ping_name = BenchName("ping");
  std::string pong_name = BenchName("pong");
  uint32_t v = 0;
  unsigned long rc = 0;
  unsigned long rc2 = 0;
  CStatus ping(&ping_name[0], 1, os::kInfinite, &v, sizeof v, &rc);
  CStatus pong(&pong_name[0], 1, os::kInfinite, &v, sizeof v, &rc2);
  if (rc != CStatus::STATUS_ERR_OK || rc2 != CStatus::STATUS_ERR_OK) {
    state.SkipWithError("create failed");
    return;
  }
  ping.GetStatus(&v, sizeof v);  // both events start signalled
  pong.GetStatus(&v, sizeof v);
  ipcb::proc::Child child;
  std::thread peer;
  if (processes) {
    child = ipcb::proc::Spawn(ipcb::proc::SelfPath(), {"--child=echo", ping_name, pong_name});
  } else {
    peer = std::thread([&] { Echo(&ping_name[0], &pong_name[0]); });
  }
  while (pong.GetInstanceCount() < 2) ipcb::proc::SleepMs(1);
  uint32_t seq = 0;
  for (auto _ : state) {
    ++seq;
    ping.SetStatus(&seq, sizeof seq);
    pong.WaitForNewStatus(os::kInfinite);
    uint32_t got = 0;
    pong.GetStatus(&got, sizeof got);
    if (got != seq) {
      state.SkipWithError("echo out of step");
      break;
    }
  }
  uint32_t stop = kStop;
  ping.SetStatus(&stop, sizeof stop);
  if (processes) {
    int code = 0;
    if (!child.Wait(10000, &code) || code != 0) state.SkipWithError("echo process failed");
  } else {
    peer.join();
  }
  state.SetLabel("one-way = half the time");
}
BENCHMARK_CAPTURE(RoundTrip, process, true)->UseRealTime();
BENCHMARK_CAPTURE(RoundTrip, thread, false)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child=echo") == 0) return Echo(argv[2], argv[3]);
  ipcb::bench::RatioReporter report;
  report.RunAll(argc, argv);
  ipcb::bench::Summary("\nstatus block: a write and a read against their floor (time)\n");
  for (char const* size : {"64", "4096", "1048576"}) {
    report.PrintTimeRatio((std::string("SetStatus + GetStatus, ") + size + " B").c_str(),
                          std::string("SetGetStatus/") + size,
                          std::string("FloorMemcpyUnderSemaphore/") + size);
  }
  return 0;
}
