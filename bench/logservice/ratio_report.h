// A console reporter that also keeps each benchmark's real time per iteration, so that a bench
// program can print how its subject compares with the baseline it ran in the same process.
#ifndef IPCBLOCKS_BENCH_LOGSERVICE_RATIO_REPORT_H_
#define IPCBLOCKS_BENCH_LOGSERVICE_RATIO_REPORT_H_

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace ipcb {
namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(std::vector<Run> const& runs) override {
    for (Run const& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      // Nanoseconds: every benchmark these programs compare runs in the default unit.
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "subject: X ns, baseline: Y ns, speed Y/X" (above 1: the subject is faster). Silent
  // when either was filtered out.
  void PrintRatio(char const* label, std::string const& subject, std::string const& baseline) {
    auto s = times_.find(subject);
    auto b = times_.find(baseline);
    if (s == times_.end() || b == times_.end() || s->second <= 0) return;
    std::printf("%-44s %9.0f ns vs %9.0f ns  speed %.2fx\n", label, s->second, b->second,
                b->second / s->second);
  }

  bool Ran(std::string const& name) const { return times_.count(name) != 0; }

 private:
  std::map<std::string, double> times_;
};

}  // namespace bench
}  // namespace ipcb

#endif  // IPCBLOCKS_BENCH_LOGSERVICE_RATIO_REPORT_H_
