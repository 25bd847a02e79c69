// Entries per second through the log service, from one thread and from several, sharing one
// handle or with a handle each, with and without rotation; and the cost of the log classes'
// formatting and filtering on top of it. Every entry is a real append to a file in the
// temporary directory (removed at the end).
//
// Baselines in the same run: stdio writing the same line (time stamp, process and thread ids,
// app, type, text) with fflush after each entry, and stdio writing a ready line with fflush.
// The program prints the speed of each log case against them, and, when strace is installed,
// the system calls per entry (it runs itself under strace with --probe=CASE --entries=N).
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ipcblocks/errors.h"
#include "ipcblocks/logservice.h"
#include "logservice/ratio_report.h"
#include "logservice/syscall_count.h"
#include "proc/process.h"

namespace {

namespace fs = std::filesystem;

fs::path g_dir;
uint32_t g_plain = 0;     // no size limit
uint32_t g_rotating = 0;  // 1 MiB per file, 2 kept
CXLogObject* g_object = nullptr;

char const kApp[] = "bench";
char const kType[] = "INFO";
char const kText[] = "request 12345 served in 678 us from cache shard 9 (hit ratio 0.93)";

std::string PathOf(char const* name) { return (g_dir / name).string(); }

void BM_LogSharedHandle(benchmark::State& state) {
  uint32_t const h = state.range(0) ? g_rotating : g_plain;
  for (auto _ : state) benchmark::DoNotOptimize(Log(h, kType, kText));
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
  for (auto _ : state) benchmark::DoNotOptimize(Log(h, kType, kText));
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

// What a program would write by hand with stdio: the same fields (ids looked up once, as any
// logger would), one fflush per entry so that the entry reaches the system before it returns.
// No lock, no rotation, no escaping.
void StdioEntry(std::FILE* f, unsigned long pid, unsigned long tid) {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm t;
  ::gmtime_r(&ts.tv_sec, &t);
  std::fprintf(f, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ %lu %lu %s [%s] %s\n", t.tm_year + 1900,
               t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000, pid, tid,
               kApp, kType, kText);
  std::fflush(f);
}

unsigned long Tid() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

void BM_StdioEntryPeer(benchmark::State& state) {
  std::FILE* f = std::fopen(PathOf("stdio_entry.log").c_str(), "a");
  if (f == nullptr) state.SkipWithError("fopen failed");
  unsigned long const pid = static_cast<unsigned long>(::getpid());
  unsigned long const tid = Tid();
  for (auto _ : state) StdioEntry(f, pid, tid);
  if (f) std::fclose(f);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdioEntryPeer);

// Peer: a ready line of the same length appended with stdio, one flushed write per line.
void BM_StdioLinePeer(benchmark::State& state) {
  std::FILE* f = std::fopen(PathOf("stdio_line.log").c_str(), "a");
  if (f == nullptr) state.SkipWithError("fopen failed");
  std::string line = "2026-12-22T17:25:10.123456Z 4242 4243 ";
  line = line + kApp + " [" + kType + "] " + kText + "\n";
  for (auto _ : state) {
    std::fputs(line.c_str(), f);
    std::fflush(f);
  }
  if (f) std::fclose(f);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdioLinePeer);

// Peer: the text alone appended with stdio, one flushed write per line.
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

// --probe=CASE --entries=N: N entries of one case and nothing else, for the strace count.
int Probe(std::string const& which, long n) {
  if (which == "stdio_entry") {
    std::FILE* f = std::fopen(PathOf("probe_stdio.log").c_str(), "a");
    if (f == nullptr) return 1;
    unsigned long const pid = static_cast<unsigned long>(::getpid());
    unsigned long const tid = Tid();
    for (long i = 0; i < n; ++i) StdioEntry(f, pid, tid);
    std::fclose(f);
    return 0;
  }
  uint32_t const h = which == "log" ? g_plain : which == "log_rotating" ? g_rotating : 0;
  if (h == 0) return 1;
  for (long i = 0; i < n; ++i) {
    if (Log(h, kType, kText) != 1) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string probe;
  long entries = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--probe=", 8) == 0) probe = argv[i] + 8;
    if (std::strncmp(argv[i], "--entries=", 10) == 0) entries = std::atol(argv[i] + 10);
  }
  g_dir = fs::temp_directory_path() /
          ("ipcb_bench_log_" + std::to_string(ipcb::proc::CurrentProcessId()));
  fs::create_directories(g_dir);
  std::string plain = PathOf("plain.log");
  std::string rotating = PathOf("rotating.log");
  std::string object = PathOf("object.log");
  char app[sizeof kApp];
  std::memcpy(app, kApp, sizeof kApp);
  g_plain = LogCreate(&plain[0], app, 0, 0, 0);
  g_rotating = LogCreate(&rotating[0], app, 1ul << 20, 2, 0);
  g_object = new CXLogObject(-1, 1, &object[0], app, 1ul << 20, 2, 0);
  int code = 1;
  if (g_plain != 0 && g_rotating != 0) {
    if (!probe.empty()) {
      code = Probe(probe, entries);
    } else {
      ipcb::bench::RatioReporter report;
      report.RunAll(argc, argv);
      std::printf("\nspeed against stdio (above 1: the log service is faster)\n");
      report.PrintRatio("log vs stdio entry+fflush",
                        "BM_LogSharedHandle/rotating:0/real_time/threads:1", "BM_StdioEntryPeer");
      report.PrintRatio("log rotating vs stdio entry+fflush",
                        "BM_LogSharedHandle/rotating:1/real_time/threads:1", "BM_StdioEntryPeer");
      report.PrintRatio("log vs stdio ready line+fflush",
                        "BM_LogSharedHandle/rotating:0/real_time/threads:1", "BM_StdioLinePeer");
      report.PrintRatio("log vs stdio text+fflush",
                        "BM_LogSharedHandle/rotating:0/real_time/threads:1", "BM_StdioAppendPeer");
      report.PrintRatio("log rotating vs stdio text+fflush",
                        "BM_LogSharedHandle/rotating:1/real_time/threads:1", "BM_StdioAppendPeer");
      if (report.Ran("BM_StdioEntryPeer")) {
        std::printf("\nsystem calls per entry (strace -f -c, %d entries)\n", 20000);
        for (char const* which : {"stdio_entry", "log", "log_rotating"}) {
          ipcb::bench::PrintSyscallsPerOp(which, 20000);
        }
      }
      code = 0;
    }
  }
  delete g_object;
  LogDestroy(g_plain);
  LogDestroy(g_rotating);
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return code;
}
