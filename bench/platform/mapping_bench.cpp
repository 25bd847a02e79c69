// Making a named mapping: CreateMappingObject + MapView against what a hand-written Linux
// program does (shm_open + ftruncate + mmap), each touching its first byte and then undoing it
// all, in the same process, for a few sizes. Prints the time ratio of each pair (target: at most
// 1.6x) and, when strace is installed, the system calls of one cycle of each (the program runs
// itself under strace with --probe=CASE --entries=N).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ipcblocks/os.h"
#include "logservice/ratio_report.h"
#include "logservice/syscall_count.h"

namespace {

namespace os = ipcb::os;

std::string Name(char const* tag) {
  return std::string("ipcb_mapbench_") + std::to_string(::getpid()) + "_" + tag;
}

constexpr long kSizes[] = {4096, 64 << 10, 1 << 20, 16 << 20};

bool MappingCycle(std::string const& name, uint32_t size) {
  os::Handle m = os::CreateMappingObject(name.c_str(), size);
  if (m == nullptr) return false;
  void* v = os::MapView(m, os::kFileMapAllAccess);
  if (v == nullptr) return false;
  static_cast<char volatile*>(v)[0] = 1;
  os::UnmapView(v);
  os::CloseObject(m);
  return true;
}

bool ShmCycle(std::string const& name, size_t size) {
  int const fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  void* v = ok ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (v != MAP_FAILED) {
    static_cast<char volatile*>(v)[0] = 1;
    ::munmap(v, size);
  } else {
    ok = false;
  }
  ::close(fd);
  ::shm_unlink(name.c_str());
  return ok;
}

void BM_Mapping_CreateMapClose(benchmark::State& state) {
  std::string const name = Name("map");
  for (auto _ : state) {
    if (!MappingCycle(name, static_cast<uint32_t>(state.range(0)))) {
      state.SkipWithError("CreateMappingObject or MapView failed");
      break;
    }
  }
}
BENCHMARK(BM_Mapping_CreateMapClose)
    ->ArgName("size")
    ->Arg(kSizes[0])
    ->Arg(kSizes[1])
    ->Arg(kSizes[2])
    ->Arg(kSizes[3]);

void BM_Shm_CreateMapClose(benchmark::State& state) {
  std::string const name = "/" + Name("shm");
  for (auto _ : state) {
    if (!ShmCycle(name, static_cast<size_t>(state.range(0)))) {
      state.SkipWithError("shm_open, ftruncate or mmap failed");
      break;
    }
  }
}
BENCHMARK(BM_Shm_CreateMapClose)
    ->ArgName("size")
    ->Arg(kSizes[0])
    ->Arg(kSizes[1])
    ->Arg(kSizes[2])
    ->Arg(kSizes[3]);

int Probe(std::string const& which, long n) {
  bool const ours = which == "mapping";
  if (!ours && which != "shm") return 1;
  std::string const name = ours ? Name("probe") : "/" + Name("probe");
  for (long i = 0; i < n; ++i) {
    if (!(ours ? MappingCycle(name, 1 << 20) : ShmCycle(name, 1 << 20))) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--probe=", 8) == 0) {
      long n = 0;
      for (int j = 1; j < argc; ++j) {
        if (std::strncmp(argv[j], "--entries=", 10) == 0) n = std::atol(argv[j] + 10);
      }
      // One cycle first, so that set-up (the namespace directory) is not counted.
      std::string const which = argv[i] + 8;
      if (Probe(which, 1) != 0) return 1;
      return Probe(which, n);
    }
  }
  ipcb::bench::RatioReporter report;
  report.RunAll(argc, argv);
  std::printf("\ntime against shm_open + ftruncate + mmap (target: at most 1.6x)\n");
  for (long size : kSizes) {
    std::string const arg = "/size:" + std::to_string(size);
    report.PrintTimeRatio(("mapping cycle, " + std::to_string(size) + " bytes").c_str(),
                          "BM_Mapping_CreateMapClose" + arg, "BM_Shm_CreateMapClose" + arg);
  }
  if (report.Ran("BM_Shm_CreateMapClose/size:1048576")) {
    std::printf("\nsystem calls per cycle of 1 MiB (strace -f -c, 2000 cycles)\n");
    for (char const* which : {"shm", "mapping"}) ipcb::bench::PrintSyscallsPerOp(which, 2000);
  }
  return 0;
}
