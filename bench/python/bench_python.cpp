// Pop throughput of the Python package against the C interface, at 16-byte elements, in one run.
//
//   C/PushPop/<batch>           ipcb_fifo_push then ipcb_fifo_pop of a batch, one thread
//   Python/pop/<batch>          the same from python3: push(bytes of a batch), pop(batch) (a list
//                               of bytes per element)
//   Python/pop_into/<batch>     push, then pop_into(bytearray): no object per element
//
// The Python rows run the loop in a python3 child that times itself (perf_counter_ns around the
// rounds only, not its start-up or import) and prints the elapsed nanoseconds; the benchmark
// takes that as the iteration's manual time. Elements per second is the column to compare.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ipcblocks/ipcblocks.h"

namespace {

constexpr uint32_t kElement = 16;
constexpr int kRounds = 20000;  // push + pop rounds per Python measurement

std::string UniqueName(char const* tag) {
  static int counter = 0;
  return "ipcbb_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_" + tag;
}

void CPushPop(benchmark::State& state) {
  uint32_t const batch = static_cast<uint32_t>(state.range(0));
  std::string const name = UniqueName("c");
  ipcb_fifo* f = nullptr;
  if (ipcb_fifo_open(name.c_str(), 1024, kElement, 1000, &f) != IPCB_OK) {
    state.SkipWithError("cannot make the FIFO");
    return;
  }
  std::vector<unsigned char> in(size_t{batch} * kElement, 0x5a), out(in.size());
  for (auto _ : state) {
    uint32_t got = 0;
    ipcb_fifo_push(f, in.data(), batch);
    ipcb_fifo_pop(f, out.data(), batch, &got);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * batch);
  ipcb_fifo_close(f);
}

// The loop a Python reader runs, over a FIFO it makes itself; prints the rounds' nanoseconds.
char const kScript[] = R"(
import sys, time, ipcblocks
name, batch, rounds, mode = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
with ipcblocks.Fifo(name, capacity=1024, element_size=16) as f:
    data = b"\x5a" * (16 * batch)
    buf = bytearray(16 * batch)
    push, pop, pop_into = f.push, f.pop, f.pop_into
    start = time.perf_counter_ns()
    if mode == "pop":
        for _ in range(rounds):
            push(data)
            pop(batch)
    else:
        for _ in range(rounds):
            push(data)
            pop_into(buf)
    print(time.perf_counter_ns() - start)
)";

// Runs kScript once; the elapsed seconds, or a negative number on failure.
double RunPython(std::string const& name, uint32_t batch, char const* mode) {
  ::setenv("IPCBLOCKS_LIBRARY", IPCB_BENCH_LIBRARY, 1);
  ::setenv("PYTHONPATH", IPCB_BENCH_PYTHONPATH, 1);
  ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  // The script goes into a directory of its own, removed afterwards.
  char dir[] = "/tmp/ipcb_bench_python_XXXXXX";
  if (::mkdtemp(dir) == nullptr) return -1;
  std::string const script_path = std::string(dir) + "/reader.py";
  if (FILE* s = std::fopen(script_path.c_str(), "w")) {
    std::fputs(kScript, s);
    std::fclose(s);
  } else {
    ::rmdir(dir);
    return -1;
  }
  std::string const command = std::string(IPCB_BENCH_PYTHON3) + " " + script_path + " " + name +
                              " " + std::to_string(batch) + " " + std::to_string(kRounds) + " " +
                              mode;
  FILE* p = ::popen(command.c_str(), "r");
  double seconds = -1;
  if (p != nullptr) {
    unsigned long long ns = 0;
    if (std::fscanf(p, "%llu", &ns) == 1) seconds = static_cast<double>(ns) / 1e9;
    if (::pclose(p) != 0) seconds = -1;
  }
  std::remove(script_path.c_str());
  ::rmdir(dir);
  return seconds;
}

void PythonPop(benchmark::State& state, char const* mode) {
  uint32_t const batch = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    double const s = RunPython(UniqueName("py"), batch, mode);
    if (s < 0) {
      state.SkipWithError("python3 run failed");
      return;
    }
    state.SetIterationTime(s);
  }
  state.SetItemsProcessed(state.iterations() * kRounds * int64_t{batch});
}

void PythonPopList(benchmark::State& state) { PythonPop(state, "pop"); }
void PythonPopInto(benchmark::State& state) { PythonPop(state, "pop_into"); }

}  // namespace

BENCHMARK(CPushPop)->Name("C/PushPop")->Arg(1)->Arg(64);
BENCHMARK(PythonPopList)->Name("Python/pop")->Arg(1)->Arg(64)->UseManualTime()->Iterations(3);
BENCHMARK(PythonPopInto)->Name("Python/pop_into")->Arg(1)->Arg(64)->UseManualTime()->Iterations(3);

BENCHMARK_MAIN();
