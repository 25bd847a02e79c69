// Publish/subscribe benchmarks, with peers measured in the same run.
//
//   PubSub/<mode>/subs:N/bytes:B/batch:K   one publisher thread, N subscriber threads on one
//                                          block; elements/s delivered to each subscriber
//   SpinRing/bytes:B/batch:K               a lock-free single-producer single-consumer ring in
//                                          shared memory whose sides spin (the one-reader peer)
//   Pipes/subs:N/bytes:B/batch:K           fan-out: the writer writes each batch to N pipes
//
// Every side runs as a thread of this process, pinned (the writer to the first CPU this process
// may use, reader i to the (i + 1)-th); the block and the ring live in shared memory as they do
// between processes. Lossless rows measure delivery: the publisher waits for the slowest
// subscriber, as the ring's producer waits for room and a pipe's writer blocks. Default rows
// show what each subscriber still receives from a publisher that never waits (the rest it is
// told it lost: "lost%").
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ipcblocks/os.h"
#include "ipcblocks/pubsub.h"
#include "proc/process.h"

namespace os = ipcb::os;

namespace {

std::string Name(char const* tag) {
  static std::atomic<int> n{0};
  return "ipcb_bench_" + std::to_string(ipcb::proc::CurrentProcessId()) + "_" + tag + "_" +
         std::to_string(n++);
}

constexpr unsigned long kCapacity = 4096;

// The CPUs this process may use; the writer runs on the first, reader i on the (i + 1)-th (modulo
// their number), so every transport sees the same placement from run to run.
std::vector<int> const& Cpus() {
  static std::vector<int> const cpus = [] {
    std::vector<int> v;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) v.push_back(c);
      }
    }
    return v;
  }();
  return cpus;
}

// IPCB_BENCH_PIN=0 leaves placement to the scheduler (a machine shared with other work).
bool Pinning() {
  static bool const on = ipcb::proc::GetEnv("IPCB_BENCH_PIN") != "0";
  return on;
}

void Pin(int index) {
  std::vector<int> const& cpus = Cpus();
  if (cpus.empty() || !Pinning()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpus[static_cast<size_t>(index) % cpus.size()], &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Pins the benchmark's own thread for the duration of a case, and lets it go again after.
struct PinWriter {
  PinWriter() {
    CPU_ZERO(&saved);
    pthread_getaffinity_np(pthread_self(), sizeof saved, &saved);
    Pin(0);
  }
  ~PinWriter() { pthread_setaffinity_np(pthread_self(), sizeof saved, &saved); }
  cpu_set_t saved;
};

void PubSub(benchmark::State& state, unsigned long flags) {
  int const subs = static_cast<int>(state.range(0));
  uint32_t const size = static_cast<uint32_t>(state.range(1));
  unsigned long const batch = static_cast<unsigned long>(state.range(2));
  std::string const name = Name("ps");
  unsigned long rc = 0;
  CPublisher pub(name.c_str(), kCapacity, size, flags, 10000, &rc);
  if (rc != CPubSubBase::PUBSUB_ERR_OK) {
    state.SkipWithError("create");
    return;
  }
  std::vector<std::unique_ptr<CSubscriber>> readers;
  for (int i = 0; i < subs; ++i) {
    readers.emplace_back(new CSubscriber(name.c_str(), size, 10000, &rc));
  }
  std::atomic<bool> stop{false};
  std::vector<uint64_t> got(subs), lost(subs);
  std::vector<std::thread> threads;
  for (int i = 0; i < subs; ++i) {
    threads.emplace_back([&, i] {
      Pin(i + 1);
      std::vector<unsigned char> buf(uint64_t{size} * 64);
      CSubscriber& s = *readers[i];
      while (!stop.load(std::memory_order_relaxed) || s.WaitForData(0)) {
        if (!s.WaitForData(10)) continue;
        unsigned long n = 0;
        uint64_t l = 0;
        s.Take(buf.data(), 64, &n, &l);
        got[i] += n;
        lost[i] += l;
      }
    });
  }
  std::vector<unsigned char> elements(uint64_t{size} * batch, 0x5A);
  PinWriter const pin;
  for (auto _ : state) {
    pub.Publish(elements.data(), batch, nullptr);
  }
  stop = true;
  for (auto& t : threads) t.join();
  uint64_t delivered = 0, lost_all = 0;
  for (int i = 0; i < subs; ++i) {
    delivered += got[i];
    lost_all += lost[i];
  }
  state.SetItemsProcessed(static_cast<int64_t>(delivered / subs));
  state.SetBytesProcessed(static_cast<int64_t>(delivered / subs * size));
  state.counters["lost%"] =
      delivered + lost_all == 0 ? 0.0 : 100.0 * lost_all / double(delivered + lost_all);
}

// A ring of `count` slots in a mapping: head and tail on lines of their own.
struct SpinRingHeader {
  alignas(64) std::atomic<uint64_t> head;
  alignas(64) std::atomic<uint64_t> tail;
};

void SpinRing(benchmark::State& state) {
  uint32_t const size = static_cast<uint32_t>(state.range(1));
  uint64_t const batch = static_cast<uint64_t>(state.range(2));
  uint64_t const count = kCapacity;
  std::string const name = Name("ring");
  os::Handle mapping =
      os::CreateMappingObject(name.c_str(), static_cast<uint32_t>(128 + count * size));
  auto* view = static_cast<unsigned char*>(os::MapView(mapping, os::kFileMapAllAccess));
  auto* h = new (view) SpinRingHeader();
  unsigned char* slots = view + 128;
  std::atomic<bool> stop{false};
  uint64_t got = 0;
  std::thread reader([&] {
    Pin(1);
    std::vector<unsigned char> buf(uint64_t{size} * 64);
    uint64_t tail = 0;
    for (;;) {
      uint64_t const head = h->head.load(std::memory_order_acquire);
      if (head == tail) {
        if (stop.load(std::memory_order_relaxed) && h->head.load() == tail) break;
        continue;
      }
      uint64_t n = head - tail < 64 ? head - tail : 64;
      for (uint64_t k = 0; k < n; ++k) {
        std::memcpy(&buf[k * size], slots + ((tail + k) % count) * size, size);
      }
      tail += n;
      h->tail.store(tail, std::memory_order_release);
      got += n;
    }
  });
  std::vector<unsigned char> elements(uint64_t{size} * batch, 0x5A);
  uint64_t head = 0;
  PinWriter const pin;
  for (auto _ : state) {
    while (head + batch - h->tail.load(std::memory_order_acquire) > count) {
    }
    for (uint64_t k = 0; k < batch; ++k) {
      std::memcpy(slots + ((head + k) % count) * size, &elements[k * size], size);
    }
    head += batch;
    h->head.store(head, std::memory_order_release);
  }
  stop = true;
  reader.join();
  state.SetItemsProcessed(static_cast<int64_t>(got));
  state.SetBytesProcessed(static_cast<int64_t>(got * size));
  os::UnmapView(view);
  os::CloseObject(mapping);
}

void Pipes(benchmark::State& state) {
  int const subs = static_cast<int>(state.range(0));
  uint32_t const size = static_cast<uint32_t>(state.range(1));
  uint64_t const batch = static_cast<uint64_t>(state.range(2));
  std::vector<int> fds(2 * subs);
  for (int i = 0; i < subs; ++i) {
    if (::pipe(&fds[2 * i]) != 0) {
      state.SkipWithError("pipe");
      return;
    }
  }
  std::vector<uint64_t> got(subs);
  std::vector<std::thread> threads;
  for (int i = 0; i < subs; ++i) {
    threads.emplace_back([&, i] {
      Pin(i + 1);
      std::vector<unsigned char> buf(uint64_t{size} * 64);
      uint64_t bytes = 0;
      for (;;) {
        ssize_t const r = ::read(fds[2 * i], buf.data(), buf.size());
        if (r <= 0) break;
        bytes += static_cast<uint64_t>(r);
      }
      got[i] = bytes / size;
    });
  }
  std::vector<unsigned char> elements(uint64_t{size} * batch, 0x5A);
  PinWriter const pin;
  for (auto _ : state) {
    for (int i = 0; i < subs; ++i) {
      size_t off = 0;
      while (off < elements.size()) {
        ssize_t const w = ::write(fds[2 * i + 1], elements.data() + off, elements.size() - off);
        if (w <= 0) std::abort();
        off += static_cast<size_t>(w);
      }
    }
  }
  for (int i = 0; i < subs; ++i) ::close(fds[2 * i + 1]);
  for (auto& t : threads) t.join();
  for (int i = 0; i < subs; ++i) ::close(fds[2 * i]);
  uint64_t delivered = 0;
  for (uint64_t g : got) delivered += g;
  state.SetItemsProcessed(static_cast<int64_t>(delivered / subs));
  state.SetBytesProcessed(static_cast<int64_t>(delivered / subs * size));
}

void Shapes(benchmark::internal::Benchmark* b, bool one_reader) {
  for (int subs : {1, 4, 16}) {
    if (one_reader && subs != 1) continue;
    for (int size : {16, 4096}) {
      for (int batch : {1, 64}) b->Args({subs, size, batch});
    }
  }
  b->ArgNames({"subs", "bytes", "batch"});
  b->MinTime(0.5);
  b->Repetitions(3);
  b->UseRealTime();
  b->ComputeStatistics(
      "min", [](std::vector<double> const& v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics(
      "max", [](std::vector<double> const& v) { return *std::max_element(v.begin(), v.end()); });
}

void LosslessShapes(benchmark::internal::Benchmark* b) { Shapes(b, false); }
void OneReaderShapes(benchmark::internal::Benchmark* b) { Shapes(b, true); }

BENCHMARK_CAPTURE(PubSub, Lossless, CPubSubBase::PUBSUB_LOSSLESS)->Apply(LosslessShapes);
BENCHMARK_CAPTURE(PubSub, Default, 0ul)->Apply(LosslessShapes);
BENCHMARK(SpinRing)->Apply(OneReaderShapes);
BENCHMARK(Pipes)->Apply(LosslessShapes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("cpus", std::to_string(ipcb::proc::CpuCount()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
