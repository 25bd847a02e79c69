// A console reporter that also keeps each benchmark's real time per iteration, so that a bench
// program can print how its subject compares with the baseline it ran in the same process.
#ifndef IPCBLOCKS_BENCH_LOGSERVICE_RATIO_REPORT_H_
#define IPCBLOCKS_BENCH_LOGSERVICE_RATIO_REPORT_H_

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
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
      // Nanoseconds: every benchmark these programs compare runs in the default unit. With
      // repetitions, the median is kept under the plain name.
      std::string name = run.benchmark_name();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name != "median") continue;
        name = run.run_name.str();
      } else if (run.repetitions > 1) {
        continue;
      }
      times_[name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The arguments of a run that compares: unless the command line says otherwise, five
  // repetitions in random order and only their aggregates shown, so that a load that comes and
  // goes on a shared machine falls on both sides of a ratio.
  static std::vector<char*> WithRepetitions(int argc, char** argv) {
    static char reps[] = "--benchmark_repetitions=5";
    static char shuffle[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    std::vector<char*> args(argv, argv + argc);
    bool given = false;
    for (int i = 1; i < argc; ++i) given = given || std::strstr(argv[i], "repetitions") != nullptr;
    if (!given) args.insert(args.end(), {reps, shuffle, aggregates});
    return args;
  }

  // Runs the registered benchmarks with WithRepetitions' arguments, reporting to this object.
  void RunAll(int argc, char** argv) {
    std::vector<char*> args = WithRepetitions(argc, argv);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks(this);
    benchmark::Shutdown();
  }

  // Prints "subject: X ns, baseline: Y ns, speed Y/X" (above 1: the subject is faster). Silent
  // when either was filtered out.
  void PrintRatio(char const* label, std::string const& subject, std::string const& baseline) {
    double s = 0, b = 0;
    if (!Pair(subject, baseline, &s, &b)) return;
    std::printf("%-44s %9.0f ns vs %9.0f ns  speed %.2fx\n", label, s, b, b / s);
  }

  // Prints "subject: X ns, baseline: Y ns, time X/Y" (below 1: the subject is faster).
  void PrintTimeRatio(char const* label, std::string const& subject, std::string const& baseline) {
    double s = 0, b = 0;
    if (!Pair(subject, baseline, &s, &b)) return;
    std::printf("%-44s %9.0f ns vs %9.0f ns  time %.2fx\n", label, s, b, s / b);
  }

  bool Ran(std::string const& name) const { return times_.count(name) != 0; }

 private:
  // Both times, when both ran and neither is 0.
  bool Pair(std::string const& subject, std::string const& baseline, double* s, double* b) const {
    auto i = times_.find(subject);
    auto j = times_.find(baseline);
    if (i == times_.end() || j == times_.end() || i->second <= 0 || j->second <= 0) return false;
    *s = i->second;
    *b = j->second;
    return true;
  }

  std::map<std::string, double> times_;
};

}  // namespace bench
}  // namespace ipcb

#endif  // IPCBLOCKS_BENCH_LOGSERVICE_RATIO_REPORT_H_
