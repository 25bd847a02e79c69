// Entries per second through the log service, from one thread and from several, sharing one
// handle or with a handle each, with and without rotation; and the cost of the log classes'
// formatting and filtering on top of it. Every entry is a real append to a file in the
// temporary directory (removed at the end).
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string>

#include "ipcblocks/errors.h"
#include "ipcblocks/logservice.h"
#include "proc/process.h"

namespace {

namespace fs = std::filesystem;

fs::path g_dir;
uint32_t g_plain = 0;     // no size limit
uint32_t g_rotating = 0;  // 1 MiB per file, 2 kept
CXLogObject* g_object = nullptr;

char const kText[] = "request 12345 served in 678 us from cache shard 9 (hit ratio 0.93)";

std::string PathOf(char const* name) { return (g_dir / name).string(); }

void BM_LogSharedHandle(benchmark::State& state) {
  uint32_t const h = state.range(0) ? g_rotating : g_plain;
  for (auto _ : state) benchmark::DoNotOptimize(Log(h, "INFO", kText));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogSharedHandle)
    ->ArgName("rotating")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

void BM_LogHandlePerThread(benchmark::State& state) {
  std::string path = PathOf("per_thread.log");
  uint32_t const h = LogCreate(&path[0], nullptr, state.range(0) ? 1ul << 20 : 0, 2, 0);
  if (h == 0) state.SkipWithError("LogCreate failed");
  for (auto _ : state) benchmark::DoNotOptimize(Log(h, "INFO", kText));
  LogDestroy(h);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogHandlePerThread)
    ->ArgName("rotating")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

// Peer: the same line appended with stdio, one flushed write per line, no lock, no time stamp.
void BM_StdioAppendPeer(benchmark::State& state) {
  std::FILE* f = std::fopen(PathOf("stdio.log").c_str(), "a");
  if (f == nullptr) state.SkipWithError("fopen failed");
  for (auto _ : state) {
    std::fputs(kText, f);
    std::fputc('\n', f);
    std::fflush(f);
  }
  if (f) std::fclose(f);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdioAppendPeer);

unsigned long DebugLogF(CXLogObject& log, int mask, int level, char const* format, ...) {
  va_list args;
  va_start(args, format);
  unsigned long const r = log.DebugLog(mask, level, const_cast<char*>(format), args);
  va_end(args);
  return r;
}

// Formatting into the call's buffer plus the write.
void BM_DebugLogWritten(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        DebugLogF(*g_object, 1, 2, "request %d served in %u us from %s", ++i, 678u, "cache"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugLogWritten)->Threads(1)->Threads(4)->UseRealTime();

// An entry the filter drops: no formatting, no service call.
void BM_DebugLogFiltered(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DebugLogF(*g_object, 1, 7, "dropped %d", 1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugLogFiltered);

}  // namespace

int main(int argc, char** argv) {
  g_dir = fs::temp_directory_path() /
          ("ipcb_bench_log_" + std::to_string(ipcb::proc::CurrentProcessId()));
  fs::create_directories(g_dir);
  std::string plain = PathOf("plain.log");
  std::string rotating = PathOf("rotating.log");
  std::string object = PathOf("object.log");
  g_plain = LogCreate(&plain[0], nullptr, 0, 0, 0);
  g_rotating = LogCreate(&rotating[0], nullptr, 1ul << 20, 2, 0);
  char app[] = "bench";
  g_object = new CXLogObject(-1, 1, &object[0], app, 1ul << 20, 2, 0);
  int code = 1;
  if (g_plain != 0 && g_rotating != 0) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    code = 0;
  }
  delete g_object;
  LogDestroy(g_plain);
  LogDestroy(g_rotating);
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return code;
}
