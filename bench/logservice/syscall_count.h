// System calls per operation, counted by strace (no seccomp, nothing built into the subject).
// The bench program runs itself under `strace -f -c` twice, with a probe of 0 and of N
// operations, and the difference divided by N is what one operation costs: start-up and set-up
// cancel out.
#ifndef IPCBLOCKS_BENCH_LOGSERVICE_SYSCALL_COUNT_H_
#define IPCBLOCKS_BENCH_LOGSERVICE_SYSCALL_COUNT_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

namespace ipcb {
namespace bench {

// Calls by system call name from `strace -c -o FILE`; the "total" row under "total".
inline std::map<std::string, long> ReadStraceCounts(std::string const& file) {
  std::map<std::string, long> calls;
  std::FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) return calls;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    // "% time seconds usecs/call calls [errors] syscall"
    std::istringstream in(line);
    std::string pct, secs, usecs, count, rest, name;
    if (!(in >> pct >> secs >> usecs >> count)) continue;
    if (pct.empty() || !(pct[0] >= '0' && pct[0] <= '9')) continue;
    while (in >> rest) name = rest;
    if (name.empty()) continue;
    calls[name] = std::atol(count.c_str());
  }
  std::fclose(f);
  return calls;
}

// Runs "<this program> --probe=<probe> --entries=<n>" (the program must handle it) under strace
// for n = 0 and n, and prints the system calls each operation made. False when strace is missing.
inline bool PrintSyscallsPerOp(char const* probe, long n) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) {
    std::printf("%-24s strace not found: system calls not counted\n", probe);
    return false;
  }
  std::map<std::string, long> counts[2];
  for (int i = 0; i < 2; ++i) {
    std::string const out = "/tmp/ipcb_strace_" + std::string(probe) + "_" + std::to_string(i);
    std::string const cmd = "strace -f -c -o " + out + " /proc/" + std::to_string(::getpid()) +
                            "/exe --probe=" + probe + " --entries=" + std::to_string(i ? n : 0) +
                            " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::printf("%-24s the probe failed under strace\n", probe);
      return false;
    }
    counts[i] = ReadStraceCounts(out);
    std::remove(out.c_str());
  }
  std::string detail;
  for (auto const& kv : counts[1]) {
    if (kv.first == "total") continue;
    long const extra = kv.second - counts[0][kv.first];
    if (extra * 100 < n) continue;  // below 0.01 per operation
    char buf[64];
    std::snprintf(buf, sizeof buf, " %s %.2f", kv.first.c_str(), double(extra) / double(n));
    detail += buf;
  }
  double const total = double(counts[1]["total"] - counts[0]["total"]) / double(n);
  std::printf("%-24s %.2f system calls per operation:%s\n", probe, total, detail.c_str());
  return true;
}

}  // namespace bench
}  // namespace ipcb

#endif  // IPCBLOCKS_BENCH_LOGSERVICE_SYSCALL_COUNT_H_
