// CXSharedMemObject: cost of the item operations as the table grows, of the lock, and of a
// grouped read-modify-write. The scans (AddItem, the by-value operations) are measured at their
// worst: the slot they look for is the last one. BM_RawScan is the memchr peer for comparison;
// BM_MemcpySpread the peer of SetItem over a large table. The closing lines compare each with its
// peer from the medians of the passes (bench/logservice/ratio_report.h).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipcblocks/itemtable.h"
#include "logservice/ratio_report.h"
#include "proc/process.h"

namespace {

using T = CXSharedMemObject;

std::string BenchName(char const* tag) {
  static unsigned counter = 0;
  char buf[80];
  std::snprintf(buf, sizeof buf, "ipcbb_%u_%u_%s", ipcb::proc::CurrentProcessId(), counter++, tag);
  return buf;
}

std::unique_ptr<T> MakeTable(char const* tag, unsigned long slots, unsigned long size) {
  std::string name = BenchName(tag);
  std::vector<char> n(name.begin(), name.end());
  n.push_back('\0');
  unsigned long rc = 0;
  auto t = std::make_unique<T>(n.data(), 0xFFFFFFFFUL, 1, slots, size, &rc);
  if (rc != T::SMO_ERR_OK) return nullptr;
  return t;
}

// Item i: its index in the first four bytes, the rest a fixed pattern.
std::vector<unsigned char> ItemFor(unsigned long i, unsigned long size) {
  std::vector<unsigned char> v(size, 0x5A);
  std::memcpy(v.data(), &i, size < sizeof i ? size : sizeof(uint32_t));
  return v;
}

// Fills every slot but the last when `leave_last_free`, else every slot.
bool Fill(T& t, unsigned long slots, unsigned long size, bool leave_last_free) {
  unsigned long const n = leave_last_free ? slots - 1 : slots;
  for (unsigned long i = 0; i < n; ++i) {
    std::vector<unsigned char> v = ItemFor(i, size);
    if (t.AddItem(v.data(), nullptr) != 1) return false;
  }
  return true;
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (long slots : {16L, 1000L, 100000L})
    for (long size : {16L, 256L}) b->Args({slots, size});
}

// AddItem into the only free slot (the last) and RemoveItem by position.
void BM_AddRemove(benchmark::State& state) {
  unsigned long const slots = state.range(0), size = state.range(1);
  auto t = MakeTable("addrm", slots, size);
  if (!t || !Fill(*t, slots, size, true)) return state.SkipWithError("setup");
  std::vector<unsigned char> v = ItemFor(slots - 1, size);
  for (auto _ : state) {
    unsigned long pos = 0;
    t->AddItem(v.data(), &pos);
    t->RemoveItem(pos);
  }
  state.counters["slots"] = static_cast<double>(slots);
}
BENCHMARK(BM_AddRemove)->Apply(Sizes);

// GetItem by position (constant time).
void BM_GetItem(benchmark::State& state) {
  unsigned long const slots = state.range(0), size = state.range(1);
  auto t = MakeTable("get", slots, size);
  if (!t || !Fill(*t, slots, size, false)) return state.SkipWithError("setup");
  std::vector<unsigned char> out(size);
  for (auto _ : state) {
    t->GetItem(slots - 1, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_GetItem)->Apply(Sizes);

// SetItem by position: the write path at its plainest (the old item is saved first where the
// table keeps an undo journal).
void BM_SetItem(benchmark::State& state) {
  unsigned long const size = state.range(0);
  auto t = MakeTable("setp", 16, size);
  if (!t || !Fill(*t, 16, size, false)) return state.SkipWithError("setup");
  std::vector<unsigned char> v = ItemFor(7, size);
  for (auto _ : state) {
    ++v[size - 1];
    t->SetItem(v.data(), 7UL);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_SetItem)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);

// Over a table far larger than the caches, the slot written next: in order (the prefetcher
// helps) or a large odd stride apart (every item a miss). The same walk serves the peer.
struct Walk {
  unsigned long slots, step, at = 0;
  unsigned long Next() {
    at += step;
    if (at >= slots) at -= slots;
    return at;
  }
};
constexpr unsigned long kStride = 4099;

// SetItem by position over every slot of a large table.
void BM_SetItemSpread(benchmark::State& state) {
  unsigned long const slots = state.range(0), size = state.range(1);
  auto t = MakeTable("spread", slots, size);
  if (!t || !Fill(*t, slots, size, false)) return state.SkipWithError("setup");
  std::vector<unsigned char> v = ItemFor(7, size);
  Walk w{slots, state.range(2) ? kStride : 1};
  for (auto _ : state) {
    ++v[size - 1];
    t->SetItem(v.data(), w.Next());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_SetItemSpread)
    ->ArgNames({"slots", "size", "stride"})
    ->Args({100000, 256, 0})
    ->Args({100000, 256, 1});

// The peer: one memcpy of an item into an area of the same size, at the same places.
void BM_MemcpySpread(benchmark::State& state) {
  unsigned long const slots = state.range(0), size = state.range(1);
  std::vector<unsigned char> area(slots * size, 0x5A), v = ItemFor(7, size);
  Walk w{slots, state.range(2) ? kStride : 1};
  for (auto _ : state) {
    ++v[size - 1];
    std::memcpy(area.data() + w.Next() * size, v.data(), size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_MemcpySpread)
    ->ArgNames({"slots", "size", "stride"})
    ->Args({100000, 256, 0})
    ->Args({100000, 256, 1});

// The least any locked write costs: the same memcpy between an atomic exchange and a release
// store, an uncontended lock's take and give.
void BM_LockedMemcpySpread(benchmark::State& state) {
  unsigned long const slots = state.range(0), size = state.range(1);
  std::vector<unsigned char> area(slots * size, 0x5A), v = ItemFor(7, size);
  std::atomic<int> lock{0};
  Walk w{slots, state.range(2) ? kStride : 1};
  for (auto _ : state) {
    while (lock.exchange(1, std::memory_order_acquire) != 0) {
    }
    ++v[size - 1];
    std::memcpy(area.data() + w.Next() * size, v.data(), size);
    lock.store(0, std::memory_order_release);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_LockedMemcpySpread)
    ->ArgNames({"slots", "size", "stride"})
    ->Args({100000, 256, 0})
    ->Args({100000, 256, 1});

// SetItem by value where the match is the last slot: one memcmp per used slot.
void BM_SetItemByValue(benchmark::State& state) {
  unsigned long const slots = state.range(0), size = state.range(1);
  auto t = MakeTable("setv", slots, size);
  if (!t || !Fill(*t, slots, size, false)) return state.SkipWithError("setup");
  std::vector<unsigned char> last = ItemFor(slots - 1, size);
  for (auto _ : state) t->SetItem(last.data(), static_cast<void*>(last.data()));
  state.counters["slots"] = static_cast<double>(slots);
}
BENCHMARK(BM_SetItemByValue)->Apply(Sizes);

// SetItem by value where every item shares the value's first size - 1 bytes: memcmp reads each
// item whole, the worst case of the comparison.
void BM_SetItemByValueLongPrefix(benchmark::State& state) {
  unsigned long const slots = state.range(0), size = state.range(1);
  auto t = MakeTable("setvp", slots, size);
  if (!t) return state.SkipWithError("setup");
  std::vector<unsigned char> v(size, 0x33);
  for (unsigned long i = 0; i < slots; ++i) {
    v[size - 1] = i + 1 == slots ? 1 : 0;
    if (t->AddItem(v.data(), nullptr) != 1) return state.SkipWithError("fill");
  }
  for (auto _ : state) t->SetItem(v.data(), static_cast<void*>(v.data()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * slots * size);
}
BENCHMARK(BM_SetItemByValueLongPrefix)->Apply(Sizes);

// The peer: memchr over a slot map of the same size, no lock.
void BM_RawScan(benchmark::State& state) {
  std::vector<unsigned char> map(state.range(0), 1);
  map.back() = 0;
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(map.data(), 0, map.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * map.size());
}
BENCHMARK(BM_RawScan)->Arg(16)->Arg(1000)->Arg(100000);

void BM_LockUnlock(benchmark::State& state) {
  auto t = MakeTable("lock", 16, 16);
  if (!t) return state.SkipWithError("setup");
  for (auto _ : state) {
    t->Lock();
    t->Unlock();
  }
}
BENCHMARK(BM_LockUnlock);

// A grouped read-modify-write: Lock, GetItem, SetItem by position, Unlock.
void BM_GroupedGetSet(benchmark::State& state) {
  unsigned long const size = state.range(0);
  auto t = MakeTable("group", 1000, size);
  if (!t || !Fill(*t, 1000, size, false)) return state.SkipWithError("setup");
  std::vector<unsigned char> v(size);
  for (auto _ : state) {
    t->Lock();
    t->GetItem(500, v.data());
    ++v[0];
    t->SetItem(v.data(), 500UL);
    t->Unlock();
  }
}
BENCHMARK(BM_GroupedGetSet)->Arg(16)->Arg(256);

}  // namespace

int main(int argc, char** argv) {
  ipcb::bench::RatioReporter report;
  report.RunAll(argc, argv);
  ipcb::bench::Summary(
      "\nitem table: SetItem against one memcpy of the item (time; target at most 1.5x)\n");
  for (char const* stride : {"0", "1"}) {
    std::string const args = std::string("/slots:100000/size:256/stride:") + stride;
    report.PrintTimeRatio(*stride == '0' ? "SetItem 100k x 256 B, slots in order"
                                         : "SetItem 100k x 256 B, slots 4099 apart",
                          "BM_SetItemSpread" + args, "BM_MemcpySpread" + args);
  }
  for (char const* stride : {"0", "1"}) {
    std::string const args = std::string("/slots:100000/size:256/stride:") + stride;
    report.PrintTimeRatio(*stride == '0' ? "  the same, memcpy under an atomic flag"
                                         : "  the same 4099 apart, under an atomic flag",
                          "BM_SetItemSpread" + args, "BM_LockedMemcpySpread" + args);
  }
  report.PrintTimeRatio("  LockUnlock alone against the memcpy in order", "BM_LockUnlock",
                        "BM_MemcpySpread/slots:100000/size:256/stride:0");
  return 0;
}
