// CXSharedMemObject: cost of the item operations as the table grows, of the lock, and of a
// grouped read-modify-write. The scans (AddItem, the by-value operations) are measured at their
// worst: the slot they look for is the last one. BM_RawScan is the memchr peer for comparison.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipcblocks/itemtable.h"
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

BENCHMARK_MAIN();
